"""Judging a case: its exact standard output, standard error and status,
what the device saw (the disk images from the host, and in QEMU the floppy
controller's record of the run), what floppyfmt asked of the kernel (the
guest kernel's record), the drives' formats around the run, and whatever
the guest or the host saw go wrong."""

import os
import re

import calls
import cases as case_texts
import controller
import rescue_judge


def show(data):
    return repr(data.decode("latin-1"))


def stream_problems(case, errtext):
    if case.result is None:
        return ["the guest reported no result for this case"]
    status, out, err = case.result
    problems = []
    if status != int(case.get("status")):
        problems.append(f"status {status}, expected {case.get('status')}")
    if case.get("stdout") is not None:
        want_out = case_texts.expand(case.get("stdout"), errtext).encode("latin-1")
        if out != want_out:
            problems.append(f"stdout {show(out)}\n    expected {show(want_out)}")
    else:
        # Where a media event cuts the run short, the exact point depends on
        # timing: standard output must be the full run's output up to a
        # progress line or counter at or after the event's marker.
        full = case_texts.full_run(case, errtext)
        mark = case_texts.expand(case.fields.get("stdout-reaches", case.fields["event-when"]), errtext)
        if not prefix_at_progress(out, full, mark.encode("latin-1")):
            problems.append(f"stdout {show(out)}\n    is not the start of {show(full)}\n"
                            f"    ending at a progress line or counter from {show(mark.encode('latin-1'))} on")
    want_err = case_texts.expand(case.get("stderr"), errtext).encode("latin-1")
    if err != want_err:
        problems.append(f"stderr {show(err)}\n    expected {show(want_err)}")
    return problems


def prefix_at_progress(out, full, mark):
    return (full.startswith(out) and re.search(rb"(FORMATING:\d{8}\n|\d\x08\x08\x08)$", out) is not None
            and mark in out)


def told_problems(case):
    problems = [f"timeout after {case.told['TIMEOUT']} s"] if "TIMEOUT" in case.told else []
    if "event" in case.fields:
        if case.told.get("EVENT") != "ok":
            problems.append(f"the event was not carried out ({case.told.get('EVENT', 'never asked for')})")
        if "HUNG" in case.told:
            problems.append("floppyfmt had not ended 60 s after the event")
    if "stops-when" in case.fields:
        stops = case.told.get("STOPS", "0")
        if not stops.isdigit() or int(stops) < 5:
            problems.append(f"floppyfmt was stopped and continued {stops} times, not at least 5")
    return problems


def image_problems(case):
    """Each disk afterwards, as the scenario says: all fill byte, unchanged,
    or written (by another command of the run). A QEMU case's disk, which
    QEMU's format leaves as it was, is unchanged unless the scenario says
    otherwise; a real system's are shared by its cases."""
    problems = []
    for letter, key in (("a", "image-after"), ("b", "image-after-b")):
        wanted = case.fields.get(key)
        if not wanted and case.emulator == "qemu" and case.system is None:
            wanted = "unchanged"
        if not wanted or wanted == "written" or letter not in case.images and not case.fields.get(key):
            continue
        path, before = case.images.get(letter, (None, None))
        if path is None:
            problems.append(f"drive {letter.upper()} had no disk to check")
            continue
        with open(path, "rb") as f:
            data = f.read()
        if wanted == "unchanged":
            if data != before:
                changed = sum(1 for x, y in zip(data, before) if x != y)
                problems.append(f"{changed} bytes of drive {letter.upper()}'s image changed")
        else:
            what, fill = wanted.split()
            if what != "all":
                raise SystemExit(f"{case.name}: image-after must be 'all FILL', 'unchanged' or 'written'")
            wrong = len(data) - data.count(int(fill, 16))
            if wrong:
                problems.append(f"{wrong} of {len(data)} bytes of drive {letter.upper()}'s image are not 0x{fill}")
    return problems


def own_output(case, errtext):
    """What floppyfmt itself wrote to standard output: the scenario's
    record-of where a pipe's reader printed less, else what the run gave."""
    if case.get("record-of") is not None:
        return case_texts.expand(case.get("record-of"), errtext).encode("latin-1")
    return case.result[1]


def stops_landed(case):
    stops = case.told.get("STOPS", "0")
    return int(stops) if stops.isdigit() else 0


def stops_while_formatting(case, errtext):
    """Whether a case's stops fall in the formatting pass, where a track
    command the driver had sent may be sent again."""
    if "stops-when" not in case.fields:
        return False
    full = case_texts.full_run(case, errtext)
    mark = case_texts.expand(case.fields["stops-when"], errtext).encode("latin-1")
    done = full.find(b"FROMATING DONE\n")
    return mark in full and (done < 0 or full.index(mark) < done)


def held_format(case):
    """The format the driver held before the run for the node the run
    formats (the first the run or its setup names), as FDGETPRM's fields;
    None where it was not read."""
    m = re.search(r"/dev/fd[01]\w*", case.fields["run"] + "\n" + case.fields.get("setup", ""))
    if case.formats is None or m is None:
        return None
    for line in case.formats[0].split("\n"):
        words = line.split()
        if words[:1] == [m.group(0)] and "fmt_gap" in words:
            return {key: int(value, 0) for key, value in zip(words[1::2], words[2::2])}
    return None


def record_problems(case, errtext):
    """The controller's record of a run that reported must show the
    requests the output says were made, and no others."""
    if case.trace is None or not os.path.exists(case.trace):
        return ["no record of the floppy controller was kept for this case"]
    with open(case.trace, errors="replace") as f:
        text = f.read()
    complete = case.get("stdout") is not None or case.get("record-of") is not None
    expected = case_texts.full_run(case, errtext)
    resent = stops_landed(case) if stops_while_formatting(case, errtext) else 0
    found = controller.problems(text, expected, case.drive_number, complete=complete, resent=resent,
                                printed=own_output(case, errtext), held=held_format(case))
    return [f"controller: {p}" for p in found]


def calls_problems(case, errtext):
    """The guest kernel's record of what floppyfmt asked must be the exact
    sequence its own output shows."""
    if case.calls is None:
        return ["no record of floppyfmt's calls came from the guest"]
    found = calls.problems(case.calls, case.build, own_output(case, errtext), case.result[2], stops_landed(case),
                           errtext)
    return [f"calls: {p}" for p in found]


def format_problems(case):
    """A run must leave every drive's format as it found it. A real
    system's cases are not asked: reading a format opens the node, and a
    case there may be its node's first open in the boot."""
    if case.system is not None:
        return []
    if case.formats is None:
        return ["the guest never told the drives' formats around the run"]
    before, after = case.formats
    if before == after:
        return []
    lines = [f"{a!r} after {b!r}" for b, a in zip(before.split("\n"), after.split("\n")) if a != b]
    return ["the run left a drive's format changed: " + "; ".join(lines)]


def judge(case, errtext):
    """Everything wrong with CASE, once its boot is over."""
    if "check" in case.fields:  # a check of a rescue media's boot
        return rescue_judge.problems(case)
    problems = told_problems(case) + stream_problems(case, errtext)
    if case.result is not None:
        problems += record_problems(case, errtext) + calls_problems(case, errtext)
    return problems + format_problems(case) + case.notes + image_problems(case)


def drive_race(case, errtext):
    """Whether a case that allows for the drive's own race met it: the disk
    change went unseen, so the run went through clean: status 0, nothing on
    standard error, and the whole output the event should have cut short,
    read back to the end without a bad cylinder."""
    if case.result is None:
        return False
    status, out, err = case.result
    full = case_texts.full_run(case, errtext)
    return (status == 0 and err == b"" and out.startswith(full) and out.endswith(b"done\n")
            and b"bad data" not in out)
