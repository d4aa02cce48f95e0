/* onpty COMMAND [ARG...]: runs COMMAND with its standard input and output on
 * a new pseudo-terminal, its controlling terminal as a user's shell would
 * give it, and copies what COMMAND writes there to standard output; standard
 * error stays as it is, apart. The terminal's output processing is off (no
 * "\n" made "\r\n"), so that the bytes come through as COMMAND wrote them.
 * Exits with COMMAND's status, or 128 + the signal that ended it. */
/* The C library declares the pseudo-terminal calls for X/Open programs. */
#define _XOPEN_SOURCE 600 /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static int fail(const char *what)
{
    perror(what);
    return 125;
}

static int write_all(const char *data, ssize_t size)
{
    while (size > 0) {
        ssize_t done = write(1, data, (size_t)size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return -1;
        data += done;
        size -= done;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        (void)fprintf(stderr, "usage: onpty COMMAND [ARG...]\n");
        return 125;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        return fail("onpty: posix_openpt");
    const char *name = ptsname(master);
    int slave = name == NULL ? -1 : open(name, O_RDWR | O_NOCTTY);
    if (slave < 0)
        return fail("onpty: the terminal");
    struct termios mode;
    if (tcgetattr(slave, &mode) < 0)
        return fail("onpty: tcgetattr");
    mode.c_oflag &= ~(tcflag_t)OPOST;
    if (tcsetattr(slave, TCSANOW, &mode) < 0)
        return fail("onpty: tcsetattr");

    pid_t child = fork();
    if (child < 0)
        return fail("onpty: fork");
    if (child == 0) {
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0) {
            perror("onpty: the child's terminal");
            _exit(125);
        }
        (void)close(slave);
        (void)close(master);
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(126);
    }
    (void)close(slave);

    /* The master reads EIO once every descriptor of the terminal is closed
     * and what was written there has been read. */
    int copied = 0;
    for (;;) {
        char data[4096];
        ssize_t got = read(master, data, sizeof data);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (write_all(data, got) < 0)
            copied = -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return fail("onpty: waitpid");
    if (copied < 0)
        return fail("onpty: write");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
