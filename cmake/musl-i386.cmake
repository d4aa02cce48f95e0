# Static 32-bit x86 against musl (musl-dev:i386 on amd64, musl-dev on i386),
# driven by the i686 compiler: the cross one on amd64, the machine's own on
# i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(musl_driver_file /usr/lib/i386-linux-musl/musl-gcc.specs)
# The oldest CPU the kernel runs on: no cmov or other later instruction.
set(musl_cpu_flags "-march=i486 -mtune=generic")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
