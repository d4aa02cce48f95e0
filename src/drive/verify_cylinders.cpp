#include "drive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Output goes unchecked here: a failed progress write must not stop the read-back half-way.
// NOLINTBEGIN(cert-err33-c)

bool cylinder_fits_one_read()
{
    // In 64 bits so that a nonsensical geometry cannot wrap around to a
    // size that looks fine.
    const uint64_t sectors = static_cast<uint64_t>(drive_params.sect) * drive_params.head;
    return sectors <= INT32_MAX / SECTOR_SIZE;
}

// The cylinder buffer is never released: it lives until the process ends.
// NOLINTBEGIN(clang-analyzer-unix.Malloc)
bool verify_cylinders(const char *device_path, dev_t device)
{
    const int cylinder_bytes = static_cast<int>(drive_params.sect * drive_params.head * SECTOR_SIZE);
    // Kept until the process ends: one buffer serves every cylinder.
    unsigned char *const cylinder = static_cast<unsigned char *>(malloc(cylinder_bytes));
    if (cylinder == nullptr)
        die_with_system_error("malloc");

    printf("Verifying ... ");
    fflush(stdout);
    // Interrupted calls are made again, as the driver's requests are.
    int read_fd = -1;
    do
        read_fd = open(device_path, O_RDONLY);
    while (read_fd < 0 && errno == EINTR);
    if (read_fd < 0)
        die_with_system_error(device_path);
    // The path may have been swapped for another node since it was formatted.
    if (!descriptor_is_node(read_fd, device, device_path)) {
        fprintf(stderr, "\n%s: not the device that was formatted\n", device_path);
        exit(1);
    }

    bool clean = true;
    for (unsigned int cyl = 0; cyl < drive_params.track; ++cyl) {
        printf("%3d\b\b\b", static_cast<int>(cyl));
        fflush(stdout);
        ssize_t got = 0;
        do
            got = read(read_fd, cylinder, cylinder_bytes);
        while (got < 0 && errno == EINTR);
        if (got != cylinder_bytes) {
            // A short read leaves errno as it was; name what it means.
            if (got >= 0)
                errno = EIO;
            die_with_system_error("read");
        }
        for (int i = 0; i < cylinder_bytes; ++i) {
            if (cylinder[i] != FORMAT_FILL_BYTE) {
                printf("bad data in cyl %d\nContinuing ... ", static_cast<int>(cyl));
                fflush(stdout);
                clean = false;
                break;
            }
        }
    }
    printf("done\n");

    if (close(read_fd) < 0)
        die_with_system_error("close");
    return clean;
}
// NOLINTEND(clang-analyzer-unix.Malloc)
// NOLINTEND(cert-err33-c)
