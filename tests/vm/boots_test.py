#!/usr/bin/env python3
"""Tests of boots.py: a boot's problems, its retry, the drives' disks, the skips, and the
error texts of a build the machine cannot run."""

import base64
import errno
import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import boots  # noqa: E402
import cases  # noqa: E402
import console as console_reader  # noqa: E402
import emulators  # noqa: E402
import guests  # noqa: E402
import judge  # noqa: E402
import kernels  # noqa: E402
import rescue  # noqa: E402
import rescue_judge  # noqa: E402
import results  # noqa: E402
import suite  # noqa: E402
import tables  # noqa: E402
import wrong_builds_fail  # noqa: E402
from recordings import GOOD_REPORT, errtext, recorded, report_problems  # noqa: E402

RESCUE_BOOTS = tables.read_rescue_boots(rescue_judge.JUDGES, emulators.MACHINES)


class Boots(unittest.TestCase):
    def report(self, data=GOOD_REPORT):
        return results.parse(data)

    def test_a_clean_boot_has_no_problems(self):
        self.assertEqual(report_problems(self.report(), recorded("boot.console", "r"), 0, ""), [])

    def test_an_oops_on_the_console_or_in_the_kernel_log_fails_the_boot(self):
        oops = "[   12.3] BUG: kernel NULL pointer dereference, address: 00000000\n[   12.4] Oops: 0002 [#1] SMP\n"
        console = recorded("boot.console", "r") + oops
        problems = report_problems(self.report(), console, 0, "")
        self.assertEqual(len(problems), 1)
        self.assertIn("Oops: 0002", problems[0])
        warn = GOOD_REPORT.replace(base64.b64encode(b"[0.0] Linux\n"),
                                    base64.b64encode(b"[0.0] Linux\n[5.1] WARNING: CPU: 0 PID: 9 at floppy.c\n"))
        self.assertTrue(report_problems(self.report(warn), "", 0, ""))

    def test_an_emulator_that_exited_badly_fails_the_boot(self):
        self.assertIn("the emulator exited with status 1",
                      report_problems(self.report(), "", 1, "", "qemu", ""))
        # Bochs ends with status 1 when the guest powers off, and says why.
        off = "Bochs is exiting with the following message:\n[ACPI  ] ACPI control: soft power off\n"
        self.assertEqual(report_problems(self.report(), "", 1, "", "bochs", off), [])
        self.assertEqual(report_problems(self.report(), "", -11, "", "bochs", off), [])
        # The rescue image's kernel has APM alone: the BIOS writes to Bochs's shutdown port.
        apm = "Bochs is exiting with the following message:\n[UNMAP ] Shutdown port: shutdown requested\n"
        self.assertEqual(report_problems(self.report(), "", 1, "", "bochs", apm), [])
        self.assertTrue(report_problems(self.report(), "", 1, "", "bochs", "[CPU0 ] triple fault\n"))
        self.assertTrue(report_problems(self.report(), "", -11, "", "bochs", "[CPU0 ] triple fault\n"))

    def test_a_killed_boot_or_a_missing_end_fails_the_boot(self):
        self.assertIn("killed after 300 s", report_problems(self.report(), "", None, "killed after 300 s"))
        no_end = GOOD_REPORT.replace(b"END\n", b"")
        self.assertIn("the guest never finished (no END; see the console)",
                      report_problems(self.report(no_end), "", 0, ""))

    def test_a_boot_that_never_finished_shows_the_consoles_last_lines(self):
        no_end = GOOD_REPORT.replace(b"END\n", b"")
        console = "".join(f"line {n}\r\n" for n in range(40)) + "\n[    0.056000] Kernel panic - not syncing\n"
        problems = report_problems(self.report(no_end), console, 0, "")
        [tail] = [p for p in problems if p.startswith("the console ended:")]
        lines = tail.split("\n      ")[1:]
        self.assertEqual(len(lines), console_reader.TAIL)
        self.assertEqual(lines[-1], "[    0.056000] Kernel panic - not syncing")
        self.assertFalse(any(p.startswith("the console ended:") for p in report_problems(self.report(), console, 0,
                                                                                             "")))

    def test_a_panic_fails_the_boot_by_its_name_first(self):
        # The lines of a boot on 2 loaded cores whose kernel missed the
        # timer's ticks in its check at boot, as far as they were kept.
        console = recorded("timer_check_panic.console", "r")
        no_end = GOOD_REPORT.replace(b"END\n", b"").replace(b"DMESG ", b"X ").split(b"\n")
        report = self.report(b"".join(line + b"\n" for line in no_end if not line.startswith(b"X ") and line))
        problems = report_problems(report, console, 0, "")
        self.assertEqual(problems[0], "the kernel panicked: IO-APIC + timer doesn't work!  Boot with apic=debug "
                                      "and send a report.  Then try booting with the 'noapic' option.")
        self.assertIn("the guest never finished (no END; see the console)", problems)
        self.assertIsNone(results.kernel_panic(recorded("boot.console", "r")))

    def with_dmesg(self, log):
        return self.report(GOOD_REPORT.replace(base64.b64encode(b"[0.0] Linux\n"), base64.b64encode(log)))

    def test_the_drivers_timeout_under_load_is_told_apart_and_nothing_else_is(self):
        # The kernel's log of a sid-amd64 boot on 2 cores shared with 2
        # CPU-bound workers: the driver's timeout work talking to the
        # controller when its late interrupt came.
        race = recorded("driver_timeout_race.dmesg")
        problems = report_problems(self.with_dmesg(race), "", 0, "")
        self.assertEqual(len(problems), 1)
        self.assertTrue(problems[0].startswith(boots.LOAD_RACE + ":"), problems[0])
        # The same warning without the driver's timeout, or with any other
        # trouble beside it, is the kernel's trouble as ever.
        for log in (race.replace(b"Workqueue: floppy fd_timer_workfn [floppy]", b""),
                    race + b"[   71.0] BUG: unable to handle page fault for address: 0000000000000008\n",
                    race.replace(b" [floppy]\n", b"\n")):
            [problem] = report_problems(self.with_dmesg(log), "", 0, "")
            self.assertTrue(problem.startswith("the kernel told of trouble:"), problem)

    def test_an_oops_in_the_drivers_timeout_that_hangs_the_guest_is_the_same_race(self):
        # The console of a sid-amd64 boot on 2 loaded cores: the driver's
        # timeout work dereferenced NULL in start_motor, and the guest fell
        # silent until the host's watch killed it.
        oops = recorded("driver_timeout_oops.console", "r")
        no_end = results.parse(GOOD_REPORT.split(b"DMESG ")[0])
        note = "killed after 335 s: the guest said nothing for 195 s"
        problems = report_problems(no_end, oops, None, note)
        self.assertEqual(problems[0], note)
        self.assertTrue(any(p.startswith(boots.LOAD_RACE + ":") for p in problems), problems)
        case = cases.Case("stopped_while_formatting_only", {"run": "x"}, "sid-amd64", "static")
        self.assertTrue(suite.once_more(case, [f"boot: {p}" for p in problems] + ["timeout after 90 s"],
                                              problems))
        # A panic beside it is no such race.
        panicked = oops + "[   48.3] Kernel panic - not syncing: Fatal exception\n"
        problems = report_problems(no_end, panicked, None, note)
        self.assertFalse(suite.once_more(case, [f"boot: {p}" for p in problems], problems))

    def test_only_a_busybox_boots_first_run_goes_again_for_the_drivers_timeout(self):
        race = report_problems(self.with_dmesg(recorded("driver_timeout_race.dmesg")), "", 0, "")
        case = cases.Case("format_only", {"run": "x"}, "sid-amd64", "i386-static")
        self.assertTrue(suite.once_more(case, [f"boot: {race[0]}"], race))
        # The whole boot goes again, a case's own failure too: a fault of the
        # tool's shows again there; any other trouble of the boot's does not.
        self.assertTrue(suite.once_more(case, [f"boot: {race[0]}", "status 1, expected 0"], race))
        self.assertFalse(suite.once_more(case, [f"boot: {race[0]}"], race + ["BOOT MAKEDEV failed: x"]))
        self.assertFalse(suite.once_more(case, [], race))
        case.second_run = True
        self.assertFalse(suite.once_more(case, [f"boot: {race[0]}"], race))
        system_case = cases.Case("system_install", {"run": "x", "system": "first 1"}, "bookworm-686", "i386-static")
        self.assertFalse(suite.once_more(system_case, [f"boot: {race[0]}"], race))

    def test_only_a_rescue_boots_first_run_goes_again_for_its_timer_check(self):
        # The rescue image's kernel checks the timer at boot, as a PC's must;
        # the rig's own kernels skip it, so that panic there is no such race.
        [case] = rescue.chosen_cases(RESCUE_BOOTS, "^rescue_qemu_cd_format_and_verify$")
        panic = rescue.TIMER_CHECK + "  Boot with apic=debug and send a report."
        self.assertTrue(suite.once_more(case, [f"boot: {panic}"], [panic, "no prompt"]))
        for problems in (["the kernel panicked: Oops"], ["no prompt"], []):
            self.assertFalse(suite.once_more(case, [f"boot: {p}" for p in problems] or ["a wrong run"], problems))
        busybox = cases.Case("format_only", {"run": "x"}, "bookworm-686", "i386-static")
        self.assertFalse(suite.once_more(busybox, [f"boot: {panic}"], [panic]))
        case.second_run = True
        self.assertFalse(suite.once_more(case, [f"boot: {panic}"], [panic]))

    def test_every_guest_boots_through_one_path(self):
        # A stand-in guest on a stand-in emulator: what it readies, says and
        # tells, and how the emulator ended, make the boot's problems alike
        # for every kind of guest.
        def guest(ready_problems=(), ended=None, told=(), finished=True, exit_status=0):
            """A guest's row."""
            def ready(boot):
                return {"problems": list(ready_problems), "command": {"machine": "qemu-guest", "status": exit_status}}

            def talk(boot, state, proc):
                proc.wait()
                return ["said"] if told else [], ended

            def told_(boot, state):
                return list(told), finished, "console line\n", ""
            return "stand-in", ready, talk, told_

        def command(work, machine, status):
            return ["sh", "-c", f"exit {status}"], None
        pool = mock.MagicMock()
        for name, kind, wanted in (
                ("a clean boot", guest(), []),
                ("kept from booting", guest(ready_problems=["no stick"]), ["no stick"]),
                ("an emulator that failed", guest(exit_status=3), ["the emulator exited with status 3"]),
                ("ended by the host on purpose", guest(ended="", exit_status=3), []),
                ("killed by the host", guest(ended="killed after 9 s", exit_status=3), ["killed after 9 s"]),
                ("a guest that told of trouble, unfinished", guest(told=["no END"], finished=False),
                 ["said", "no END", "the console ended:\n      console line"])):
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp, \
                    mock.patch.object(boots.emulators, "command", command):
                _, problems, _, _ = boots.run_boot({"guest": kind, "cases": [], "work": f"{tmp}/w"}, pool)
                self.assertEqual(problems, wanted)

    def test_the_plan_starts_the_systems_then_the_media_then_the_busybox_boots(self):
        scenarios = tables.all_scenarios(kernels.KERNELS)
        chosen = cases.select_cases(scenarios, kernels.KERNELS) + rescue.chosen_cases(RESCUE_BOOTS)
        planned = boots.plan(chosen, 4)
        kinds = [guest for guest, _ in planned]
        self.assertEqual(kinds, sorted(kinds, key=["system", "media", "busybox"].index))
        self.assertEqual(sorted(id(c) for _, row in planned for b in row for c in b), sorted(id(c) for c in chosen))
        media = [row[0] for guest, row in planned if guest == "media"]
        self.assertEqual(sorted(b[0].fields["boot"] for b in media), sorted(RESCUE_BOOTS))
        for boot in media:
            self.assertEqual([c.fields["check"] for c in boot], list(RESCUE_BOOTS[boot[0].fields["boot"]]["checks"]))
        self.assertEqual(sum(1 for g in kinds if g == "system"), sum(1 for k in kernels.KERNELS.values() if k["system"]))

    def test_a_retry_is_only_for_the_drives_own_race(self):
        fields = tables.read_scenario(os.path.join(tables.SCENARIOS, "disk_swapped_while_formatting.scenario"),
                                      kernels.KERNELS)
        case = cases.Case("disk_swapped_while_formatting", fields, "bookworm-686", "i386-static")
        whole = cases.expand("{summary 2 80 18 2880}{format 80}{verify 80}", errtext).encode("latin-1")
        case.result = (0, whole, b"")
        self.assertTrue(judge.drive_race(case, errtext))
        for result in [(1, whole, b""), (0, whole, b"read: I/O error\n"), (0, whole[:-40], b""),
                       (0, whole.replace(b" 40\b\b\b", b" 40\b\b\bbad data in cyl 40\nContinuing ... "), b"")]:
            case.result = result
            self.assertFalse(judge.drive_race(case, errtext), result[2])
        case.result = None
        self.assertFalse(judge.drive_race(case, errtext))

    def test_a_drive_that_has_held_a_disk_holds_one_for_the_rest_of_its_boot(self):
        scenarios = tables.all_scenarios(kernels.KERNELS)
        selected = [c for c in cases.select_cases(scenarios, kernels.KERNELS) if c.system is None]
        for jobs in (1, 4, 30):
            planned = boots.plan_boots(selected, jobs)
            self.assertEqual(sorted(id(c) for b in planned for c in b), sorted(id(c) for c in selected))
            for boot in planned:
                self.assertEqual(len({boots.boot_key(c) for c in boot}), 1, [c.label for c in boot])
                for before, after in zip(boot, boot[1:]):
                    self.assertLessEqual(boots.full_drives(before), boots.full_drives(after),
                                         [c.label for c in boot])
            # No two Bochs boots, each of which keeps a core busy, in a row.
            kinds = "".join(b[0].emulator[0] for b in planned)
            self.assertNotIn("bb", kinds)
            self.assertEqual(kinds.count("b"), 7)
        # A run that gives way boots once for each kernel, build and pair of
        # drives: the mutation test's on bookworm-686 twice (the 1.44 MB
        # drive, and drive_b with a drive B).
        mutation = [c for c in cases.select_cases(scenarios, kernels.KERNELS,
                                                  "^(" + "|".join(wrong_builds_fail.CASES) + ")$", "bookworm-686")]
        self.assertEqual(sorted(len(b) for b in boots.plan_boots(mutation, 1, fewest=True)), [1, len(mutation) - 1])
        # The empty drive's cases share the boot of the disks' cases.
        amd64 = [b for b in boots.plan_boots(selected, 4) if b[0].kernel == "bookworm-amd64" and
                 b[0].build == "static"]
        self.assertEqual([len(b) for b in amd64], [24])
        self.assertEqual({c.name for c in amd64[0][:2]}, {"no_medium_autodetect_node", "no_medium_fixed_node"})
        # Cases of a drive B's disk beside an empty drive A, then beside a
        # disk in A; never one with drive B empty again after it held one.
        a_then_b, b_then_a = (cases.Case(name, dict(fields, plants=()), "bookworm-686", "i386-static")
                              for name, fields in (("b_only", {"drive": "144", "medium": "none", "drive-b": "144",
                                                               "medium-b": "1474560 f6"}),
                                                   ("a_only", {"drive": "144", "medium": "1474560 f6",
                                                               "drive-b": "144", "medium-b": "none"})))
        both = cases.Case("both", dict(a_then_b.fields, medium="1474560 f6"), "bookworm-686", "i386-static")
        planned = boots.plan_boots([both, b_then_a, a_then_b], 1)
        self.assertEqual(sorted([c.name for c in b] for b in planned), [["a_only"], ["b_only", "both"]])

class ErrorTexts(unittest.TestCase):
    def test_a_build_the_machine_cannot_run_gives_its_texts_through_the_user_mode_emulator(self):
        # (ELF machine of the build's helper, architectures the machine runs, command run)
        for machine, runs, command in ((62, ("amd64", "i386"), []), (3, ("amd64", "i386"), []),
                                       (3, ("i386",), []), (62, ("i386",), ["qemu-x86_64-static"])):
            with self.subTest(machine=machine, runs=runs), tempfile.TemporaryDirectory() as build:
                helper = os.path.join(build, "tests", "vm", "guest", "errtext")
                os.makedirs(os.path.dirname(helper))
                with open(helper, "wb") as f:
                    f.write(b"\x7fELF" + bytes(14) + machine.to_bytes(2, "little") + bytes(44))
                ran = []

                def run(cmd, **_):
                    ran.append(cmd)
                    return mock.Mock(stdout="Resource busy\n", returncode=0)
                with mock.patch.object(guests.system, "host_runs", lambda arch: arch in runs), \
                        mock.patch.object(guests.subprocess, "run", run):
                    self.assertEqual(guests.errtext_for(build)("EBUSY"), "Resource busy")
                self.assertEqual(ran, [command + [helper, str(errno.EBUSY)]])


if __name__ == "__main__":
    unittest.main()
