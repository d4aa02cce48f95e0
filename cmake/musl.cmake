# Shared part of the musl toolchains: musl's own headers plus a directory that
# holds only the kernel's linux, asm and asm-generic headers. Expects
# musl_driver_file (musl's settings file for the gcc driver), kernel_linux,
# kernel_asm and kernel_asm_generic, and takes musl_cpu_flags where the CPU
# needs saying.
set(CMAKE_SYSTEM_NAME Linux)
set(floppyfmt_kernel_headers ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${floppyfmt_kernel_headers})
file(CREATE_LINK ${kernel_linux} ${floppyfmt_kernel_headers}/linux SYMBOLIC)
file(CREATE_LINK ${kernel_asm} ${floppyfmt_kernel_headers}/asm SYMBOLIC)
file(CREATE_LINK ${kernel_asm_generic} ${floppyfmt_kernel_headers}/asm-generic SYMBOLIC)

# Debian's musl driver file always starts a program with Scrt1.o and tells
# the linker nothing of -static-pie; ours starts a static PIE with musl's
# rcrt1.o, which relocates the program itself, and links it as one.
file(READ ${musl_driver_file} floppyfmt_driver)
string(REGEX REPLACE "%{!shared: ([^ }]*)/Scrt1.o}" "%{static-pie:\\1/rcrt1.o;!shared:\\1/Scrt1.o}"
  floppyfmt_driver "${floppyfmt_driver}")
string(REGEX REPLACE "-dynamic-linker ([^ ]*)"
  "%{static-pie:-static -pie --no-dynamic-linker -z text;:-dynamic-linker \\1}"
  floppyfmt_driver "${floppyfmt_driver}")
if(NOT floppyfmt_driver MATCHES "rcrt1.o" OR NOT floppyfmt_driver MATCHES "no-dynamic-linker")
  message(FATAL_ERROR "${musl_driver_file} is not laid out as expected; cannot add static PIE to it")
endif()
set(floppyfmt_driver_file ${CMAKE_BINARY_DIR}/musl-static-pie.gcc)
file(WRITE ${floppyfmt_driver_file} "${floppyfmt_driver}")

set(CMAKE_C_FLAGS_INIT "-specs=${floppyfmt_driver_file} -isystem ${floppyfmt_kernel_headers} ${musl_cpu_flags}")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

# The compiler checks link a program of their own, dynamically, where g++
# brings its libstdc++.so built against glibc, which links only where the
# i386 glibc is installed: a static build needs none of that, so they only
# compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
