"""The suite: the cases a run selects, what they need made first, every
boot of them run side by side (boots.py), each case judged, the retries a
race of the drive's own or a loaded host allows, and the totals."""

import concurrent.futures
import os
import shutil
import tempfile
import time

import boots
import cases as case_texts
import emulators
import guests
import initramfs
import judge
import kernels
import media
import rescue
import rescue_boot
import rescue_judge
import slots
import system
import tables

SKIP = 77
# The guest of each kind of boot that boots.plan plans alone (a real
# system's boots, in a row on one root, are guests.run_system's).
GUESTS = {"busybox": guests.BUSYBOX, "media": rescue_boot.GUEST}


def log(*words):
    print(*words, flush=True)


def missing_tools(cases):
    """case -> the host commands it needs that are not installed."""
    missing = {}
    for case in cases:
        if boots.guest_of(case) == "media":
            needed = rescue.needs(case.fields["row"])
        else:
            arch = kernels.KERNELS[case.kernel]["arch"]
            needed = emulators.needs(case.emulator, arch) + (system.needs(arch) if case.system else ())
        lacking = [t for t in needed if shutil.which(t) is None]
        if lacking:
            missing[case] = lacking
    return missing


# What the driver's race under load leaves of a boot beside itself: a driver
# that oopsed hangs the guest, which the host's watch then kills.
LOAD_RACE_AFTERMATH = ("killed after", "the guest never finished", "the console ended:",
                       "the guest never sent the kernel's log")


def once_more(case, problems, boot_problems_of_case):
    """Why CASE's whole boot runs once more, or None: on the case's first
    run, a busybox boot that met nothing but the driver's race under load
    and what follows from it, or a rescue boot whose kernel panicked in its
    timer check alone (a fault of the tool's shows again there)."""
    if not problems or case.second_run:
        return None
    if boots.guest_of(case) == "media":
        return "the kernel's timer check under load" if any(p.startswith(rescue.TIMER_CHECK)
                                                            for p in boot_problems_of_case) else None
    if case.system is None and any(p.startswith(boots.LOAD_RACE) for p in boot_problems_of_case) and \
            all(p.startswith((boots.LOAD_RACE,) + LOAD_RACE_AFTERMATH) for p in boot_problems_of_case):
        return "the driver's timeout under load"
    return None


def run_time(case):
    return f", {case.told['TIME']} s run" if "TIME" in case.told else ""


def verdicts(boot_cases, outcome, builds):
    """(case, problems, line to log) for each case of one boot: trouble
    with the whole boot fails every case of it."""
    elapsed, problems_of_boot, work, word = outcome
    out = []
    for case in boot_cases:
        problems = [f"boot: {p}" for p in problems_of_boot] or judge.judge(case, guests.errtext_for(builds[case.build]))
        case.passed = not problems
        if problems:
            text = "\n    ".join([f"FAIL {case.label} ({elapsed:.0f} s boot{run_time(case)}, files in {work})"]
                               + problems)
        else:
            text = f"ok   {case.label} ({elapsed:.0f} s boot{word}{run_time(case)})"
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


def selected(only, kernel_patterns):
    """Every case the run selects: the scenarios' on their kernels, and the
    rescue boots' checks. A typo in a table stops the suite here, before
    any boot."""
    scenarios = tables.all_scenarios(kernels.KERNELS)
    rescue_boots = tables.read_rescue_boots(rescue_judge.JUDGES, emulators.MACHINES)
    return case_texts.select_cases(scenarios, kernels.KERNELS, only, kernel_patterns) + \
        rescue.chosen_cases(rescue_boots, only, kernel_patterns)


def run_suite(builds, only=None, kernel_patterns=None, jobs=None, keep=False, summary=None, give_way=False):
    """JOBS: boots of this run side by side (the machine's count, and no
    more than the machine's count of every run at once, unless greater)."""
    slot_count = max(boots.default_jobs(), jobs or 0)
    jobs = jobs or slot_count
    # Told at once, before the cases are even counted: a run that gives way
    # and starts beside this one then waits from the start.
    slot_pool = slots.Pool(boots.slots_folder(), slot_count, give_way, 1)
    cases = selected(only, kernel_patterns)
    for name, build in builds.items():
        for f in ("floppyfmt", "tests/vm/guest/errtext") + tuple(f"tests/vm/guest/{h}"
                                                               for h in initramfs.GUEST_HELPERS):
            if not os.path.exists(os.path.join(build, f)):
                log(f"{os.path.join(build, f)} is missing: build the {name} preset first")
                return 1
    if not cases:
        log("no scenario selected")
        return 1
    missing = missing_tools(cases)
    skipped = [c for c in cases if c in missing]
    cases = [c for c in cases if c not in missing]
    for tool in sorted({t for ts in missing.values() for t in ts}):
        log(f"skipped: {sum(1 for ts in missing.values() if tool in ts)} cases (no {tool})")
    if not cases:
        return 1 if os.environ.get("CI") else SKIP
    for kernel in sorted({c.kernel for c in cases if boots.guest_of(c) != "media"}):
        kernels.fetch_kernel(kernel)
        # MAKEDEV's list of nodes, read before any boot: a wrong one stops the suite here.
        initramfs.makedev_list(os.path.join(kernels.fetch_userland(kernels.KERNELS[kernel]["arch"]), "MAKEDEV"))
    # The real systems' roots, made once into the cache, side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(system.root_image, sorted({c.kernel for c in cases if c.system})))
    for row in tables.read_formats():
        if row["where"] == ["none"]:
            log(f"not run: {row['node']} 2:{row['minor']}: {row['why']}")

    planned = boots.plan(cases, jobs, give_way)
    work_root = tempfile.mkdtemp(prefix="floppyfmt-vm-")
    # What the boots take: the rescue image of the i386 static build, made
    # as a user makes it; the packages the real systems install, each made
    # from its build's binary and checked to hold it. One that cannot be
    # made stops the suite here.
    iso = media.make_image(builds["i386-static"]) if any(g == "media" for g, _ in planned) else None
    packages = {b: system.make_packages(builds[b], os.path.join(work_root, f"packages-{b}"))
                for b in sorted({c.build for c in cases if c.system})}
    count = sum(len(row) for _, row in planned)
    log(f"{len(cases)} cases in {count} boots, {jobs} at a time"
        + (f", of {slot_count} on this machine for every run of the rig" if slot_count != jobs else "")
        + (", giving way to other runs" if give_way else ""))
    slot_pool.expect(count)

    def start(pool, guest, row, name):
        """Submits a row of boots (a real system's, in turn on one root)."""
        work = os.path.join(work_root, name)
        if guest == "system":
            return pool.submit(guests.run_system, row, builds, work, packages[row[0][0].build], slot_pool)
        boot = {"guest": GUESTS[guest], "cases": row[0], "work": work, "builds": builds, "iso": iso}
        return pool.submit(lambda: [(row[0], boots.run_boot(boot, slot_pool))])

    started = time.monotonic()
    failed, again, again_boot = 0, [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [start(pool, guest, row, f"{guest}{n}") for n, (guest, row) in enumerate(planned)]
        for future in concurrent.futures.as_completed(futures):
            for boot_cases, outcome in future.result():
                for case, problems, text in verdicts(boot_cases, outcome, builds):
                    if problems and case.fields.get("retry") == "once" and \
                            judge.drive_race(case, guests.errtext_for(builds[case.build])):
                        log(text.replace("FAIL", "once more (the drive's own race):", 1))
                        again.append(case)
                        continue
                    why = once_more(case, problems, outcome[1])
                    if why:
                        log(text.replace("FAIL", f"once more ({why}):", 1))
                        again_boot.append(case)
                        continue
                    failed += bool(problems)
                    log(text)
        # A case that met a race of the drive's own is run once more, alone
        # in a boot of its own, and the cases of a boot that met a loaded
        # host's race once more in boots of their own; each passes only if
        # that run passes.
        reruns = []
        for case in again + again_boot:
            rerun = case_texts.Case(case.name, case.fields, case.kernel, case.build)
            rerun.id = len(cases) + len(reruns)
            rerun.second_run = True
            reruns.append(rerun)
            cases[cases.index(case)] = rerun
        planned = [("busybox", [[c]]) for c in reruns[:len(again)]] + boots.plan(reruns[len(again):], jobs, give_way)
        futures = [start(pool, guest, row, f"again{n}") for n, (guest, row) in enumerate(planned)]
        for future in concurrent.futures.as_completed(futures):
            for boot_cases, outcome in future.result():
                for case, problems, text in verdicts(boot_cases, outcome, builds):
                    failed += bool(problems)
                    log(text)
    slot_pool.close()
    total = time.monotonic() - started
    if not failed and not keep:
        shutil.rmtree(work_root, ignore_errors=True)
    lines = [f"vm suite: {total:.0f} s wall time"] + watch_totals(guests.WAITS)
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
