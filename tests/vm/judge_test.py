#!/usr/bin/env python3
"""Tests of judge.py on the recorded boot and the recorded runs of wrong builds: a good run
passes, and every way a run can go wrong fails."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import calls  # noqa: E402
import cases  # noqa: E402
import controller  # noqa: E402
import judge  # noqa: E402
import kernels  # noqa: E402
import results  # noqa: E402
import tables  # noqa: E402
from recordings import RECORDED, TRACES, errtext, recorded, Recorded, retrace, edit_formats, TIME  # noqa: E402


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
        case.take(report.cases[n])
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


if __name__ == "__main__":
    unittest.main()
