#include "drive.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

// The tool is built for 32-bit x86 first: hold the records and request codes
// to what that platform's driver expects.
#if defined(__i386__)
static_assert(sizeof(struct floppy_struct) == 28, "FDGETPRM record");
static_assert(sizeof(struct format_descr) == 12, "FDFMTTRK record");
static_assert(FDGETPRM == 0x801C0204, "FDGETPRM code");
static_assert(FDFMTBEG == 0x247, "FDFMTBEG code");
static_assert(FDFMTTRK == 0x400C0248, "FDFMTTRK code");
static_assert(FDFMTEND == 0x249, "FDFMTEND code");
#endif

// Output goes unchecked here: the process ends right after; a failed message has nowhere to go.
// NOLINTBEGIN(cert-err33-c)
static_assert(sizeof(struct format_descr) == 3 * sizeof(unsigned int), "device, head, track");

int drive_fd = -1;
struct floppy_struct drive_params;

void die_with_system_error(const char *label)
{
    perror(label);
    fflush(stderr);
    exit(1);
}

int drive_request(unsigned long request, void *record)
{
    int result = 0;
    do
        result = ioctl(drive_fd, request, record);
    while (result < 0 && errno == EINTR);
    return result;
}

bool descriptor_is_node(int fd, dev_t device, const char *label)
{
    struct stat status;
    if (fstat(fd, &status) < 0)
        die_with_system_error(label);
    return S_ISBLK(status.st_mode) && status.st_rdev == device;
}
// NOLINTEND(cert-err33-c)
