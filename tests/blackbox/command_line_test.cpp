// Which command lines are refused with the usage line, and which run, with
// or without the read-back.
#include "harness.h"

#include <gtest/gtest.h>

namespace
{

// Runs floppyfmt under different argument lists and compares its output, exit status and the fake
// drive's log of calls with what each list should give. An accepted line must leave the exact log
// of a format, with or without the read-back, while a refused one must leave the log empty. Two
// single tests cover paths that begin with a minus, and a second table covers the name shown in
// the usage line. Each case sets up its own run, so no state passes between them.
enum expected { USAGE, FORMAT_AND_VERIFY, FORMAT_ONLY };

struct command_line_case {
    const char *name;
    std::vector<std::string> args; // "DEV" stands for the fake drive's path
    expected result;
};

class command_line : public ::testing::TestWithParam<command_line_case>
{
};

TEST_P(command_line, is_refused_or_run_as_given)
{
    temp_dir dir;
    fake_drive fake;
    fake.path = dir / "fd0";
    fake.image = dir / "image";
    // Total sectors, sectors per track, heads, tracks: 72 = 18 * 2 * 2. The image holds both
    // cylinders, each 18 * 2 * 512 = 18432 bytes, so that the read-back gets full reads.
    fake.geometry = "72/18/2/2";
    write_image(fake.image, 2 * 18432);

    std::vector<std::string> args;
    for (const auto &a : GetParam().args)
        args.push_back(a == "DEV" ? fake.path : a);
    const tool_run run = run_floppyfmt(args, &fake);

    if (GetParam().result == USAGE) {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, usage_line("floppyfmt"));
        EXPECT_EQ(run.status, 1);
        // Arguments are judged before the first stat, so even a status call in the log fails the
        // case.
        EXPECT_TRUE(run.log.empty()) << "the drive was touched";
        return;
    }
    const bool verify = GetParam().result == FORMAT_AND_VERIFY;
    EXPECT_EQ(run.out, summary_line(2, 2, 18, 72) + format_output(2) + (verify ? verify_output(2) : ""));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // For FORMAT_ONLY the expected log stops at the end of the format, so a second open or a read
    // would show here.
    EXPECT_EQ(run.log,
              checks_log() + format_log(2, 2) + (verify ? verify_log(2, 18432) : std::vector<std::string>{}));
}

// Only the character after the minus is tested: "-nfoo" counts as "-n", while "-" and "--" are
// refused. At most one option is taken off, and main then needs argc to be 2: "-n -n DEV" leaves 3
// and "-nfoo" alone leaves 1.
INSTANTIATE_TEST_SUITE_P(cases, command_line,
                         ::testing::Values(command_line_case{"no_argument", {}, USAGE},
                                           command_line_case{"n_alone", {"-n"}, USAGE},
                                           command_line_case{"lone_minus", {"-", "DEV"}, USAGE},
                                           command_line_case{"double_minus", {"--", "DEV"}, USAGE},
                                           command_line_case{"upper_case_n", {"-N", "DEV"}, USAGE},
                                           command_line_case{"other_option", {"-x", "DEV"}, USAGE},
                                           command_line_case{"nfoo_alone", {"-nfoo"}, USAGE},
                                           command_line_case{"n_twice", {"-n", "-n", "DEV"}, USAGE},
                                           command_line_case{"n_after_device", {"DEV", "-n"}, USAGE},
                                           command_line_case{"two_devices", {"DEV", "DEV"}, USAGE},
                                           command_line_case{"device", {"DEV"}, FORMAT_AND_VERIFY},
                                           command_line_case{"n_then_device", {"-n", "DEV"}, FORMAT_ONLY},
                                           command_line_case{
                                               "nfoo_then_device", {"-nfoo", "DEV"}, FORMAT_ONLY}),
                         [](const auto &info) { return std::string(info.param.name); });

// main shifts the arguments once and does not test the next one for a minus.
TEST(command_line, takes_a_path_beginning_with_minus_after_n)
{
    fake_drive fake;
    fake.path = "-fd0";
    // With zero tracks there is no track request, and -n skips the read-back, so no image is
    // written.
    fake.geometry = "0/18/2/0";
    const tool_run run = run_floppyfmt({"-n", "-fd0"}, &fake);
    EXPECT_EQ(run.out, summary_line(2, 0, 18, 0) + format_output(0));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST(command_line, takes_a_path_beginning_with_minus_alone_for_an_option)
{
    fake_drive fake;
    fake.path = "-fd0";
    const tool_run run = run_floppyfmt({"-fd0"}, &fake);
    EXPECT_EQ(run.err, usage_line("floppyfmt"));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.log.empty());
}

struct program_name_case {
    const char *name;
    std::string argv0;
    std::string shown;
};

class program_name : public ::testing::TestWithParam<program_name_case>
{
};

TEST_P(program_name, usage_shows_the_part_after_the_last_slash)
{
    if (under_valgrind() != nullptr)
        GTEST_SKIP() << "valgrind chooses the program name";
    run_options options;
    options.argv0 = GetParam().argv0;
    const tool_run run = run_floppyfmt({}, nullptr, options);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usage_line(GetParam().shown));
    EXPECT_EQ(run.status, 1);
}

// A name ending in a slash has nothing after it to show. An empty name is not a null one, so it is
// shown empty and the built-in "floppyfmt" does not replace it.
INSTANTIATE_TEST_SUITE_P(cases, program_name,
                         ::testing::Values(program_name_case{"plain", "fmt", "fmt"},
                                           program_name_case{"with_directories", "/usr/sbin/floppyfmt",
                                                             "floppyfmt"},
                                           program_name_case{"relative", "./bin/ff", "ff"},
                                           program_name_case{"ending_in_slash", "some/dir/", ""},
                                           program_name_case{"empty", "", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
