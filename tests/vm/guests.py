"""The guests that tell on a results channel, as boots.run_boot takes
them: the busybox guest (an initramfs of its own with the boot's cases)
and a real Debian system (its root on a virtio disk). Each readies its
boot, has its requests answered and its silence watched while it runs, and
has its results read back onto its cases."""

import errno
import functools
import os
import socket
import subprocess

import boots as boots_run
import console
import controller
import disks
import initramfs
import kernels
import limits
import monitor
import results
import system


# QEMU's user-mode emulators, by the ELF machine of the program they run.
USER_EMULATORS = {3: ("i386", "qemu-i386-static"), 62: ("amd64", "qemu-x86_64-static")}


@functools.lru_cache(maxsize=None)
def errtext_for(build):
    """The error texts of BUILD's C library, from the errtext helper built with it:
    where the machine cannot run the build's programs (the amd64 build on an
    i386 machine), in QEMU's user-mode emulator, an i386 program there."""
    helper = os.path.join(build, "tests", "vm", "guest", "errtext")
    cache = {}

    def text(name):
        if name not in cache:
            with open(helper, "rb") as f:
                machine = int.from_bytes(f.read(20)[18:20], "little")
            arch, emulator = USER_EMULATORS.get(machine, (None, None))
            command = [helper] if arch is None or system.host_runs(arch) else [emulator, helper]
            cache[name] = subprocess.run(command + [str(getattr(errno, name))], capture_output=True,
                                         text=True, check=True).stdout.rstrip("\n")
        return cache[name]
    return text




def busybox_ready(boot):
    """The busybox guest: an initramfs of its own with the boot's cases;
    the first case's disks are in from power-on, and in QEMU later cases
    ask for theirs on the request channel. In Bochs they all share the
    first case's disks."""
    cases, work = boot["cases"], boot["work"]
    first = cases[0]
    arch = kernels.KERNELS[first.kernel]["arch"]
    kernel_dir = kernels.fetch_kernel(first.kernel)
    build = boot["builds"][first.build]
    qemu = first.emulator == "qemu"
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as f:
        f.write(initramfs.build_initramfs(kernel_dir, kernels.fetch_userland(arch), build,
                                          initramfs.guest_init(cases, qemu),
                                          initramfs.case_files(cases, errtext_for(build))))
    floppies = first_disks(first, work)
    if not qemu:
        for case in cases:
            case.images = first.images
    files = console.files(work)
    state = {"problems": [], "kind": first.emulator, "watch": channel_watch(boot, files["results"], False),
             "command": dict(machine=f"{first.emulator}-guest", arch=arch, boot=("kernel", kernel_dir, initrd),
                             floppies=floppies, console=files["console"], results=files["results"],
                             trace=os.path.join(work, "trace-between") if qemu else None), **files}
    return request_channel(state, work) if qemu else state


def system_ready(boot):
    """A real Debian system: its own root image (boot["root"]) on a virtio
    disk, the packages under test and the boot's cases in a small
    initramfs; every case shares the first case's disks, and asks for its
    record on the request channel."""
    cases, work = boot["cases"], boot["work"]
    first = cases[0]
    arch = kernels.KERNELS[first.kernel]["arch"]
    image, packages = boot["root"]
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as f:
        f.write(system.build_initramfs(first.kernel, kernels.fetch_userland(arch), cases, packages))
    floppies = first_disks(first, work)
    for case in cases:
        case.images = first.images
    files = console.files(work)
    return request_channel({"problems": [], "kind": "real system", "watch": channel_watch(boot, files["results"], True),
                            "command": dict(machine="qemu-system", arch=arch,
                                            boot=("kernel", kernels.fetch_kernel(first.kernel), initrd),
                                            floppies=floppies, console=files["console"], results=files["results"],
                                            trace=os.path.join(work, "trace-between"), root=image), **files}, work)


def request_channel(state, work):
    """A QEMU guest's request channel, on which it asks for its cases'
    disks, media events and records, and the monitor that carries them out."""
    state["requests"] = socket.socket(socket.AF_UNIX)
    state["requests"].bind(os.path.join(work, "requests"))
    state["requests"].listen(1)
    state["command"].update(requests=os.path.join(work, "requests"), monitor=True)
    return state


def first_disks(case, work):
    """The drives' disks at power-on: the first case's."""
    return [(case.fields["drive" if letter == "a" else "drive-b"], path, ro)
            for letter, path, ro in disks.case_disks(case, work)]


def channel_watch(boot, results_path, real_system):
    """The watch of a guest that tells on its results channel: a boot is
    killed only when its guest has gone quiet for too long; a run that hangs
    is killed by the guest at its own limit, and the boot goes on."""
    emulator = boot["cases"][0].emulator
    return console.guest_watch(results_path, limits.first_word(emulator, real_system),
                               limits.silence(emulator, max(c.time_limit for c in boot["cases"])))


def channel_talk(boot, state, proc):
    """While a guest that tells on its results channel runs: its requests
    answered (in QEMU), its silence watched. Returns (problems, None where
    the guest powered off, or why the host ended the boot)."""
    watch = state["watch"]
    watch.restart()
    served, note = [], ""
    try:
        if "requests" in state:
            served = monitor.serve_requests(proc, state["requests"], boot["work"], boot["cases"], watch)
        note = console.wait_for_guest(proc, watch)
    except OSError as e:
        note = f"request channel: {e}"
    finally:
        if "requests" in state:
            state["requests"].close()
    if proc.poll() is None:
        note = note or watch() or "killed"
    WAITS.append((state["kind"], watch.seen, watch.limits))
    return served, note or None


def channel_told(boot, state):
    """What a guest told on its results channel, each case's part put on
    the case: (the boot's problems, whether the guest finished, the console,
    the kernel's log)."""
    if boot["cases"][0].emulator == "bochs":
        controller.bochs_records(boot["work"], boot["cases"])
    report = results.parse(console.read(state["results"], "rb"))
    for case in boot["cases"]:
        told = report.cases.get(case.id)
        if told is not None:
            case.take(told)
    return channel_problems(report) + (console.read(state["console"]), report.dmesg or "")


def channel_problems(report):
    """What a results channel's REPORT tells of the whole boot: (problems,
    whether the guest finished)."""
    problems = list(report.boot)
    if not report.ended:
        problems.append("the guest never finished (no END; see the console)")
    if report.dmesg is None:
        problems.append("the guest never sent the kernel's log")
    return problems, report.ended


# What each boot's watch saw, for the totals: (kind, seen, limits).
WAITS = []


def run_system(boots, builds, work, packages, pool):
    """A real Debian system's boots, one after the other on one copy of its
    root image, with PACKAGES installed: [(cases, outcome)] for each boot."""
    first = boots[0][0]
    os.makedirs(work)
    try:
        image = system.copy_root(first.kernel, work)
    except (Exception, SystemExit) as e:  # every case of the system fails, the suite goes on
        for _ in boots:
            pool.started_elsewhere()
        return [(cs, (0, [f"the real system could not be made: {e}"], work, "")) for cs in boots]
    return [(cs, boots_run.run_boot({"guest": SYSTEM, "cases": cs, "work": os.path.join(work, f"boot{n}"),
                                     "builds": builds, "root": (image, packages)}, pool))
            for n, cs in enumerate(boots)]


# The two guests' rows, as boots.run_boot takes them: (name, ready, talk, told).
BUSYBOX = ("busybox", busybox_ready, channel_talk, channel_told)
SYSTEM = ("system", system_ready, channel_talk, channel_told)
