"""The boots: the cases grouped into boots, and every boot run through one
path. Each kind of guest (GUESTS: the busybox guest, a real Debian system,
the rescue media) readies its boot, the emulator boots it on its machine
(emulators.py), the host talks with the guest while it runs and then reads
what it told; what went wrong with a whole boot is found the same way for
every guest."""

import errno
import functools
import itertools
import os
import socket
import subprocess
import time

import archive
import cases as case_texts
import console
import controller
import disks
import emulators
import initramfs
import kernels
import limits
import monitor
import rescue
import rescue_boot
import results
import system

# How many cases one QEMU boot runs at least, when the boots are to spread
# over many cores; with few cores, boots take more cases and boot less often.
CASES_PER_BOOT = 8
# Boots side by side for each core the suite may use, unless --jobs says
# otherwise: a case waits on the driver's timers (motor spin-up, head
# settle) more than it runs, so one boot a core leaves the cores half idle.
BOOTS_PER_CORE = 2
# What one boot may hold in memory, at most (the real systems' guests have
# 512 MiB, and QEMU's translated code comes on top).
BOOT_MEMORY = 768 << 20
# The one trouble of a whole boot that a loaded host makes of the floppy
# driver itself (results.driver_timeout_race); its boot runs once more.
LOAD_RACE = "the floppy driver's timeout met the controller's late interrupt (the host left the guest waiting)"
# What the driver's race under load leaves of a boot beside itself: a driver
# that oopsed hangs the guest, which the host's watch then kills.
LOAD_RACE_AFTERMATH = ("killed after", "the guest never finished", "the console ended:",
                       "the guest never sent the kernel's log")


def slots_folder():
    """Where the runs of the rig on this machine's cores count their boots:
    runs that may use the same cores (taskset's) share one count, and runs
    kept to other cores have counts of their own."""
    cpus = sorted(os.sched_getaffinity(0))
    return os.path.join(archive.CACHE, "boots", "cpus-" + ",".join(map(str, cpus)))


def default_jobs():
    """How many boots run side by side on this machine, counted across
    every run of the rig at once: BOOTS_PER_CORE for each core this process
    may run on (taskset's, not the machine's), as many as the memory free
    now holds."""
    with open("/proc/meminfo") as f:
        free = next(int(line.split()[1]) << 10 for line in f if line.startswith("MemAvailable:"))
    return max(1, min(BOOTS_PER_CORE * len(os.sched_getaffinity(0)), free // BOOT_MEMORY))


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


# --- planning ---

def guest_of(case):
    """The kind of guest CASE runs in."""
    return "media" if "check" in case.fields else "system" if case.system else "busybox"


def boot_key(case):
    f = case.fields
    if guest_of(case) == "media":
        return ("media", f["boot"])
    key = (case.emulator, case.kernel, case.build, f["drive"], f.get("drive-b", ""))
    if case.emulator == "bochs":  # Bochs keeps its disks for the whole boot
        key += (f["medium"], f.get("medium-b", ""), f["plants"])
    return key


def full_drives(case):
    """The drives that hold a disk in CASE."""
    return frozenset(letter for letter, key in (("a", "medium"), ("b", "medium-b"))
                     if case.fields.get(key, "none") != "none")


def keep_empty_first(group):
    """GROUP's cases in runs that one boot may take in turn: QEMU's
    controller tells a drive emptied at run time from one that never held a
    disk, so once a drive has held a disk in a boot, every later case of the
    boot puts one in it. The cases with an empty drive go first, before any
    disk was put in it."""
    runs = []
    for case in sorted(group, key=lambda c: len(full_drives(c))):
        if runs and full_drives(case) >= full_drives(runs[-1][-1]):
            runs[-1].append(case)
        else:
            runs.append([case])
    return runs


def plan_boots(cases, jobs, fewest=False):
    """The busybox guest's boots of CASES. FEWEST: each group of cases in
    one boot, for a run that gives way to others: it boots only into slots
    they leave free, so that a boot more of its own is CPU time taken from
    them, and gains it nothing."""
    groups = {}
    for case in cases:
        groups.setdefault(boot_key(case), []).append(case)
    qemu_cases = sum(len(g) for k, g in groups.items() if k[0] == "qemu")
    per_boot = max(CASES_PER_BOOT, -(-qemu_cases // (3 * jobs)), qemu_cases if fewest else 0)
    boots = []
    for key, group in groups.items():
        for run in ([group] if key[0] != "qemu" else keep_empty_first(group)):
            if key[0] != "qemu":
                boots.append(run)
                continue
            # As few boots as PER_BOOT allows, of sizes alike: no boot of a
            # case or two left over at the end.
            count = -(-len(run) // per_boot)
            size = -(-len(run) // count)
            boots += [run[i:i + size] for i in range(0, len(run), size)]
    # Longest first, so that no long boot is left for the end, and each
    # Bochs boot, which keeps a core busy from start to end, beside QEMU
    # boots, whose guests mostly wait on the driver's timers: in turn.
    bochs = [b for b in boots if b[0].emulator == "bochs"]
    qemu = sorted((b for b in boots if b[0].emulator != "bochs"), key=lambda cs: -len(cs))
    return [b for pair in itertools.zip_longest(bochs, qemu) for b in pair if b is not None]


def plan_systems(cases):
    """The boots of the real Debian systems: for each kernel and build, its
    first boot's cases, its second's and its third's, each in its place."""
    systems = {}
    for case in cases:
        if case.system is not None:
            boots = systems.setdefault((case.kernel, case.build), {b: [] for b in case_texts.SYSTEM_BOOTS})
            boots[case.system[0]].append(case)
    return [[sorted(b[which], key=lambda c: c.system[1]) for which in case_texts.SYSTEM_BOOTS if b[which]]
            for b in systems.values()]


def plan_media(cases):
    """The rescue media's boots: each boot's checks in one."""
    boots = {}
    for case in cases:
        boots.setdefault(case.fields["boot"], []).append(case)
    return list(boots.values())


def plan(cases, jobs, fewest=False):
    """Every boot of CASES, in the order to start them: the real systems
    first (each is boots in a row), the rescue media's next (the Bochs one
    is among the longest), then the busybox guest's. Each is (guest, a list
    of boots in a row, each a list of cases)."""
    return [("system", s) for s in plan_systems(cases)] + \
        [("media", [b]) for b in plan_media([c for c in cases if guest_of(c) == "media"])] + \
        [("busybox", [b]) for b in plan_boots([c for c in cases if guest_of(c) == "busybox"], jobs, fewest)]


# --- the guests ---

def channel_files(work):
    return {"console": os.path.join(work, "console"), "results": os.path.join(work, "results")}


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
    files = channel_files(work)
    state = {"problems": [], "watch": channel_watch(boot, files["results"], False),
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
    files = channel_files(work)
    return request_channel({"problems": [], "watch": channel_watch(boot, files["results"], True),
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
    kind = "real system" if boot["guest"] == "system" else boot["cases"][0].emulator
    WAITS.append((kind, watch.seen, watch.limits))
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
            case.result, case.told = told.result, told.told
            case.calls, case.formats = told.calls, told.formats
            case.notes += told.problems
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


# Each kind of guest: (ready the boot, talk with the guest while it runs,
# read what it told). ready returns the boot's state, with the emulator's
# command's words and any problems that keep it from booting; talk returns
# (problems, None where the guest powered off, else why the host ended the
# boot: "" where that is no problem); told returns (problems, whether the
# guest finished, its console, its kernel's log).
GUESTS = {
    "busybox": (busybox_ready, channel_talk, channel_told),
    "system": (system_ready, channel_talk, channel_told),
    "media": (rescue_boot.ready, rescue_boot.talk, rescue_boot.told),
}

# What each boot's watch saw, for the totals: (kind, seen, limits).
WAITS = []


def run_boot(boot, pool):
    """Boots one machine for BOOT's cases (a dict: guest, cases, work, and
    what its guest needs: builds, a real system's root, the rescue image),
    once POOL has a slot of this machine's boots for it.
    Returns (seconds, problems of the whole boot, work folder, a word on it)."""
    ready, talk, told = GUESTS[boot["guest"]]
    work = boot["work"]
    os.makedirs(work)
    state = ready(boot)
    if state["problems"]:
        pool.started_elsewhere()
        return 0.0, state["problems"], work, ""
    cmd, env = emulators.command(work=work, **state["command"])
    with pool.slot():
        started = time.monotonic()
        with open(os.path.join(work, "emulator.err"), "w") as err:
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            problems, ended = talk(boot, state, proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    elapsed = time.monotonic() - started
    told_problems, finished, text, dmesg = told(boot, state)
    emulator = emulators.MACHINES[state["command"]["machine"]]["emulator"]
    problems = boot_problems(text, proc.returncode if ended is None else None, ended or "", emulator,
                             console.read(os.path.join(work, "emulator.err")), problems + told_problems, finished,
                             dmesg)
    return elapsed, problems, work, state.get("word", "")


def boot_problems(text, exit_status, note, emulator, err_text, told=(), finished=True, dmesg=""):
    """What went wrong with a whole boot, for every guest: each fails every
    case of it. TEXT is its console; EXIT_STATUS is None when the host ended
    the emulator (NOTE says why, where that is a problem); TOLD what the
    guest or the host's talk with it found; FINISHED whether the guest got
    to its end, and where it did not its console's last lines go with the
    verdict (the boot's folder may be gone when the log is read: a CI run, a
    fresh machine's tmpfs)."""
    problems = [note] if note else []
    # A panic first, by its name: all else that follows is its doing.
    panic = results.kernel_panic(text)
    if panic:
        problems.append(f"the kernel panicked: {panic}")
    if exit_status is not None and not emulators.normal_exit(emulator, exit_status, err_text):
        last = err_text.strip().split("\n")[-1] if err_text.strip() else ""
        problems.append(f"the emulator exited with status {exit_status}" + (f": {last}" if last else ""))
    problems += told
    trouble = results.kernel_trouble(dmesg) + results.kernel_trouble(text)
    if trouble:
        said = LOAD_RACE if results.driver_timeout_race(dmesg + "\n" + text) else "the kernel told of trouble"
        problems.append(f"{said}:\n      " + "\n      ".join(trouble[:20]))
    if not finished:
        lines = console.tail(text)
        if lines:
            problems.append("the console ended:\n      " + "\n      ".join(lines))
    return problems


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
    return [(cs, run_boot({"guest": "system", "cases": cs, "work": os.path.join(work, f"boot{n}"),
                           "builds": builds, "root": (image, packages)}, pool))
            for n, cs in enumerate(boots)]


def once_more(case, problems, boot_problems_of_case):
    """Why CASE's whole boot runs once more, or None: on the case's first
    run, a busybox boot that met nothing but the driver's race under load
    and what follows from it, or a rescue boot whose kernel panicked in its
    timer check alone (a fault of the tool's shows again there)."""
    if not problems or case.second_run:
        return None
    if guest_of(case) == "media":
        return "the kernel's timer check under load" if any(p.startswith(rescue.TIMER_CHECK)
                                                            for p in boot_problems_of_case) else None
    if case.system is None and any(p.startswith(LOAD_RACE) for p in boot_problems_of_case) and \
            all(p.startswith((LOAD_RACE,) + LOAD_RACE_AFTERMATH) for p in boot_problems_of_case):
        return "the driver's timeout under load"
    return None
