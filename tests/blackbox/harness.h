// Runs the built floppyfmt as a user would, optionally under the fake
// floppy driver, and builds the exact texts and request logs it must give.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

struct tool_run {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when it did not exit normally
    int signal = 0;  // the signal that ended it, when one did
    std::vector<std::string> log;
};

struct fake_drive {
    std::string path;                      // the path that looks like block node 2:28
    std::string image;                     // what reads of it return ("" for /dev/null)
    std::string geometry = "2880/18/2/80"; // size/sect/head/track
    std::string faults;
    bool log_output = false;
};

struct run_options {
    std::string argv0 = "floppyfmt";
    uid_t uid = 0;                   // run as this uid (and gid) when not 0
    unsigned long address_space = 0; // RLIMIT_AS in bytes when not 0
    // When 0 or more, standard output is a pipe whose reader reads this many
    // lines, then closes its end (0: closed before the tool starts); out
    // holds what it read.
    int reader_lines = -1;
    // Standard error is a pipe that nobody reads, closed before the tool starts.
    bool stderr_unread = false;
};

// A temporary directory, removed with everything in it at the end of the test.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string operator/(const std::string &name) const
    {
        return path + "/" + name;
    }
};

tool_run run_floppyfmt(const std::vector<std::string> &args, const fake_drive *fake = nullptr,
                       const run_options &options = run_options());

// An image of size bytes of the fill byte, with other bytes at the offsets given.
void write_image(const std::string &path, size_t size, const std::set<size_t> &planted = {},
                 unsigned char planted_value = 0x00);

std::string usage_line(const std::string &shown_name);
std::string not_a_floppy(const std::string &path);
// "label: <strerror(error)>\n", or the error text alone for an empty label.
std::string system_error(const std::string &label, int error);
std::string summary_line(unsigned head, unsigned track, unsigned sect, unsigned size);
std::string format_output(unsigned tracks);
// The verification text of a pass over cylinders 0..cylinders-1 that finds bad.
std::string verify_output(unsigned cylinders, const std::set<unsigned> &bad = {});

std::vector<std::string> checks_log();
std::vector<std::string> format_log(unsigned tracks, unsigned heads);
std::vector<std::string> verify_log(unsigned cylinders, unsigned cylinder_bytes);
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b);

bool running_as_root();
// The memcheck run: the path of valgrind, which runs every tool run, or null.
const char *under_valgrind();
bool sanitized();
