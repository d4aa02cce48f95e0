/* runas UID GID COMMAND [ARG...]: runs COMMAND with that real and effective
 * uid and gid and no supplementary groups. */
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned long id(const char *text)
{
    char *end = NULL;
    unsigned long value = strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0') {
        (void)fprintf(stderr, "runas: not an id: %s\n", text);
        exit(125);
    }
    return value;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        (void)fprintf(stderr, "usage: runas UID GID COMMAND [ARG...]\n");
        return 125;
    }
    if (setgroups(0, NULL) < 0 || setgid((gid_t)id(argv[2])) < 0 || setuid((uid_t)id(argv[1])) < 0) {
        perror("runas");
        return 125;
    }
    execv(argv[3], argv + 3);
    perror(argv[3]);
    return 126;
}
