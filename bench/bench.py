#!/usr/bin/env python3
"""floppyfmt's cost, measured side by side in one run; see bench/README.md.

1. In a VM with the real floppy driver and a 1.44 MB drive: wall time of the
   static i386 floppyfmt (format and verify) against bare_requests, which
   makes the same driver requests and reads and writes nothing; rounds
   alternate, and the ratio is of the medians. Also the peak resident memory
   of floppyfmt over the whole run.
2. On the host, under the fake driver (dynamic build): every system call of
   a whole run, next to the least the behaviour needs.
3. The sizes of the static builds, with musl and with glibc.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The rig's modules, and bootimage/ at the top of the tree, which they import.
sys.path[:0] = [os.path.join(ROOT, "tests", "vm"), ROOT]
import emulators  # noqa: E402
import initramfs  # noqa: E402
import kernels  # noqa: E402

TRACKS, HEADS, SECT = 80, 2, 18
CYLINDER = SECT * HEADS * 512


def vm_timing(build, rounds):
    kernel_dir = kernels.fetch_kernel("bookworm-686")
    # One run first, not counted: the first use of the drive after boot pays
    # for the driver's recalibration and the motor's spin-up.
    body = 'say "warmup $(/bin/timeit /tmp/out /bin/bare_requests /dev/fd0u1440)"\n'
    for r in range(rounds):
        # Alternate which goes first, so that neither always meets a warm drive.
        order = ["fmt", "bare"] if r % 2 == 0 else ["bare", "fmt"]
        for who in order:
            cmd = "/bin/floppyfmt /dev/fd0u1440" if who == "fmt" else "/bin/bare_requests /dev/fd0u1440"
            body += f'say "{who} $(/bin/timeit /tmp/out {cmd})"\n'
    init = initramfs.guest_file("start.sh") + body + "say END\nsync\npoweroff -f\n"
    with tempfile.TemporaryDirectory() as work:
        initrd = os.path.join(work, "initrd")
        helpers = [(f"/bin/{name}", 0o755, open(os.path.join(build, "bench", name), "rb").read())
                   for name in ("timeit", "bare_requests")]
        with open(initrd, "wb") as f:
            f.write(initramfs.build_initramfs(kernel_dir, kernels.fetch_userland("i386"), build, init, helpers))
        image = os.path.join(work, "floppy.img")
        with open(image, "wb") as f:
            f.write(bytes([0xF6]) * (TRACKS * CYLINDER))
        cmd, _ = emulators.command("qemu-guest", "i386", work, ("kernel", kernel_dir, initrd), [("144", image, False)],
                                   os.path.join(work, "console"), os.path.join(work, "results"))
        results = os.path.join(work, "results")
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60 * rounds + 120)
        lines = open(results, "rb").read().decode("ascii", "replace").replace("\r", "").split("\n")
    runs = {"fmt": [], "bare": []}
    for line in lines:
        words = line.split()
        if len(words) == 4 and words[0] in runs:
            ns, rss, status = int(words[1]), int(words[2]), int(words[3])
            if status != 0:
                raise SystemExit(f"{words[0]} ended with status {status} in the VM")
            runs[words[0]].append((ns, rss))
    if len(runs["fmt"]) != rounds or len(runs["bare"]) != rounds:
        raise SystemExit("the VM did not report every round")
    return runs


def host_syscalls(default_build, strace_out):
    """Traces a whole run under the fake driver; returns (made, requests answered by the fake)."""
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "image")
        with open(image, "wb") as f:
            f.write(bytes([0xF6]) * (TRACKS * CYLINDER))
        env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": os.path.join(default_build, "tests", "fake_floppy.so"),
               "FAKE_FLOPPY_PATH": "/dev/fd0u1440", "FAKE_FLOPPY_IMAGE": image,
               "FAKE_FLOPPY_GEOMETRY": f"{TRACKS * HEADS * SECT}/{SECT}/{HEADS}/{TRACKS}"}
        tool = os.path.join(default_build, "floppyfmt")
        with open(os.path.join(work, "out"), "wb") as out:
            subprocess.run(["strace", "-f", "-o", strace_out, tool, "/dev/fd0u1440"], env=env, stdout=out,
                           check=True)
        # The requests that the fake answers itself, which so make no system call.
        log = os.path.join(work, "log")
        with open(os.devnull, "wb") as out:
            subprocess.run([tool, "/dev/fd0u1440"], env=dict(env, FAKE_FLOPPY_LOG=log), stdout=out, check=True)
        answered = {}
        for line in open(log):
            word = line.split()[0]
            kind = "ioctl" if word.startswith("FD") else word
            answered[kind] = answered.get(kind, 0) + 1
        trace = open(strace_out).read().splitlines()
    # The tool's own part begins with the status of the device path, which the
    # fake turns into the status of the image.
    start = next(i for i, line in enumerate(trace) if image in line)
    made, in_verify, per_cylinder_alloc = {}, False, 0
    for line in trace[start:]:
        m = re.match(r"\d+\s+(\w+)\((.*)", line)
        if not m:
            continue
        name, rest = m.groups()
        if name in ("newfstatat", "statx", "fstat", "stat", "stat64", "fstat64", "fstatat64"):
            name = "fstat" if rest.startswith(tuple("0123456789")) else "stat"
            if rest.startswith(("1,", "2,")):
                name = "fstat of stdout"  # stdio choosing the stream's buffering
        elif name in ("openat", "open"):
            name = "open"
        if name == "read" and not in_verify:
            in_verify = True
        if in_verify and name in ("brk", "mmap", "mmap2", "munmap", "mremap"):
            per_cylinder_alloc += 1
        made[name] = made.get(name, 0) + 1
    return made, answered, per_cylinder_alloc


def glibc_static_sizes():
    sizes = {}
    for name, toolchain in (("glibc-static", None), ("glibc-i386-static", "cmake/i686-linux-gnu.cmake")):
        build = os.path.join(ROOT, "build", "bench-" + name)
        cmd = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DBUILD_TESTING=OFF",
               "-DFLOPPYFMT_STATIC=ON"]
        if toolchain:
            cmd.append("-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, toolchain))
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "floppyfmt"], check=True, stdout=subprocess.DEVNULL)
        sizes[name] = os.path.getsize(os.path.join(build, "floppyfmt"))
    return sizes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = lambda name: os.path.join(ROOT, "build", name)  # noqa: E731

    print(f"1. In the VM (QEMU, i386 kernel, 1.44 MB drive), {args.rounds} alternating rounds each:", flush=True)
    runs = vm_timing(build("i386-static"), args.rounds)
    fmt = statistics.median(ns for ns, _ in runs["fmt"]) / 1e9
    bare = statistics.median(ns for ns, _ in runs["bare"]) / 1e9
    rss = max(r for _, r in runs["fmt"])
    print(f"   floppyfmt (format and verify): {fmt:.3f} s median "
          f"({', '.join(f'{ns / 1e9:.3f}' for ns, _ in runs['fmt'])})")
    print(f"   bare driver requests and reads: {bare:.3f} s median "
          f"({', '.join(f'{ns / 1e9:.3f}' for ns, _ in runs['bare'])})")
    print(f"   ratio floppyfmt / bare: {fmt / bare:.4f}   (goal: at most 1.02)")
    print(f"   peak resident memory of floppyfmt: {rss} KiB   (goal: at most 256 KiB)")

    print("\n2. System calls of a whole run on the host, under the fake driver (dynamic build, 80 tracks, 2 heads):")
    with tempfile.NamedTemporaryFile(suffix=".strace") as trace:
        made, answered, verify_alloc = host_syscalls(build("default"), trace.name)
    writes = (1 + 1 + TRACKS + 1) + (1 + TRACKS) + 1  # summary, start, tracks, done; start, counters; done
    needed = {"stat": 1, "access": 1, "open": 2, "fstat": 2, "ioctl": 1 + 1 + 2 * TRACKS + 1,
              "write": writes, "read": TRACKS, "close": 1}
    extra = 0
    print(f"   {'call':<8}{'needed':>8}{'made':>8}")
    for name, need in needed.items():
        got = made.get(name, 0) if name not in ("ioctl", "access") else answered.get(name, 0)
        extra += max(0, got - need)
        print(f"   {name:<8}{need:>8}{got:>8}")
    libc_own = ("fstat of stdout", "getrandom", "brk", "mmap", "munmap", "exit_group")
    others = {k: v for k, v in made.items() if k not in needed and k not in libc_own}
    extra += sum(others.values())
    print(f"   the C library's own: {', '.join(f'{k} {made[k]}' for k in libc_own if k in made)}")
    print(f"   other calls: {others or 'none'}")
    print(f"   extra calls of the tool beyond the least needed: {extra}   (goal: 0)")
    allocs = sum(made.get(k, 0) for k in ("brk", "mmap", "munmap"))
    print(f"   heap calls: {allocs}, of them during the read-back: {verify_alloc}   (goal: none per cylinder)")
    print("   (the fake answers access and the driver requests itself, so those come from its request log)")

    print("\n3. Sizes of the static builds:")
    sizes = glibc_static_sizes()
    musl = {"static": os.path.getsize(os.path.join(build("static"), "floppyfmt")),
            "i386-static": os.path.getsize(os.path.join(build("i386-static"), "floppyfmt"))}
    print(f"   i386:   musl {musl['i386-static']:>8} bytes, glibc {sizes['glibc-i386-static']:>8} bytes, "
          f"ratio {sizes['glibc-i386-static'] / musl['i386-static']:.1f}   (goal: musl at most 49152)")
    print(f"   x86_64: musl {musl['static']:>8} bytes, glibc {sizes['glibc-static']:>8} bytes, "
          f"ratio {sizes['glibc-static'] / musl['static']:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
