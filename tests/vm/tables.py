"""The rig's data: the kernel table, the machine table, the rescue media's
boots, the format table (the release's, in packaging/) and the scenario
files.

Every reader stops the suite before the first boot at a word it does not
know, naming the file, the line and the word: a typo must never mean fewer
checks.
"""

import os
import re

import limits

HERE = os.path.dirname(os.path.abspath(__file__))
KERNELS = os.path.join(HERE, "kernels.table")
MACHINES = os.path.join(HERE, "machines.table")
RESCUE = os.path.join(HERE, "rescue.table")
# The release's table too: the packages make their nodes from it.
FORMATS = os.path.join(HERE, "..", "..", "packaging", "formats.table")
SCENARIOS = os.path.join(HERE, "scenarios")
SECTOR = 512

BUILDS = ("static", "i386-static")
ARCHES = ("i386", "amd64")
DRIVE_TYPES = ("144", "120", "288", "360")
WHERE = ("qemu", "bochs", "einval", "none")
# The inits a real Debian system may run as PID 1.
INITS = ("systemd", "sysvinit")
# The kernels that the format table's Bochs round trips run on.
ROUND_TRIP_KERNELS = "bookworm-686"
# Seconds a case's run may take in each emulator, where its scenario gives
# no 'timeout' (limits.py tells what each guards).
RUN_TIMEOUT = {"qemu": limits.limit("qemu run"), "bochs": limits.limit("bochs run")}

# Scenario keys, and the values a key allows where it has a fixed set.
KEYS = {
    "core": ("yes",), "kernels": None, "emulator": ("qemu", "bochs"), "retry": ("once",),
    "drive": DRIVE_TYPES, "medium": None, "readonly": ("yes",), "plant": None,
    "drive-b": DRIVE_TYPES, "medium-b": None, "readonly-b": ("yes",), "plant-b": None,
    "setup": None, "run": None, "cleanup": None,
    "stdout": None, "stdout-prefix-of": None, "stdout-reaches": None, "stderr": None, "status": None,
    "record-of": None,
    "event": None, "event-when": None, "stops-when": None,
    "image-after": None, "image-after-b": None, "system": None, "timeout": None,
}
REPEATABLE = ("setup", "run", "cleanup", "plant", "plant-b")
# Keys that may have a variant for one kernel, written key@kernel.
PER_KERNEL = ("stdout", "stdout-prefix-of", "stderr", "status")


class TableError(SystemExit):
    def __init__(self, path, number, text):
        super().__init__(f"{path}:{number}: {text}")


def data_lines(path):
    """(line number, text) of the lines that are neither blank nor comments."""
    with open(path) as f:
        for number, line in enumerate(f, start=1):
            if line.strip() and not line.startswith("#"):
                yield number, line.rstrip("\n")


def read_kernels(path=KERNELS):
    """name -> {suite, package, arch, builds, runs, system, init}, in the
    table's order; system and init are None for a kernel with no real Debian
    system. The system column is the build whose package it installs, with
    the system's init after a slash where it is not systemd."""
    kernels = {}
    for number, line in data_lines(path):
        words = line.split()
        if len(words) != 7:
            raise TableError(path, number, f"expected 7 words, not {len(words)}")
        name, suite, package, arch, builds, runs, system = words
        if arch not in ARCHES:
            raise TableError(path, number, f"unknown arch '{arch}'")
        for build in builds.split(","):
            if build not in BUILDS:
                raise TableError(path, number, f"unknown build '{build}'")
        if runs not in ("every", "core", "system"):
            raise TableError(path, number, f"unknown runs '{runs}'")
        system, _, init = system.partition("/")
        init = init or ("systemd" if system != "-" else None)
        if init not in (None, *INITS):
            raise TableError(path, number, f"unknown init '{init}'")
        if runs == "system" and system == "-":
            raise TableError(path, number, "a kernel that runs the system scenarios alone has no system")
        if system != "-" and system not in builds.split(","):
            raise TableError(path, number, f"the system's build '{system}' is not one of the kernel's builds")
        if name in kernels:
            raise TableError(path, number, f"kernel '{name}' twice")
        kernels[name] = {"suite": suite, "package": package, "arch": arch, "builds": builds.split(","),
                         "runs": runs, "system": None if system == "-" else system, "init": init}
    return kernels


EMULATORS = ("qemu", "bochs")
MEDIA = ("cd", "stick", "floppy")
# A rescue boot's disks, and the bytes each holds (emulators.medium_bytes'
# words, and an offset from the disk's end with its byte).
RESCUE_DISKS = {"boot": None, "f6": ("f6", None), "old": ("old", None), "f6-last-00": ("f6", ("-1", "00"))}
DRIVE_BYTES = {"144": 1474560, "120": 1228800}
HARD_DISKS = ("ext2", "-")


def read_machines(path=MACHINES):
    """name -> {emulator, cpu (None: the emulator's own), memory in MiB}."""
    machines = {}
    for number, line in data_lines(path):
        words = line.split()
        if len(words) != 4:
            raise TableError(path, number, f"expected 4 words, not {len(words)}")
        name, emulator, cpu, memory = words
        if emulator not in EMULATORS:
            raise TableError(path, number, f"unknown emulator '{emulator}'")
        if not memory.isdigit() or int(memory) == 0:
            raise TableError(path, number, f"'{memory}' is not a number of MiB")
        if name in machines:
            raise TableError(path, number, f"machine '{name}' twice")
        machines[name] = {"emulator": emulator, "cpu": None if cpu == "-" else cpu, "memory": int(memory)}
    return machines


def rows(path):
    """(line number, text) of each row, a line that starts with a space
    going on with the row above it."""
    out = []
    for number, line in data_lines(path):
        if line[:1].isspace():
            if not out:
                raise TableError(path, number, "a line goes on with no row above it")
            out[-1] = (out[-1][0], out[-1][1] + " " + line.strip())
        else:
            out.append((number, line))
    return out


def rescue_drive(path, number, word):
    """One drive of a rescue boot's row: (type, first disk, disk put in after it or None)."""
    kind, sep, disks = word.partition(":")
    first, _, then = disks.partition(">")
    if not sep or kind not in DRIVE_BYTES:
        raise TableError(path, number, f"'{word}' is not TYPE:DISK with a type of {', '.join(DRIVE_BYTES)}")
    for disk in (first, then) if then else (first,):
        if disk not in RESCUE_DISKS:
            raise TableError(path, number, f"unknown disk '{disk}' in '{word}'")
    return kind, first, then or None


def read_rescue_boots(checks, machines, path=RESCUE):
    """boot -> {machine, emulator, cpu, memory, medium, drives, hard disk,
    checks}, in the table's order: CHECKS are the names the judges know,
    MACHINES read_machines' rows."""
    boots = {}
    for number, line in rows(path):
        words = line.split()
        if len(words) < 6:
            raise TableError(path, number, "expected boot, machine, medium, drives, hard disk and checks")
        name, machine, medium, drives, hard_disk = words[:5]
        if machine not in machines:
            raise TableError(path, number, f"unknown machine '{machine}'")
        if medium not in MEDIA:
            raise TableError(path, number, f"unknown medium '{medium}'")
        if hard_disk not in HARD_DISKS:
            raise TableError(path, number, f"unknown hard disk '{hard_disk}'")
        for check in words[5:]:
            if check not in checks:
                raise TableError(path, number, f"unknown check '{check}'")
        if name in boots:
            raise TableError(path, number, f"boot '{name}' twice")
        row = dict(machines[machine], machine=machine, medium=medium, checks=tuple(words[5:]),
                   drives=tuple(rescue_drive(path, number, d) for d in drives.split(",")),
                   **{"hard disk": None if hard_disk == "-" else hard_disk})
        if row["emulator"] == "bochs" and medium == "stick":
            raise TableError(path, number, "Bochs boots no stick")
        if (medium == "floppy") != (row["drives"][0][1] == "boot"):
            raise TableError(path, number, "the boot floppy is drive A's first disk, and there alone")
        boots[name] = row
    return boots


def read_formats(path=FORMATS):
    """The driver's fixed formats: one dict a row of formats.table."""
    rows = []
    for number, line in data_lines(path):
        words = line.split(None, 8)
        if len(words) < 8:
            raise TableError(path, number, "expected node, minor, sectors, sect, heads, tracks, drive, where")
        node, minor, size, sect, head, track, drive, where = words[:8]
        why = words[8].strip() if len(words) > 8 else ""
        for word in (minor, size, sect, head, track):
            if not word.isdigit():
                raise TableError(path, number, f"'{word}' is not a number")
        tokens = where.split(",")
        for token in tokens:
            if token not in WHERE:
                raise TableError(path, number, f"unknown where '{token}'")
        if (tokens == ["none"]) != bool(why):
            raise TableError(path, number, f"a reason belongs to 'none' alone: '{why or where}'")
        if drive != "-" and drive not in DRIVE_TYPES:
            raise TableError(path, number, f"unknown drive type '{drive}'")
        rows.append({"node": node, "minor": int(minor), "size": int(size), "sect": int(sect),
                     "head": int(head), "track": int(track), "drive": drive, "where": tokens, "why": why})
    return rows


def read_scenario(path, kernels):
    fields, plants = {}, []
    for number, line in data_lines(path):
        key, sep, value = line.partition(":")
        if not sep:
            raise TableError(path, number, "expected 'key: value'")
        value = value[1:] if value.startswith(" ") else value
        base, at, kernel = key.partition("@")
        if base not in KEYS:
            raise TableError(path, number, f"unknown key '{key}'")
        if at and (base not in PER_KERNEL or kernel not in kernels):
            raise TableError(path, number, f"no kernel variant '{key}'")
        allowed = KEYS[base]
        if allowed is not None and value not in allowed:
            raise TableError(path, number, f"'{value}' is not one of {', '.join(allowed)} for '{key}'")
        if key in ("plant", "plant-b"):
            plants.append((key, value))
        elif key in fields and key in REPEATABLE:
            fields[key] += "\n" + value
        elif key in fields:
            raise TableError(path, number, f"key '{key}' twice")
        else:
            fields[key] = value
    fields["plants"] = tuple(plants)
    fields.setdefault("timeout", str(RUN_TIMEOUT[fields.get("emulator", "qemu")]))
    check_fields(fields, path)
    return fields


def check_fields(fields, where):
    for required in ("drive", "medium", "run", "stderr", "status"):
        if required not in fields:
            raise SystemExit(f"{where}: no '{required}'")
    if "stdout" not in fields and "stdout-prefix-of" not in fields:
        raise SystemExit(f"{where}: no 'stdout' or 'stdout-prefix-of'")
    if ("event" in fields) != ("event-when" in fields):
        raise SystemExit(f"{where}: 'event' and 'event-when' go together")
    if "event" in fields and "stops-when" in fields:
        raise SystemExit(f"{where}: a case has an event or stops, not both")
    if "event" in fields and fields.get("emulator", "qemu") != "qemu":
        raise SystemExit(f"{where}: media events need QEMU's monitor")
    if "system" in fields and not re.fullmatch(r"(first|second|third) \d+", fields["system"]):
        raise SystemExit(f"{where}: 'system' is 'first N', 'second N' or 'third N' (the boot, and the case's "
                         "place in it)")
    if "system" in fields and ("event" in fields or "stops-when" in fields or fields.get("emulator", "qemu") != "qemu"):
        raise SystemExit(f"{where}: a real system's case is a plain run in QEMU")
    if "timeout" in fields and not re.fullmatch(r"[1-9]\d*", fields["timeout"]):
        raise SystemExit(f"{where}: 'timeout' is a whole number of seconds")
    if fields.get("retry") and "event" not in fields:
        raise SystemExit(f"{where}: only a media event can meet the race that 'retry' allows for")


def all_scenarios(kernels, folder=SCENARIOS, formats=FORMATS):
    found = []
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".scenario"):
            found.append((entry[:-len(".scenario")], read_scenario(os.path.join(folder, entry), kernels)))
    return found + format_scenarios(read_formats(formats))


def format_scenarios(rows):
    """Scenarios made from the format table: (name, fields)."""
    out, bochs = [], []
    for row in rows:
        whole = (f"{{summary {row['head']} {row['track']} {row['sect']} {row['size']}}}"
                 f"{{format {row['track']}}}{{verify {row['track']}}}")
        for where in row["where"]:
            if where == "qemu":
                # A disk of the format's size, already holding the fill byte,
                # since QEMU's controller writes nothing when it formats.
                out.append((f"format_{row['node']}", {
                    "drive": row["drive"], "medium": f"{row['size'] * SECTOR} f6",
                    "run": f"floppyfmt /dev/{row['node']}", "stdout": whole, "stderr": "", "status": "0"}))
            elif where == "einval":
                out.append((f"refused_{row['node']}", {
                    "drive": row["drive"], "medium": "1474560 f6", "run": f"floppyfmt /dev/{row['node']}",
                    "stdout": f"{{summary {row['head']} {row['track']} {row['sect']} {row['size']}}}"
                              "FORMATING START\\n",
                    "stderr": "\\nioctl(FDFMTTRK): {E:EINVAL}\\n", "status": "1"}))
            elif where == "bochs":
                bochs.append(row)
    # Bochs round trips two at a time, one in each drive: a zero-filled disk
    # that must come out as nothing but the fill byte. One left over goes in
    # drive B beside a disk of old data in drive A, which must stay as it was.
    # A Bochs boot takes about 65 s, most of it the emulated CPU unpacking the
    # kernel: the round trips run on one i386 kernel, the newest.
    for first in range(0, len(bochs), 2):
        pair = bochs[first:first + 2]
        boot = {"emulator": "bochs", "kernels": ROUND_TRIP_KERNELS}
        if len(pair) == 1:
            pair = [None] + pair
            boot.update({"drive": "144", "medium": "1474560 old", "image-after": "unchanged"})
        for letter, row in zip("ab", pair):
            if row is not None:
                suffix = "" if letter == "a" else "-b"
                boot[f"drive{suffix}"] = row["drive"]
                boot[f"medium{suffix}"] = f"{row['size'] * SECTOR} 00"
        for letter, row in zip("ab", pair):
            if row is None:
                continue
            node = row["node"] if letter == "a" else "fd1" + row["node"][3:]
            out.append((f"bochs_round_trip_{node}", dict(boot, **{
                "run": f"floppyfmt /dev/{node}",
                "stdout": (f"{{summary {row['head']} {row['track']} {row['sect']} {row['size']}}}"
                           f"{{format {row['track']}}}{{verify {row['track']}}}"),
                "stderr": "", "status": "0",
                "image-after" if letter == "a" else "image-after-b": "all f6"})))
    for _, fields in out:
        fields.setdefault("plants", ())
        fields.setdefault("timeout", str(RUN_TIMEOUT[fields.get("emulator", "qemu")]))
        check_fields(fields, FORMATS)
    return out
