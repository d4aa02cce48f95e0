#include "drive.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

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

static long milliseconds_between(const struct timespec &from, const struct timespec &to)
{
    return (to.tv_sec - from.tv_sec) * 1000L + (to.tv_nsec - from.tv_nsec) / 1000000L;
}

// A pause that a stop cuts short goes on to its end: the deadline is absolute.
static void pause_for(long milliseconds)
{
    struct timespec until = {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += milliseconds * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

int format_track_request(struct format_descr *record)
{
    int result = drive_request(FDFMTTRK, record);
    if (result >= 0 || errno != EBUSY)
        return result;
    struct timespec first_busy = {};
    clock_gettime(CLOCK_MONOTONIC, &first_busy);
    for (;;) {
        pause_for(BUSY_PAUSE_MS);
        result = drive_request(FDFMTTRK, record);
        if (result >= 0 || errno != EBUSY)
            return result;
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (milliseconds_between(first_busy, now) >= BUSY_BOUND_MS) {
            errno = EBUSY;
            return result;
        }
    }
}

bool descriptor_is_node(int fd, dev_t device, const char *label)
{
    struct stat status;
    if (fstat(fd, &status) < 0)
        die_with_system_error(label);
    return S_ISBLK(status.st_mode) && status.st_rdev == device;
}
// NOLINTEND(cert-err33-c)
