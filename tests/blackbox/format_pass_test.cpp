// The formatting pass: its requests in order, its progress lines, each
// flushed before the next request, and its end at the first failed request.
#include "harness.h"

#include <gtest/gtest.h>

#include <errno.h>

namespace
{

// Only the path and the geometry are set; a test adds faults or log_output before its run. Nothing
// is created at fd0 here, the name is just handed to both the fake driver and the tool.
fake_drive drive_in(const temp_dir &dir, const std::string &geometry)
{
    fake_drive fake;
    fake.path = dir / "fd0";
    fake.geometry = geometry;
    return fake;
}

// head and track are what the driver reports, not the requests expected: format_log turns them
// into requests, and there 3 heads count as one.
struct sequence_case {
    const char *name;
    unsigned head, track;
};

class format_sequence : public ::testing::TestWithParam<sequence_case>
{
};

TEST_P(format_sequence, formats_every_track_on_the_heads_of_the_format)
{
    const sequence_case &c = GetParam();
    temp_dir dir;
    // The size agrees with the other numbers: 5 tracks on 2 heads give "180/18/2/5" and so 90 kB,
    // while no heads or no tracks give a size of 0.
    const fake_drive fake = drive_in(dir, std::to_string(c.track * c.head * 18) + "/18/" +
                                              std::to_string(c.head) + "/" + std::to_string(c.track));
    const tool_run run = run_floppyfmt({"-n", fake.path}, &fake);
    EXPECT_EQ(run.out, summary_line(c.head, c.track, 18, c.track * c.head * 18) + format_output(c.track));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // For 5 tracks on 2 heads this is 5 checks, the begin request, 10 track requests and the end
    // request, 17 entries. Comparing the whole log also catches a request too many.
    EXPECT_EQ(run.log, checks_log() + format_log(c.track, c.head));
}

INSTANTIATE_TEST_SUITE_P(cases, format_sequence,
                         ::testing::Values(sequence_case{"one_head", 1, 5}, sequence_case{"two_heads", 2, 5},
                                           sequence_case{"no_head_is_head_0_only", 0, 3},
                                           sequence_case{"three_heads_is_head_0_only", 3, 3},
                                           sequence_case{"no_tracks", 2, 0},
                                           sequence_case{"two_heads_80_tracks", 2, 80}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(format_pass, numbers_progress_lines_from_track_0_in_eight_digits)
{
    temp_dir dir;
    const fake_drive fake = drive_in(dir, "2880/18/2/80");
    const tool_run run = run_floppyfmt({"-n", fake.path}, &fake);
    EXPECT_NE(run.out.find("\nFORMATING:00000000\n"), std::string::npos);
    // The last of 80 tracks is 79, and the closing line must follow it directly. The text is
    // compared letter for letter, so its spelling here, in format_output and in the tool must
    // change together.
    EXPECT_NE(run.out.find("\nFORMATING:00000079\nFROMATING DONE\n"), std::string::npos);
    EXPECT_EQ(run.out.find("FORMATING:00000080"), std::string::npos);
}

TEST(format_pass, takes_positive_request_results_for_success)
{
    temp_dir dir;
    fake_drive fake = drive_in(dir, "72/18/2/2");
    // Each entry names a request, which occurrence of it to change, and the result to give. Two
    // tracks on two heads make four track requests, so the first and the last of them are covered.
    fake.faults = "FDGETPRM:1=+1 FDFMTBEG:1=+3 FDFMTTRK:1=+7 FDFMTTRK:4=+1 FDFMTEND:1=+2";
    const tool_run run = run_floppyfmt({"-n", fake.path}, &fake);
    EXPECT_EQ(run.out, summary_line(2, 2, 18, 72) + format_output(2));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

// Each line must be out before the next slow request, also into a file.
TEST(format_pass, flushes_every_line_before_the_next_request)
{
    temp_dir dir;
    fake_drive fake = drive_in(dir, "108/18/2/3");
    fake.log_output = true;
    const tool_run run = run_floppyfmt({"-n", fake.path}, &fake);
    ASSERT_EQ(run.status, 0);
    // shown collects what the tool should have written so far, and its size is the out= number of
    // the next request. Here that is 60 bytes of summary and 16 of start line, so FDFMTBEG expects
    // out=76.
    std::string shown = summary_line(2, 3, 18, 108) + "FORMATING START\n";
    std::vector<std::string> expected = {
        "stat",  "access",         "open flags=03",
        "fstat", "FDGETPRM out=0", "FDFMTBEG arg=0 out=" + std::to_string(shown.size())};
    // The progress line of a track belongs between its two heads: track 0 expects out=76 on head 0
    // and, 19 bytes later, out=95 on head 1. The single digit appended to seven zeros holds for
    // fewer than ten tracks.
    for (unsigned t = 0; t < 3; ++t) {
        expected.push_back("FDFMTTRK track=" + std::to_string(t) +
                           " head=0 out=" + std::to_string(shown.size()));
        shown += "FORMATING:0000000" + std::to_string(t) + "\n";
        expected.push_back("FDFMTTRK track=" + std::to_string(t) +
                           " head=1 out=" + std::to_string(shown.size()));
    }
    expected.push_back("FDFMTEND arg=0 out=" + std::to_string(shown.size()));
    EXPECT_EQ(run.log, expected);
}

struct failure_case {
    const char *name;
    std::string faults;
    int error;
    const char *error_name;
    std::string label;
    unsigned lines_shown; // progress lines on standard output before the failure
    unsigned requests;    // FDFMTTRK requests made, the failed one included
    bool ended;           // whether FDFMTEND was sent
};

class format_failure : public ::testing::TestWithParam<failure_case>
{
};

TEST_P(format_failure, ends_at_the_failed_request)
{
    const failure_case &c = GetParam();
    temp_dir dir;
    fake_drive fake = drive_in(dir, "144/18/2/4");
    fake.faults = c.faults;
    // Without -n a good run would go on to read the disk back, so the log also shows that a
    // failure keeps the read-back from starting.
    const tool_run run = run_floppyfmt({fake.path}, &fake);

    std::string out = summary_line(2, 4, 18, 144) + "FORMATING START\n";
    for (unsigned t = 0; t < c.lines_shown; ++t)
        out += "FORMATING:0000000" + std::to_string(t) + "\n";
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, system_error(c.label, c.error));
    EXPECT_EQ(run.status, 1);

    std::vector<std::string> log = checks_log();
    const std::vector<std::string> all = format_log(4, 2);
    // The first entry of all is the begin request, hence the 1. With 6 requests the log is 5
    // checks, the begin request and 6 track requests, ending at track 2 on head 1.
    log.insert(log.end(), all.begin(), all.begin() + 1 + c.requests);
    if (c.ended)
        log.push_back(all.back());
    // The failed request is the last entry by now, so the error name goes there. This is why
    // FDFMTEND has to be added first.
    log.back() += std::string(" -> ") + c.error_name;
    EXPECT_EQ(run.log, log) << "no request may follow a failed one";
}

INSTANTIATE_TEST_SUITE_P(cases, format_failure,
                         ::testing::Values(failure_case{"begin_fails", "FDFMTBEG:1=EROFS", EROFS, "EROFS",
                                                        "\nioctl(FDFMTBEG)", 0, 0, false},
                                           // The 5th request is track 2 on head 0, the 6th track 2 on head 1.
                                           failure_case{"track_fails_on_head_0", "FDFMTTRK:5=EINVAL", EINVAL,
                                                        "EINVAL", "\nioctl(FDFMTTRK)", 2, 5, false},
                                           failure_case{"track_fails_on_head_1", "FDFMTTRK:6=EIO", EIO, "EIO",
                                                        "\nioctl(FDFMTTRK)", 3, 6, false},
                                           failure_case{"end_fails", "FDFMTEND:1=EIO", EIO, "EIO",
                                                        "\nioctl(FDFMTEND)", 4, 8, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
