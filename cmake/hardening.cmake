# Hardening of floppyfmt itself, which may be installed setuid.
#
# Static builds: a static PIE with a stack protector, full RELRO with
# BIND_NOW and a non-executable stack (tests/packaging checks the binaries).
# Dynamic builds: the flags Debian's own packages get with hardening=+all.
if(FLOPPYFMT_STATIC)
  target_compile_options(floppyfmt PRIVATE -fPIE -fstack-protector-strong)
  target_link_options(floppyfmt PRIVATE -static-pie -Wl,-z,relro,-z,now,-z,noexecstack)
elseif(NOT FLOPPYFMT_SANITIZE)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(floppyfmt_deb_arch i386)
  else()
    set(floppyfmt_deb_arch amd64)
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=${floppyfmt_deb_arch}
              ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # Optimisation, debug info and path maps are the build type's business.
    list(FILTER flags EXCLUDE REGEX "^(-O.*|-g|-ffile-prefix-map=.*)$")
    if(kind STREQUAL LDFLAGS)
      target_link_options(floppyfmt PRIVATE ${flags})
    else()
      target_compile_options(floppyfmt PRIVATE ${flags})
    endif()
  endforeach()
endif()
