"""The guest: a tiny initramfs with busybox, floppy.ko, Debian's MAKEDEV, the
binary under test, our guest helpers and the cases, and the init that runs
them. The init is made of the shell files in guest/ and one run_case line a
case."""

import functools
import os
import re
import subprocess
import tempfile

import archive
import cases as case_texts
import limits
from bootimage import initramfs as bootimage_initramfs

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST = os.path.join(HERE, "guest")
GUEST_HELPERS = ("onpty", "runas", "setgeometry", "showformat")
# The format a drive type reads a new disk with, once the host has put it in.
SETTLE_NODE = {"144": "u1440", "120": "h1200", "288": "u2880", "360": "d360"}
DIR, REG, BLK = bootimage_initramfs.DIR, bootimage_initramfs.REG, bootimage_initramfs.BLK

# The groups a Debian system has for the nodes MAKEDEV makes (floppy is 25).
ETC_GROUP = "root:x:0:\ntty:x:5:\ndisk:x:6:\nfloppy:x:25:\nusers:x:100:\nuser:x:1000:\n"
ETC_PASSWD = "root:x:0:0:root:/:/bin/sh\nuser:x:1000:1000:user:/tmp:/bin/sh\n"


# A line of MAKEDEV -v: "create NAME\tb MAJOR MINOR USER:GROUP MODE".
MAKEDEV_LINE = re.compile(r"create (fd[01][A-Za-z0-9]*)\tb (\d+) (\d+) (\w+):(\w+) (0[0-7]{3})")


def ids(table):
    """name -> number, of an /etc/passwd or /etc/group."""
    return {line.split(":")[0]: int(line.split(":")[2]) for line in table.splitlines()}


def read_makedev_list(status, out, err):
    """The nodes of MAKEDEV -n -v's output, each (name, major, minor, uid,
    gid, mode) with the guest's own ids, or SystemExit saying what it
    printed in their place."""
    found = [MAKEDEV_LINE.fullmatch(line) for line in out.splitlines()]
    users, groups = ids(ETC_PASSWD), ids(ETC_GROUP)
    if status or err or not found or not all(found) or \
            not all(m[4] in users and m[5] in groups for m in found):
        raise SystemExit(f"MAKEDEV -n -v fd0 fd1 gave status {status} and no list of nodes the guest can make:\n"
                         f"{out}{err}")
    return [(m[1], int(m[2]), int(m[3]), users[m[4]], groups[m[5]], int(m[6], 8)) for m in found]


@functools.lru_cache(maxsize=None)
def makedev_list(makedev):
    """The nodes Debian's MAKEDEV makes for both drives, as it lists them
    when told to make none (-n -v), here on the host: the guest gets them
    in its initramfs and copies them into its /dev in one go. MAKEDEV run
    in the guest starts some 400 processes, 8 s of a Bochs boot's CPU;
    makedev_nodes runs it there, in its setup."""
    with tempfile.TemporaryDirectory() as cwd:  # not /dev, where MAKEDEV looks for udev
        done = subprocess.run(["sh", makedev, "-n", "-v", "fd0", "fd1"], cwd=cwd, capture_output=True, text=True)
    return read_makedev_list(done.returncode, done.stdout, done.stderr)


def makedev_entries(makedev):
    return [("/makedev", DIR | 0o755, b"")] + [
        (f"/makedev/{name}", BLK | mode, b"", (uid, gid, major, minor))
        for name, major, minor, uid, gid, mode in makedev_list(makedev)]


def guest_file(name):
    with open(os.path.join(GUEST, name)) as f:
        return f.read()


def settle(case):
    """Guest lines that read each disk the host has just put in for CASE.

    The driver fails the first access after a disk change with EIO, and
    QEMU's drive keeps telling of the change until its head moves to another
    track: each new disk is read at sectors 36, 1440 and 0 (cylinders 1, 40
    and 0 of a 1.44 MB disk), as a user's first look at it would, so that
    the head changes track at least twice wherever it was. With two reads
    (40, 0) a change could outlast the look and drop a format set just after
    it with FDSETPRM (seen after node_held_open and not_a_floppy in a boot)."""
    lines = ""
    for n, (drive_key, medium_key) in enumerate((("drive", "medium"), ("drive-b", "medium-b"))):
        drive = case.fields.get(drive_key)
        if drive and case.fields.get(medium_key, "none") != "none":
            node = f"/dev/fd{n}{SETTLE_NODE[drive]}"
            lines += f"for s in 36 1440 0; do dd if={node} of=/dev/null bs=512 skip=$s count=1 2>/dev/null; done\n"
    return lines


def guest_init(boot_cases, qemu):
    """The init of a boot: in QEMU each case but the first asks for its disks;
    every case has the controller's record of its run kept (QEMU's trace, or
    in Bochs its floppy log between the case's marks), and the guest
    kernel's record of what floppyfmt asked."""
    parts = [guest_file("start.sh"), f"EVENT_END_LIMIT={limits.limit('event end')}\n", guest_file("calls.sh")]
    if qemu:
        parts.append(guest_file("requests.sh"))
    parts.append(guest_file("cases.sh"))
    for case in boot_cases:
        if "event" in case.fields:
            how = "event"
        elif "stops-when" in case.fields:
            how = "stops"
        else:
            how = "plain"
        disks = "ask" if qemu and case is not boot_cases[0] else "keep"  # the first has its disks from power-on
        parts.append(f"run_case {case.id} {how} {disks} {'trace' if qemu else 'mark'}\n")
    parts.append("finish\n")
    return "".join(parts)


def drives_with_disks(case):
    return [n for n, key in enumerate(("medium", "medium-b"))
            if case.fields.get(("drive", "drive-b")[n]) and case.fields.get(key, "none") != "none"]


def format_nodes(case):
    """The nodes whose format is read before and after CASE's run: of each
    drive that holds a disk, the fixed node of its drive type (a fixed
    format changed through one drive's node is changed for the other drive
    too) and the nodes its setup and run name, the run's last. The driver's
    own choice for the autodetecting node follows the disk and the last
    fixed node used, so only a run that names that node has it read."""
    nodes = []
    text = case.fields.get("setup", "") + "\n" + case.fields.get("run", "")
    for n in drives_with_disks(case):
        drive = case.fields[("drive", "drive-b")[n]]
        for node in [f"/dev/fd{n}{SETTLE_NODE[drive]}"] + re.findall(rf"/dev/fd{n}[A-Za-z0-9]*", text):
            if node in nodes:
                nodes.remove(node)
            nodes.append(node)
    return nodes


def case_files(boot_cases, errtext):
    files = [(f"/cases/{case.id}.disks", 0o644, " ".join(str(n) for n in drives_with_disks(case)).encode() + b"\n")
             for case in boot_cases]
    files += [(f"/cases/{case.id}.nodes", 0o644, " ".join(format_nodes(case)).encode() + b"\n")
              for case in boot_cases]
    files += [(f"/cases/{case.id}.{part}", 0o644, (case.fields.get(part, "") + "\n").encode())
             for case in boot_cases for part in ("setup", "run", "cleanup")]
    files += [(f"/cases/{case.id}.settle", 0o644, settle(case).encode()) for case in boot_cases]
    files += [(f"/cases/{case.id}.limit", 0o644, f"{case.time_limit}\n".encode()) for case in boot_cases]
    files += [(f"/cases/{case.id}.when", 0o644,
               case_texts.expand(case_texts.marker(case.fields), errtext).encode("latin-1"))
              for case in boot_cases if case_texts.marker(case.fields) is not None]
    return files


def module_entries(kernel_dir):
    """floppy.ko (at the root) and the FAT modules KERNEL_DIR holds (in
    /lib, in the order they load)."""
    entries = [("/floppy.ko", REG | 0o644, bootimage_initramfs.read(os.path.join(kernel_dir, "floppy.ko")))]
    return entries + [(f"/lib/{m}", REG | 0o644, bootimage_initramfs.read(os.path.join(kernel_dir, m)))
                      for m in archive.FS_MODULES if os.path.exists(os.path.join(kernel_dir, m))]


def build_initramfs(kernel_dir, userland, build, init_text, extra=()):
    """KERNEL_DIR holds floppy.ko, USERLAND busybox and MAKEDEV, BUILD the
    floppyfmt and guest helpers that go in; extra: (path, mode, data)."""
    entries = bootimage_initramfs.floppy_entries(os.path.join(userland, "busybox"), os.path.join(userland, "MAKEDEV"),
                                                 os.path.join(build, "floppyfmt"))
    entries += module_entries(kernel_dir)
    entries += makedev_entries(os.path.join(userland, "MAKEDEV"))
    entries += [("/cases", DIR | 0o755, b""),
                ("/etc/group", REG | 0o644, ETC_GROUP.encode()),
                ("/etc/passwd", REG | 0o644, ETC_PASSWD.encode()),
                ("/init", REG | 0o755, init_text.encode())]
    entries += [(f"/bin/{h}", REG | 0o755, bootimage_initramfs.read(os.path.join(build, "tests", "vm", "guest", h)))
                for h in GUEST_HELPERS]
    entries += [(path, REG | mode, data) for path, mode, data in extra]
    return bootimage_initramfs.cpio_newc(entries)
