"""What the guest reported on its results channel, read strictly: only whole
lines count, base64 must be valid, a case reported twice fails, and any
trouble of the boot itself (a BOOT failure line, a second boot, no END, an
oops or warning in the kernel's log) fails every case of the boot."""

import base64
import binascii
import gzip
import re
import zlib

CASE_WORDS = ("STATUS", "STDOUT", "STDERR", "EVENT", "HUNG", "STOPS", "TIME", "TIMEOUT", "CALLS", "FORMAT", "setup",
              "cleanup")
KERNEL_TROUBLE = re.compile(r"Oops|BUG:|WARNING:|Call Trace|general protection|Kernel panic")
KERNEL_PANIC = re.compile(r"Kernel panic - not syncing: ?(.*)")
# The lines that begin a report of an oops or a warning, and what a report
# of the floppy driver's timeout work holds within its first lines.
REPORT_HEAD = re.compile(r"WARNING:|BUG:|general protection")
DRIVER_TIMEOUT_WORK = "Workqueue: floppy fd_timer_workfn"
IN_THE_DRIVER = re.compile(r"[ER]IP: \S+ \[floppy\]")
REPORT_LINES = 12


class Report:
    def __init__(self):
        self.boot = []     # problems of the whole boot
        self.cases = {}    # case id -> CaseReport
        self.dmesg = None  # the kernel's log, when the guest sent it
        self.ended = False


class CaseReport:
    def __init__(self):
        self.started = False
        self.result = None  # (status, stdout, stderr)
        self.told = {}
        self.problems = []
        self.parts = {}
        self.calls = None    # the guest kernel's record of the run (text)
        self.formats = None  # (before, after): the drives' formats around the run


def decode(text):
    """Strict base64; None when TEXT is not."""
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None


def parse(data):
    report = Report()
    lines = data.split(b"\n")
    if lines[-1]:
        report.boot.append(f"a last line cut off without its newline: {lines[-1][:80]!r}")
    ready = 0
    for raw in lines[:-1]:
        line = raw.decode("latin-1").rstrip("\r")
        words = line.split(" ", 3)
        if line == "BOOT ready":
            ready += 1
            if ready == 2:
                report.boot.append("the guest booted a second time (BOOT ready again)")
        elif words[0] == "BOOT":
            report.boot.append(line)
        elif line == "END":
            if report.ended:
                report.boot.append("END twice")
            report.ended = True
        elif words[0] == "DMESG" and len(words) == 2:
            log = decode(words[1])
            if log is None:
                report.boot.append("the kernel's log is not valid base64")
            else:
                report.dmesg = log.decode("latin-1")
        elif words[0] == "CASE" and len(words) >= 3 and words[1].isdigit() and words[2] in CASE_WORDS:
            case_line(report.cases.setdefault(int(words[1]), CaseReport()), words[2],
                      words[3] if len(words) > 3 else "")
        else:
            report.boot.append(f"a line the host does not know: {line[:80]!r}")
    return report


def case_line(case, what, value):
    if what == "STATUS" and value == "fail":
        if case.started:
            case.problems.append("the case was started twice")
        case.started = True
    elif what in ("STDOUT", "STDERR"):
        if what in case.parts:
            case.problems.append(f"{what} reported twice")
        data = decode(value)
        if data is None:
            case.problems.append(f"{what} is not valid base64")
        case.parts[what] = data
    elif what == "STATUS":
        if not value.isdigit():
            case.problems.append(f"a status that is no number: {value!r}")
        elif "STATUS" in case.told:
            case.problems.append("the case was reported twice")
        elif case.parts.get("STDOUT") is not None and case.parts.get("STDERR") is not None:
            case.result = (int(value), case.parts["STDOUT"], case.parts["STDERR"])
        case.told["STATUS"] = value
    elif what in ("CALLS", "FORMAT"):
        if what in case.parts:
            case.problems.append(f"{what} reported twice")
        data = decode(value)
        if data is not None and what == "CALLS":
            try:
                data = gzip.decompress(data)
            except (OSError, EOFError, zlib.error):
                data = None
        if data is None:
            case.problems.append(f"{what} is not valid base64" + (" of gzip" if what == "CALLS" else ""))
            case.parts[what] = None
            return
        case.parts[what] = data
        text = data.decode("latin-1")
        if what == "CALLS":
            case.calls = text
        else:
            before, sep, after = text.partition("after\n")
            if not sep:
                case.problems.append("FORMAT without the format after the run")
            else:
                case.formats = (before, after)
    elif what in ("setup", "cleanup"):
        status, _, output = value.partition(" ")
        shown = decode(output)
        text = shown.decode("latin-1") if shown is not None else repr(output)
        case.problems.append(f"{what} failed with status {status}: {text}")
    else:
        case.told[what] = value


def kernel_trouble(text):
    """The lines of a kernel log or console that tell of an oops or warning."""
    return [line for line in text.replace("\r", "").split("\n") if KERNEL_TROUBLE.search(line)]


def driver_timeout_race(text):
    """Whether all the trouble in a kernel log is the floppy driver's own
    race of a loaded host: every oops or warning reported in the driver's
    timeout work (fd_timer_workfn, which runs when the host has left the
    guest's vCPU waiting past the driver's timer), inside the driver, and
    no panic."""
    lines = text.replace("\r", "").split("\n")
    heads = [n for n, line in enumerate(lines) if REPORT_HEAD.search(line)]
    if not heads or KERNEL_PANIC.search(text):
        return False
    for n in heads:
        report = lines[n:n + REPORT_LINES]
        if not any(DRIVER_TIMEOUT_WORK in line for line in report) or \
                not any(IN_THE_DRIVER.search(line) for line in report):
            return False
    return True


def kernel_panic(text):
    """What the kernel said as it panicked, from a console, or None."""
    for line in text.replace("\r", "").split("\n"):
        m = KERNEL_PANIC.search(line)
        if m:
            return m.group(1).strip() or "(no reason given)"
    return None
