"""Boots and the suite: the cases grouped into boots, the boots run side by
side, each boot's report read and every case judged, the retry a race of
the drive's own allows, and the totals."""

import concurrent.futures
import errno
import functools
import itertools
import os
import shutil
import socket
import subprocess
import tempfile
import time

import archive
import cases as case_texts
import emulators
import initramfs
import judge
import kernels
import limits
import rescue
import results
import slots
import system
import tables

SKIP = 77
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
# Lines of the console shown for a boot that never finished.
CONSOLE_TAIL = 25
# The one trouble of a whole boot that a loaded host makes of the floppy
# driver itself (results.driver_timeout_race); its boot runs once more.
LOAD_RACE = "the floppy driver's timeout met the controller's late interrupt (the host left the guest waiting)"


def slots_folder():
    """Where the runs of the rig on this machine's cores count their boots:
    runs that may use the same cores (taskset's) share one count, and runs
    kept to other cores have counts of their own."""
    cpus = sorted(os.sched_getaffinity(0))
    return os.path.join(archive.CACHE, "boots", "cpus-" + ",".join(map(str, cpus)))


def log(*words):
    print(*words, flush=True)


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


def boot_key(case):
    f = case.fields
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


def default_jobs():
    """How many boots run side by side on this machine, counted across
    every run of the rig at once: BOOTS_PER_CORE for each core this process
    may run on (taskset's, not the machine's), as many as the memory free
    now holds."""
    with open("/proc/meminfo") as f:
        free = next(int(line.split()[1]) << 10 for line in f if line.startswith("MemAvailable:"))
    return max(1, min(BOOTS_PER_CORE * len(os.sched_getaffinity(0)), free // BOOT_MEMORY))


def plan_boots(cases, jobs, fewest=False):
    """FEWEST: each group of cases in one boot, for a run that gives way to
    others: it boots only into slots they leave free, so that a boot more
    of its own is CPU time taken from them, and gains it nothing."""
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


def boot_problems(report, console, exit_status, note, emulator="qemu", err_text=""):
    """What went wrong with a whole boot: each fails every case of it.
    EXIT_STATUS is None when the host killed the emulator (NOTE says why)."""
    problems = [note] if note else []
    # A panic first, by its name: all else that follows is its doing.
    panic = results.kernel_panic(console)
    if panic:
        problems.append(f"the kernel panicked: {panic}")
    if exit_status is not None and not emulators.normal_exit(emulator, exit_status, err_text):
        last = err_text.strip().split("\n")[-1] if err_text.strip() else ""
        problems.append(f"the emulator exited with status {exit_status}" + (f": {last}" if last else ""))
    problems += report.boot
    if not report.ended:
        problems.append("the guest never finished (no END; see the console)")
        # The boot's folder may be gone when the log is read (a CI run, a
        # fresh machine's tmpfs): its last words go with the verdict.
        tail = [line for line in console.replace("\r", "").split("\n") if line.strip()][-CONSOLE_TAIL:]
        if tail:
            problems.append("the console ended:\n      " + "\n      ".join(tail))
    if report.dmesg is None:
        problems.append("the guest never sent the kernel's log")
    trouble = results.kernel_trouble(report.dmesg or "") + results.kernel_trouble(console)
    if trouble:
        said = LOAD_RACE if results.driver_timeout_race((report.dmesg or "") + "\n" + console) else \
            "the kernel told of trouble"
        problems.append(f"{said}:\n      " + "\n      ".join(trouble[:20]))
    return problems


def read_file(path, mode="rb"):
    if not os.path.exists(path):
        return b"" if "b" in mode else ""
    with open(path, mode) as f:
        return f.read()


def watch_kind(emulator, system_boot):
    return "real system" if system_boot else emulator


# What each boot's watch saw, for the totals: (kind, seen, limits).
WAITS = []


def run_boot(boot_cases, builds, work, system_root=None, pool=None):
    """Boots one VM for cases that share an emulator, a kernel, a build and
    the drives, once POOL has a slot of this machine's boots for it.
    SYSTEM_ROOT: (root image, packages) boots the real Debian system on that
    image.
    Returns (seconds, problems of the whole boot, work folder)."""
    first = boot_cases[0]
    arch = kernels.KERNELS[first.kernel]["arch"]
    kernel_dir = kernels.fetch_kernel(first.kernel)
    build = builds[first.build]
    os.makedirs(work)
    qemu = first.emulator == "qemu"
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as f:
        if system_root:
            f.write(system.build_initramfs(first.kernel, kernels.fetch_userland(arch), boot_cases, system_root[1]))
        else:
            f.write(initramfs.build_initramfs(kernel_dir, kernels.fetch_userland(arch), build,
                                              initramfs.guest_init(boot_cases, qemu),
                                              initramfs.case_files(boot_cases, errtext_for(build))))
    # The first case's disks are in from power-on. In QEMU later cases ask for
    # theirs; in Bochs and a real system they all share the first case's disks.
    drives = [(first.fields["drive" if letter == "a" else "drive-b"], path, ro)
              for letter, path, ro in emulators.case_disks(first, work)]
    if not qemu or system_root:
        for case in boot_cases:
            case.images = first.images
    requests = os.path.join(work, "requests") if qemu else None
    listener = None
    if requests:
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(requests)
        listener.listen(1)
    cmd, env = emulators.emulator_command(first.emulator, arch, kernel_dir, initrd, drives, work, requests,
                                          system_root[0] if system_root else None)
    # A boot is killed only when its guest has gone quiet for too long: a run
    # that hangs is killed by the guest at its own limit, and the boot goes on.
    watch = limits.guest_watch(os.path.join(work, "results"), limits.first_word(first.emulator, bool(system_root)),
                               limits.silence(first.emulator, max(c.time_limit for c in boot_cases)))
    with (pool or slots.Pool(slots_folder(), default_jobs())).slot():
        started = time.monotonic()
        with open(os.path.join(work, "emulator.err"), "w") as err:
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        watch.restart()
        note, served = "", []
        try:
            if listener:
                served = emulators.serve_requests(proc, listener, work, boot_cases, watch)
            note = limits.wait_for_guest(proc, watch)
        except OSError as e:
            note = f"request channel: {e}"
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                note = note or watch() or "killed"
            if listener:
                listener.close()
        WAITS.append((watch_kind(first.emulator, bool(system_root)), watch.seen, watch.limits))
    elapsed = time.monotonic() - started
    if not qemu:
        emulators.bochs_records(work, boot_cases)
    report = results.parse(read_file(os.path.join(work, "results")))
    for case in boot_cases:
        told = report.cases.get(case.id)
        if told is not None:
            case.result, case.told = told.result, told.told
            case.calls, case.formats = told.calls, told.formats
            case.notes += told.problems
    problems = served + boot_problems(report, read_file(os.path.join(work, "console"), "r"),
                                      None if note else proc.returncode, note, first.emulator,
                                      read_file(os.path.join(work, "emulator.err"), "r"))
    return elapsed, problems, work


def one_boot(boot_cases, builds, work, pool):
    return [(boot_cases, run_boot(boot_cases, builds, work, None, pool))]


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
        return [(cs, (0, [f"the real system could not be made: {e}"], work)) for cs in boots]
    return [(cs, run_boot(cs, builds, os.path.join(work, f"boot{n}"), (image, packages), pool))
            for n, cs in enumerate(boots)]


# What the driver's race under load leaves of a boot beside itself: a driver
# that oopsed hangs the guest, which the host's watch then kills.
LOAD_RACE_AFTERMATH = ("killed after", "the guest never finished", "the console ended:",
                       "the guest never sent the kernel's log")


def load_race_alone(case, problems, boot_problems_of_case):
    """Whether CASE's boot met nothing but the driver's race under load and
    what follows from it, in a busybox boot, on the case's first run: its
    whole boot runs once more (a fault of the tool's shows there again)."""
    return bool(problems) and not case.second_run and case.system is None and \
        any(p.startswith(LOAD_RACE) for p in boot_problems_of_case) and \
        all(p.startswith((LOAD_RACE,) + LOAD_RACE_AFTERMATH) for p in boot_problems_of_case)


def run_time(case):
    return f", {case.told['TIME']} s run" if "TIME" in case.told else ""


def verdicts(boot_cases, outcome, builds):
    """(case, problems, line to log) for each case of one boot."""
    elapsed, problems_of_boot, work = outcome
    out = []
    for case in boot_cases:
        problems = [f"boot: {p}" for p in problems_of_boot] + judge.judge(case, errtext_for(builds[case.build]))
        case.passed = not problems
        if problems:
            text = "\n    ".join([f"FAIL {case.label} ({elapsed:.0f} s boot{run_time(case)}, files in {work})"]
                               + problems)
        else:
            text = f"ok   {case.label} ({elapsed:.0f} s boot{run_time(case)})"
        out.append((case, problems, text))
    return out


def watch_totals(waits):
    """For each kind of boot, the longest its guests took to say their first
    word and the longest they said nothing after it, each with its limit."""
    lines = []
    for kind in sorted({k for k, _, _ in waits}):
        mine = [(seen, lim) for k, seen, lim in waits if k == kind]
        first = max((s["first word"] or 0, lim["first word"]) for s, lim in mine)
        quiet = max((s["longest silence"], lim["silence"]) for s, lim in mine)
        lines.append(f"{kind} boots ({len(mine)}): first word at most {first[0]:.0f} s (limit {first[1]} s), "
                     f"silent at most {quiet[0]:.0f} s (limit {quiet[1]} s)")
    return lines


def missing_tools(cases):
    """case -> the host commands it needs that are not installed."""
    missing = {}
    for case in cases:
        arch = kernels.KERNELS[case.kernel]["arch"]
        lacking = [t for t in emulators.needs(case.emulator, arch) + (system.needs(arch) if case.system else ())
                   if shutil.which(t) is None]
        if lacking:
            missing[case] = lacking
    return missing


def run_suite(builds, only=None, kernel_patterns=None, jobs=None, keep=False, summary=None, give_way=False):
    """JOBS: boots of this run side by side (the machine's count, and no
    more than the machine's count of every run at once, unless greater)."""
    slot_count = max(default_jobs(), jobs or 0)
    jobs = jobs or slot_count
    # Told at once, before the cases are even counted: a run that gives way
    # and starts beside this one then waits from the start.
    slot_pool = slots.Pool(slots_folder(), slot_count, give_way, 1)
    scenarios = tables.all_scenarios(kernels.KERNELS)  # a typo stops the suite here, before any boot
    for name, build in builds.items():
        for f in ("floppyfmt", "tests/vm/guest/errtext") + tuple(f"tests/vm/guest/{h}"
                                                               for h in initramfs.GUEST_HELPERS):
            if not os.path.exists(os.path.join(build, f)):
                log(f"{os.path.join(build, f)} is missing: build the {name} preset first")
                return 1
    cases = case_texts.select_cases(scenarios, kernels.KERNELS, only, kernel_patterns)
    rescue_boots = rescue.chosen_boots(only, kernel_patterns)
    if not cases and not rescue_boots:
        log("no scenario selected")
        return 1
    missing = missing_tools(cases)
    for boot, boot_cases in rescue_boots.items():
        lacking = [t for t in rescue.needs(boot) if shutil.which(t) is None]
        missing.update((c, lacking) for c in boot_cases if lacking)
    rescue_boots = {b: cs for b, cs in rescue_boots.items() if cs[0] not in missing}
    skipped = [c for c in cases if c in missing] + [c for c in missing if c not in cases]
    cases = [c for c in cases if c not in missing]
    for tool in sorted({t for ts in missing.values() for t in ts}):
        log(f"skipped: {sum(1 for ts in missing.values() if tool in ts)} cases (no {tool})")
    if not cases and not rescue_boots:
        return 1 if os.environ.get("CI") else SKIP
    for kernel in sorted({c.kernel for c in cases}):
        kernels.fetch_kernel(kernel)
        # MAKEDEV's list of nodes, read before any boot: a wrong one stops the suite here.
        initramfs.makedev_list(os.path.join(kernels.fetch_userland(kernels.KERNELS[kernel]["arch"]), "MAKEDEV"))
    # The real systems' roots, made once into the cache, side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(system.root_image, sorted({c.kernel for c in cases if c.system})))
    for row in tables.read_formats():
        if row["where"] == ["none"]:
            log(f"not run: {row['node']} 2:{row['minor']}: {row['why']}")

    systems = plan_systems(cases)
    boots = plan_boots([c for c in cases if c.system is None], jobs, give_way)
    # The rescue image of the i386 static build, made as a user makes it.
    rescue_image = rescue.make_image(builds["i386-static"]) if rescue_boots else None
    cases += [c for cs in rescue_boots.values() for c in cs]
    work_root = tempfile.mkdtemp(prefix="floppyfmt-vm-")
    # The packages the real systems install, each made from its build's
    # binary and checked to hold it: one that does not stops the suite here.
    packages = {b: system.make_packages(builds[b], os.path.join(work_root, f"packages-{b}"))
                for b in sorted({c.build for c in cases if c.system})}
    count = len(boots) + sum(len(s) for s in systems) + len(rescue_boots)
    log(f"{len(cases)} cases in {count} boots, {jobs} at a time"
        + (f", of {slot_count} on this machine for every run of the rig" if slot_count != jobs else "")
        + (", giving way to other runs" if give_way else ""))
    slot_pool.expect(count)
    started = time.monotonic()
    failed, again, again_boot = 0, [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        # The real systems first: each is two boots in a row.
        futures = [pool.submit(run_system, s, builds, os.path.join(work_root, f"system{i}"),
                               packages[s[0][0].build], slot_pool) for i, s in enumerate(systems)]
        # The rescue image's boots next: the Bochs one is among the longest.
        rescue_futures = {pool.submit(rescue.run_boot, boot, rescue_image, os.path.join(work_root, f"rescue-{boot}"),
                                      slot_pool): boot for boot in rescue_boots}
        futures += list(rescue_futures)
        futures += [pool.submit(one_boot, cs, builds, os.path.join(work_root, f"boot{i}"), slot_pool)
                    for i, cs in enumerate(boots)]
        for future in concurrent.futures.as_completed(futures):
            if future in rescue_futures:
                boot = rescue_futures[future]
                for case, problems, text in rescue.verdicts(boot, rescue_boots[boot], future.result()):
                    failed += bool(problems)
                    log(text)
                continue
            for boot_cases, outcome in future.result():
                for case, problems, text in verdicts(boot_cases, outcome, builds):
                    if problems and case.fields.get("retry") == "once" and \
                            judge.drive_race(case, errtext_for(builds[case.build])):
                        log(text.replace("FAIL", "once more (the drive's own race):", 1))
                        again.append(case)
                        continue
                    if problems and load_race_alone(case, problems, outcome[1]):
                        log(text.replace("FAIL", "once more (the driver's timeout under load):", 1))
                        again_boot.append(case)
                        continue
                    failed += bool(problems)
                    log(text)
        # A case that met a race of the drive's own is run once more, alone
        # in a boot of its own, and the cases of a boot that met the driver's
        # own race under load once more in boots of their own; each passes
        # only if that run passes.
        reruns = []
        for case in again + again_boot:
            rerun = case_texts.Case(case.name, case.fields, case.kernel, case.build)
            rerun.id = len(cases) + len(reruns)
            rerun.second_run = True
            reruns.append(rerun)
            cases[cases.index(case)] = rerun
        boots_again = [[c] for c in reruns[:len(again)]] + plan_boots(reruns[len(again):], jobs, give_way)
        futures = {pool.submit(run_boot, cs, builds, os.path.join(work_root, f"again{cs[0].id}"), None,
                               slot_pool): cs for cs in boots_again}
        for future in concurrent.futures.as_completed(futures):
            for case, problems, text in verdicts(futures[future], future.result(), builds):
                failed += bool(problems)
                log(text)
    slot_pool.close()
    total = time.monotonic() - started
    if not failed and not keep:
        shutil.rmtree(work_root, ignore_errors=True)
    lines = [f"vm suite: {total:.0f} s wall time"] + watch_totals(WAITS)
    for kernel, k in kernels.KERNELS.items():
        for build in k["builds"]:
            mine = [c for c in cases if c.kernel == kernel and c.build == build]
            if mine:
                bad = sum(1 for c in mine if not c.passed)
                # Two rows of one kernel (a second real system) by their names too.
                release = kernels.kernel_release(kernel)
                twice = sum(1 for o in kernels.KERNELS.values()
                            if (o["suite"], o["package"]) == (k["suite"], k["package"])) > 1
                lines.append(f"{release}{f' ({kernel})' if twice else ''} {build}: {len(mine) - bad} passed, "
                             f"{bad} failed")
    second = sum(1 for c in cases if c.second_run and c.passed)
    lines.append(f"{len(cases) - failed} passed, {failed} failed, {second} passed only on their second run"
                 + (f", {len(skipped)} skipped" if skipped else ""))
    for line in lines:
        log(line)
    if summary:
        with open(summary, "w") as f:
            f.write("".join(line + "\n" for line in lines))
    if failed:
        return 1
    if skipped:
        return 1 if os.environ.get("CI") else SKIP
    return 0
