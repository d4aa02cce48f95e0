#!/usr/bin/env python3
"""Tests of tables.py: the scenarios, the kernel and machine tables and the rescue boots, read
strictly."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import cases  # noqa: E402
import kernels  # noqa: E402
import tables  # noqa: E402


class Tables(unittest.TestCase):
    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def assert_stops(self, read, name, text, said):
        """READ of a table file NAME holding TEXT stops the suite, naming the file and SAID."""
        path = self.write(name, text)
        with self.subTest(said), self.assertRaises(SystemExit) as stop:
            read(path)
        self.assertIn(f"{path}:{said}", str(stop.exception))

    def test_every_table_and_scenario_parses(self):
        self.assertEqual(len(tables.read_kernels()), 7)
        self.assertEqual(len(tables.read_formats()), 31)
        self.assertEqual(len(tables.read_machines()), 10)
        scenarios = tables.all_scenarios(kernels.KERNELS)
        self.assertGreater(len(scenarios), 60)

    GOOD = "drive: 144\nmedium: 1474560 f6\nrun: floppyfmt /dev/fd0u1440\nstdout:\nstderr:\nstatus: 0\n"

    def test_unknown_and_repeated_keys_stop_the_suite(self):
        tables.read_scenario(self.write("good.scenario", self.GOOD), kernels.KERNELS)
        for text, said in [(self.GOOD + "imge-after: all f6\n", "7: unknown key 'imge-after'"),
                           (self.GOOD + "status: 1\n", "7: key 'status' twice"),
                           (self.GOOD + "stderr@sid-amd66: x\n", "7: no kernel variant 'stderr@sid-amd66'"),
                           (self.GOOD.replace("drive: 144", "drive: 1.44"), "1: '1.44' is not one of"),
                           (self.GOOD + "setup: a\nsetup: b\n", None)]:
            path = self.write("bad.scenario", text)
            if said is None:
                self.assertEqual(tables.read_scenario(path, kernels.KERNELS)["setup"], "a\nb")
                continue
            with self.assertRaises(SystemExit) as stop:
                tables.read_scenario(path, kernels.KERNELS)
            self.assertIn(f"{path}:{said}", str(stop.exception))

    def test_each_run_has_a_time_limit(self):
        read = tables.read_scenario
        self.assertEqual(read(self.write("q.scenario", self.GOOD), kernels.KERNELS)["timeout"], "90")
        self.assertEqual(read(self.write("b.scenario", self.GOOD + "emulator: bochs\n"), kernels.KERNELS)["timeout"],
                         "240")
        self.assertEqual(read(self.write("t.scenario", self.GOOD + "timeout: 30\n"), kernels.KERNELS)["timeout"], "30")
        for value in ("0", "1.5", "30 s", ""):
            path = self.write("bad.scenario", self.GOOD + f"timeout: {value}\n")
            with self.assertRaises(SystemExit) as stop:
                read(path, kernels.KERNELS)
            self.assertIn("'timeout' is a whole number of seconds", str(stop.exception))
        for name, fields in tables.all_scenarios(kernels.KERNELS):
            case = cases.Case(name, fields, "bookworm-686", "i386-static")
            self.assertEqual(case.time_limit, tables.RUN_TIMEOUT[case.emulator], name)

    def test_the_amd64_build_formats_9_and_21_sectors_a_track_on_an_amd64_kernel(self):
        selected = cases.select_cases(tables.all_scenarios(kernels.KERNELS), kernels.KERNELS)
        runs = {c.fields["run"] for c in selected if c.build == "static" and kernels.KERNELS[c.kernel]["arch"] == "amd64"
                and "{format 80}" in c.fields.get("stdout", "")}
        for sect in (9, 21):
            self.assertTrue(any(f"floppyfmt /dev/fd0u{sect * 80}" in run for run in runs), sect)

    def test_unknown_where_tokens_stop_the_suite(self):
        row = "fd0u1440    28    2880    18   2     80     144   {}\n"
        self.assertEqual(tables.read_formats(self.write("ok.table", row.format("qemu,bochs")))[0]["where"],
                         ["qemu", "bochs"])
        for where, said in [("qmeu", "unknown where 'qmeu'"), ("qemu, bochs", "unknown where ''"),
                            ("none", "a reason belongs to 'none' alone")]:
            path = self.write("bad.table", row.format(where))
            with self.assertRaises(SystemExit) as stop:
                tables.read_formats(path)
            self.assertIn(f"{path}:1: {said}", str(stop.exception))

    def test_kernel_table_typos_stop_the_suite(self):
        self.assertEqual(tables.read_kernels(self.write("k.table", "k1 bookworm linux-image-686:i386 i386 "
                                                                   "i386-static every -\n"))["k1"]["system"], None)
        for line, said in [("i386-statc every -", "unknown build 'i386-statc'"),
                           ("i386-static every", "expected 7 words, not 6"),
                           ("i386-static every static", "the system's build 'static' is not one of"),
                           ("i386-static every i386-statc", "the system's build 'i386-statc' is not one of"),
                           ("i386-static every i386-static/upstart", "unknown init 'upstart'"),
                           ("i386-static system -", "a kernel that runs the system scenarios alone has no system")]:
            self.assert_stops(tables.read_kernels, "k.table", f"k1 bookworm linux-image-686:i386 i386 {line}\n",
                              f"1: {said}")


    def test_machine_table_typos_stop_the_suite(self):
        machines = tables.read_machines(self.write("m.table", "pc qemu 486,-fpu 5\npc2 bochs - 7\n"))
        self.assertEqual(machines, {"pc": {"emulator": "qemu", "cpu": "486,-fpu", "memory": 5},
                                    "pc2": {"emulator": "bochs", "cpu": None, "memory": 7}})
        for text, said in [("pc qemu 486 5 MiB\n", "1: expected 4 words, not 5"),
                           ("pc qem 486 5\n", "1: unknown emulator 'qem'"),
                           ("pc qemu 486 5M\n", "1: '5M' is not a number of MiB"),
                           ("pc qemu 486 0\n", "1: '0' is not a number of MiB"),
                           ("pc qemu 486 5\npc bochs - 7\n", "2: machine 'pc' twice")]:
            self.assert_stops(tables.read_machines, "m.table", text, said)

    def test_rescue_boots_read_with_their_rows_machine_and_drives(self):
        machines = {"pc": {"emulator": "qemu", "cpu": "486,-fpu", "memory": 5},
                    "bx": {"emulator": "bochs", "cpu": "pentium_mmx", "memory": 5}}
        good = ("# a comment\nfl  pc floppy 144:boot>f6,120:f6-last-00 ext2 help\n"
                "  format\n# a comment between\n   fill\n")
        [row] = tables.read_rescue_boots({"help", "format", "fill"}, machines, self.write("r.table", good)).values()
        self.assertEqual(row, {"emulator": "qemu", "cpu": "486,-fpu", "memory": 5, "machine": "pc", "medium": "floppy",
                               "drives": (("144", "boot", "f6"), ("120", "f6-last-00", None)),
                               "hard disk": "ext2", "checks": ("help", "format", "fill")})
        for text, said in [("  help\n", "1: a line goes on with no row above it"),
                           ("cd pc cd 144:f6 -\n", "1: expected boot, machine, medium, drives, hard disk and checks"),
                           ("cd p cd 144:f6 - help\n", "1: unknown machine 'p'"),
                           ("cd pc dvd 144:f6 - help\n", "1: unknown medium 'dvd'"),
                           ("cd pc cd 144:f6 ext4 help\n", "1: unknown hard disk 'ext4'"),
                           ("cd pc cd 144:f6 - hlep\n", "1: unknown check 'hlep'"),
                           ("cd pc cd 288:f6 - help\n", "1: '288:f6' is not TYPE:DISK with a type of 144, 120"),
                           ("cd pc cd 144:f5 - help\n", "1: unknown disk 'f5' in '144:f5'"),
                           ("cd pc cd 144:f6>boo - help\n", "1: unknown disk 'boo' in '144:f6>boo'"),
                           ("cd pc cd 144:boot - help\n", "1: the boot floppy is drive A's first disk, and there alone"),
                           ("fl pc floppy 144:f6,144:boot - help\n", "1: the boot floppy is drive A's first disk"),
                           ("st bx stick 144:f6 - help\n", "1: Bochs boots no stick"),
                           ("cd pc cd 144:f6 - help\ncd pc cd 144:f6 - help\n", "2: boot 'cd' twice")]:
            self.assert_stops(lambda path: tables.read_rescue_boots({"help"}, machines, path), "r.table", text, said)


if __name__ == "__main__":
    unittest.main()
