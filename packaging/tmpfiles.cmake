# cmake -DTABLE=formats.table -DOUT=floppyfmt.conf -DRULE=floppyfmt.rules -DRULE_OUT=60-floppyfmt.rules
#       -P tmpfiles.cmake
# Writes the tmpfiles.d lines that make the fixed-format nodes of drives 0
# and 1 at every boot where systemd runs, and the udev rule that makes them
# elsewhere, both with the names and numbers of the format table, which are
# Debian's MAKEDEV's.
file(STRINGS "${TABLE}" rows REGEX "^fd0")
set(drive0 "")
set(drive1 "")
set(formats "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^fd0([A-Za-z0-9]+) +([0-9]+) ")
    message(FATAL_ERROR "${TABLE}: cannot read the row '${row}'")
  endif()
  set(format "${CMAKE_MATCH_1}")
  set(minor "${CMAKE_MATCH_2}")
  math(EXPR minor1 "${minor} + 1")
  string(APPEND drive0 "b /dev/fd0${format} 0660 root floppy - 2:${minor}\n")
  string(APPEND drive1 "b /dev/fd1${format} 0660 root floppy - 2:${minor1}\n")
  string(APPEND formats " ${format} ${minor}")
endforeach()
list(LENGTH rows count)
if(NOT count EQUAL 31)
  message(FATAL_ERROR "${TABLE}: ${count} formats, the driver has 31")
endif()
file(WRITE "${OUT}.new"
  "# The floppy driver's fixed-format nodes of drives 0 and 1, owned by the group\n"
  "# floppy, made where they are missing: at every boot, and by\n"
  "# systemd-tmpfiles --create floppyfmt.conf at once. udev makes /dev/fd0 and\n"
  "# /dev/fd1 itself, group floppy by floppyfmt's rule. Installed by floppyfmt; see floppyfmt(8).\n"
  "${drive0}${drive1}")
string(STRIP "${formats}" FIXED_FORMATS)
configure_file("${RULE}" "${RULE_OUT}.new" @ONLY)
# Each rewritten only when it changes, so that a build does not remake the packages.
foreach(made IN ITEMS "${OUT}" "${RULE_OUT}")
  file(COPY_FILE "${made}.new" "${made}" ONLY_IF_DIFFERENT)
  file(REMOVE "${made}.new")
endforeach()
