// The one-line summary of the format the driver reports.
#include "harness.h"

#include <gtest/gtest.h>

namespace
{

// geometry is given to the fake driver as it stands, and line is the whole expected first line
// with its newline.
struct summary_case {
    const char *name;
    std::string geometry; // size/sect/head/track
    std::string line;
};

class summary : public ::testing::TestWithParam<summary_case>
{
};

TEST_P(summary, shows_what_the_driver_reports)
{
    temp_dir dir;
    fake_drive fake;
    fake.path = dir / "fd0";
    fake.geometry = GetParam().geometry;
    // With -n there is no read-back, so the drive needs no image.
    const tool_run run = run_floppyfmt({"-n", fake.path}, &fake);
    ASSERT_EQ(run.status, 0) << run.err;
    // Cuts the output after its first newline. With no newline at all, npos + 1 wraps to 0 and the
    // empty text fails the comparison.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), GetParam().line);
}

// Every head count but 2 must read as single-sided. An odd size rounds down, 721 / 2 being 360,
// and in size_disagrees 9 * 2 * 4 would make only 36 kB where the reported 2880 makes 1440.
INSTANTIATE_TEST_SUITE_P(
    cases, summary,
    ::testing::Values(summary_case{"two_heads", "720/9/2/4",
                                   "Double-sided, 4 tracks, 9 sec/track. Total capacity 360 kB.\n"},
                      summary_case{"one_head", "720/9/1/4",
                                   "Single-sided, 4 tracks, 9 sec/track. Total capacity 360 kB.\n"},
                      summary_case{"no_head", "720/9/0/4",
                                   "Single-sided, 4 tracks, 9 sec/track. Total capacity 360 kB.\n"},
                      summary_case{"three_heads", "720/9/3/4",
                                   "Single-sided, 4 tracks, 9 sec/track. Total capacity 360 kB.\n"},
                      summary_case{"odd_size", "721/9/2/4",
                                   "Double-sided, 4 tracks, 9 sec/track. Total capacity 360 kB.\n"},
                      // The capacity is the driver's size, even where the other numbers disagree.
                      summary_case{"size_disagrees", "2880/9/2/4",
                                   "Double-sided, 4 tracks, 9 sec/track. Total capacity 1440 kB.\n"},
                      summary_case{"high_density", "2880/18/2/3",
                                   "Double-sided, 3 tracks, 18 sec/track. Total capacity 1440 kB.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
