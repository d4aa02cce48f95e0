#!/usr/bin/env python3
"""Tests of demo.py: the README's demo's judging, in Bochs and in QEMU."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import cases  # noqa: E402
import demo  # noqa: E402
import disks  # noqa: E402


class Demo(unittest.TestCase):
    OLD = disks.medium_bytes("1474560 old", [])
    FILLED = b"\xf6" * 1474560

    def test_bochs_needs_a_clean_run_and_a_formatted_image(self):
        clean = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80}", None).encode()
        self.assertTrue(demo.verdict("bochs", (0, clean, b""), self.FILLED)[0])
        self.assertFalse(demo.verdict("bochs", (0, clean, b""), self.OLD)[0])
        self.assertFalse(demo.verdict("bochs", (0, clean[:100], b""), self.FILLED)[0])
        self.assertFalse(demo.verdict("bochs", None, self.FILLED)[0])

    def test_qemu_needs_a_whole_run_that_finds_every_cylinder_bad(self):
        whole = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80 all}", None).encode()
        self.assertTrue(demo.verdict("qemu", (1, whole, b""), self.OLD)[0])
        # A missing driver, a refused access or a refused format: status 1 and old data, but not a whole run.
        for out, err in [(b"", b"/dev/fd0u1440: No such device or address\n"),
                         (b"", b"/dev/fd0u1440: Permission denied\n"),
                         (whole[:whole.index(b"FORMATING START\n") + 16], b"\nioctl(FDFMTBEG): Read-only file system\n")]:
            passed, text = demo.verdict("qemu", (1, out, err), self.OLD)
            self.assertFalse(passed)
            self.assertIn(err.decode().strip(), text)


    def test_the_run_is_shown_whole_however_the_console_is_read(self):
        console = ("[    1.0] kernel\n=== floppyfmt /dev/fd0u1440\nFORMATING START\nVerifying ...   0\b\b\b"
                   "  1\b\b\bdone\n=== exit status 0\n[    9.0] reboot: Power down\n")
        shown = console[console.index("=== floppyfmt"):console.index("=== exit status 0\n") + 18]
        for size in range(1, len(console) + 1):
            with self.subTest(size=size):
                state, out = {"held": "", "mark": False, "end": False}, ""
                chunks = [console[i:i + size] for i in range(0, len(console), size)]
                for chunk in chunks:
                    out += demo.follow(state, chunk, False)
                out += demo.follow(state, "", True)
                self.assertEqual(out, shown)
        # A console cut off inside the END line is shown to its end.
        state = {"held": "", "mark": False, "end": False}
        out = demo.follow(state, console[:console.index("exit status") + 6], False) + demo.follow(state, "", True)
        self.assertEqual(out, shown[:shown.index("exit status") + 6])


if __name__ == "__main__":
    unittest.main()
