/*
 * A fake floppy driver, preloaded into floppyfmt under test.
 *
 * One path (FAKE_FLOPPY_PATH) looks like the block node 2:28. Opening it
 * opens the image file FAKE_FLOPPY_IMAGE (default /dev/null) read-only, so
 * reads of the node are served from the image; a descriptor opened with
 * access mode 3 serves control requests only, as the kernel's does, and
 * fails reads with EBADF. FDGETPRM answers FAKE_FLOPPY_GEOMETRY
 * ("size/sect/head/track"). Every call on the path and on its descriptors is
 * written, one line each, to FAKE_FLOPPY_LOG.
 *
 * FAKE_FLOPPY_FAULTS holds blank- or comma-separated faults KIND:N=ACTION:
 * the Nth call of KIND (stat, access, open, fstat, FDGETPRM, FDFMTBEG,
 * FDFMTTRK, FDFMTEND, read, close) fails with the errno named by ACTION
 * (EIO, EBUSY, ...), or returns V for "+V", or reads only V bytes for read
 * "short:V", or reports a character node ("chr") or another device number
 * ("rdev:MAJ:MIN") for stat and fstat.
 *
 * Further actions: "busy:MS" makes the Nth call and every later one of KIND
 * answer EBUSY until MS milliseconds of the fake's clock have passed
 * ("busy:forever": for good); "await-reader-gone" holds the Nth call until
 * standard output is a pipe that nobody reads any more, then serves it;
 * "raise:SIG" sends the process signal SIG in the Nth call.
 *
 * The fake has a clock of its own: CLOCK_MONOTONIC stands still but for
 * pauses, which take no time and move it to their end. Each pause is logged
 * ("pause MS ms"); KIND pause with action EINTR cuts the Nth short half-way.
 *
 * With FAKE_FLOPPY_LOG_OUTPUT set, each driver request and read is logged
 * with " out=N": the bytes standard output held when the call was made,
 * which shows what the tool had flushed by then.
 *
 * Every other file passes through untouched, and errno is kept.
 */
#define _GNU_SOURCE // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc asks for it by this name
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fd.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define FAKE_MAX_FDS 1024

enum kind {
    K_STAT,
    K_ACCESS,
    K_OPEN,
    K_FSTAT,
    K_GETPRM,
    K_FMTBEG,
    K_FMTTRK,
    K_FMTEND,
    K_READ,
    K_CLOSE,
    K_PAUSE,
    K_COUNT
};
static const char *const kind_names[K_COUNT] = {"stat",     "access",   "open",     "fstat", "FDGETPRM",
                                                "FDFMTBEG", "FDFMTTRK", "FDFMTEND", "read",  "close",
                                                "pause"};

enum action { A_ERRNO, A_RETURN, A_SHORT, A_CHR, A_RDEV, A_BUSY, A_AWAIT_READER_GONE, A_RAISE };
struct fault {
    enum kind kind;
    unsigned nth;
    enum action action;
    long value;
    unsigned major_no, minor_no;
};

static const char *fake_path;
static const char *image_path = "/dev/null";
static struct floppy_struct geometry = {2880, 18, 2, 80, 0, 0x1B, 0x00, 0xCF, 0x6C, NULL};
static int log_fd = -1;
static int log_output;
static struct fault faults[64];
static unsigned fault_count;
static unsigned calls[K_COUNT];
/* The fake's clock, in nanoseconds, and until when each kind answers EBUSY. */
static int64_t clock_now = 1000LL * 1000000000LL;
#define FOREVER INT64_MAX
static int64_t busy_until[K_COUNT];
/* Access mode + 1 of each descriptor opened on the path; 0 for the others. */
static unsigned char fd_mode[FAKE_MAX_FDS];

static const struct {
    const char *name;
    int value;
} errno_names[] = {
    {"EIO", EIO},       {"EBUSY", EBUSY},   {"EROFS", EROFS}, {"ENODEV", ENODEV}, {"ENXIO", ENXIO},
    {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"EBADF", EBADF}, {"ENOMEM", ENOMEM}, {"EPERM", EPERM},
    {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"ENOTTY", ENOTTY}, {"EFAULT", EFAULT},
};

/* Each real function is looked up once, on first use. */
#define REAL(name, ret, ...)                                                                                 \
    static ret (*real_##name)(__VA_ARGS__);                                                                  \
    if (real_##name == NULL)                                                                                 \
    real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

__attribute__((noreturn)) static void die(const char *what)
{
    (void)fprintf(stderr, "fake floppy: %s\n", what);
    _exit(99);
}

/* snprintf that ends the test on a text too long for its buffer. */
static void text(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void text(char *buffer, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(buffer, size, format, ap); // NOLINT(clang-analyzer-valist.Uninitialized): va_start is above
    va_end(ap);
    if (len < 0 || (size_t)len >= size)
        die("text too long");
}

/* Reads the unsigned numbers of "N/N/..." (SEPARATOR between them) into
 * OUT; returns 0 unless exactly COUNT numbers and nothing else are there. */
static int numbers(const char *from, char separator, unsigned *out, int count)
{
    for (int i = 0; i < count; ++i) {
        char *end = NULL;
        if (*from < '0' || *from > '9')
            return 0;
        errno = 0;
        unsigned long value = strtoul(from, &end, 10);
        if (errno != 0 || value > 0xFFFFFFFFUL || *end != (i + 1 < count ? separator : '\0'))
            return 0;
        out[i] = (unsigned)value;
        from = end + 1;
    }
    return 1;
}

static const char *errno_name(int value)
{
    for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
        if (errno_names[i].value == value)
            return errno_names[i].name;
    return "E?";
}

static void parse_fault(char *item)
{
    char *colon = strchr(item, ':');
    char *equals = strchr(item, '=');
    if (colon == NULL || equals == NULL || equals < colon || fault_count == sizeof faults / sizeof faults[0])
        die("bad fault");
    *colon = *equals = '\0';
    struct fault *f = &faults[fault_count++];
    memset(f, 0, sizeof *f);
    f->kind = K_COUNT;
    for (int k = 0; k < K_COUNT; ++k)
        if (strcmp(item, kind_names[k]) == 0)
            f->kind = (enum kind)k;
    if (f->kind == K_COUNT)
        die("bad fault kind");
    f->nth = (unsigned)strtoul(colon + 1, NULL, 10);
    const char *action = equals + 1;
    if (action[0] == '+') {
        f->action = A_RETURN;
        f->value = strtol(action + 1, NULL, 10);
    } else if (strncmp(action, "short:", 6) == 0) {
        f->action = A_SHORT;
        f->value = strtol(action + 6, NULL, 10);
    } else if (strcmp(action, "busy:forever") == 0) {
        f->action = A_BUSY;
        f->value = -1;
    } else if (strncmp(action, "busy:", 5) == 0) {
        f->action = A_BUSY;
        f->value = strtol(action + 5, NULL, 10);
    } else if (strcmp(action, "await-reader-gone") == 0) {
        f->action = A_AWAIT_READER_GONE;
    } else if (strncmp(action, "raise:", 6) == 0) {
        f->action = A_RAISE;
        f->value = strtol(action + 6, NULL, 10);
    } else if (strcmp(action, "chr") == 0) {
        f->action = A_CHR;
    } else if (strncmp(action, "rdev:", 5) == 0) {
        unsigned numbers_given[2];
        if (!numbers(action + 5, ':', numbers_given, 2))
            die("bad rdev fault");
        f->major_no = numbers_given[0];
        f->minor_no = numbers_given[1];
        f->action = A_RDEV;
    } else {
        f->action = A_ERRNO;
        for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
            if (strcmp(action, errno_names[i].name) == 0)
                f->value = errno_names[i].value;
        if (f->value == 0)
            die("bad fault action");
    }
}

static ssize_t log_write(int fd, const void *data, size_t len)
{
    REAL(write, ssize_t, int, const void *, size_t);
    return real_write(fd, data, len);
}

__attribute__((constructor)) static void configure(void)
{
    int saved = errno;
    fake_path = getenv("FAKE_FLOPPY_PATH");
    if (getenv("FAKE_FLOPPY_IMAGE") != NULL)
        image_path = getenv("FAKE_FLOPPY_IMAGE");
    const char *geom = getenv("FAKE_FLOPPY_GEOMETRY");
    if (geom != NULL) {
        unsigned given[4];
        if (!numbers(geom, '/', given, 4))
            die("bad FAKE_FLOPPY_GEOMETRY");
        geometry.size = given[0];
        geometry.sect = given[1];
        geometry.head = given[2];
        geometry.track = given[3];
    }
    const char *log = getenv("FAKE_FLOPPY_LOG");
    if (log != NULL) {
        REAL(open, int, const char *, int, ...);
        log_fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0)
            die("cannot open FAKE_FLOPPY_LOG");
    }
    log_output = getenv("FAKE_FLOPPY_LOG_OUTPUT") != NULL;
    const char *planned = getenv("FAKE_FLOPPY_FAULTS");
    if (planned != NULL) {
        char *copy = strdup(planned);
        for (char *item = strtok(copy, " ,"); item != NULL; item = strtok(NULL, " ,"))
            parse_fault(item);
        free(copy);
    }
    errno = saved;
}

static int is_fake_path(const char *path)
{
    return fake_path != NULL && path != NULL && strcmp(path, fake_path) == 0;
}

static int is_fake_fd(int fd)
{
    return fd >= 0 && fd < FAKE_MAX_FDS && fd_mode[fd] != 0;
}

/* Counts a call of KIND and returns the fault planned for it, if any. */
static const struct fault *next_call(enum kind kind)
{
    unsigned n = ++calls[kind];
    for (unsigned i = 0; i < fault_count; ++i)
        if (faults[i].kind == kind && faults[i].nth == n)
            return &faults[i];
    return NULL;
}

static void log_line(const char *format, ...)
{
    if (log_fd < 0)
        return;
    int saved = errno;
    char line[256];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(line, sizeof line - 1, format, ap); // NOLINT(clang-analyzer-valist.Uninitialized): va_start is above
    va_end(ap);
    if (len < 0 || len >= (int)sizeof line - 1)
        die("log line too long");
    line[len++] = '\n';
    if (log_write(log_fd, line, (size_t)len) != len)
        die("cannot write FAKE_FLOPPY_LOG");
    errno = saved;
}

/* " out=N" when asked for: the bytes that standard output holds now. */
static const char *output_mark(void)
{
    static char mark[32];
    mark[0] = '\0';
    if (log_output) {
        int saved = errno;
        text(mark, sizeof mark, " out=%ld", (long)lseek(1, 0, SEEK_CUR));
        errno = saved;
    }
    return mark;
}

static int fail_with(const struct fault *f, const char *what)
{
    log_line("%s -> %s", what, errno_name((int)f->value));
    errno = (int)f->value;
    return -1;
}

static int errno_fault(const struct fault *f)
{
    return f != NULL && f->action == A_ERRNO;
}

static void fake_status(const struct fault *f, mode_t *mode, dev_t *rdev)
{
    *mode = (*mode & 07777) | (f != NULL && f->action == A_CHR ? S_IFCHR : S_IFBLK);
    *rdev = f != NULL && f->action == A_RDEV ? makedev(f->major_no, f->minor_no) : makedev(2, 28);
}

/* ---- status of the path, and of its descriptors ---- */

/* The image's own status, with the type and number of the fake node. */
#define FAKE_PATH_STATUS(status_of_image)                                                                    \
    do {                                                                                                     \
        const struct fault *f = next_call(K_STAT);                                                           \
        if (errno_fault(f))                                                                                  \
            return fail_with(f, "stat");                                                                     \
        int saved = errno;                                                                                   \
        if ((status_of_image) < 0)                                                                           \
            die("cannot get the status of FAKE_FLOPPY_IMAGE");                                               \
        fake_status(f, &buf->st_mode, &buf->st_rdev);                                                        \
        log_line("stat");                                                                                    \
        errno = saved;                                                                                       \
        return 0;                                                                                            \
    } while (0)

#define FAKE_FD_STATUS(status_of_fd)                                                                         \
    do {                                                                                                     \
        const struct fault *f = next_call(K_FSTAT);                                                          \
        if (errno_fault(f))                                                                                  \
            return fail_with(f, "fstat");                                                                    \
        int result = (status_of_fd);                                                                         \
        if (result == 0)                                                                                     \
            fake_status(f, &buf->st_mode, &buf->st_rdev);                                                    \
        log_line("fstat");                                                                                   \
        return result;                                                                                       \
    } while (0)

EXPORT int stat(const char *path, struct stat *buf)
{
    REAL(stat, int, const char *, struct stat *);
    if (!is_fake_path(path))
        return real_stat(path, buf);
    FAKE_PATH_STATUS(real_stat(image_path, buf));
}

EXPORT int stat64(const char *path, struct stat64 *buf)
{
    REAL(stat64, int, const char *, struct stat64 *);
    if (!is_fake_path(path))
        return real_stat64(path, buf);
    FAKE_PATH_STATUS(real_stat64(image_path, buf));
}

EXPORT int lstat(const char *path, struct stat *buf)
{
    REAL(lstat, int, const char *, struct stat *);
    if (!is_fake_path(path))
        return real_lstat(path, buf);
    FAKE_PATH_STATUS(real_lstat(image_path, buf));
}

EXPORT int lstat64(const char *path, struct stat64 *buf)
{
    REAL(lstat64, int, const char *, struct stat64 *);
    if (!is_fake_path(path))
        return real_lstat64(path, buf);
    FAKE_PATH_STATUS(real_lstat64(image_path, buf));
}

EXPORT int fstatat(int dirfd, const char *path, struct stat *buf, int flags)
{
    REAL(fstatat, int, int, const char *, struct stat *, int);
    if (is_fake_path(path))
        FAKE_PATH_STATUS(real_fstatat(AT_FDCWD, image_path, buf, flags));
    if ((flags & AT_EMPTY_PATH) && path[0] == '\0' && is_fake_fd(dirfd))
        FAKE_FD_STATUS(real_fstatat(dirfd, path, buf, flags));
    return real_fstatat(dirfd, path, buf, flags);
}

EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags)
{
    REAL(fstatat64, int, int, const char *, struct stat64 *, int);
    if (is_fake_path(path))
        FAKE_PATH_STATUS(real_fstatat64(AT_FDCWD, image_path, buf, flags));
    if ((flags & AT_EMPTY_PATH) && path[0] == '\0' && is_fake_fd(dirfd))
        FAKE_FD_STATUS(real_fstatat64(dirfd, path, buf, flags));
    return real_fstatat64(dirfd, path, buf, flags);
}

EXPORT int fstat(int fd, struct stat *buf)
{
    REAL(fstat, int, int, struct stat *);
    if (!is_fake_fd(fd))
        return real_fstat(fd, buf);
    FAKE_FD_STATUS(real_fstat(fd, buf));
}

EXPORT int fstat64(int fd, struct stat64 *buf)
{
    REAL(fstat64, int, int, struct stat64 *);
    if (!is_fake_fd(fd))
        return real_fstat64(fd, buf);
    FAKE_FD_STATUS(real_fstat64(fd, buf));
}

EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf)
{
    REAL(statx, int, int, const char *, int, unsigned int, struct statx *);
    int fake = is_fake_path(path);
    int by_fd = !fake && (flags & AT_EMPTY_PATH) && path[0] == '\0' && is_fake_fd(dirfd);
    if (!fake && !by_fd)
        return real_statx(dirfd, path, flags, mask, buf);
    const struct fault *f = next_call(fake ? K_STAT : K_FSTAT);
    if (errno_fault(f))
        return fail_with(f, fake ? "stat" : "fstat");
    int saved = errno;
    int result =
        fake ? real_statx(AT_FDCWD, image_path, flags, mask, buf) : real_statx(dirfd, path, flags, mask, buf);
    if (result == 0) {
        mode_t mode = buf->stx_mode;
        dev_t rdev;
        fake_status(f, &mode, &rdev);
        buf->stx_mode = (unsigned short)mode;
        buf->stx_rdev_major = major(rdev);
        buf->stx_rdev_minor = minor(rdev);
        errno = saved;
    }
    log_line(fake ? "stat" : "fstat");
    return result;
}

/* ---- access test ---- */

static int fake_access(void)
{
    const struct fault *f = next_call(K_ACCESS);
    if (errno_fault(f))
        return fail_with(f, "access");
    log_line("access");
    return 0;
}

EXPORT int access(const char *path, int mode)
{
    REAL(access, int, const char *, int);
    return is_fake_path(path) ? fake_access() : real_access(path, mode);
}

EXPORT int faccessat(int dirfd, const char *path, int mode, int flags)
{
    REAL(faccessat, int, int, const char *, int, int);
    return is_fake_path(path) ? fake_access() : real_faccessat(dirfd, path, mode, flags);
}

/* ---- open and close ---- */

static int fake_open(int flags)
{
    REAL(open, int, const char *, int, ...);
    const struct fault *f = next_call(K_OPEN);
    char what[32];
    text(what, sizeof what, "open flags=%#o", (unsigned)flags);
    if (errno_fault(f))
        return fail_with(f, what);
    int saved = errno;
    int fd = real_open(image_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fd >= FAKE_MAX_FDS)
        die("cannot open FAKE_FLOPPY_IMAGE");
    fd_mode[fd] = (unsigned char)((flags & O_ACCMODE) + 1);
    log_line("%s", what);
    errno = saved;
    return fd;
}

static int mode_argument(int flags, va_list ap)
{
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): the caller has called va_start
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

EXPORT int open(const char *path, int flags, ...)
{
    REAL(open, int, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    int mode = mode_argument(flags, ap);
    va_end(ap);
    return is_fake_path(path) ? fake_open(flags) : real_open(path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...)
{
    REAL(open64, int, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    int mode = mode_argument(flags, ap);
    va_end(ap);
    return is_fake_path(path) ? fake_open(flags) : real_open64(path, flags, mode);
}

/* glibc's own entry points for fortified and large-file opens and reads: the
 * fake must define them under glibc's reserved names. */
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
EXPORT int __open_2(const char *path, int flags)
{
    REAL(__open_2, int, const char *, int);
    return is_fake_path(path) ? fake_open(flags) : real___open_2(path, flags);
}

EXPORT int __open64_2(const char *path, int flags)
{
    REAL(__open64_2, int, const char *, int);
    return is_fake_path(path) ? fake_open(flags) : real___open64_2(path, flags);
}

// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(openat, int, int, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    int mode = mode_argument(flags, ap);
    va_end(ap);
    return is_fake_path(path) ? fake_open(flags) : real_openat(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    REAL(openat64, int, int, const char *, int, ...);
    va_list ap;
    va_start(ap, flags);
    int mode = mode_argument(flags, ap);
    va_end(ap);
    return is_fake_path(path) ? fake_open(flags) : real_openat64(dirfd, path, flags, mode);
}

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    REAL(__openat_2, int, int, const char *, int);
    return is_fake_path(path) ? fake_open(flags) : real___openat_2(dirfd, path, flags);
}

EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    REAL(__openat64_2, int, int, const char *, int);
    return is_fake_path(path) ? fake_open(flags) : real___openat64_2(dirfd, path, flags);
}

// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

EXPORT int close(int fd)
{
    REAL(close, int, int);
    if (!is_fake_fd(fd))
        return real_close(fd);
    const struct fault *f = next_call(K_CLOSE);
    fd_mode[fd] = 0;
    int saved = errno;
    real_close(fd);
    errno = saved;
    /* Like the kernel, a failed close still releases the descriptor. */
    if (errno_fault(f))
        return fail_with(f, "close");
    log_line("close");
    return 0;
}

/* Waits until standard output is a pipe with no reader left, so that the
 * tool's next write meets a closed pipe. Gives up after ten seconds. */
static void await_reader_gone(void)
{
    int saved = errno;
    for (int tries = 0;; ++tries) {
        struct pollfd out = {1, POLLOUT, 0};
        if (poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0)
            break;
        if (tries == 1000)
            die("standard output's reader never went away");
        (void)poll(NULL, 0, 10);
    }
    errno = saved;
}

/* ---- reads of the node ---- */

static ssize_t fake_read(int fd, void *buf, size_t count)
{
    REAL(read, ssize_t, int, void *, size_t);
    const struct fault *f = next_call(K_READ);
    char what[64];
    text(what, sizeof what, "read %zu%s", count, output_mark());
    if (errno_fault(f))
        return fail_with(f, what);
    if (f != NULL && f->action == A_AWAIT_READER_GONE)
        await_reader_gone();
    if (f != NULL && f->action == A_RAISE)
        (void)raise((int)f->value);
    if (fd_mode[fd] - 1 == 3) {
        log_line("%s -> EBADF", what);
        errno = EBADF;
        return -1;
    }
    if (f != NULL && f->action == A_SHORT && (size_t)f->value < count)
        count = (size_t)f->value;
    int saved = errno;
    ssize_t got = real_read(fd, buf, count);
    if (got < 0)
        die("cannot read FAKE_FLOPPY_IMAGE");
    log_line("%s -> %zd", what, got);
    errno = saved;
    return got;
}

EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    REAL(read, ssize_t, int, void *, size_t);
    return is_fake_fd(fd) ? fake_read(fd, buf, count) : real_read(fd, buf, count);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's fortified read
EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    REAL(__read_chk, ssize_t, int, void *, size_t, size_t);
    return is_fake_fd(fd) ? fake_read(fd, buf, count) : real___read_chk(fd, buf, count, buflen);
}

/* ---- the clock ---- */

static int64_t nanoseconds(long long seconds, long long nanos)
{
    return seconds * 1000000000LL + nanos;
}

/* A pause until the fake's clock reads UNTIL: it takes no time. */
static int fake_pause(int64_t until)
{
    const struct fault *f = next_call(K_PAUSE);
    int64_t left = until > clock_now ? until - clock_now : 0;
    char what[48];
    text(what, sizeof what, "pause %lld ms", (long long)(left / 1000000));
    if (errno_fault(f)) {
        clock_now += left / 2;
        log_line("%s -> %s", what, errno_name((int)f->value));
        return (int)f->value;
    }
    clock_now += left;
    log_line("%s", what);
    return 0;
}

/* A sleep of clock_nanosleep's kind, for ASKED nanoseconds or until then
 * with TIMER_ABSTIME; LEFT is what a cut-short one did not sleep. */
static int fake_sleep(int flags, int64_t asked, int64_t *left)
{
    int64_t until = (flags & TIMER_ABSTIME) != 0 ? asked : clock_now + asked;
    int result = fake_pause(until);
    *left = until - clock_now;
    return result;
}

EXPORT int clock_gettime(clockid_t clock, struct timespec *now)
{
    REAL(clock_gettime, int, clockid_t, struct timespec *);
    if (clock != CLOCK_MONOTONIC)
        return real_clock_gettime(clock, now);
    now->tv_sec = (time_t)(clock_now / 1000000000LL);
    now->tv_nsec = (long)(clock_now % 1000000000LL);
    return 0;
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remain)
{
    REAL(clock_nanosleep, int, clockid_t, int, const struct timespec *, struct timespec *);
    if (clock != CLOCK_MONOTONIC)
        return real_clock_nanosleep(clock, flags, request, remain);
    int64_t left = 0;
    int result = fake_sleep(flags, nanoseconds(request->tv_sec, request->tv_nsec), &left);
    if (result != 0 && remain != NULL && (flags & TIMER_ABSTIME) == 0) {
        remain->tv_sec = (time_t)(left / 1000000000LL);
        remain->tv_nsec = (long)(left % 1000000000LL);
    }
    return result;
}

EXPORT int nanosleep(const struct timespec *request, struct timespec *remain)
{
    int result = clock_nanosleep(CLOCK_MONOTONIC, 0, request, remain);
    if (result == 0)
        return 0;
    errno = result;
    return -1;
}

#if defined(__i386__)
/* glibc's calls for a 64-bit time_t on i386. */
struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
EXPORT int __clock_gettime64(clockid_t clock, struct timespec64 *now)
{
    REAL(__clock_gettime64, int, clockid_t, struct timespec64 *);
    if (clock != CLOCK_MONOTONIC)
        return real___clock_gettime64(clock, now);
    now->tv_sec = clock_now / 1000000000LL;
    now->tv_nsec = (int32_t)(clock_now % 1000000000LL);
    now->padding = 0;
    return 0;
}

EXPORT int __clock_nanosleep_time64(clockid_t clock, int flags, const struct timespec64 *request,
                                    struct timespec64 *remain)
{
    REAL(__clock_nanosleep_time64, int, clockid_t, int, const struct timespec64 *, struct timespec64 *);
    if (clock != CLOCK_MONOTONIC)
        return real___clock_nanosleep_time64(clock, flags, request, remain);
    int64_t left = 0;
    int result = fake_sleep(flags, nanoseconds(request->tv_sec, request->tv_nsec), &left);
    if (result != 0 && remain != NULL && (flags & TIMER_ABSTIME) == 0) {
        remain->tv_sec = left / 1000000000LL;
        remain->tv_nsec = (int32_t)(left % 1000000000LL);
        remain->padding = 0;
    }
    return result;
}

EXPORT int __nanosleep64(const struct timespec64 *request, struct timespec64 *remain)
{
    int result = __clock_nanosleep_time64(CLOCK_MONOTONIC, 0, request, remain);
    if (result == 0)
        return 0;
    errno = result;
    return -1;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

/* ---- driver requests ---- */

static int fake_request(int fd, unsigned long request, void *arg)
{
    char what[96];
    enum kind kind;
    switch (request) {
    case FDGETPRM:
        kind = K_GETPRM;
        text(what, sizeof what, "FDGETPRM");
        break;
    case FDFMTBEG:
        kind = K_FMTBEG;
        text(what, sizeof what, "FDFMTBEG arg=%lu", (unsigned long)arg);
        break;
    case FDFMTTRK: {
        const struct format_descr *d = arg;
        kind = K_FMTTRK;
        text(what, sizeof what, "FDFMTTRK track=%u head=%u", d->track, d->head);
        break;
    }
    case FDFMTEND:
        kind = K_FMTEND;
        text(what, sizeof what, "FDFMTEND arg=%lu", (unsigned long)arg);
        break;
    default:
        log_line("ioctl %#lx -> ENOTTY", request);
        errno = ENOTTY;
        return -1;
    }
    size_t used = strlen(what);
    text(what + used, sizeof what - used, "%s%s", fd_mode[fd] - 1 != 3 ? " on a read descriptor" : "", output_mark());
    const struct fault *f = next_call(kind);
    if (errno_fault(f))
        return fail_with(f, what);
    if (f != NULL && f->action == A_BUSY)
        busy_until[kind] = f->value < 0 ? FOREVER : clock_now + f->value * 1000000LL;
    if (clock_now < busy_until[kind]) {
        log_line("%s -> EBUSY", what);
        errno = EBUSY;
        return -1;
    }
    if (f != NULL && f->action == A_AWAIT_READER_GONE)
        await_reader_gone();
    if (f != NULL && f->action == A_RAISE)
        (void)raise((int)f->value);
    if (kind == K_GETPRM)
        *(struct floppy_struct *)arg = geometry;
    if (f != NULL && f->action == A_RETURN) {
        log_line("%s -> %ld", what, f->value);
        return (int)f->value;
    }
    log_line("%s", what);
    return 0;
}

EXPORT int ioctl(int fd, unsigned long request, ...)
{
    REAL(ioctl, int, int, unsigned long, ...);
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *); // NOLINT(clang-analyzer-valist.Uninitialized): va_start is above
    va_end(ap);
    return is_fake_fd(fd) ? fake_request(fd, request, arg) : real_ioctl(fd, request, arg);
}
