"""The rig's recordings under test_data/, which its tests read, and the
edits of them that put one fault in.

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
import gzip
import os
import re

import boots
import cases
import controller
import guests
import judge
import kernels
import results
import tables

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "test_data")
# The error texts of musl, the C library of the recorded run.
MUSL = {"EIO": "I/O error", "EINVAL": "Invalid argument", "ENXIO": "No such device or address",
        "EROFS": "Read-only file system", "EACCES": "Permission denied", "EBUSY": "Resource busy"}


# The recorded boot's cases, by the id it gave them.
RECORDED = {0: "eject_while_formatting", 1: "format_and_verify_144", 2: "not_a_floppy",
            3: "stopped_while_formatting"}


TRACES = {0: "eject_while_formatting", 1: "format_and_verify_144", 3: "stopped_while_formatting"}

# A results channel of one case that passed.
GOOD_REPORT = (b"BOOT ready\nCASE 0 STATUS fail\nCASE 0 STDOUT " + base64.b64encode(b"out\n") +
               b"\nCASE 0 STDERR \nCASE 0 STATUS 0\nDMESG " + base64.b64encode(b"[0.0] Linux\n") + b"\nEND\n")


def errtext(name):
    return MUSL[name]


def report_problems(report, console, status, note, emulator="qemu", err_text=""):
    """A whole boot's problems, for a guest that told REPORT on its results channel."""
    return boots.boot_problems(console, status, note, emulator, err_text, *guests.channel_problems(report),
                               dmesg=report.dmesg or "")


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
                case.take(told)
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


TIME = re.compile(r"(\s)(\d+\.\d+)(: )")
