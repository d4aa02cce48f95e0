"""The emulators: the one place that turns a machine (a row of
machines.table) and what it boots into QEMU's command line or Bochs's
configuration, for every guest the rig boots; and how each ends when its
guest powers off."""

import os

import tables
from bootimage import iso as bootimage_iso

MACHINES = tables.read_machines()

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


def command(machine, arch, work, boot, floppies, console, results=None, requests=None, monitor=False,
            trace=None, root=None, hard_disk=None):
    """The command that boots MACHINE (its name in machines.table) with the
    emulator of ARCH's PC, and the environment it runs in.

    BOOT: ("kernel", kernel folder, initramfs) boots a guest kernel with the
    rig's command line, ("cd", ISO), ("stick", image) or ("floppy",) a PC's
    own firmware from that medium. FLOPPIES: (type, image or None, read-only)
    of drive A and then B. CONSOLE: the first serial port, a file or a
    terminal (/dev/...); RESULTS: a file the second writes; REQUESTS: a Unix
    socket the third connects to. MONITOR: QEMU's monitor on WORK/monitor.
    TRACE: the file of the floppy controller's record in QEMU. ROOT: a real
    system's root, on a virtio disk; HARD_DISK: the PC's own IDE disk."""
    row = MACHINES[machine]
    if row["emulator"] == "bochs":
        return bochs_config(row, work, boot, floppies, console, results), \
            dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    cmd = [QEMU[arch], "-accel", "tcg", "-m", str(row["memory"])] + (["-cpu", row["cpu"]] if row["cpu"] else []) + \
        ["-display", "none", "-no-reboot"]
    if boot[0] == "kernel":
        cmd += ["-kernel", os.path.join(boot[1], "vmlinuz"), "-initrd", boot[2],
                # tsc=unstable: under a loaded host, a guest may calibrate its
                # TSC against a PIT it reads too slowly (seen: 894 MHz for 2596),
                # and a clock on it then runs off (seen: a 20 ms sleep timed at
                # 18.5 ms, and an RCU stall report the moment a boot switched to
                # the TSC). The HPET keeps the host's time.
                "-append", f"console=ttyS0 {KERNEL_ARGS} tsc=unstable"]
    elif boot[0] == "cd":
        cmd += ["-drive", f"file={boot[1]},format=raw,media=cdrom,if=ide,index=2,readonly=on", "-boot", "d"]
    elif boot[0] == "stick":
        cmd += ["-drive", f"file={boot[1]},format=raw,if=ide,index=0", "-boot", "c"]
    else:
        cmd += ["-boot", "a"]
    cmd += ["-serial", console if console.startswith("/dev/") else f"file:{console}"]
    if results:
        cmd += ["-serial", f"file:{results}"]
    if requests:
        cmd += ["-serial", f"unix:{requests}"]
    cmd += ["-monitor", f"unix:{os.path.join(work, 'monitor')},server=on,wait=off" if monitor else "none"]
    if trace:
        # Every byte the driver writes to the floppy controller.
        cmd += ["-trace", f"enable=fdc_ioport_write,file={trace}"]
    if root:
        cmd += ["-drive", f"if=virtio,file={root},format=raw"]
    if hard_disk:
        cmd += ["-drive", f"file={hard_disk},format=raw,if=ide,index=1"]
    # Each drive is a floppy device of its own type, which decides how QEMU
    # presents a disk of a given size; its disk backend, named for the
    # monitor's change and eject, is empty where there is no disk.
    for index, (drive, image, readonly) in enumerate(floppies):
        backend = f"if=none,id=floppy{index}"
        if image is not None:
            backend += f",file={image},format=raw" + (",readonly=on" if readonly else "")
        cmd += ["-drive", backend, "-device", f"floppy,unit={index},drive=floppy{index},drive-type={drive}"]
    return cmd, None


def bochs_config(row, work, boot, floppies, console, results):
    """Bochs's configuration of the machine ROW (see command), in WORK, and
    the command that boots it. A guest kernel boots from a CD of its own,
    made here with the kernel's command line."""
    iso = boot[1] if boot[0] == "cd" else None
    if boot[0] == "kernel":
        iso = os.path.join(work, "boot.iso")
        with open(os.path.join(boot[1], "vmlinuz"), "rb") as kernel, open(boot[2], "rb") as initramfs:
            bootimage_iso.make_iso(iso, {"vmlinuz": kernel.read(), "initrd": initramfs.read()},
                                   f"console=ttyS0,115200 {KERNEL_ARGS}", bootimage_iso.isolinux())
    assert boot[0] != "stick", "Bochs boots no stick"
    drives = ""
    for letter, (drive, image, readonly) in zip("ab", floppies):
        assert image is not None and not readonly, "Bochs boots take disks that may be written"
        drives += f"floppy{letter}: type={BOCHS_TYPES[drive]}, image={image}, status=inserted\n"
    com1 = f"mode=term, dev={console}" if console.startswith("/dev/") else f"mode=file, dev={console}"
    com2 = f"com2: enabled=1, mode=file, dev={results}\n" if results else ""
    rc = os.path.join(work, "bochsrc")
    # No sound card: the guest plays nothing, and Debian 12's i386 Bochs
    # aborts in its ALSA output where the machine has no card.
    with open(rc, "w") as f:
        f.write(f"""megs: {row["memory"]}
cpu: model={row["cpu"]}, ips=100000000, ignore_bad_msrs=1
clock: sync=none
display_library: sdl2
sound: driver=dummy
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
{f"ata0-master: type=cdrom, path={iso}, status=inserted" if iso else ""}
boot: {"cdrom" if iso else "floppy"}
floppy_bootsig_check: disabled=1
{drives}com1: enabled=1, {com1}
{com2}panic: action=fatal
error: action=report, cpu0=ignore
log: {os.path.join(work, "bochs.log")}
debug: action=ignore, floppy=report, unmapped=report
""")
    debugger = os.path.join(work, "debugger")
    with open(debugger, "w") as f:
        f.write("c\n")
    return ["bochs", "-q", "-f", rc, "-rc", debugger]
