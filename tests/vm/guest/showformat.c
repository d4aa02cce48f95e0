/* showformat NODE...: one line a node with the format the driver gives for
 * it (FDGETPRM), or the error it gave, so that the host can tell a format
 * that a run left changed. */
#include <errno.h>
#include <fcntl.h>
#include <linux/fd.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        /* No-delay open, control only: it neither waits for a disk nor reads one. */
        int fd = open(argv[i], 3 | O_NDELAY);
        struct floppy_struct g;
        if (fd < 0) {
            (void)printf("%s open: %s\n", argv[i], strerror(errno));
            continue;
        }
        if (ioctl(fd, FDGETPRM, &g) < 0)
            (void)printf("%s FDGETPRM: %s\n", argv[i], strerror(errno));
        else
            (void)printf("%s size %u sect %u head %u track %u stretch %u gap 0x%02x rate 0x%02x step 0x%02x"
                         " fmt_gap 0x%02x\n", argv[i], g.size, g.sect, g.head, g.track, g.stretch, g.gap,
                         g.rate, g.spec1, g.fmt_gap);
        (void)close(fd);
    }
    return 0;
}
