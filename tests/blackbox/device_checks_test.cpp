// The checks that the path names a floppy block node the user may write,
// made before anything reaches standard output.
#include "harness.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

// Checks that floppyfmt refuses a path or a drive before it prints its summary, in two ways. The
// first table makes real files and nodes and runs the tool on them without a fake, so the kernel's
// own answers decide. The second uses a fake drive whose chosen call fails or reports another
// node, and compares the log to show that the run stopped right there. In both, standard output
// must stay empty and the status must be 1.
constexpr uid_t NOBODY = 65534;

enum node_kind { REGULAR, DIRECTORY, CHAR_NODE, BLOCK_NODE, LINK_TO_BLOCK, MISSING, EMPTY_PATH };

struct node_case {
    const char *name;
    node_kind kind;
    // Used only for the kinds that make a node; the others leave them at 0.
    unsigned major_no, minor_no;
    mode_t mode;
    uid_t run_as;
    int error; // 0 for "not a floppy device", else the error labelled with the path
};

class real_node : public ::testing::TestWithParam<node_case>
{
};

// Real nodes made here; this host has no floppy driver, so a node that passes
// every check fails only at the open, with ENXIO.
TEST_P(real_node, is_refused_with_its_own_message)
{
    if (!running_as_root())
        GTEST_SKIP() << "making device nodes needs root";
    const node_case &c = GetParam();
    temp_dir dir;
    std::string path = dir / "node";
    // For numbers below 256 this is major * 256 + minor: 1,255 gives 511 and 2,28 gives 540.
    const dev_t number = makedev(c.major_no, c.minor_no);
    switch (c.kind) {
    case REGULAR:
        write_image(path, 512);
        break;
    case DIRECTORY:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    case CHAR_NODE:
        ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, number), 0);
        break;
    case BLOCK_NODE:
        ASSERT_EQ(mknod(path.c_str(), S_IFBLK | 0666, number), 0);
        break;
    case LINK_TO_BLOCK:
        ASSERT_EQ(mknod((dir / "target").c_str(), S_IFBLK | 0666, number), 0);
        // A relative target is resolved from the link's own directory, so it finds the node just
        // made in dir.
        ASSERT_EQ(symlink("target", path.c_str()), 0);
        break;
    case MISSING:
        break;
    case EMPTY_PATH:
        path = "";
        break;
    }
    // The umask can take bits away from the mode given to mknod or mkdir (0666 under 022 becomes
    // 0644), so the mode under test is set afterwards. For a link it is the target's mode that
    // counts.
    if (c.kind != MISSING && c.kind != EMPTY_PATH) {
        ASSERT_EQ(chmod((c.kind == LINK_TO_BLOCK ? dir / "target" : path).c_str(), c.mode), 0);
    }

    run_options options;
    options.uid = c.run_as;
    const tool_run run = run_floppyfmt({path}, nullptr, options);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error == 0 ? not_a_floppy(path) : system_error(path, c.error));
    EXPECT_EQ(run.status, 1);
}

// The tool shifts the device number right by 8 and wants 2, so 511 and 768 fall just outside and
// 512 and 767 just inside. Character node 2,0 has a matching number but the wrong type. Mode 0662
// gives other users write without read: the access check for writing passes, and the open, which
// needs both, answers EACCES.
INSTANTIATE_TEST_SUITE_P(
    cases, real_node,
    ::testing::Values(node_case{"regular_file", REGULAR, 0, 0, 0666, 0, 0},
                      node_case{"directory", DIRECTORY, 0, 0, 0755, 0, 0},
                      node_case{"char_node_2_0", CHAR_NODE, 2, 0, 0666, 0, 0},
                      node_case{"block_511", BLOCK_NODE, 1, 255, 0666, 0, 0},
                      node_case{"block_512", BLOCK_NODE, 2, 0, 0666, 0, ENXIO},
                      node_case{"block_767", BLOCK_NODE, 2, 255, 0666, 0, ENXIO},
                      node_case{"block_768", BLOCK_NODE, 3, 0, 0666, 0, 0},
                      node_case{"link_to_floppy_node", LINK_TO_BLOCK, 2, 28, 0666, 0, ENXIO},
                      node_case{"missing_path", MISSING, 0, 0, 0, 0, ENOENT},
                      node_case{"empty_path", EMPTY_PATH, 0, 0, 0, 0, ENOENT},
                      node_case{"not_writable_by_user", BLOCK_NODE, 2, 28, 0644, NOBODY, EACCES},
                      node_case{"writable_not_readable_by_user", BLOCK_NODE, 2, 28, 0662, NOBODY, EACCES},
                      node_case{"writable_and_readable_by_user", BLOCK_NODE, 2, 28, 0666, NOBODY, ENXIO}),
    [](const auto &info) { return std::string(info.param.name); });

struct fault_case {
    const char *name;
    std::string faults;
    std::string err; // "PATH" stands for the device path, "E:<n>" for strerror(n)
    int error;
    // Calls expected up to and including the one that ends the run.
    std::vector<std::string> log;
};

class driver_refusal : public ::testing::TestWithParam<fault_case>
{
};

TEST_P(driver_refusal, ends_before_standard_output)
{
    const fault_case &c = GetParam();
    temp_dir dir;
    fake_drive fake;
    fake.path = dir / "fd0";
    fake.faults = c.faults;
    const tool_run run = run_floppyfmt({fake.path}, &fake);
    // The fake's path lies in a temporary directory known only at run time, so the table holds a
    // placeholder.
    const std::string label = c.err == "PATH" ? fake.path : c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error == 0 ? not_a_floppy(fake.path) : system_error(label, c.error));
    EXPECT_EQ(run.status, 1);
    // Comparing the whole log also proves that no further call followed the refusal, so no format
    // request was sent.
    EXPECT_EQ(run.log, c.log);
}

// A fault names a call, which occurrence of it, and the result to give. Number 2:29 still has the
// floppy major, so a check of the major alone would accept it; the run ends because the opened
// descriptor's number must equal the one stat reported. The format query comes last, and the
// summary needs its answer, so its failure also leaves standard output empty.
INSTANTIATE_TEST_SUITE_P(
    cases, driver_refusal,
    ::testing::Values(
        fault_case{"status_fails", "stat:1=EIO", "PATH", EIO, {"stat -> EIO"}},
        fault_case{"status_says_char_node", "stat:1=chr", "", 0, {"stat"}},
        fault_case{"status_says_block_768", "stat:1=rdev:3:0", "", 0, {"stat"}},
        fault_case{"access_fails", "access:1=EROFS", "PATH", EROFS, {"stat", "access -> EROFS"}},
        fault_case{"open_fails", "open:1=EBUSY", "PATH", EBUSY, {"stat", "access", "open flags=03 -> EBUSY"}},
        // The path swapped for another node between the check and the open.
        fault_case{"opened_another_floppy",
                   "fstat:1=rdev:2:29",
                   "",
                   0,
                   {"stat", "access", "open flags=03", "fstat"}},
        fault_case{"opened_a_char_node", "fstat:1=chr", "", 0, {"stat", "access", "open flags=03", "fstat"}},
        fault_case{"opened_node_has_no_status",
                   "fstat:1=EIO",
                   "PATH",
                   EIO,
                   {"stat", "access", "open flags=03", "fstat -> EIO"}},
        fault_case{"format_query_fails",
                   "FDGETPRM:1=ENODEV",
                   "Could not determine current format type",
                   ENODEV,
                   {"stat", "access", "open flags=03", "fstat", "FDGETPRM -> ENODEV"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
