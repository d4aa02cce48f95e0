# Run by cpack for the VM rig (system.py) once a package's files are staged,
# before the project's own pre-build step: the floppyfmt staged from the
# build folder's install step makes way for the binary under test,
# floppyfmt_under_test. A copy of a build folder installs from the folder it
# was copied from, so its own binary would never reach the package.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/sbin/floppyfmt")
if(NOT EXISTS "${staged}")
  message(FATAL_ERROR "no ${staged} was staged to put ${floppyfmt_under_test} in its place")
endif()
file(COPY_FILE "${floppyfmt_under_test}" "${staged}")
file(CHMOD "${staged}" PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
