# Static x86_64 against musl (musl-dev).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(musl_driver_file /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(kernel_linux /usr/include/linux)
set(kernel_asm /usr/include/x86_64-linux-gnu/asm)
set(kernel_asm_generic /usr/include/asm-generic)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
