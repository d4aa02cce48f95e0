"""The checks of the rescue media's boots, each a case: what a boot must
have shown on its consoles and screen, what the floppy controller's record
and the disks afterwards must hold. Each judge takes the boot's row and
what the boot saw (rescue_boot.py), and returns what is wrong as
sentences."""

import os
import re
import subprocess

import cases as case_texts
import controller
import disks
import initramfs
import media
import rescue
import screen
from bootimage import keymaps

HERE = os.path.dirname(os.path.abspath(__file__))
WRITTEN = b"/dev/fd0u1440: the boot floppy is written and reads back the same\r\n"
KEYBOARD_HELP = b"Keyboard layout (de, fr, uk, ...):   keyboard de\r\n"
NO_LAYOUT = b"keyboard: no layout german (keyboard lists them)\r\n"

# What the driver holds for /dev/fd0u1440: FORMAT TRACK's parameters come
# from these (sectors, rate, format gap).
U1440 = {"sect": 18, "rate": 0x00, "fmt_gap": 0x6C}
FORMAT_1440 = "{summary 2 80 18 2880}{format 80}{verify 80}"
# A 1.2 MB disk in drive B with a wrong byte in its last sector, which
# QEMU's controller leaves there when it formats: the read-back must find
# cylinder 79 bad, and floppyfmt end with status 1. A tool that skipped the
# last cylinders' reads would find nothing (the kernel's readahead reads
# them for it, so the controller's record cannot tell).
U1200 = {"sect": 15, "rate": 0x00, "fmt_gap": 0x54}
FORMAT_1200_BAD_79 = "{summary 2 80 15 2400}{format 80}{verify 80 79}"
# The driver's names of the drive types (its "Floppy drive(s):" line) and
# the nodes the help gives for each.
DRIVE_NAMES = {"144": "1.44M", "120": "1.2M"}
HELP_NODES = {"144": "/dev/fd{n}u1440 1.44 MB, /dev/fd{n}u720 720 KB",
              "120": "/dev/fd{n}h1200 1.2 MB, /dev/fd{n}h360 360 KB"}

def expected_run():
    return case_texts.expand(FORMAT_1440, None).encode("latin-1")


# The nodes Debian's MAKEDEV makes for drives 0 and 1 (makedev 2.3.1-97's
# MAKEDEV -n -v fd0 fd1): those the image's list made must be the same.
MAKEDEV_LIST = os.path.join(HERE, "test_data", "makedev_fd0_fd1.txt")
# A line of busybox's ls -ln of a block node: mode, links, uid, gid, major, minor, ..., path.
LS_NODE = re.compile(r"b([-rwx]{9}) +\d+ +(\d+) +(\d+) +(\d+), +(\d+) .* /dev/(\S+)")


def node_problems(shown):
    """How the nodes of SHOWN (ls -ln /dev/fd[01]* and its status) differ
    from those MAKEDEV makes."""
    with open(MAKEDEV_LIST) as f:
        wanted = set(initramfs.read_makedev_list(0, f.read(), ""))
    if shown is None or shown[1] != 0:
        return [f"the list of the drives' nodes failed: {shown!r}"]
    lines = shown[0].decode(errors="replace").splitlines()
    found = [LS_NODE.fullmatch(line) for line in lines]
    if not all(found):
        return [f"not a block node: {line!r}" for line, m in zip(lines, found) if not m]
    bits = {"r": 4, "w": 2, "x": 1}
    got = {(m[6], int(m[4]), int(m[5]), int(m[2]), int(m[3]),
            sum(bits.get(c, 0) << (6 - 3 * (n // 3)) for n, c in enumerate(m[1]))) for m in found}
    shown_as = "{} {}:{} {}:{} {:04o}".format
    return [f"MAKEDEV makes {shown_as(*node)}, the image did not" for node in sorted(wanted - got)] + \
        [f"the image made {shown_as(*node)}, which MAKEDEV does not" for node in sorted(got - wanted)]


def help_problems(row, shown):
    """The help must name every drive the machine has, as the driver found it, and its nodes."""
    text = shown.decode("latin-1").replace("\r", "")
    drives = [kind for kind, _, _ in row["drives"]]
    want = ["Floppy drive(s): " + ", ".join(f"fd{n} is {DRIVE_NAMES[d]}" for n, d in enumerate(drives))]
    want += [f"  fd{n} ({DRIVE_NAMES[d]}): " + HELP_NODES[d].format(n=n) for n, d in enumerate(drives)]
    want += ["Format a disk and read it all back:  floppyfmt /dev/fd0u1440", "Power off:                           poweroff"]
    if row["medium"] == "floppy":
        want += ["All of the rescue system is in memory: take the boot disk out.",
                 "Drive A is free to format, as the other drives are: floppyfmt /dev/fd0u1440"]
    lines = text.split("\n")
    return [f"the help lacks the line {w!r}" for w in want if w not in lines]


def run_problems(seen, line=rescue.RUN, wanted_text=FORMAT_1440, wanted_status=0, drive=0, held=U1440):
    """floppyfmt's run LINE: its exact output and status on the terminal, and the
    controller's record of it."""
    if line not in seen["commands"]:
        return [f"{line!r} never ended at the prompt"]
    return shown_run_problems(seen["commands"][line], seen[f"record {line}"], wanted_text, wanted_status, drive, held)


def shown_run_problems(shown, record, wanted_text=FORMAT_1440, wanted_status=0, drive=0, held=U1440):
    """A floppyfmt run that showed SHOWN (output, status) and left RECORD."""
    output, status = shown
    wanted = case_texts.expand(wanted_text, None).encode("latin-1")
    out = []
    if output != wanted.replace(b"\n", b"\r\n"):
        out.append(f"the terminal showed {output[:300]!r}..., not floppyfmt's whole run")
    if status != wanted_status:
        out.append(f"floppyfmt ended with status {status}, not {wanted_status}")
    out += [f"controller: {p}" for p in controller.problems(record, wanted, drive, held=held)]
    return out


# Every sector of a 1.44 MB disk in drive A.
SECTORS_1440 = {(c, h, s) for c in range(80) for h in range(2) for s in range(1, 19)}


def linux_problems(seen):
    """A Linux user's lines that make a boot floppy, as the docs give them:
    floppyfmt formats and reads back the disk, and every line after it ends
    with status 0 and no word (dd's own count of blocks aside); the
    controller wrote every sector of the disk after the format and read
    every one back after the last write (cmp read the disk, not what the
    kernel kept); and the disk holds the boot floppy's image byte for byte."""
    lines = seen.get("linux lines") or []
    typed_lines = seen.get("in order", [])
    setup = rescue.linux_setup(seen["iso"])
    at = next((n for n, (line, _, _) in enumerate(typed_lines) if line == setup), None)
    if not lines or at is None or len(typed_lines) < at + 1 + len(lines):
        return ["the Linux user's lines did not all end at the prompt"]
    out = [] if typed_lines[at][2] == 0 else [f"{setup!r} ended with status {typed_lines[at][2]}"]
    runs = typed_lines[at + 1:at + 1 + len(lines)]
    records = seen["linux records"]
    if [line for line, _, _ in runs] != lines:
        return out + [f"the lines typed were {[line for line, _, _ in runs]!r}, not the docs' {lines!r}"]
    if lines[0] != rescue.RUN:
        return out + [f"the docs' Linux lines start with {lines[0]!r}, not {rescue.RUN!r}"]
    out += [f"{rescue.RUN}: {p}" for p in shown_run_problems(runs[0][1:], records[0])]
    for line, output, status in runs[1:]:
        words = re.sub(rb"\d+\+\d+ records (in|out)\r\n", b"", output) if line.startswith("dd ") else output
        if status or words:
            out.append(f"{line!r} ended with status {status}, showing {output[:200]!r}")
    ops = [op for record in records[1:] for op in controller.operations(record)]
    formats = [op for op in ops if op[0] == "format"]
    if formats:
        out.append(f"the controller formatted {len(formats)} tracks after the run")
    writes = [n for n, op in enumerate(ops) if op[0] == "write"]
    unwritten = SECTORS_1440 - controller.covered(ops, 0, 2, 18, kind="write")
    if unwritten:
        out.append(f"the controller wrote no sector of {len(unwritten)} of the disk after the run (cylinders "
                   f"{controller.short(sorted({c for c, _, _ in unwritten}))})")
    unread = SECTORS_1440 - controller.covered(ops[writes[-1] + 1 if writes else 0:], 0, 2, 18)
    if unread:
        out.append(f"the controller read back no sector of {len(unread)} after the last write (cylinders "
                   f"{controller.short(sorted({c for c, _, _ in unread}))})")
    with open(seen["linux disk"], "rb") as disk, open(media.floppy_image(seen["iso"]), "rb") as image:
        if disk.read() != image.read():
            out.append("the disk the Linux lines wrote does not hold the boot floppy's image")
    return out


# The shell's own words as it starts, above the help.
SHELL_BANNER = ("BusyBox v", "Enter 'help' ")


def help_file(seen):
    """The help's lines as its file holds them, or None where the shell did not show it."""
    got = seen["commands"].get(rescue.HELP)
    return None if not got or got[1] else got[0].decode("latin-1").replace("\r\n", "\n")


def serial_problems(seen):
    """The serial console must show the shell's banner and then the help
    alone above its first prompt: any other line is the kernel's."""
    wanted = help_file(seen)
    if wanted is None:
        return [f"{rescue.HELP!r} did not show the help"]
    lines = (seen["help"] or b"").decode("latin-1").replace("\r", "").split("\n")
    while lines and (not lines[0].strip() or lines[0].startswith(SHELL_BANNER)):
        lines.pop(0)
    got = "\n".join(lines)
    if got == wanted:
        return []
    extra = [line for line in lines if line + "\n" not in wanted + "\n"]
    return [f"the serial console above its first prompt shows {extra[0] if extra else got[:200]!r}, "
            f"which is no line of the help"]


def screen_problems(seen):
    """The PC's screen, dumped after the last command: the firmware's, the
    boot loader's and the shell's words, the help, the prompt, and nothing
    of the kernel's (above the help, or below it from a run)."""
    wanted = help_file(seen)
    if wanted is None:
        return [f"{rescue.HELP!r} did not show the help"]
    if "screen" not in seen:
        return ["no screendump was taken"]
    with open(seen["screen"], "rb") as f:
        rows = screen.text_of(f.read(), screen.vga_font())
    return screen.problems(rows, wanted.rstrip("\n").split("\n"), rescue.PROMPT.decode())


def keyboard_problems(seen):
    """The help's line of keyboard; keyboard lists every layout (its name
    and what it is), and a name of no layout is told so with status 1; on
    the PC's screen, keyboard de typed on its keyboard gives the German
    layout, whose keys then show a German keyboard's letters."""
    out = [] if KEYBOARD_HELP in (seen["help"] or b"") else [f"the help lacks the line {KEYBOARD_HELP!r}"]
    got = seen["commands"].get(rescue.KEYBOARD_LIST)
    if not got or got[1]:
        out.append(f"{rescue.KEYBOARD_LIST!r} showed {got!r}, not the list and status 0")
    else:
        listed = got[0].decode("latin-1")
        out += [f"{rescue.KEYBOARD_LIST!r} does not list {name} ({what})" for name, _, what in keymaps.LAYOUTS
                if not re.search(rf"(^|  ){name} +{re.escape(what)}( |\r$)", listed, re.M)]
    if seen["commands"].get(rescue.KEYBOARD_WRONG) != (NO_LAYOUT, 1):
        out.append(f"{rescue.KEYBOARD_WRONG!r} showed {seen['commands'].get(rescue.KEYBOARD_WRONG)!r}, not {NO_LAYOUT!r} and "
                   "status 1")
    if "keyboard screen" not in seen:
        return out + ["no screendump was taken after the keys"]
    with open(seen["keyboard screen"], "rb") as f:
        rows = screen.text_of(f.read(), screen.vga_font())
    for _, line, output in (rescue.KEYBOARD_DE, rescue.GERMAN_KEYS):
        out += screen.typed_problems(rows, rescue.PROMPT.decode(), line, output)
    return out




def fsck_problems(row, seen):
    got = seen["commands"].get(rescue.MKFS)
    if not got or got[1] != 0:
        return [f"mkfs.fat did not end with status 0: {got!r}"]
    fsck = subprocess.run(["fsck.fat", "-n", seen["floppies"][0]], capture_output=True, text=True)
    return [] if fsck.returncode == 0 else [f"fsck.fat -n ended with status {fsck.returncode}:\n      "
                                             + (fsck.stdout + fsck.stderr).strip().replace("\n", "\n      ")]


def mount_problems(row, seen):
    """The docs' mount and umount: the file is on the disk the host reads afterwards."""
    lines = rescue.mount_lines()
    got = [seen["commands"].get(line) for line in lines]
    out = [f"{line!r} showed {g!r}, not status 0 and no word" for line, g in zip(lines, got) if g != (b"", 0)]
    listed = subprocess.run(["fsck.fat", "-n", "-l", seen["floppies"][0]], capture_output=True, text=True)
    if f"/{rescue.MOUNTED_FILE[1]}" not in listed.stdout:
        out.append(f"fsck.fat -l finds no /{rescue.MOUNTED_FILE[1]} on the disk: {listed.stdout.strip()[-300:]!r}")
    return out


def boot_floppy_problems(row, seen):
    help_line = b"Boot floppy, onto a formatted disk:  write-boot-floppy /dev/fd0u1440\r\n"
    out = [] if help_line in (seen["help"] or b"") else [f"the help lacks the line {help_line!r}"]
    got = seen["commands"].get(rescue.WRITE_FLOPPY)
    if got != (WRITTEN, 0):
        out.append(f"{rescue.WRITE_FLOPPY} showed {got!r}, not {WRITTEN!r} and status 0")
    with open(seen["floppies"][0], "rb") as disk, open(media.floppy_image(seen["iso"]), "rb") as image:
        if disk.read() != image.read():
            out.append("the disk in drive A does not hold the boot floppy's image")
    return out


def fill_problems(row, seen):
    with open(seen["floppies"][rescue.formatted(row)], "rb") as f:
        data = f.read()
    wrong = [n for n in range(0, len(data), 512) if data[n:n + 512] != b"\xf6" * 512]
    return [] if not wrong else [f"{len(wrong)} sectors of the disk hold other than the fill byte, the first "
                                 f"at byte {wrong[0]}"]


def unchanged(key, what):
    """A judge that the disk SEEN[KEY] ((path, sha256) before the boot) is as it was."""
    def problems(row, seen):
        path, digest = seen[key]
        return [] if disks.sha256(path) == digest else [f"{what} changed"]
    return problems


def no_hard_disk_problems(row, seen):
    """The kernel has no driver of a hard disk: the floppy drives are its only disks."""
    got = seen["commands"].get(rescue.DISKS)
    wanted = "".join(f"fd{n}\r\n" for n in range(len(row["drives"]))).encode()
    return [] if got == (wanted, 0) else [f"the kernel's disks were {got!r}, not the floppy drives alone"]


def short_memory_problems(row, seen):
    if "screen" not in seen:
        return ["no screendump was taken"]
    return screen.short_problems(seen["screen"], rescue.short_words(row))


# Each check's judge, by its name in rescue.table.
JUDGES = {
    "help_names_every_drive": lambda row, seen: help_problems(row, seen["help"] or b""),
    "serial_shows_no_kernel_line": lambda row, seen: serial_problems(seen),
    "screen_shows_no_kernel_line": lambda row, seen: screen_problems(seen),
    rescue.SHORT_CHECK: short_memory_problems,
    "makes_62_fixed_nodes": lambda row, seen: node_problems(seen["commands"].get(rescue.NODES)),
    "sees_no_hard_disk": no_hard_disk_problems,
    "format_and_verify": lambda row, seen: run_problems(seen, rescue.run_line(row), drive=rescue.formatted(row)),
    "drive_b_finds_its_bad_last_cylinder":
        lambda row, seen: run_problems(seen, rescue.RUN_B, FORMAT_1200_BAD_79, 1, 1, U1200),
    "mkfs_fat_reads_clean_on_the_host": fsck_problems,
    "mounts_and_writes_a_file": mount_problems,
    "hard_disk_unchanged": unchanged("hard disk", "the PC's hard disk"),
    "boot_disk_unchanged": unchanged("boot disk", "the boot disk"),
    "writes_the_boot_floppy": boot_floppy_problems,
    "linux_lines_write_the_boot_floppy": lambda row, seen: linux_problems(seen),
    "stick_unchanged": unchanged("stick", "the stick the PC booted from"),
    "keyboard_de_types_german_letters": lambda row, seen: keyboard_problems(seen),
    "disk_holds_the_fill_byte": fill_problems,
}


def problems(case):
    """What is wrong with CASE, a check of a rescue boot."""
    return JUDGES[case.fields["check"]](case.fields["row"], case.seen)
