/* setgeometry DEVICE SIZE SECT HEAD TRACK STRETCH GAP RATE STEP_RATE_HEAD_UNLOAD FMT_GAP:
 * gives the drive of DEVICE that format with FDSETPRM, as a user does who
 * sets a format of their own on the autodetecting node. Numbers may be
 * given in hex (0x...). */
#include <fcntl.h>
#include <linux/fd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 11) {
        (void)fprintf(stderr, "usage: setgeometry DEVICE SIZE SECT HEAD TRACK STRETCH GAP RATE STEP_RATE_HEAD_UNLOAD FMT_GAP\n");
        return 2;
    }
    unsigned long v[9];
    for (int i = 0; i < 9; ++i) {
        char *end = NULL;
        v[i] = strtoul(argv[i + 2], &end, 0);
        if (*argv[i + 2] == '\0' || *end != '\0') {
            (void)fprintf(stderr, "setgeometry: not a number: %s\n", argv[i + 2]);
            return 2;
        }
    }
    struct floppy_struct geometry = {
        .size = (unsigned)v[0], .sect = (unsigned)v[1], .head = (unsigned)v[2], .track = (unsigned)v[3],
        .stretch = (unsigned)v[4], .gap = (unsigned char)v[5], .rate = (unsigned char)v[6],
        .spec1 = (unsigned char)v[7], .fmt_gap = (unsigned char)v[8], .name = NULL,
    };
    /* No-delay open: a drive whose format is unknown may not be opened otherwise. */
    int fd = open(argv[1], 3 | O_NDELAY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    if (ioctl(fd, FDSETPRM, &geometry) < 0) {
        perror("FDSETPRM");
        return 1;
    }
    return close(fd) < 0;
}
