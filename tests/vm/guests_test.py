#!/usr/bin/env python3
"""Tests of guests.py: what each guest that tells on a results channel asks
of its machine, and what its channel tells of the whole boot."""

import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import cases  # noqa: E402
import guests  # noqa: E402
import results  # noqa: E402
from recordings import GOOD_REPORT  # noqa: E402


class Ready(unittest.TestCase):
    """The busybox guest and a real system, readied with stand-ins for the
    kernels and the initramfs: QEMU's guests get their request channel and
    the monitor (the controller's record of each case comes through them,
    a real system's too), Bochs's none."""

    def ready(self, guest, emulator, system=None):
        fields = {"drive": "144", "medium": "1474560 f6", "run": "x", "plants": (), "timeout": "90",
                  "emulator": emulator, **({"system": system} if system else {})}
        case = cases.Case("c", fields, "bookworm-686", "i386-static")
        case.id = 0
        with tempfile.TemporaryDirectory() as work, \
                mock.patch.object(guests.kernels, "fetch_kernel", lambda k: "/kernel"), \
                mock.patch.object(guests.kernels, "fetch_userland", lambda arch: "/userland"), \
                mock.patch.object(guests.initramfs, "build_initramfs", lambda *a: b"initramfs"), \
                mock.patch.object(guests.initramfs, "guest_init", lambda *a: ""), \
                mock.patch.object(guests.initramfs, "case_files", lambda *a: []), \
                mock.patch.object(guests.system, "build_initramfs", lambda *a: b"initramfs"), \
                mock.patch.object(guests, "errtext_for", lambda build: None):
            state = guest[1]({"guest": guest, "cases": [case], "work": work, "builds": {"i386-static": "/b"},
                              "root": ("/root.ext4", [])})
            if "requests" in state:
                state["requests"].close()
            command = dict(state["command"])
        return command, work

    def test_each_guest_asks_its_machine_for_what_it_needs(self):
        for name, guest, emulator, system, machine in (
                ("busybox in QEMU", guests.BUSYBOX, "qemu", None, "qemu-guest"),
                ("busybox in Bochs", guests.BUSYBOX, "bochs", None, "bochs-guest"),
                ("a real system", guests.SYSTEM, "qemu", "first 1", "qemu-system")):
            with self.subTest(name):
                command, work = self.ready(guest, emulator, system)
                self.assertEqual(command["machine"], machine)
                self.assertEqual(command["boot"], ("kernel", "/kernel", os.path.join(work, "initrd")))
                self.assertEqual(command["floppies"], [("144", os.path.join(work, "case0-a.img"), False)])
                self.assertEqual((command["console"], command["results"]),
                                 (os.path.join(work, "console"), os.path.join(work, "results")))
                qemu = emulator == "qemu"
                self.assertEqual(command.get("requests"), os.path.join(work, "requests") if qemu else None)
                self.assertEqual(command.get("monitor", False), qemu)
                self.assertEqual(command.get("trace"), os.path.join(work, "trace-between") if qemu else None)
                self.assertEqual(command.get("root"), "/root.ext4" if system else None)


class Channel(unittest.TestCase):
    def test_a_channel_without_its_end_or_the_kernels_log_tells_so(self):
        self.assertEqual(guests.channel_problems(results.parse(GOOD_REPORT)), ([], True))
        problems, finished = guests.channel_problems(results.parse(GOOD_REPORT.split(b"DMESG ")[0]))
        self.assertFalse(finished)
        self.assertEqual(problems, ["the guest never finished (no END; see the console)",
                                    "the guest never sent the kernel's log"])


if __name__ == "__main__":
    unittest.main()
