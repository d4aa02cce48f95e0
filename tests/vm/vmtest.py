#!/usr/bin/env python3
"""Runs floppyfmt on the real Linux floppy driver, in virtual machines.

Boots Debian's own kernels with the kernel's floppy.ko and an emulated floppy
drive, runs the static builds of floppyfmt inside, and compares what each run
wrote, byte for byte, with what the scenario in scenarios/ expects.

Each boot gets a tiny initramfs: busybox, floppy.ko, the binary under test,
the runas helper and the cases. The guest writes a failure status for each
case before running it and the real results after; they leave the VM on its
second serial port, base64-encoded, never through the console. A boot that
hangs, panics or is killed leaves its cases failed.

  vmtest.py run --static DIR --i386-static DIR   the whole suite
  vmtest.py demo [--qemu] --i386-static DIR      the README's main job
  vmtest.py fetch                                only fetch the kernels
"""

import argparse
import base64
import concurrent.futures
import errno
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "scenarios")
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "floppyfmt-vm")
SKIP = 77

# Which kernel boots and which build of the tool runs on it.
COMBOS = {
    "i386": {"kernel": "i386", "build": "i386-static"},
    "amd64": {"kernel": "amd64", "build": "static"},
    "compat": {"kernel": "amd64", "build": "i386-static"},  # 32-bit requests on a 64-bit kernel
}
KERNELS = {
    "i386": {"meta": "linux-image-686:i386", "busybox": "busybox-static:i386", "qemu": "qemu-system-i386"},
    "amd64": {"meta": "linux-image-amd64:amd64", "busybox": "busybox-static:amd64", "qemu": "qemu-system-x86_64"},
}
# Nodes made afresh, root-owned with mode 0660, before every case.
NODES = [
    ("/dev/fd0", 2, 0),       # autodetecting
    ("/dev/fd1", 2, 1),       # a second drive, absent here
    ("/dev/fd0h1200", 2, 8),
    ("/dev/fd0u720", 2, 16),
    ("/dev/fd0u1440", 2, 28),
    ("/dev/fd0u2880", 2, 32),
]
SECTOR = 512
FILL = 0xF6


def log(*words):
    print(*words, flush=True)


# ---- kernels and busybox from Debian's packages, fetched once ----

def apt_candidate(package):
    out = subprocess.run(["apt-cache", "depends", package], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s+Depends: (linux-image-\S+)", line)
        if m:
            return m.group(1)
    return None


def ensure_i386_lists():
    if "i386" not in subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                                    text=True).stdout.split():
        subprocess.run(["dpkg", "--add-architecture", "i386"], check=True)
    if apt_candidate("linux-image-686:i386") is None:
        subprocess.run(["apt-get", "update", "-q"], check=True, stdout=subprocess.DEVNULL)


@functools.lru_cache(maxsize=None)
def fetch_kernel(name):
    """Returns the folder holding vmlinuz, floppy.ko and busybox for kernel NAME."""
    packages = KERNELS[name]
    ensure_i386_lists()
    image = apt_candidate(packages["meta"])
    if image is None:
        raise SystemExit(f"no kernel package found for {packages['meta']}")
    folder = os.path.join(CACHE, image.replace(":", "_"))
    ready = os.path.join(folder, "ready")
    if os.path.exists(ready):
        return folder
    log(f"fetching {image} and {packages['busybox']} into {folder}")
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o777)  # apt's sandbox user writes the download here
        subprocess.run(["apt-get", "download", "-q", image, packages["busybox"]], cwd=tmp, check=True,
                       stdout=subprocess.DEVNULL)
        unpacked = os.path.join(tmp, "x")
        for deb in os.listdir(tmp):
            if deb.endswith(".deb"):
                subprocess.run(["dpkg-deb", "-x", os.path.join(tmp, deb), unpacked], check=True)
        os.makedirs(folder, exist_ok=True)
        found = {}
        for root, _, files in os.walk(unpacked):
            for f in files:
                if f.startswith("vmlinuz-"):
                    found["vmlinuz"] = os.path.join(root, f)
                elif f == "floppy.ko":
                    found["floppy.ko"] = os.path.join(root, f)
                elif f == "busybox" and root.endswith("/bin"):
                    found["busybox"] = os.path.join(root, f)
        for key in ("vmlinuz", "floppy.ko", "busybox"):
            if key not in found:
                raise SystemExit(f"{key} not found in {image}")
            shutil.copy(found[key], os.path.join(folder, key))
    open(ready, "w").close()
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
"""


def guest_init(cases):
    nodes = "\n".join(f"    rm -f {p}; mknod -m 0660 {p} b {ma} {mi}" for p, ma, mi in NODES)
    lines = [GUEST_START + f"""fresh_nodes() {{
{nodes}
}}
report() {{
    say "CASE $1 STDOUT $(base64 -w 0 /tmp/out)"
    say "CASE $1 STDERR $(base64 -w 0 /tmp/err)"
    say "CASE $1 STATUS $2"
}}
say BOOT ready"""]
    for case in cases:
        lines.append(f"""say "CASE {case.id} STATUS fail"
fresh_nodes; rm -rf /tmp/case; mkdir -m 1777 /tmp/case; cd /tmp/case
sh /cases/{case.id}.setup </dev/null >/dev/null 2>&1
sh /cases/{case.id}.run </dev/null >/tmp/out 2>/tmp/err
report {case.id} $?
sh /cases/{case.id}.cleanup </dev/null >/dev/null 2>&1
cd /""")
    lines.append("say END\nsync\npoweroff -f\n")
    return "\n".join(lines)


def build_initramfs(kernel_dir, tool, runas, init_text, extra=()):
    """extra: (path, mode, data) of further files for the guest."""
    def file(path):
        with open(path, "rb") as f:
            return f.read()

    entries = [("/", DIR | 0o755, b"")]  # unprivileged runs need to reach /bin
    entries += [(d, DIR | 0o755, b"") for d in ("/bin", "/dev", "/proc", "/sys", "/cases")]
    entries += [("/tmp", DIR | 0o1777, b"")]
    entries += [
        ("/bin/busybox", REG | 0o755, file(os.path.join(kernel_dir, "busybox"))),
        ("/floppy.ko", REG | 0o644, file(os.path.join(kernel_dir, "floppy.ko"))),
        ("/bin/floppyfmt", REG | 0o755, file(tool)),
        ("/bin/runas", REG | 0o755, file(runas)),
        ("/init", REG | 0o755, init_text.encode()),
    ]
    entries += [(path, REG | mode, data) for path, mode, data in extra]
    return cpio_newc(entries)


def case_files(cases):
    return [(f"/cases/{case.id}.{part}", 0o644, (case.fields.get(part, "") + "\n").encode())
            for case in cases for part in ("setup", "run", "cleanup")]


# ---- scenarios ----

class Case:
    def __init__(self, name, fields, combo):
        self.name, self.fields, self.combo = name, fields, combo
        self.id = None
        self.result = None  # (status, stdout, stderr), or None when the guest never told

    @property
    def label(self):
        return f"{self.combo}/{self.name}"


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
            if key == "plant":
                plants.append(value)
            elif key in fields and key in ("setup", "run", "cleanup"):
                fields[key] += "\n" + value
            else:
                fields[key] = value
    fields["plants"] = plants
    for required in ("drive", "medium", "run", "stdout", "stderr", "status"):
        if required not in fields:
            raise SystemExit(f"{path}: no '{required}'")
    return fields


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
        raise SystemExit(f"unknown token {{{' '.join(words)}}}")

    out, pos = "", 0
    for m in re.finditer(r"\{([^}]*)\}", text):
        out += text[pos:m.start()].replace("\\n", "\n").replace("\\b", "\b")
        out += token(m.group(1).split())
        pos = m.end()
    return out + text[pos:].replace("\\n", "\n").replace("\\b", "\b")


def make_medium(fields, path):
    """Writes the scenario's medium image; returns False when there is none."""
    if fields["medium"] == "none":
        return False
    size, fill = fields["medium"].split()
    data = bytearray([int(fill, 16)]) * int(size)
    for plant in fields["plants"]:
        where, value = plant.split()
        data[int(where, 0)] = int(value, 16)
    with open(path, "wb") as f:
        f.write(data)
    return True


def boot_key(case):
    f = case.fields
    return (f.get("emulator", "qemu"), case.combo, f["drive"], f["medium"], tuple(f["plants"]),
            f.get("readonly", "no"), f.get("image-after", ""))


# ---- emulators ----

def qemu_command(kernel, kernel_dir, initrd, drive, image, readonly, console, results, append=""):
    cmd = [KERNELS[kernel]["qemu"], "-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot",
           "-monitor", "none", "-kernel", os.path.join(kernel_dir, "vmlinuz"), "-initrd", initrd,
           "-append", ("console=ttyS0 quiet panic=-1 " + append).strip(),
           "-serial", console, "-serial", f"file:{results}",
           "-global", f"isa-fdc.fdtypeA={drive}"]
    if image is None:
        cmd += ["-drive", "if=floppy,index=0"]  # a drive with no disk in it
    else:
        cmd += ["-drive", f"file={image},if=floppy,index=0,format=raw" + (",readonly=on" if readonly else "")]
    return cmd


BOCHS_PACKAGES = "bochs bochsbios vgabios bochs-sdl isolinux syslinux-common xorriso".split()


def bochs_command(work, kernel_dir, initrd, image, results, console):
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
floppya: 1_44={image}, status=inserted
com1: enabled=1, mode=file, dev={console}
com2: enabled=1, mode=file, dev={results}
panic: action=fatal
error: action=report, cpu0=ignore
log: {os.path.join(work, "bochs.log")}
""")
    debugger = os.path.join(work, "debugger")
    with open(debugger, "w") as f:
        f.write("c\n")
    return ["bochs", "-q", "-f", rc, "-rc", debugger]


def emulator_command(emulator, kernel, kernel_dir, initrd, drive, image, readonly, work):
    """The command that boots, its environment, and the results channel's file."""
    results, console = os.path.join(work, "results"), os.path.join(work, "console")
    if emulator == "bochs":
        # Bochs has only the i386 kernel's drive types it is given: a 1.44 MB drive.
        assert drive == "144" and image is not None and not readonly
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        return bochs_command(work, kernel_dir, initrd, image, results, console), env, results
    return qemu_command(kernel, kernel_dir, initrd, drive, image, readonly, f"file:{console}", results), None, results


def run_boot(cases, args, work):
    """Boots one VM for cases that share an emulator, a kernel, a drive and a medium."""
    first = cases[0]
    combo = COMBOS[first.combo]
    kernel_dir = fetch_kernel(combo["kernel"])
    build = args.builds[combo["build"]]
    os.makedirs(work)
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as f:
        f.write(build_initramfs(kernel_dir, os.path.join(build, "floppyfmt"),
                                os.path.join(build, "tests", "vm", "guest", "runas"), guest_init(cases),
                                case_files(cases)))
    image = os.path.join(work, "floppy.img")
    has_medium = make_medium(first.fields, image)
    emulator = first.fields.get("emulator", "qemu")
    cmd, env, results = emulator_command(emulator, combo["kernel"], kernel_dir, initrd, first.fields["drive"],
                                         image if has_medium else None, first.fields.get("readonly") == "yes",
                                         work)
    limit = args.bochs_timeout if emulator == "bochs" else args.timeout
    started = time.monotonic()
    try:
        subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=open(os.path.join(work, "emulator.err"), "w"), timeout=limit)
        note = ""
    except subprocess.TimeoutExpired:
        note = f"killed after {limit} s"
    elapsed = time.monotonic() - started
    # The emulator's own exit status says nothing: only the results channel counts.
    told = parse_results(results)
    for case in cases:
        case.result = told.get(case.id)
    if "END" not in told:
        note = note or "the guest never finished (see console)"
    after = first.fields.get("image-after")
    image_problem = check_image_after(after, image) if after else None
    return elapsed, note, image_problem, work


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
                if what == "STATUS" and value != "fail" and "STDOUT" in got and "STDERR" in got:
                    told[case_id] = (int(value), base64.b64decode(got["STDOUT"]), base64.b64decode(got["STDERR"]))
    return told


def check_image_after(wanted_text, image):
    what, fill = wanted_text.split()
    assert what == "all"
    with open(image, "rb") as f:
        data = f.read()
    wanted = int(fill, 16)
    wrong = len(data) - data.count(wanted)
    if wrong:
        return f"{wrong} of {len(data)} bytes of the image are not 0x{wanted:02X}"
    return None


# ---- the suite ----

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


def run_suite(args):
    for tool in ("qemu-system-i386", "qemu-system-x86_64", "bochs", "xorriso"):
        if shutil.which(tool) is None:
            log(f"{tool} is not installed")
            return 1 if os.environ.get("CI") else SKIP
    for name, build in args.builds.items():
        for f in ("floppyfmt", "tests/vm/guest/runas", "tests/vm/guest/errtext"):
            if not os.path.exists(os.path.join(build, f)):
                log(f"{os.path.join(build, f)} is missing: build the {name} preset first")
                return 1
    cases = []
    for entry in sorted(os.listdir(SCENARIOS)):
        if not entry.endswith(".scenario"):
            continue
        name = entry[:-len(".scenario")]
        if args.only and not re.search(args.only, name):
            continue
        fields = read_scenario(os.path.join(SCENARIOS, entry))
        for combo in fields.get("kernels", "i386").split():
            cases.append(Case(name, fields, combo))
    if not cases:
        log("no scenario selected")
        return 1
    for kernel in sorted({COMBOS[c.combo]["kernel"] for c in cases}):
        fetch_kernel(kernel)

    boots = {}
    for case in cases:
        boots.setdefault(boot_key(case), []).append(case)
    for n, case in enumerate(cases):
        case.id = n
    per_kernel = {}
    for case in cases:
        per_kernel[case.combo] = per_kernel.get(case.combo, 0) + 1
    log(f"{len(cases)} cases in {len(boots)} boots, {args.jobs} at a time: "
        + ", ".join(f"{k} {v}" for k, v in sorted(per_kernel.items())))

    started = time.monotonic()
    work_root = tempfile.mkdtemp(prefix="floppyfmt-vm-")
    failed = 0
    # Bochs boots take longest: start them first.
    ordered = sorted(boots.values(), key=lambda cs: cs[0].fields.get("emulator", "qemu") != "bochs")
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_boot, cs, args, os.path.join(work_root, f"boot{i}")): cs
                   for i, cs in enumerate(ordered)}
        for future in concurrent.futures.as_completed(futures):
            cs = futures[future]
            elapsed, note, image_problem, work = future.result()
            for case in cs:
                problems = judge(case, errtext_for(args.builds[COMBOS[case.combo]["build"]]))
                if note and case.result is None:
                    problems.insert(0, note)
                if image_problem:
                    problems.append(image_problem)
                if problems:
                    failed += 1
                    log(f"FAIL {case.label} ({elapsed:.0f} s boot, files in {work})")
                    for p in problems:
                        log("    " + p)
                else:
                    log(f"ok   {case.label} ({elapsed:.0f} s boot)")
    total = time.monotonic() - started
    if not failed and not args.keep:
        shutil.rmtree(work_root, ignore_errors=True)
    log(f"vm suite: {total:.0f} s wall time")
    log(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def judge(case, errtext):
    if case.result is None:
        return ["the guest reported no result for this case"]
    status, out, err = case.result
    problems = []
    want_out = expand(case.fields["stdout"], errtext).encode("latin-1")
    want_err = expand(case.fields["stderr"], errtext).encode("latin-1")
    if status != int(case.fields["status"]):
        problems.append(f"status {status}, expected {case.fields['status']}")
    if out != want_out:
        problems.append(f"stdout {show(out)}\n    expected {show(want_out)}")
    if err != want_err:
        problems.append(f"stderr {show(err)}\n    expected {show(want_err)}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--static", required=True, help="build folder of the static preset")
    run.add_argument("--i386-static", required=True, help="build folder of the i386-static preset")
    run.add_argument("--only", help="run only scenarios whose name matches this regular expression")
    run.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    run.add_argument("--timeout", type=int, default=240, help="seconds a QEMU boot may take")
    run.add_argument("--bochs-timeout", type=int, default=420, help="seconds a Bochs boot may take")
    run.add_argument("--keep", action="store_true", help="keep the boots' files")
    demo = sub.add_parser("demo")
    demo.add_argument("--i386-static", required=True)
    demo.add_argument("--qemu", action="store_true", help="boot QEMU instead of Bochs")
    sub.add_parser("fetch")
    args = parser.parse_args()
    if args.command == "fetch":
        for kernel in KERNELS:
            log(fetch_kernel(kernel))
        return 0
    if args.command == "demo":
        import demo as demo_module
        return demo_module.run(args)
    args.builds = {"static": os.path.abspath(args.static), "i386-static": os.path.abspath(args.i386_static)}
    return run_suite(args)


if __name__ == "__main__":
    sys.exit(main())
