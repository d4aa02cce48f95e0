#!/usr/bin/env python3
"""Tests of disks.py: a scenario's disks and a rescue boot's, byte for byte."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import cases  # noqa: E402
import disks  # noqa: E402
import emulators  # noqa: E402
import rescue_judge  # noqa: E402
import tables  # noqa: E402


class Disks(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_scenarios_disks_hold_their_fill_and_planted_bytes(self):
        fields = {"drive": "144", "medium": "1474560 f6", "drive-b": "120", "medium-b": "1228800 old",
                  "readonly-b": "yes", "plants": (("plant", "0x200 00"), ("plant-b", "7 41"))}
        case = cases.Case("x", fields, "k", "b")
        case.id = 3
        (a, a_path, a_ro), (b, b_path, b_ro) = disks.case_disks(case, self.work)
        self.assertEqual((a, b, a_ro, b_ro), ("a", "b", False, True))
        with open(a_path, "rb") as f:
            data = f.read()
        self.assertEqual((len(data), data[0x1FF:0x202], data.count(0xF6)), (1474560, b"\xf6\x00\xf6", 1474559))
        with open(b_path, "rb") as f:
            data = f.read()
        self.assertEqual((len(data), data[:7], data[7:8]), (1228800, b"old dat", b"A"))
        self.assertEqual(case.images["b"], (b_path, data))
        empty = cases.Case("y", dict(fields, medium="none", plants=()), "k", "b")
        empty.id = 4
        self.assertEqual(disks.case_disks(empty, self.work)[0], ("a", None, False))

    def test_a_rescue_boots_disks_are_its_rows(self):
        boots = tables.read_rescue_boots(rescue_judge.JUDGES, emulators.MACHINES)
        image = os.path.join(self.work, "boot.img")
        with open(image, "wb") as f:
            f.write(b"the boot floppy")
        written = {}
        for boot in ("qemu_cd", "qemu_floppy", "qemu_stick_smallest"):
            work = os.path.join(self.work, boot)
            os.makedirs(work)
            written[boot] = disks.rescue_disks(boots[boot]["drives"], work, image)

        def read(path):
            with open(path, "rb") as f:
                return f.read()
        (a, a_disk, a_next), (b, b_disk, b_next) = written["qemu_cd"]
        self.assertEqual((a, a_next, b, b_next), ("144", None, "120", None))
        self.assertEqual(read(a_disk), b"\xf6" * 1474560)
        self.assertEqual(read(b_disk), b"\xf6" * 1228799 + b"\x00")  # the last byte, which QEMU's format leaves
        [(_, boot_disk, swapped)] = written["qemu_floppy"]
        self.assertEqual((read(boot_disk), read(swapped)), (b"the boot floppy", b"\xf6" * 1474560))
        [(_, first, linux)] = written["qemu_stick_smallest"]
        self.assertNotEqual(first, linux)
        self.assertEqual(read(linux), b"\xf6" * 1474560)


if __name__ == "__main__":
    unittest.main()
