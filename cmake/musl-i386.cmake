# Static 32-bit x86 against musl (musl-dev:i386), driven by the i686 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(musl_driver_file /usr/lib/i386-linux-musl/musl-gcc.specs)
set(kernel_linux /usr/i686-linux-gnu/include/linux)
set(kernel_asm /usr/i686-linux-gnu/include/asm)
set(kernel_asm_generic /usr/i686-linux-gnu/include/asm-generic)
# The oldest CPU the kernel runs on: no cmov or other later instruction.
set(musl_cpu_flags "-march=i486 -mtune=generic")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
