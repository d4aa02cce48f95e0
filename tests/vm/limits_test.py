#!/usr/bin/env python3
"""Tests of limits.py: the time limits."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import emulators  # noqa: E402
import limits  # noqa: E402
import rescue_judge  # noqa: E402
import tables  # noqa: E402


class Limits(unittest.TestCase):
    def test_every_limit_is_its_idle_time_times_its_factor(self):
        for name, (what, idle, factor) in limits.LIMITS.items():
            self.assertTrue(what and idle > 0 and factor >= 2, name)
            self.assertEqual(limits.limit(name), round(idle * factor), name)
        # A boot's silence covers the longest run its guest may let run.
        self.assertGreater(limits.silence("qemu", 90), 90)
        self.assertGreaterEqual(limits.silence("bochs", 900), 900)


    def test_each_rescue_boot_has_its_prompts_limits(self):
        self.assertEqual(limits.rescue_prompt("qemu_cd"),
                         (limits.limit("rescue qemu_cd prompt"), limits.limit("rescue qemu_cd prompt") * 4))
        for boot in tables.read_rescue_boots(rescue_judge.JUDGES, emulators.MACHINES):
            with self.subTest(boot):
                self.assertGreater(limits.rescue_prompt(boot)[0], 0)


if __name__ == "__main__":
    unittest.main()
