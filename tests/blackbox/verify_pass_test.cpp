// The read-back: one read of a whole cylinder at a time, one message for each
// cylinder holding anything but the fill byte, and its end at the first
// cylinder that cannot be read in full.
#include "harness.h"

#include <gtest/gtest.h>

#include <errno.h>

namespace
{

// Bytes in one cylinder of the default geometry: 18 sectors times 2 heads times 512 bytes is
// 18432, and this is also the count the tool is expected to pass to each read.
constexpr unsigned CYLINDER = 18 * 2 * 512;
constexpr unsigned CYLINDERS = 80;

// Keeps the directory together with the drive description that points into it, so both live as
// long as the test's runs. Tests change geometry, faults or log_output on the member before
// starting the tool.
struct disk {
    temp_dir dir;
    fake_drive fake;
    // A 1.44 MB drive whose image holds planted bytes at the offsets given.
    explicit disk(const std::set<size_t> &planted = {}, size_t image_size = CYLINDERS * CYLINDER)
    {
        fake.path = dir / "fd0";
        fake.image = dir / "image";
        write_image(fake.image, image_size, planted);
    }
};

// Standard output up to the start of verification for the default geometry; the total of 2880
// sectors is 80 tracks times 2 heads times 18 sectors.
std::string formatted()
{
    return summary_line(2, CYLINDERS, 18, 2880) + format_output(CYLINDERS);
}

std::vector<std::string> formatted_log()
{
    return checks_log() + format_log(CYLINDERS, 2);
}

TEST(verify_pass, reads_a_clean_disk_back_with_exit_status_0)
{
    disk d;
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, formatted() + verify_output(CYLINDERS));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log, formatted_log() + verify_log(CYLINDERS, CYLINDER));
}

TEST(verify_pass, counter_is_three_wide_and_backs_up_over_itself)
{
    disk d;
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    // Each counter is a number padded to three characters and then three backspaces, so the next
    // one overwrites it. The first blank before the 0 belongs to the "Verifying ... " text, the
    // other two are padding.
    EXPECT_NE(run.out.find("Verifying ...   0\b\b\b  1\b\b\b"), std::string::npos);
    EXPECT_NE(run.out.find(" 79\b\b\bdone\n"), std::string::npos);
}

struct bad_case {
    const char *name;
    std::set<size_t> planted;
    // Zero-based cylinders that must be named in the output. As a set it holds each cylinder once,
    // however many planted bytes fall in it.
    std::set<unsigned> reported;
};

class bad_data : public ::testing::TestWithParam<bad_case>
{
};

// Bad data is reported and passed over; the run still ends with status 1 so
// that scripts can tell.
TEST_P(bad_data, is_reported_once_per_cylinder_and_fails_the_run)
{
    disk d(GetParam().planted);
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, formatted() + verify_output(CYLINDERS, GetParam().reported));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    // The log equals that of a clean disk: bad data neither stops the reads nor causes a second
    // read of the same cylinder.
    EXPECT_EQ(run.log, formatted_log() + verify_log(CYLINDERS, CYLINDER));
}

std::set<size_t> whole_cylinder(unsigned cyl)
{
    std::set<size_t> bytes;
    // A step of 7 plants 2634 bytes and includes both ends of the cylinder, since 18431 is 7 times
    // 2633.
    for (size_t i = 0; i < CYLINDER; i += 7)
        bytes.insert(cyl * CYLINDER + i);
    return bytes;
}

// The expected cylinder is the offset divided by 18432, rounded down. The boundary cases catch an
// off-by-one: 6 * 18432 - 1 is 110591, which still lies in cylinder 5, and the last byte of the
// disk, 1474559, lies in cylinder 79.
INSTANTIATE_TEST_SUITE_P(
    cases, bad_data,
    ::testing::Values(bad_case{"cylinders_3_and_7", {3 * CYLINDER + 100, 7 * CYLINDER + 9000}, {3, 7}},
                      bad_case{"first_byte_of_the_disk", {0}, {0}},
                      bad_case{"only_the_last_byte_of_a_cylinder", {6 * CYLINDER - 1}, {5}},
                      bad_case{"last_byte_of_the_disk", {CYLINDERS * CYLINDER - 1}, {79}},
                      bad_case{"many_bytes_in_one_cylinder", whole_cylinder(12), {12}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(verify_pass, is_skipped_with_n)
{
    // The planted byte would turn the status to 1 if the disk were read back, so status 0 confirms
    // the skip along with the log.
    disk d({0});
    const tool_run run = run_floppyfmt({"-n", d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, formatted());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log, formatted_log()) << "the node must not be opened for reading";
}

TEST(verify_pass, opens_and_closes_the_node_of_a_disk_without_tracks)
{
    disk d;
    d.fake.geometry = "0/18/2/0";
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, summary_line(2, 0, 18, 0) + format_output(0) + "Verifying ... done\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log, checks_log() + format_log(0, 2) + verify_log(0, 0));
}

TEST(verify_pass, reads_empty_cylinders_of_a_format_without_sectors)
{
    disk d;
    // With 0 sectors a cylinder is 0 bytes long, so each of the three reads asks for 0 and gets 0.
    // That counts as a full read, not as a short one.
    d.fake.geometry = "0/0/2/3";
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, summary_line(2, 3, 0, 0) + format_output(3) + verify_output(3));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log, checks_log() + format_log(3, 2) + verify_log(3, 0));
}

TEST(verify_pass, reads_cylinders_of_one_head)
{
    // One head gives 18 * 512 = 9216 bytes per cylinder, and the image is exactly 80 of those.
    // Reads sized for two heads would run out of image half-way.
    disk d({}, 80 * 9216);
    d.fake.geometry = "1440/18/1/80";
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, summary_line(1, 80, 18, 1440) + format_output(80) + verify_output(80));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log, checks_log() + format_log(80, 1) + verify_log(80, 9216));
}

TEST(verify_pass, flushes_each_counter_before_its_read)
{
    // The bad byte sits in cylinder 1 so that its message is printed between the second and the
    // third read.
    disk d({CYLINDER + 5});
    d.fake.geometry = "108/18/2/3";
    d.fake.log_output = true;
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    const size_t before = (summary_line(2, 3, 18, 108) + format_output(3) + "Verifying ... ").size();
    const std::string read = "read " + std::to_string(CYLINDER) + " out=";
    const std::string done = " -> " + std::to_string(CYLINDER);
    const size_t message = std::string("bad data in cyl 1\nContinuing ... ").size();
    ASSERT_GE(run.log.size(), 4u);
    // The last log line is the close, so the three lines before it are the reads. The size check
    // above keeps the iterator arithmetic within the log.
    const std::vector<std::string> reads(run.log.end() - 4, run.log.end() - 1);
    // A counter takes 6 bytes, three characters and three backspaces. The reads must therefore see
    // 6, 12 and 18 bytes past the heading, and the third also the 33 bytes of the message about
    // cylinder 1.
    EXPECT_EQ(reads, (std::vector<std::string>{read + std::to_string(before + 6) + done,
                                               read + std::to_string(before + 12) + done,
                                               read + std::to_string(before + 18 + message) + done}));
    EXPECT_EQ(run.status, 1);
}

// A cylinder that cannot be read in full ends the run after its counter.
std::string out_up_to_counter(unsigned cyl)
{
    // Builds the text of a complete run over cyl + 1 cylinders and cuts off its ending, which
    // leaves the counters 0 to cyl.
    std::string text = verify_output(cyl + 1);
    return formatted() + text.substr(0, text.size() - std::string("done\n").size());
}

TEST(verify_pass, ends_at_a_read_error)
{
    disk d;
    // Faults count calls from 1 and cylinders count from 0, so the fifth read is that of cylinder
    // 4.
    d.fake.faults = "read:5=EIO";
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, out_up_to_counter(4));
    EXPECT_EQ(run.err, system_error("read", EIO));
    EXPECT_EQ(run.status, 1);
    // The expected log for four good cylinders ends in a close; that entry is replaced by the
    // failed fifth read.
    std::vector<std::string> log = formatted_log() + verify_log(4, CYLINDER);
    log.back() = "read " + std::to_string(CYLINDER) + " -> EIO";
    EXPECT_EQ(run.log, log) << "nothing is read or closed after the failure";
}

struct short_read_case {
    const char *name;
    size_t image_size;
    std::string faults;
    unsigned failing_cylinder;
};

class short_read : public ::testing::TestWithParam<short_read_case>
{
};

// A short read sets no error of its own; it is told as an I/O error.
TEST_P(short_read, ends_with_a_real_error_text)
{
    disk d({}, GetParam().image_size);
    d.fake.faults = GetParam().faults;
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, out_up_to_counter(GetParam().failing_cylinder));
    EXPECT_EQ(run.err, system_error("read", EIO));
    EXPECT_EQ(run.status, 1);
}

// The first case gets 512 bytes for cylinder 10, the second gets 0 because the image has ended,
// and the third gets 1024 of 18432 on the third read, which is cylinder 2.
INSTANTIATE_TEST_SUITE_P(cases, short_read,
                         ::testing::Values(short_read_case{"image_ends_inside_a_cylinder",
                                                           10 * CYLINDER + 512, "", 10},
                                           short_read_case{"image_ends_at_a_cylinder", 10 * CYLINDER, "", 10},
                                           short_read_case{"driver_returns_part_of_a_cylinder", 80 * CYLINDER,
                                                           "read:3=short:1024", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(verify_pass, labels_a_failed_open_with_the_path)
{
    disk d;
    // The first open is the one used for formatting; the second is the read-back's.
    d.fake.faults = "open:2=EACCES";
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, formatted() + "Verifying ... ");
    EXPECT_EQ(run.err, system_error(d.fake.path, EACCES));
    EXPECT_EQ(run.status, 1);
}

// The path may be swapped for another node while the disk is formatted.
TEST(verify_pass, refuses_a_read_descriptor_on_another_device)
{
    disk d;
    // The second fstat is made on the descriptor opened for reading. It reports 2:29, while the
    // fake node is otherwise 2:28.
    d.fake.faults = "fstat:2=rdev:2:29";
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, formatted() + "Verifying ... ");
    // The leading newline ends the unfinished "Verifying ... " line before the message.
    EXPECT_EQ(run.err, "\n" + d.fake.path + ": not the device that was formatted\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.log, (formatted_log() + std::vector<std::string>{"open flags=0", "fstat"}))
        << "nothing may be read";
}

TEST(verify_pass, reports_a_failed_close_after_the_done_text)
{
    disk d;
    // The complete output expected below shows that the node's first close comes after
    // verification; closing a descriptor on it earlier would use up this fault.
    d.fake.faults = "close:1=EIO";
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, formatted() + verify_output(CYLINDERS));
    EXPECT_EQ(run.err, system_error("close", EIO));
    EXPECT_EQ(run.status, 1);
}

TEST(verify_pass, reports_a_buffer_it_cannot_get)
{
    if (under_valgrind() != nullptr)
        GTEST_SKIP() << "valgrind does not run under a small address-space limit";
    disk d;
    // A cylinder of 39 MB under an address space of 32 MB.
    d.fake.geometry = "80000/40000/2/1";
    run_options options;
    options.address_space = 32ul << 20;
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake, options);
    // Formatting is complete but "Verifying ... " is absent: the buffer is requested between the
    // two, before the node is opened again.
    EXPECT_EQ(run.out, summary_line(2, 1, 40000, 80000) + format_output(1));
    EXPECT_EQ(run.err, system_error("malloc", ENOMEM));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.log, checks_log() + format_log(1, 2)) << "the node must not be opened for reading";
}

struct size_case {
    const char *name;
    std::string geometry;
    // Tells whether the size passes the check made before formatting. Both outcomes end with
    // status 1, so the error text tells them apart.
    bool fits;
};

class cylinder_size : public ::testing::TestWithParam<size_case>
{
};

// A cylinder too large for one read is refused before anything is formatted.
TEST_P(cylinder_size, that_cannot_be_read_at_once_is_refused_before_formatting)
{
    const size_case &c = GetParam();
    if (c.fits && under_valgrind() != nullptr)
        GTEST_SKIP() << "valgrind does not run under a small address-space limit";
    disk d;
    d.fake.geometry = c.geometry;
    run_options options;
    // The limit makes the 2 GB buffer of the fitting case fail at once instead of really being
    // allocated.
    options.address_space = 64ul << 20;
    const tool_run run = run_floppyfmt({d.fake.path}, &d.fake, options);
    EXPECT_EQ(run.status, 1);
    if (c.fits) {
        // Past the refusal; the buffer then cannot be had under the limit.
        EXPECT_EQ(run.err, system_error("malloc", ENOMEM));
        return;
    }
    unsigned sect = 0, head = 0;
    // Skips the size field and takes sectors and heads, which the refusal must quote unchanged.
    sscanf(c.geometry.c_str(), "%*u/%u/%u", &sect, &head);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, d.fake.path + ": " + std::to_string(sect) + " sec/track and " + std::to_string(head) +
                           " heads make a cylinder too large to verify; use -n to format only\n");
    // Only the checks are logged, so no format request reached the drive.
    EXPECT_EQ(run.log, checks_log());
}

// The limit lies just under 2^31 bytes: 4194303 * 512 is 2^31 - 512 and passes, while 2097152 * 2
// * 512 is exactly 2^31 and is refused. 8388608 * 512 is 2^32, which would look like 0 in 32-bit
// arithmetic, and the last product is too large even for 64 bits.
INSTANTIATE_TEST_SUITE_P(cases, cylinder_size,
                         ::testing::Values(size_case{"largest_that_fits", "0/4194303/1/1", true},
                                           size_case{"just_too_large", "0/2097152/2/1", false},
                                           size_case{"wraps_to_zero_in_32_bits", "0/8388608/1/1", false},
                                           size_case{"wraps_in_64_bits", "0/4294967295/4294967295/1", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(verify_pass, too_large_cylinder_is_formatted_with_n)
{
    disk d;
    // The same 4 GB cylinder that is refused above is accepted here, because without a read-back
    // its size does not matter.
    d.fake.geometry = "0/8388608/1/2";
    const tool_run run = run_floppyfmt({"-n", d.fake.path}, &d.fake);
    EXPECT_EQ(run.out, summary_line(1, 2, 8388608, 0) + format_output(2));
    EXPECT_EQ(run.status, 0);
}

} // namespace
