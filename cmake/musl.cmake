# Shared part of the musl toolchains: musl's own headers plus a directory that
# holds only the kernel's linux, asm and asm-generic headers. Expects
# CMAKE_C_COMPILER and musl_driver_file (musl's settings file for the gcc
# driver), and takes musl_cpu_flags where the CPU needs saying.
set(CMAKE_SYSTEM_NAME Linux)

# The kernel's headers for the target are those its glibc compiler reads:
# a cross compiler keeps them in its own folder, a machine's own compiler in
# the multiarch one, so the compiler is asked rather than told.
execute_process(COMMAND ${CMAKE_C_COMPILER} -E -Wp,-v -xc /dev/null
    OUTPUT_QUIET ERROR_VARIABLE floppyfmt_search RESULT_VARIABLE floppyfmt_status)
if(NOT floppyfmt_status EQUAL 0)
  message(FATAL_ERROR "${CMAKE_C_COMPILER} could not be run to find the kernel's headers: ${floppyfmt_search}")
endif()
string(REGEX MATCH "search starts here:\n(.*)\nEnd of search list" floppyfmt_search "${floppyfmt_search}")
string(REGEX REPLACE "\n *" ";" floppyfmt_search "${CMAKE_MATCH_1}")
string(STRIP "${floppyfmt_search}" floppyfmt_search)
set(floppyfmt_kernel_include_dirs "")
foreach(name IN ITEMS linux/fd.h asm/ioctl.h asm-generic/ioctl.h)
  unset(found)
  foreach(dir IN LISTS floppyfmt_search)
    string(STRIP "${dir}" dir)
    if(NOT found AND EXISTS ${dir}/${name})
      get_filename_component(found ${dir}/${name} DIRECTORY)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${CMAKE_C_COMPILER} finds no ${name} in its search list (${floppyfmt_search}): "
      "install the kernel's headers for its target (linux-libc-dev, or the cross toolchain's)")
  endif()
  list(APPEND floppyfmt_kernel_include_dirs ${found})
endforeach()
set(floppyfmt_kernel_headers ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${floppyfmt_kernel_headers})
foreach(dir IN LISTS floppyfmt_kernel_include_dirs)
  get_filename_component(name ${dir} NAME)
  file(CREATE_LINK ${dir} ${floppyfmt_kernel_headers}/${name} SYMBOLIC)
endforeach()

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
