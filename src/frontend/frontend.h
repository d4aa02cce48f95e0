// The command line and the checks that a path names a floppy drive.
#pragma once

#include <sys/stat.h>

// Writes the usage line with the part of program_name after its last slash
// to standard error and ends the process with status 1.
[[noreturn]] void print_usage(const char *program_name);

// Writes "<device_path>: not a floppy device" to standard error and ends
// the process with status 1.
[[noreturn]] void die_not_a_floppy(const char *device_path);

// Fills status for device_path, following symbolic links, and ends the
// process with status 1 unless it is a floppy block node the user may
// write.
void check_floppy_node(const char *device_path, struct stat *status);

// Opens device_path for control requests only as drive_fd, and ends the
// process with status 1 unless the descriptor is the node that
// check_floppy_node approved.
void open_drive(const char *device_path, const struct stat *approved);
