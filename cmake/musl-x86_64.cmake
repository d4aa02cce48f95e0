# Static x86_64 against musl (musl-dev on amd64, musl-dev:amd64 on i386),
# driven by the x86_64 compiler: the machine's own on amd64, the cross one
# (g++-x86-64-linux-gnu) on i386.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
set(musl_driver_file /usr/lib/x86_64-linux-musl/musl-gcc.specs)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
