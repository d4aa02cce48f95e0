# Install layout, the Debian package and the release tarball (cpack in a
# static build makes both).
include(GNUInstallDirs)
# Directories made by cmake --install do not depend on the builder's umask
# (packaging/staged_files.cmake sees to those in the packages).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

find_program(GZIP gzip REQUIRED)
# The man page's footer names this version (.Os floppyfmt @PROJECT_VERSION@).
set(floppyfmt_man_page ${CMAKE_BINARY_DIR}/floppyfmt.8)
configure_file(${CMAKE_SOURCE_DIR}/doc/floppyfmt.8 ${floppyfmt_man_page} @ONLY)
set(floppyfmt_man ${CMAKE_BINARY_DIR}/floppyfmt.8.gz)
set(floppyfmt_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${floppyfmt_man}
  COMMAND ${GZIP} -9nc ${floppyfmt_man_page} > ${floppyfmt_man}
  DEPENDS ${floppyfmt_man_page} VERBATIM)
add_custom_command(OUTPUT ${floppyfmt_changelog}
  COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${floppyfmt_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
set(floppyfmt_tmpfiles ${CMAKE_BINARY_DIR}/floppyfmt.conf)
set(floppyfmt_rule ${CMAKE_BINARY_DIR}/60-floppyfmt.rules)
add_custom_command(OUTPUT ${floppyfmt_tmpfiles} ${floppyfmt_rule}
  COMMAND ${CMAKE_COMMAND} -DTABLE=${CMAKE_SOURCE_DIR}/packaging/formats.table -DOUT=${floppyfmt_tmpfiles}
          -DRULE=${CMAKE_SOURCE_DIR}/packaging/floppyfmt.rules -DRULE_OUT=${floppyfmt_rule}
          -P ${CMAKE_SOURCE_DIR}/packaging/tmpfiles.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/formats.table ${CMAKE_SOURCE_DIR}/packaging/tmpfiles.cmake
          ${CMAKE_SOURCE_DIR}/packaging/floppyfmt.rules VERBATIM)
add_custom_target(floppyfmt_docs ALL DEPENDS ${floppyfmt_man} ${floppyfmt_changelog} ${floppyfmt_tmpfiles}
  ${floppyfmt_rule})

install(TARGETS floppyfmt RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${floppyfmt_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES completion/floppyfmt DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES packaging/copyright ${floppyfmt_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/floppyfmt)
# The fixed-format nodes at every boot; lib/, not the multiarch folder, is
# where systemd-tmpfiles reads packages' files.
install(FILES ${floppyfmt_tmpfiles} DESTINATION lib/tmpfiles.d)
# udev's rules folder under lib/ too: /usr/lib/udev/rules.d in the .deb.
install(FILES ${floppyfmt_rule} DESTINATION lib/udev/rules.d)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME floppyfmt)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME floppyfmt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The floppyfmt developers <floppyfmt@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# MAKEDEV makes the nodes where nothing of the package does: drives 2 and 3
# where systemd runs, and systems without udev.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS makedev)
# The postinst makes the nodes at once, without waiting for the next boot.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "low-level format and verify floppy disks")
set(CPACK_PACKAGE_DESCRIPTION
  "floppyfmt low-level formats the floppy disk in a drive served by the Linux\n"
  "floppy driver, in exactly the format the driver reports for the drive, and\n"
  "then reads the whole disk back and reports every cylinder that holds a byte\n"
  "other than the fill byte. It is a small static program, fit for rescue media.\n"
  "It is not for USB floppy drives, which are SCSI disks to Linux.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)

# Packages are reproducible: every timestamp in them is SOURCE_DATE_EPOCH,
# taken from the last commit when the builder has not set it.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(floppyfmt_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE floppyfmt_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT floppyfmt_epoch MATCHES "^[0-9]+$")  # not a git checkout: the changelog's date
    file(TIMESTAMP ${CMAKE_SOURCE_DIR}/packaging/changelog floppyfmt_epoch "%s" UTC)
  endif()
endif()
set(floppyfmt_package_arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
configure_file(packaging/cpack-project.cmake.in ${CMAKE_BINARY_DIR}/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/staged_files.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/deterministic_deb.cmake)
include(CPack)
