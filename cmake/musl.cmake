# Shared part of the musl toolchains: static, with musl's own headers plus a
# directory that holds only the kernel's linux, asm and asm-generic headers.
# Expects musl_specs, kernel_linux, kernel_asm and kernel_asm_generic.
set(CMAKE_SYSTEM_NAME Linux)
set(floppyfmt_kernel_headers ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${floppyfmt_kernel_headers})
file(CREATE_LINK ${kernel_linux} ${floppyfmt_kernel_headers}/linux SYMBOLIC)
file(CREATE_LINK ${kernel_asm} ${floppyfmt_kernel_headers}/asm SYMBOLIC)
file(CREATE_LINK ${kernel_asm_generic} ${floppyfmt_kernel_headers}/asm-generic SYMBOLIC)
set(CMAKE_C_FLAGS_INIT "-specs=${musl_specs} -isystem ${floppyfmt_kernel_headers}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs} -isystem ${floppyfmt_kernel_headers}")
# The compile flags reach the link line too, so musl's driver settings come in once.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
