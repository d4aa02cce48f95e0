// A request that a signal interrupted (EINTR: a stop and continue, say) is
// sent again in its place, so that the run ends exactly as one that was
// never stopped.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr unsigned TRACKS = 4;
constexpr unsigned CYLINDER = 18 * 2 * 512;

struct interrupt_case {
    const char *name;
    std::string faults;
    bool verify;
    unsigned at;        // where in a clean run's request log the interrupted call is
    std::string failed; // how the fake logs it when it answers EINTR
    unsigned times;     // how many times in a row it does
};

class interrupted_request : public ::testing::TestWithParam<interrupt_case>
{
};

TEST_P(interrupted_request, is_sent_again_and_the_run_ends_as_a_clean_one)
{
    const interrupt_case &c = GetParam();
    temp_dir dir;
    fake_drive fake;
    fake.path = dir / "fd0";
    fake.image = dir / "image";
    fake.geometry = "144/18/2/4";
    fake.faults = c.faults;
    write_image(fake.image, TRACKS * CYLINDER);

    std::vector<std::string> args = {fake.path};
    if (!c.verify)
        args.insert(args.begin(), "-n");
    const tool_run run = run_floppyfmt(args, &fake);

    std::string out = summary_line(2, TRACKS, 18, 144) + format_output(TRACKS);
    std::vector<std::string> log = checks_log() + format_log(TRACKS, 2);
    if (c.verify) {
        out += verify_output(TRACKS);
        log = log + verify_log(TRACKS, CYLINDER);
    }
    ASSERT_LT(c.at, log.size());
    log.insert(log.begin() + c.at, c.times, c.failed);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log, log) << "the interrupted call again in its place, and nothing else extra";
}

// The clean log: stat, access, open, fstat, FDGETPRM (4), FDFMTBEG (5),
// eight FDFMTTRK (6 to 13; track 2 head 1 is 11), FDFMTEND (14), then the
// read-back's open (15), fstat, four reads (17 to 20) and close.
INSTANTIATE_TEST_SUITE_P(
    cases, interrupted_request,
    ::testing::Values(interrupt_case{"getprm", "FDGETPRM:1=EINTR", true, 4, "FDGETPRM -> EINTR", 1},
                      interrupt_case{"begin", "FDFMTBEG:1=EINTR", true, 5, "FDFMTBEG arg=0 -> EINTR", 1},
                      interrupt_case{"track", "FDFMTTRK:1=EINTR", true, 6, "FDFMTTRK track=0 head=0 -> EINTR", 1},
                      interrupt_case{"track_head_1_three_times", "FDFMTTRK:6=EINTR,FDFMTTRK:7=EINTR,FDFMTTRK:8=EINTR",
                                     true, 11, "FDFMTTRK track=2 head=1 -> EINTR", 3},
                      interrupt_case{"end", "FDFMTEND:1=EINTR", true, 14, "FDFMTEND arg=0 -> EINTR", 1},
                      interrupt_case{"track_format_only", "FDFMTTRK:4=EINTR,FDFMTTRK:5=EINTR", false, 9,
                                     "FDFMTTRK track=1 head=1 -> EINTR", 2},
                      interrupt_case{"read_back_open", "open:2=EINTR", true, 15, "open flags=0 -> EINTR", 1},
                      interrupt_case{"read", "read:3=EINTR", true, 19, "read 18432 -> EINTR", 1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
