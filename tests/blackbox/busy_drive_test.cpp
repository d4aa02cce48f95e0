// A drive that another program holds for a moment answers a track request
// with EBUSY; that request, and no other, is sent again after a pause for
// about two seconds of the fake's clock, and the run ends as a clean one.
#include "harness.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

namespace
{

constexpr unsigned TRACKS = 4;
constexpr unsigned CYLINDER = 18 * 2 * 512;
// What a user is told: the tool waits for about this long, from a track
// request's first EBUSY, before it gives up.
constexpr long BOUND_MS = 2000;
// "A short pause": tens of milliseconds, not a busy loop and not seconds.
constexpr long SHORTEST_PAUSE_MS = 10;
constexpr long LONGEST_PAUSE_MS = 100;

fake_drive drive_in(const temp_dir &dir, const std::string &faults)
{
    fake_drive fake;
    fake.path = dir / "fd0";
    fake.image = dir / "image";
    fake.geometry = "144/18/2/4";
    fake.faults = faults;
    write_image(fake.image, TRACKS * CYLINDER);
    return fake;
}

std::vector<std::string> clean_log()
{
    return checks_log() + format_log(TRACKS, 2) + verify_log(TRACKS, CYLINDER);
}

// The milliseconds of a "pause N ms" line, or -1 for any other line.
long pause_of(const std::string &line)
{
    if (line.rfind("pause ", 0) != 0)
        return -1;
    return strtol(line.c_str() + 6, nullptr, 10);
}

struct held_case {
    const char *name;
    std::string faults;
    // Where in a clean run's log refused requests and pauses come, in order.
    std::vector<std::pair<unsigned, std::vector<std::string>>> inserted;
};

class drive_held_for_a_moment : public ::testing::TestWithParam<held_case>
{
};

TEST_P(drive_held_for_a_moment, is_waited_for_and_the_run_ends_as_a_clean_one)
{
    const held_case &c = GetParam();
    temp_dir dir;
    const fake_drive fake = drive_in(dir, c.faults);
    const tool_run run = run_floppyfmt({fake.path}, &fake);

    EXPECT_EQ(run.out, summary_line(2, TRACKS, 18, 144) + format_output(TRACKS) + verify_output(TRACKS))
        << "the output of a run that was never refused, each progress line once";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> log = clean_log();
    for (auto at = c.inserted.rbegin(); at != c.inserted.rend(); ++at)
        log.insert(log.begin() + at->first, at->second.begin(), at->second.end());
    EXPECT_EQ(run.log, log) << "the refused request again in its place, after a pause, and nothing else";
}

std::vector<std::string> refusals(const std::string &request, unsigned times)
{
    std::vector<std::string> lines;
    for (unsigned n = 0; n < times; ++n)
        lines = lines + std::vector<std::string>{request + " -> EBUSY", "pause 20 ms"};
    return lines;
}

// The clean log: stat, access, open, fstat, FDGETPRM, FDFMTBEG (5), then
// FDFMTTRK from 6 on, two a track: track 1 head 0 is 8, head 1 is 9.
INSTANTIATE_TEST_SUITE_P(
    cases, drive_held_for_a_moment,
    ::testing::Values(held_case{"once_on_head_0", "FDFMTTRK:3=EBUSY", {{8, refusals("FDFMTTRK track=1 head=0", 1)}}},
                      held_case{"once_on_head_1", "FDFMTTRK:4=EBUSY", {{9, refusals("FDFMTTRK track=1 head=1", 1)}}},
                      held_case{"once_on_each_head_of_a_track",
                                "FDFMTTRK:3=EBUSY,FDFMTTRK:5=EBUSY",
                                {{8, refusals("FDFMTTRK track=1 head=0", 1)}, {9, refusals("FDFMTTRK track=1 head=1", 1)}}},
                      held_case{"three_times_in_a_row",
                                "FDFMTTRK:1=EBUSY,FDFMTTRK:2=EBUSY,FDFMTTRK:3=EBUSY",
                                {{6, refusals("FDFMTTRK track=0 head=0", 3)}}},
                      // 500 ms of the fake's clock: 25 pauses of 20 ms.
                      held_case{"for_500_ms", "FDFMTTRK:7=busy:500", {{12, refusals("FDFMTTRK track=3 head=0", 25)}}},
                      // A stop cuts the pause short; the rest of it follows.
                      held_case{"pause_cut_short_by_a_stop",
                                "FDFMTTRK:2=EBUSY,pause:1=EINTR",
                                {{7, {"FDFMTTRK track=0 head=1 -> EBUSY", "pause 20 ms -> EINTR", "pause 10 ms"}}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(drive_held_for_good, fails_as_before_once_the_bound_has_passed)
{
    temp_dir dir;
    // Track 1 on head 0 and every request after it.
    const fake_drive fake = drive_in(dir, "FDFMTTRK:3=busy:forever");
    const tool_run run = run_floppyfmt({fake.path}, &fake);

    EXPECT_EQ(run.out, summary_line(2, TRACKS, 18, 144) + "FORMATING START\nFORMATING:00000000\n");
    EXPECT_EQ(run.err, system_error("\nioctl(FDFMTTRK)", EBUSY));
    EXPECT_EQ(run.status, 1);

    const std::vector<std::string> before = clean_log();
    ASSERT_GE(run.log.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(run.log.begin(), run.log.begin() + 8),
              std::vector<std::string>(before.begin(), before.begin() + 8));
    // From the first refusal on: refusal, pause, refusal, ... and nothing after the last refusal.
    long waited = 0;
    unsigned refused = 0;
    for (size_t n = 8; n < run.log.size(); ++n) {
        const std::string &line = run.log[n];
        if ((n - 8) % 2 == 0) {
            EXPECT_EQ(line, "FDFMTTRK track=1 head=0 -> EBUSY") << "line " << n;
            ++refused;
        } else {
            const long pause = pause_of(line);
            EXPECT_GE(pause, SHORTEST_PAUSE_MS) << line;
            EXPECT_LE(pause, LONGEST_PAUSE_MS) << line;
            waited += pause;
        }
    }
    EXPECT_EQ(run.log.back(), "FDFMTTRK track=1 head=0 -> EBUSY") << "the run ends at a refusal";
    EXPECT_GE(waited, BOUND_MS) << "gave up before the bound, after " << refused << " requests";
    EXPECT_LT(waited, BOUND_MS + LONGEST_PAUSE_MS) << "went on past the bound, " << refused << " requests";
}

struct not_resent_case {
    const char *name;
    std::string faults;
    std::string label;
    int error;
};

class never_sent_again : public ::testing::TestWithParam<not_resent_case>
{
};

TEST_P(never_sent_again, ends_the_run_at_once)
{
    const not_resent_case &c = GetParam();
    temp_dir dir;
    const fake_drive fake = drive_in(dir, c.faults);
    const tool_run run = run_floppyfmt({fake.path}, &fake);

    EXPECT_EQ(run.err, system_error(c.label == "PATH" ? fake.path : c.label, c.error));
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.log.empty());
    const std::string failed = run.log.back();
    EXPECT_NE(failed.find(" -> E"), std::string::npos) << "the run ends at the failed call";
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), failed), 1) << "sent once: " << failed;
    EXPECT_EQ(std::count_if(run.log.begin(), run.log.end(), [](const std::string &l) { return pause_of(l) >= 0; }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, never_sent_again,
    ::testing::Values(not_resent_case{"track_request_eio", "FDFMTTRK:3=EIO", "\nioctl(FDFMTTRK)", EIO},
                      not_resent_case{"track_request_einval", "FDFMTTRK:1=EINVAL", "\nioctl(FDFMTTRK)", EINVAL},
                      not_resent_case{"getprm_ebusy", "FDGETPRM:1=EBUSY", "Could not determine current format type", EBUSY},
                      not_resent_case{"begin_ebusy", "FDFMTBEG:1=EBUSY", "\nioctl(FDFMTBEG)", EBUSY},
                      not_resent_case{"end_ebusy", "FDFMTEND:1=EBUSY", "\nioctl(FDFMTEND)", EBUSY},
                      not_resent_case{"read_back_open_ebusy", "open:2=EBUSY", "PATH", EBUSY},
                      not_resent_case{"read_ebusy", "read:2=EBUSY", "read", EBUSY}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
