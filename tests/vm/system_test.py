#!/usr/bin/env python3
"""Tests of the rig's real Debian system, with no VM: the judging of a
recorded first boot of the system, the guest's own end of a boot (a failed
unit must fail the boot), which cases and boots the system makes, and the
module closure its root is made with, and the packages under test: made from
the binary under test, and refused where they hold another.

test_data/ holds the first boot of the real system on Debian 12's 686
kernel in QEMU with the i386 static build and its .deb: the results channel
(with the guest kernel's record of each run), the console and the
controller's record of the three cases that format (the operator on drive
A, then on drive B, then on the autodetecting node).
"""

import base64
import contextlib
import gzip
import hashlib
import lzma
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import archive  # noqa: E402
import boots  # noqa: E402
import cases  # noqa: E402
import judge  # noqa: E402
import kernels  # noqa: E402
import results  # noqa: E402
import second_stage  # noqa: E402
import suite  # noqa: E402
import system  # noqa: E402
import tables  # noqa: E402
from bootimage import debian  # noqa: E402
from recordings import report_problems  # noqa: E402

DATA = os.path.join(HERE, "test_data")
# A configured build folder of the static preset, where one is built.
STATIC = os.path.join(HERE, "..", "..", "build", "static")
# The recorded boot's cases, by the id it gave them, in the order they ran.
RECORDED = {75: "system_install", 85: "system_operator_path", 81: "system_operator_first_format_drive_a",
            83: "system_operator_first_format_drive_b", 79: "system_operator_autodetect_node",
            67: "system_added_disks"}
FORMATS = (81, 83, 79)
DRIVE_A, DRIVE_B, INSTALL = 81, 83, 75


def errtext(name):
    return {"EBUSY": "Resource busy"}[name]


def recorded(name, mode="rb"):
    opener = gzip.open if name.endswith(".gz") else open
    with opener(os.path.join(DATA, name), mode) as f:
        return f.read()


def without_lines(data, *starts):
    """The results channel without the lines that begin with any of STARTS."""
    return b"".join(line for line in data.splitlines(keepends=True)
                    if not any(line.startswith(s.encode()) for s in starts))


class RecordedSystemBoot:
    """The recorded first boot, judged as the suite judges it."""

    def __init__(self, work, results_data=None, traces=None):
        self.report = results.parse(results_data if results_data is not None
                                    else recorded("system_boot.results.gz"))
        self.console = recorded("system_boot.console", "rt")
        self.cases = {}
        for n, name in RECORDED.items():
            fields = tables.read_scenario(os.path.join(tables.SCENARIOS, name + ".scenario"), kernels.KERNELS)
            case = cases.Case(name, fields, "bookworm-686", "i386-static")
            case.id = n
            told = self.report.cases.get(n)
            if told is not None:
                case.take(told)
            case.trace = os.path.join(work, f"trace{n}")
            if traces is not None and n in traces:
                text = traces[n]
            else:
                text = recorded(f"{name}.trace.gz", "rt") if n in FORMATS else ""
            with open(case.trace, "w") as f:
                f.write(text)
            self.cases[n] = case

    def boot_problems(self):
        return report_problems(self.report, self.console, 0, "")

    def problems(self, n):
        """Everything that fails case N: the boot's problems and its own."""
        return self.boot_problems() + judge.judge(self.cases[n], errtext)


class RecordedBoot(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_the_recorded_boot_passes(self):
        boot = RecordedSystemBoot(self.work)
        for n, name in RECORDED.items():
            self.assertEqual(boot.problems(n), [], name)

    def test_a_unit_that_failed_fails_every_case(self):
        data = recorded("system_boot.results.gz").replace(b"\nEND\n", b"\nBOOT a unit failed: ssh.service\nEND\n")
        boot = RecordedSystemBoot(self.work, data)
        for n in RECORDED:
            self.assertIn("BOOT a unit failed: ssh.service", boot.problems(n))

    def test_a_missing_report_fails_its_case_alone(self):
        data = without_lines(recorded("system_boot.results.gz"), f"CASE {DRIVE_B} STDOUT", f"CASE {DRIVE_B} STDERR",
                             f"CASE {DRIVE_B} STATUS 0")
        boot = RecordedSystemBoot(self.work, data)
        self.assertIn("the guest reported no result for this case", boot.problems(DRIVE_B))
        for n in RECORDED:
            if n != DRIVE_B:
                self.assertEqual(boot.problems(n), [], RECORDED[n])

    def test_a_unit_that_died_before_its_end_fails_every_case(self):
        # The script stopped before drive B's case: no kernel log, no END.
        data = recorded("system_boot.results.gz")
        data = data[:data.index(f"CASE {DRIVE_B} STATUS fail".encode())]
        boot = RecordedSystemBoot(self.work, data)
        for n in RECORDED:
            problems = boot.problems(n)
            self.assertIn("the guest never finished (no END; see the console)", problems)
            self.assertIn("the guest never sent the kernel's log", problems)

    def test_a_stand_in_that_sends_nothing_fails_every_case_that_formats(self):
        boot = RecordedSystemBoot(self.work, traces={n: "" for n in FORMATS})
        for n in FORMATS:
            self.assertTrue([p for p in boot.problems(n) if p.startswith("controller:")], RECORDED[n])
        self.assertEqual(boot.problems(INSTALL), [])

    def test_the_kernels_record_of_each_run_is_judged(self):
        data = without_lines(recorded("system_boot.results.gz"), f"CASE {DRIVE_A} CALLS")
        boot = RecordedSystemBoot(self.work, data)
        self.assertIn("no record of floppyfmt's calls came from the guest", boot.problems(DRIVE_A))
        # The install's record, where floppyfmt never ran, in drive A's place.
        boot.cases[DRIVE_A].calls = boot.report.cases[INSTALL].calls
        self.assertTrue([p for p in boot.problems(DRIVE_A) if p.startswith("calls:")])

    def test_the_first_format_refused_busy_fails(self):
        # What the old tool gave on a first open after boot.
        case = RecordedSystemBoot(self.work).cases[DRIVE_B]
        case.result = (1, case.result[1][:case.result[1].index(b"FORMATING:00000001")],
                       b"\nioctl(FDFMTTRK): Resource busy\n")
        problems = judge.judge(case, errtext)
        self.assertIn("status 1, expected 0", problems)
        self.assertTrue(any(p.startswith("stderr") for p in problems))

    def test_an_oops_in_the_guests_kernel_log_fails_the_boot(self):
        data = recorded("system_boot.results.gz")
        start = data.index(b"DMESG ") + len(b"DMESG ")
        end = data.index(b"\n", start)
        log = base64.b64decode(data[start:end]) + b"[   40.000000] WARNING: CPU: 0 PID: 1 at drivers/block/floppy.c\n"
        boot = RecordedSystemBoot(self.work, data[:start] + base64.b64encode(log) + data[end:])
        self.assertTrue(any("the kernel told of trouble" in p for p in boot.boot_problems()))


class GuestEnd(unittest.TestCase):
    """The unit's own script, run on the host with stand-ins for the system's
    commands: what it sends on the results channel is read by the host's parser."""

    def run_script(self, failed_units, systemd=True):
        """SYSTEMD: whether systemd is to be seen running (or sysvinit)."""
        with tempfile.TemporaryDirectory() as tmp:
            channel = os.path.join(tmp, "results")
            bin_dir = os.path.join(tmp, "bin")
            os.makedirs(bin_dir)
            fakes = {"stty": "exit 0", "udevadm": "exit 0", "dmesg": "echo '[    1.0] a kernel line'",
                     "poweroff": f"echo poweroff >>{tmp}/off", 
                     "systemctl": f"[ \"$1\" = list-units ] && printf '%s' '{failed_units}'; "
                                  f"[ \"$2\" = poweroff ] && echo systemctl >>{tmp}/off; exit 0"}
            for name, body in fakes.items():
                with open(os.path.join(bin_dir, name), "w") as f:
                    f.write(f"#!/bin/sh\n{body}\n")
                os.chmod(os.path.join(bin_dir, name), 0o755)
            script = system.guest_file("cases.sh").replace("R=/dev/ttyS1", f"R={channel}")
            script = script.replace("/run/systemd/system", tmp if systemd else os.path.join(tmp, "none"))
            # No case and no request channel: the start and the end of a boot.
            subprocess.run(["sh", "-c", script + "finish\n"], check=True,
                           env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
            with open(os.path.join(tmp, "off")) as f:
                self.powered_off_by = f.read().strip()
            with open(channel, "rb") as f:
                return results.parse(f.read())

    def test_a_clean_boot_ends_clean(self):
        report = self.run_script("")
        self.assertEqual(report_problems(report, "", 0, ""), [])
        self.assertEqual(self.powered_off_by, "systemctl")

    def test_a_sysvinit_boot_ends_clean_and_powers_off_by_its_own_command(self):
        report = self.run_script("ssh.service loaded failed failed OpenSSH\n", systemd=False)
        self.assertEqual(report_problems(report, "", 0, ""), [])
        self.assertEqual(self.powered_off_by, "poweroff")

    def test_every_failed_unit_fails_the_boot(self):
        report = self.run_script("ssh.service loaded failed failed OpenSSH\n"
                                 "systemd-tmpfiles-setup-dev.service loaded failed failed Create nodes\n")
        self.assertEqual(report_problems(report, "", 0, ""),
                         ["BOOT a unit failed: ssh.service", "BOOT a unit failed: systemd-tmpfiles-setup-dev.service"])


class SystemCases(unittest.TestCase):
    def setUp(self):
        self.scenarios = tables.all_scenarios(kernels.KERNELS)

    def system_cases(self, only="^system_"):
        return cases.select_cases(self.scenarios, kernels.KERNELS, only)

    def test_each_system_installs_its_own_architectures_package(self):
        found = {(c.kernel, c.build) for c in self.system_cases()}
        self.assertEqual(found, {("bookworm-686", "i386-static"), ("bookworm-686-sysvinit", "i386-static"),
                                 ("bookworm-amd64", "static"), ("trixie-amd64", "static")})
        for kernel, build in found:
            self.assertEqual(kernels.KERNELS[kernel]["system"], build)

    def test_every_system_runs_every_system_scenario_of_its_init(self):
        names = {n for n, fields in self.scenarios if "system" in fields}
        # The tarball's lines are for systemd; the boot after a purge is the
        # proof for the system without it, where the rule makes the nodes.
        for kernel, left_out in [("bookworm-686", "system_no_nodes_after_purge"),
                                 ("bookworm-amd64", "system_no_nodes_after_purge"),
                                 ("trixie-amd64", "system_no_nodes_after_purge"),
                                 ("bookworm-686-sysvinit", "system_tarball")]:
            self.assertEqual({c.name for c in self.system_cases() if c.kernel == kernel}, names - {left_out}, kernel)
        self.assertEqual(kernels.KERNELS["bookworm-686-sysvinit"]["init"], "sysvinit")
        self.assertEqual(kernels.KERNELS["bookworm-686"]["init"], "systemd")

    def test_boots_for_each_system_the_cases_in_their_places(self):
        systems = boots.plan_systems(self.system_cases())
        self.assertEqual(sorted(len(s) for s in systems), [2, 2, 2, 3])
        for boots_of_one in systems:
            self.assertEqual(boots_of_one[0][0].name, "system_install")
            self.assertEqual(boots_of_one[1][0].name, "system_nodes_made_at_boot")
            if len(boots_of_one) == 3:
                self.assertEqual([c.name for c in boots_of_one[2]], ["system_no_nodes_after_purge"])
                self.assertEqual(boots_of_one[1][-1].name, "system_purge")
            for boot in boots_of_one:
                places = [c.system[1] for c in boot]
                self.assertEqual(places, sorted(set(places)), "two cases in one place")
        self.assertEqual(boots.plan_boots([c for c in self.system_cases(".") if c.system is None], 2)[0][0].system,
                         None)

    def test_a_case_of_the_second_boot_brings_the_first_boot_along(self):
        selected = self.system_cases("^system_purge$")
        names = {c.name for c in selected if c.kernel == "bookworm-686"}
        first = {c.name for c in self.system_cases() if c.system[0] == "first"}
        self.assertEqual(names, first | {"system_purge"})
        self.assertEqual(sorted(c.id for c in selected), list(range(len(selected))))
        self.assertEqual({c.name for c in self.system_cases("^system_install$")}, {"system_install"})

    def test_a_case_of_the_third_boot_brings_both_earlier_boots_of_its_own_system(self):
        selected = self.system_cases("^system_no_nodes_after_purge$")
        self.assertEqual({c.kernel for c in selected}, {"bookworm-686-sysvinit"})
        earlier = {c.name for c in self.system_cases() if c.kernel == "bookworm-686-sysvinit" and c.system[0] != "third"}
        self.assertEqual({c.name for c in selected}, earlier | {"system_no_nodes_after_purge"})
        self.assertNotIn("system_tarball", earlier)

    def test_the_sysvinit_system_has_a_root_and_an_init_of_its_own(self):
        self.assertIn("sysvinit-core", system.INCLUDE["sysvinit"].split(","))
        self.assertNotIn("systemd-sysv", system.INCLUDE["sysvinit"].split(","))
        with mock.patch.object(kernels, "kernel_release", return_value="6.1.0-59-686"):
            self.assertTrue(system.cache_folder("bookworm-686-sysvinit").endswith("-6.1.0-59-686-sysvinit"))
            self.assertTrue(system.cache_folder("bookworm-686").endswith("-6.1.0-59-686"))
        self.assertNotEqual(system.recipe("bookworm-686-sysvinit"), system.recipe("bookworm-686"))

    def test_every_case_of_a_boot_states_the_disks_it_gets(self):
        # A boot's cases all get the disks of power-on.
        for boot in [b for s in boots.plan_systems(self.system_cases()) for b in s]:
            for case in boot:
                for key in ("drive", "medium", "drive-b", "medium-b", "plants"):
                    self.assertEqual(case.fields.get(key), boot[0].fields.get(key), f"{case.name}: {key}")

    def test_a_first_format_is_the_first_open_of_its_node_in_its_boot(self):
        opens = re.compile(r"floppyfmt|dd |mount|mkfs")  # stat, ls and find open no node
        for boot in [b for s in boots.plan_systems(self.system_cases()) for b in s]:
            seen = []
            for case in boot:
                if "first_format" in case.name:
                    node = case.fields["run"].split()[-1].strip("'")
                    self.assertEqual([line for line in seen if node in line and opens.search(line)], [], case.name)
                seen += [line for k in ("setup", "run", "cleanup") for line in case.fields.get(k, "").split("\n")]

    def test_without_mmdebstrap_only_the_systems_cases_are_skipped(self):
        chosen = cases.select_cases(self.scenarios, kernels.KERNELS, "^(system_install|format_and_verify_144)$",
                                    "bookworm-*")
        with mock.patch("shutil.which", lambda tool: None if tool == "mmdebstrap" else "/usr/bin/" + tool):
            missing = suite.missing_tools(chosen)
        self.assertEqual({c.name for c in missing}, {"system_install"})
        self.assertEqual({t for ts in missing.values() for t in ts}, {"mmdebstrap"})

    def test_a_machine_lacking_a_roots_maker_skips_the_systems_that_need_it_alone(self):
        chosen = self.system_cases("^system_install$")
        # (the machine, the command it lacks, the kernels whose systems are skipped)
        for machine, lacking, skipped in (("amd64", "debootstrap", set()),
                                          ("amd64", "mmdebstrap", {c.kernel for c in chosen}),
                                          ("i386", "debootstrap", {"bookworm-amd64", "trixie-amd64"}),
                                          ("i386", "mmdebstrap", {"bookworm-686", "bookworm-686-sysvinit"})):
            with self.subTest(machine=machine, lacking=lacking), dpkg_says(machine), \
                    mock.patch("shutil.which", lambda tool: None if tool == lacking else "/usr/bin/" + tool):
                self.assertEqual({c.kernel for c in suite.missing_tools(chosen)}, skipped)

    def test_a_wrong_system_field_stops_the_suite(self):
        for value in ("fourth 1", "first", "first one"):
            with tempfile.NamedTemporaryFile("w", suffix=".scenario") as f:
                f.write(f"system: {value}\ndrive: 144\nmedium: 1474560 f6\nrun: true\nstdout:\nstderr:\nstatus: 0\n")
                f.flush()
                with self.assertRaises(SystemExit):
                    tables.read_scenario(f.name, kernels.KERNELS)

    def test_the_unit_script_runs_every_case_in_its_place_then_ends(self):
        boot = boots.plan_systems(self.system_cases())[0][0]
        script = system.unit_script(boot)
        lines = [line for line in script.splitlines() if re.fullmatch(r"run_case \d+|finish", line)]
        self.assertEqual(lines, [f"run_case {c.id}" for c in boot] + ["finish"])


@contextlib.contextmanager
def dpkg_says(machine):
    """A machine whose dpkg architecture is MACHINE, where any other command
    run fails the test: what the machine runs is told by dpkg alone."""
    def run(command, **_):
        if command != ["dpkg", "--print-architecture"]:
            raise AssertionError(f"ran {command}")
        return subprocess.CompletedProcess(command, 0, machine + "\n", "")
    system.host_runs.cache_clear()
    try:
        with mock.patch.object(system.subprocess, "run", run):
            yield
    finally:
        system.host_runs.cache_clear()


class MachineArchitecture(unittest.TestCase):
    def test_the_machines_dpkg_architecture_tells_which_programs_it_runs(self):
        # An i386 userland on an amd64 kernel would run amd64 programs: only
        # dpkg's word tells the real i386 machine, which runs none.
        for machine, arch, runs in (("amd64", "amd64", True), ("amd64", "i386", True), ("i386", "i386", True),
                                    ("i386", "amd64", False), ("arm64", "arm64", True), ("arm64", "amd64", False)):
            with self.subTest(machine=machine, arch=arch), dpkg_says(machine):
                self.assertEqual(system.host_runs(arch), runs)

    def test_a_root_made_on_the_host_keeps_its_recipe_and_one_made_in_a_guest_says_so(self):
        with dpkg_says("amd64"):
            on_amd64 = {k: system.recipe(k) for k in ("bookworm-amd64", "bookworm-686")}
        with dpkg_says("i386"):
            on_i386 = {k: system.recipe(k) for k in ("bookworm-amd64", "bookworm-686")}
        # As before the guest's way came: the roots cached on amd64 machines stay.
        self.assertEqual(on_amd64["bookworm-amd64"], "systemd-sysv,udev,kmod,dosfstools,passwd,adduser floppy vfat "
                         "nls_cp437 nls_ascii nls_utf8 autofs4 ext4 virtio_blk virtio_pci crc32c_generic\n")
        self.assertEqual(on_i386["bookworm-686"], on_amd64["bookworm-686"])
        self.assertNotEqual(on_i386["bookworm-amd64"], on_amd64["bookworm-amd64"])
        with tempfile.TemporaryDirectory() as folder:
            for made_on, read_on in (("amd64", "i386"), ("i386", "amd64")):
                with open(os.path.join(folder, system.READY), "w") as f:
                    f.write((on_amd64 if made_on == "amd64" else on_i386)["bookworm-amd64"])
                for machine, taken in ((made_on, True), (read_on, False)):
                    with self.subTest(made_on=made_on, read_on=machine), dpkg_says(machine):
                        self.assertEqual(system.recipe_made(folder, "bookworm-amd64"), taken)


class MakingARoot(unittest.TestCase):
    """root_image with the host's commands stood in for: what it runs on the
    host, what the guest gets, and what is kept."""

    RELEASE = "6.1.0-99-amd64"
    ARCHIVE = "http://archive.example/debian"

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.cache = os.path.join(self.tmp, "cache")
        userland = os.path.join(self.tmp, "userland")
        os.makedirs(userland)
        with open(os.path.join(userland, "busybox"), "wb") as f:
            f.write(b"busybox")

        def kernel_modules(kernel, into):
            """Every module of the root, with nothing to depend on."""
            base = os.path.join(into, "lib", "modules", self.RELEASE)
            found = {}
            for name in system.MODULES:
                path = os.path.join(base, "kernel", name + ".ko")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(ModuleClosure.ko(""))
                found[name] = (path, ModuleClosure.ko(""))
            return base, found, set()
        for patch in (mock.patch.object(archive, "CACHE", self.cache),
                      mock.patch.object(kernels, "kernel_release", lambda k: self.RELEASE),
                      mock.patch.object(debian, "machine_archive", lambda: self.ARCHIVE),
                      mock.patch.object(kernels, "fetch_kernel", lambda k: os.path.join(self.tmp, "vmlinuz-folder")),
                      mock.patch.object(kernels, "fetch_userland", lambda arch: userland),
                      mock.patch.object(system, "kernel_modules", kernel_modules)):
            patch.start()
            self.addCleanup(patch.stop)
        system.root_image.cache_clear()
        self.addCleanup(system.root_image.cache_clear)

    def make(self, machine, kernel, guest_fails=False):
        """Makes KERNEL's root on a MACHINE: (the host's commands, the
        guest's boots, the folder, or the SystemExit that stopped it)."""
        commands, guests = [], []

        def run(command, **_):
            commands.append(command)
            if command == ["dpkg", "--print-architecture"]:
                return subprocess.CompletedProcess(command, 0, machine + "\n", "")
            if command[0] in ("mmdebstrap", "debootstrap"):
                os.makedirs(os.path.join(command[-2], "etc"))
            if command[0] == "mke2fs":
                with open(command[-2], "wb") as f:
                    f.write(b"image")
            return subprocess.CompletedProcess(command, 0, "", "")

        def finish_root(arch, kernel_dir, initrd, image, work, what):
            os.makedirs(work)
            guests.append((arch, initrd, os.path.exists(image)))
            if guest_fails:
                raise SystemExit(f"{what} failed after 9 s in its {arch} guest")
            return 9.0, {"first word": 1.0, "longest silence": 2.0}

        system.host_runs.cache_clear()
        self.addCleanup(system.host_runs.cache_clear)
        with mock.patch.object(system.subprocess, "run", run), \
                mock.patch.object(second_stage, "finish_root", finish_root), \
                mock.patch("builtins.print"):
            try:
                made = system.root_image(kernel)
            except SystemExit as stop:
                made = stop
        return [c for c in commands if c[0] != "dpkg"], guests, made

    def test_a_root_the_machine_runs_is_made_on_it_and_any_other_in_a_guest(self):
        # (the machine, the kernel, the root's maker, whether depmod runs
        # in a chroot on the host, whether a guest finishes it)
        for machine, kernel, maker, chroot, guest in (("amd64", "bookworm-amd64", "mmdebstrap", True, False),
                                                      ("amd64", "bookworm-686", "mmdebstrap", True, False),
                                                      ("i386", "bookworm-686", "mmdebstrap", True, False),
                                                      ("i386", "bookworm-amd64", "debootstrap", False, True),
                                                      ("i386", "trixie-amd64", "debootstrap", False, True)):
            with self.subTest(machine=machine, kernel=kernel):
                system.root_image.cache_clear()
                shutil.rmtree(self.cache, ignore_errors=True)
                commands, guests, folder = self.make(machine, kernel)
                self.assertEqual([c[0] for c in commands if c[0] in ("mmdebstrap", "debootstrap")], [maker])
                self.assertEqual(any(c[0] == "chroot" for c in commands), chroot)
                self.assertEqual(len(guests), guest)
                with open(os.path.join(folder, system.READY)) as f:
                    self.assertEqual(f.read().endswith(system.MADE_IN_GUEST), guest)

    def test_the_first_stage_is_debootstraps_of_the_same_packages_and_the_guest_gets_the_image(self):
        commands, guests, folder = self.make("i386", "bookworm-amd64")
        stage = next(c for c in commands if c[0] == "debootstrap")
        self.assertEqual(stage[:5], ["debootstrap", "--foreign", "--arch=amd64", "--variant=minbase",
                                     f"--include={system.INCLUDE['systemd']}"])
        self.assertEqual(stage[5:6] + stage[7:], ["bookworm", self.ARCHIVE])
        (arch, initrd, image_there), = guests
        self.assertEqual(arch, "amd64")
        self.assertTrue(image_there, "the guest was booted before the image was made")
        self.assertIn(system.guest_file("second-stage.sh").encode(), initrd)
        self.assertIn(f"{self.RELEASE}\n".encode(), initrd)
        self.assertTrue(os.path.exists(os.path.join(folder, "root.ext4")))

    def test_a_root_whose_guest_failed_is_never_kept(self):
        _, guests, stop = self.make("i386", "bookworm-amd64", guest_fails=True)
        self.assertEqual(len(guests), 1)
        self.assertIsInstance(stop, SystemExit)
        self.assertIn("the second stage of the Debian bookworm root for amd64 failed", str(stop))
        self.assertEqual(os.listdir(self.cache), [])


class KernelModules(unittest.TestCase):
    """The modules of a kernel's package, as Debian 12 ships them (lib/modules,
    plain) and as Debian 13 does (usr/lib/modules, xz)."""

    RELEASE = "6.99.0-1-amd64"

    def modules_of(self, folder, compress):
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "tree")
            modules = os.path.join(tree, folder, "modules", self.RELEASE)
            for path, depends in (("kernel/drivers/block/floppy.ko", ""), ("kernel/fs/fat/vfat.ko", "fat"),
                                  ("kernel/fs/fat/fat.ko", "")):
                os.makedirs(os.path.dirname(os.path.join(modules, path)), exist_ok=True)
                data = ModuleClosure.ko(depends)
                with open(os.path.join(modules, path) + (".xz" if compress else ""), "wb") as f:
                    f.write(lzma.compress(data) if compress else data)
            with open(os.path.join(modules, "modules.builtin"), "w") as f:
                f.write("kernel/drivers/virtio/virtio_pci.ko\nkernel/fs/nls/nls_base.ko\n")
            os.makedirs(os.path.join(tree, "DEBIAN"))
            with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
                f.write("Package: linux-image-test\nVersion: 1\nArchitecture: amd64\n"
                        "Maintainer: nobody <nobody@example.org>\nDescription: test\n")
            deb = os.path.join(tmp, "linux-image-test.deb")
            subprocess.run(["dpkg-deb", "-b", "-Zgzip", tree, deb], check=True, stdout=subprocess.DEVNULL)
            into = os.path.join(tmp, "into")
            with mock.patch.object(archive, "download", lambda *a: [deb]), \
                    mock.patch.object(kernels, "kernel_release", lambda k: self.RELEASE), \
                    mock.patch.object(system, "image_package", lambda k: "linux-image-test"):
                base, found, builtin = system.kernel_modules("bookworm-amd64", into)
            return (os.path.relpath(base, into), {n: (os.path.relpath(p, base), d) for n, (p, d) in found.items()},
                    builtin)

    def test_both_layouts_give_the_same_modules(self):
        for folder, compress in (("lib", False), ("usr/lib", True)):
            base, found, builtin = self.modules_of(folder, compress)
            self.assertEqual(base, f"{folder}/modules/{self.RELEASE}")
            self.assertEqual(sorted(found), ["fat", "floppy", "vfat"])
            self.assertEqual(found["vfat"], ("kernel/fs/fat/vfat.ko" + (".xz" if compress else ""),
                                             ModuleClosure.ko("fat")))
            self.assertEqual(builtin, {"virtio_pci", "nls_base"})
            self.assertEqual(system.closure(found, ["vfat", "floppy", "virtio_pci"], builtin),
                             ["fat", "vfat", "floppy"])


class ModuleClosure(unittest.TestCase):
    @staticmethod
    def ko(depends):
        return b"\x7fELF...\x00license=GPL\x00depends=" + depends.encode() + b"\x00vermagic=6.1\x00"

    def test_each_module_comes_after_what_it_needs(self):
        found = {"ext4": ("", self.ko("mbcache,jbd2,crc16")), "jbd2": ("", self.ko("")),
                 "mbcache": ("", self.ko("")), "crc16": ("", self.ko("")),
                 "vfat": ("", self.ko("fat")), "fat": ("", self.ko(""))}
        order = system.closure(found, ["ext4", "vfat"])
        self.assertEqual(sorted(order), sorted(found))
        for name, (_, data) in found.items():
            for dep in system.module_depends(data):
                self.assertLess(order.index(dep), order.index(name))

    def test_a_missing_module_stops_the_build(self):
        with self.assertRaises(SystemExit):
            system.closure({"vfat": ("", self.ko("fat"))}, ["vfat"])


class PackageUnderTest(unittest.TestCase):
    """The packages a real system installs hold the binary under test, byte
    for byte, or the suite stops before any boot."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def file(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def packages(self, binary):
        """A .deb and a tarball laid out as cpack makes them, each holding BINARY
        as its floppyfmt (none where BINARY is None)."""
        tree = os.path.join(self.work, "deb")
        os.makedirs(os.path.join(tree, "DEBIAN"))
        os.makedirs(os.path.join(tree, "usr", "sbin"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write("Package: floppyfmt\nVersion: 1.0.0\nArchitecture: amd64\n"
                    "Maintainer: nobody <nobody@example.org>\nDescription: test\n")
        if binary is not None:
            shutil.copy(binary, os.path.join(tree, "usr", "sbin", "floppyfmt"))
        deb = os.path.join(self.work, "floppyfmt_1.0.0_amd64.deb")
        subprocess.run(["dpkg-deb", "-b", "-Zgzip", tree, deb], check=True, stdout=subprocess.DEVNULL)
        tarball = os.path.join(self.work, "floppyfmt-1.0.0-amd64.tar.gz")
        with tarfile.open(tarball, "w:gz") as t:
            if binary is not None:
                t.add(binary, "floppyfmt-1.0.0-amd64/sbin/floppyfmt")
            t.add(self.file("SHA256SUMS", b""), "floppyfmt-1.0.0-amd64/SHA256SUMS")
        return deb, tarball

    def test_packages_of_the_binary_under_test_pass(self):
        binary = self.file("floppyfmt", b"\x7fELF the binary under test")
        system.check_packages(self.packages(binary), binary)

    def test_a_package_of_another_binary_is_refused_with_both_names(self):
        binary = self.file("floppyfmt", b"\x7fELF the binary under test")
        other = self.file("other", b"\x7fELF the binary under test, but one byte")
        deb, tarball = self.packages(other)
        for packages, named in (((deb, tarball), deb), ((tarball,), tarball)):
            with self.assertRaises(SystemExit) as stop:
                system.check_packages(packages, binary)
            said = str(stop.exception)
            self.assertIn(named, said)
            self.assertIn(binary, said)
            self.assertIn("sbin/floppyfmt", said)

    def test_a_package_with_no_floppyfmt_is_refused(self):
        binary = self.file("floppyfmt", b"\x7fELF the binary under test")
        with self.assertRaises(SystemExit) as stop:
            system.check_packages(self.packages(None), binary)
        self.assertIn(binary, str(stop.exception))

    @unittest.skipUnless(os.path.exists(os.path.join(STATIC, "CPackConfig.cmake")) and shutil.which("cpack"),
                         "no static build folder")
    def test_a_copy_of_a_build_folder_packs_its_own_binary(self):
        # cpack's install step of a copy stages the original folder's binary.
        copy = os.path.join(self.work, "static")
        shutil.copytree(STATIC, copy, symlinks=True,
                        ignore=shutil.ignore_patterns("_CPack_Packages", "*.deb", "*.tar.gz", "Testing"))
        stand_in = b"#!/bin/sh\necho a stand-in\n"
        with open(os.path.join(copy, "floppyfmt"), "wb") as f:
            f.write(stand_in)
        deb, tarball = system.make_packages(copy, os.path.join(self.work, "made"))
        for package in (deb, tarball):
            self.assertEqual([data for _, data in system.packaged_binaries(package)], [stand_in])
        with tarfile.open(tarball) as t:  # the tarball's sums are of what it holds
            sums = t.extractfile(next(m for m in t if m.name.endswith("/SHA256SUMS"))).read().decode()
        self.assertIn(f"{hashlib.sha256(stand_in).hexdigest()}  sbin/floppyfmt\n", sums)
        with self.assertRaises(SystemExit) as stop:
            system.check_packages((deb,), os.path.join(STATIC, "floppyfmt"))
        self.assertIn(deb, str(stop.exception))


if __name__ == "__main__":
    unittest.main()
