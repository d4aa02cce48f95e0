#!/usr/bin/env python3
"""Tests of results.py: the results channel read strictly."""

import base64
import gzip
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import results  # noqa: E402
from recordings import GOOD_REPORT, recorded  # noqa: E402


class Results(unittest.TestCase):
    GOOD = GOOD_REPORT

    def test_good_report(self):
        report = results.parse(self.GOOD)
        self.assertEqual(report.boot, [])
        self.assertEqual(report.cases[0].result, (0, b"out\n", b""))
        self.assertEqual(report.cases[0].problems, [])

    def test_a_line_cut_off_does_not_count(self):
        # STATUS 139 cut to STATUS 1 must not pass a case that expects 1.
        data = self.GOOD.split(b"CASE 0 STATUS 0")[0] + b"CASE 0 STATUS 1"
        report = results.parse(data)
        self.assertIsNone(report.cases[0].result)
        self.assertTrue(any("cut off" in p for p in report.boot))

    def test_bad_base64_fails(self):
        report = results.parse(self.GOOD.replace(base64.b64encode(b"out\n"), b"b3V0Cg=!"))
        self.assertIsNone(report.cases[0].result)
        self.assertIn("STDOUT is not valid base64", report.cases[0].problems)

    def test_a_case_reported_twice_fails(self):
        twice = self.GOOD.replace(b"CASE 0 STATUS 0\n", b"CASE 0 STATUS 0\nCASE 0 STATUS 1\n")
        self.assertIn("the case was reported twice", results.parse(twice).cases[0].problems)
        again = self.GOOD.replace(b"CASE 0 STATUS 0\n", b"CASE 0 STATUS 0\nCASE 0 STATUS fail\n")
        self.assertIn("the case was started twice", results.parse(again).cases[0].problems)

    def test_boot_failure_lines_and_a_second_boot_fail_the_boot(self):
        insmod = self.GOOD.replace(b"BOOT ready\n", b"BOOT insmod failed: Invalid module format\nBOOT ready\n")
        self.assertIn("BOOT insmod failed: Invalid module format", results.parse(insmod).boot)
        twice = self.GOOD + b"BOOT ready\n"
        self.assertIn("the guest booted a second time (BOOT ready again)", results.parse(twice).boot)

    def test_a_failed_setup_fails_its_case(self):
        line = b"CASE 0 setup 1 " + base64.b64encode(b"chmod: /tmp/x: No such file\n") + b"\n"
        report = results.parse(self.GOOD.replace(b"CASE 0 STDOUT", line + b"CASE 0 STDOUT"))
        self.assertEqual(report.cases[0].problems, ["setup failed with status 1: chmod: /tmp/x: No such file\n"])

    def test_the_kernels_record_and_the_formats_are_read_strictly(self):
        record = base64.b64encode(gzip.compress(b"# entries-in-buffer/entries-written: 0/0\n"))
        formats = base64.b64encode(b"/dev/fd0u1440 size 2880\nafter\n/dev/fd0u1440 size 2880\n")
        good = self.GOOD.replace(b"CASE 0 STATUS 0\n", b"CASE 0 CALLS " + record + b"\nCASE 0 FORMAT " + formats +
                                 b"\nCASE 0 STATUS 0\n")
        case = results.parse(good).cases[0]
        self.assertEqual(case.problems, [])
        self.assertEqual(case.formats, ("/dev/fd0u1440 size 2880\n", "/dev/fd0u1440 size 2880\n"))
        self.assertIn("entries-written", case.calls)
        not_gzip = results.parse(good.replace(record, base64.b64encode(b"plain text")))
        self.assertIn("CALLS is not valid base64 of gzip", not_gzip.cases[0].problems)
        self.assertIsNone(not_gzip.cases[0].calls)
        no_after = results.parse(good.replace(formats, base64.b64encode(b"/dev/fd0u1440 size 2880\n")))
        self.assertIn("FORMAT without the format after the run", no_after.cases[0].problems)
        twice = results.parse(good.replace(b"CASE 0 STATUS 0\n", b"CASE 0 CALLS " + record + b"\nCASE 0 STATUS 0\n"))
        self.assertIn("CALLS reported twice", twice.cases[0].problems)

    def test_a_runs_time_and_its_timeout_are_told(self):
        timed = self.GOOD.replace(b"CASE 0 STATUS 0\n", b"CASE 0 TIME 90.02\nCASE 0 TIMEOUT 90\nCASE 0 STATUS 137\n")
        case = results.parse(timed).cases[0]
        self.assertEqual((case.told["TIME"], case.told["TIMEOUT"]), ("90.02", "90"))
        self.assertEqual(case.problems, [])

    def test_the_recorded_boot_reads_clean(self):
        report = results.parse(recorded("boot.results.gz"))
        self.assertEqual(report.boot, [])
        self.assertTrue(report.ended)
        self.assertIn("Linux version", report.dmesg)


if __name__ == "__main__":
    unittest.main()
