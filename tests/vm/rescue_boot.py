"""The rescue media as a guest (suite.GUESTS' "media"): a boot's disks, its
stick and its hard disk readied; then, while the machine runs, the host
waits for the prompt, types on its serial console as a user would, changes
disks and dumps the screen on QEMU's monitor and types on the PC's own
keyboard; and afterwards what the boot showed, which the checks judge
(rescue_judge.py), put on each case."""

import os
import re
import subprocess
import time

import console
import controller
import disks
import docs
import limits
import media
import monitor as qemu_monitor
import rescue
import screen
import tables

# The runs whose controller's record is kept, each in a file of its own
# (in QEMU: Bochs keeps one record of the whole boot, which runs one).
RECORDS = {rescue.RUN: "trace", rescue.RUN_B: "trace-b"}


def ready(boot):
    """The boot's disks written, and its stick by the docs' line: the
    state of the boot, with what each check reads afterwards in "seen"."""
    row, work, iso = boot["cases"][0].fields["row"], boot["work"], boot["iso"]
    seen = {"work": work, "iso": iso}
    drives = disks.rescue_disks(row["drives"], work, media.floppy_image(iso))
    # The disk each drive holds once a boot disk is done with; drive A's next
    # disk after the CD's lines is the one a Linux user's lines write.
    seen["floppies"] = [then if then and first_kind == "boot" else first
                        for (_, first_kind, _), (_, first, then) in zip(row["drives"], drives)]
    for (_, first_kind, _), (_, first, then) in zip(row["drives"], drives):
        if first_kind == "boot":
            seen["boot disk"] = (first, disks.sha256(first))
        elif then:
            seen["linux disk"] = then
    problems, medium = [], ("floppy",) if row["medium"] == "floppy" else ("cd", iso)
    if row["medium"] == "stick":  # a stick of its own, written by the docs' line
        stick = os.path.join(work, "stick.img")
        problems += media.write_stick(iso, stick)
        seen["stick"], medium = (stick, disks.sha256(stick) if os.path.exists(stick) else None), ("stick", stick)
    hard_disk = None
    if row["hard disk"]:
        hard_disk = os.path.join(work, "hard-disk.img")
        files = os.path.join(work, "hard-disk-files")
        os.makedirs(files)
        with open(os.path.join(files, "letter.txt"), "w") as f:
            f.write("A file on the PC's own disk, which the rescue image must leave alone.\n")
        subprocess.run(["mke2fs", "-q", "-F", "-t", row["hard disk"], "-d", files, hard_disk, "8M"], check=True,
                       stdout=subprocess.DEVNULL)
        seen["hard disk"] = (hard_disk, disks.sha256(hard_disk))
    if problems:
        return {"problems": problems}
    terminal = console.Terminal()
    qemu = row["emulator"] == "qemu"
    return {"problems": [], "seen": seen, "terminal": terminal, "row": row, "name": boot["cases"][0].fields["boot"],
            "command": dict(machine=row["machine"], arch="i386", boot=medium,
                            floppies=[(kind, path, False) for kind, path, _ in drives], console=terminal.name,
                            monitor=qemu, trace=os.path.join(work, "trace") if qemu else None, hard_disk=hard_disk)}


def talk(boot, state, proc):
    """The boot as a user has it, to its power-off: (problems, None where
    the machine powered off, or "" where the host ended it: a machine short
    of memory at the screen's words, a boot gone wrong)."""
    row, seen, terminal, work = state["row"], state["seen"], state["terminal"], boot["work"]
    started = time.monotonic()
    cpu_limit, wall_limit = limits.rescue_prompt(state["name"])
    problems = []
    try:
        if rescue.SHORT_CHECK in row["checks"]:
            seen["screen"] = short_screen(rescue.short_words(row), proc, work,
                                          cpu_limit, wall_limit)
            state["word"] = ", to the screen's words"
            return [], ""
        prompted = terminal.read_until(re.escape(rescue.PROMPT), wall_limit, proc, cpu_limit)
        seen["prompt"] = (time.monotonic() - started, console.cpu_time(proc.pid))
        state["word"] = f", its prompt after {seen['prompt'][0]:.0f} s, {seen['prompt'][1]:.0f} s of processor time"
        if prompted is None:
            problems.append("no prompt" + ("" if b"Kernel panic" in terminal.text else
                                           f" within {cpu_limit} s of the emulator's processor time or "
                                           f"{wall_limit} s in all (it had {seen['prompt'][1]:.0f} s in "
                                           f"{seen['prompt'][0]:.0f} s)"))
            return problems, ""
        problems += conversation(row, seen, terminal, proc, work)
        terminal.type("poweroff")
        proc.wait(timeout=60)
        state["finished"] = not problems
        return problems, None
    except subprocess.TimeoutExpired:
        return problems + ["the machine did not power off within 60 s of poweroff"], ""
    except OSError as e:
        return problems + [f"monitor: {e}"], ""


def conversation(row, seen, terminal, proc, work):
    """What the host types and does at the prompt; returns the problems met."""
    problems = []
    monitor = qemu_monitor.Monitor(os.path.join(work, "monitor"), time.monotonic() + 30) \
        if row["emulator"] == "qemu" else None
    run_limit = tables.RUN_TIMEOUT[row["emulator"]]
    if monitor and row["medium"] == "floppy" and row["drives"][0][2]:
        # The boot disk out, the next one in; the run's record starts there.
        for said in (monitor.command(f"change floppy0 {seen['floppies'][0]} raw"),
                     monitor.command(f"logfile {os.path.join(work, 'trace-run')}")):
            if said:
                problems.append(f"monitor: {said}")
    for line, limit in rescue.commands(row, run_limit):
        if not terminal.command(line, limit, proc):
            return problems + [f"{line!r} did not end within {limit} s"]
        if line in RECORDS and monitor:  # what follows it is no part of the run's record
            after = RECORDS[rescue.RUN_B] if line == rescue.RUN else "trace-after"
            said = monitor.command(f"logfile {os.path.join(work, after)}")
            if said:
                problems.append(f"monitor: {said}")
    if monitor and "linux disk" in seen and not problems:
        problems += type_linux_lines(terminal, monitor, proc, seen, run_limit)
    if monitor:  # the PC's own screen, after every command
        said = monitor.command(f"screendump {os.path.join(work, 'screen.ppm')}")
        if said:
            problems.append(f"monitor: {said}")
    if monitor and "keyboard_de_types_german_letters" in row["checks"] and not problems:
        problems += type_german_keys(terminal, monitor, proc, work)
    return problems


def told(boot, state):
    """What the boot showed, put on each case for its check: (no problems
    of its own, whether the boot got to its end, the console, no kernel's
    log)."""
    row, seen, terminal, work = state["row"], state["seen"], state["terminal"], boot["work"]
    with open(os.path.join(work, "console"), "wb") as f:
        f.write(terminal.text)
    terminal.close()
    seen.update(console.transcript(terminal.text, rescue.PROMPT))
    for name, key in (("screen.ppm", "screen"), ("keyboard.ppm", "keyboard screen")):
        if os.path.exists(os.path.join(work, name)):
            seen[key] = os.path.join(work, name)
    if row["emulator"] == "qemu":
        swapped = row["medium"] == "floppy" and row["drives"][0][2]
        for line, name in dict(RECORDS, **{rescue.RUN: "trace-run"} if swapped else {}).items():
            seen[f"record {line}"] = console.read(os.path.join(work, name))
        seen["linux records"] = linux_records(work, len(seen.get("linux lines", [])))
    else:
        seen[f"record {rescue.run_line(row)}"] = controller.bochs_record(work)
    for case in boot["cases"]:
        case.seen = seen
    return [], state.get("finished", False) or rescue.SHORT_CHECK in row["checks"], \
        terminal.text.decode("latin-1"), ""


def type_german_keys(terminal, monitor, proc, work):
    """The keyboard's lines on the serial console, then KEYBOARD_DE's and
    GERMAN_KEYS' keys on the PC's own keyboard, each line's once the one
    before showed its output on the screen (or after 20 s); the screen is
    dumped after the last. Returns the problems met."""
    for line in (rescue.KEYBOARD_LIST, rescue.KEYBOARD_WRONG):
        if not terminal.command(line, 30, proc):
            return [f"{line!r} did not end within 30 s"]
    dump = os.path.join(work, "keyboard.ppm")
    for keys, _, output in (rescue.KEYBOARD_DE, rescue.GERMAN_KEYS):
        for key in keys + ("ret",):
            said = monitor.command(f"sendkey {key}")
            if said:
                return [f"monitor: sendkey {key}: {said}"]
            time.sleep(0.15)  # each key up before the next one down
        end = time.monotonic() + 20
        while True:
            said = monitor.command(f"screendump {dump}")
            if said:
                return [f"monitor: {said}"]
            time.sleep(0.5)
            with open(dump, "rb") as f:
                if output in screen.text_of(f.read(), screen.vga_font()) or time.monotonic() > end:
                    break
    return []


def short_screen(lines, proc, work, cpu_limit, wall_limit):
    """The screen of a machine with too little memory, dumped every 2 s
    until it shows LINES or the limits pass; returns the last dump's path."""
    monitor = qemu_monitor.Monitor(os.path.join(work, "monitor"), time.monotonic() + 30)
    path, end, font = os.path.join(work, "screen.ppm"), time.monotonic() + wall_limit, screen.vga_font()
    while True:
        time.sleep(2)
        monitor.command(f"screendump {path}")
        if os.path.exists(path) and not screen.short_problems(path, lines, font) or proc.poll() is not None or \
                time.monotonic() > end or console.cpu_time(proc.pid) > cpu_limit:
            return path


def type_linux_lines(terminal, monitor, proc, seen, run_limit):
    """A second disk in drive A, then the docs' lines of a Linux user who
    writes the boot floppy, each line's controller's record in a file of its
    own (trace-linux-N); returns the problems met."""
    work, out = seen["work"], []
    for said in (monitor.command(f"change floppy0 {seen['linux disk']} raw"),
                 monitor.command(f"logfile {os.path.join(work, 'trace-linux-setup')}")):
        if said:
            out.append(f"monitor: {said}")
    lines = docs.block("boot-floppy-linux")
    seen["linux lines"] = lines
    for n, line in enumerate([rescue.linux_setup(seen["iso"])] + lines):
        if not terminal.command(line, run_limit, proc):
            return out + [f"{line!r} did not end within {run_limit} s"]
        said = monitor.command(f"logfile {os.path.join(work, f'trace-linux-{n}')}")
        if said:
            out.append(f"monitor: {said}")
    return out


def linux_records(work, count):
    """The controller's record of each of COUNT Linux lines, in order."""
    return [console.read(os.path.join(work, f"trace-linux-{n}")) for n in range(count)]


# The guest's row, as boots.run_boot takes it: (name, ready, talk, told).
GUEST = ("media", ready, talk, told)
