# 32-bit x86 against glibc: Debian's cross toolchain (g++-i686-linux-gnu) on
# an amd64 machine, the machine's own compiler, by the same name, on i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# The cross toolchain keeps its own libraries and headers apart; on an i386
# machine they are the machine's own, where CMake looks anyway.
if(EXISTS /usr/i686-linux-gnu)
  set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
