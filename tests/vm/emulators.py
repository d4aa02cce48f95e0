"""The emulators: QEMU's and Bochs's command lines, the disks each case
gets, QEMU's monitor and the request channel on which the guest asks the
host for disks, media events and the controller's record."""

import os
import re
import select
import socket
import time

from bootimage import iso as bootimage_iso

QEMU = {"i386": "qemu-system-i386", "amd64": "qemu-system-x86_64"}
# Every guest kernel's command line carries these. no_timer_check: at boot
# the kernel waits a few ticks of the 8254 through the IO-APIC, and a vCPU
# the host did not run just then misses them and panics ("IO-APIC + timer
# doesn't work!", seen on 2 loaded cores). It skips that check alone; the
# IO-APIC still routes every interrupt, the floppy controller's too, as on
# the PCs users run (noapic would move them all to the 8259).
# cryptomgr.notests: the kernel's self-tests of its crypto algorithms, which
# nothing the guests run uses, cost an emulated CPU time at every boot (1 to
# 2 s of a QEMU boot's 8 to 10 s of CPU; in Bochs half a minute).
KERNEL_ARGS = "quiet panic=-1 no_timer_check cryptomgr.notests"
BOCHS_TYPES = {"360": "360k", "120": "1_2", "144": "1_44", "288": "2_88"}


def needs(emulator, arch):
    """The host commands that a boot in EMULATOR of an ARCH kernel needs."""
    return (QEMU[arch],) if emulator == "qemu" else ("bochs", "xorriso")


BOCHS_POWER_OFF = ("ACPI control: soft power off", "Shutdown port: shutdown requested")


def normal_exit(emulator, status, err_text):
    """Whether the emulator ended as it does when the guest powers off:
    QEMU with status 0, Bochs with status 1 and its word of a soft power off,
    through ACPI or, for a kernel that has APM alone (the rescue image's),
    its BIOS's shutdown port (a reset, as a kernel panic makes, ends Bochs
    with 1 too, but says so).
    Bochs now and then dies of SIGSEGV as it quits after that word (seen
    once in 16 boots on a loaded machine): the machine was off by then and
    its disks written."""
    if emulator == "bochs":
        return status in (1, -11) and any(word in err_text for word in BOCHS_POWER_OFF)
    return status == 0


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


def qemu_command(arch, kernel_dir, initrd, drives, work, requests=None, root_image=None):
    """DRIVES: (type, image or None, read-only) for drive A and optionally B.
    ROOT_IMAGE: a real system's root file system, on a virtio disk."""
    cmd = [QEMU[arch], "-accel", "tcg", "-m", "512" if root_image else "256", "-display", "none", "-no-reboot",
           "-kernel", os.path.join(kernel_dir, "vmlinuz"), "-initrd", initrd,
           # tsc=unstable: under a loaded host, a guest may calibrate its
           # TSC against a PIT it reads too slowly (seen: 894 MHz for 2596),
           # and a clock on it then runs off (seen: a 20 ms sleep timed at
           # 18.5 ms, and an RCU stall report the moment a boot switched to
           # the TSC). The HPET keeps the host's time.
           "-append", f"console=ttyS0 {KERNEL_ARGS} tsc=unstable",
           "-serial", f"file:{os.path.join(work, 'console')}",
           "-serial", f"file:{os.path.join(work, 'results')}",
           # Every byte the driver writes to the floppy controller: the host
           # switches the file to a case's own for its run.
           "-trace", f"enable=fdc_ioport_write,file={os.path.join(work, 'trace-between')}"]
    if requests:
        cmd += ["-serial", f"unix:{requests}", "-monitor", f"unix:{os.path.join(work, 'monitor')},server=on,wait=off"]
    else:
        cmd += ["-monitor", "none"]
    if root_image:
        cmd += ["-drive", f"if=virtio,file={root_image},format=raw"]
    # Each drive is a floppy device of its own type, which decides how QEMU
    # presents a disk of a given size; its disk backend, named for the
    # monitor's change and eject, is empty where there is no disk.
    for index, (drive, image, readonly) in enumerate(drives):
        backend = f"if=none,id=floppy{index}"
        if image is not None:
            backend += f",file={image},format=raw" + (",readonly=on" if readonly else "")
        cmd += ["-drive", backend, "-device", f"floppy,unit={index},drive=floppy{index},drive-type={drive}"]
    return cmd


def qemu_media_command(machine, iso, floppies, hard_disk, console, work):
    """A PC as MACHINE (a row of the rescue boots' table) says, booting the
    rescue media ISO from a CD, a stick or drive A: FLOPPIES are (type,
    image) of each drive, HARD_DISK an image or None, CONSOLE its serial
    port's QEMU address."""
    cmd = ["qemu-system-i386", "-accel", "tcg", "-m", str(machine.get("memory", 128)), "-cpu", machine.get("cpu", "max"),
           "-display", "none", "-no-reboot", "-serial", console,
           "-monitor", f"unix:{os.path.join(work, 'monitor')},server=on,wait=off",
           "-trace", f"enable=fdc_ioport_write,file={os.path.join(work, 'trace')}"]
    if machine["media"] == "cd":
        cmd += ["-drive", f"file={iso},format=raw,media=cdrom,if=ide,index=2,readonly=on", "-boot", "d"]
    elif machine["media"] == "floppy":
        cmd += ["-boot", "a"]
    else:
        cmd += ["-drive", f"file={iso},format=raw,if=ide,index=0", "-boot", "c"]
    if hard_disk:
        cmd += ["-drive", f"file={hard_disk},format=raw,if=ide,index=1"]
    for n, (drive, image) in enumerate(floppies):
        cmd += ["-drive", f"if=none,id=floppy{n},file={image},format=raw",
                "-device", f"floppy,unit={n},drive=floppy{n},drive-type={drive}"]
    return cmd


def bochs_command(work, kernel_dir, initrd, drives):
    iso = os.path.join(work, "boot.iso")
    with open(os.path.join(kernel_dir, "vmlinuz"), "rb") as kernel, open(initrd, "rb") as initramfs:
        bootimage_iso.make_iso(iso, {"vmlinuz": kernel.read(), "initrd": initramfs.read()},
                               f"console=ttyS0,115200 {KERNEL_ARGS}", bootimage_iso.isolinux())
    return bochs_boot(work, iso, drives, f"mode=file, dev={os.path.join(work, 'console')}",
                      os.path.join(work, "results"))


def bochs_boot(work, iso, drives, com1, results=None, megs=256, cpu="core2_penryn_t9600"):
    """Bochs booting the CD ISO (or, where ISO is None, the disk in drive A)
    with DRIVES (as qemu_command's), its first serial port as COM1 says, its
    second written to the file RESULTS."""
    floppies = ""
    for letter, (drive, image, readonly) in zip("ab", drives):
        assert image is not None and not readonly, "Bochs boots take disks that may be written"
        floppies += f"floppy{letter}: type={BOCHS_TYPES[drive]}, image={image}, status=inserted\n"
    com2 = f"com2: enabled=1, mode=file, dev={results}\n" if results else ""
    rc = os.path.join(work, "bochsrc")
    # No sound card: the guest plays nothing, and Debian 12's i386 Bochs
    # aborts in its ALSA output where the machine has no card.
    with open(rc, "w") as f:
        f.write(f"""megs: {megs}
cpu: model={cpu}, ips=100000000, ignore_bad_msrs=1
clock: sync=none
display_library: sdl2
sound: driver=dummy
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
{f"ata0-master: type=cdrom, path={iso}, status=inserted" if iso else ""}
boot: {"cdrom" if iso else "floppy"}
floppy_bootsig_check: disabled=1
{floppies}com1: enabled=1, {com1}
{com2}panic: action=fatal
error: action=report, cpu0=ignore
log: {os.path.join(work, "bochs.log")}
debug: action=ignore, floppy=report, unmapped=report
""")
    debugger = os.path.join(work, "debugger")
    with open(debugger, "w") as f:
        f.write("c\n")
    return ["bochs", "-q", "-f", rc, "-rc", debugger]


# Bochs's floppy log holds every byte written to the controller's ports; the
# guest marks where each case's run starts and ends with bytes written to a
# port no device of the machine answers (COM4's scratch register), which the
# log of unmapped ports holds in their place among them. Bochs 2.7 (Debian
# 12) writes "[UNMAP ] unmapped: 8-bit write to 02ef = 53", 3.0 (Debian 13)
# the same without "unmapped: "; the controller's lines are alike in both.
BOCHS_WRITE = re.compile(r"\[FLOPPY\] write access to port 0x03f([0-7]), value=0x([0-9a-f]+)")
BOCHS_MARK = re.compile(r"\[UNMAP \] (?:unmapped: )?8-bit write to 02ef = ([0-9a-f]+)")


def bochs_records(work, cases):
    """Splits Bochs's floppy log into each case's controller record, written
    as QEMU's trace writes it, so that one decoder reads both."""
    by_id = {c.id: c for c in cases}
    path = os.path.join(work, "bochs.log")
    if not os.path.exists(path):
        return
    marks, out = "", None
    with open(path, errors="replace") as log:
        for line in log:
            m = BOCHS_WRITE.search(line)
            if m and out is not None:
                out.write(f"fdc_ioport_write write reg 0x0{m.group(1)} val 0x{m.group(2)}\n")
                continue
            m = BOCHS_MARK.search(line)
            if not m:
                continue
            marks += chr(int(m.group(1), 16))
            start = re.fullmatch(r"S(\d+)\.", marks)
            if start and int(start.group(1)) in by_id:
                case = by_id[int(start.group(1))]
                case.trace = os.path.join(work, f"trace{case.id}")
                out = open(case.trace, "w")
                marks = ""
            elif marks.endswith("."):  # a case of no other boot: its run goes unrecorded
                marks = ""
            elif marks == "E":
                if out is not None:
                    out.close()
                out, marks = None, ""
    if out is not None:
        out.close()


def emulator_command(emulator, arch, kernel_dir, initrd, drives, work, requests=None, root_image=None):
    """The command that boots and its environment; results come to WORK/results."""
    if emulator == "bochs":
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        return bochs_command(work, kernel_dir, initrd, drives), env
    return qemu_command(arch, kernel_dir, initrd, drives, work, requests, root_image), None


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


# QEMU opens the request channel and its monitor as it starts.
CONNECT_WITHIN = 60


def serve_requests(proc, listener, work, cases, watch):
    """Answers the guest's requests on the monitor until the emulator ends,
    or until WATCH() tells why the boot is to be killed.

    MEDIUM id puts in the case's disks, EVENT id carries out its media event,
    TRACE id starts the controller's record of its run in a file of its own,
    TRACE off ends it. Returns what went wrong for the whole boot."""
    by_id = {c.id: c for c in cases}
    deadline = time.monotonic() + CONNECT_WITHIN
    listener.settimeout(CONNECT_WITHIN)
    try:
        channel, _ = listener.accept()
    except OSError:
        return ["the emulator never opened the request channel"]
    monitor = Monitor(os.path.join(work, "monitor"), deadline)
    problems, buffered = [], b""
    while proc.poll() is None:
        if watch():
            return problems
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
            case = None
            if len(words) == 2 and words[1].isdigit():
                case = by_id.get(int(words[1]))
            if words == ["TRACE", "off"]:
                commands = [f"logfile {os.path.join(work, 'trace-between')}"]
            elif case is not None and words[0] == "TRACE":
                case.trace = os.path.join(work, f"trace{case.id}")
                commands = [f"logfile {case.trace}"]
            elif case is not None and words[0] == "MEDIUM":
                commands = disk_commands(case, work)
            elif case is not None and words[0] == "EVENT":
                commands = event_commands(case, work)
            else:
                problems.append(f"the guest asked for what the host does not know: {line!r}")
                channel.sendall(b"refused\n")
                continue
            answer = "ok"
            for command in commands:
                said = monitor.command(command)
                if said:
                    problems.append(f"monitor: {command}: {said}")
                    if case is not None:
                        case.notes.append(f"monitor: {command}: {said}")
                    answer = "refused"
            channel.sendall(answer.encode() + b"\n")
    return problems
