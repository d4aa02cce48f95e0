/*
 * Runs the floppyfmt binary in a child process and gathers what it wrote, how it ended and what
 * the fake driver logged. Each run gets a capture directory of its own and an environment built
 * from nothing; the results are read back after the child has ended and before the directory is
 * removed. The other functions mostly build the texts and request logs that tests compare with
 * those results. They repeat the tool's wording and order of requests by hand, so a change in the
 * tool's output has to be made here too.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

// A file that cannot be opened reads as an empty string. run_floppyfmt counts on this for standard
// error when it went to a pipe and no file was made.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing log gives no lines, as in a run without a fake drive. The newline at the end of the
// file does not add an empty entry.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A run as another user cannot count on reaching the build tree (a clone in
// root's home is mode 700): what it reads is copied into a folder of the
// capture that anyone may read.
std::string reachable_copy(const std::string &folder, const std::string &file)
{
    const std::string copy = folder + "/" + std::filesystem::path(file).filename().string();
    std::error_code error;
    if (!std::filesystem::copy_file(file, copy, error) || chmod(copy.c_str(), 0755) < 0)
        ADD_FAILURE() << "could not copy " << file << " to " << copy << ": " << error.message();
    return copy;
}

} // namespace

temp_dir::temp_dir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/floppyfmt-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        abort();
    path = pattern;
    // Unprivileged runs must reach the nodes made in here.
    chmod(path.c_str(), 0755);
}

temp_dir::~temp_dir()
{
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << path;
}

// Returns once the child has ended. Memory errors found by a sanitizer or valgrind are reported as
// test failures from in here, so a caller need not look for them.
tool_run run_floppyfmt(const std::vector<std::string> &args, const fake_drive *fake,
                       const run_options &options)
{
    temp_dir capture;
    // The tool, maybe unprivileged, writes its reports in here.
    chmod(capture.path.c_str(), 01777);
    const std::string out_path = capture / "stdout", err_path = capture / "stderr",
                      log_path = capture / "log";
    const std::string staged = capture / "staged";
    const bool other_user = options.uid != 0;
    if (other_user)
        mkdir(staged.c_str(), 0755);
    // Paths are used as they stand unless the run changes user; then each file is copied on first
    // mention and the copy's path is returned. Every file the child has to load goes through this.
    const auto reachable = [&](const std::string &file) {
        return other_user ? reachable_copy(staged, file) : file;
    };

    // The child gets this list and nothing of the test runner's own environment, so settings there
    // cannot change a result.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
#ifdef FLOPPYFMT_SANITIZED
    // The fake driver is preloaded ahead of the sanitizer runtime. The
    // address-space limit becomes the sanitizer's own allocation limit, as
    // its shadow memory does not fit under a real one.
    // Reports go to files of their own, so that standard error stays the tool's.
    const std::string sanitizer_log = ":log_path=" + capture / "sanitizer";
    std::string asan =
        "ASAN_OPTIONS=verify_asan_link_order=0:exitcode=99:allocator_may_return_null=1" + sanitizer_log;
    // The option is in bytes and the sanitizer's limit in whole megabytes: 67108864 becomes 64.
    if (options.address_space != 0)
        asan += ":max_allocation_size_mb=" + std::to_string(options.address_space >> 20);
    env.push_back(asan);
    env.push_back("LSAN_OPTIONS=suppressions=" + reachable(FLOPPYFMT_SOURCE_DIR "/tests/sanitizer.supp") +
                  ":print_suppressions=0");
    env.push_back("UBSAN_OPTIONS=halt_on_error=1:exitcode=99:print_stacktrace=1" + sanitizer_log);
#endif
    if (fake != nullptr) {
        env.push_back("LD_PRELOAD=" + reachable(FAKE_FLOPPY_LIBRARY));
        env.push_back("FAKE_FLOPPY_PATH=" + fake->path);
        env.push_back("FAKE_FLOPPY_GEOMETRY=" + fake->geometry);
        env.push_back("FAKE_FLOPPY_LOG=" + log_path);
        if (!fake->image.empty())
            env.push_back("FAKE_FLOPPY_IMAGE=" + fake->image);
        if (!fake->faults.empty())
            env.push_back("FAKE_FLOPPY_FAULTS=" + fake->faults);
        if (fake->log_output)
            env.push_back("FAKE_FLOPPY_LOG_OUTPUT=1");
    }
    // These arrays only point into the strings of env and argv_text. Both must be complete before
    // the pointers are taken, as adding a string later could move the others.
    std::vector<char *> envp, argv;
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> argv_text;
    const std::string binary = reachable(FLOPPYFMT_BINARY);
    const char *valgrind = under_valgrind();
    // Here valgrind is the program started and the tool's path follows its options, so
    // options.argv0 has no effect in such a run.
    if (valgrind != nullptr)
        argv_text = {valgrind,
                     "--quiet",
                     "--error-exitcode=99",
                     "--leak-check=full",
                     "--errors-for-leak-kinds=definite,indirect",
                     "--suppressions=" + reachable(FLOPPYFMT_SOURCE_DIR "/tests/memcheck.supp"),
                     "--log-file=" + capture / "valgrind.log",
                     binary};
    else
        argv_text = {options.argv0};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (auto &a : argv_text)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // Pipes for a reader that goes away: [0] is the reader's end.
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (options.reader_lines >= 0 && pipe(out_pipe) < 0)
        abort();
    if (options.stderr_unread && pipe(err_pipe) < 0)
        abort();
    // Closed before the fork, so that neither process holds a reader's end and the tool's very
    // first write already finds the reader gone.
    if (options.reader_lines == 0)
        close(out_pipe[0]);
    if (options.stderr_unread)
        close(err_pipe[0]);

    const pid_t child = fork();
    // The child leaves only through execve or _exit, which keeps it from running the test runner's
    // exit handlers or flushing its buffers a second time. Status 125 means the setup failed, 126
    // that the program could not be started.
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = options.reader_lines >= 0 ? out_pipe[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = options.stderr_unread ? err_pipe[1] : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(125);
        // If the child kept its copy of the reader's end, the pipe would still have a reader after
        // the parent closed its own, and the tool would never see it go away.
        if (options.reader_lines > 0)
            close(out_pipe[0]);
        // As a user's shell starts it, whatever the test runner does with SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        // Sanitizers and valgrind need more room than any limit the tests set.
        if (options.address_space != 0 && !sanitized() && valgrind == nullptr) {
            const struct rlimit limit = {options.address_space, options.address_space};
            if (setrlimit(RLIMIT_AS, &limit) < 0)
                _exit(125);
        }
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (options.uid != 0 &&
            (setgroups(0, nullptr) < 0 || setgid(options.uid) < 0 || setuid(options.uid) < 0))
            _exit(125);
        execve(valgrind != nullptr ? valgrind : binary.c_str(), argv.data(), envp.data());
        _exit(126);
    }
    std::string piped;
    if (options.reader_lines >= 0) {
        // With the parent's writing end closed, read reports the end of the data when the tool
        // exits early, instead of waiting for ever.
        close(out_pipe[1]);
        // One byte at a time, so that nothing after the last wanted newline is taken and run.out
        // ends exactly there.
        for (int lines = 0; lines < options.reader_lines;) {
            char c = 0;
            if (read(out_pipe[0], &c, 1) != 1)
                break;
            piped += c;
            lines += c == '\n' ? 1 : 0;
        }
        // This must come before waitpid: a fault may hold a request back until the reader has
        // gone.
        if (options.reader_lines > 0)
            close(out_pipe[0]);
    }
    if (options.stderr_unread)
        close(err_pipe[1]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    tool_run run;
    // Just one of the two tells the end: a run killed by SIGTERM has status -1 and that signal, a
    // normal exit has its status and signal 0.
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    run.out = options.reader_lines >= 0 ? piped : read_file(out_path);
    run.err = read_file(err_path);
    run.log = read_lines(log_path);
    if (sanitized()) {
        std::string reports;
        for (const auto &entry : std::filesystem::directory_iterator(capture.path))
            if (entry.path().filename().string().rfind("sanitizer.", 0) == 0)
                reports += read_file(entry.path());
        EXPECT_EQ(reports.find("ERROR"), std::string::npos) << reports;
        EXPECT_EQ(reports.find("runtime error"), std::string::npos) << reports;
    }
    if (valgrind != nullptr) {
        // With --quiet valgrind writes nothing unless it has something to report, so any text in
        // its log counts as a failure.
        EXPECT_EQ(read_file(capture / "valgrind.log"), "") << "memcheck found errors";
    }
    return run;
}

// An offset at or past size throws from at() rather than growing the image. The stream is a
// temporary, so the file is written out and closed on return.
void write_image(const std::string &path, size_t size, const std::set<size_t> &planted,
                 unsigned char planted_value)
{
    std::string bytes(size, static_cast<char>(0xF6));
    for (size_t at : planted)
        bytes.at(at) = static_cast<char>(planted_value);
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string usage_line(const std::string &shown_name)
{
    return "usage: " + shown_name + " [ -n ] device\n";
}

std::string not_a_floppy(const std::string &path)
{
    return path + ": not a floppy device\n";
}

std::string system_error(const std::string &label, int error)
{
    return (label.empty() ? "" : label + ": ") + strerror(error) + "\n";
}

// Only exactly 2 heads count as double-sided. The size is halved in whole numbers, so 2880 gives
// 1440 kB and 721 gives 360 kB.
std::string summary_line(unsigned head, unsigned track, unsigned sect, unsigned size)
{
    char line[128];
    snprintf(line, sizeof line, "%s-sided, %u tracks, %u sec/track. Total capacity %u kB.\n",
             head == 2 ? "Double" : "Single", track, sect, size / 2);
    return line;
}

std::string format_output(unsigned tracks)
{
    std::string text = "FORMATING START\n";
    for (unsigned t = 0; t < tracks; ++t) {
        char line[32];
        snprintf(line, sizeof line, "FORMATING:%08u\n", t);
        text += line;
    }
    return text + "FROMATING DONE\n";
}

// Each cylinder number takes three columns and is followed by three backspaces, so the next one
// overwrites it on a terminal. A bad cylinder's message comes after its own number; entries of bad
// at or past cylinders add nothing.
std::string verify_output(unsigned cylinders, const std::set<unsigned> &bad)
{
    std::string text = "Verifying ... ";
    for (unsigned c = 0; c < cylinders; ++c) {
        char counter[16];
        snprintf(counter, sizeof counter, "%3u\b\b\b", c);
        text += counter;
        if (bad.count(c) != 0)
            text += "bad data in cyl " + std::to_string(c) + "\nContinuing ... ";
    }
    return text + "done\n";
}

std::vector<std::string> checks_log()
{
    return {"stat", "access", "open flags=03", "fstat", "FDGETPRM"};
}

// Both heads of a track come before the next track, and any head count but 2 gives head 0 alone.
// Callers index into the result, relying on the begin request being first and the end request
// last.
std::vector<std::string> format_log(unsigned tracks, unsigned heads)
{
    std::vector<std::string> log = {"FDFMTBEG arg=0"};
    for (unsigned t = 0; t < tracks; ++t)
        for (unsigned h = 0; h < (heads == 2 ? 2u : 1u); ++h)
            log.push_back("FDFMTTRK track=" + std::to_string(t) + " head=" + std::to_string(h));
    log.push_back("FDFMTEND arg=0");
    return log;
}

// One full read for each cylinder: 4 cylinders of 18432 bytes give open, fstat, four reads and
// close, 7 entries.
std::vector<std::string> verify_log(unsigned cylinders, unsigned cylinder_bytes)
{
    std::vector<std::string> log = {"open flags=0", "fstat"};
    const std::string bytes = std::to_string(cylinder_bytes);
    for (unsigned c = 0; c < cylinders; ++c)
        log.push_back("read " + bytes + " -> " + bytes);
    log.push_back("close");
    return log;
}

// Lives in the global namespace, as the tests' lookup goes outwards to there. An operator+
// declared in a test's own namespace would hide it.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool running_as_root()
{
    return geteuid() == 0;
}

// A variable set to nothing counts as not set. The value goes to execve as it stands, with no
// search of PATH, so it has to be a path.
const char *under_valgrind()
{
    const char *valgrind = getenv("FLOPPYFMT_TEST_VALGRIND");
    return valgrind != nullptr && valgrind[0] != '\0' ? valgrind : nullptr;
}

bool sanitized()
{
#ifdef FLOPPYFMT_SANITIZED
    return true;
#else
    return false;
#endif
}
