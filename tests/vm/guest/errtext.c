/* Prints the C library's text for each error number given, one a line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        char *end = NULL;
        long number = strtol(argv[i], &end, 10);
        if (*argv[i] == '\0' || *end != '\0') {
            (void)fprintf(stderr, "errtext: not a number: %s\n", argv[i]);
            return 2;
        }
        if (printf("%s\n", strerror((int)number)) < 0)
            return 1;
    }
    return fflush(stdout) != 0;
}
