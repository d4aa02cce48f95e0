#!/usr/bin/env python3
"""Tests of console.py: the watch that kills a boot for its guest's silence,
the terminal read to its limits, and the lines typed on it read back."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import boots  # noqa: E402
import console  # noqa: E402
import guests  # noqa: E402
import results  # noqa: E402
from recordings import recorded  # noqa: E402

PROMPT = b"floppyfmt-rescue# "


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
        patch = mock.patch.object(console, "WATCH_EVERY", 0.05)
        patch.start()
        self.addCleanup(patch.stop)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.work)

    def guest(self, script, first_word=2, silence=1):
        import subprocess
        import time
        watch = console.guest_watch(self.results, first_word, silence)
        proc = subprocess.Popen(["sh", "-c", script, self.results])
        watch.restart()
        started = time.monotonic()
        note = console.wait_for_guest(proc, watch)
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
        killed = boots.boot_problems("", None, note, "qemu", "", *guests.channel_problems(results.parse(b"")))
        self.assertEqual(killed[0], note)


class Terminal(unittest.TestCase):
    def test_a_boot_that_hangs_ends_at_its_processor_or_its_wall_limit(self):
        terminal = console.Terminal()
        try:
            for name, program, cpu, wall in (("spinning", "while True: pass", 0.5, 60),
                                              ("idle", "import time; time.sleep(60)", 0.5, 1.5)):
                with self.subTest(name):
                    proc = subprocess.Popen([sys.executable, "-c", program])
                    try:
                        started = time.monotonic()
                        self.assertIsNone(terminal.read_until(re.escape(PROMPT), wall, proc, cpu))
                        self.assertLess(time.monotonic() - started, 20)
                    finally:
                        proc.kill()
                        proc.wait()
        finally:
            terminal.close()


class Transcript(unittest.TestCase):
    def test_a_line_the_tty_echoed_ahead_is_read_as_the_line_it_is(self):
        # Seen: the tty echoed a line typed while the run before was ending, then the shell showed it.
        text = (b"floppyfmt-rescue# echo B''EGIN; mkfs.fat /dev/fd0u1440; echo E''NDfloppyfmt-rescue# "
                b"echo B''EGIN; mkfs.fat /dev/fd0u1440; echo E''ND $?\r\nBEGIN\r\nmkfs.fat 4.2 (2021-01-31)\r\n"
                b"END 0\r\n")
        self.assertEqual(console.transcript(text, PROMPT)["commands"],
                         {"mkfs.fat /dev/fd0u1440": (b"mkfs.fat 4.2 (2021-01-31)\r\n", 0)})

    def test_a_line_the_shell_broke_at_the_screens_edge_is_read_whole(self):
        typed = [line for line, _, _ in console.transcript(recorded("rescue_qemu_stick.console.gz"), PROMPT)["in order"]]
        self.assertIn("dd if=floppyfmt-rescue-1.0.0-i386.img of=/dev/fd0u1440 bs=18k conv=fsync", typed)
        self.assertEqual(typed.count("floppyfmt /dev/fd0u1440"), 2)

    def test_the_help_is_what_came_before_the_first_prompt(self):
        seen = console.transcript(b"BusyBox\r\nhelp line\r\n" + PROMPT + b"x\r\n" + PROMPT, PROMPT)
        self.assertEqual(seen["help"], b"BusyBox\r\nhelp line\r\n")
        self.assertIsNone(console.transcript(b"Kernel panic\r\n", PROMPT)["help"])

    def test_the_tail_is_the_last_lines_that_hold_a_word(self):
        text = "".join(f"line {n}\r\n\r\n" for n in range(40))
        self.assertEqual(console.tail(text), [f"line {n}" for n in range(15, 40)])
        self.assertEqual(console.tail(text, 2), ["line 38", "line 39"])


if __name__ == "__main__":
    unittest.main()
