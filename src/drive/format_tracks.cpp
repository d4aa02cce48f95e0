#include "drive.h"

#include <stdio.h>

// Output goes unchecked here: a failed progress write must not stop a format half-way.
// NOLINTBEGIN(cert-err33-c)

void format_tracks()
{
    printf("FORMATING START\n");
    fflush(stdout);
    if (drive_request(FDFMTBEG, nullptr) < 0)
        die_with_system_error("\nioctl(FDFMTBEG)");

    // device stays 0: drive_fd already names the drive.
    struct format_descr request = {};
    for (unsigned int track = 0; track < drive_params.track; ++track) {
        request.track = track;
        request.head = 0;
        if (format_track_request(&request) < 0)
            die_with_system_error("\nioctl(FDFMTTRK)");
        printf("FORMATING:%08d\n", static_cast<int>(track));
        fflush(stdout);
        if (drive_params.head == 2) {
            request.head = 1;
            if (format_track_request(&request) < 0)
                die_with_system_error("\nioctl(FDFMTTRK)");
        }
    }

    if (drive_request(FDFMTEND, nullptr) < 0)
        die_with_system_error("\nioctl(FDFMTEND)");
    printf("FROMATING DONE\n");
    fflush(stdout);
}
// NOLINTEND(cert-err33-c)
