#!/usr/bin/env python3
"""Tests of calls.py: the guest kernel's record of what floppyfmt asked, judged on
the recorded boot and on edits of it."""

import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import calls  # noqa: E402
from recordings import RECORDED, errtext, Recorded, TIME  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
