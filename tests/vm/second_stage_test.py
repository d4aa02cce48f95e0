#!/usr/bin/env python3
"""Tests of second_stage.py: the guest that finishes a root the host cannot
run, every way it ends told, and the host's watch of it."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import console as console_reader  # noqa: E402
import emulators  # noqa: E402
import limits  # noqa: E402
import second_stage  # noqa: E402
import system  # noqa: E402


# A root's second stage as the guest's init sees it: (what the root's
# debootstrap does, its depmod, umount; what the host then tells, in order).
SECOND_STAGES = (
    ("echo 'I: Installing core packages...'; echo 'I: Base system installed successfully.'; "
     "rm -rf \"$root/debootstrap\"", "exit 0", "exit 0", []),
    ("echo 'I: Configuring systemd...'; echo 'dpkg: error processing package systemd' >>$log; exit 1",
     "exit 0", "exit 0", ["the guest: debootstrap --second-stage exited with status 1"]),
    ("echo 'I: Base system installed successfully.'", "exit 0", "exit 0",
     ["the guest: debootstrap --second-stage left {root}/debootstrap behind"]),
    ("rm -rf \"$root/debootstrap\"", "echo 'depmod: ERROR: no modules'; exit 1", "exit 0",
     ["the guest: depmod 6.1.0-99-amd64 failed: depmod: ERROR: no modules"]),
    ("rm -rf \"$root/debootstrap\"", "exit 0", "exit 1", ["the guest: the root would not unmount"]),
)


class SecondStageGuest(unittest.TestCase):
    """The init of the guest that finishes a root, run on the host with
    stand-ins for the root's programs; what it sends is judged as the host
    judges the guest's."""

    def run_guest(self, debootstrap, depmod, umount):
        """(the host's problems, the console, the root's folder)."""
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        channel, root, bin_dir = (os.path.join(tmp, n) for n in ("results", "root", "bin"))
        log = os.path.join(root, "debootstrap", "debootstrap.log")
        os.makedirs(os.path.dirname(log))
        os.makedirs(os.path.join(root, "var", "cache", "apt", "archives"))
        os.makedirs(bin_dir)
        open(os.path.join(root, "var", "cache", "apt", "archives", "libc6_2.36_amd64.deb"), "w").close()
        fakes = {"chroot": f"root=$1 log={log}; shift 3\n"  # the root, env and the root's PATH
                           f"case $1 in /debootstrap/debootstrap) {debootstrap} ;; depmod) {depmod} ;; "
                           "*) exit 99 ;; esac",
                 "umount": umount, "sync": "exit 0", "poweroff": f"echo off >>{tmp}/off"}
        for name, body in fakes.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(f"#!/bin/sh\n{body}\n")
            os.chmod(os.path.join(bin_dir, name), 0o755)
        script = system.guest_file("second-stage.sh").replace("R=/dev/ttyS1", f"R={channel}")
        done = subprocess.run(["sh", "-c", script + f"finish {root} 6.1.0-99-amd64\n"], capture_output=True,
                              text=True, env={"PATH": f"{bin_dir}:/usr/bin:/bin", "TMPDIR": tmp})
        self.assertTrue(os.path.exists(os.path.join(tmp, "off")), "the guest never powered off")
        with open(channel) as f:
            return second_stage.outcome(f.read()), done.stdout, root

    def test_each_way_a_second_stage_ends_is_told(self):
        for debootstrap, depmod, umount, told in SECOND_STAGES:
            with self.subTest(told=told):
                problems, console, root = self.run_guest(debootstrap, depmod, umount)
                self.assertEqual(problems, [t.format(root=root) for t in told])
                if not told:  # what the root installed, it keeps no package of
                    self.assertEqual(os.listdir(os.path.join(root, "var", "cache", "apt", "archives")), [])

    def test_a_failed_second_stage_shows_debootstraps_log_on_the_console(self):
        _, console, _ = self.run_guest(SECOND_STAGES[1][0], "exit 0", "exit 0")
        self.assertIn("I: Configuring systemd...", console)
        self.assertIn("dpkg: error processing package systemd", console)

    def test_the_host_tells_a_guest_that_never_finished_the_root(self):
        made = "STAGE the guest is up\nSTAGE I: Base system installed successfully.\nSTAGE depmod 6.1\nMADE\n"
        # (results channel, what the host tells first)
        for channel, first in (
                (made, None),
                ("", "the guest never said the root was made (no MADE at the end)"),
                ("STAGE the guest is up\n", "the guest never said the root was made (no MADE at the end)"),
                (made + "STAGE more\n", "the guest never said the root was made (no MADE at the end)"),
                (made[:-1], "a last line cut off without its newline: 'MADE'"),
                ("BOOT ready\n" + made, "a line the host does not know: 'BOOT ready'")):
            with self.subTest(first=first):
                problems = second_stage.outcome(channel)
                self.assertEqual(problems[:1], [first] if first else [])


# A stand-in for QEMU's guest that finishes a root: (what it does, given its
# work folder $1; what the host's stop says, None where the root was made).
SECOND_STAGE_BOOTS = (
    ("echo 'STAGE I: Base system installed successfully.' >>$1/results; echo MADE >>$1/results", None),
    ("echo 'I: Configuring systemd...' >$1/console; echo 'STAGE I: Configuring systemd...' >>$1/results; "
     "exec sleep 60", r"killed after \d+ s: the guest said nothing for 1 s\n(.|\n)*I: Configuring systemd\.\.\."),
    ("exec sleep 60", r"killed after \d+ s: the guest said nothing in its first 2 s\n(.|\n)*the guest's console is empty$"),
    ("echo 'FAIL debootstrap --second-stage exited with status 1' >>$1/results; "
     "echo 'dpkg: error processing package udev' >$1/console",
     r"the guest: debootstrap --second-stage exited with status 1\n(.|\n)*dpkg: error processing package udev"),
    ("echo MADE >>$1/results; exit 1", r"the emulator exited with status 1"),
    ("echo '[    1.0] Kernel panic - not syncing: VFS: Unable to mount root fs' >$1/console; exit 0",
     r"the kernel panicked: VFS: Unable to mount root fs\n  the guest never said the root was made"),
)


class SecondStageBoot(unittest.TestCase):
    """finish_root with a stand-in for QEMU: the host's watch and verdict on
    the guest that finishes a root."""

    def test_a_guest_that_fails_or_goes_quiet_stops_the_suite_named_in_bounded_time(self):
        limits_now = dict(limits.LIMITS, **{"second stage first word": ("", 2, 1), "second stage silence": ("", 1, 1)})
        for script, stop in SECOND_STAGE_BOOTS:
            with self.subTest(stop=stop), tempfile.TemporaryDirectory() as tmp:
                work = os.path.join(tmp, "second-stage")
                command = lambda *a, **k: (["sh", "-c", script, "guest", work], None)  # noqa: E731
                started = time.monotonic()
                with mock.patch.object(emulators, "command", command), \
                        mock.patch.object(console_reader, "WATCH_EVERY", 0.05), \
                        mock.patch.object(limits, "LIMITS", limits_now):
                    try:
                        second_stage.finish_root("amd64", tmp, b"initrd", os.path.join(tmp, "root.ext4"), work,
                                                 "the second stage of the Debian bookworm root for amd64",
                                                 mock.MagicMock())
                        said = None
                    except SystemExit as e:
                        said = str(e)
                self.assertLess(time.monotonic() - started, 10)
                if stop is None:
                    self.assertIsNone(said)
                else:
                    self.assertRegex(said, r"^the second stage of the Debian bookworm root for amd64 failed after "
                                     r"\d+ s in its amd64 guest:\n  " + stop)


if __name__ == "__main__":
    unittest.main()
