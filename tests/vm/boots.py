"""The boots: the cases grouped into boots, and every boot the rig makes run
through one path. A guest is a row of three parts (guests.py's, the rescue
media's in rescue_boot.py, the second stage's, the demo's): it readies its
boot, the emulator boots it on its machine (emulators.py), the host talks
with the guest while it runs and then reads what it told; what went wrong
with a whole boot is found the same way for every guest."""

import itertools
import os
import subprocess
import time

import archive
import cases as case_texts
import console
import emulators
import results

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


def run_boot(boot, pool):
    """Boots one machine for BOOT (a dict: its guest's row, its cases, its
    work folder, and what the guest needs: builds, a real system's root, the
    rescue image), once POOL has a slot of this machine's boots for it.

    A guest's row is (name, ready, talk, told). ready(boot) returns the
    boot's state: the words of emulators.command, and the problems that
    keep it from booting. talk(boot, state, proc) returns (problems, None
    where the guest powered off, else why the host ended the boot, "" where
    that is no problem). told(boot, state) returns (problems, whether the
    guest got to its end, its console, its kernel's log).
    Returns (seconds, problems of the whole boot, work folder, a word on it)."""
    _, ready, talk, told = boot["guest"]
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
