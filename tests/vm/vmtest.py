#!/usr/bin/env python3
"""Runs floppyfmt on the real Linux floppy driver, in virtual machines.

Boots Debian's own kernels with the kernel's floppy driver and emulated
floppy drives, runs the static builds of floppyfmt inside, and compares what
each run wrote, byte for byte, with what the scenario in scenarios/ (or the
row of formats.table) expects.

Each boot gets a tiny initramfs: busybox, floppy.ko, Debian's MAKEDEV, the
binary under test, our guest helpers and the cases. The guest writes a
failure status for each case before running it and the real results after;
they leave the VM on its second serial port, base64-encoded, never through
the console. A boot that hangs, panics or is killed leaves its cases failed.

In QEMU a third serial port carries the guest's requests to the host: before
each case the guest asks for the case's disks, and a scenario may ask for a
media event at a chosen point of floppyfmt's output; the host carries both
out on QEMU's monitor and answers. Bochs boots keep the disks they start with.

  vmtest.py run --static DIR --i386-static DIR   the whole suite
  vmtest.py demo [--qemu] --i386-static DIR      the README's main job
  vmtest.py fetch                                only fetch the kernels
"""

import argparse
import base64
import concurrent.futures
import errno
import fnmatch
import functools
import io
import lzma
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "scenarios")
FORMATS = os.path.join(HERE, "formats.table")
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "floppyfmt-vm")
SKIP = 77

# Debian's kernels that the suite boots. The machine's own suite comes from
# its own apt sources; the others through a private apt configuration under
# CACHE. "every" kernels run every scenario, "core" kernels the scenarios
# marked core, each with every build listed.
KERNELS = {
    "bookworm-686": {"suite": "bookworm", "package": "linux-image-686:i386", "arch": "i386",
                     "builds": ["i386-static"], "runs": "every"},
    "bookworm-amd64": {"suite": "bookworm", "package": "linux-image-amd64:amd64", "arch": "amd64",
                       "builds": ["static", "i386-static"], "runs": "core"},
    "trixie-amd64": {"suite": "trixie", "package": "linux-image-amd64:amd64", "arch": "amd64",
                     "builds": ["static", "i386-static"], "runs": "core"},
    "sid-amd64": {"suite": "sid", "package": "linux-image-amd64:amd64", "arch": "amd64",
                  "builds": ["static", "i386-static"], "runs": "core"},
    "bullseye-686": {"suite": "bullseye", "package": "linux-image-686:i386", "arch": "i386",
                     "builds": ["i386-static"], "runs": "every"},
    "bullseye-amd64": {"suite": "bullseye", "package": "linux-image-amd64:amd64", "arch": "amd64",
                       "builds": ["static", "i386-static"], "runs": "core"},
}
DEMO_KERNEL = "bookworm-686"
QEMU = {"i386": "qemu-system-i386", "amd64": "qemu-system-x86_64"}
BOCHS_TYPES = {"360": "360k", "120": "1_2", "144": "1_44", "288": "2_88"}
GUEST_HELPERS = ("runas", "setgeometry")
# The format a drive type reads a new disk with, once the host has put it in.
SETTLE_NODE = {"144": "u1440", "120": "h1200", "288": "u2880"}
# How many cases one QEMU boot runs at least, when the boots are to spread
# over many cores; with few cores, boots take more cases and boot less often.
CASES_PER_BOOT = 8
SECTOR = 512


def log(*words):
    print(*words, flush=True)


# ---- kernels, busybox and MAKEDEV from Debian's packages, fetched once ----

def machine_suite():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""


def machine_archive():
    """The Debian archive that the machine's own apt sources name."""
    texts = []
    for path in ["/etc/apt/sources.list"] + sorted(
            os.path.join("/etc/apt/sources.list.d", f) for f in os.listdir("/etc/apt/sources.list.d")
            if f.endswith((".list", ".sources"))):
        if os.path.exists(path):
            with open(path) as f:
                texts.append(f.read())
    for text in texts:
        for uri in re.findall(r"^\s*(?:URIs:\s*|deb\s+(?:\[[^]]*\]\s+)?)(\S+)", text, re.M):
            if uri.rstrip("/").endswith("/debian"):
                return uri.rstrip("/")
    raise SystemExit("no Debian archive found in the machine's apt sources")


@functools.lru_cache(maxsize=None)
def private_apt():
    """Options for apt-get and apt-cache that read only the rig's own sources and lists."""
    root = os.path.join(CACHE, "apt")
    lists, cache = os.path.join(root, "lists"), os.path.join(root, "cache")
    for d in (os.path.join(lists, "partial"), os.path.join(cache, "archives", "partial")):
        os.makedirs(d, exist_ok=True)
    sources = os.path.join(root, "sources.list")
    suites = sorted({k["suite"] for k in KERNELS.values()} - {machine_suite()})
    text = "".join(f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {machine_archive()} {s} main\n"
                   for s in suites)
    if not os.path.exists(sources) or open(sources).read() != text:
        with open(sources, "w") as f:
            f.write(text)
        for f in os.listdir(lists):
            if f != "partial" and f != "lock":
                os.remove(os.path.join(lists, f))
    options = ["-o", f"Dir::Etc::SourceList={sources}", "-o", "Dir::Etc::SourceParts=-",
               "-o", f"Dir::State::Lists={lists}", "-o", f"Dir::Cache={cache}",
               "-o", "APT::Sandbox::User=root"]  # the cache folder is root's own
    if not any("_Packages" in f for f in os.listdir(lists)):
        log(f"reading the package lists of {', '.join(suites)} into {root}")
        subprocess.run(["apt-get", "-q"] + options + ["update"], check=True, stdout=subprocess.DEVNULL)
    return options


def ensure_i386_lists():
    if "i386" not in subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                                    text=True).stdout.split():
        subprocess.run(["dpkg", "--add-architecture", "i386"], check=True)
    if depends_on("linux-image-686:i386", []) is None:
        subprocess.run(["apt-get", "update", "-q"], check=True, stdout=subprocess.DEVNULL)


def depends_on(package, options, prefix="linux-image-"):
    out = subprocess.run(["apt-cache"] + options + ["depends", package], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s+Depends: (" + re.escape(prefix) + r"\S+)", line)
        if m:
            return m.group(1)
    return None


def apt_download(packages, options, into):
    os.chmod(into, 0o777)  # apt's sandbox user writes the download here
    subprocess.run(["apt-get", "download", "-q"] + options + packages, cwd=into, check=True,
                   stdout=subprocess.DEVNULL)
    return [os.path.join(into, f) for f in sorted(os.listdir(into)) if f.endswith(".deb")]


def deb_members(deb, wanted):
    """Yields (name, data) of the members of DEB's data whose names match one of WANTED."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        for member in t:
            if member.isfile() and any(fnmatch.fnmatch(member.name, w) for w in wanted):
                yield member.name, t.extractfile(member).read()


@functools.lru_cache(maxsize=None)
def fetch_kernel(name, refresh=False):
    """Returns the folder holding vmlinuz, floppy.ko and release for kernel NAME.

    The kernel package a suite's meta package names is looked up once and
    kept; REFRESH looks it up again in freshly read package lists."""
    kernel = KERNELS[name]
    resolved = os.path.join(CACHE, "resolved", name)
    if not refresh and os.path.exists(resolved):
        folder = os.path.join(CACHE, open(resolved).read().strip())
        if os.path.exists(os.path.join(folder, "release")):
            return folder
    ensure_i386_lists()
    own = kernel["suite"] == machine_suite()
    if refresh:
        subprocess.run(["apt-get", "-q"] + ([] if own else private_apt()) + ["update"], check=True,
                       stdout=subprocess.DEVNULL)
    options = [] if own else private_apt()
    image = depends_on(kernel["package"] if own else f"{kernel['package']}/{kernel['suite']}", options)
    if image is None:
        raise SystemExit(f"no kernel package found for {kernel['package']} in {kernel['suite']}")
    folder = os.path.join(CACHE, image.replace(":", "_"))
    if os.path.exists(os.path.join(folder, "release")):
        remember(resolved, image)
        return folder
    release = image.split(":")[0][len("linux-image-"):]
    log(f"fetching {image} ({kernel['suite']}) into {folder}")
    found = {}
    with tempfile.TemporaryDirectory() as tmp:
        debs = apt_download([image], options, tmp)
        for _ in range(2):
            for deb in debs:
                for member, data in deb_members(deb, ["*/vmlinuz*", "*/drivers/block/floppy.ko*"]):
                    if member.endswith(".xz"):
                        data = lzma.decompress(data)  # busybox's insmod takes the plain module
                    found["floppy.ko" if "floppy.ko" in member else "vmlinuz"] = data
            if len(found) == 2:
                break
            # Newer kernels keep the image and the modules in packages of their own.
            more = tempfile.mkdtemp(dir=tmp)
            debs = apt_download([f"linux-binary-{release}", f"linux-modules-{release}"], options, more)
    for key in ("vmlinuz", "floppy.ko"):
        if key not in found:
            raise SystemExit(f"{key} not found in the packages of {image}")
    os.makedirs(folder, exist_ok=True)
    for key, data in found.items():
        with open(os.path.join(folder, key), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "release"), "w") as f:  # written last: the folder is ready
        f.write(release + "\n")
    remember(resolved, image)
    return folder


def remember(path, image):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(image.replace(":", "_") + "\n")


def kernel_release(name):
    with open(os.path.join(fetch_kernel(name), "release")) as f:
        return f.read().strip()


@functools.lru_cache(maxsize=None)
def fetch_userland(arch):
    """Returns the folder holding busybox for ARCH and Debian's MAKEDEV, from the machine's own suite."""
    folder = os.path.join(CACHE, f"userland-{arch}")
    if os.path.exists(os.path.join(folder, "ready")):
        return folder
    ensure_i386_lists()
    log(f"fetching busybox-static:{arch} and makedev into {folder}")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for deb in apt_download([f"busybox-static:{arch}", "makedev"], [], tmp):
            for member, data in deb_members(deb, ["./bin/busybox", "./usr/bin/busybox", "./sbin/MAKEDEV"]):
                with open(os.path.join(folder, os.path.basename(member)), "wb") as f:
                    f.write(data)
    for key in ("busybox", "MAKEDEV"):
        if not os.path.exists(os.path.join(folder, key)):
            raise SystemExit(f"{key} not found in Debian's packages")
    open(os.path.join(folder, "ready"), "w").close()
    return folder


# ---- initramfs ----

def cpio_newc(entries):
    """entries: (path, mode, data) with mode holding the file type bits."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (path, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        name = path.lstrip("/").encode() or b"."
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields) + name + b"\0")
        pad()
        out.extend(data)
        pad()
    return bytes(out)


DIR, REG = 0o040000, 0o100000

# The groups a Debian system has for the nodes MAKEDEV makes (floppy is 25).
ETC_GROUP = "root:x:0:\ntty:x:5:\ndisk:x:6:\nfloppy:x:25:\nusers:x:100:\nuser:x:1000:\n"
ETC_PASSWD = "root:x:0:0:root:/:/bin/sh\nuser:x:1000:1000:user:/tmp:/bin/sh\n"

GUEST_START = """#!/bin/busybox sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
R=/dev/ttyS1
stty -F $R raw -echo 2>/dev/null
say() { echo "$*" > $R; }
insmod /floppy.ko 2>/tmp/insmod.err || say "BOOT insmod failed: $(cat /tmp/insmod.err)"
# The nodes a user gets from Debian's MAKEDEV, in place of devtmpfs's two.
(cd /dev && sh /sbin/MAKEDEV fd0 fd1 >/tmp/makedev.out 2>&1) || say "BOOT MAKEDEV failed: $(cat /tmp/makedev.out)"
"""

# ttyS2 is the request channel to the host in QEMU boots.
GUEST_REQUESTS = """stty -F /dev/ttyS2 raw -echo 2>/dev/null
exec 3<>/dev/ttyS2  # held open, so that no answer arrives while it is closed
ask() { echo "$*" >&3; read -r answer <&3; }
"""

GUEST_CASES = """fresh_nodes() {
    chown root:floppy /dev/fd[01]*; chmod 0660 /dev/fd[01]*
}
report() {
    say "CASE $1 STDOUT $(base64 -w 0 /tmp/out)"
    say "CASE $1 STDERR $(base64 -w 0 /tmp/err)"
    say "CASE $1 STATUS $2"
}
# Runs case $1 in the background and asks for its event once its standard
# output holds the case's marker; floppyfmt has 60 s to end after it.
run_with_event() {
    # Emptied before the run starts, so that the watch below cannot meet the
    # marker in the last case's output.
    : >/tmp/out
    sh /cases/$1.run </dev/null >>/tmp/out 2>/tmp/err 3>&- &
    pid=$!
    while kill -0 $pid 2>/dev/null && ! grep -qF -f /cases/$1.when /tmp/out; do usleep 10000; done
    if kill -0 $pid 2>/dev/null; then
        ask "EVENT $1"
        say "CASE $1 EVENT $answer"
        n=0
        while kill -0 $pid 2>/dev/null && [ $n -lt 600 ]; do usleep 100000; n=$((n + 1)); done
        if kill -0 $pid 2>/dev/null; then
            say "CASE $1 HUNG"
            kill -9 $pid; killall -9 floppyfmt
        fi
    fi
    wait $pid
    report $1 $?
}
# Runs case $1 in the background and, once its standard output holds the
# case's marker, stops floppyfmt and continues it six times over.
run_with_stops() {
    : >/tmp/out
    sh /cases/$1.run </dev/null >>/tmp/out 2>/tmp/err 3>&- &
    pid=$!
    while kill -0 $pid 2>/dev/null && ! grep -qF -f /cases/$1.when /tmp/out; do usleep 10000; done
    n=0
    for i in 1 2 3 4 5 6; do
        killall -STOP floppyfmt 2>/dev/null && n=$((n + 1))
        usleep 150000
        killall -CONT floppyfmt 2>/dev/null
        usleep 50000
    done
    say "CASE $1 STOPS $n"
    wait $pid
    report $1 $?
}
say BOOT ready
"""


def settle(case):
    """Guest lines that read each disk the host has just put in for CASE.

    The driver fails the first access after a disk change with EIO, and
    QEMU's drive keeps telling of the change until its head moves: each new
    disk is read at two cylinders, as a user's first look at it would, so
    that the case starts on a settled drive."""
    lines = ""
    for n, (drive_key, medium_key) in enumerate((("drive", "medium"), ("drive-b", "medium-b"))):
        drive = case.fields.get(drive_key)
        if drive and case.fields.get(medium_key, "none") != "none":
            node = f"/dev/fd{n}{SETTLE_NODE[drive]}"
            lines += f"for s in 1440 0; do dd if={node} of=/dev/null bs=512 skip=$s count=1 2>/dev/null; done\n"
    return lines


def guest_init(cases, swaps):
    lines = [GUEST_START + (GUEST_REQUESTS if swaps else "") + GUEST_CASES]
    for case in cases:
        ask = ""
        if swaps and case is not cases[0]:  # the first case's disks are in from power-on
            ask = f'ask "MEDIUM {case.id}"\n' + settle(case)
        if "event" in case.fields:
            run = f"run_with_event {case.id}"
        elif "stops-when" in case.fields:
            run = f"run_with_stops {case.id}"
        else:
            run = f"sh /cases/{case.id}.run </dev/null >/tmp/out 2>/tmp/err 3>&-\nreport {case.id} $?"
        lines.append(f"""say "CASE {case.id} STATUS fail"
{ask}fresh_nodes; rm -rf /tmp/case; mkdir -m 1777 /tmp/case; cd /tmp/case
sh /cases/{case.id}.setup </dev/null >/dev/null 2>&1 3>&-
{run}
sh /cases/{case.id}.cleanup </dev/null >/dev/null 2>&1 3>&-
cd /""")
    lines.append("say END\nsync\npoweroff -f\n")
    return "\n".join(lines)


def build_initramfs(kernel, build, init_text, extra=()):
    """BUILD: the build folder whose floppyfmt and guest helpers go in; extra: (path, mode, data)."""
    def file(path):
        with open(path, "rb") as f:
            return f.read()

    kernel_dir, arch = fetch_kernel(kernel), KERNELS[kernel]["arch"]
    userland = fetch_userland(arch)
    entries = [("/", DIR | 0o755, b"")]  # unprivileged runs need to reach /bin
    entries += [(d, DIR | 0o755, b"") for d in ("/bin", "/sbin", "/etc", "/dev", "/proc", "/sys", "/cases")]
    entries += [("/tmp", DIR | 0o1777, b"")]
    entries += [
        ("/bin/busybox", REG | 0o755, file(os.path.join(userland, "busybox"))),
        ("/sbin/MAKEDEV", REG | 0o755, file(os.path.join(userland, "MAKEDEV"))),
        ("/etc/group", REG | 0o644, ETC_GROUP.encode()),
        ("/etc/passwd", REG | 0o644, ETC_PASSWD.encode()),
        ("/floppy.ko", REG | 0o644, file(os.path.join(kernel_dir, "floppy.ko"))),
        ("/bin/floppyfmt", REG | 0o755, file(os.path.join(build, "floppyfmt"))),
        ("/init", REG | 0o755, init_text.encode()),
    ]
    entries += [(f"/bin/{h}", REG | 0o755, file(os.path.join(build, "tests", "vm", "guest", h)))
                for h in GUEST_HELPERS]
    entries += [(path, REG | mode, data) for path, mode, data in extra]
    return cpio_newc(entries)


def case_files(cases, errtext):
    files = [(f"/cases/{case.id}.{part}", 0o644, (case.fields.get(part, "") + "\n").encode())
             for case in cases for part in ("setup", "run", "cleanup")]
    files += [(f"/cases/{case.id}.when", 0o644, expand(marker(case.fields), errtext).encode("latin-1"))
              for case in cases if marker(case.fields) is not None]
    return files


def marker(fields):
    """The text of floppyfmt's output that starts a case's event or stops, or None."""
    return fields.get("event-when", fields.get("stops-when"))


# ---- scenarios and the format table ----

class Case:
    def __init__(self, name, fields, kernel, build):
        self.name, self.fields, self.kernel, self.build = name, fields, kernel, build
        self.id = None
        self.result = None  # (status, stdout, stderr), or None when the guest never told
        self.told = {}      # further lines the guest told of the case
        self.notes = []     # what the host saw go wrong for it
        self.images = {}    # drive letter -> (image path, bytes it started with)

    @property
    def label(self):
        return f"{self.kernel}/{self.build}/{self.name}"

    def get(self, key, default=None):
        """A field, or its variant for this kernel (key@kernel) where the scenario gives one."""
        return self.fields.get(f"{key}@{self.kernel}", self.fields.get(key, default))

    @property
    def emulator(self):
        return self.fields.get("emulator", "qemu")


def read_scenario(path):
    fields, plants = {}, []
    with open(path) as f:
        for number, line in enumerate(f, start=1):
            if not line.strip() or line.startswith("#"):
                continue
            key, sep, value = line.rstrip("\n").partition(":")
            if not sep:
                raise SystemExit(f"{path}:{number}: expected 'key: value'")
            value = value[1:] if value.startswith(" ") else value
            if key in ("plant", "plant-b"):
                plants.append((key, value))
            elif key in fields and key in ("setup", "run", "cleanup"):
                fields[key] += "\n" + value
            else:
                fields[key] = value
    fields["plants"] = tuple(plants)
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


def read_formats():
    """The driver's fixed formats: one dict a row of formats.table."""
    rows = []
    with open(FORMATS) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            words = line.split(None, 8)
            node, minor, size, sect, head, track, drive, where = words[:8]
            rows.append({"node": node, "minor": int(minor), "size": int(size), "sect": int(sect),
                         "head": int(head), "track": int(track), "drive": drive,
                         "where": where.split(","), "why": words[8].strip() if len(words) > 8 else ""})
    return rows


def format_scenarios():
    """Scenarios made from the format table: (name, fields)."""
    out, bochs = [], []
    for row in read_formats():
        summary = f"{{summary {row['head']} {row['track']} {row['sect']} {row['size']}}}"
        whole = f"{summary}{{format {row['track']}}}{{verify {row['track']}}}"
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
                    "stdout": summary + "FORMATING START\\n", "stderr": "\\nioctl(FDFMTTRK): {E:EINVAL}\\n",
                    "status": "1"}))
            elif where == "bochs":
                bochs.append(row)
    # Bochs round trips two at a time, one in each drive: a zero-filled disk
    # that must come out as nothing but the fill byte. One left over goes in
    # drive B beside a disk of old data in drive A, which must stay as it was.
    for first in range(0, len(bochs), 2):
        pair = bochs[first:first + 2]
        boot = {"emulator": "bochs"}
        if len(pair) == 1:
            pair = [None] + pair
            boot.update({"drive": "144", "medium": "1474560 old", "image-after": "unchanged"})
        for letter, row in zip("ab", pair):
            if row is None:
                continue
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
        check_fields(fields, FORMATS)
    return out


def expand(text, errtext):
    """Expected output: literal text with \\n and \\b, and {...} tokens."""
    def token(words):
        kind, args = words[0], words[1:]
        if kind.startswith("E:"):
            return errtext(kind[2:])
        nums = [int(a) for a in args if a.isdigit()]
        if kind == "summary":
            head, track, sect, size = nums
            return (f"{'Doub' if head == 2 else 'Sing'}le-sided, {track} tracks, {sect} sec/track. "
                    f"Total capacity {size >> 1} kB.\n")
        if kind in ("format", "format-until"):
            lines = "FORMATING START\n" + "".join(f"FORMATING:{t:08d}\n" for t in range(nums[0]))
            return lines + ("FROMATING DONE\n" if kind == "format" else "")
        if kind in ("verify", "verify-until"):
            # verify C [bad...]: a whole pass over C cylinders; verify-until C: up to the counter of C.
            count = nums[0] if kind == "verify" else nums[0] + 1
            bad = set(range(count)) if args[1:] == ["all"] else set(int(a) for a in args[1:])
            text = "Verifying ... "
            for c in range(count):
                text += f"{c:3d}\b\b\b"
                if c in bad:
                    text += f"bad data in cyl {c}\nContinuing ... "
            return text + ("done\n" if kind == "verify" else "")
        if kind == "counter":
            return f"{nums[0]:3d}\b\b\b"
        raise SystemExit(f"unknown token {{{' '.join(words)}}}")

    out, pos = "", 0
    for m in re.finditer(r"\{([^}]*)\}", text):
        out += text[pos:m.start()].replace("\\n", "\n").replace("\\b", "\b")
        out += token(m.group(1).split())
        pos = m.end()
    return out + text[pos:].replace("\\n", "\n").replace("\\b", "\b")


def medium_bytes(disk, plants):
    """DISK: 'SIZE FILL' or 'SIZE old' (text that formatting must replace)."""
    size, fill = disk.split()
    if fill == "old":
        line = b"old data that formatting must replace. "
        data = bytearray((line * (int(size) // len(line) + 1))[:int(size)])
    else:
        data = bytearray([int(fill, 16)]) * int(size)
    for where, value in plants:
        data[int(where, 0)] = int(value, 16)
    return bytes(data)


def write_medium(fields, letter, path):
    """Writes drive LETTER's disk for a scenario; returns the path, or None for an empty drive."""
    suffix = "" if letter == "a" else "-b"
    disk = fields.get("medium" + suffix, "none")
    if disk == "none":
        return None
    data = medium_bytes(disk, [p[1].split() for p in fields["plants"] if p[0] == "plant" + suffix])
    with open(path, "wb") as f:
        f.write(data)
    return path


def boot_key(case):
    f = case.fields
    key = (case.emulator, case.kernel, case.build, f["drive"], f.get("drive-b", ""))
    if case.emulator == "bochs":  # Bochs keeps its disks for the whole boot
        key += (f["medium"], f.get("medium-b", ""), f["plants"])
    else:
        # An empty drive stays empty for the whole boot: QEMU's controller
        # tells a drive emptied at run time from one that never held a disk.
        key += (f["medium"] == "none", f.get("medium-b", "none") == "none")
    return key


# ---- emulators ----

def qemu_command(arch, kernel_dir, initrd, drives, work, requests=None):
    """DRIVES: (type, image or None, read-only) for drive A and optionally B."""
    cmd = [QEMU[arch], "-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot",
           "-kernel", os.path.join(kernel_dir, "vmlinuz"), "-initrd", initrd,
           "-append", "console=ttyS0 quiet panic=-1",
           "-serial", f"file:{os.path.join(work, 'console')}",
           "-serial", f"file:{os.path.join(work, 'results')}"]
    if requests:
        cmd += ["-serial", f"unix:{requests}", "-monitor", f"unix:{os.path.join(work, 'monitor')},server=on,wait=off"]
    else:
        cmd += ["-monitor", "none"]
    # Each drive is a floppy device of its own type, which decides how QEMU
    # presents a disk of a given size; its disk backend, named for the
    # monitor's change and eject, is empty where there is no disk.
    for index, (drive, image, readonly) in enumerate(drives):
        backend = f"if=none,id=floppy{index}"
        if image is not None:
            backend += f",file={image},format=raw" + (",readonly=on" if readonly else "")
        cmd += ["-drive", backend, "-device", f"floppy,unit={index},drive=floppy{index},drive-type={drive}"]
    return cmd


def bochs_command(work, kernel_dir, initrd, drives):
    iso_root = os.path.join(work, "iso")
    os.makedirs(os.path.join(iso_root, "isolinux"))
    for f in ("/usr/lib/ISOLINUX/isolinux.bin", "/usr/lib/syslinux/modules/bios/ldlinux.c32"):
        shutil.copy(f, os.path.join(iso_root, "isolinux"))
    shutil.copy(os.path.join(kernel_dir, "vmlinuz"), os.path.join(iso_root, "vmlinuz"))
    shutil.copy(initrd, os.path.join(iso_root, "initrd"))
    with open(os.path.join(iso_root, "isolinux", "isolinux.cfg"), "w") as f:
        f.write("default linux\nprompt 0\ntimeout 1\nlabel linux\n  kernel /vmlinuz\n"
                "  append initrd=/initrd console=ttyS0,115200 quiet panic=-1 cryptomgr.notests\n")
    iso = os.path.join(work, "boot.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, "-b", "isolinux/isolinux.bin",
                    "-c", "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table",
                    iso_root], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    floppies = ""
    for letter, (drive, image, readonly) in zip("ab", drives):
        assert image is not None and not readonly, "Bochs boots take disks that may be written"
        floppies += f"floppy{letter}: type={BOCHS_TYPES[drive]}, image={image}, status=inserted\n"
    rc = os.path.join(work, "bochsrc")
    with open(rc, "w") as f:
        f.write(f"""megs: 256
cpu: model=core2_penryn_t9600, ips=100000000, ignore_bad_msrs=1
clock: sync=none
display_library: sdl2
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
ata0-master: type=cdrom, path={iso}, status=inserted
boot: cdrom
floppy_bootsig_check: disabled=1
{floppies}com1: enabled=1, mode=file, dev={os.path.join(work, "console")}
com2: enabled=1, mode=file, dev={os.path.join(work, "results")}
panic: action=fatal
error: action=report, cpu0=ignore
log: {os.path.join(work, "bochs.log")}
""")
    debugger = os.path.join(work, "debugger")
    with open(debugger, "w") as f:
        f.write("c\n")
    return ["bochs", "-q", "-f", rc, "-rc", debugger]


def emulator_command(emulator, arch, kernel_dir, initrd, drives, work, requests=None):
    """The command that boots and its environment; results come to WORK/results."""
    if emulator == "bochs":
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        return bochs_command(work, kernel_dir, initrd, drives), env
    return qemu_command(arch, kernel_dir, initrd, drives, work, requests), None


class Monitor:
    """QEMU's human monitor on a Unix socket."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(30)
        self.read_to_prompt()

    def read_to_prompt(self):
        got = b""
        while not got.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("the monitor closed")
            got += chunk
        return got

    def command(self, text):
        """Sends one command; returns what the monitor answered, without the echo."""
        self.sock.sendall(text.encode() + b"\n")
        answer = self.read_to_prompt().decode("latin-1")
        answer = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", answer).replace("\r", "")
        answer = answer[answer.rfind(text) + len(text):]  # the monitor echoes as it is typed
        return "\n".join(l for l in answer.split("\n")[:-1] if l.strip())


def case_disks(case, work):
    """Writes the case's disks, each a file of its own: (letter, path or None, read-only)."""
    disks = []
    for letter in ("a", "b"):
        if letter == "b" and not case.fields.get("drive-b"):
            continue
        path = write_medium(case.fields, letter, os.path.join(work, f"case{case.id}-{letter}.img"))
        if path is not None:
            case.images[letter] = (path, open(path, "rb").read())
        disks.append((letter, path, case.fields.get("readonly" if letter == "a" else "readonly-b") == "yes"))
    return disks


def disk_commands(case, work):
    """Monitor commands that give drives A and B the case's disks."""
    return [f"change floppy{'ab'.index(letter)} {path} raw {'read-only' if ro else 'read-write'}"
            for letter, path, ro in case_disks(case, work) if path is not None]


def event_commands(case, work):
    """The scenario's monitor command, with {medium SIZE FILL} made into a disk file."""
    def medium(m):
        path = os.path.join(work, f"case{case.id}-event.img")
        with open(path, "wb") as f:
            f.write(medium_bytes(m.group(1), []))
        return path
    return [re.sub(r"\{medium ([^}]*)\}", medium, case.fields["event"])]


def serve_requests(proc, listener, work, cases, deadline):
    """Answers the guest's requests on the monitor until the emulator ends."""
    by_id = {c.id: c for c in cases}
    listener.settimeout(max(1, deadline - time.monotonic()))
    try:
        channel, _ = listener.accept()
    except OSError:
        return "the emulator never opened the request channel"
    monitor = Monitor(os.path.join(work, "monitor"), deadline)
    buffered = b""
    while proc.poll() is None:
        if time.monotonic() > deadline:
            return None
        ready, _, _ = select.select([channel], [], [], 0.5)
        if not ready:
            continue
        chunk = channel.recv(4096)
        if not chunk:
            break
        buffered += chunk
        while b"\n" in buffered:
            line, buffered = buffered.split(b"\n", 1)
            words = line.decode("ascii", "replace").strip().split()
            if len(words) != 2 or words[0] not in ("MEDIUM", "EVENT") or int(words[1]) not in by_id:
                continue
            case = by_id[int(words[1])]
            commands = disk_commands(case, work) if words[0] == "MEDIUM" else event_commands(case, work)
            answer = "ok"
            for command in commands:
                said = monitor.command(command)
                if said:
                    case.notes.append(f"monitor: {command}: {said}")
                    answer = "refused"
            channel.sendall(answer.encode() + b"\n")
    return None


def run_boot(cases, args, work):
    """Boots one VM for cases that share an emulator, a kernel, a build and the drives."""
    first = cases[0]
    kernel_dir = fetch_kernel(first.kernel)
    build = args.builds[first.build]
    os.makedirs(work)
    swaps = first.emulator == "qemu"
    errtext = errtext_for(build)
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as f:
        f.write(build_initramfs(first.kernel, build, guest_init(cases, swaps), case_files(cases, errtext)))
    # The first case's disks are in from power-on. In QEMU later cases ask for
    # theirs; in Bochs they all share the first case's disks.
    drives = [(first.fields["drive" if letter == "a" else "drive-b"], path, ro)
              for letter, path, ro in case_disks(first, work)]
    if not swaps:
        for case in cases:
            case.images = first.images
    requests = os.path.join(work, "requests") if swaps else None
    listener = None
    if requests:
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(requests)
        listener.listen(1)
    cmd, env = emulator_command(first.emulator, KERNELS[first.kernel]["arch"], kernel_dir, initrd, drives, work,
                                requests)
    limit = args.bochs_timeout if first.emulator == "bochs" else args.timeout
    started = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "emulator.err"), "w"))
    note = ""
    try:
        if listener:
            note = serve_requests(proc, listener, work, cases, started + limit) or ""
        proc.wait(timeout=max(1, started + limit - time.monotonic()))
    except subprocess.TimeoutExpired:
        note = f"killed after {limit} s"
    except OSError as e:
        note = f"request channel: {e}"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            note = note or f"killed after {limit} s"
        if listener:
            listener.close()
    elapsed = time.monotonic() - started
    # The emulator's own exit status says nothing: only the results channel counts.
    told = parse_results(os.path.join(work, "results"))
    for case in cases:
        case.result = told.get(case.id)
        case.told = told.get(("more", case.id), {})
    if "END" not in told:
        note = note or "the guest never finished (see console)"
    return elapsed, note, work


def parse_results(path):
    told, partial = {}, {}
    if not os.path.exists(path):
        return told
    with open(path, "rb") as f:
        for raw in f.read().decode("ascii", "replace").replace("\r", "").split("\n"):
            words = raw.split(" ", 3)
            if words[0] == "END":
                told["END"] = True
            elif words[0] == "CASE" and len(words) >= 3:
                case_id, what, value = int(words[1]), words[2], (words[3] if len(words) > 3 else "")
                got = partial.setdefault(case_id, {})
                got[what] = value
                told.setdefault(("more", case_id), {})[what] = value
                if what == "STATUS" and value != "fail" and "STDOUT" in got and "STDERR" in got:
                    told[case_id] = (int(value), base64.b64decode(got["STDOUT"]), base64.b64decode(got["STDERR"]))
    return told


def image_problems(case):
    problems = []
    for letter, key in (("a", "image-after"), ("b", "image-after-b")):
        wanted = case.fields.get(key)
        if not wanted:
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
            assert what == "all"
            wrong = len(data) - data.count(int(fill, 16))
            if wrong:
                problems.append(f"{wrong} of {len(data)} bytes of drive {letter.upper()}'s image are not 0x{fill}")
    return problems


# ---- the suite ----

@functools.lru_cache(maxsize=None)
def errtext_for(build):
    helper = os.path.join(build, "tests", "vm", "guest", "errtext")
    cache = {}

    def text(name):
        if name not in cache:
            cache[name] = subprocess.run([helper, str(getattr(errno, name))], capture_output=True,
                                         text=True, check=True).stdout.rstrip("\n")
        return cache[name]
    return text


def show(data):
    return repr(data.decode("latin-1"))


def all_scenarios():
    found = []
    for entry in sorted(os.listdir(SCENARIOS)):
        if entry.endswith(".scenario"):
            found.append((entry[:-len(".scenario")], read_scenario(os.path.join(SCENARIOS, entry))))
    return found + format_scenarios()


def select_cases(args):
    cases = []
    for name, fields in all_scenarios():
        if args.only and not re.search(args.only, name):
            continue
        wanted = fields.get("kernels", "*").split()
        for kernel, k in KERNELS.items():
            if args.kernels and not any(fnmatch.fnmatch(kernel, p) for p in args.kernels.split(",")):
                continue
            if not any(fnmatch.fnmatch(kernel, p) for p in wanted):
                continue
            if k["runs"] == "every" or fields.get("core") == "yes":
                for build in k["builds"]:
                    cases.append(Case(name, fields, kernel, build))
    return cases


def run_suite(args):
    for tool in ("qemu-system-i386", "qemu-system-x86_64", "bochs", "xorriso"):
        if shutil.which(tool) is None:
            log(f"{tool} is not installed")
            return 1 if os.environ.get("CI") else SKIP
    for name, build in args.builds.items():
        for f in ("floppyfmt", "tests/vm/guest/errtext") + tuple(f"tests/vm/guest/{h}" for h in GUEST_HELPERS):
            if not os.path.exists(os.path.join(build, f)):
                log(f"{os.path.join(build, f)} is missing: build the {name} preset first")
                return 1
    cases = select_cases(args)
    if not cases:
        log("no scenario selected")
        return 1
    for kernel in sorted({c.kernel for c in cases}):
        fetch_kernel(kernel)
        fetch_userland(KERNELS[kernel]["arch"])
    for row in read_formats():
        if row["where"] == ["none"]:
            log(f"not run: {row['node']} 2:{row['minor']}: {row['why']}")

    groups = {}
    for case in cases:
        groups.setdefault(boot_key(case), []).append(case)
    qemu_cases = sum(len(g) for k, g in groups.items() if k[0] == "qemu")
    per_boot = max(CASES_PER_BOOT, -(-qemu_cases // (3 * args.jobs)))
    boots = []
    for key, group in groups.items():
        size = per_boot if key[0] == "qemu" else len(group)
        boots += [group[i:i + size] for i in range(0, len(group), size)]
    for n, case in enumerate(cases):
        case.id = n
    log(f"{len(cases)} cases in {len(boots)} boots, {args.jobs} at a time")

    started = time.monotonic()
    work_root = tempfile.mkdtemp(prefix="floppyfmt-vm-")
    # Longest first, so that no long boot is left for the end: Bochs, then
    # the QEMU boots with the most cases.
    boots.sort(key=lambda cs: (cs[0].emulator != "bochs", -len(cs)))
    failed = 0
    again = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_boot, cs, args, os.path.join(work_root, f"boot{i}")): cs
                   for i, cs in enumerate(boots)}
        for future in concurrent.futures.as_completed(futures):
            for case, problems, text in verdicts(futures[future], future.result(), args):
                if problems and case.fields.get("retry") == "once":
                    log(text.replace("FAIL", "once more:", 1))
                    again.append(case)
                    continue
                failed += bool(problems)
                log(text)
        # A case that may meet a race of the drive's own is run once more,
        # alone in a boot of its own; it passes only if that run passes.
        reruns = []
        for case in again:
            rerun = Case(case.name, case.fields, case.kernel, case.build)
            rerun.id = len(cases) + len(reruns)
            reruns.append(rerun)
            cases[cases.index(case)] = rerun
        futures = {pool.submit(run_boot, [c], args, os.path.join(work_root, f"again{c.id}")): [c] for c in reruns}
        for future in concurrent.futures.as_completed(futures):
            for case, problems, text in verdicts(futures[future], future.result(), args):
                failed += bool(problems)
                log(text)
    total = time.monotonic() - started
    if not failed and not args.keep:
        shutil.rmtree(work_root, ignore_errors=True)
    log(f"vm suite: {total:.0f} s wall time")
    for kernel in KERNELS:
        for build in KERNELS[kernel]["builds"]:
            mine = [c for c in cases if c.kernel == kernel and c.build == build]
            if mine:
                bad = sum(1 for c in mine if not c.passed)
                log(f"{kernel_release(kernel)} {build}: {len(mine) - bad} passed, {bad} failed")
    log(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def verdicts(cases, outcome, args):
    """(case, problems, line to log) for each case of one boot."""
    elapsed, note, work = outcome
    out = []
    for case in cases:
        problems = judge(case, errtext_for(args.builds[case.build]))
        if note and case.result is None:
            problems.insert(0, note)
        problems += case.notes + image_problems(case)
        case.passed = not problems
        if problems:
            text = "\n    ".join([f"FAIL {case.label} ({elapsed:.0f} s boot, files in {work})"] + problems)
        else:
            text = f"ok   {case.label} ({elapsed:.0f} s boot)"
        out.append((case, problems, text))
    return out


def judge(case, errtext):
    if case.result is None:
        return ["the guest reported no result for this case"]
    status, out, err = case.result
    problems = []
    want_err = expand(case.get("stderr"), errtext).encode("latin-1")
    if status != int(case.get("status")):
        problems.append(f"status {status}, expected {case.get('status')}")
    if case.get("stdout") is not None:
        want_out = expand(case.get("stdout"), errtext).encode("latin-1")
        if out != want_out:
            problems.append(f"stdout {show(out)}\n    expected {show(want_out)}")
    else:
        # Where a media event cuts the run short, the exact point depends on
        # timing: standard output must be the full run's output up to a
        # progress line or counter at or after the event's marker.
        full = expand(case.get("stdout-prefix-of"), errtext).encode("latin-1")
        marker = expand(case.fields.get("stdout-reaches", case.fields["event-when"]), errtext).encode("latin-1")
        if not full.startswith(out) or not re.search(rb"(FORMATING:\d{8}\n|\d\x08\x08\x08)$", out) \
                or marker not in out:
            problems.append(f"stdout {show(out)}\n    is not the start of {show(full)}\n"
                            f"    ending at a progress line or counter from {show(marker)} on")
    if err != want_err:
        problems.append(f"stderr {show(err)}\n    expected {show(want_err)}")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--static", required=True, help="build folder of the static preset")
    run.add_argument("--i386-static", required=True, help="build folder of the i386-static preset")
    run.add_argument("--only", help="run only scenarios whose name matches this regular expression")
    run.add_argument("--kernels", help="run only on these kernels (comma-separated patterns, e.g. 'sid-*')")
    run.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    run.add_argument("--timeout", type=int, default=300, help="seconds a QEMU boot may take")
    run.add_argument("--bochs-timeout", type=int, default=420, help="seconds a Bochs boot may take")
    run.add_argument("--keep", action="store_true", help="keep the boots' files")
    demo = sub.add_parser("demo")
    demo.add_argument("--i386-static", required=True)
    demo.add_argument("--qemu", action="store_true", help="boot QEMU instead of Bochs")
    fetch = sub.add_parser("fetch")
    fetch.add_argument("--refresh", action="store_true",
                       help="look up the suites' current kernels again, in freshly read package lists")
    args = parser.parse_args()
    if args.command == "fetch":
        for kernel in KERNELS:
            folder = fetch_kernel(kernel, args.refresh)
            log(f"{kernel}: {kernel_release(kernel)} in {folder}")
            fetch_userland(KERNELS[kernel]["arch"])
        return 0
    if args.command == "demo":
        import demo as demo_module
        return demo_module.run(args)
    args.builds = {"static": os.path.abspath(args.static), "i386-static": os.path.abspath(args.i386_static)}
    return run_suite(args)


if __name__ == "__main__":
    sys.exit(main())
