#include "frontend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Output goes unchecked here: the process ends right after; a failed message has nowhere to go.
// NOLINTBEGIN(cert-err33-c)

void print_usage(const char *program_name)
{
    // An empty argument vector leaves no name to show.
    const char *shown = program_name != nullptr ? program_name : "floppyfmt";
    const char *slash = strrchr(shown, '/');
    fprintf(stderr, "usage: %s [ -n ] device\n", slash != nullptr ? slash + 1 : shown);
    exit(1);
}
// NOLINTEND(cert-err33-c)
