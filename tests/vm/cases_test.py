#!/usr/bin/env python3
"""Tests of cases.py: the placeholders of a case's expected texts."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import cases  # noqa: E402
from recordings import errtext  # noqa: E402


class Placeholders(unittest.TestCase):
    def test_tokens_expand_to_the_tools_texts(self):
        self.assertEqual(cases.expand("{summary 2 80 18 2880}", errtext),
                         "Double-sided, 80 tracks, 18 sec/track. Total capacity 1440 kB.\n")
        self.assertEqual(cases.expand("{summary 1 80 9 720}", errtext),
                         "Single-sided, 80 tracks, 9 sec/track. Total capacity 360 kB.\n")
        self.assertEqual(cases.expand("{format 2}", errtext),
                         "FORMATING START\nFORMATING:00000000\nFORMATING:00000001\nFROMATING DONE\n")
        self.assertEqual(cases.expand("{format-until 1}", errtext), "FORMATING START\nFORMATING:00000000\n")
        self.assertEqual(cases.expand("{verify 3 1}", errtext),
                         "Verifying ...   0\b\b\b  1\b\b\bbad data in cyl 1\nContinuing ...   2\b\b\bdone\n")
        self.assertEqual(cases.expand("{verify 2 all}", errtext).count("bad data"), 2)
        self.assertEqual(cases.expand("{counter 10}", errtext), " 10\b\b\b")
        self.assertEqual(cases.expand("\\nioctl(FDFMTTRK): {E:EIO}\\n", errtext), "\nioctl(FDFMTTRK): I/O error\n")
        with self.assertRaises(SystemExit):
            cases.expand("{verfy 80}", errtext)


if __name__ == "__main__":
    unittest.main()
