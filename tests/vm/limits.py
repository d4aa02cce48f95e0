"""The rig's time limits, all here. Each is there to catch a hang, not to
measure speed: it is what it guards takes on an idle machine, times a
factor that leaves room for a loaded one (2 cores shared with CPU-bound work
as well as with the other boots). A boot is never killed for its length:
only for a guest that has said nothing for longer than its limit, so a slow
but healthy boot of many cases goes on, and a hung one ends in bounded time.

The suite's totals show, for each kind of boot, the longest the guests took and
the limit they had, so that a run on a loaded machine shows how near it came.

Every guest the rig boots is held to these the same way, by console.py's
watch and reads.
"""

# name: (what it guards, seconds it takes on an idle machine, factor)
LIMITS = {
    # Runs, timed by the guest's own watch, in its own clock: QEMU's guests
    # keep the host's time (the HPET), Bochs's count the instructions it
    # runs, so load does not stretch a Bochs run in guest seconds.
    "qemu run": ("one case's run in QEMU: the slowest, a stop case or a media event's", 6.3, 14.3),
    "bochs run": ("one case's run in Bochs: a round trip, format and read-back", 71.2, 3.37),
    # The guests' own waits, in their clocks; neither is measured alone yet,
    # and each keeps the 60 s it had.
    "event end": ("a run's end after its media event (an eject, a swap): the driver's next request fails",
                  3.0, 20),
    "udev settle": ("a real system's udev coldplug, which loads the floppy driver, before the first case",
                    3.0, 20),
    # The host's watch of a boot, in the host's seconds; idle: the longest
    # of each kind in a whole suite on 15 idle cores (30 boots side by side).
    # On 2 cores shared with 2 CPU-bound workers the first words took up to
    # 42, 132 and 208 s, the silences up to 7, 31 and 43 s.
    "qemu first word": ("a QEMU boot of the busybox guest, from power-on to its first line", 20, 10),
    "system first word": ("a real system's boot, from power-on to its first line (systemd's boot)", 44, 10),
    "bochs first word": ("a Bochs boot, from power-on to its first line (the kernel unpacked)", 83, 10),
    "qemu silence": ("a QEMU guest saying nothing, a run's own limit aside: a case's setup, its records and "
                     "cleanup, the next case's start, the kernel's log at the end", 7, 15),
    "bochs silence": ("a Bochs guest saying nothing, its runs included: Bochs runs its guest's seconds slower "
                      "on a loaded host", 16, 25),
    # The guest that finishes a root the host cannot run (second_stage.py),
    # in the host's seconds: Debian 12's amd64 root made from a Debian 12
    # i386 userland, on 1 core of a machine shared with other suites (load
    # 5 to 16), 715 s in all.
    "second stage first word": ("the guest that finishes a root, from power-on to its first line (its init "
                                "started)", 12, 10),
    "second stage silence": ("the guest that finishes a root saying nothing: the longest step between two of "
                             "debootstrap's lines (its sorting of the base system's pre-dependencies), depmod, "
                             "the root's unmount", 260, 10),
    # The rescue image's boots, from power-on to its shell's first prompt,
    # its help shown, for each machine: in the emulator's processor time,
    # which a loaded host stretches no more than the guest's own clock, so
    # that a small slow machine is held to its own idle time. A boot that
    # hangs with its processor idle ends at WALL_PER_CPU times that, in
    # the host's seconds. Idle: the longest of 3 boots side by side on 2
    # idle cores.
    "rescue qemu_cd prompt": ("the QEMU CD boot of the rescue image (a Pentium, 7 MiB), to its first prompt",
                              4, 10),
    "rescue bochs_cd prompt": ("the Bochs CD boot of the rescue image (a Pentium MMX, 7 MiB), to its first prompt",
                               24, 10),
    "rescue qemu_stick_smallest prompt": ("the QEMU stick boot of the rescue image (a 486SX, 7 MiB), to its first "
                                          "prompt", 4, 10),
    # The floppy's: one boot each, beside the others. Bochs models the
    # drive's speed, so its floppy boot is the slow one.
    "rescue qemu_floppy prompt": ("the QEMU boot of the boot floppy (a 486SX, 5 MiB), to its first prompt", 4, 10),
    "rescue bochs_floppy prompt": ("the Bochs boot of the boot floppy (a Pentium MMX, 5 MiB), to its first prompt",
                                   85, 10),
    # A MiB short of each medium's minimum: to the screen's words of it
    # (the floppy's boot loader reads the whole kernel first).
    "rescue qemu_floppy_short prompt": ("the QEMU boot of the boot floppy a MiB short (a 486SX, 4 MiB), to the "
                                        "boot loader's words of it", 3, 10),
    "rescue qemu_cd_short prompt": ("the QEMU CD boot of the rescue image a MiB short (a Pentium, 6 MiB), to the "
                                    "kernel's words of it", 1, 10),
    "demo": ("the README's main job: one Bochs boot that formats and reads back, to its power-off", 75.0, 8),
}


def limit(name):
    """The limit in whole seconds."""
    _, idle, factor = LIMITS[name]
    return round(idle * factor)


# A rescue boot may get a quarter of a core of a loaded host.
WALL_PER_CPU = 4


def rescue_prompt(boot):
    """(processor seconds, host seconds) the rescue image's BOOT may take to its first prompt."""
    cpu = limit(f"rescue {boot} prompt")
    return cpu, cpu * WALL_PER_CPU


def first_word(emulator, system=False):
    return limit("system first word" if system else f"{emulator} first word")


def silence(emulator, longest_run):
    """How long a boot's guest may say nothing, where LONGEST_RUN is the
    longest run limit among its cases."""
    if emulator == "bochs":
        return max(limit("bochs silence"), longest_run)
    return longest_run + limit("qemu silence")
