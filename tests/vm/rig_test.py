#!/usr/bin/env python3
"""Tests of the VM rig itself, on recorded guest reports and controller
records under test_data/, with no VM: the rig must pass a good run and fail
every way a run, a boot or a table can go wrong.

test_data/ holds one real boot of Debian 12's 686 kernel in QEMU with the
i386 static build: the results channel (with the guest kernel's record of
each run's calls and the drives' formats around it) and console, and the
controller's record of three of its cases (format and verify on
/dev/fd0u1440, the same stopped and continued six times, and a disk ejected
after track 10), and Bochs's record of fd1h360 in a 1.2 MB drive.
test_data/wrong/ holds boots of the same kernel with wrong
builds of the tool (made by wrong_builds_fail.py), which the judge must fail;
hangs_at_cylinder_40 is a build that pauses for good in its read-back, whose
run the guest killed at its time limit.
"""

import base64
import gzip
import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import boots  # noqa: E402
import calls  # noqa: E402
import cases  # noqa: E402
import controller  # noqa: E402
import demo  # noqa: E402
import emulators  # noqa: E402
import judge  # noqa: E402
import kernels  # noqa: E402
import results  # noqa: E402
import tables  # noqa: E402

DATA = os.path.join(HERE, "test_data")
# The error texts of musl, the C library of the recorded run.
MUSL = {"EIO": "I/O error", "EINVAL": "Invalid argument", "ENXIO": "No such device or address",
        "EROFS": "Read-only file system"}
# The recorded boot's cases, by the id it gave them.
RECORDED = {0: "eject_while_formatting", 1: "format_and_verify_144", 2: "not_a_floppy",
            3: "stopped_while_formatting"}
TRACES = {0: "eject_while_formatting", 1: "format_and_verify_144", 3: "stopped_while_formatting"}


def errtext(name):
    return MUSL[name]


def recorded(name, mode="rb"):
    path = os.path.join(DATA, name)
    opener = gzip.open if name.endswith(".gz") else open
    with opener(path, mode) as f:
        return f.read()


def b64(data):
    return base64.b64encode(data).decode()


class Recorded:
    """The recorded boot, each case in a Case of its own, with its record in WORK."""

    def __init__(self, work, results_data=None, traces=None):
        self.work = work
        self.report = results.parse(results_data if results_data is not None else recorded("boot.results.gz"))
        self.cases = {}
        for n, name in RECORDED.items():
            fields = tables.read_scenario(os.path.join(tables.SCENARIOS, name + ".scenario"), kernels.KERNELS)
            case = cases.Case(name, fields, "bookworm-686", "i386-static")
            case.id = n
            told = self.report.cases.get(n)
            if told is not None:
                case.result, case.told, case.notes = told.result, told.told, list(told.problems)
                case.calls, case.formats = told.calls, told.formats
            # not_a_floppy is refused before any request: its record is empty.
            case.trace = os.path.join(work, f"trace{n}")
            text = (traces or {}).get(n, recorded(TRACES[n] + ".trace.gz", "rt") if n in TRACES else "")
            with open(case.trace, "w") as f:
                f.write(text)
            self.cases[n] = case

    def problems(self, n):
        return judge.judge(self.cases[n], errtext)


def retrace(commands):
    """A controller record that writes COMMANDS to the data register."""
    return "".join(f"fdc_ioport_write write reg 0x05 val 0x{b:02x}\n" for c in commands for b in c)


def edit_formats(text, drop=(), double=()):
    """The record with the FORMAT TRACK commands numbered in DROP removed and
    those in DOUBLE sent twice."""
    out, n = [], 0
    for c in controller.commands(controller.data_bytes(text)):
        if c[0] & 0xBF == 0x0D:
            if n not in drop:
                out.append(c)
            if n in double:
                out.append(c)
            n += 1
        else:
            out.append(c)
    return retrace(out)


def drop_reads_of_cylinder(text, cylinder):
    """The record without the READ DATA commands of CYLINDER."""
    return retrace(c for c in controller.commands(controller.data_bytes(text))
                   if not (c[0] & 0x1F == 0x06 and c[2] == cylinder))


class RecordedRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_recorded_boot_passes(self):
        boot = Recorded(self.work)
        self.assertEqual(boot.report.boot, [])
        for n in RECORDED:
            self.assertEqual(boot.problems(n), [], RECORDED[n])

    def changed_result(self, n, status=None, out=None, err=None):
        boot = Recorded(self.work)
        case = boot.cases[n]
        old_status, old_out, old_err = case.result
        case.result = (old_status if status is None else status, old_out if out is None else out(old_out),
                       old_err if err is None else err)
        return boot.problems(n)

    def test_wrong_byte_in_stdout_fails(self):
        problems = self.changed_result(1, out=lambda o: o.replace(b"FORMATING:00000042", b"FORMATING:00000043"))
        self.assertTrue(any(p.startswith("stdout") for p in problems), problems)

    def test_wrong_stderr_fails(self):
        self.assertTrue(any(p.startswith("stderr") for p in self.changed_result(1, err=b"oops\n")))

    def test_wrong_status_fails(self):
        self.assertIn("status 1, expected 0", self.changed_result(1, status=1))

    def test_unreported_case_fails(self):
        data = b"\n".join(line for line in recorded("boot.results.gz").split(b"\n")
                          if not line.startswith(b"CASE 1 ") or line == b"CASE 1 STATUS fail")
        boot = Recorded(self.work, results_data=data)
        self.assertIn("the guest reported no result for this case", boot.problems(1))

    def test_stdout_prefix_must_end_at_a_progress_line(self):
        boot = Recorded(self.work)
        self.assertEqual(boot.problems(0), [])
        status, out, err = boot.cases[0].result
        boot.cases[0].result = (status, out[:-3], err)  # inside the last progress line
        self.assertTrue(any("is not the start of" in p for p in boot.problems(0)))

    def record_problems(self, n, text):
        boot = Recorded(self.work, traces={n: text})
        return [p for p in boot.problems(n) if p.startswith("controller:")]

    def test_a_track_missing_from_the_record_fails(self):
        text = edit_formats(recorded("format_and_verify_144.trace.gz", "rt"), drop={100})
        self.assertTrue(self.record_problems(1, text))

    def test_a_track_formatted_twice_fails(self):
        text = edit_formats(recorded("format_and_verify_144.trace.gz", "rt"), double={7})
        self.assertTrue(self.record_problems(1, text))

    def test_head_1_skipped_fails(self):
        text = edit_formats(recorded("format_and_verify_144.trace.gz", "rt"), drop=set(range(1, 160, 2)))
        self.assertTrue(self.record_problems(1, text))

    def test_a_cylinder_not_read_back_fails(self):
        text = drop_reads_of_cylinder(recorded("format_and_verify_144.trace.gz", "rt"), 33)
        problems = self.record_problems(1, text)
        self.assertTrue(any("cylinders 33" in p for p in problems), problems)

    def test_a_stand_in_that_sends_nothing_fails_every_case_that_formats(self):
        for n in TRACES:
            self.assertTrue(self.record_problems(n, ""), RECORDED[n])

    def test_a_run_refused_before_formatting_must_format_nothing(self):
        boot = Recorded(self.work)
        case = boot.cases[2]
        case.trace = os.path.join(self.work, "trace2")
        with open(case.trace, "w") as f:
            f.write("")
        self.assertEqual(boot.problems(2), [])
        with open(case.trace, "w") as f:
            f.write(recorded("format_and_verify_144.trace.gz", "rt"))
        self.assertTrue(any(p.startswith("controller:") for p in boot.problems(2)))

    def test_a_request_sent_again_in_its_place_is_allowed_after_a_stop_only(self):
        text = edit_formats(recorded("stopped_while_formatting.trace.gz", "rt"), double={30, 31})
        self.assertEqual(self.record_problems(3, text), [])
        self.assertTrue(self.record_problems(1, edit_formats(recorded("format_and_verify_144.trace.gz", "rt"),
                                                              double={30})))

    def test_track_commands_sent_again_no_more_often_than_stops_landed_while_formatting(self):
        text = recorded("stopped_while_formatting.trace.gz", "rt")
        self.assertEqual(Recorded(self.work).cases[3].told["STOPS"], "6")
        six = edit_formats(text, double={20, 30, 40, 50, 60, 70})
        self.assertEqual(self.record_problems(3, six), [])
        seven = edit_formats(text, double={20, 30, 40, 50, 60, 70, 80})
        self.assertTrue(any("more than the 6 stops" in p for p in self.record_problems(3, seven)))
        # Stops that fall in the read-back allow none.
        boot = Recorded(self.work, traces={3: edit_formats(text, double={20})})
        boot.cases[3].fields = dict(boot.cases[3].fields, **{"stops-when": "{counter 10}"})
        self.assertTrue([p for p in boot.problems(3) if p.startswith("controller:")])

    def test_a_read_back_is_judged_wherever_the_output_shows_one(self):
        whole = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80}", errtext).encode()
        text = recorded("format_and_verify_144.trace.gz", "rt")
        self.assertEqual(controller.read_back_shown(whole + b"hello\n1414 kB\n"), "whole")
        self.assertEqual(controller.problems(text, whole + b"hello\n", 0), [])
        problems = controller.problems(drop_reads_of_cylinder(text, 79), whole + b"hello\n", 0)
        self.assertTrue(any("cylinders 79" in p for p in problems), problems)

    def test_a_run_that_shows_no_read_back_reads_nothing(self):
        only = cases.expand("{summary 2 80 18 2880}{format 80}", errtext).encode()
        text = recorded("format_and_verify_144.trace.gz", "rt")
        self.assertTrue(any("reads nothing back" in p for p in controller.problems(text, only, 0)))
        no_reads = retrace(c for c in controller.commands(controller.data_bytes(text)) if c[0] & 0x1F != 0x06)
        self.assertEqual(controller.problems(no_reads, only, 0), [])

    def test_only_reads_after_the_last_format_are_the_read_back(self):
        whole = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80}", errtext).encode()
        commands = controller.commands(controller.data_bytes(recorded("format_and_verify_144.trace.gz", "rt")))
        reads = [c for c in commands if c[0] & 0x1F == 0x06]
        rest = [c for c in commands if c[0] & 0x1F != 0x06]
        problems = controller.problems(retrace(reads + rest), whole, 0)
        self.assertTrue(any("before the last track was formatted" in p for p in problems), problems)
        self.assertTrue(any("read nothing after the last FORMAT TRACK" in p for p in problems), problems)

    def test_an_event_record_must_be_a_prefix_as_long_as_the_output_shows(self):
        text = recorded("eject_while_formatting.trace.gz", "rt")
        self.assertEqual(self.record_problems(0, text), [])
        self.assertTrue(self.record_problems(0, edit_formats(text, drop={4})))
        self.assertTrue(self.record_problems(0, edit_formats(text, drop=set(range(10, 30)))))

    def test_a_case_without_a_record_fails_in_qemu(self):
        boot = Recorded(self.work)
        boot.cases[1].trace = None
        self.assertIn("no record of the floppy controller was kept for this case", boot.problems(1))


def edit_calls(text, request, ret, before=0, count=1):
    """The calls record with COUNT copies of the BEFORE-th ioctl of REQUEST
    (its code in hex) put in front of it, each answered RET."""
    lines = text.split("\n")
    found = [n for n, line in enumerate(lines) if "sys_enter: NR 54 (3, " + request + "," in line]
    start = found[before]
    end = next(n for n in range(start, len(lines)) if "sys_exit: NR 54 " in lines[n])
    copy = lines[start:end] + [lines[end].rsplit("= ", 1)[0] + f"= {ret}"]
    return "\n".join(lines[:start] + copy * count + lines[start:])


class Calls(unittest.TestCase):
    """The guest kernel's record of what floppyfmt asked."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.boot = Recorded(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def calls_problems(self, n, text=None, stops=None):
        case = self.boot.cases[n]
        if text is not None:
            case.calls = text
        if stops is not None:
            case.told["STOPS"] = str(stops)
        return [p for p in self.boot.problems(n) if p.startswith("calls:")]

    def test_the_recorded_runs_are_the_exact_sequence(self):
        steps, strange = calls.drive_calls(calls.system_calls(self.boot.cases[1].calls, "i386-static"))
        self.assertEqual(strange, [])
        names = [s[0][1] if s[0][0] == "ioctl" else s[0][0] for s in steps]
        self.assertEqual(names, ["open", "FDGETPRM", "FDFMTBEG"] + ["FDFMTTRK"] * 160 + ["FDFMTEND", "open"]
                         + ["read"] * 80 + ["close"])
        self.assertEqual([s[0][2] for s in steps[3:7]], [(0, 0), (1, 0), (0, 1), (1, 1)])
        for n in RECORDED:
            self.assertEqual(self.calls_problems(n), [], RECORDED[n])

    def test_a_missing_record_fails(self):
        self.boot.cases[1].calls = None
        self.assertIn("no record of floppyfmt's calls came from the guest", self.boot.problems(1))
        self.boot.cases[1].formats = None
        self.assertIn("the guest never told the drives' formats around the run", self.boot.problems(1))

    def test_a_busy_track_request_may_be_sent_again_and_no_other_request(self):
        text = self.boot.cases[1].calls
        self.assertEqual(self.calls_problems(1, edit_calls(text, "400c0248", -16, before=7, count=3)), [])
        self.assertTrue(self.calls_problems(1, edit_calls(text, "400c0248", -5, before=7)))
        self.assertTrue(self.calls_problems(1, edit_calls(text, "801c0204", -16)))
        self.assertTrue(self.calls_problems(1, edit_calls(text, "247", -16)))

    def test_requests_sent_again_after_a_signal_only_as_often_as_stops_landed(self):
        # The recorded stop run: six track requests answered EINTR, each sent again.
        self.assertEqual(self.calls_problems(3), [])
        self.assertTrue(any("more than the 5 stops" in p for p in self.calls_problems(3, stops=5)))
        text = self.boot.cases[1].calls
        self.assertTrue(self.calls_problems(1, edit_calls(text, "400c0248", -4, before=3)))

    def test_a_record_that_lost_events_fails(self):
        text = self.boot.cases[1].calls.replace("entries-in-buffer/entries-written: ", "entries-in-buffer/entries-written: 1")
        self.assertTrue(any("lost events" in p for p in self.calls_problems(1, text)))

    def test_a_call_no_build_makes_fails(self):
        text = self.boot.cases[1].calls
        lines = text.split("\n")
        n = next(i for i, line in enumerate(lines) if "sys_enter: NR 6 (" in line)  # the close
        lseek = [lines[n].replace("NR 6 (", "NR 19 ("), lines[n + 1].replace("NR 6 =", "NR 19 =")]
        self.assertTrue(any("never makes: lseek" in p
                            for p in self.calls_problems(1, "\n".join(lines[:n] + lseek + lines[n:]))))

    def test_the_refused_run_asked_nothing(self):
        self.assertEqual(calls.drive_calls(calls.system_calls(self.boot.cases[2].calls, "i386-static"))[0], [])


# Boots of wrong builds: (build, the case's name, its id in the boot, what
# the judge must say of it).
WRONG = [
    ("skips_the_last_reads", "format_and_verify_144", 0,
     ["controller: the controller read back no sector of 144 (cylinders 76, 77, 78, 79)",
      "calls: call 241 was close = 0, expected read of 18432 bytes"]),
    ("every_request_twice", "format_and_verify_144", 0, ["controller: FORMAT TRACK 1 was", "calls: call 2 was FDGETPRM"]),
    ("every_request_twice", "stopped_while_verifying", 1, ["controller: FORMAT TRACK 1 was",
                                                           "calls: call 2 was FDGETPRM"]),
    ("reads_before_formatting", "format_and_verify_144", 0,
     ["controller: the controller read 80 times before the last track was formatted",
      "controller: the controller read nothing after the last FORMAT TRACK", "calls: call 2 was open for reading"]),
    ("reads_before_formatting", "read_only_medium", 1,
     ["controller: the controller read 79 times in a run that reads nothing back", "calls: call 2 was open for reading"]),
    ("no_begin_or_end", "format_and_verify_144", 0, ["calls: call 2 was FDFMTTRK head 0 track 0 = 0, expected FDFMTBEG"]),
    # Head 1 left alone where standard output is a terminal.
    ("no_head_1_on_a_terminal", "terminal_format_and_verify", 0,
     ["controller: FORMAT TRACK 1 was drive 0 cylinder 1 head 0 18 sectors, expected drive 0 cylinder 0 head 1",
      "calls: call 4 was FDFMTTRK head 0 track 1 = 0, expected FDFMTTRK head 1 track 0"]),
    # fmt_gap 0x6c made 0x6d through drive B's node, which drive A's shows too.
    ("changes_the_format", "drive_b", 0, ["calls: call 164 was FDSETPRM = 0", "the run left a drive's format changed: "
                                          "'/dev/fd0u1440 size 2880 sect 18 head 2 track 80 stretch 0 gap 0x1b rate "
                                          "0x00"]),
]


class WrongBuilds(unittest.TestCase):
    def wrong_case(self, build, name, n, work):
        report = results.parse(recorded(f"wrong/{build}.results.gz"))
        fields = tables.read_scenario(os.path.join(tables.SCENARIOS, name + ".scenario"), kernels.KERNELS)
        case = cases.Case(name, fields, "bookworm-686", "i386-static")
        case.id = n
        told = report.cases[n]
        case.result, case.told, case.notes = told.result, told.told, list(told.problems)
        case.calls, case.formats = told.calls, told.formats
        case.trace = os.path.join(work, "trace")
        with open(case.trace, "w") as f:
            f.write(recorded(f"wrong/{build}.trace{n}.gz", "rt"))
        return case

    def test_every_wrong_run_fails_where_its_fault_shows(self):
        with tempfile.TemporaryDirectory() as work:
            for build, name, n, said in WRONG:
                case = self.wrong_case(build, name, n, work)
                problems = judge.judge(case, errtext)
                # The output is the real tool's own: only the records tell.
                self.assertEqual(judge.stream_problems(case, errtext), [], (build, name))
                for text in said:
                    self.assertTrue(any(p.startswith(text) for p in problems), (build, name, text, problems))

    def test_a_run_that_hangs_fails_alone_and_is_named_first(self):
        # A build that pauses for good at cylinder 40 of the read-back: the
        # guest killed the run at its time limit, and the boot went on.
        with tempfile.TemporaryDirectory() as work:
            hung = self.wrong_case("hangs_at_cylinder_40", "format_and_verify_144", 0, work)
            self.assertEqual(judge.judge(hung, errtext)[:2], ["timeout after 90 s", "status 137, expected 0"])
            self.assertEqual(judge.judge(self.wrong_case("hangs_at_cylinder_40", "format_only", 1, work), errtext), [])


class Images(unittest.TestCase):
    def image_case(self, key, data, before):
        tmp = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, tmp.name)
        tmp.write(data)
        tmp.close()
        case = cases.Case("x", {key: "all f6" if key.startswith("image-after") and before is None else "unchanged",
                                "run": "floppyfmt /dev/fd1u1440"}, "bookworm-686", "i386-static")
        case.images = {"a" if key == "image-after" else "b": (tmp.name, before)}
        return judge.image_problems(case)

    def test_an_image_not_all_fill_byte_fails(self):
        self.assertEqual(self.image_case("image-after", b"\xf6" * 1024, None), [])
        self.assertEqual(self.image_case("image-after", b"\xf6" * 1023 + b"\x00", None),
                         ["1 of 1024 bytes of drive A's image are not 0xf6"])

    def test_drive_a_changed_by_a_format_of_drive_b_fails(self):
        old = b"old data " * 100
        case = cases.Case("x", {"image-after": "unchanged", "run": "floppyfmt /dev/fd1u1440"}, "k", "b")
        tmp = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, tmp.name)
        tmp.write(b"\xf6" * 9 + old[9:])
        tmp.close()
        case.images = {"a": (tmp.name, old)}
        self.assertEqual(judge.image_problems(case), ["9 bytes of drive A's image changed"])


class Results(unittest.TestCase):
    GOOD = (b"BOOT ready\nCASE 0 STATUS fail\nCASE 0 STDOUT " + base64.b64encode(b"out\n") +
            b"\nCASE 0 STDERR \nCASE 0 STATUS 0\nDMESG " + base64.b64encode(b"[0.0] Linux\n") + b"\nEND\n")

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


class Boots(unittest.TestCase):
    def report(self, data=Results.GOOD):
        return results.parse(data)

    def test_a_clean_boot_has_no_problems(self):
        self.assertEqual(boots.boot_problems(self.report(), recorded("boot.console", "r"), 0, ""), [])

    def test_an_oops_on_the_console_or_in_the_kernel_log_fails_the_boot(self):
        oops = "[   12.3] BUG: kernel NULL pointer dereference, address: 00000000\n[   12.4] Oops: 0002 [#1] SMP\n"
        console = recorded("boot.console", "r") + oops
        problems = boots.boot_problems(self.report(), console, 0, "")
        self.assertEqual(len(problems), 1)
        self.assertIn("Oops: 0002", problems[0])
        warn = Results.GOOD.replace(base64.b64encode(b"[0.0] Linux\n"),
                                    base64.b64encode(b"[0.0] Linux\n[5.1] WARNING: CPU: 0 PID: 9 at floppy.c\n"))
        self.assertTrue(boots.boot_problems(self.report(warn), "", 0, ""))

    def test_an_emulator_that_exited_badly_fails_the_boot(self):
        self.assertIn("the emulator exited with status 1",
                      boots.boot_problems(self.report(), "", 1, "", "qemu", ""))
        # Bochs ends with status 1 when the guest powers off, and says why.
        off = "Bochs is exiting with the following message:\n[ACPI  ] ACPI control: soft power off\n"
        self.assertEqual(boots.boot_problems(self.report(), "", 1, "", "bochs", off), [])
        self.assertEqual(boots.boot_problems(self.report(), "", -11, "", "bochs", off), [])
        self.assertTrue(boots.boot_problems(self.report(), "", 1, "", "bochs", "[CPU0 ] triple fault\n"))
        self.assertTrue(boots.boot_problems(self.report(), "", -11, "", "bochs", "[CPU0 ] triple fault\n"))

    def test_a_killed_boot_or_a_missing_end_fails_the_boot(self):
        self.assertIn("killed after 300 s", boots.boot_problems(self.report(), "", None, "killed after 300 s"))
        no_end = Results.GOOD.replace(b"END\n", b"")
        self.assertIn("the guest never finished (no END; see the console)",
                      boots.boot_problems(self.report(no_end), "", 0, ""))

    def test_boot_problems_fail_every_case_of_the_boot(self):
        case = cases.Case("command_line", {"run": "x", "stdout": "", "stderr": "", "status": "0",
                                           "emulator": "bochs"}, "bookworm-686", "i386-static")
        case.result = (0, b"", b"")
        case.calls, case.formats = "# entries-in-buffer/entries-written: 0/0   #P:1\n", ("", "")
        with tempfile.NamedTemporaryFile() as trace, mock.patch.object(boots, "errtext_for", return_value=errtext):
            case.trace = trace.name
            [(_, problems, _)] = boots.verdicts([case], (1.0, ["BOOT MAKEDEV failed: x"], "/tmp"),
                                                {"i386-static": "/nowhere"})
        self.assertEqual(problems, ["boot: BOOT MAKEDEV failed: x"])

    def test_a_retry_is_only_for_the_drives_own_race(self):
        fields = tables.read_scenario(os.path.join(tables.SCENARIOS, "disk_swapped_while_formatting.scenario"),
                                      kernels.KERNELS)
        case = cases.Case("disk_swapped_while_formatting", fields, "bookworm-686", "i386-static")
        whole = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80}", errtext).encode("latin-1")
        case.result = (0, whole, b"")
        self.assertTrue(judge.drive_race(case, errtext))
        for result in [(1, whole, b""), (0, whole, b"read: I/O error\n"), (0, whole[:-40], b""),
                       (0, whole.replace(b" 40\b\b\b", b" 40\b\b\bbad data in cyl 40\nContinuing ... "), b"")]:
            case.result = result
            self.assertFalse(judge.drive_race(case, errtext), result[2])
        case.result = None
        self.assertFalse(judge.drive_race(case, errtext))

    def test_a_missing_emulator_skips_only_what_needs_it(self):
        scenarios = tables.all_scenarios(kernels.KERNELS)
        selected = cases.select_cases(scenarios, kernels.KERNELS, kernel_patterns="bookworm-686")
        with mock.patch.object(boots.shutil, "which", lambda tool: None if tool == "bochs" else "/usr/bin/" + tool):
            missing = boots.missing_tools(selected)
        self.assertTrue(missing)
        self.assertTrue(all(c.emulator == "bochs" for c in missing))
        self.assertTrue(all(ts == ["bochs"] for ts in missing.values()))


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

    def test_every_table_and_scenario_parses(self):
        self.assertEqual(len(tables.read_kernels()), 6)
        self.assertEqual(len(tables.read_formats()), 31)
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
        path = self.write("k.table", "k1 bookworm linux-image-686:i386 i386 i386-statc every\n")
        with self.assertRaises(SystemExit) as stop:
            tables.read_kernels(path)
        self.assertIn(f"{path}:1: unknown build 'i386-statc'", str(stop.exception))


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


class Demo(unittest.TestCase):
    OLD = emulators.medium_bytes("1474560 old", [])
    FILLED = b"\xf6" * 1474560

    def test_bochs_needs_a_clean_run_and_a_formatted_image(self):
        clean = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80}", None).encode()
        self.assertTrue(demo.verdict("bochs", (0, clean, b""), self.FILLED)[0])
        self.assertFalse(demo.verdict("bochs", (0, clean, b""), self.OLD)[0])
        self.assertFalse(demo.verdict("bochs", (0, clean[:100], b""), self.FILLED)[0])
        self.assertFalse(demo.verdict("bochs", None, self.FILLED)[0])

    def test_qemu_needs_a_whole_run_that_finds_every_cylinder_bad(self):
        whole = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80 all}", None).encode()
        self.assertTrue(demo.verdict("qemu", (1, whole, b""), self.OLD)[0])
        # A missing driver, a refused access or a refused format: status 1 and old data, but not a whole run.
        for out, err in [(b"", b"/dev/fd0u1440: No such device or address\n"),
                         (b"", b"/dev/fd0u1440: Permission denied\n"),
                         (whole[:whole.index(b"FORMATING START\n") + 16], b"\nioctl(FDFMTBEG): Read-only file system\n")]:
            passed, text = demo.verdict("qemu", (1, out, err), self.OLD)
            self.assertFalse(passed)
            self.assertIn(err.decode().strip(), text)


class BochsRecord(unittest.TestCase):
    def test_the_log_is_split_at_each_cases_marks(self):
        def mark(text):
            return "".join(f"00001d[UNMAP ] unmapped: 8-bit write to 02ef = {ord(c):02x}\n" for c in text)

        def write(port, value):
            return f"00002d[FLOPPY] write access to port 0x03f{port}, value=0x{value:02x}\n"
        log = (write(5, 0x4D) + mark("S7.") + write(5, 0x4D) + write(2, 0x1C) + "00003d[FLOPPY] format track\n"
               + write(5, 0x00) + mark("E") + write(5, 0x08) + mark("S8.") + mark("E"))
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "bochs.log"), "w") as f:
                f.write(log)
            seven, eight, nine = (cases.Case("x", {"run": "x"}, "k", "b") for _ in range(3))
            seven.id, eight.id, nine.id = 7, 8, 9
            emulators.bochs_records(work, [seven, eight, nine])
            with open(seven.trace) as f:
                self.assertEqual(f.read(), "fdc_ioport_write write reg 0x05 val 0x4d\n"
                                           "fdc_ioport_write write reg 0x02 val 0x1c\n"
                                           "fdc_ioport_write write reg 0x05 val 0x00\n")
            with open(eight.trace) as f:
                self.assertEqual(f.read(), "")
            self.assertIsNone(nine.trace)  # never marked: its case fails for want of a record


class Controller(unittest.TestCase):
    def test_the_recorded_run_decodes_to_160_formats_and_80_reads(self):
        ops = controller.operations(recorded("format_and_verify_144.trace.gz", "rt"))
        formats = [op for op in ops if op[0] == "format"]
        self.assertEqual(len(formats), 160)
        self.assertEqual(formats[2], ("format", 0, 1, 0, 18))
        self.assertEqual(len([op for op in ops if op[0] == "read"]), 80)

    def test_a_40_track_format_in_an_80_track_drive_steps_twice_a_track(self):
        # Bochs's record of fd1h360 (40 tracks, a 1.2 MB drive): track T is formatted at cylinder 2T.
        text = recorded("bochs_round_trip_fd1h360.trace.gz", "rt")
        whole = cases.expand("{summary 2 40 9 720}{format 40}{verify 40}", errtext).encode()
        formats = [op for op in controller.operations(text) if op[0] == "format"]
        self.assertEqual(formats[2], ("format", 1, 2, 0, 9))
        self.assertEqual(controller.problems(text, whole, 1), [])
        self.assertTrue(controller.problems(edit_formats(text, drop={41}), whole, 1))
        self.assertTrue(controller.problems(edit_formats(text, double={9}), whole, 1))

    def test_larger_sectors_count_in_512_bytes(self):
        # fd0u1760 goes to the controller as 11 sectors of 1024 bytes.
        trace = "".join(f"fdc_ioport_write write reg 0x05 val 0x{b:02x}\n" for b in (0x4D, 0x00, 0x03, 0x0B, 0x1B, 0xF6))
        self.assertEqual(controller.operations(trace), [("format", 0, controller.START, 0, 22)])


if __name__ == "__main__":
    unittest.main()
