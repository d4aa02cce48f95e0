#!/usr/bin/env python3
"""Tests of controller.py: the floppy controller's record decoded, and Bochs's log split into each
case's record, in the words of Bochs 2.7 and 3.0."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import cases  # noqa: E402
import controller  # noqa: E402
import judge  # noqa: E402
import kernels  # noqa: E402
import tables  # noqa: E402
from recordings import errtext, recorded, retrace, edit_formats  # noqa: E402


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
            controller.bochs_records(work, [seven, eight, nine])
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
            controller.bochs_records(work, found)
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


if __name__ == "__main__":
    unittest.main()
