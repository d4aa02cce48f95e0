"""The floppy controller's own record of a run, from QEMU's trace of every
byte written to its ports (event fdc_ioport_write), or Bochs's floppy log
cut into the same words: the commands the driver sent, decoded from the
data register (offset 5) by the 82077AA's command lengths, and what a
case's record must hold."""

import os
import re

DATA_REGISTER = 5
# Command bytes by their full first byte, and the data commands, which carry
# the MT, MFM and SK bits above their low five bits.
LENGTH = {0x03: 3, 0x04: 2, 0x07: 2, 0x08: 1, 0x0E: 1, 0x0F: 3, 0x10: 1, 0x12: 2, 0x13: 4, 0x14: 1,
          0x94: 1, 0x17: 2, 0x18: 1, 0x2E: 1, 0x33: 2, 0x4E: 17, 0x8F: 3, 0xCF: 3}
DATA_COMMANDS = {0x02: "READ TRACK", 0x05: "WRITE DATA", 0x06: "READ DATA", 0x09: "WRITE DELETED",
                 0x0C: "READ DELETED", 0x11: "SCAN EQUAL", 0x16: "VERIFY", 0x19: "SCAN LOW", 0x1D: "SCAN HIGH"}
WRITES = (0x05, 0x09)  # WRITE DATA, WRITE DELETED DATA
DRIVE_SPECIFICATION = 0x8E
# What the driver fills each formatted sector with.
FILL_BYTE = 0xF6
# Where a drive's head is before the record's first seek of it: where the
# last run left it, which the record does not show.
START = "start"
WRITE = re.compile(r"fdc_ioport_write write reg 0x([0-9a-f]+) val 0x([0-9a-f]+)")


def data_bytes(text):
    """The bytes written to the data register, in order."""
    out = []
    for m in WRITE.finditer(text):
        if int(m.group(1), 16) == DATA_REGISTER:
            out.append(int(m.group(2), 16))
    return out


def commands(data):
    """Splits the data register's bytes into commands: lists of bytes."""
    out, i = [], 0
    while i < len(data):
        first = data[i]
        if first == DRIVE_SPECIFICATION:  # its drive bytes, up to one with bit 7 set
            j = i + 1
            while j < len(data) and not data[j] & 0x80:
                j += 1
            n = j + 1 - i
        elif first in LENGTH:
            n = LENGTH[first]
        elif first & 0x1F in DATA_COMMANDS:
            n = 9
        elif first & 0xBF == 0x0D:  # FORMAT TRACK, MFM or not
            n = 6
        elif first & 0xBF == 0x0A:  # READ ID
            n = 2
        else:
            n = 1
        out.append(data[i:i + n])
        i += n
    return out


def operations(text):
    """What the record shows the driver asked for, in order:
    ("format", drive, cylinder, head, sectors) with the cylinder the drive's
    head was last sent to (START before its first seek), and ("read", drive,
    cylinder, head, first sector, last sector, multi-track), and ("write",
    drive, cylinder, head, first sector, last sector, multi-track); sectors
    are counted in 512 bytes, as the driver's formats are."""
    position = {}
    out = []
    for c in commands(data_bytes(text)):
        first = c[0]
        if first == 0x0F and len(c) == 3:  # SEEK
            position[c[1] & 3] = c[2]
        elif first == 0x07 and len(c) == 2:  # RECALIBRATE
            position[c[1] & 3] = 0
        elif first in (0x8F, 0xCF) and len(c) == 3:  # RELATIVE SEEK, out or in
            drive = c[1] & 3
            if position.get(drive, START) is not START:
                position[drive] += c[2] if first == 0x8F else -c[2]
        elif first & 0xBF == 0x0D and len(c) == 6:  # FORMAT TRACK
            drive = c[1] & 3
            out.append(("format", drive, position.get(drive, START), (c[1] >> 2) & 1, c[3] * per_512(c[2])))
        elif (first & 0x1F == 0x06 or first & 0x1F in WRITES) and len(c) == 9:  # READ DATA, the writes
            k = per_512(c[5])
            out.append(("read" if first & 0x1F == 0x06 else "write", c[1] & 3, c[2], c[3], (c[4] - 1) * k + 1,
                        c[6] * k, bool(first & 0x80)))
    return out


def per_512(size_code):
    """512-byte sectors in one sector of SIZE_CODE (128 << N bytes): some
    formats (fd0u1760, 22 sectors of 512 bytes) go to the controller as
    fewer, larger sectors."""
    return max(1, (128 << min(size_code, 7)) // 512)


def format_parameters(text):
    """Each FORMAT TRACK's parameters, in order: (size code, sectors per
    track, gap, fill byte)."""
    return [tuple(c[2:6]) for c in commands(data_bytes(text)) if c[0] & 0xBF == 0x0D and len(c) == 6]


def held_parameters(held):
    """The FORMAT TRACK parameters the driver sends for the format HELD
    (FDGETPRM's fields: sect, rate, fmt_gap): the size code from the
    rate's size bits, the sectors counted in that size, the format's gap
    and the fill byte."""
    size_code = (((held["rate"] & 0x38) >> 3) + 2) % 8
    return size_code, (held["sect"] << 2) >> size_code, held["fmt_gap"], FILL_BYTE


def parameter_problems(text, held):
    """Every FORMAT TRACK must carry the parameters of the format the driver
    holds (HELD, or None where the run's format was not read: the fill byte
    alone is judged)."""
    wanted = held_parameters(held) if held else None
    for n, got in enumerate(format_parameters(text)):
        if wanted is not None and got != wanted or got[3] != FILL_BYTE:
            want = wanted or got[:3] + (FILL_BYTE,)
            return [f"FORMAT TRACK {n} had size code {got[0]}, {got[1]} sectors, gap 0x{got[2]:02x},"
                    f" fill byte 0x{got[3]:02x}; the driver's format has {want[0]}, {want[1]}, 0x{want[2]:02x},"
                    f" 0x{want[3]:02x}"]
    return []


def format_order(drive, heads, tracks, sectors):
    """Every track of the geometry on the heads of the format, in the order formatted."""
    return [("format", drive, t, h, sectors) for t in range(tracks) for h in range(2 if heads == 2 else 1)]


def covered(ops, drive, heads, sectors, kind="read"):
    """The (cylinder, head, sector) that the record's reads (or writes) of DRIVE cover."""
    seen = set()
    for op in ops:
        if op[0] != kind or op[1] != drive:
            continue
        _, _, cyl, head, first, last, multi = op
        for s in range(first, last + 1):
            seen.add((cyl, head, s))
        if multi and head == 0 and heads == 2:
            for s in range(1, last + 1):
                seen.add((cyl, 1, s))
    return seen


SUMMARY = re.compile(rb"^(Doub|Sing)le-sided, (\d+) tracks, (\d+) sec/track\.")


def expectations(expected_out, complete):
    """What a run whose standard output is EXPECTED_OUT (all of it when
    COMPLETE, else the full run that a media event cuts short) must leave in
    the controller's record: None for no format at all, or (heads, tracks,
    sectors, formats, reads) where formats says how many FORMAT TRACK
    commands are wanted: "all", or a range for a pass that ended early; and
    reads whether the output shows a whole read-back, none, or one cut
    short ("whole", "none", "part")."""
    m = SUMMARY.match(expected_out)
    if m is None or b"FORMATING START\n" not in expected_out:
        return None
    heads, tracks, sectors = (2 if m.group(1) == b"Doub" else 1), int(m.group(2)), int(m.group(3))
    reads = read_back_shown(expected_out) if complete else "part"
    if not complete:
        formats = "prefix"
    elif b"FROMATING DONE\n" in expected_out:
        formats = "all"
    else:
        formats = formats_shown(expected_out, heads, tracks)
    return heads, tracks, sectors, formats, reads


def read_back_shown(output):
    """"whole" where OUTPUT shows the read-back from its start to "done\n"
    (whatever follows it, as another command's output), "part" where it
    shows only its start, "none" where it shows none."""
    at = output.find(b"Verifying ... ")
    if at < 0:
        return "none"
    return "whole" if b"done\n" in output[at:] else "part"


def formats_shown(output, heads, tracks):
    """(fewest, most) FORMAT TRACK commands sent by a pass whose output is
    OUTPUT: every one when it shows the done line. Otherwise the pass ended at
    a failed request: each progress line stands for head 0 of its track,
    which followed head 1 of the track before, and the failed request may or
    may not have reached the controller."""
    per = 2 if heads == 2 else 1
    if b"FROMATING DONE\n" in output:
        return per * tracks, per * tracks
    lines = output.count(b"FORMATING:")
    return max(0, per * lines - (per - 1)), per * lines + 1


def problems(text, expected_out, drive, complete=True, resent=0, printed=None, held=None):
    """What is wrong with the record TEXT of a case that formats on DRIVE.

    RESENT is how many track commands may be sent again in their place (one
    a stop that landed in the formatting pass). PRINTED is the run's actual
    output where the pass was cut short: the record must then hold at least
    the tracks it shows. Only the reads after the last FORMAT TRACK count as
    the read-back: formatting empties the driver's track buffer, so every
    cylinder of it reaches the controller, cylinder 0 too. HELD is the
    format the driver held for the run's node (see parameter_problems).
    Nothing may write the disk, but another command after a whole
    read-back."""
    ops = operations(text)
    writes = [n for n, op in enumerate(ops) if op[0] == "write"]
    formats = [op for op in ops if op[0] == "format"]
    wanted = expectations(expected_out, complete)
    if wanted is None:
        out = [f"the controller formatted {len(formats)} tracks of a run that formats nothing"] if formats else []
        if writes:
            out.append(f"the controller wrote {len(writes)} times in a run that formats nothing")
        reads = [op for op in ops if op[0] == "read" and op[1] == drive]
        if reads:
            out.append(f"the controller read {len(reads)} times in a run that reads nothing back")
        return out
    heads, tracks, sectors, count, reads = wanted
    order = format_order(drive, heads, tracks, sectors)
    out = order_problems(formats, order, count, resent, printed, heads, tracks)
    # A format of 40 tracks in an 80-track drive (fd0h360 in a 1.2 MB drive)
    # steps twice a track: the head goes to cylinder 2T for track T.
    if out and 2 * tracks <= 84:
        doubled = [op[:2] + (2 * op[2],) + op[3:] for op in order]
        if not order_problems(formats, doubled, count, resent, printed, heads, tracks):
            out = []
    out += parameter_problems(text, held)
    last = max((n for n, op in enumerate(ops) if op[0] == "format"), default=-1)
    early = [op for op in ops[:max(last, 0)] if op[0] == "read" and op[1] == drive]
    if early:
        out.append(f"the controller read {len(early)} times before the last track was formatted"
                   f" (cylinders {short(sorted({op[2] for op in early}))})")
    # Another command after the tool (a file system made on the disk) may
    # write once the read-back is whole; the read-back is what came before.
    after = expected_out[expected_out.rfind(b"done\n") + 5:] if reads == "whole" else b""
    if writes and (not after or writes[0] < last):
        out.append(f"the controller wrote {len(writes)} times (WRITE DATA, first at cylinder {ops[writes[0]][2]}"
                   f" head {ops[writes[0]][3]}), " + ("before the last track was formatted" if writes[0] < last else
                                                       "in a run whose output shows no other command after it"))
    end = writes[0] if writes and after else len(ops)
    back = [op for op in ops[last + 1:end] if op[0] == "read" and op[1] == drive]
    if reads == "none" and back:
        out.append(f"the controller read {len(back)} times in a run that reads nothing back"
                   f" (cylinders {short(sorted({op[2] for op in back}))})")
    if reads == "whole":
        wanted_sectors = {(c, h, s) for c in range(tracks) for h in range(2 if heads == 2 else 1)
                          for s in range(1, sectors + 1)}
        missing = wanted_sectors - covered(back, drive, heads, sectors)
        if not back:
            out.append("the controller read nothing after the last FORMAT TRACK")
        elif missing:
            cylinders = sorted({c for c, _, _ in missing})
            out.append(f"the controller read back no sector of {len(missing)} (cylinders {short(cylinders)})")
    return out


def order_problems(formats, order, count, resent, printed, heads, tracks):
    """What is wrong with the FORMAT TRACK commands FORMATS, wanted in ORDER."""
    # The driver seeks only where the head is not yet: formats before the
    # first seek are taken to be where the first of them was wanted, and
    # must then all be on that one cylinder.
    starts = [n for n, op in enumerate(formats) if op[2] is START]
    if starts and starts[0] < len(order):
        at = order[starts[0]][2]
        formats = [op[:2] + (at,) + op[3:] if op[2] is START else op for op in formats]
    out = []
    again = [n for n, op in enumerate(formats) if n and op == formats[n - 1]]
    if again and len(again) <= resent:
        formats = [op for n, op in enumerate(formats) if n not in again]
    elif again and resent:
        out.append(f"{len(again)} track commands sent again in their place, more than the {resent} stops that landed")
    if count == "all":
        if formats != order:
            out.append(difference(formats, order))
    else:
        if formats != order[:len(formats)]:
            out.append(difference(formats, order[:len(formats)]) + " (a prefix of the whole order)")
        if count != "prefix":
            low, high = count
        elif printed is not None:
            low, high = formats_shown(printed, heads, tracks)
        else:
            low, high = 0, len(order)
        if not low <= len(formats) <= high:
            out.append(f"the controller formatted {len(formats)} tracks, not from {low} to {high}")
    return out


def difference(got, wanted):
    for n, (g, w) in enumerate(zip(got, wanted)):
        if g != w:
            return f"FORMAT TRACK {n} was {show(g)}, expected {show(w)}"
    if len(got) < len(wanted):
        return f"{len(got)} FORMAT TRACK commands, {len(wanted)} expected: {show(wanted[len(got)])} is missing"
    return f"{len(got)} FORMAT TRACK commands, {len(wanted)} expected: {show(got[len(wanted)])} is one more"


def show(op):
    _, drive, cyl, head, sectors = op
    return f"drive {drive} cylinder {cyl} head {head} {sectors} sectors"


def short(numbers):
    return ", ".join(str(n) for n in numbers[:8]) + (", ..." if len(numbers) > 8 else "")


# Bochs's floppy log holds every byte written to the controller's ports; the
# guest marks where each case's run starts and ends with bytes written to a
# port no device of the machine answers (COM4's scratch register), which the
# log of unmapped ports holds in their place among them. Bochs 2.7 (Debian
# 12) writes "[UNMAP ] unmapped: 8-bit write to 02ef = 53", 3.0 (Debian 13)
# the same without "unmapped: "; the controller's lines are alike in both.
BOCHS_WRITE = re.compile(r"\[FLOPPY\] write access to port 0x03f([0-7]), value=0x([0-9a-f]+)")
BOCHS_MARK = re.compile(r"\[UNMAP \] (?:unmapped: )?8-bit write to 02ef = ([0-9a-f]+)")


def bochs_records(work, cases):
    """Splits Bochs's floppy log into each case's controller record, written
    as QEMU's trace writes it, so that one decoder reads both."""
    by_id = {c.id: c for c in cases}
    path = os.path.join(work, "bochs.log")
    if not os.path.exists(path):
        return
    marks, out = "", None
    with open(path, errors="replace") as log:
        for line in log:
            m = BOCHS_WRITE.search(line)
            if m and out is not None:
                out.write(f"fdc_ioport_write write reg 0x0{m.group(1)} val 0x{m.group(2)}\n")
                continue
            m = BOCHS_MARK.search(line)
            if not m:
                continue
            marks += chr(int(m.group(1), 16))
            start = re.fullmatch(r"S(\d+)\.", marks)
            if start and int(start.group(1)) in by_id:
                case = by_id[int(start.group(1))]
                case.trace = os.path.join(work, f"trace{case.id}")
                out = open(case.trace, "w")
                marks = ""
            elif marks.endswith("."):  # a case of no other boot: its run goes unrecorded
                marks = ""
            elif marks == "E":
                if out is not None:
                    out.close()
                out, marks = None, ""
    if out is not None:
        out.close()


def bochs_record(work):
    """The controller's record of a whole Bochs boot, as QEMU's trace writes it."""
    path = os.path.join(work, "bochs.log")
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as log:
        return "".join(f"fdc_ioport_write write reg 0x0{m.group(1)} val 0x{m.group(2)}\n"
                       for m in map(BOCHS_WRITE.search, log) if m)
