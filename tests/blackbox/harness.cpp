#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

temp_dir::temp_dir()
{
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

tool_run run_floppyfmt(const std::vector<std::string> &args, const fake_drive *fake, const run_options &options)
{
    temp_dir capture;
    const std::string out_path = capture / "stdout", err_path = capture / "stderr", log_path = capture / "log";

    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (fake != nullptr) {
        env.push_back(std::string("LD_PRELOAD=") + FAKE_FLOPPY_LIBRARY);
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
    std::vector<char *> envp, argv;
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {options.argv0};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (auto &a : argv_text)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(125);
        if (options.address_space != 0) {
            const struct rlimit limit = {options.address_space, options.address_space};
            if (setrlimit(RLIMIT_AS, &limit) < 0)
                _exit(125);
        }
        if (options.uid != 0 && (setgroups(0, nullptr) < 0 || setgid(options.uid) < 0 || setuid(options.uid) < 0))
            _exit(125);
        execve(FLOPPYFMT_BINARY, argv.data(), envp.data());
        _exit(126);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    tool_run run;
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    run.log = read_lines(log_path);
    return run;
}

void write_image(const std::string &path, size_t size, const std::set<size_t> &planted, unsigned char planted_value)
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

std::vector<std::string> format_log(unsigned tracks, unsigned heads)
{
    std::vector<std::string> log = {"FDFMTBEG arg=0"};
    for (unsigned t = 0; t < tracks; ++t)
        for (unsigned h = 0; h < (heads == 2 ? 2u : 1u); ++h)
            log.push_back("FDFMTTRK track=" + std::to_string(t) + " head=" + std::to_string(h));
    log.push_back("FDFMTEND arg=0");
    return log;
}

std::vector<std::string> verify_log(unsigned cylinders, unsigned cylinder_bytes)
{
    std::vector<std::string> log = {"open flags=0", "fstat"};
    const std::string bytes = std::to_string(cylinder_bytes);
    for (unsigned c = 0; c < cylinders; ++c)
        log.push_back("read " + bytes + " -> " + bytes);
    log.push_back("close");
    return log;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool running_as_root()
{
    return geteuid() == 0;
}
