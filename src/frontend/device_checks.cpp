#include "frontend.h"

#include "../drive/drive.h"

#include <fcntl.h>
#include <linux/major.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Output goes unchecked here: the process ends right after; a failed message has nowhere to go.
// NOLINTBEGIN(cert-err33-c)

static_assert(sizeof(((struct stat *)nullptr)->st_rdev) == 8, "device numbers are tested at full width");

// Both access bits: Linux's mode for control requests only, which still
// demands read and write permission on the node.
constexpr int CONTROL_ONLY = 3;

void die_not_a_floppy(const char *device_path)
{
    fprintf(stderr, "%s: not a floppy device\n", device_path);
    exit(1);
}

void check_floppy_node(const char *device_path, struct stat *status)
{
    if (stat(device_path, status) < 0)
        die_with_system_error(device_path);
    // The whole number is shifted, so only 512 to 767 pass.
    if ((status->st_mode & S_IFMT) != S_IFBLK || (status->st_rdev >> 8) != FLOPPY_MAJOR)
        die_not_a_floppy(device_path);
    if (access(device_path, W_OK) < 0)
        die_with_system_error(device_path);
}

void open_drive(const char *device_path, const struct stat *approved)
{
    drive_fd = open(device_path, CONTROL_ONLY);
    if (drive_fd < 0)
        die_with_system_error(device_path);
    // The path may have been swapped since it was checked; that matters
    // when the tool runs setuid.
    if (!descriptor_is_node(drive_fd, approved->st_rdev, device_path))
        die_not_a_floppy(device_path);
}
// NOLINTEND(cert-err33-c)
