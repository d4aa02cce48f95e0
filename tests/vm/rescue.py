"""The rescue media's boots (rescue.table), as a user boots them: each a
machine of its own booting the ISO from a CD or a stick, or the boot floppy
from drive A. The host types on the image's serial console as a user would:
these are the words it types and waits for, and the cases the boots' checks
make."""

import os
import re

import cases as case_texts
import docs
import emulators
import media

KERNEL, BUILD = "bookworm-686", "i386-static"  # the suite's name of the boots' kernel, and the build of floppyfmt
PROMPT = b"floppyfmt-rescue# "
# Below the minimum, the screen's words: one MiB short of the CD's the
# kernel's start says so, with the PC's memory; one MiB short of the
# floppy's the boot loader cannot place the kernel, and says so at its
# prompt.
SHORT = {"floppy": ["This PC has too little memory for the floppyfmt rescue floppy:",
                    "it needs at least 5 MB. Switch the PC off.", "boot:"],
         "cd": ["This PC has 6 MB of memory; the floppyfmt rescue CD needs at least 7 MB.", "Switch the PC off."]}
SHORT_CHECK = "screen_says_memory_is_short"
# The image's kernel checks the timer's interrupt through the IO-APIC at
# boot, as it must on a PC; a vCPU the host did not run just then misses
# it and panics (seen on 2 loaded cores; the rig's own guests skip the
# check, the image cannot).
TIMER_CHECK = "the kernel panicked: IO-APIC + timer doesn't work!"

NODES, DISKS, RUN, RUN_B, MKFS = "ls -ln /dev/fd[01]*", "ls -1 /sys/block", "floppyfmt /dev/fd0u1440", \
    "floppyfmt /dev/fd1h1200", "mkfs.fat /dev/fd0u1440"
# The help as its file holds it, which each console must show above its
# first prompt and nothing else but the shell's own words.
HELP = "cat /etc/rescue/help"
WRITE_FLOPPY = "write-boot-floppy /dev/fd0u1440"
# The keyboard's lines on the serial console: the list, and a name of no layout.
KEYBOARD_LIST, KEYBOARD_WRONG = "keyboard", "keyboard german"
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
# What the host copies onto the mounted disk, as a user's file.
MOUNTED_FILE = ("/etc/rescue/version", "VERSION.TXT")


def short_words(row):
    """What the screen of a machine short of memory says, for the medium of
    ROW: a stick boots the CD's image, whose kernel says it."""
    return SHORT["floppy" if row["medium"] == "floppy" else "cd"]


def formatted(row):
    """The drive the boot's run formats: the first whose disk, once a boot
    disk is done with, is not one."""
    return next(n for n, (_, first, then) in enumerate(row["drives"]) if (then or first) != "boot")


def run_line(row):
    """The floppyfmt run of the boot of ROW."""
    return f"floppyfmt /dev/fd{formatted(row)}u1440"


def mount_lines():
    """The docs' mount and umount of a FAT disk, a file copied between them."""
    mount, umount = docs.inline(r"mount -t vfat /dev/fd0u1440 \S+"), docs.inline(r"umount \S+")
    return [mount, f"cp {MOUNTED_FILE[0]} {mount.split()[-1]}/{MOUNTED_FILE[1]}", umount]


def linux_setup(iso):
    """What the host types before a Linux user's lines: the image, as a file
    of the release's name, in the shell's folder."""
    return f"cd /tmp && ln -s /etc/rescue/boot-floppy.img {os.path.basename(media.floppy_image(iso))}"


def commands(row, run_limit):
    """(line, seconds it may take) of each command the host types in the
    boot of ROW; a boot that writes the boot floppy from the CD types the
    docs' lines for it (the run and write-boot-floppy)."""
    checks = row["checks"]
    if "writes_the_boot_floppy" in checks:
        return [(HELP, 30)] + [(line, run_limit) for line in docs.block("boot-floppy-cd")]
    return [(HELP, 30)] + ([(NODES, 30)] if "makes_62_fixed_nodes" in checks else []) + \
        ([(DISKS, 30)] if "sees_no_hard_disk" in checks else []) + [(run_line(row), run_limit)] + \
        ([(RUN_B, run_limit)] if "drive_b_finds_its_bad_last_cylinder" in checks else []) + \
        ([(MKFS, 60)] if "mkfs_fat_reads_clean_on_the_host" in checks else []) + \
        ([(line, 60) for line in mount_lines()] if "mounts_and_writes_a_file" in checks else [])


def case_name(boot, check):
    return f"rescue_{boot}_{check}"


def chosen_cases(boots, only=None, kernel_patterns=None):
    """The cases of BOOTS' checks (tables.read_rescue_boots') that the run
    selects, each with its boot's name and row."""
    if not case_texts.kernel_chosen(KERNEL, kernel_patterns):
        return []
    return [case_texts.Case(case_name(boot, check), {"emulator": row["emulator"], "check": check, "boot": boot,
                                                     "row": row}, KERNEL, BUILD)
            for boot, row in boots.items() for check in row["checks"]
            if not only or re.search(only, case_name(boot, check))]


def needs(row):
    """The host commands a boot of ROW needs, the image's making (xorriso) among them."""
    return tuple(dict.fromkeys(("xorriso",) + emulators.needs(row["emulator"], "i386") +
                               ("fsck.fat",) * ("mkfs_fat_reads_clean_on_the_host" in row["checks"]) +
                               ("mke2fs",) * bool(row["hard disk"])))
