#!/usr/bin/env python3
"""Tests of limits.py: the host's watch of a guest and the time limits."""

import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import boots  # noqa: E402
import limits  # noqa: E402
import results  # noqa: E402


# A guest as the host's watch sees it: a shell that writes its results
# channel line by line.
TALKS_SLOWLY = "echo 'BOOT ready' >>$0; for n in 1 2 3 4 5 6 7 8; do sleep 0.3; echo CASE $n >>$0; done"
FALLS_SILENT = "echo 'BOOT ready' >>$0; echo 'CASE 0 STATUS fail' >>$0; exec sleep 60"
NEVER_SPEAKS = "exec sleep 60"


class Watch(unittest.TestCase):
    """The host kills a boot for its guest's silence, never for its length."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.results = os.path.join(self.work, "results")
        patch = mock.patch.object(limits, "WATCH_EVERY", 0.05)
        patch.start()
        self.addCleanup(patch.stop)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.work)

    def guest(self, script, first_word=2, silence=1):
        import subprocess
        import time
        watch = limits.guest_watch(self.results, first_word, silence)
        proc = subprocess.Popen(["sh", "-c", script, self.results])
        watch.restart()
        started = time.monotonic()
        note = limits.wait_for_guest(proc, watch)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        return note, time.monotonic() - started, watch.seen

    def test_a_slow_but_healthy_boot_goes_on_past_any_single_limit(self):
        note, took, seen = self.guest(TALKS_SLOWLY)
        self.assertEqual(note, "")
        self.assertGreater(took, 2)  # longer than its first-word limit and its silence limit together
        self.assertLess(seen["longest silence"], 1)

    def test_a_guest_that_falls_silent_is_killed_named_in_bounded_time(self):
        note, took, seen = self.guest(FALLS_SILENT)
        self.assertRegex(note, r"^killed after \d+ s: the guest said nothing for 1 s$")
        self.assertLess(took, 5)
        self.assertIsNotNone(seen["first word"])

    def test_a_guest_that_never_speaks_is_killed_at_its_first_word_limit(self):
        note, took, _ = self.guest(NEVER_SPEAKS)
        self.assertRegex(note, r"^killed after \d+ s: the guest said nothing in its first 2 s$")
        self.assertLess(took, 6)
        killed = boots.boot_problems(results.parse(b""), "", None, note)
        self.assertEqual(killed[0], note)

    def test_the_totals_show_each_kind_of_boot_against_its_limits(self):
        waits = [("qemu", {"first word": 3.2, "longest silence": 9.0}, {"first word": 90, "silence": 190}),
                 ("qemu", {"first word": 4.1, "longest silence": 7.0}, {"first word": 90, "silence": 190}),
                 ("bochs", {"first word": None, "longest silence": 0.0}, {"first word": 360, "silence": 600})]
        self.assertEqual(boots.watch_totals(waits), [
            "bochs boots (1): first word at most 0 s (limit 360 s), silent at most 0 s (limit 600 s)",
            "qemu boots (2): first word at most 4 s (limit 90 s), silent at most 9 s (limit 190 s)"])

    def test_every_limit_is_its_idle_time_times_its_factor(self):
        for name, (what, idle, factor) in limits.LIMITS.items():
            self.assertTrue(what and idle > 0 and factor >= 2, name)
            self.assertEqual(limits.limit(name), round(idle * factor), name)
        # A boot's silence covers the longest run its guest may let run.
        self.assertGreater(limits.silence("qemu", 90), 90)
        self.assertGreaterEqual(limits.silence("bochs", 900), 900)


if __name__ == "__main__":
    unittest.main()
