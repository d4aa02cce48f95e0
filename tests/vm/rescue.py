"""Boots of the rescue media themselves, as a user boots them: the ISO from
a CD in QEMU and Bochs, and from the same file as a hard disk (a stick
written with dd) on the smallest machine it is said to take; the boot
floppy from drive A in QEMU (a 486SX with the least memory it is said to
take, the boot disk swapped for a blank one in the same drive) and in
Bochs. The host types on the image's
serial console as a user would and reads what the shell shows there.

Each boot is judged as the scenarios are: floppyfmt's exact output (as the
terminal shows it) and status, the controller's record from power-on to
its end (nothing before it may touch a floppy; in QEMU the host's monitor
ends the record there, before mkfs.fat), the disk images afterwards, and
the help screen the image opens with."""

import hashlib
import os
import pty
import re
import select
import subprocess
import sys
import time
import tty

import cases as case_texts
import controller
import emulators
import initramfs
import limits
import results
import screen
import tables
from bootimage import keymaps

HERE = os.path.dirname(os.path.abspath(__file__))
# The user's page of the media, whose marked blocks the boots type as written;
# the README holds the blocks of the boot floppy's three steps.
DOC = os.path.join(HERE, "..", "..", "doc", "rescue.md")
README = os.path.join(HERE, "..", "..", "README.md")
README_BLOCKS = ("rescue-build", "boot-floppy-linux")
DOC_BLOCK = os.path.join(HERE, "..", "packaging", "readme_block.py")
KERNEL, BUILD = "bookworm-686", "i386-static"  # the suite's name of the boots' kernel, and the build of floppyfmt
PROMPT = b"floppyfmt-rescue# "
# The smallest machines the media boot on and format with, the minimum
# each medium states (rescue/build_media.py's MINIMUM): the ISO from a CD a
# Pentium, as a stick (a disk to the BIOS) a 486SX, each with 7 MiB (they
# unpack the boot floppy's image beside the initramfs); the boot floppy a
# 486SX with 5 MiB, which holds no image of itself. Bochs has no 486: its
# oldest CPU, the Pentium MMX, there.
SMALLEST = {"cd": {"cpu": "pentium", "memory": 7}, "stick": {"cpu": "486,-fpu", "memory": 7},
            "bochs cd": {"cpu": "pentium_mmx", "memory": 7}, "floppy": {"cpu": "486,-fpu", "memory": 5},
            "bochs floppy": {"cpu": "pentium_mmx", "memory": 5}}
# Below the minimum, the screen's words: one MiB short of the CD's the
# kernel's start says so, with the PC's memory; one MiB short of the
# floppy's the boot loader cannot place the kernel, and says so at its
# prompt.
SHORT = {"floppy": ["This PC has too little memory for the floppyfmt rescue floppy:",
                    "it needs at least 5 MB. Switch the PC off.", "boot:"],
         "cd": ["This PC has 6 MB of memory; the floppyfmt rescue CD needs at least 7 MB.", "Switch the PC off."]}
# A drive that holds the boot floppy at power-on.
BOOT_FLOPPY = "boot floppy"
# What the driver holds for /dev/fd0u1440: FORMAT TRACK's parameters come
# from these (sectors, rate, format gap).
U1440 = {"sect": 18, "rate": 0x00, "fmt_gap": 0x6C}
FORMAT_1440 = "{summary 2 80 18 2880}{format 80}{verify 80}"
# A 1.2 MB disk in drive B with a wrong byte in its last sector, which
# QEMU's controller leaves there when it formats: the read-back must find
# cylinder 79 bad, and floppyfmt end with status 1. A tool that skipped the
# last cylinders' reads would find nothing (the kernel's readahead reads
# them for it, so the controller's record cannot tell).
U1200 = {"sect": 15, "rate": 0x00, "fmt_gap": 0x54}
FORMAT_1200_BAD_79 = "{summary 2 80 15 2400}{format 80}{verify 80 79}"
LAST_BYTE_1200 = (str(1228800 - 1), "00")
# The driver's names of the drive types (its "Floppy drive(s):" line) and
# the nodes the help gives for each.
DRIVE_NAMES = {"144": "1.44M", "120": "1.2M"}
HELP_NODES = {"144": "/dev/fd{n}u1440 1.44 MB, /dev/fd{n}u720 720 KB",
              "120": "/dev/fd{n}h1200 1.2 MB, /dev/fd{n}h360 360 KB"}
# The checks of each boot, each a case of the suite.
BOOTS = {
    "qemu_cd": {"emulator": "qemu", "media": "cd", "drives": (("144", "1474560 f6"), ("120", "1228800 f6")),
                "plants": {1: [LAST_BYTE_1200]}, "hard disk": True, "mkfs": True, **SMALLEST["cd"],
                "checks": ("help_names_every_drive", "serial_shows_no_kernel_line", "screen_shows_no_kernel_line",
                           "makes_62_fixed_nodes", "sees_no_hard_disk", "format_and_verify",
                           "drive_b_finds_its_bad_last_cylinder", "mkfs_fat_reads_clean_on_the_host",
                           "mounts_and_writes_a_file", "hard_disk_unchanged", "keyboard_de_types_german_letters")},
    "bochs_cd": {"emulator": "bochs", "media": "cd", "drives": (("144", "1474560 old"),), **SMALLEST["bochs cd"],
                 "checks": ("help_names_every_drive", "serial_shows_no_kernel_line", "format_and_verify",
                            "disk_holds_the_fill_byte")},
    # The stick is written by the docs' line, and the boot types the docs'
    # lines that make a boot floppy: the CD's, then, on a second disk in
    # the same drive, a Linux user's (the CD's shell is a Linux with the
    # same driver, the image as a file of the name the docs give).
    "qemu_stick_smallest": {"emulator": "qemu", "media": "disk", "drives": (("144", "1474560 f6"),),
                            **SMALLEST["stick"], "linux disk": "1474560 f6",
                            "checks": ("help_names_every_drive", "serial_shows_no_kernel_line",
                                       "screen_shows_no_kernel_line", "format_and_verify", "writes_the_boot_floppy",
                                       "linux_lines_write_the_boot_floppy", "stick_unchanged")},
    # The boot disk comes out after the prompt, and a blank one goes into
    # the same drive (QEMU's monitor changes the medium).
    "qemu_floppy": {"emulator": "qemu", "media": "floppy", "drives": (("144", BOOT_FLOPPY),), "swap": "1474560 f6",
                    **SMALLEST["floppy"],
                    "checks": ("help_names_every_drive", "serial_shows_no_kernel_line", "screen_shows_no_kernel_line",
                               "format_and_verify", "boot_disk_unchanged")},
    "bochs_floppy": {"emulator": "bochs", "media": "floppy", "drives": (("144", BOOT_FLOPPY), ("144", "1474560 old")),
                     **SMALLEST["bochs floppy"], "run": "floppyfmt /dev/fd1u1440",
                     "checks": ("help_names_every_drive", "serial_shows_no_kernel_line", "format_and_verify",
                                "disk_holds_the_fill_byte", "boot_disk_unchanged")},
    # One MiB short: no prompt comes, the screen tells why.
    "qemu_floppy_short": {"emulator": "qemu", "media": "floppy", "drives": (("144", BOOT_FLOPPY),),
                          "cpu": "486,-fpu", "memory": SMALLEST["floppy"]["memory"] - 1, "short": SHORT["floppy"],
                          "checks": ("screen_says_memory_is_short",)},
    "qemu_cd_short": {"emulator": "qemu", "media": "cd", "drives": (("144", "1474560 f6"),), "cpu": "pentium",
                      "memory": SMALLEST["cd"]["memory"] - 1, "short": SHORT["cd"],
                      "checks": ("screen_says_memory_is_short",)},
}


def case_name(boot, check):
    return f"rescue_{boot}_{check}"


def chosen_boots(only=None, kernel_patterns=None):
    """{boot: [case]} of the boots whose checks the run selects."""
    if not case_texts.kernel_chosen(KERNEL, kernel_patterns):
        return {}
    chosen = {}
    for boot, machine in BOOTS.items():
        picked = [case_texts.Case(case_name(boot, c), {"emulator": machine["emulator"], "check": c}, KERNEL, BUILD)
                  for c in machine["checks"] if not only or re.search(only, case_name(boot, c))]
        if picked:
            chosen[boot] = picked
    return chosen


def needs(boot):
    """The host commands BOOT needs, the image's making (xorriso) among them."""
    return ("xorriso",) + (("qemu-system-i386",) if BOOTS[boot]["emulator"] == "qemu" else ("bochs",)) + \
        ("fsck.fat",) * bool(BOOTS[boot].get("mkfs")) + ("mke2fs",) * bool(BOOTS[boot].get("hard disk"))


def doc_lines(name):
    """The lines of the docs' block NAME, as a user types them."""
    got = subprocess.run([sys.executable, DOC_BLOCK, name, README if name in README_BLOCKS else DOC],
                         capture_output=True, text=True)
    if got.returncode:
        raise SystemExit(got.stderr.strip())
    return [line for line in got.stdout.splitlines() if line.strip()]


def doc_inline(pattern):
    """The one command of doc/rescue.md's prose (`...`) that PATTERN matches whole."""
    with open(DOC) as f:
        prose = re.sub(r"^[ \t]*```.*?^[ \t]*```", "", f.read(), flags=re.M | re.S)  # the blocks' fences aside
    found = [c for c in re.findall(r"`([^`]+)`", prose.replace("\n", " ")) if re.fullmatch(pattern, c)]
    if len(found) != 1:
        raise SystemExit(f"{DOC}: {len(found)} commands like {pattern!r} in its text, not one")
    return found[0]


def write_stick(iso, stick):
    """Writes the stick as the docs' line does, the stick's file in the
    place of its /dev/sdX, and a second one by the dd line they give as
    the same; a line that names another device is not run."""
    lines = doc_lines("stick")
    others = [d for line in lines for d in re.findall(r"/dev/\S*", line) if d != "/dev/sdX"]
    if others or not any("/dev/sdX" in line for line in lines):
        raise SystemExit(f"{DOC}: the stick's lines {lines!r} write {others or 'no /dev/sdX'}, not /dev/sdX alone")
    done = subprocess.run(["sh", "-ec", "\n".join(line.replace("/dev/sdX", stick) for line in lines)],
                          cwd=os.path.dirname(iso), capture_output=True, text=True)
    if done.returncode:
        return [f"the docs' stick lines ended with status {done.returncode}: {(done.stdout + done.stderr).strip()[:300]}"]
    dd = doc_inline(r"dd if=\S+ of=/dev/sdX [^/]*")
    done = subprocess.run(["sh", "-ec", dd.replace("/dev/sdX", stick + ".dd")], cwd=os.path.dirname(iso),
                          capture_output=True, text=True)
    out = [] if done.returncode == 0 else [f"the docs' {dd!r} ended with status {done.returncode}: "
                                           f"{(done.stdout + done.stderr).strip()[:300]}"]
    with open(iso, "rb") as f:
        wanted = f.read()
    for path, what in ((stick, "stick lines"), (stick + ".dd", f"{dd!r}")):
        with open(path, "rb") if os.path.exists(path) else open(os.devnull, "rb") as written:
            if written.read() != wanted:
                out.append(f"the docs' {what} did not write the ISO byte for byte")
    if os.path.exists(stick + ".dd"):
        os.remove(stick + ".dd")
    return out


def make_image(build):
    """Has BUILD's rescue target make the media, as a user makes them (the
    source tree's own i386-static build by the docs' lines, in its folder);
    returns the ISO's path (the boot floppy's is floppy_image's)."""
    source = os.path.dirname(os.path.dirname(HERE))
    if os.path.realpath(build) == os.path.realpath(os.path.join(source, "build", "i386-static")):
        made = subprocess.run(["sh", "-ec", "\n".join(doc_lines("rescue-build"))], cwd=source, capture_output=True,
                              text=True)
    else:
        made = subprocess.run(["cmake", "--build", build, "--target", "rescue"], capture_output=True, text=True)
    if made.returncode:
        raise SystemExit(f"the rescue image could not be made in {build}:\n{made.stdout}{made.stderr}")
    found = [f for f in os.listdir(build) if re.fullmatch(r"floppyfmt-rescue-.*-i386\.iso", f)]
    return os.path.join(build, sorted(found)[-1])


def floppy_image(iso):
    return iso[:-len(".iso")] + ".img"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def typed(line):
    """What the host types for LINE: its output comes between BEGIN and END
    and its status, whose words are typed split so that the shell's echo of
    the line is never taken for them."""
    return f"echo B''EGIN; {line}; echo E''ND $?"


def transcript(text):
    """What the console TEXT shows: the help, all that came before the first
    prompt, and {command line: (output, status)} of each command typed."""
    at = text.find(PROMPT)
    commands, typed_lines = {}, []
    # The tty may echo a line typed ahead once before the shell shows it,
    # and the shell's echo breaks a line longer than the screen's 80 columns.
    tail = b"; echo E''ND $?"
    for m in re.finditer(rb"echo B''EGIN; (.*?)\r\nBEGIN\r\n(.*?)END (\d+)\r\n", text, re.S):
        echoed = re.sub(rb"\r+\n", b"", m.group(1))
        if not echoed.endswith(tail):
            continue
        line = echoed[:-len(tail)].split(b"echo B''EGIN; ")[-1].decode("latin-1")
        commands.setdefault(line, (m.group(2), int(m.group(3))))
        typed_lines.append((line, m.group(2), int(m.group(3))))
    # Each line's first run, and every run in order (a line may come twice).
    return {"help": text[:at] if at >= 0 else None, "commands": commands, "in order": typed_lines}


def cpu_time(pid):
    """The processor time a process has had, in seconds: how far an
    emulator's guest got, however loaded the host."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Console:
    """The image's first serial port, on a pseudo-terminal the emulator opens."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.name = os.ttyname(self.slave)
        self.text = b""

    def read_until(self, pattern, seconds, proc, cpu_seconds=None):
        """Reads until PATTERN (bytes, a regular expression) shows after what
        was read before; returns its match, or None at the time limit, once
        the emulator has run for CPU_SECONDS of the host's processor time,
        or at the emulator's end."""
        start = len(self.text)
        end = time.monotonic() + seconds
        while True:
            m = re.compile(pattern, re.S).search(self.text, start)
            if m:
                return m
            # The image's kernel waits for ever after a panic.
            if time.monotonic() > end or proc.poll() is not None or b"Kernel panic" in self.text or \
                    cpu_seconds is not None and cpu_time(proc.pid) > cpu_seconds:
                return None
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if ready:
                try:
                    self.text += os.read(self.master, 4096)
                except OSError:
                    return None

    def command(self, line, seconds, proc):
        """Types LINE at the prompt (see typed); returns whether it ended in time."""
        os.write(self.master, typed(line).encode() + b"\r")
        return self.read_until(rb"BEGIN\r\n.*?END \d+\r\n", seconds, proc) is not None

    def close(self):
        os.close(self.master)
        os.close(self.slave)


NODES, DISKS, RUN, RUN_B, MKFS = "ls -ln /dev/fd[01]*", "ls -1 /sys/block", "floppyfmt /dev/fd0u1440", \
    "floppyfmt /dev/fd1h1200", "mkfs.fat /dev/fd0u1440"
# The help as its file holds it, which each console must show above its
# first prompt and nothing else but the shell's own words.
HELP = "cat /etc/rescue/help"
WRITE_FLOPPY = "write-boot-floppy /dev/fd0u1440"
WRITTEN = b"/dev/fd0u1440: the boot floppy is written and reads back the same\r\n"
# The runs whose controller's record is kept, each in a file of its own
# (in QEMU: Bochs keeps one record of the whole boot, which runs one).
RECORDS = {RUN: "trace", RUN_B: "trace-b"}


def commands(machine, run_limit):
    """(line, seconds it may take) of each command the host types in a boot
    of MACHINE; a boot that writes the boot floppy from the CD types the
    docs' lines for it (the run and write-boot-floppy)."""
    if "writes_the_boot_floppy" in machine["checks"]:
        return [(HELP, 30)] + [(line, run_limit) for line in doc_lines("boot-floppy-cd")]
    return [(HELP, 30)] + ([(NODES, 30)] if "makes_62_fixed_nodes" in machine["checks"] else []) + \
        ([(DISKS, 30)] if "sees_no_hard_disk" in machine["checks"] else []) + [(machine.get("run", RUN), run_limit)] + \
        ([(RUN_B, run_limit)] if "drive_b_finds_its_bad_last_cylinder" in machine["checks"] else []) + \
        ([(MKFS, 60)] if machine.get("mkfs") else []) + \
        ([(line, 60) for line in mount_lines()] if "mounts_and_writes_a_file" in machine["checks"] else [])


# The keyboard's lines on the serial console: the list, and a name of no layout.
KEYBOARD_LIST, KEYBOARD_WRONG = "keyboard", "keyboard german"
KEYBOARD_HELP = b"Keyboard layout (de, fr, uk, ...):   keyboard de\r\n"
NO_LAYOUT = b"keyboard: no layout german (keyboard lists them)\r\n"
# Then QEMU's keys, by the US keyboard's names, on the PC's own keyboard,
# each line with what its screen shows of it and below it. The first is
# typed as a German user types it before the layout is German: ke, Tab
# (the shell completes keyboard, whose y is the key marked Z there), de.
# The second: where a German keyboard has z and y swapped, its letters o,
# a, u with the umlaut and its sharp s, its - and / (shift and 7).
KEYBOARD_DE = (("k", "e", "tab", "d", "e"), "keyboard de", "The PC's keyboard has the German layout now.")
GERMAN_TYPED = "zyöäüß-/Ö"
GERMAN_KEYS = (("e", "c", "h", "o", "spc", "y", "z", "semicolon", "apostrophe", "bracket_left", "minus", "slash",
                "shift-7", "shift-semicolon"), "echo " + GERMAN_TYPED, GERMAN_TYPED)


def type_german_keys(console, monitor, proc, work):
    """The keyboard's lines on the serial console, then KEYBOARD_DE's and
    GERMAN_KEYS' keys on the PC's own keyboard, each line's once the one
    before showed its output on the screen (or after 20 s); the screen is
    dumped after the last. Returns the problems met."""
    for line in (KEYBOARD_LIST, KEYBOARD_WRONG):
        if not console.command(line, 30, proc):
            return [f"{line!r} did not end within 30 s"]
    dump = os.path.join(work, "keyboard.ppm")
    for keys, _, output in (KEYBOARD_DE, GERMAN_KEYS):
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


# What the host copies onto the mounted disk, as a user's file.
MOUNTED_FILE = ("/etc/rescue/version", "VERSION.TXT")


def mount_lines():
    """The docs' mount and umount of a FAT disk, a file copied between them."""
    mount, umount = doc_inline(r"mount -t vfat /dev/fd0u1440 \S+"), doc_inline(r"umount \S+")
    return [mount, f"cp {MOUNTED_FILE[0]} {mount.split()[-1]}/{MOUNTED_FILE[1]}", umount]


def linux_setup(iso):
    """What the host types before a Linux user's lines: the image, as a file
    of the release's name, in the shell's folder."""
    return f"cd /tmp && ln -s /etc/rescue/boot-floppy.img {os.path.basename(floppy_image(iso))}"


def bochs_record(work):
    """The controller's record of a whole Bochs boot, as QEMU's trace writes it."""
    path = os.path.join(work, "bochs.log")
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as log:
        return "".join(f"fdc_ioport_write write reg 0x0{m.group(1)} val 0x{m.group(2)}\n"
                       for m in map(emulators.BOCHS_WRITE.search, log) if m)


def expected_run():
    return case_texts.expand(FORMAT_1440, None).encode("latin-1")


# The image's kernel checks the timer's interrupt through the IO-APIC at
# boot, as it must on a PC; a vCPU the host did not run just then misses
# it and panics (seen on 2 loaded cores; the rig's own guests skip the
# check, the image cannot).
TIMER_CHECK = "the kernel panicked: IO-APIC + timer doesn't work!"


def run_boot(boot, iso, work, pool):
    """Boots BOOT's machine, once more where the first boot's kernel
    panicked in its timer check; returns (seconds, problems of the whole
    boot, what each check saw)."""
    elapsed, problems, seen = boot_once(boot, iso, work, pool)
    if any(p.startswith(TIMER_CHECK) for p in problems):
        elapsed, problems, seen = boot_once(boot, iso, work + "-again", pool)
        seen["again"] = True
    return elapsed, problems, seen


def boot_once(boot, iso, work, pool):
    machine = BOOTS[boot]
    os.makedirs(work)
    floppies, seen = [], {"work": work, "iso": iso}
    for n, (drive, disk) in enumerate(machine["drives"]):
        path = os.path.join(work, f"floppy{n}.img")
        with open(path, "wb") as f:
            if disk == BOOT_FLOPPY:  # a copy, as a user writes the image to a disk
                with open(floppy_image(iso), "rb") as image:
                    f.write(image.read())
            else:
                f.write(emulators.medium_bytes(disk, machine.get("plants", {}).get(n, [])))
        if disk == BOOT_FLOPPY:
            seen["boot disk"] = (path, sha256(path))
        floppies.append((drive, path))
    seen["floppies"] = list(floppies)
    if "swap" in machine:  # the disk that takes the boot disk's place in drive A
        seen["floppies"][0] = (floppies[0][0], os.path.join(work, "swap.img"))
        with open(seen["floppies"][0][1], "wb") as f:
            f.write(emulators.medium_bytes(machine["swap"], []))
    if "linux disk" in machine:  # the disk that a Linux user's lines write, after the CD's
        seen["linux disk"] = os.path.join(work, "linux.img")
        with open(seen["linux disk"], "wb") as f:
            f.write(emulators.medium_bytes(machine["linux disk"], []))
    problems = []
    if machine["media"] == "disk":  # a stick of its own, written by the docs' line
        stick = os.path.join(work, "stick.img")
        problems += write_stick(iso, stick)
        seen["stick"], iso = sha256(stick) if os.path.exists(stick) else None, stick
    hard_disk = None
    if machine.get("hard disk"):
        hard_disk = os.path.join(work, "hard-disk.img")
        files = os.path.join(work, "hard-disk-files")
        os.makedirs(files)
        with open(os.path.join(files, "letter.txt"), "w") as f:
            f.write("A file on the PC's own disk, which the rescue image must leave alone.\n")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-d", files, hard_disk, "8M"], check=True,
                       stdout=subprocess.DEVNULL)
        seen["hard disk"] = sha256(hard_disk)
    if problems:
        return 0.0, problems, seen
    console = Console()
    if machine["emulator"] == "qemu":
        cmd, env = emulators.qemu_media_command(machine, iso, floppies, hard_disk, console.name, work), None
    else:
        cmd = emulators.bochs_boot(work, None if machine["media"] == "floppy" else iso,
                                   [(d, p, False) for d, p in floppies], f"mode=term, dev={console.name}",
                                   **{k: machine[s] for k, s in (("megs", "memory"), ("cpu", "cpu")) if s in machine})
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    run_limit = tables.RUN_TIMEOUT[machine["emulator"]]
    with pool.slot():
        started = time.monotonic()
        with open(os.path.join(work, "emulator.err"), "w") as err:
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            cpu_limit, wall_limit = limits.rescue_prompt(boot)
            if "short" in machine:
                seen["screen"] = short_screen(machine["short"], proc, work, cpu_limit, wall_limit)
                proc.kill()
                proc.wait()
                return time.monotonic() - started, [], seen
            prompted = console.read_until(re.escape(PROMPT), wall_limit, proc, cpu_limit)
            seen["prompt"] = (time.monotonic() - started, cpu_time(proc.pid))
            if prompted is None:
                problems.append("no prompt" + ("" if b"Kernel panic" in console.text else
                                               f" within {cpu_limit} s of the emulator's processor time or "
                                               f"{wall_limit} s in all (it had {seen['prompt'][1]:.0f} s in "
                                               f"{seen['prompt'][0]:.0f} s)"))
            else:
                monitor = emulators.Monitor(os.path.join(work, "monitor"), time.monotonic() + 30) \
                    if machine["emulator"] == "qemu" else None
                if monitor and "swap" in machine:
                    # The boot disk out, a blank one in; the run's record starts there.
                    for said in (monitor.command(f"change floppy0 {seen['floppies'][0][1]} raw"),
                                 monitor.command(f"logfile {os.path.join(work, 'trace-run')}")):
                        if said:
                            problems.append(f"monitor: {said}")
                for line, limit in commands(machine, run_limit):
                    if not console.command(line, limit, proc):
                        problems.append(f"{line!r} did not end within {limit} s")
                        break
                    if line in RECORDS and monitor:  # what follows it is no part of the run's record
                        after = RECORDS[RUN_B] if line == RUN else "trace-after"
                        said = monitor.command(f"logfile {os.path.join(work, after)}")
                        if said:
                            problems.append(f"monitor: {said}")
                if monitor and "linux disk" in machine and not problems:
                    problems += type_linux_lines(console, monitor, proc, seen, run_limit)
                if monitor:  # the PC's own screen, after every command
                    said = monitor.command(f"screendump {os.path.join(work, 'screen.ppm')}")
                    if said:
                        problems.append(f"monitor: {said}")
                if monitor and "keyboard_de_types_german_letters" in machine["checks"] and not problems:
                    problems += type_german_keys(console, monitor, proc, work)
                os.write(console.master, b"poweroff\r")
                proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            problems.append("the machine did not power off within 60 s of poweroff")
        except OSError as e:
            problems.append(f"monitor: {e}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                problems.append("killed")
            with open(os.path.join(work, "console"), "wb") as f:
                f.write(console.text)
            console.close()
    elapsed = time.monotonic() - started
    with open(os.path.join(work, "emulator.err")) as f:
        err_text = f.read()
    seen.update(transcript(console.text))
    for name, key in (("screen.ppm", "screen"), ("keyboard.ppm", "keyboard screen")):
        if os.path.exists(os.path.join(work, name)):
            seen[key] = os.path.join(work, name)
    text = console.text.decode("latin-1")
    panic = results.kernel_panic(text)
    if panic:
        problems.append(f"the kernel panicked: {panic}")
    if "killed" not in problems and not emulators.normal_exit(machine["emulator"], proc.returncode, err_text):
        problems.append(f"the emulator exited with status {proc.returncode}")
    trouble = results.kernel_trouble(text)
    if trouble:
        problems.append("the kernel told of trouble:\n      " + "\n      ".join(trouble[:20]))
    if problems:
        tail = [line for line in text.replace("\r", "").split("\n") if line.strip()][-20:]
        problems.append("the console ended:\n      " + "\n      ".join(tail))
    if machine["emulator"] == "qemu":
        for line, name in dict(RECORDS, **{RUN: "trace-run"} if "swap" in machine else {}).items():
            trace = os.path.join(work, name)
            seen[f"record {line}"] = open(trace).read() if os.path.exists(trace) else ""
        seen["linux records"] = linux_records(work, len(seen.get("linux lines", [])))
    else:
        seen[f"record {machine.get('run', RUN)}"] = bochs_record(work)
    return elapsed, problems, seen


def short_screen(lines, proc, work, cpu_limit, wall_limit):
    """The screen of a machine with too little memory, dumped every 2 s
    until it shows LINES or the limits pass; returns the last dump's path."""
    monitor = emulators.Monitor(os.path.join(work, "monitor"), time.monotonic() + 30)
    path, end, font = os.path.join(work, "screen.ppm"), time.monotonic() + wall_limit, screen.vga_font()
    while True:
        time.sleep(2)
        monitor.command(f"screendump {path}")
        if os.path.exists(path) and not short_problems(path, lines, font) or proc.poll() is not None or \
                time.monotonic() > end or cpu_time(proc.pid) > cpu_limit:
            return path


def short_problems(path, lines, font=None):
    """What is wrong with the screendump at PATH of a machine with too
    little memory: LINES must stand on it, one after the other, with
    nothing of the kernel's after them (the boot loader's prompt, or the
    cursor, may end the last)."""
    with open(path, "rb") as f:
        rows = screen.text_of(f.read(), font or screen.vga_font())
    shown = [r for r in rows if r]
    at = next((n for n, r in enumerate(shown) if r == lines[0]), None)
    if at is None:
        return [f"the screen does not say {lines[0]!r}: " + " | ".join(shown)]
    got = shown[at:at + len(lines)]
    if len(got) != len(lines) or any(g.rstrip("_? ") != w.rstrip() for g, w in zip(got, lines)) or \
            shown[at + len(lines):] and shown[at + len(lines):] != ["_"]:
        return [f"the screen ends {' | '.join(shown[at:])!r}, not {' | '.join(lines)!r}"]
    return []


def type_linux_lines(console, monitor, proc, seen, run_limit):
    """A second disk in drive A, then the docs' lines of a Linux user who
    writes the boot floppy, each line's controller's record in a file of its
    own (trace-linux-N); returns the problems met."""
    work, out = seen["work"], []
    for said in (monitor.command(f"change floppy0 {seen['linux disk']} raw"),
                 monitor.command(f"logfile {os.path.join(work, 'trace-linux-setup')}")):
        if said:
            out.append(f"monitor: {said}")
    lines = doc_lines("boot-floppy-linux")
    seen["linux lines"] = lines
    for n, line in enumerate([linux_setup(seen["iso"])] + lines):
        if not console.command(line, run_limit, proc):
            return out + [f"{line!r} did not end within {run_limit} s"]
        said = monitor.command(f"logfile {os.path.join(work, f'trace-linux-{n}')}")
        if said:
            out.append(f"monitor: {said}")
    return out


def linux_records(work, count):
    """The controller's record of each of COUNT Linux lines, in order."""
    out = []
    for n in range(1, count + 1):
        path = os.path.join(work, f"trace-linux-{n - 1}")
        out.append(open(path).read() if os.path.exists(path) else "")
    return out


# The nodes Debian's MAKEDEV makes for drives 0 and 1 (makedev 2.3.1-97's
# MAKEDEV -n -v fd0 fd1): those the image's list made must be the same.
MAKEDEV_LIST = os.path.join(HERE, "test_data", "makedev_fd0_fd1.txt")
# A line of busybox's ls -ln of a block node: mode, links, uid, gid, major, minor, ..., path.
LS_NODE = re.compile(r"b([-rwx]{9}) +\d+ +(\d+) +(\d+) +(\d+), +(\d+) .* /dev/(\S+)")


def node_problems(shown):
    """How the nodes of SHOWN (ls -ln /dev/fd[01]* and its status) differ
    from those MAKEDEV makes."""
    with open(MAKEDEV_LIST) as f:
        wanted = set(initramfs.read_makedev_list(0, f.read(), ""))
    if shown is None or shown[1] != 0:
        return [f"the list of the drives' nodes failed: {shown!r}"]
    lines = shown[0].decode(errors="replace").splitlines()
    found = [LS_NODE.fullmatch(line) for line in lines]
    if not all(found):
        return [f"not a block node: {line!r}" for line, m in zip(lines, found) if not m]
    bits = {"r": 4, "w": 2, "x": 1}
    got = {(m[6], int(m[4]), int(m[5]), int(m[2]), int(m[3]),
            sum(bits.get(c, 0) << (6 - 3 * (n // 3)) for n, c in enumerate(m[1]))) for m in found}
    shown_as = "{} {}:{} {}:{} {:04o}".format
    return [f"MAKEDEV makes {shown_as(*node)}, the image did not" for node in sorted(wanted - got)] + \
        [f"the image made {shown_as(*node)}, which MAKEDEV does not" for node in sorted(got - wanted)]


def help_problems(machine, shown):
    """The help must name every drive the machine has, as the driver found it, and its nodes."""
    text = shown.decode("latin-1").replace("\r", "")
    drives = [drive for drive, _ in machine["drives"]]
    want = ["Floppy drive(s): " + ", ".join(f"fd{n} is {DRIVE_NAMES[d]}" for n, d in enumerate(drives))]
    want += [f"  fd{n} ({DRIVE_NAMES[d]}): " + HELP_NODES[d].format(n=n) for n, d in enumerate(drives)]
    want += ["Format a disk and read it all back:  floppyfmt /dev/fd0u1440", "Power off:                           poweroff"]
    if machine["media"] == "floppy":
        want += ["All of the rescue system is in memory: take the boot disk out.",
                 "Drive A is free to format, as the other drives are: floppyfmt /dev/fd0u1440"]
    lines = text.split("\n")
    return [f"the help lacks the line {w!r}" for w in want if w not in lines]


def run_problems(seen, line=RUN, wanted_text=FORMAT_1440, wanted_status=0, drive=0, held=U1440):
    """floppyfmt's run LINE: its exact output and status on the terminal, and the
    controller's record of it."""
    if line not in seen["commands"]:
        return [f"{line!r} never ended at the prompt"]
    return shown_run_problems(seen["commands"][line], seen[f"record {line}"], wanted_text, wanted_status, drive, held)


def shown_run_problems(shown, record, wanted_text=FORMAT_1440, wanted_status=0, drive=0, held=U1440):
    """A floppyfmt run that showed SHOWN (output, status) and left RECORD."""
    output, status = shown
    wanted = case_texts.expand(wanted_text, None).encode("latin-1")
    out = []
    if output != wanted.replace(b"\n", b"\r\n"):
        out.append(f"the terminal showed {output[:300]!r}..., not floppyfmt's whole run")
    if status != wanted_status:
        out.append(f"floppyfmt ended with status {status}, not {wanted_status}")
    out += [f"controller: {p}" for p in controller.problems(record, wanted, drive, held=held)]
    return out


# Every sector of a 1.44 MB disk in drive A.
SECTORS_1440 = {(c, h, s) for c in range(80) for h in range(2) for s in range(1, 19)}


def linux_problems(seen):
    """A Linux user's lines that make a boot floppy, as the docs give them:
    floppyfmt formats and reads back the disk, and every line after it ends
    with status 0 and no word (dd's own count of blocks aside); the
    controller wrote every sector of the disk after the format and read
    every one back after the last write (cmp read the disk, not what the
    kernel kept); and the disk holds the boot floppy's image byte for byte."""
    lines = seen.get("linux lines") or []
    typed_lines = seen.get("in order", [])
    setup = linux_setup(seen["iso"])
    at = next((n for n, (line, _, _) in enumerate(typed_lines) if line == setup), None)
    if not lines or at is None or len(typed_lines) < at + 1 + len(lines):
        return ["the Linux user's lines did not all end at the prompt"]
    out = [] if typed_lines[at][2] == 0 else [f"{setup!r} ended with status {typed_lines[at][2]}"]
    runs = typed_lines[at + 1:at + 1 + len(lines)]
    records = seen["linux records"]
    if [line for line, _, _ in runs] != lines:
        return out + [f"the lines typed were {[line for line, _, _ in runs]!r}, not the docs' {lines!r}"]
    if lines[0] != RUN:
        return out + [f"the docs' Linux lines start with {lines[0]!r}, not {RUN!r}"]
    out += [f"{RUN}: {p}" for p in shown_run_problems(runs[0][1:], records[0])]
    for line, output, status in runs[1:]:
        words = re.sub(rb"\d+\+\d+ records (in|out)\r\n", b"", output) if line.startswith("dd ") else output
        if status or words:
            out.append(f"{line!r} ended with status {status}, showing {output[:200]!r}")
    ops = [op for record in records[1:] for op in controller.operations(record)]
    formats = [op for op in ops if op[0] == "format"]
    if formats:
        out.append(f"the controller formatted {len(formats)} tracks after the run")
    writes = [n for n, op in enumerate(ops) if op[0] == "write"]
    unwritten = SECTORS_1440 - controller.covered(ops, 0, 2, 18, kind="write")
    if unwritten:
        out.append(f"the controller wrote no sector of {len(unwritten)} of the disk after the run (cylinders "
                   f"{controller.short(sorted({c for c, _, _ in unwritten}))})")
    unread = SECTORS_1440 - controller.covered(ops[writes[-1] + 1 if writes else 0:], 0, 2, 18)
    if unread:
        out.append(f"the controller read back no sector of {len(unread)} after the last write (cylinders "
                   f"{controller.short(sorted({c for c, _, _ in unread}))})")
    with open(seen["linux disk"], "rb") as disk, open(floppy_image(seen["iso"]), "rb") as image:
        if disk.read() != image.read():
            out.append("the disk the Linux lines wrote does not hold the boot floppy's image")
    return out


# The shell's own words as it starts, above the help.
SHELL_BANNER = ("BusyBox v", "Enter 'help' ")


def help_file(seen):
    """The help's lines as its file holds them, or None where the shell did not show it."""
    got = seen["commands"].get(HELP)
    return None if not got or got[1] else got[0].decode("latin-1").replace("\r\n", "\n")


def serial_problems(seen):
    """The serial console must show the shell's banner and then the help
    alone above its first prompt: any other line is the kernel's."""
    wanted = help_file(seen)
    if wanted is None:
        return [f"{HELP!r} did not show the help"]
    lines = (seen["help"] or b"").decode("latin-1").replace("\r", "").split("\n")
    while lines and (not lines[0].strip() or lines[0].startswith(SHELL_BANNER)):
        lines.pop(0)
    got = "\n".join(lines)
    if got == wanted:
        return []
    extra = [line for line in lines if line + "\n" not in wanted + "\n"]
    return [f"the serial console above its first prompt shows {extra[0] if extra else got[:200]!r}, "
            f"which is no line of the help"]


def screen_problems(seen):
    """The PC's screen, dumped after the last command: the firmware's, the
    boot loader's and the shell's words, the help, the prompt, and nothing
    of the kernel's (above the help, or below it from a run)."""
    wanted = help_file(seen)
    if wanted is None:
        return [f"{HELP!r} did not show the help"]
    if "screen" not in seen:
        return ["no screendump was taken"]
    with open(seen["screen"], "rb") as f:
        rows = screen.text_of(f.read(), screen.vga_font())
    return screen.problems(rows, wanted.rstrip("\n").split("\n"), PROMPT.decode())


def keyboard_problems(seen):
    """The help's line of keyboard; keyboard lists every layout (its name
    and what it is), and a name of no layout is told so with status 1; on
    the PC's screen, keyboard de typed on its keyboard gives the German
    layout, whose keys then show a German keyboard's letters."""
    out = [] if KEYBOARD_HELP in (seen["help"] or b"") else [f"the help lacks the line {KEYBOARD_HELP!r}"]
    got = seen["commands"].get(KEYBOARD_LIST)
    if not got or got[1]:
        out.append(f"{KEYBOARD_LIST!r} showed {got!r}, not the list and status 0")
    else:
        listed = got[0].decode("latin-1")
        out += [f"{KEYBOARD_LIST!r} does not list {name} ({what})" for name, _, what in keymaps.LAYOUTS
                if not re.search(rf"(^|  ){name} +{re.escape(what)}( |\r$)", listed, re.M)]
    if seen["commands"].get(KEYBOARD_WRONG) != (NO_LAYOUT, 1):
        out.append(f"{KEYBOARD_WRONG!r} showed {seen['commands'].get(KEYBOARD_WRONG)!r}, not {NO_LAYOUT!r} and "
                   "status 1")
    if "keyboard screen" not in seen:
        return out + ["no screendump was taken after the keys"]
    with open(seen["keyboard screen"], "rb") as f:
        rows = screen.text_of(f.read(), screen.vga_font())
    for _, line, output in (KEYBOARD_DE, GERMAN_KEYS):
        out += screen.typed_problems(rows, PROMPT.decode(), line, output)
    return out


def formatted(machine):
    """The drive the boot's run formats."""
    return 1 if "/dev/fd1" in machine.get("run", RUN) else 0


def check_problems(boot, check, seen):
    machine = BOOTS[boot]
    if check == "serial_shows_no_kernel_line":
        return serial_problems(seen)
    if check == "screen_shows_no_kernel_line":
        return screen_problems(seen)
    if check == "screen_says_memory_is_short":
        return short_problems(seen["screen"], machine["short"]) if "screen" in seen else ["no screendump was taken"]
    if check == "help_names_every_drive":
        return help_problems(machine, seen["help"] or b"")
    if check == "makes_62_fixed_nodes":
        return node_problems(seen["commands"].get(NODES))
    if check == "sees_no_hard_disk":
        # The kernel has no driver of a hard disk: the floppy drives are its only disks.
        got = seen["commands"].get(DISKS)
        wanted = "".join(f"fd{n}\r\n" for n in range(len(machine["drives"]))).encode()
        return [] if got == (wanted, 0) else [f"the kernel's disks were {got!r}, not the floppy drives alone"]
    if check == "format_and_verify":
        run = machine.get("run", RUN)
        return run_problems(seen, run, drive=formatted(machine))
    if check == "drive_b_finds_its_bad_last_cylinder":
        return run_problems(seen, RUN_B, FORMAT_1200_BAD_79, 1, 1, U1200)
    if check == "mkfs_fat_reads_clean_on_the_host":
        got = seen["commands"].get(MKFS)
        if not got or got[1] != 0:
            return [f"mkfs.fat did not end with status 0: {got!r}"]
        fsck = subprocess.run(["fsck.fat", "-n", seen["floppies"][0][1]], capture_output=True, text=True)
        return [] if fsck.returncode == 0 else [f"fsck.fat -n ended with status {fsck.returncode}:\n      "
                                                 + (fsck.stdout + fsck.stderr).strip().replace("\n", "\n      ")]
    if check == "mounts_and_writes_a_file":
        # The docs' mount and umount: the file is on the disk the host reads afterwards.
        lines = mount_lines()
        got = [seen["commands"].get(line) for line in lines]
        out = [f"{line!r} showed {g!r}, not status 0 and no word" for line, g in zip(lines, got) if g != (b"", 0)]
        listed = subprocess.run(["fsck.fat", "-n", "-l", seen["floppies"][0][1]], capture_output=True, text=True)
        if f"/{MOUNTED_FILE[1]}" not in listed.stdout:
            out.append(f"fsck.fat -l finds no /{MOUNTED_FILE[1]} on the disk: {listed.stdout.strip()[-300:]!r}")
        return out
    if check == "hard_disk_unchanged":
        return [] if sha256(os.path.join(seen["work"], "hard-disk.img")) == seen["hard disk"] else \
            ["the PC's hard disk changed"]
    if check == "boot_disk_unchanged":
        path, digest = seen["boot disk"]
        return [] if sha256(path) == digest else ["the boot disk changed"]
    if check == "writes_the_boot_floppy":
        help_line = b"Boot floppy, onto a formatted disk:  write-boot-floppy /dev/fd0u1440\r\n"
        out = [] if help_line in (seen["help"] or b"") else [f"the help lacks the line {help_line!r}"]
        got = seen["commands"].get(WRITE_FLOPPY)
        if got != (WRITTEN, 0):
            out.append(f"{WRITE_FLOPPY} showed {got!r}, not {WRITTEN!r} and status 0")
        with open(seen["floppies"][0][1], "rb") as disk, open(floppy_image(seen["iso"]), "rb") as image:
            if disk.read() != image.read():
                out.append("the disk in drive A does not hold the boot floppy's image")
        return out
    if check == "linux_lines_write_the_boot_floppy":
        return linux_problems(seen)
    if check == "stick_unchanged":
        return [] if sha256(os.path.join(seen["work"], "stick.img")) == seen["stick"] else \
            ["the stick the PC booted from changed"]
    if check == "keyboard_de_types_german_letters":
        return keyboard_problems(seen)
    if check == "disk_holds_the_fill_byte":
        with open(seen["floppies"][formatted(machine)][1], "rb") as f:
            data = f.read()
        wrong = [n for n in range(0, len(data), 512) if data[n:n + 512] != b"\xf6" * 512]
        return [] if not wrong else [f"{len(wrong)} sectors of the disk hold other than the fill byte, the first "
                                     f"at byte {wrong[0]}"]
    raise ValueError(check)


def verdicts(boot, boot_cases, outcome):
    """(case, problems, line to log) for each check of one boot: trouble
    with the whole boot fails every check of it."""
    elapsed, problems_of_boot, seen = outcome
    out = []
    for case in boot_cases:
        problems = [f"boot: {p}" for p in problems_of_boot] or check_problems(boot, case.fields["check"], seen)
        case.passed = not problems
        if problems:
            text = "\n    ".join([f"FAIL {case.label} ({elapsed:.0f} s boot, files in {seen['work']})"] + problems)
        elif "short" in BOOTS[boot]:
            text = f"ok   {case.label} ({elapsed:.0f} s boot, to the screen's words)"
        else:
            wall, cpu = seen.get("prompt", (0, 0))
            text = f"ok   {case.label} ({elapsed:.0f} s boot, its prompt after {wall:.0f} s, {cpu:.0f} s of " \
                f"processor time" + \
                (", the second: the first one's kernel panicked in its timer check)" if seen.get("again") else ")")
        out.append((case, problems, text))
    return out
