#!/usr/bin/env python3
"""Tests of rescue_judge.py on recorded boots of the rescue media: the checks pass a good
boot and fail every fault they are there for; and the rescue table's boots against what
the media state."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import console as console_reader  # noqa: E402
import controller  # noqa: E402
import disks  # noqa: E402
import docs  # noqa: E402
import emulators  # noqa: E402
import media  # noqa: E402
import rescue  # noqa: E402
import rescue_judge  # noqa: E402
import screen  # noqa: E402
import tables  # noqa: E402
from recordings import recorded  # noqa: E402

# The media's builder in their build root, by its path: the rig's own rescue module holds the name.
_spec = importlib.util.spec_from_file_location("build_media",
                                               os.path.join(HERE, "..", "..", "rescue", "build_media.py"))
build_media = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(build_media)
BOOTS = tables.read_rescue_boots(rescue_judge.JUDGES, emulators.MACHINES)


def judged(boot, check, seen):
    """What the check CHECK of BOOT finds wrong with a boot that showed SEEN."""
    [case] = [c for c in rescue.chosen_cases(BOOTS) if c.fields["boot"] == boot and c.fields["check"] == check]
    case.seen = seen
    return rescue_judge.problems(case)


def trace_commands(lines):
    """{index of the last line of each command in the trace LINES: (its bytes, the indices of its lines)}."""
    at = [n for n, line in enumerate(lines)
          if (m := controller.WRITE.search(line)) and int(m.group(1), 16) == controller.DATA_REGISTER]
    found, i = {}, 0
    for command in controller.commands([int(controller.WRITE.search(lines[n]).group(2), 16) for n in at]):
        found[at[i + len(command) - 1]] = (command, at[i:i + len(command)])
        i += len(command)
    return found


def doubled_formats(lines):
    """The trace with each FORMAT TRACK command sent twice."""
    found = trace_commands(lines)
    for n, line in enumerate(lines):
        yield line
        if n in found and found[n][0][0] & 0xBF == 0x0D:
            yield from (lines[k] for k in found[n][1])


def without_reads(lines, cylinders):
    """The trace without the READ DATA commands of CYLINDERS."""
    found = trace_commands(lines)
    dropped = {k for command, at in found.values() if command[0] & 0x1F == 0x06 and len(command) == 9
               and command[2] in cylinders for k in at}
    return [line for n, line in enumerate(lines) if n not in dropped]


class RescueImage(unittest.TestCase):
    """The judging of the rescue image's boots, on a recorded QEMU boot
    from a CD with two drives and a hard disk: floppyfmt formatted and read
    back drive A, then drive B, whose disk holds a wrong byte in its last
    sector, then mkfs.fat made a file system on drive A's disk; at its end
    keyboard listed the layouts, and keyboard de and German keys were typed
    on the PC's own keyboard."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.console = recorded("rescue_qemu_cd.console.gz")
        self.trace = recorded("rescue_qemu_cd.trace.gz", "rt")
        self.trace_b = recorded("rescue_qemu_cd_drive_b.trace.gz", "rt")
        self.disk = os.path.join(self.tmp.name, "floppy0.img")
        with open(self.disk, "wb") as f:
            f.write(recorded("rescue_qemu_cd_after_mkfs_fat.img.gz"))
        with open(os.path.join(self.tmp.name, "hard-disk.img"), "wb") as f:
            f.write(b"the PC's own disk")
        self.screen = self.screendump("rescue_qemu_cd.screen.ppm.gz")
        self.keyboard_screen = self.screendump("rescue_qemu_cd_keyboard_de.screen.ppm.gz")

    def tearDown(self):
        self.tmp.cleanup()

    def screendump(self, name):
        path = os.path.join(self.tmp.name, name.removesuffix(".gz"))
        with open(path, "wb") as f:
            f.write(recorded(name))
        return path

    def problems(self, check, console=None, trace=None, screendump=None, keyboard_screen=None):
        hard_disk = os.path.join(self.tmp.name, "hard-disk.img")
        seen = dict(console_reader.transcript(self.console if console is None else console, rescue.PROMPT),
                    floppies=[self.disk], work=self.tmp.name, screen=screendump or self.screen,
                    **{"keyboard screen": keyboard_screen or self.keyboard_screen,
                       "hard disk": (hard_disk, disks.sha256(hard_disk)),
                       f"record {rescue.RUN}": self.trace if trace is None else trace,
                       f"record {rescue.RUN_B}": self.trace_b})
        return judged("qemu_cd", check, seen)

    def test_the_screen_reads_back_as_the_text_it_shows(self):
        with open(self.screen, "rb") as f:
            rows = screen.text_of(f.read(), screen.vga_font())
        self.assertEqual(len(rows), 25)
        self.assertIn("Floppy drive(s): fd0 is 1.44M, fd1 is 1.2M", rows)
        self.assertIn("Format a disk and read it all back:  floppyfmt /dev/fd0u1440", rows)
        with open(self.keyboard_screen, "rb") as f:
            rows = screen.text_of(f.read(), screen.vga_font())
        self.assertEqual(rows[-5:-1], ["floppyfmt-rescue# keyboard de", "The PC's keyboard has the German layout now.",
                                       "floppyfmt-rescue# echo zyöäüß-/Ö", "zyöäüß-/Ö"])

    def test_a_kernel_line_on_either_console_fails(self):
        # Debian's kernel, recorded: its unpacker's KASLR lines stand above the help.
        debian_screen = self.screendump("rescue_qemu_cd_debian_kernel.screen.ppm.gz")
        said = self.problems("screen_shows_no_kernel_line", screendump=debian_screen)
        self.assertTrue(any("Physical KASLR disabled: no suitable memory region!" in p for p in said), said)
        help_at = self.console.index(b"floppyfmt rescue ")
        for name, console in (
                ("above the help", self.console[:help_at] + b"Invalid physical address chosen!\r\n"
                 + self.console[help_at:]),
                ("inside the help", self.console.replace(b"No hard disk is mounted or touched.\r\n",
                                                         b"No hard disk is mounted or touched.\r\nfloppy0: "
                                                         b"no floppy controllers found\r\n", 1))):
            with self.subTest(name):
                self.assertNotEqual(self.problems("serial_shows_no_kernel_line", console), [])
        help_lines = ["floppyfmt rescue 1.0.0: formats", "", "Power off: poweroff"]
        shown = ["SeaBIOS (version 1.16.2)", "ISOLINUX 6.04", ""] + help_lines + ["floppyfmt-rescue# _"]
        self.assertEqual(screen.problems(shown + [""] * 18, help_lines, "floppyfmt-rescue# "), [])
        for name, rows in (
                ("above the help", ["block device autoloading is deprecated"] + shown),
                ("inside a run, below the prompt", shown + ["I/O error, dev fd0, sector 0"]),
                ("a help line changed", [r.replace("Power off", "Power  off") for r in shown]),
                ("no prompt after the help", shown[:-1])):
            with self.subTest(name):
                self.assertNotEqual(screen.problems(rows + [""] * (25 - len(rows)), help_lines,
                                                    "floppyfmt-rescue# "), [])

    def test_the_boots_hold_each_medium_at_its_stated_minimum(self):
        # The media's MINIMUM is what the kernel's start and the boot
        # loader tell a short PC; the smallest boots must be that, and the
        # short ones a MiB under it.
        for boot, row in BOOTS.items():
            with self.subTest(boot):
                short = rescue.SHORT_CHECK in row["checks"]
                self.assertEqual(row["memory"], build_media.MINIMUM["floppy" if row["medium"] == "floppy" else "CD"]
                                 - short)
        self.assertEqual({row["medium"] for row in BOOTS.values() if rescue.SHORT_CHECK in row["checks"]},
                         {"floppy", "cd"})
        self.assertIn(f" rescue_memory={build_media.MINIMUM['floppy']}", build_media.FLOPPY_APPEND)
        self.assertIn(f" rescue_memory={build_media.MINIMUM['CD']}", build_media.CD_APPEND)
        self.assertEqual(build_media.lowmem_lines("floppy") + ["boot:"], rescue.SHORT["floppy"])

    def test_a_machine_short_of_memory_must_be_told_so_on_its_screen(self):
        # Recorded: the boot floppy with 4 MiB (its boot loader speaks) and
        # the CD with 6 (the kernel's start does).
        floppy = self.screendump("rescue_qemu_floppy_short.screen.ppm.gz")
        cd = self.screendump("rescue_qemu_cd_short.screen.ppm.gz")
        for name, path, lines in (("floppy", floppy, rescue.SHORT["floppy"]), ("CD", cd, rescue.SHORT["cd"])):
            with self.subTest(name):
                self.assertEqual(screen.short_problems(path, lines), [])
        wrong_figure = [rescue.SHORT["cd"][0].replace("at least 7", "at least 6")] + rescue.SHORT["cd"][1:]
        for name, path, lines in (("the other words", cd, rescue.SHORT["floppy"]),
                                  ("a wrong figure", cd, wrong_figure),
                                  ("a line of them missing", floppy, rescue.SHORT["floppy"] + ["Press"]),
                                  ("a shell's screen", self.screen, rescue.SHORT["cd"])):
            with self.subTest(name):
                self.assertNotEqual(screen.short_problems(path, lines), [])

    def test_the_recorded_boot_passes_every_check(self):
        if shutil.which("fsck.fat") is None:
            self.skipTest("no fsck.fat (dosfstools)")
        for check in BOOTS["qemu_cd"]["checks"]:
            with self.subTest(check=check):
                self.assertEqual(self.problems(check), [])

    def test_keys_of_the_us_layout_and_wrong_keyboard_words_fail(self):
        # A build whose de was the US keymap, recorded: its keys gave "yz;'[-/&:" and the shell waits for the quote.
        us = self.screendump("rescue_qemu_cd_keyboard_us.screen.ppm.gz")
        said = self.problems("keyboard_de_types_german_letters", keyboard_screen=us)
        self.assertTrue(any("echo yz;'[-/&:" in p for p in said), said)
        for name, old, new in (
                ("a layout missing from the list", b"  cz  Czech", b""),
                ("a wrong name taken", b"them)\r\nEND 1", b"them)\r\nEND 0"),
                ("no help line", rescue_judge.KEYBOARD_HELP, b"")):
            with self.subTest(name):
                console = self.console.replace(old, new)
                self.assertNotEqual(console, self.console)
                self.assertNotEqual(self.problems("keyboard_de_types_german_letters", console), [])
        with open(self.keyboard_screen, "rb") as f:
            rows = screen.text_of(f.read(), screen.vga_font())
        prompt = rescue.PROMPT.decode()
        for _, line, output in (rescue.KEYBOARD_DE, rescue.GERMAN_KEYS):
            self.assertEqual(screen.typed_problems(rows, prompt, line, output), [])
        for name, wrong, (_, line, output) in (
                ("loadkmap's word", [r.replace("The PC's keyboard has the German layout now.",
                                               "loadkmap: can't open console") for r in rows], rescue.KEYBOARD_DE),
                ("a letter without its umlaut", [r.replace("ö", "o") for r in rows], rescue.GERMAN_KEYS),
                ("no output", [r for r in rows if r != rescue.GERMAN_TYPED], rescue.GERMAN_KEYS),
                ("no prompt after the output", rows[:-1], rescue.GERMAN_KEYS)):
            with self.subTest(name):
                self.assertNotEqual(wrong, rows)
                self.assertNotEqual(screen.typed_problems(wrong, prompt, line, output), [])

    def test_wrong_runs_fail_the_format_check(self):
        counters = rescue_judge.expected_run().split(b"Verifying ... ")[1]
        lines = self.trace.splitlines(keepends=True)
        for name, console, trace in (
                ("a stand-in that prints a perfect run and sends no request", None, ""),
                ("every FORMAT TRACK twice", None, "".join(doubled_formats(lines))),
                ("a read-back that skips the last two cylinders", None, "".join(without_reads(lines, {78, 79}))),
                ("a read-back that shows no counter of the last two cylinders",
                 self.console.replace(counters.replace(b"\n", b"\r\n"),
                                      counters.split(b" 78")[0] + b"done\r\n"), None),
                ("a run that ends with status 1", self.console.replace(b"done\r\nEND 0", b"done\r\nEND 1"), None),
                ("a word on standard error", self.console.replace(b"FROMATING DONE\r\n",
                                                                   b"FROMATING DONE\r\nfloppyfmt: x\r\n"), None)):
            with self.subTest(name):
                self.assertNotEqual(self.problems("format_and_verify", console, trace), [])

    def test_drive_b_fails_where_its_bad_last_cylinder_goes_unseen(self):
        self.assertEqual(self.problems("drive_b_finds_its_bad_last_cylinder"), [])
        shown = self.console.split(b"floppyfmt /dev/fd1h1200")
        self.assertIn(b" 79\x08\x08\x08bad data in cyl 79\r\nContinuing ... done\r\nEND 1", shown[-1])
        missed = shown[-1].replace(b"bad data in cyl 79\r\nContinuing ... done\r\nEND 1", b"done\r\nEND 0")
        self.assertNotEqual(self.problems("drive_b_finds_its_bad_last_cylinder",
                                          b"floppyfmt /dev/fd1h1200".join(shown[:-1] + [missed])), [])

    def test_a_help_without_drive_b_and_a_hard_disk_seen_fail(self):
        self.assertNotEqual(self.problems("help_names_every_drive",
                                          self.console.replace(b", fd1 is 1.2M", b"")), [])
        self.assertNotEqual(self.problems("help_names_every_drive",
                                          self.console.replace(b"  fd1 (1.2M)", b"  fd1 (1.2M) ")), [])
        self.assertNotEqual(self.problems("sees_no_hard_disk", self.console.replace(b"BEGIN\r\nfd0\r\n",
                                                                                   b"BEGIN\r\nfd0\r\nsda\r\n")), [])

    def test_a_node_unlike_makedevs_fails(self):
        shown = self.console.split(b"/dev/fd[01]*")[-1]
        line = re.search(rb"b[-rw]{9}[^\r]* 2, +28 [^\r]*/dev/fd0u1440\r\n", shown)[0]
        self.assertEqual(self.problems("makes_62_fixed_nodes"), [])
        for name, wrong in (("another minor", line.replace(b" 28 ", b" 29 ")),
                            ("another group", line.replace(b" 25 ", b" 0  ", 1)),
                            ("another mode", line.replace(b"brw-rw----", b"brw-rw-rw-")),
                            ("another name", line.replace(b"fd0u1440", b"fd0u1441")),
                            ("one missing", b"")):
            with self.subTest(name):
                self.assertNotEqual(self.problems("makes_62_fixed_nodes", self.console.replace(line, wrong)), [])

    def test_a_disk_fsck_finds_fault_with_fails(self):
        if shutil.which("fsck.fat") is None:
            self.skipTest("no fsck.fat (dosfstools)")
        with open(self.disk, "wb") as f:
            f.write(b"\xf6" * 1474560)  # formatted, and no file system made
        self.assertNotEqual(self.problems("mkfs_fat_reads_clean_on_the_host"), [])

    def test_a_disk_without_the_copied_file_or_a_failed_mount_fails(self):
        if shutil.which("fsck.fat") is None:
            self.skipTest("no fsck.fat (dosfstools)")
        self.assertIn(b"echo E'\r\r\n'ND $?", self.console)  # the shell broke the echoed cp line mid-word
        self.assertEqual(self.problems("mounts_and_writes_a_file"), [])
        failed = self.console.replace(b"/mnt; echo E''ND $?\r\nBEGIN\r\nEND 0",
                                      b"/mnt; echo E''ND $?\r\nBEGIN\r\nmount: mounting failed\r\nEND 255", 1)
        self.assertNotEqual(failed, self.console)
        self.assertNotEqual(self.problems("mounts_and_writes_a_file", failed), [])
        with open(self.disk, "wb") as f:  # mkfs.fat's disk, nothing written on it after
            subprocess.run(["mkfs.fat", "-C", self.disk + ".new", "1440"], check=True, capture_output=True)
            with open(self.disk + ".new", "rb") as new:
                f.write(new.read())
        self.assertTrue(any("no /VERSION.TXT" in p for p in self.problems("mounts_and_writes_a_file")))

    def test_a_changed_hard_disk_or_a_sector_not_filled_fails(self):
        seen = dict(console_reader.transcript(self.console, rescue.PROMPT), floppies=[self.disk],
                    work=self.tmp.name, **{"hard disk": (os.path.join(self.tmp.name, "hard-disk.img"), "0" * 64)})
        self.assertEqual(judged("qemu_cd", "hard_disk_unchanged", seen), ["the PC's hard disk changed"])
        with open(self.disk, "wb") as f:
            f.write(b"\xf6" * 1474048 + b"\0" * 512)
        self.assertEqual(judged("bochs_cd", "disk_holds_the_fill_byte", seen),
                         ["1 sectors of the disk hold other than the fill byte, the first at byte 1474048"])

class RescueDocLines(unittest.TestCase):
    """The judging of the docs' lines that make a boot floppy, on a
    recorded QEMU stick boot: after the CD's lines, a second disk in drive
    A, then a Linux user's lines as the README gives them (floppyfmt,
    dd of the image, cmp), each with its own controller's record."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.console = recorded("rescue_qemu_stick.console.gz")
        self.records = [recorded(f"rescue_qemu_stick_linux_{n}.trace.gz", "rt") for n in range(3)]
        # The boot floppy's image as the recorded run wrote it: any bytes of its size will do.
        self.iso = os.path.join(self.tmp.name, "floppyfmt-rescue-1.0.0-i386.iso")
        self.image = bytes(range(256)) * (1474560 // 256)
        for path in (media.floppy_image(self.iso), os.path.join(self.tmp.name, "linux.img")):
            with open(path, "wb") as f:
                f.write(self.image)

    def tearDown(self):
        self.tmp.cleanup()

    def problems(self, console=None, records=None, lines=None):
        seen = dict(console_reader.transcript(self.console if console is None else console, rescue.PROMPT),
                    iso=self.iso, **{"linux disk": os.path.join(self.tmp.name, "linux.img"),
                                     "linux lines": docs.block("boot-floppy-linux") if lines is None else lines,
                                     "linux records": self.records if records is None else records})
        return judged("qemu_stick_smallest", "linux_lines_write_the_boot_floppy", seen)

    def test_the_recorded_lines_pass_and_are_the_docs(self):
        self.assertEqual(self.problems(), [])
        self.assertEqual(docs.block("boot-floppy-linux")[1:],
                         ["dd if=floppyfmt-rescue-1.0.0-i386.img of=/dev/fd0u1440 bs=18k conv=fsync",
                          "cmp floppyfmt-rescue-1.0.0-i386.img /dev/fd0u1440"])

    def test_wrong_lines_and_a_disk_not_written_whole_fail(self):
        dd_lines = self.records[1].splitlines(keepends=True)
        dd = "dd if=floppyfmt-rescue-1.0.0-i386.img of=/dev/fd0u1440 bs=18k conv=fsync"
        for name, console, records, lines in (
                ("a stand-in floppyfmt that sends no request", None, [""] + self.records[1:], None),
                ("a dd that wrote the first half of the disk alone", None,
                 [self.records[0], "".join(dd_lines[:len(dd_lines) // 2]), self.records[2]], None),
                ("a cmp that read what the kernel kept, not the disk", None, self.records[:2] + [""], None),
                ("a dd that failed", self.console.replace(b"80+0 records out\r\nEND 0", b"80+0 records out\r\nEND 1"),
                 None, None),
                ("a cmp that found the disk differs", b"BEGIN\r\nx differ: char 1\r\nEND 1".join(
                    self.console.rsplit(b"BEGIN\r\nEND 0", 1)), None, None),
                ("docs whose dd writes another node", None, None,
                 [rescue.RUN, dd.replace("fd0u1440", "fd1u1440"), "cmp floppyfmt-rescue-1.0.0-i386.img /dev/fd0u1440"]),
                ("docs with a line the boot did not type", None, None, docs.block("boot-floppy-linux") + ["sync"])):
            with self.subTest(name):
                self.assertNotEqual(self.problems(console, records, lines), [])
        with open(os.path.join(self.tmp.name, "linux.img"), "wb") as f:
            f.write(self.image[:-512] + b"\xf6" * 512)
        self.assertEqual(self.problems(), ["the disk the Linux lines wrote does not hold the boot floppy's image"])

if __name__ == "__main__":
    unittest.main()
