#!/usr/bin/env python3
"""Tests of archive.py: the rig's private apt, which suites it reads, when it reads
their lists again, and what it says of a package it cannot find."""

import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import archive  # noqa: E402
import kernels  # noqa: E402


class PackageLists(unittest.TestCase):
    """The rig's private apt: which suites it reads, when it reads their
    lists again, and what it says of a package it cannot find."""

    def lists(self, names):
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        for name in names:
            open(os.path.join(folder, name), "w").close()
        return folder

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_suite_lacking_the_list_of_an_architecture_is_missing(self):
        d = "deb.archive.org_debian_dists_"
        folder = self.lists([d + "sid_InRelease", d + "sid_main_binary-amd64_Packages.lz4",
                             d + "sid_main_binary-i386_Packages", d + "trixie_InRelease",
                             d + "trixie_main_binary-amd64_Packages.lz4", d + "bullseye_InRelease",
                             d + "bookworm-updates_main_binary-amd64_Packages.lz4",
                             d + "bookworm-updates_main_binary-i386_Packages.lz4",
                             d + "bookworm_main_binary-i386_Packages.diff_Index", "lock"])
        self.assertEqual(archive.suites_without_lists(folder, ["bookworm", "bullseye", "sid", "trixie"],
                                                      ["amd64", "i386"]), ["bookworm", "bullseye", "trixie"])
        self.assertEqual(archive.suites_without_lists(folder, ["sid", "trixie"], ["amd64"]), [])
        self.assertEqual(archive.suites_without_lists(self.lists([]), ["sid"], ["amd64"]), ["sid"])

    def test_makedev_comes_from_debian_12_through_the_private_apt_on_a_debian_13_machine(self):
        with mock.patch.object(archive, "machine_suite", return_value="trixie"):
            self.assertIn(archive.MAKEDEV_SUITE, archive.private_suites())
            self.assertNotIn("trixie", archive.private_suites())
        # Debian 12's own apt has it; the private sources hold every other suite.
        with mock.patch.object(archive, "machine_suite", return_value="bookworm"):
            self.assertEqual(archive.private_suites(), ["bullseye", "sid", "trixie"])

    def test_every_kernels_suite_is_one_the_private_apt_reads(self):
        self.assertLessEqual({k["suite"] for k in kernels.KERNELS.values()}, set(archive.SUITES))

    def test_the_guests_other_architecture_is_added_to_the_machine_never_its_own(self):
        # (machine's architectures, lists of the machine's suite present, added, updated)
        for archs, present, added, updated in (
                (["amd64"], [], ["i386"], True),
                (["amd64", "i386"], ["amd64", "i386"], [], False),
                (["i386"], ["i386"], ["amd64"], True),
                (["i386", "amd64"], ["i386"], [], True),
                (["i386", "amd64"], ["i386", "amd64"], [], False)):
            with self.subTest(archs=archs, present=present):
                lists = self.lists([f"x_debian_dists_bookworm_main_binary-{a}_Packages" for a in present])
                commands = []
                with mock.patch.object(archive, "architectures", return_value=archs), \
                        mock.patch.object(archive, "machine_suite", return_value="bookworm"), \
                        mock.patch.object(archive, "lists_folder", return_value=lists), \
                        mock.patch.object(archive.subprocess, "run",
                                          lambda c, **_: commands.append(c) or mock.Mock(returncode=0)):
                    kernels.ensure_guest_lists()
                self.assertEqual([c[2] for c in commands if c[:2] == ["dpkg", "--add-architecture"]], added)
                self.assertEqual(any("update" in c for c in commands), updated)

    def private_apt(self, present, fetched=("bookworm", "bullseye", "sid")):
        """Runs private_apt on a cache whose lists hold the suites PRESENT,
        where an update brings those FETCHED; returns whether it updated."""
        cache = tempfile.mkdtemp(dir=self.tmp.name)
        suites = ["bookworm", "bullseye", "sid"]
        lists = os.path.join(cache, "apt", "lists")
        os.makedirs(lists)
        with open(os.path.join(cache, "apt", "sources.list"), "w") as f:
            f.write("".join(f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://x/debian {s} main\n"
                            for s in suites))
        def bring(suites):
            for s in suites:
                for arch in ("amd64", "i386"):
                    open(os.path.join(lists, f"x_debian_dists_{s}_main_binary-{arch}_Packages"), "w").close()
        bring(present)
        updates = []

        def run(command, **_):
            if "update" in command:
                updates.append(command)
                bring(fetched)
            return mock.Mock(returncode=0)
        with mock.patch.object(archive, "CACHE", cache), mock.patch.object(archive, "machine_suite",
                                                                             return_value="trixie"), \
                mock.patch.object(archive.debian, "machine_archive", return_value="http://x/debian"), \
                mock.patch.object(archive, "architectures", return_value=["amd64", "i386"]), \
                mock.patch.object(archive.subprocess, "run", run), mock.patch.object(archive, "log"):
            archive.private_apt.__wrapped__()
        return bool(updates)

    def test_the_private_apt_reads_the_lists_again_where_a_suite_lacks_them(self):
        self.assertFalse(self.private_apt(["bookworm", "bullseye", "sid"]))
        self.assertTrue(self.private_apt(["bookworm", "bullseye"]))
        self.assertTrue(self.private_apt([]))
        with self.assertRaises(SystemExit) as stop:
            self.private_apt(["bookworm", "bullseye"], fetched=["bookworm", "bullseye"])
        self.assertIn("no package lists of sid", str(stop.exception))

    def test_a_package_not_found_names_the_suite_the_lists_read_and_what_to_do(self):
        folder = self.lists(["x_debian_dists_sid_InRelease", "x_debian_dists_sid_main_binary-i386_Packages.lz4",
                             "x_debian_dists_trixie_main_binary-amd64_Packages.lz4"])
        text = archive.not_found("kernel package for linux-image-amd64:amd64", "sid",
                                 ["-o", f"Dir::State::Lists={folder}"])
        for part in ("linux-image-amd64:amd64", " sid ", "the private apt", folder,
                     "x_debian_dists_sid_main_binary-i386_Packages.lz4", "vmtest.py fetch --refresh"):
            self.assertIn(part, text)
        self.assertNotIn("trixie", text)
        text = archive.not_found("makedev", "bookworm", ["-o", f"Dir::State::Lists={folder}"])
        self.assertIn("no package list of bookworm", text)


if __name__ == "__main__":
    unittest.main()
