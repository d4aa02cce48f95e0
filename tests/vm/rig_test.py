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
test_data/bochs_*_format_and_verify.log.gz are excerpts of the logs of
Bochs 2.7 (Debian 12) and Bochs 3.0 (Debian 13), each booted on the same
initramfs: the start of bochs_format_and_verify up to its fourth FORMAT
TRACK, then its end.
test_data/wrong/ holds runs on the same kernel of wrong builds of the
tool (made by wrong_builds_fail.py), each case's own lines of its boot's
results channel and its controller's record, which the judge must fail,
and the real build's runs of the same cases, which it must pass.
hangs_at_cylinder_40 is a build that pauses for good in its read-back, whose
run the guest killed at its time limit.
"""

import base64
import errno
import glob
import gzip
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import archive  # noqa: E402
import boots  # noqa: E402
import calls  # noqa: E402
import cases  # noqa: E402
import controller  # noqa: E402
import demo  # noqa: E402
import emulators  # noqa: E402
import initramfs  # noqa: E402
import judge  # noqa: E402
import kernels  # noqa: E402
import limits  # noqa: E402
import rescue  # noqa: E402
import results  # noqa: E402
import screen  # noqa: E402
import slots  # noqa: E402
import tables  # noqa: E402
import wrong_builds_fail  # noqa: E402

# The media's maker, by its path: the rig's own rescue module holds the name.
_spec = importlib.util.spec_from_file_location("make_image", os.path.join(HERE, "..", "..", "rescue", "make_image.py"))
make_image = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_image)
from bootimage import initramfs as bootimage_initramfs  # noqa: E402
from bootimage import kernel as rescue_kernel  # noqa: E402

DATA = os.path.join(HERE, "test_data")
# The error texts of musl, the C library of the recorded run.
MUSL = {"EIO": "I/O error", "EINVAL": "Invalid argument", "ENXIO": "No such device or address",
        "EROFS": "Read-only file system", "EACCES": "Permission denied", "EBUSY": "Resource busy"}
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


TIME = re.compile(r"(\s)(\d+\.\d+)(: )")


def later(line, seconds):
    """A record's line with its time SECONDS later."""
    return TIME.sub(lambda m: f"{m.group(1)}{float(m.group(2)) + seconds:.6f}{m.group(3)}", line, count=1)


def edit_calls(text, request, ret, before=0, count=1, pause=0.0):
    """The calls record with COUNT copies of the BEFORE-th ioctl of REQUEST
    (its code in hex) put in front of it, each answered RET and PAUSE
    seconds after the last (everything after them as much later)."""
    lines = text.split("\n")
    found = [n for n, line in enumerate(lines) if "sys_enter: NR 54 (3, " + request + "," in line]
    start = found[before]
    end = next(n for n in range(start, len(lines)) if "sys_exit: NR 54 " in lines[n])
    copy = lines[start:end] + [lines[end].rsplit("= ", 1)[0] + f"= {ret}"]
    span = float(TIME.search(lines[end]).group(2)) - float(TIME.search(lines[start]).group(2)) + pause
    copies = [later(line, k * span) for k in range(count) for line in copy]
    return "\n".join(lines[:start] + copies + [later(line, count * span) for line in lines[start:]])


def tool_line(text, needle):
    """The number of the first line of the record that holds NEEDLE after
    the tool's start (the shell before its exec is not the tool)."""
    lines = text.split("\n")
    start = next(n for n, line in enumerate(lines) if "sched_process_exec: filename=/bin/floppyfmt" in line)
    return next(n for n in range(start, len(lines)) if needle in lines[n])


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
        steps = [s for s in steps if s[0][0] != "write"]
        names = [s[0][1] if s[0][0] == "ioctl" else s[0][0] for s in steps]
        self.assertEqual(names, ["access", "open", "FDGETPRM", "FDFMTBEG"] + ["FDFMTTRK"] * 160 + ["FDFMTEND", "open"]
                         + ["read"] * 80 + ["close"])
        self.assertEqual([s[0][2] for s in steps[4:8]], [(0, 0), (1, 0), (0, 1), (1, 1)])
        for n in RECORDED:
            self.assertEqual(self.calls_problems(n), [], RECORDED[n])

    def test_a_missing_record_fails(self):
        self.boot.cases[1].calls = None
        self.assertIn("no record of floppyfmt's calls came from the guest", self.boot.problems(1))
        self.boot.cases[1].formats = None
        self.assertIn("the guest never told the drives' formats around the run", self.boot.problems(1))

    def test_a_busy_track_request_may_be_sent_again_and_no_other_request(self):
        text = self.boot.cases[1].calls
        self.assertEqual(self.calls_problems(1, edit_calls(text, "400c0248", -16, before=7, count=3, pause=0.021)),
                         [])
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
        n = tool_line(text, "sys_enter: NR 6 (")  # the close
        lseek = [lines[n].replace("NR 6 (", "NR 19 ("), lines[n + 1].replace("NR 6 =", "NR 19 =")]
        self.assertTrue(any("never makes: lseek" in p
                            for p in self.calls_problems(1, "\n".join(lines[:n] + lseek + lines[n:]))))

    def test_the_refused_run_asked_nothing(self):
        steps = calls.drive_calls(calls.system_calls(self.boot.cases[2].calls, "i386-static"))[0]
        self.assertEqual([s[0] for s in steps], [("write", 2)] * 3)

    def with_lines(self, n, after, lines):
        """Case N's recorded record with LINES put in after the first line
        holding AFTER that follows the tool's start, each in the record's own
        form."""
        text = Recorded(self.tmp.name).cases[n].calls
        at = tool_line(text, after)
        pid = re.search(r"-(\d+) +\[", text.split("\n")[at]).group(1)
        when = TIME.search(text.split("\n")[at]).group(2)
        made = [f"{name}-{who or pid} [000] ..... {when}: {event}" for name, who, event in lines]
        rows = text.split("\n")
        return "\n".join(rows[:at + 1] + made + rows[at + 1:]), pid

    def test_every_process_the_tool_starts_is_followed_whatever_its_name(self):
        # A child made after FDGETPRM asks FDSETPRM under the name "exe".
        text, pid = self.with_lines(1, "sys_exit: NR 54 = 0", [])
        setprm = [("exe", "9999", "sys_enter: NR 54 (3, 401c0242, 0, 0, 0, 0)"), ("exe", "9999", "sys_exit: NR 54 = 0")]
        fork = [("floppyfmt", None, f"sched_process_fork: comm=floppyfmt pid={pid} child_comm=floppyfmt child_pid=9999")]
        child, _ = self.with_lines(1, "sys_exit: NR 54 = 0", fork + setprm)
        self.assertTrue(any("FDSETPRM" in p for p in self.calls_problems(1, child)))
        # Another process of the run's (the shell's fork, or udev) is not the tool's.
        stranger, _ = self.with_lines(1, "sys_exit: NR 54 = 0", setprm)
        self.assertEqual(self.calls_problems(1, stranger), [])

    def test_the_tool_is_what_execs_a_file_of_its_name(self):
        start = "sched_process_exec: filename=/bin/floppyfmt pid="
        text = self.boot.cases[1].calls
        self.assertEqual(calls.system_calls(text.replace(start, "sched_process_exec: filename=/bin/cat pid="),
                                            "i386-static"), [])
        # A real system names the tool exactly: dpkg's maintainer scripts begin with its name.
        script = text.replace(start, "sched_process_exec: filename=/var/lib/dpkg/info/floppyfmt.postinst pid=")
        self.assertTrue(calls.system_calls(script, "i386-static"))
        self.assertEqual(calls.system_calls(script.replace("tracing_mark_write: tool floppyfmt*",
                                                           "tracing_mark_write: tool floppyfmt"), "i386-static"), [])
        # An exec once the tool has started is a call of the tool's.
        again = text.replace("sys_enter: NR 146 (1,", "sys_enter: NR 11 (1,", 1)
        self.assertIn("calls: floppyfmt made a call the tool never makes: execve", self.calls_problems(1, again))

    def test_a_progress_line_written_elsewhere_fails(self):
        lines = self.boot.cases[1].calls.split("\n")
        # The second progress line (track 1) moved after head 1's request.
        writes = [n for n, line in enumerate(lines) if "sys_enter: NR 146 (1," in line]
        tracks = [n for n, line in enumerate(lines) if "head=1 track=1" in line]
        w = next(n for n in writes if n > tracks[0] - 8)
        moved = lines[:w] + lines[w + 2:tracks[0] + 2] + lines[w:w + 2] + lines[tracks[0] + 2:]
        problems = self.calls_problems(1, "\n".join(moved))
        self.assertTrue(any("between FDFMTTRK head 0 track 1 and FDFMTTRK head 1 track 1, not 1" in p
                            for p in problems), problems)

    def test_a_refused_run_goes_no_further_than_its_failed_call(self):
        said = calls.refused_problems
        access = (("access", 2), -13, None)
        opened = (("open", 3), -13, None)
        self.assertEqual(said([access], b"/dev/fd0u1440: Permission denied\n", errtext), [])
        self.assertTrue(said([access, opened], b"/dev/fd0u1440: Permission denied\n", errtext))
        self.assertTrue(said([opened], b"/dev/fd0u1440: Permission denied\n", errtext))  # no access test
        self.assertTrue(said([(("access", 2), -30, None)], b"/dev/fd0u1440: Permission denied\n", errtext))
        self.assertEqual(said([(("access", 2), 0, None), opened], b"/dev/fd0u1440: Permission denied\n", errtext),
                         [])


# Boots of wrong builds: (build, the case's name, its id in the boot, what
# the judge must say of it). Each build prints what the real tool prints.
WRONG = [
    ("skips_the_last_reads", "format_and_verify_144", 3,
     ["controller: the controller read back no sector of 144 (cylinders 76, 77, 78, 79)",
      "calls: call 242 was close = 0, expected read of 18432 bytes"]),
    ("every_request_twice", "format_and_verify_144", 3, ["controller: FORMAT TRACK 1 was", "calls: call 3 was FDGETPRM"]),
    ("every_request_twice", "stopped_while_verifying", 14, ["controller: FORMAT TRACK 1 was",
                                                            "calls: call 3 was FDGETPRM"]),
    ("reads_before_formatting", "format_and_verify_144", 3,
     ["controller: the controller read 79 times before the last track was formatted",
      "controller: the controller read nothing after the last FORMAT TRACK", "calls: call 3 was open for reading"]),
    ("reads_before_formatting", "read_only_medium", 10,
     ["controller: the controller read 80 times in a run that reads nothing back", "calls: call 3 was open for reading"]),
    ("no_begin_or_end", "format_and_verify_144", 3, ["calls: call 3 was FDFMTTRK head 0 track 0 = 0, expected FDFMTBEG"]),
    # Head 1 left alone where standard output is a terminal.
    ("no_head_1_on_a_terminal", "terminal_format_and_verify", 0,
     ["controller: FORMAT TRACK 1 was drive 0 cylinder 1 head 0 18 sectors, expected drive 0 cylinder 0 head 1",
      "calls: call 5 was FDFMTTRK head 0 track 1 = 0, expected FDFMTTRK head 1 track 0"]),
    # fmt_gap 0x6c made 0x6d through drive B's node, which drive A's shows too.
    ("changes_the_format", "drive_b", 2, ["calls: call 165 was FDSETPRM = 0", "the run left a drive's format changed: "
                                          "'/dev/fd0u1440 size 2880 sect 18 head 2 track 80 stretch 0 gap 0x1b rate "
                                          "0x00"]),
    # An image of itself, started through /proc/self/exe: its name is "exe".
    ("execs_itself", "format_and_verify_144", 3, ["calls: floppyfmt made a call the tool never makes: execve"]),
    ("execs_itself", "not_a_floppy", 9, ["calls: floppyfmt made a call the tool never makes: execve"]),
    # The same image formats with gap 0x01, set with FDSETPRM and put back.
    ("gap_in_an_image", "format_and_verify_144", 3,
     ["controller: FORMAT TRACK 0 had size code 2, 18 sectors, gap 0x01, fill byte 0xf6; the driver's format has 2,"
      " 18, 0x6c, 0xf6", "calls: floppyfmt made a call the tool never makes: execve",
      "calls: call 3 was FDSETPRM = 0, expected FDFMTBEG"]),
    # access(R_OK): passes where the user may read (the open then fails), fails where the user may only write.
    ("asks_read_permission", "user_may_not_write", 15,
     ["calls: the access test asked for R_OK, not W_OK", "calls: a run refused before formatting made access test"
                                                         " for R_OK = 0"]),
    ("asks_read_permission", "user_may_write_not_read", 16,
     ["calls: the access test asked for R_OK, not W_OK", "calls: a run refused before formatting made access test"
                                                         " for R_OK = -13"]),
    ("busy_for_25_s", "node_held_open", 7,
     ["calls: FDFMTTRK head 0 track 0 was answered EBUSY 1125 times, more than the 101",
      "calls: FDFMTTRK head 0 track 0 was sent again for 25.01 s after its first EBUSY, not 2 s"]),
    ("busy_gives_up_at_once", "node_held_open", 7,
     ["calls: FDFMTTRK head 0 track 0 was given up 0.03 s after its first EBUSY, before 2 s"]),
    ("busy_without_a_pause", "node_held_open", 7,
     ["calls: FDFMTTRK head 0 track 0 was sent again 1.1 ms after an EBUSY, not after a pause of 20 ms",
      "calls: FDFMTTRK head 0 track 0 was answered EBUSY 3039 times"]),
    ("progress_after_head_1", "format_and_verify_144", 3,
     ["calls: 0 writes on standard output between FDFMTTRK head 0 track 0 and FDFMTTRK head 1 track 0, not 1",
      "calls: 1 writes on standard output between FDFMTTRK head 1 track 0 and FDFMTTRK head 0 track 1, not 0"]),
    # Through a pipe whose reader quit: the writes fail, and still count.
    ("progress_after_head_1", "reader_quits_while_formatting", 11,
     ["calls: 0 writes on standard output between FDFMTTRK head 0 track 0 and FDFMTTRK head 1 track 0, not 1"]),
]
# The real build's runs of the same cases, which must pass.
REAL = {"format_and_verify_144": 3, "mounted_disk": 5, "node_held_open": 7, "node_opened_for_a_moment": 8,
        "reader_quits_while_formatting": 11, "setuid_copy": 12, "user_may_not_write": 15,
        "user_may_write_not_read": 16, "drive_b": 2}


class WrongBuilds(unittest.TestCase):
    def wrong_case(self, build, name, n, work):
        """Case N of BUILD's recorded boot; the disks' images were not kept."""
        report = results.parse(recorded(f"wrong/{build}.results.gz"))
        fields = tables.read_scenario(os.path.join(tables.SCENARIOS, name + ".scenario"), kernels.KERNELS)
        fields = {k: v for k, v in fields.items() if not k.startswith("image-after")}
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

    def test_the_real_build_passes_the_same_cases(self):
        with tempfile.TemporaryDirectory() as work:
            for name, n in REAL.items():
                self.assertEqual(judge.judge(self.wrong_case("real", name, n, work), errtext), [], name)

    def test_the_real_busy_wait_is_measured_about_2_s(self):
        with tempfile.TemporaryDirectory() as work:
            case = self.wrong_case("real", "node_held_open", 7, work)
            steps = [s for s in calls.drive_calls(calls.system_calls(case.calls, "i386-static"))[0]
                     if s[0][:2] == ("ioctl", "FDFMTTRK")]
            self.assertTrue(90 <= len(steps) <= calls.BUSY_MOST, len(steps))
            span = steps[-1][2]["end"] - steps[0][2]["end"]
            self.assertTrue(2.0 <= span <= 2.0 + calls.SLACK, span)
            # The same record with the requests after the first second of the wait left out fails.
            first, last = steps[0][2]["end"], steps[-1][2]["end"]

            def kept(line):
                m = TIME.search(line)
                return m is None or not first + 1.0 <= float(m.group(2)) <= last
            cut = "\n".join(line for line in case.calls.split("\n") if kept(line))
            self.assertTrue(any("given up 1.0" in p for p in calls.problems(cut, "i386-static", case.result[1],
                                                                        case.result[2])))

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

    def test_a_qemu_disk_is_unchanged_unless_the_scenario_says_otherwise(self):
        tmp = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, tmp.name)
        tmp.write(b"\xf6" * 1024)
        tmp.close()
        before = b"\xf6" * 1000 + b"\x00" * 24
        for fields, said in [({}, ["24 bytes of drive A's image changed"]), ({"image-after": "written"}, []),
                             ({"emulator": "bochs"}, []), ({"system": "first 1"}, [])]:
            case = cases.Case("x", dict(fields, run="floppyfmt /dev/fd0u1440"), "bookworm-686", "i386-static")
            case.images = {"a": (tmp.name, before)}
            self.assertEqual(judge.image_problems(case), said, fields)

    def test_drive_a_changed_by_a_format_of_drive_b_fails(self):
        old = b"old data " * 100
        case = cases.Case("x", {"image-after": "unchanged", "run": "floppyfmt /dev/fd1u1440"}, "k", "b")
        tmp = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, tmp.name)
        tmp.write(b"\xf6" * 9 + old[9:])
        tmp.close()
        case.images = {"a": (tmp.name, old)}
        self.assertEqual(judge.image_problems(case), ["9 bytes of drive A's image changed"])


class MakedevNodes(unittest.TestCase):
    """The nodes each busybox boot starts with: those Debian's MAKEDEV lists
    for both drives (test_data/makedev_fd0_fd1.txt: MAKEDEV -n -v fd0 fd1
    of makedev 2.3.1-97), in the guest's initramfs with their owners."""

    def recorded(self):
        with open(os.path.join(DATA, "makedev_fd0_fd1.txt")) as f:
            return f.read()

    def test_the_recorded_list_gives_every_node_with_its_number_and_owner(self):
        nodes = initramfs.read_makedev_list(0, self.recorded(), "")
        self.assertEqual(len(nodes), 64)
        self.assertIn(("fd0u1440", 2, 28, 0, 25, 0o660), nodes)
        self.assertIn(("fd1u1600", 2, 125, 0, 25, 0o660), nodes)
        self.assertEqual(nodes[0], ("fd0", 2, 0, 0, 25, 0o660))

    def test_a_list_that_is_not_one_of_nodes_the_guest_can_make_stops_the_suite(self):
        good = self.recorded()
        udev = "/run/udev or .udevdb or .udev presence implies active udev.  Aborting MAKEDEV invocation.\n"
        for status, out, err in [(1, good, ""), (0, good, "MAKEDEV: oops\n"), (0, "", ""), (0, udev, ""),
                                 (0, good + udev, ""), (0, good.replace("root:floppy", "root:nogroup", 1), ""),
                                 (0, good.replace("\tb 2", "\tc 2", 1), "")]:
            with self.assertRaises(SystemExit, msg=(status, out[-80:], err)) as caught:
                initramfs.read_makedev_list(status, out, err)
            self.assertIn("MAKEDEV -n -v fd0 fd1 gave status", str(caught.exception))

    def test_debians_makedev_lists_the_recorded_nodes_where_it_is_fetched(self):
        fetched = glob.glob(os.path.join(archive.CACHE, f"userland-*-makedev-{archive.MAKEDEV_SUITE}", "MAKEDEV"))
        if not fetched:
            self.skipTest("MAKEDEV not fetched")
        makedev = fetched[0]
        self.assertEqual(initramfs.makedev_list(makedev), initramfs.read_makedev_list(0, self.recorded(), ""))

    def test_each_node_goes_into_the_initramfs_as_a_block_device_of_its_owner(self):
        with mock.patch.object(initramfs, "makedev_list", return_value=[("fd0u1440", 2, 28, 0, 25, 0o660)]):
            data = bootimage_initramfs.cpio_newc(initramfs.makedev_entries("MAKEDEV"))
        at = data.index(b"makedev/fd0u1440\0") - 110
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, uid, gid, rdev = fields[1], fields[2], fields[3], fields[9:11]
        self.assertEqual((oct(mode), uid, gid, rdev), (oct(0o060660), 0, 25, [2, 28]))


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
        # The rescue image's kernel has APM alone: the BIOS writes to Bochs's shutdown port.
        apm = "Bochs is exiting with the following message:\n[UNMAP ] Shutdown port: shutdown requested\n"
        self.assertEqual(boots.boot_problems(self.report(), "", 1, "", "bochs", apm), [])
        self.assertTrue(boots.boot_problems(self.report(), "", 1, "", "bochs", "[CPU0 ] triple fault\n"))
        self.assertTrue(boots.boot_problems(self.report(), "", -11, "", "bochs", "[CPU0 ] triple fault\n"))

    def test_a_killed_boot_or_a_missing_end_fails_the_boot(self):
        self.assertIn("killed after 300 s", boots.boot_problems(self.report(), "", None, "killed after 300 s"))
        no_end = Results.GOOD.replace(b"END\n", b"")
        self.assertIn("the guest never finished (no END; see the console)",
                      boots.boot_problems(self.report(no_end), "", 0, ""))

    def test_a_boot_that_never_finished_shows_the_consoles_last_lines(self):
        no_end = Results.GOOD.replace(b"END\n", b"")
        console = "".join(f"line {n}\r\n" for n in range(40)) + "\n[    0.056000] Kernel panic - not syncing\n"
        problems = boots.boot_problems(self.report(no_end), console, 0, "")
        [tail] = [p for p in problems if p.startswith("the console ended:")]
        lines = tail.split("\n      ")[1:]
        self.assertEqual(len(lines), boots.CONSOLE_TAIL)
        self.assertEqual(lines[-1], "[    0.056000] Kernel panic - not syncing")
        self.assertFalse(any(p.startswith("the console ended:") for p in boots.boot_problems(self.report(), console, 0,
                                                                                             "")))

    def test_a_panic_fails_the_boot_by_its_name_first(self):
        # The lines of a boot on 2 loaded cores whose kernel missed the
        # timer's ticks in its check at boot, as far as they were kept.
        console = recorded("timer_check_panic.console", "r")
        no_end = Results.GOOD.replace(b"END\n", b"").replace(b"DMESG ", b"X ").split(b"\n")
        report = self.report(b"".join(line + b"\n" for line in no_end if not line.startswith(b"X ") and line))
        problems = boots.boot_problems(report, console, 0, "")
        self.assertEqual(problems[0], "the kernel panicked: IO-APIC + timer doesn't work!  Boot with apic=debug "
                                      "and send a report.  Then try booting with the 'noapic' option.")
        self.assertIn("the guest never finished (no END; see the console)", problems)
        self.assertIsNone(results.kernel_panic(recorded("boot.console", "r")))

    def with_dmesg(self, log):
        return self.report(Results.GOOD.replace(base64.b64encode(b"[0.0] Linux\n"), base64.b64encode(log)))

    def test_the_drivers_timeout_under_load_is_told_apart_and_nothing_else_is(self):
        # The kernel's log of a sid-amd64 boot on 2 cores shared with 2
        # CPU-bound workers: the driver's timeout work talking to the
        # controller when its late interrupt came.
        race = recorded("driver_timeout_race.dmesg")
        problems = boots.boot_problems(self.with_dmesg(race), "", 0, "")
        self.assertEqual(len(problems), 1)
        self.assertTrue(problems[0].startswith(boots.LOAD_RACE + ":"), problems[0])
        # The same warning without the driver's timeout, or with any other
        # trouble beside it, is the kernel's trouble as ever.
        for log in (race.replace(b"Workqueue: floppy fd_timer_workfn [floppy]", b""),
                    race + b"[   71.0] BUG: unable to handle page fault for address: 0000000000000008\n",
                    race.replace(b" [floppy]\n", b"\n")):
            [problem] = boots.boot_problems(self.with_dmesg(log), "", 0, "")
            self.assertTrue(problem.startswith("the kernel told of trouble:"), problem)

    def test_an_oops_in_the_drivers_timeout_that_hangs_the_guest_is_the_same_race(self):
        # The console of a sid-amd64 boot on 2 loaded cores: the driver's
        # timeout work dereferenced NULL in start_motor, and the guest fell
        # silent until the host's watch killed it.
        oops = recorded("driver_timeout_oops.console", "r")
        no_end = results.parse(Results.GOOD.split(b"DMESG ")[0])
        note = "killed after 335 s: the guest said nothing for 195 s"
        problems = boots.boot_problems(no_end, oops, None, note)
        self.assertEqual(problems[0], note)
        self.assertTrue(any(p.startswith(boots.LOAD_RACE + ":") for p in problems), problems)
        case = cases.Case("stopped_while_formatting_only", {"run": "x"}, "sid-amd64", "static")
        self.assertTrue(boots.load_race_alone(case, [f"boot: {p}" for p in problems] + ["timeout after 90 s"],
                                              problems))
        # A panic beside it is no such race.
        panicked = oops + "[   48.3] Kernel panic - not syncing: Fatal exception\n"
        problems = boots.boot_problems(no_end, panicked, None, note)
        self.assertFalse(boots.load_race_alone(case, [f"boot: {p}" for p in problems], problems))

    def test_only_a_busybox_boots_first_run_goes_again_for_the_drivers_timeout(self):
        race = boots.boot_problems(self.with_dmesg(recorded("driver_timeout_race.dmesg")), "", 0, "")
        case = cases.Case("format_only", {"run": "x"}, "sid-amd64", "i386-static")
        self.assertTrue(boots.load_race_alone(case, [f"boot: {race[0]}"], race))
        # The whole boot goes again, a case's own failure too: a fault of the
        # tool's shows again there; any other trouble of the boot's does not.
        self.assertTrue(boots.load_race_alone(case, [f"boot: {race[0]}", "status 1, expected 0"], race))
        self.assertFalse(boots.load_race_alone(case, [f"boot: {race[0]}"], race + ["BOOT MAKEDEV failed: x"]))
        self.assertFalse(boots.load_race_alone(case, [], race))
        case.second_run = True
        self.assertFalse(boots.load_race_alone(case, [f"boot: {race[0]}"], race))
        system_case = cases.Case("system_install", {"run": "x", "system": "first 1"}, "bookworm-686", "i386-static")
        self.assertFalse(boots.load_race_alone(system_case, [f"boot: {race[0]}"], race))

    def test_every_guest_kernel_skips_the_timer_check(self):
        qemu = emulators.qemu_command("i386", "/k", "/initrd", [("144", None, False)], "/w")
        system = emulators.qemu_command("amd64", "/k", "/initrd", [("144", None, False)], "/w", root_image="/r")
        for cmd in (qemu, system):
            self.assertLessEqual({"no_timer_check", "cryptomgr.notests"}, set(cmd[cmd.index("-append") + 1].split()))
        made = []
        with tempfile.TemporaryDirectory() as work, \
                mock.patch.object(emulators.bootimage_iso, "make_iso", lambda *a, **_: made.append(a)):
            for name in ("vmlinuz", "initrd"):
                open(os.path.join(work, name), "w").close()
            emulators.bochs_command(work, work, os.path.join(work, "initrd"), [("144", "/a.img", False)])
        self.assertLessEqual({"no_timer_check", "cryptomgr.notests"}, set(made[0][2].split()))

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

    def test_a_drive_that_has_held_a_disk_holds_one_for_the_rest_of_its_boot(self):
        scenarios = tables.all_scenarios(kernels.KERNELS)
        selected = [c for c in cases.select_cases(scenarios, kernels.KERNELS) if c.system is None]
        for jobs in (1, 4, 30):
            planned = boots.plan_boots(selected, jobs)
            self.assertEqual(sorted(id(c) for b in planned for c in b), sorted(id(c) for c in selected))
            for boot in planned:
                self.assertEqual(len({boots.boot_key(c) for c in boot}), 1, [c.label for c in boot])
                for before, after in zip(boot, boot[1:]):
                    self.assertLessEqual(boots.full_drives(before), boots.full_drives(after),
                                         [c.label for c in boot])
            # No two Bochs boots, each of which keeps a core busy, in a row.
            kinds = "".join(b[0].emulator[0] for b in planned)
            self.assertNotIn("bb", kinds)
            self.assertEqual(kinds.count("b"), 7)
        # A run that gives way boots once for each kernel, build and pair of
        # drives: the mutation test's on bookworm-686 twice (the 1.44 MB
        # drive, and drive_b with a drive B).
        mutation = [c for c in cases.select_cases(scenarios, kernels.KERNELS,
                                                  "^(" + "|".join(wrong_builds_fail.CASES) + ")$", "bookworm-686")]
        self.assertEqual(sorted(len(b) for b in boots.plan_boots(mutation, 1, fewest=True)), [1, len(mutation) - 1])
        # The empty drive's cases share the boot of the disks' cases.
        amd64 = [b for b in boots.plan_boots(selected, 4) if b[0].kernel == "bookworm-amd64" and
                 b[0].build == "static"]
        self.assertEqual([len(b) for b in amd64], [24])
        self.assertEqual({c.name for c in amd64[0][:2]}, {"no_medium_autodetect_node", "no_medium_fixed_node"})
        # Cases of a drive B's disk beside an empty drive A, then beside a
        # disk in A; never one with drive B empty again after it held one.
        a_then_b, b_then_a = (cases.Case(name, dict(fields, plants=()), "bookworm-686", "i386-static")
                              for name, fields in (("b_only", {"drive": "144", "medium": "none", "drive-b": "144",
                                                               "medium-b": "1474560 f6"}),
                                                   ("a_only", {"drive": "144", "medium": "1474560 f6",
                                                               "drive-b": "144", "medium-b": "none"})))
        both = cases.Case("both", dict(a_then_b.fields, medium="1474560 f6"), "bookworm-686", "i386-static")
        planned = boots.plan_boots([both, b_then_a, a_then_b], 1)
        self.assertEqual(sorted([c.name for c in b] for b in planned), [["a_only"], ["b_only", "both"]])

    def test_a_missing_emulator_skips_only_what_needs_it(self):
        scenarios = tables.all_scenarios(kernels.KERNELS)
        selected = cases.select_cases(scenarios, kernels.KERNELS, kernel_patterns="bookworm-686")
        with mock.patch.object(boots.shutil, "which", lambda tool: None if tool == "bochs" else "/usr/bin/" + tool):
            missing = boots.missing_tools(selected)
        self.assertTrue(missing)
        self.assertTrue(all(c.emulator == "bochs" for c in missing))
        self.assertTrue(all(ts == ["bochs"] for ts in missing.values()))


# A guest as the host's watch sees it: a shell that writes its results
# channel line by line.
TALKS_SLOWLY = "echo 'BOOT ready' >>$0; for n in 1 2 3 4 5 6 7 8; do sleep 0.3; echo CASE $n >>$0; done"
FALLS_SILENT = "echo 'BOOT ready' >>$0; echo 'CASE 0 STATUS fail' >>$0; sleep 60"
NEVER_SPEAKS = "sleep 60"


class ErrorTexts(unittest.TestCase):
    def test_a_build_the_machine_cannot_run_gives_its_texts_through_the_user_mode_emulator(self):
        # (ELF machine of the build's helper, architectures the machine runs, command run)
        for machine, runs, command in ((62, ("amd64", "i386"), []), (3, ("amd64", "i386"), []),
                                       (3, ("i386",), []), (62, ("i386",), ["qemu-x86_64-static"])):
            with self.subTest(machine=machine, runs=runs), tempfile.TemporaryDirectory() as build:
                helper = os.path.join(build, "tests", "vm", "guest", "errtext")
                os.makedirs(os.path.dirname(helper))
                with open(helper, "wb") as f:
                    f.write(b"\x7fELF" + bytes(14) + machine.to_bytes(2, "little") + bytes(44))
                ran = []

                def run(cmd, **_):
                    ran.append(cmd)
                    return mock.Mock(stdout="Resource busy\n", returncode=0)
                with mock.patch.object(boots.system, "host_runs", lambda arch: arch in runs), \
                        mock.patch.object(boots.subprocess, "run", run):
                    self.assertEqual(boots.errtext_for(build)("EBUSY"), "Resource busy")
                self.assertEqual(ran, [command + [helper, str(errno.EBUSY)]])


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


class Slots(unittest.TestCase):
    """Every run of the rig on the machine shares one count of boots."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        patch = mock.patch.object(slots, "POLL", 0.02)
        patch.start()
        self.addCleanup(patch.stop)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.folder)

    def boot(self, pool, name, order, hold=0.0):
        import threading
        import time

        def body():
            with pool.slot():
                order.append(name)
                time.sleep(hold)
            order.append(name + " done")
        thread = threading.Thread(target=body)
        thread.start()
        return thread

    def test_two_runs_share_one_count(self):
        import time
        order = []
        suite, other = slots.Pool(self.folder, 1), slots.Pool(self.folder, 1)
        first = self.boot(suite, "a", order, hold=0.3)
        time.sleep(0.1)
        second = self.boot(other, "b", order)
        first.join()
        second.join()
        self.assertEqual(order, ["a", "a done", "b", "b done"])

    def test_a_run_that_gives_way_waits_while_another_has_boots_to_start(self):
        import time
        order = []
        suite = slots.Pool(self.folder, 1, boots=2)
        mutation = slots.Pool(self.folder, 1, give_way=True, boots=1)
        first = self.boot(suite, "suite 1", order, hold=0.3)
        time.sleep(0.1)
        waits = self.boot(mutation, "mutation", order)
        time.sleep(0.1)
        # The suite's next boot asks later than the mutation test's, and
        # still comes first; once the suite has no boot left to start, the
        # mutation test's goes.
        second = self.boot(suite, "suite 2", order, hold=0.2)
        for t in (first, second, waits):
            t.join()
        self.assertEqual(order, ["suite 1", "suite 1 done", "suite 2", "suite 2 done", "mutation", "mutation done"])

    def test_a_run_that_gives_way_takes_a_free_slot_beside_a_run(self):
        order = []
        suite = slots.Pool(self.folder, 2, boots=1)
        mutation = slots.Pool(self.folder, 2, give_way=True, boots=1)
        with suite.slot():
            # the suite has started its last boot: the second slot is free
            self.boot(mutation, "mutation", order).join(timeout=5)
        self.assertEqual(order, ["mutation", "mutation done"])

    def test_work_that_gives_way_waits_until_the_suite_has_started_its_boots(self):
        import threading
        import time
        suite = slots.Pool(self.folder, 1, boots=1)  # told at its start, before it counts its boots
        done = threading.Event()
        waiter = threading.Thread(target=lambda: (slots.Pool(self.folder, 1, give_way=True).wait_for_others(),
                                                  done.set()))
        waiter.start()
        time.sleep(0.2)
        self.assertFalse(done.is_set())
        suite.expect(2)
        with suite.slot():
            pass
        time.sleep(0.2)
        self.assertFalse(done.is_set())  # one boot still to start
        with suite.slot():
            self.assertTrue(done.wait(timeout=5))
        waiter.join()

    def test_a_run_that_dies_frees_its_slots(self):
        import subprocess
        import time
        holder = subprocess.Popen([sys.executable, "-c", "import sys, time; sys.path.insert(0, sys.argv[1]); "
                                   "import slots; held = slots.Pool(sys.argv[2], 1).slot(); held.__enter__(); "
                                   "print('in', flush=True); time.sleep(60)", HERE, self.folder],
                                  stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "in\n")
        order = []
        waits = self.boot(slots.Pool(self.folder, 1), "after", order)
        time.sleep(0.2)
        self.assertEqual(order, [])
        holder.kill()
        holder.wait()
        holder.stdout.close()
        waits.join(timeout=5)
        self.assertEqual(order, ["after", "after done"])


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
        self.assertEqual(len(tables.read_kernels()), 7)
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
        self.assertEqual(tables.read_kernels(self.write("k.table", "k1 bookworm linux-image-686:i386 i386 "
                                                                   "i386-static every -\n"))["k1"]["system"], None)
        for line, said in [("i386-statc every -", "unknown build 'i386-statc'"),
                           ("i386-static every", "expected 7 words, not 6"),
                           ("i386-static every static", "the system's build 'static' is not one of"),
                           ("i386-static every i386-statc", "the system's build 'i386-statc' is not one of"),
                           ("i386-static every i386-static/upstart", "unknown init 'upstart'"),
                           ("i386-static system -", "a kernel that runs the system scenarios alone has no system")]:
            path = self.write("k.table", f"k1 bookworm linux-image-686:i386 i386 {line}\n")
            with self.assertRaises(SystemExit) as stop:
                tables.read_kernels(path)
            self.assertIn(f"{path}:1: {said}", str(stop.exception))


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


    def test_the_run_is_shown_whole_however_the_console_is_read(self):
        console = ("[    1.0] kernel\n=== floppyfmt /dev/fd0u1440\nFORMATING START\nVerifying ...   0\b\b\b"
                   "  1\b\b\bdone\n=== exit status 0\n[    9.0] reboot: Power down\n")
        shown = console[console.index("=== floppyfmt"):console.index("=== exit status 0\n") + 18]
        for size in range(1, len(console) + 1):
            with self.subTest(size=size):
                state, out = {"held": "", "mark": False, "end": False}, ""
                chunks = [console[i:i + size] for i in range(0, len(console), size)]
                for chunk in chunks:
                    out += demo.follow(state, chunk, False)
                out += demo.follow(state, "", True)
                self.assertEqual(out, shown)
        # A console cut off inside the END line is shown to its end.
        state = {"held": "", "mark": False, "end": False}
        out = demo.follow(state, console[:console.index("exit status") + 6], False) + demo.follow(state, "", True)
        self.assertEqual(out, shown[:shown.index("exit status") + 6])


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


class BochsVersions(unittest.TestCase):
    """Bochs 2.7 and 3.0 write the marks in their own words; one case's
    record comes out of both logs."""
    VERSIONS = ("2.7", "3.0")

    def record(self, log, ids=(0, 1)):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "bochs.log"), "w") as f:
                f.write(log)
            fields = tables.read_scenario(os.path.join(tables.SCENARIOS, "bochs_format_and_verify.scenario"),
                                          kernels.KERNELS)
            found = []
            for n in ids:
                case = cases.Case("bochs_format_and_verify", fields, "bookworm-686", "i386-static")
                case.id = n
                found.append(case)
            emulators.bochs_records(work, found)
            texts = []
            for case in found:
                if case.trace is None:
                    texts.append(None)
                    continue
                with open(case.trace) as f:
                    texts.append(f.read())
            return texts, found

    def test_each_versions_log_gives_the_same_record_which_judges_clean(self):
        whole = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80}", errtext).encode()
        printed = cases.expand("{summary 2 80 18 2880}{format-until 2}", errtext).encode()
        records = {}
        for version in self.VERSIONS:
            with self.subTest(version=version):
                (text, other), _ = self.record(recorded(f"bochs_{version}_format_and_verify.log.gz", "rt"))
                self.assertIsNone(other)  # the next case's marks are not in the excerpt
                formats = [op for op in controller.operations(text) if op[0] == "format"]
                self.assertEqual(formats, [("format", 0, 0, 0, 18), ("format", 0, 0, 1, 18), ("format", 0, 1, 0, 18),
                                           ("format", 0, 1, 1, 18)])
                self.assertEqual(controller.problems(text, whole, 0, complete=False, printed=printed), [])
                self.assertTrue(controller.problems(edit_formats(text, drop={2}), whole, 0, complete=False,
                                                    printed=printed))
                records[version] = text
        self.assertEqual(records["2.7"], records["3.0"])
        # Only what the driver wrote between the marks: the write after the end mark is left out.
        self.assertTrue(records["3.0"].endswith("fdc_ioport_write write reg 0x02 val 0x0c\n"))

    def test_marks_in_words_of_neither_version_leave_no_record(self):
        for version in self.VERSIONS:
            log = recorded(f"bochs_{version}_format_and_verify.log.gz", "rt")
            for wrong in ("8-bit write to 02ee", "8-bit write to port 02ef", "8-bit read from 02ef"):
                with self.subTest(version=version, wrong=wrong):
                    texts, found = self.record(log.replace("8-bit write to 02ef", wrong))
                    self.assertEqual(texts, [None, None])
                    self.assertEqual(judge.record_problems(found[0], errtext),
                                     ["no record of the floppy controller was kept for this case"])


class PackageLists(unittest.TestCase):
    """The rig's private apt: which suites it reads, when it reads their
    lists again, and what it says of a package it cannot find."""

    def lists(self, names):
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        for name in names:
            open(os.path.join(folder, name), "w").close()
        return folder

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_suite_lacking_the_list_of_an_architecture_is_missing(self):
        d = "deb.archive.org_debian_dists_"
        folder = self.lists([d + "sid_InRelease", d + "sid_main_binary-amd64_Packages.lz4",
                             d + "sid_main_binary-i386_Packages", d + "trixie_InRelease",
                             d + "trixie_main_binary-amd64_Packages.lz4", d + "bullseye_InRelease",
                             d + "bookworm-updates_main_binary-amd64_Packages.lz4",
                             d + "bookworm-updates_main_binary-i386_Packages.lz4",
                             d + "bookworm_main_binary-i386_Packages.diff_Index", "lock"])
        self.assertEqual(archive.suites_without_lists(folder, ["bookworm", "bullseye", "sid", "trixie"],
                                                      ["amd64", "i386"]), ["bookworm", "bullseye", "trixie"])
        self.assertEqual(archive.suites_without_lists(folder, ["sid", "trixie"], ["amd64"]), [])
        self.assertEqual(archive.suites_without_lists(self.lists([]), ["sid"], ["amd64"]), ["sid"])

    def test_makedev_comes_from_debian_12_through_the_private_apt_on_a_debian_13_machine(self):
        with mock.patch.object(archive, "machine_suite", return_value="trixie"):
            self.assertIn(archive.MAKEDEV_SUITE, archive.private_suites())
            self.assertNotIn("trixie", archive.private_suites())
        # Debian 12's own apt has it; the private sources hold every other suite.
        with mock.patch.object(archive, "machine_suite", return_value="bookworm"):
            self.assertEqual(archive.private_suites(), ["bullseye", "sid", "trixie"])

    def test_every_kernels_suite_is_one_the_private_apt_reads(self):
        self.assertLessEqual({k["suite"] for k in kernels.KERNELS.values()}, set(archive.SUITES))

    def test_the_guests_other_architecture_is_added_to_the_machine_never_its_own(self):
        # (machine's architectures, lists of the machine's suite present, added, updated)
        for archs, present, added, updated in (
                (["amd64"], [], ["i386"], True),
                (["amd64", "i386"], ["amd64", "i386"], [], False),
                (["i386"], ["i386"], ["amd64"], True),
                (["i386", "amd64"], ["i386"], [], True),
                (["i386", "amd64"], ["i386", "amd64"], [], False)):
            with self.subTest(archs=archs, present=present):
                lists = self.lists([f"x_debian_dists_bookworm_main_binary-{a}_Packages" for a in present])
                commands = []
                with mock.patch.object(archive, "architectures", return_value=archs), \
                        mock.patch.object(archive, "machine_suite", return_value="bookworm"), \
                        mock.patch.object(archive, "lists_folder", return_value=lists), \
                        mock.patch.object(archive.subprocess, "run",
                                          lambda c, **_: commands.append(c) or mock.Mock(returncode=0)):
                    kernels.ensure_guest_lists()
                self.assertEqual([c[2] for c in commands if c[:2] == ["dpkg", "--add-architecture"]], added)
                self.assertEqual(any("update" in c for c in commands), updated)

    def private_apt(self, present, fetched=("bookworm", "bullseye", "sid")):
        """Runs private_apt on a cache whose lists hold the suites PRESENT,
        where an update brings those FETCHED; returns whether it updated."""
        cache = tempfile.mkdtemp(dir=self.tmp.name)
        suites = ["bookworm", "bullseye", "sid"]
        lists = os.path.join(cache, "apt", "lists")
        os.makedirs(lists)
        with open(os.path.join(cache, "apt", "sources.list"), "w") as f:
            f.write("".join(f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://x/debian {s} main\n"
                            for s in suites))
        def bring(suites):
            for s in suites:
                for arch in ("amd64", "i386"):
                    open(os.path.join(lists, f"x_debian_dists_{s}_main_binary-{arch}_Packages"), "w").close()
        bring(present)
        updates = []

        def run(command, **_):
            if "update" in command:
                updates.append(command)
                bring(fetched)
            return mock.Mock(returncode=0)
        with mock.patch.object(archive, "CACHE", cache), mock.patch.object(archive, "machine_suite",
                                                                             return_value="trixie"), \
                mock.patch.object(archive.debian, "machine_archive", return_value="http://x/debian"), \
                mock.patch.object(archive, "architectures", return_value=["amd64", "i386"]), \
                mock.patch.object(archive.subprocess, "run", run), mock.patch.object(archive, "log"):
            archive.private_apt.__wrapped__()
        return bool(updates)

    def test_the_private_apt_reads_the_lists_again_where_a_suite_lacks_them(self):
        self.assertFalse(self.private_apt(["bookworm", "bullseye", "sid"]))
        self.assertTrue(self.private_apt(["bookworm", "bullseye"]))
        self.assertTrue(self.private_apt([]))
        with self.assertRaises(SystemExit) as stop:
            self.private_apt(["bookworm", "bullseye"], fetched=["bookworm", "bullseye"])
        self.assertIn("no package lists of sid", str(stop.exception))

    def test_a_package_not_found_names_the_suite_the_lists_read_and_what_to_do(self):
        folder = self.lists(["x_debian_dists_sid_InRelease", "x_debian_dists_sid_main_binary-i386_Packages.lz4",
                             "x_debian_dists_trixie_main_binary-amd64_Packages.lz4"])
        text = archive.not_found("kernel package for linux-image-amd64:amd64", "sid",
                                 ["-o", f"Dir::State::Lists={folder}"])
        for part in ("linux-image-amd64:amd64", " sid ", "the private apt", folder,
                     "x_debian_dists_sid_main_binary-i386_Packages.lz4", "vmtest.py fetch --refresh"):
            self.assertIn(part, text)
        self.assertNotIn("trixie", text)
        text = archive.not_found("makedev", "bookworm", ["-o", f"Dir::State::Lists={folder}"])
        self.assertIn("no package list of bookworm", text)


class RescueKernelConfig(unittest.TestCase):
    """The rescue kernel's fragment on tinyconfig, and the check of what
    olddefconfig made of it."""

    FRAGMENT = "# why\nCONFIG_M486SX=y\n# CONFIG_PCI is not set\nCONFIG_PHYSICAL_START=0x100000\n"

    def test_the_fragment_takes_the_place_of_the_base_settings(self):
        base = "CONFIG_M686=y\nCONFIG_M486SX=n\nCONFIG_PCI=y\nCONFIG_PHYSICAL_START=0x1000000\nCONFIG_TTY=y\n"
        got = rescue_kernel.settings(rescue_kernel.merged(base, self.FRAGMENT))
        self.assertEqual(got, {"CONFIG_M686": "y", "CONFIG_TTY": "y", "CONFIG_M486SX": "y", "CONFIG_PCI": "n",
                               "CONFIG_PHYSICAL_START": "0x100000"})

    def test_a_setting_olddefconfig_dropped_or_changed_is_named(self):
        held = "CONFIG_M486SX=y\n# CONFIG_PCI is not set\nCONFIG_PHYSICAL_START=0x100000\nCONFIG_TTY=y\n"
        self.assertEqual(rescue_kernel.dropped(self.FRAGMENT, held), [])
        for name, final, lost in (
                ("dropped", held.replace("CONFIG_M486SX=y\n", ""), ("CONFIG_M486SX", "y", "n")),
                ("set where it should not be", held.replace("# CONFIG_PCI is not set", "CONFIG_PCI=y"),
                 ("CONFIG_PCI", "n", "y")),
                ("another value", held.replace("0x100000", "0x1000000"),
                 ("CONFIG_PHYSICAL_START", "0x100000", "0x1000000"))):
            with self.subTest(name):
                self.assertEqual(rescue_kernel.dropped(self.FRAGMENT, final), [lost])


class RescueImage(unittest.TestCase):
    """The judging of the rescue image's boots, on a recorded QEMU boot
    from a CD with two drives and a hard disk: floppyfmt formatted and read
    back drive A, then drive B, whose disk holds a wrong byte in its last
    sector, then mkfs.fat made a file system on drive A's disk; at its end
    keyboard listed the layouts, and keyboard de and German keys were typed
    on the PC's own keyboard."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.console = recorded("rescue_qemu_cd.console.gz")
        self.trace = recorded("rescue_qemu_cd.trace.gz", "rt")
        self.trace_b = recorded("rescue_qemu_cd_drive_b.trace.gz", "rt")
        self.disk = os.path.join(self.tmp.name, "floppy0.img")
        with open(self.disk, "wb") as f:
            f.write(recorded("rescue_qemu_cd_after_mkfs_fat.img.gz"))
        with open(os.path.join(self.tmp.name, "hard-disk.img"), "wb") as f:
            f.write(b"the PC's own disk")
        self.screen = self.screendump("rescue_qemu_cd.screen.ppm.gz")
        self.keyboard_screen = self.screendump("rescue_qemu_cd_keyboard_de.screen.ppm.gz")

    def tearDown(self):
        self.tmp.cleanup()

    def screendump(self, name):
        path = os.path.join(self.tmp.name, name.removesuffix(".gz"))
        with open(path, "wb") as f:
            f.write(recorded(name))
        return path

    def problems(self, check, console=None, trace=None, screendump=None, keyboard_screen=None):
        seen = dict(rescue.transcript(self.console if console is None else console), floppies=[("144", self.disk)],
                    work=self.tmp.name, screen=screendump or self.screen,
                    **{"keyboard screen": keyboard_screen or self.keyboard_screen,
                       "hard disk": rescue.sha256(os.path.join(self.tmp.name, "hard-disk.img")),
                       f"record {rescue.RUN}": self.trace if trace is None else trace,
                       f"record {rescue.RUN_B}": self.trace_b})
        return rescue.check_problems("qemu_cd", check, seen)

    def test_a_boot_that_hangs_ends_at_its_processor_or_its_wall_limit(self):
        console = rescue.Console()
        try:
            for name, program, cpu, wall in (("spinning", "while True: pass", 0.5, 60),
                                              ("idle", "import time; time.sleep(60)", 0.5, 1.5)):
                with self.subTest(name):
                    proc = subprocess.Popen([sys.executable, "-c", program])
                    try:
                        started = time.monotonic()
                        self.assertIsNone(console.read_until(re.escape(rescue.PROMPT), wall, proc, cpu))
                        self.assertLess(time.monotonic() - started, 20)
                    finally:
                        proc.kill()
                        proc.wait()
        finally:
            console.close()
        self.assertEqual(limits.rescue_prompt("qemu_cd"),
                         (limits.limit("rescue qemu_cd prompt"), limits.limit("rescue qemu_cd prompt") * 4))
        for boot in rescue.BOOTS:
            with self.subTest(boot):
                self.assertGreater(limits.rescue_prompt(boot)[0], 0)

    def test_the_screen_reads_back_as_the_text_it_shows(self):
        with open(self.screen, "rb") as f:
            rows = screen.text_of(f.read(), screen.vga_font())
        self.assertEqual(len(rows), 25)
        self.assertIn("Floppy drive(s): fd0 is 1.44M, fd1 is 1.2M", rows)
        self.assertIn("Format a disk and read it all back:  floppyfmt /dev/fd0u1440", rows)
        with open(self.keyboard_screen, "rb") as f:
            rows = screen.text_of(f.read(), screen.vga_font())
        self.assertEqual(rows[-5:-1], ["floppyfmt-rescue# keyboard de", "The PC's keyboard has the German layout now.",
                                       "floppyfmt-rescue# echo zyöäüß-/Ö", "zyöäüß-/Ö"])

    def test_a_kernel_line_on_either_console_fails(self):
        # Debian's kernel, recorded: its unpacker's KASLR lines stand above the help.
        debian_screen = self.screendump("rescue_qemu_cd_debian_kernel.screen.ppm.gz")
        said = self.problems("screen_shows_no_kernel_line", screendump=debian_screen)
        self.assertTrue(any("Physical KASLR disabled: no suitable memory region!" in p for p in said), said)
        help_at = self.console.index(b"floppyfmt rescue ")
        for name, console in (
                ("above the help", self.console[:help_at] + b"Invalid physical address chosen!\r\n"
                 + self.console[help_at:]),
                ("inside the help", self.console.replace(b"No hard disk is mounted or touched.\r\n",
                                                         b"No hard disk is mounted or touched.\r\nfloppy0: "
                                                         b"no floppy controllers found\r\n", 1))):
            with self.subTest(name):
                self.assertNotEqual(self.problems("serial_shows_no_kernel_line", console), [])
        help_lines = ["floppyfmt rescue 1.0.0: formats", "", "Power off: poweroff"]
        shown = ["SeaBIOS (version 1.16.2)", "ISOLINUX 6.04", ""] + help_lines + ["floppyfmt-rescue# _"]
        self.assertEqual(screen.problems(shown + [""] * 18, help_lines, "floppyfmt-rescue# "), [])
        for name, rows in (
                ("above the help", ["block device autoloading is deprecated"] + shown),
                ("inside a run, below the prompt", shown + ["I/O error, dev fd0, sector 0"]),
                ("a help line changed", [r.replace("Power off", "Power  off") for r in shown]),
                ("no prompt after the help", shown[:-1])):
            with self.subTest(name):
                self.assertNotEqual(screen.problems(rows + [""] * (25 - len(rows)), help_lines,
                                                    "floppyfmt-rescue# "), [])

    def test_the_boots_hold_each_medium_at_its_stated_minimum(self):
        # The media's MINIMUM is what the kernel's start and the boot
        # loader tell a short PC; the smallest boots must be that, and the
        # short ones a MiB under it.
        for machine, medium in (("floppy", "floppy"), ("bochs floppy", "floppy"), ("cd", "CD"), ("stick", "CD"),
                                ("bochs cd", "CD")):
            with self.subTest(machine):
                self.assertEqual(rescue.SMALLEST[machine]["memory"], make_image.MINIMUM[medium])
        self.assertIn(f" rescue_memory={make_image.MINIMUM['floppy']}", make_image.FLOPPY_APPEND)
        self.assertIn(f" rescue_memory={make_image.MINIMUM['CD']}", make_image.CD_APPEND)
        self.assertEqual(rescue.BOOTS["qemu_floppy_short"]["memory"], make_image.MINIMUM["floppy"] - 1)
        self.assertEqual(rescue.BOOTS["qemu_cd_short"]["memory"], make_image.MINIMUM["CD"] - 1)
        self.assertEqual(make_image.lowmem_lines("floppy") + ["boot:"], rescue.SHORT["floppy no room"])

    def test_a_machine_short_of_memory_must_be_told_so_on_its_screen(self):
        # Recorded: the boot floppy with 5 MiB (the kernel's start speaks)
        # and with 4 (its boot loader does).
        short = self.screendump("rescue_qemu_floppy_short.screen.ppm.gz")
        no_room = self.screendump("rescue_qemu_floppy_no_room.screen.ppm.gz")
        for name, path, lines in (("5 MiB", short, rescue.SHORT["floppy"]),
                                  ("4 MiB", no_room, rescue.SHORT["floppy no room"])):
            with self.subTest(name):
                self.assertEqual(rescue.short_problems(path, lines), [])
        wrong_figure = [rescue.SHORT["floppy"][0].replace("at least 6", "at least 5")] + rescue.SHORT["floppy"][1:]
        for name, path, lines in (("the other words", short, rescue.SHORT["floppy no room"]),
                                  ("a wrong figure", short, wrong_figure),
                                  ("a line of them missing", no_room, rescue.SHORT["floppy no room"] + ["Press"]),
                                  ("a shell's screen", self.screen, rescue.SHORT["floppy"])):
            with self.subTest(name):
                self.assertNotEqual(rescue.short_problems(path, lines), [])

    def test_the_recorded_boot_passes_every_check(self):
        if shutil.which("fsck.fat") is None:
            self.skipTest("no fsck.fat (dosfstools)")
        for check in rescue.BOOTS["qemu_cd"]["checks"]:
            with self.subTest(check=check):
                self.assertEqual(self.problems(check), [])

    def test_a_line_the_tty_echoed_ahead_is_read_as_the_line_it_is(self):
        # Seen: the tty echoed a line typed while the run before was ending, then the shell showed it.
        text = (b"floppyfmt-rescue# echo B''EGIN; mkfs.fat /dev/fd0u1440; echo E''NDfloppyfmt-rescue# "
                b"echo B''EGIN; mkfs.fat /dev/fd0u1440; echo E''ND $?\r\nBEGIN\r\nmkfs.fat 4.2 (2021-01-31)\r\n"
                b"END 0\r\n")
        self.assertEqual(rescue.transcript(text)["commands"],
                         {"mkfs.fat /dev/fd0u1440": (b"mkfs.fat 4.2 (2021-01-31)\r\n", 0)})

    def test_keys_of_the_us_layout_and_wrong_keyboard_words_fail(self):
        # A build whose de was the US keymap, recorded: its keys gave "yz;'[-/&:" and the shell waits for the quote.
        us = self.screendump("rescue_qemu_cd_keyboard_us.screen.ppm.gz")
        said = self.problems("keyboard_de_types_german_letters", keyboard_screen=us)
        self.assertTrue(any("echo yz;'[-/&:" in p for p in said), said)
        for name, old, new in (
                ("a layout missing from the list", b"  cz  Czech", b""),
                ("a wrong name taken", b"them)\r\nEND 1", b"them)\r\nEND 0"),
                ("no help line", rescue.KEYBOARD_HELP, b"")):
            with self.subTest(name):
                console = self.console.replace(old, new)
                self.assertNotEqual(console, self.console)
                self.assertNotEqual(self.problems("keyboard_de_types_german_letters", console), [])
        with open(self.keyboard_screen, "rb") as f:
            rows = screen.text_of(f.read(), screen.vga_font())
        prompt = rescue.PROMPT.decode()
        for _, line, output in (rescue.KEYBOARD_DE, rescue.GERMAN_KEYS):
            self.assertEqual(screen.typed_problems(rows, prompt, line, output), [])
        for name, wrong, (_, line, output) in (
                ("loadkmap's word", [r.replace("The PC's keyboard has the German layout now.",
                                               "loadkmap: can't open console") for r in rows], rescue.KEYBOARD_DE),
                ("a letter without its umlaut", [r.replace("ö", "o") for r in rows], rescue.GERMAN_KEYS),
                ("no output", [r for r in rows if r != rescue.GERMAN_TYPED], rescue.GERMAN_KEYS),
                ("no prompt after the output", rows[:-1], rescue.GERMAN_KEYS)):
            with self.subTest(name):
                self.assertNotEqual(wrong, rows)
                self.assertNotEqual(screen.typed_problems(wrong, prompt, line, output), [])

    def test_wrong_runs_fail_the_format_check(self):
        counters = rescue.expected_run().split(b"Verifying ... ")[1]
        lines = self.trace.splitlines(keepends=True)
        for name, console, trace in (
                ("a stand-in that prints a perfect run and sends no request", None, ""),
                ("every FORMAT TRACK twice", None, "".join(doubled_formats(lines))),
                ("a read-back that skips the last two cylinders", None, "".join(without_reads(lines, {78, 79}))),
                ("a read-back that shows no counter of the last two cylinders",
                 self.console.replace(counters.replace(b"\n", b"\r\n"),
                                      counters.split(b" 78")[0] + b"done\r\n"), None),
                ("a run that ends with status 1", self.console.replace(b"done\r\nEND 0", b"done\r\nEND 1"), None),
                ("a word on standard error", self.console.replace(b"FROMATING DONE\r\n",
                                                                   b"FROMATING DONE\r\nfloppyfmt: x\r\n"), None)):
            with self.subTest(name):
                self.assertNotEqual(self.problems("format_and_verify", console, trace), [])

    def test_drive_b_fails_where_its_bad_last_cylinder_goes_unseen(self):
        self.assertEqual(self.problems("drive_b_finds_its_bad_last_cylinder"), [])
        shown = self.console.split(b"floppyfmt /dev/fd1h1200")
        self.assertIn(b" 79\x08\x08\x08bad data in cyl 79\r\nContinuing ... done\r\nEND 1", shown[-1])
        missed = shown[-1].replace(b"bad data in cyl 79\r\nContinuing ... done\r\nEND 1", b"done\r\nEND 0")
        self.assertNotEqual(self.problems("drive_b_finds_its_bad_last_cylinder",
                                          b"floppyfmt /dev/fd1h1200".join(shown[:-1] + [missed])), [])

    def test_a_help_without_drive_b_a_node_short_and_a_hard_disk_seen_fail(self):
        self.assertNotEqual(self.problems("help_names_every_drive",
                                          self.console.replace(b", fd1 is 1.2M", b"")), [])
        self.assertNotEqual(self.problems("help_names_every_drive",
                                          self.console.replace(b"  fd1 (1.2M)", b"  fd1 (1.2M) ")), [])
        self.assertNotEqual(self.problems("makes_62_fixed_nodes", self.console.replace(b"BEGIN\r\n62", b"BEGIN\r\n61")),
                            [])
        self.assertNotEqual(self.problems("sees_no_hard_disk", self.console.replace(b"BEGIN\r\nfd0\r\n",
                                                                                   b"BEGIN\r\nfd0\r\nsda\r\n")), [])

    def test_a_disk_fsck_finds_fault_with_fails(self):
        if shutil.which("fsck.fat") is None:
            self.skipTest("no fsck.fat (dosfstools)")
        with open(self.disk, "wb") as f:
            f.write(b"\xf6" * 1474560)  # formatted, and no file system made
        self.assertNotEqual(self.problems("mkfs_fat_reads_clean_on_the_host"), [])

    def test_a_disk_without_the_copied_file_or_a_failed_mount_fails(self):
        if shutil.which("fsck.fat") is None:
            self.skipTest("no fsck.fat (dosfstools)")
        self.assertIn(b"echo E'\r\r\n'ND $?", self.console)  # the shell broke the echoed cp line mid-word
        self.assertEqual(self.problems("mounts_and_writes_a_file"), [])
        failed = self.console.replace(b"/mnt; echo E''ND $?\r\nBEGIN\r\nEND 0",
                                      b"/mnt; echo E''ND $?\r\nBEGIN\r\nmount: mounting failed\r\nEND 255", 1)
        self.assertNotEqual(failed, self.console)
        self.assertNotEqual(self.problems("mounts_and_writes_a_file", failed), [])
        with open(self.disk, "wb") as f:  # mkfs.fat's disk, nothing written on it after
            subprocess.run(["mkfs.fat", "-C", self.disk + ".new", "1440"], check=True, capture_output=True)
            with open(self.disk + ".new", "rb") as new:
                f.write(new.read())
        self.assertTrue(any("no /VERSION.TXT" in p for p in self.problems("mounts_and_writes_a_file")))

    def test_a_changed_hard_disk_or_a_sector_not_filled_fails(self):
        seen = dict(rescue.transcript(self.console), floppies=[("144", self.disk)],
                    work=self.tmp.name, **{"hard disk": "0" * 64})
        self.assertEqual(rescue.check_problems("qemu_cd", "hard_disk_unchanged", seen), ["the PC's hard disk changed"])
        with open(self.disk, "wb") as f:
            f.write(b"\xf6" * 1474048 + b"\0" * 512)
        self.assertEqual(rescue.check_problems("bochs_cd", "disk_holds_the_fill_byte", seen),
                         ["1 sectors of the disk hold other than the fill byte, the first at byte 1474048"])

    def test_a_boot_runs_once_more_for_the_timer_check_panic_alone(self):
        panic = rescue.TIMER_CHECK + "  Boot with apic=debug and send a report."
        for first, boots_made in (([panic], 2), (["the kernel panicked: Oops"], 1), ([], 1)):
            with self.subTest(first=first):
                made = []

                def boot_once(boot, iso, work, pool):
                    made.append(work)
                    return 1.0, first if len(made) == 1 else [], {"work": work}
                with mock.patch.object(rescue, "boot_once", boot_once):
                    _, problems, seen = rescue.run_boot("qemu_cd", "/x.iso", "/w", None)
                self.assertEqual(len(made), boots_made)
                self.assertEqual(problems, first if boots_made == 1 else [])
                self.assertEqual(seen.get("again", False), boots_made == 2)

    def test_a_boot_in_trouble_fails_every_check(self):
        boot_cases = rescue.chosen_boots("rescue_qemu_cd")["qemu_cd"]
        seen = dict(rescue.transcript(self.console), floppies=[("144", self.disk)],
                    work=self.tmp.name, **{"hard disk": ""})
        for _, problems, _ in rescue.verdicts("qemu_cd", boot_cases, (1.0, ["no prompt within 120 s"], seen)):
            self.assertEqual(problems, ["boot: no prompt within 120 s"])


def trace_commands(lines):
    """{index of the last line of each command in the trace LINES: (its bytes, the indices of its lines)}."""
    at = [n for n, line in enumerate(lines)
          if (m := controller.WRITE.search(line)) and int(m.group(1), 16) == controller.DATA_REGISTER]
    found, i = {}, 0
    for command in controller.commands([int(controller.WRITE.search(lines[n]).group(2), 16) for n in at]):
        found[at[i + len(command) - 1]] = (command, at[i:i + len(command)])
        i += len(command)
    return found


def doubled_formats(lines):
    """The trace with each FORMAT TRACK command sent twice."""
    found = trace_commands(lines)
    for n, line in enumerate(lines):
        yield line
        if n in found and found[n][0][0] & 0xBF == 0x0D:
            yield from (lines[k] for k in found[n][1])


class RescueDocLines(unittest.TestCase):
    """The judging of the docs' lines that make a boot floppy, on a
    recorded QEMU stick boot: after the CD's lines, a second disk in drive
    A, then a Linux user's lines as the README gives them (floppyfmt,
    dd of the image, cmp), each with its own controller's record."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.console = recorded("rescue_qemu_stick.console.gz")
        self.records = [recorded(f"rescue_qemu_stick_linux_{n}.trace.gz", "rt") for n in range(3)]
        # The boot floppy's image as the recorded run wrote it: any bytes of its size will do.
        self.iso = os.path.join(self.tmp.name, "floppyfmt-rescue-1.0.0-i386.iso")
        self.image = bytes(range(256)) * (1474560 // 256)
        for path in (rescue.floppy_image(self.iso), os.path.join(self.tmp.name, "linux.img")):
            with open(path, "wb") as f:
                f.write(self.image)

    def tearDown(self):
        self.tmp.cleanup()

    def problems(self, console=None, records=None, lines=None):
        seen = dict(rescue.transcript(self.console if console is None else console), iso=self.iso,
                    **{"linux disk": os.path.join(self.tmp.name, "linux.img"),
                       "linux lines": rescue.doc_lines("boot-floppy-linux") if lines is None else lines,
                       "linux records": self.records if records is None else records})
        return rescue.check_problems("qemu_stick_smallest", "linux_lines_write_the_boot_floppy", seen)

    def test_the_recorded_lines_pass_and_are_the_docs(self):
        self.assertEqual(self.problems(), [])
        self.assertEqual(rescue.doc_lines("boot-floppy-linux")[1:],
                         ["dd if=floppyfmt-rescue-1.0.0-i386.img of=/dev/fd0u1440 bs=18k conv=fsync",
                          "cmp floppyfmt-rescue-1.0.0-i386.img /dev/fd0u1440"])

    def test_a_line_the_shell_broke_at_the_screens_edge_is_read_whole(self):
        typed = [line for line, _, _ in rescue.transcript(self.console)["in order"]]
        self.assertIn("dd if=floppyfmt-rescue-1.0.0-i386.img of=/dev/fd0u1440 bs=18k conv=fsync", typed)
        self.assertEqual(typed.count(rescue.RUN), 2)

    def test_wrong_lines_and_a_disk_not_written_whole_fail(self):
        dd_lines = self.records[1].splitlines(keepends=True)
        dd = "dd if=floppyfmt-rescue-1.0.0-i386.img of=/dev/fd0u1440 bs=18k conv=fsync"
        for name, console, records, lines in (
                ("a stand-in floppyfmt that sends no request", None, [""] + self.records[1:], None),
                ("a dd that wrote the first half of the disk alone", None,
                 [self.records[0], "".join(dd_lines[:len(dd_lines) // 2]), self.records[2]], None),
                ("a cmp that read what the kernel kept, not the disk", None, self.records[:2] + [""], None),
                ("a dd that failed", self.console.replace(b"80+0 records out\r\nEND 0", b"80+0 records out\r\nEND 1"),
                 None, None),
                ("a cmp that found the disk differs", b"BEGIN\r\nx differ: char 1\r\nEND 1".join(
                    self.console.rsplit(b"BEGIN\r\nEND 0", 1)), None, None),
                ("docs whose dd writes another node", None, None,
                 [rescue.RUN, dd.replace("fd0u1440", "fd1u1440"), "cmp floppyfmt-rescue-1.0.0-i386.img /dev/fd0u1440"]),
                ("docs with a line the boot did not type", None, None, rescue.doc_lines("boot-floppy-linux") + ["sync"])):
            with self.subTest(name):
                self.assertNotEqual(self.problems(console, records, lines), [])
        with open(os.path.join(self.tmp.name, "linux.img"), "wb") as f:
            f.write(self.image[:-512] + b"\xf6" * 512)
        self.assertEqual(self.problems(), ["the disk the Linux lines wrote does not hold the boot floppy's image"])

    def test_the_docs_stick_line_writes_the_file_in_place_of_its_device_alone(self):
        with open(self.iso, "wb") as f:
            f.write(b"an ISO's bytes")
        stick = os.path.join(self.tmp.name, "stick.img")
        self.assertEqual(rescue.write_stick(self.iso, stick), [])
        with open(stick, "rb") as f:
            self.assertEqual(f.read(), b"an ISO's bytes")
        with open(rescue.DOC) as f:
            text = f.read()
        line = "cp floppyfmt-rescue-1.0.0-i386.iso /dev/sdX && sync"
        self.assertIn(line, text)
        for name, wrong, said in (("the floppy's image in place of the ISO", line.replace(".iso", ".img"),
                                   "did not write the ISO byte for byte"),
                                  ("a truncated copy", "head -c 4 floppyfmt-rescue-1.0.0-i386.iso >/dev/sdX",
                                   "did not write the ISO byte for byte")):
            with self.subTest(name):
                doc = os.path.join(self.tmp.name, "rescue.md")
                with open(doc, "w") as f:
                    f.write(text.replace(line, wrong))
                with mock.patch.object(rescue, "DOC", doc):
                    self.assertTrue(any(said in p for p in rescue.write_stick(self.iso, stick)))
        with open(doc, "w") as f:
            f.write(text.replace(line, line.replace("/dev/sdX", "/dev/sdX /dev/sda")))
        with mock.patch.object(rescue, "DOC", doc), self.assertRaisesRegex(SystemExit, "/dev/sda"):
            rescue.write_stick(self.iso, stick)


def without_reads(lines, cylinders):
    """The trace without the READ DATA commands of CYLINDERS."""
    found = trace_commands(lines)
    dropped = {k for command, at in found.values() if command[0] & 0x1F == 0x06 and len(command) == 9
               and command[2] in cylinders for k in at}
    return [line for n, line in enumerate(lines) if n not in dropped]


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

    WHOLE = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80}", errtext).encode()
    HELD = {"sect": 18, "rate": 0, "fmt_gap": 0x6C}

    def test_format_track_carries_the_drivers_own_parameters(self):
        text = recorded("format_and_verify_144.trace.gz", "rt")
        self.assertEqual(set(controller.format_parameters(text)), {(2, 18, 0x6C, 0xF6)})
        self.assertEqual(controller.problems(text, self.WHOLE, 0, held=self.HELD), [])
        commands = controller.commands(controller.data_bytes(text))
        at = [n for n, c in enumerate(commands) if c[0] & 0xBF == 0x0D][40]
        for byte, value in ((4, 0x01), (5, 0x00), (2, 3)):
            edited = list(commands)
            edited[at] = commands[at][:byte] + [value] + commands[at][byte + 1:]
            said = controller.problems(retrace(edited), self.WHOLE, 0, held=self.HELD)
            self.assertTrue(any(p.startswith("FORMAT TRACK 40 had") for p in said), (byte, said))
        # Where the driver's format was not read, the fill byte is judged alone.
        edited[at] = commands[at][:4] + [0x01, 0xF6]
        self.assertEqual(controller.problems(retrace(edited), self.WHOLE, 0), [])
        edited[at] = commands[at][:5] + [0x00]
        self.assertTrue(controller.problems(retrace(edited), self.WHOLE, 0))
        # fd0u1760's rate names sectors of 1 KB: 11 of them.
        self.assertEqual(controller.held_parameters({"sect": 22, "rate": 0x08 | 0x00, "fmt_gap": 0x1C}),
                         (3, 11, 0x1C, 0xF6))

    def test_a_write_to_the_disk_fails_but_another_commands_after_the_read_back(self):
        text = recorded("format_and_verify_144.trace.gz", "rt")
        commands = controller.commands(controller.data_bytes(text))
        write = [0x45, 0x00, 0x05, 0x00, 0x01, 0x02, 0x12, 0x1B, 0xFF]
        reads = [n for n, c in enumerate(commands) if c[0] & 0x1F == 0x06]
        at_end = retrace(commands + [write])
        in_read_back = retrace(commands[:reads[3]] + [write] + commands[reads[3]:])
        said = controller.problems(at_end, self.WHOLE, 0)
        self.assertTrue(any("wrote 1 times" in p and "no other command" in p for p in said), said)
        self.assertEqual(controller.problems(at_end, self.WHOLE + b"hello\n", 0), [])
        said = controller.problems(in_read_back, self.WHOLE + b"hello\n", 0)
        self.assertTrue(any("read back no sector" in p for p in said), said)

    def test_larger_sectors_count_in_512_bytes(self):
        # fd0u1760 goes to the controller as 11 sectors of 1024 bytes.
        trace = "".join(f"fdc_ioport_write write reg 0x05 val 0x{b:02x}\n" for b in (0x4D, 0x00, 0x03, 0x0B, 0x1B, 0xF6))
        self.assertEqual(controller.operations(trace), [("format", 0, controller.START, 0, 22)])


if __name__ == "__main__":
    unittest.main()
