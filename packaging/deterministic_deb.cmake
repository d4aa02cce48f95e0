# Run by cpack once a package is made. cpack gives the members of a .deb the
# mode the builder's umask left them; rewritten in ar's deterministic mode
# they are 0644, owned by 0:0 and dated 0, whoever builds.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(members_dir "${deb}.members")
  file(REMOVE_RECURSE "${members_dir}")
  file(MAKE_DIRECTORY "${members_dir}")
  execute_process(COMMAND ar t "${deb}" OUTPUT_VARIABLE members OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" members "${members}")  # debian-binary first, as dpkg wants
  execute_process(COMMAND ar x "${deb}" WORKING_DIRECTORY "${members_dir}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${deb}")
  execute_process(COMMAND ar rcD "${deb}" ${members} WORKING_DIRECTORY "${members_dir}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${members_dir}")
endforeach()
