// A reader of standard output that goes away (| head, | grep -q) does not
// cut the run short: the tool formats and reads back as it would with a
// reader, and its status tells what became of the disk. A signal that ends
// a run still ends it at once.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace
{

constexpr unsigned TRACKS = 80;
constexpr unsigned CYLINDER = 18 * 2 * 512;

struct reader_case {
    const char *name;
    bool verify;
    int reader_lines;  // what the reader reads before it goes away
    std::string faults; // the request that waits until it has gone
    std::set<unsigned> bad;
    bool stderr_unread;
    int status;
    unsigned log_lines; // of the whole log a run with a reader gives; 0 for all of it
};

class reader_gone : public ::testing::TestWithParam<reader_case>
{
};

TEST_P(reader_gone, leaves_the_run_going_to_its_end)
{
    const reader_case &c = GetParam();
    temp_dir dir;
    fake_drive fake;
    fake.path = dir / "fd0";
    fake.image = dir / "image";
    fake.faults = c.faults;
    std::set<size_t> planted;
    for (unsigned cyl : c.bad)
        planted.insert(static_cast<size_t>(cyl) * CYLINDER + 100);
    write_image(fake.image, TRACKS * CYLINDER, planted);

    run_options options;
    options.reader_lines = c.reader_lines;
    options.stderr_unread = c.stderr_unread;
    std::vector<std::string> args = {fake.path};
    if (!c.verify)
        args.insert(args.begin(), "-n");
    const tool_run run = run_floppyfmt(args, &fake, options);

    std::string full = summary_line(2, TRACKS, 18, 2880) + format_output(TRACKS);
    std::vector<std::string> log = checks_log() + format_log(TRACKS, 2);
    if (c.verify) {
        full += verify_output(TRACKS, c.bad);
        log = log + verify_log(TRACKS, CYLINDER);
    }
    if (c.log_lines != 0) {
        log.resize(c.log_lines);
        log.back() += " -> EIO";
    }
    size_t shown = 0;
    for (int n = 0; n < c.reader_lines; ++n)
        shown = full.find('\n', shown) + 1;
    EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, full.substr(0, shown)) << "what the reader read";
    EXPECT_EQ(run.log, log) << "every request and read of a run with a reader, and no other";
}

// The summary, the start line and the progress line of track 0 are the first
// three lines; track 0's head 1 is the second track request.
INSTANTIATE_TEST_SUITE_P(
    cases, reader_gone,
    ::testing::Values(reader_case{"after_three_lines", true, 3, "FDFMTTRK:2=await-reader-gone", {}, false, 0, 0},
                      reader_case{"before_the_first_line", true, 0, "", {}, false, 0, 0},
                      reader_case{"format_only", false, 1, "FDFMTTRK:1=await-reader-gone", {}, false, 0, 0},
                      // Gone after the formatting pass's last line, while the disk is read back.
                      reader_case{"while_verifying", true, 83, "read:10=await-reader-gone", {}, false, 0, 0},
                      reader_case{"disk_with_a_bad_cylinder", true, 3, "FDFMTTRK:2=await-reader-gone", {41}, false, 1, 0},
                      // checks (5), FDFMTBEG, then the fifth track request fails.
                      reader_case{"failed_request_with_standard_error_unread", true, 0, "FDFMTTRK:5=EIO", {}, true, 1,
                                  11}),
    [](const auto &info) { return std::string(info.param.name); });

class ending_signal : public ::testing::TestWithParam<int>
{
};

TEST_P(ending_signal, still_ends_the_run_at_once)
{
    temp_dir dir;
    fake_drive fake;
    fake.path = dir / "fd0";
    fake.geometry = "144/18/2/4";
    fake.faults = "FDFMTTRK:3=raise:" + std::to_string(GetParam());
    const tool_run run = run_floppyfmt({fake.path}, &fake);

    EXPECT_EQ(run.signal, GetParam());
    const std::vector<std::string> sent = checks_log() + format_log(4, 2);
    EXPECT_EQ(run.log, std::vector<std::string>(sent.begin(), sent.begin() + 8)) << "nothing after the signal";
}

INSTANTIATE_TEST_SUITE_P(signals, ending_signal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) { return std::string(strsignal(info.param)); });

} // namespace
