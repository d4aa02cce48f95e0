#!/usr/bin/env python3
"""Tests of emulators.py: every guest's machine and what it boots, in QEMU's
command line and Bochs's configuration."""

import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import emulators  # noqa: E402


def argument(cmd, flag):
    """The words after each FLAG of CMD."""
    return [cmd[n + 1] for n, word in enumerate(cmd) if word == flag]


class Commands(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = self.tmp.name
        for name in ("vmlinuz", "initrd"):
            open(os.path.join(self.work, name), "w").close()

    def tearDown(self):
        self.tmp.cleanup()

    def bochs(self, machine, boot, console="/w/console", results=None):
        """Bochs's configuration as text, and the command line it gave to a
        guest kernel's CD."""
        made = []
        with mock.patch.object(emulators.bootimage_iso, "make_iso", lambda *a, **_: made.append(a)), \
                mock.patch.object(emulators.bootimage_iso, "isolinux", lambda: "/isolinux"):
            cmd, env = emulators.command(machine, "i386", self.work, boot, [("144", "/a.img", False)], console,
                                         results)
        self.assertEqual(env["SDL_VIDEODRIVER"], "dummy")
        with open(cmd[cmd.index("-f") + 1]) as f:
            return f.read(), made

    def test_every_guest_kernel_skips_the_timer_check(self):
        kernel = ("kernel", self.work, os.path.join(self.work, "initrd"))
        qemu, _ = emulators.command("qemu-guest", "i386", self.work, kernel, [("144", None, False)], "/w/console")
        system, _ = emulators.command("qemu-system", "amd64", self.work, kernel, [], "/w/console", root="/r")
        for cmd in (qemu, system):
            self.assertLessEqual({"no_timer_check", "cryptomgr.notests"}, set(argument(cmd, "-append")[0].split()))
        _, made = self.bochs("bochs-guest", kernel)
        self.assertLessEqual({"no_timer_check", "cryptomgr.notests"}, set(made[0][2].split()))

    def test_each_machine_has_its_rows_cpu_and_memory(self):
        kernel = ("kernel", self.work, os.path.join(self.work, "initrd"))
        for machine, arch, flags in (("qemu-guest", "i386", ["-m", "256"]), ("qemu-system", "amd64", ["-m", "512"]),
                                     ("486sx-5", "i386", ["-m", "5", "-cpu", "486,-fpu"]),
                                     ("pentium-7", "i386", ["-m", "7", "-cpu", "pentium"])):
            with self.subTest(machine):
                cmd, env = emulators.command(machine, arch, self.work, kernel, [], "/w/console")
                self.assertEqual(cmd[0], emulators.QEMU[arch])
                self.assertIsNone(env)
                self.assertEqual(cmd[3:3 + len(flags)], flags)
                self.assertEqual("-cpu" in cmd, machine not in ("qemu-guest", "qemu-system"))
        text, _ = self.bochs("pentium-mmx-5", ("floppy",), console="/dev/pts/7")
        self.assertIn("megs: 5\ncpu: model=pentium_mmx,", text)
        self.assertIn("boot: floppy\n", text)
        self.assertIn("com1: enabled=1, mode=term, dev=/dev/pts/7\n", text)
        self.assertNotIn("ata0-master", text)
        text, _ = self.bochs("bochs-guest", ("kernel", self.work, os.path.join(self.work, "initrd")),
                             results="/w/results")
        self.assertIn("megs: 256\ncpu: model=core2_penryn_t9600,", text)
        self.assertIn("com1: enabled=1, mode=file, dev=/w/console\ncom2: enabled=1, mode=file, dev=/w/results\n", text)
        self.assertIn(f"ata0-master: type=cdrom, path={self.work}/boot.iso", text)

    def test_each_medium_boots_as_a_pc_boots_it(self):
        for boot, words in ((("cd", "/r.iso"), ["-drive", "file=/r.iso,format=raw,media=cdrom,if=ide,index=2,readonly=on",
                                                "-boot", "d"]),
                            (("stick", "/s.img"), ["-drive", "file=/s.img,format=raw,if=ide,index=0", "-boot", "c"]),
                            (("floppy",), ["-boot", "a"])):
            with self.subTest(boot[0]):
                cmd, _ = emulators.command("486sx-7", "i386", "/w", boot, [("144", "/a.img", False)], "/dev/pts/3",
                                           monitor=True, trace="/w/trace", hard_disk="/w/hd.img")
                at = cmd.index(words[0])
                self.assertEqual(cmd[at:at + len(words)], words)
                self.assertNotIn("-kernel", cmd)
                self.assertEqual(argument(cmd, "-serial"), ["/dev/pts/3"])
                self.assertEqual(argument(cmd, "-monitor"), ["unix:/w/monitor,server=on,wait=off"])
                self.assertEqual(argument(cmd, "-trace"), ["enable=fdc_ioport_write,file=/w/trace"])
                self.assertIn("file=/w/hd.img,format=raw,if=ide,index=1", argument(cmd, "-drive"))

    def test_the_busybox_guests_ports_come_in_their_order(self):
        # The guest knows its ports by number: the console, the results, the requests.
        cmd, _ = emulators.command("qemu-guest", "i386", "/w", ("kernel", self.work, "/w/initrd"),
                                   [("144", None, False), ("120", "/b.img", True)], "/w/console", "/w/results",
                                   "/w/requests", monitor=True)
        self.assertEqual(argument(cmd, "-serial"), ["file:/w/console", "file:/w/results", "unix:/w/requests"])
        self.assertEqual(argument(cmd, "-drive"), ["if=none,id=floppy0",
                                                   "if=none,id=floppy1,file=/b.img,format=raw,readonly=on"])
        self.assertEqual(argument(cmd, "-device"), ["floppy,unit=0,drive=floppy0,drive-type=144",
                                                    "floppy,unit=1,drive=floppy1,drive-type=120"])
        cmd, _ = emulators.command("qemu-guest", "i386", "/w", ("kernel", self.work, "/w/initrd"), [], "/w/console")
        self.assertEqual(argument(cmd, "-monitor"), ["none"])


if __name__ == "__main__":
    unittest.main()
