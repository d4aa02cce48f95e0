/* Prints the C library's text for each error number given, one a line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        printf("%s\n", strerror(atoi(argv[i])));
    return 0;
}
