/*
 * bare_requests DEVICE: the driver requests and reads of a whole floppyfmt
 * run, and nothing else: no output, no checks of the data. The benchmark
 * times floppyfmt against it. Exits 0, or 2 at the first failed call.
 */
#include <fcntl.h>
#include <linux/fd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct floppy_struct params;
    if (argc != 2)
        return 2;
    int fd = open(argv[1], 3);
    if (fd < 0 || ioctl(fd, FDGETPRM, &params) < 0 || ioctl(fd, FDFMTBEG, 0) < 0)
        return 2;
    struct format_descr request = {0, 0, 0};
    for (unsigned int track = 0; track < params.track; ++track) {
        request.track = track;
        request.head = 0;
        if (ioctl(fd, FDFMTTRK, &request) < 0)
            return 2;
        if (params.head == 2) {
            request.head = 1;
            if (ioctl(fd, FDFMTTRK, &request) < 0)
                return 2;
        }
    }
    if (ioctl(fd, FDFMTEND, 0) < 0)
        return 2;
    const int cylinder_bytes = (int)(params.sect * params.head * 512);
    char *cylinder = malloc((size_t)cylinder_bytes);
    int read_fd = open(argv[1], O_RDONLY);
    if (cylinder == NULL || read_fd < 0)
        return 2;
    for (unsigned int cyl = 0; cyl < params.track; ++cyl)
        if (read(read_fd, cylinder, (size_t)cylinder_bytes) != cylinder_bytes)
            return 2;
    return close(read_fd) < 0 ? 2 : 0;
}
