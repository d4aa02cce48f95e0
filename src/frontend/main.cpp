#include "frontend.h"

#include "../drive/drive.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

// Output goes unchecked here: a failed write of the summary must not keep the disk from being formatted.
// NOLINTBEGIN(cert-err33-c)

static void print_summary()
{
    printf("%sle-sided, %d tracks, %d sec/track. Total capacity %d kB.\n",
           drive_params.head == 2 ? "Doub" : "Sing", static_cast<int>(drive_params.track),
           static_cast<int>(drive_params.sect), static_cast<int>(drive_params.size >> 1));
    fflush(stdout);
}

int main(int argc, char **argv)
{
    // A reader that goes away (| head, | grep -q) must not cut a format
    // short: a write to its pipe then fails like any other output write.
    signal(SIGPIPE, SIG_IGN);
    bool verify_after_format = true;
    const char *const program_name = argc > 0 ? argv[0] : nullptr;

    if (argc > 1 && argv[1][0] == '-') {
        if (argv[1][1] != 'n')
            print_usage(program_name);
        verify_after_format = false;
        --argc;
        ++argv;
    }
    if (argc != 2)
        print_usage(program_name);
    const char *const device_path = argv[1];

    struct stat status;
    check_floppy_node(device_path, &status);
    open_drive(device_path, &status);
    if (drive_request(FDGETPRM, &drive_params) < 0)
        die_with_system_error("Could not determine current format type");
    // Refuse before anything is formatted that could not then be verified.
    if (verify_after_format && !cylinder_fits_one_read()) {
        fprintf(stderr,
                "%s: %u sec/track and %u heads make a cylinder too large to verify; use -n to format only\n",
                device_path, drive_params.sect, drive_params.head);
        exit(1);
    }

    print_summary();
    format_tracks();
    if (!verify_after_format)
        return 0;
    return verify_cylinders(device_path, status.st_rdev) ? 0 : 1;
}
// NOLINTEND(cert-err33-c)
