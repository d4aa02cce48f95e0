#!/usr/bin/env python3
"""Tests of initramfs.py: the drives' nodes MAKEDEV gives, and their entries in the guest's initramfs."""

import glob
import os
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import archive  # noqa: E402
import initramfs  # noqa: E402
from bootimage import initramfs as bootimage_initramfs  # noqa: E402
from recordings import DATA  # noqa: E402


class MakedevNodes(unittest.TestCase):
    """The nodes each busybox boot starts with: those Debian's MAKEDEV lists
    for both drives (test_data/makedev_fd0_fd1.txt: MAKEDEV -n -v fd0 fd1
    of makedev 2.3.1-97), in the guest's initramfs with their owners."""

    def recorded(self):
        with open(os.path.join(DATA, "makedev_fd0_fd1.txt")) as f:
            return f.read()

    def test_the_recorded_list_gives_every_node_with_its_number_and_owner(self):
        nodes = initramfs.read_makedev_list(0, self.recorded(), "")
        self.assertEqual(len(nodes), 64)
        self.assertIn(("fd0u1440", 2, 28, 0, 25, 0o660), nodes)
        self.assertIn(("fd1u1600", 2, 125, 0, 25, 0o660), nodes)
        self.assertEqual(nodes[0], ("fd0", 2, 0, 0, 25, 0o660))

    def test_a_list_that_is_not_one_of_nodes_the_guest_can_make_stops_the_suite(self):
        good = self.recorded()
        udev = "/run/udev or .udevdb or .udev presence implies active udev.  Aborting MAKEDEV invocation.\n"
        for status, out, err in [(1, good, ""), (0, good, "MAKEDEV: oops\n"), (0, "", ""), (0, udev, ""),
                                 (0, good + udev, ""), (0, good.replace("root:floppy", "root:nogroup", 1), ""),
                                 (0, good.replace("\tb 2", "\tc 2", 1), "")]:
            with self.assertRaises(SystemExit, msg=(status, out[-80:], err)) as caught:
                initramfs.read_makedev_list(status, out, err)
            self.assertIn("MAKEDEV -n -v fd0 fd1 gave status", str(caught.exception))

    def test_debians_makedev_lists_the_recorded_nodes_where_it_is_fetched(self):
        fetched = glob.glob(os.path.join(archive.CACHE, f"userland-*-makedev-{archive.MAKEDEV_SUITE}", "MAKEDEV"))
        if not fetched:
            self.skipTest("MAKEDEV not fetched")
        makedev = fetched[0]
        self.assertEqual(initramfs.makedev_list(makedev), initramfs.read_makedev_list(0, self.recorded(), ""))

    def test_each_node_goes_into_the_initramfs_as_a_block_device_of_its_owner(self):
        with mock.patch.object(initramfs, "makedev_list", return_value=[("fd0u1440", 2, 28, 0, 25, 0o660)]):
            data = bootimage_initramfs.cpio_newc(initramfs.makedev_entries("MAKEDEV"))
        at = data.index(b"makedev/fd0u1440\0") - 110
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, uid, gid, rdev = fields[1], fields[2], fields[3], fields[9:11]
        self.assertEqual((oct(mode), uid, gid, rdev), (oct(0o060660), 0, 25, [2, 28]))


if __name__ == "__main__":
    unittest.main()
