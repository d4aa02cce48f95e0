/* runas UID GID COMMAND [ARG...]: runs COMMAND with that real and effective
 * uid and gid and no supplementary groups. */
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: runas UID GID COMMAND [ARG...]\n");
        return 125;
    }
    gid_t gid = (gid_t)atoi(argv[2]);
    if (setgroups(0, NULL) < 0 || setgid(gid) < 0 || setuid((uid_t)atoi(argv[1])) < 0) {
        perror("runas");
        return 125;
    }
    execv(argv[3], argv + 3);
    perror(argv[3]);
    return 126;
}
