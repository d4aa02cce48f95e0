#!/usr/bin/env python3
"""Tests of suite.py: what a run selects, skips and judges, and its totals."""

import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import cases  # noqa: E402
import emulators  # noqa: E402
import kernels  # noqa: E402
import rescue  # noqa: E402
import rescue_judge  # noqa: E402
import suite  # noqa: E402
import tables  # noqa: E402
from recordings import errtext  # noqa: E402

RESCUE_BOOTS = tables.read_rescue_boots(rescue_judge.JUDGES, emulators.MACHINES)


class Suite(unittest.TestCase):
    def test_the_totals_show_each_kind_of_boot_against_its_limits(self):
        waits = [("qemu", {"first word": 3.2, "longest silence": 9.0}, {"first word": 90, "silence": 190}),
                 ("qemu", {"first word": 4.1, "longest silence": 7.0}, {"first word": 90, "silence": 190}),
                 ("bochs", {"first word": None, "longest silence": 0.0}, {"first word": 360, "silence": 600})]
        self.assertEqual(suite.watch_totals(waits), [
            "bochs boots (1): first word at most 0 s (limit 360 s), silent at most 0 s (limit 600 s)",
            "qemu boots (2): first word at most 4 s (limit 90 s), silent at most 9 s (limit 190 s)"])


    def test_boot_problems_fail_every_case_of_the_boot(self):
        case = cases.Case("command_line", {"run": "x", "stdout": "", "stderr": "", "status": "0",
                                           "emulator": "bochs"}, "bookworm-686", "i386-static")
        case.result = (0, b"", b"")
        case.calls, case.formats = "# entries-in-buffer/entries-written: 0/0   #P:1\n", ("", "")
        with tempfile.NamedTemporaryFile() as trace, mock.patch.object(suite.guests, "errtext_for", return_value=errtext):
            case.trace = trace.name
            [(_, problems, _)] = suite.verdicts([case], (1.0, ["BOOT MAKEDEV failed: x"], "/tmp", ""),
                                                {"i386-static": "/nowhere"})
        self.assertEqual(problems, ["boot: BOOT MAKEDEV failed: x"])

    def test_a_missing_emulator_skips_only_what_needs_it(self):
        scenarios = tables.all_scenarios(kernels.KERNELS)
        selected = cases.select_cases(scenarios, kernels.KERNELS, kernel_patterns="bookworm-686") + \
            rescue.chosen_cases(RESCUE_BOOTS)
        with mock.patch.object(suite.shutil, "which", lambda tool: None if tool == "bochs" else "/usr/bin/" + tool):
            missing = suite.missing_tools(selected)
        self.assertTrue(missing)
        self.assertTrue(all(c.emulator == "bochs" for c in missing))
        self.assertTrue(all(ts == ["bochs"] for ts in missing.values()))
        self.assertEqual({c.fields["boot"] for c in missing if "boot" in c.fields}, {"bochs_cd", "bochs_floppy"})

    def test_kernels_patterns_choose_the_rescue_boots_kernel_alone(self):
        # --kernels takes the rescue boots as it takes the scenarios' cases:
        # comma-separated patterns, matched against the boots' kernel.
        every = len(rescue.chosen_cases(RESCUE_BOOTS, "rescue_"))
        self.assertEqual(every, sum(len(row["checks"]) for row in RESCUE_BOOTS.values()))
        for patterns, wanted in (("bookworm-686", every), ("sid-*,bookworm-6*", every), ("bookworm-*", every),
                                 ("sid-amd64", 0), ("bookworm-686-sysvinit", 0), ("b", 0)):
            with self.subTest(patterns=patterns):
                chosen = [c for c in suite.selected("rescue_", patterns) if "check" in c.fields]
                self.assertEqual(len(chosen), wanted)

    def test_a_rescue_boot_in_trouble_fails_every_check(self):
        boot_cases = [c for c in rescue.chosen_cases(RESCUE_BOOTS) if c.fields["boot"] == "qemu_cd"]
        self.assertEqual(len(boot_cases), len(RESCUE_BOOTS["qemu_cd"]["checks"]))
        for _, problems, _ in suite.verdicts(boot_cases, (1.0, ["no prompt within 120 s"], "/w", ""),
                                             {"i386-static": "/nowhere"}):
            self.assertEqual(problems, ["boot: no prompt within 120 s"])


if __name__ == "__main__":
    unittest.main()
