#!/usr/bin/env python3
"""Tests of bootimage/debian.py: an apt of one's own, the files taken from a
real .deb, and a folder put in place once, with apt itself stood in for."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from bootimage import debian  # noqa: E402


def make_deb(folder, package, files):
    """A .deb of PACKAGE holding FILES ({path: bytes}), built by dpkg-deb."""
    tree = os.path.join(folder, package)
    for path, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: {package}\nVersion: 1.2-3\nArchitecture: i386\nSource: {package}-src (1.2-2)\n"
                "Built-Using: musl (= 1.2.3-1)\nMaintainer: nobody <nobody@example.org>\nDescription: test\n")
    deb = os.path.join(folder, f"{package}.deb")
    subprocess.run(["dpkg-deb", "-b", "-Zgzip", tree, deb], check=True, stdout=subprocess.DEVNULL)
    return deb


class OwnApt(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)

    def test_the_options_read_only_its_own_sources_lists_and_cache(self):
        options = debian.own_apt(self.root, "deb http://x/debian bookworm main\n", ["-o", "APT::Architecture=i386"])
        settings = dict(o.split("=", 1) for o in options[1::2])
        self.assertEqual(settings["Dir::Etc::SourceList"], os.path.join(self.root, "sources.list"))
        self.assertEqual(settings["Dir::Etc::SourceParts"], "-")
        self.assertEqual(settings["Dir::State::Lists"], os.path.join(self.root, "lists"))
        self.assertEqual(settings["Dir::Cache"], os.path.join(self.root, "cache"))
        self.assertEqual(settings["APT::Architecture"], "i386")
        with open(os.path.join(self.root, "sources.list")) as f:
            self.assertEqual(f.read(), "deb http://x/debian bookworm main\n")

    def test_lists_read_for_other_sources_are_dropped(self):
        lists = os.path.join(self.root, "lists")
        debian.own_apt(self.root, "deb http://x/debian bookworm main\n")
        for name in ("x_dists_bookworm_main_binary-i386_Packages", "lock"):
            open(os.path.join(lists, name), "w").close()
        os.makedirs(os.path.join(lists, "auxfiles"))
        debian.own_apt(self.root, "deb http://x/debian bookworm main\n")
        self.assertEqual(sorted(os.listdir(lists)),
                         ["auxfiles", "lock", "partial", "x_dists_bookworm_main_binary-i386_Packages"])
        debian.own_apt(self.root, "deb http://x/debian trixie main\n")
        self.assertEqual(sorted(os.listdir(lists)), ["lock", "partial"])

    def test_package_lists_are_told_by_suite_and_architecture(self):
        folder = os.path.join(self.root, "lists")
        os.makedirs(folder)
        for name in ("x_debian_dists_bookworm_main_binary-i386_Packages.lz4", "x_debian_dists_bookworm_InRelease",
                     "x_debian_dists_bookworm-updates_main_binary-amd64_Packages",
                     "x_debian_dists_bookworm_main_binary-amd64_Packages.diff_Index"):
            open(os.path.join(folder, name), "w").close()
        self.assertEqual(debian.package_lists(folder, "bookworm"),
                         {"x_debian_dists_bookworm_main_binary-i386_Packages.lz4": "i386"})
        self.assertEqual(debian.package_lists(os.path.join(self.root, "none"), "bookworm"), {})


class FetchFiles(unittest.TestCase):
    """fetch_files on real .deb files, apt's download stood in for."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.debs = {"makedev": make_deb(self.tmp, "makedev", {"sbin/MAKEDEV": b"#!/bin/sh\n",
                                                               "usr/share/doc/makedev/README": b"doc"})}
        self.downloads = []

    def download(self, packages, options, into, lock):
        self.downloads.append((packages, options, lock))
        if packages[0] not in self.debs:
            return None
        shutil.copy(self.debs[packages[0]], into)
        return [os.path.join(into, os.path.basename(self.debs[packages[0]]))]

    def fetch(self, wanted, package="makedev"):
        folder = os.path.join(self.tmp, "cache", "makedev")
        with mock.patch.object(debian, "download", self.download), mock.patch.object(debian, "log"):
            return debian.fetch_files(folder, [(package, ["-o", "x=y"], f"no {package}")], wanted,
                                      os.path.join(self.tmp, "cache", ".apt-lock"), "makedev bookworm\n")

    def test_the_wanted_members_and_their_packages_line_are_kept_once(self):
        folder = self.fetch({"MAKEDEV": "./sbin/MAKEDEV"})
        self.assertEqual(sorted(os.listdir(folder)), ["MAKEDEV", "packages", "ready"])
        with open(os.path.join(folder, "MAKEDEV"), "rb") as f:
            self.assertEqual(f.read(), b"#!/bin/sh\n")
        self.assertEqual(debian.packages_of(folder), ["makedev:i386 1.2-3 makedev-src 1.2-2 musl=1.2.3-1"])
        with open(os.path.join(folder, "ready")) as f:
            self.assertEqual(f.read(), "makedev bookworm\n")
        self.assertEqual(self.downloads, [(["makedev"], ["-o", "x=y"], os.path.join(self.tmp, "cache", ".apt-lock"))])
        self.assertEqual(self.fetch({"MAKEDEV": "./sbin/MAKEDEV"}), folder)
        self.assertEqual(len(self.downloads), 1)

    def test_a_member_not_found_or_a_failed_download_leaves_nothing(self):
        for wanted, package, said in (({"MAKEDEV": "./sbin/MAKEDEV", "busybox": "./bin/busybox"}, "makedev",
                                        "busybox not found in makedev"),
                                       ({"MAKEDEV": "./sbin/MAKEDEV"}, "nosuch", "no nosuch")):
            with self.subTest(said), self.assertRaises(SystemExit) as stop:
                self.fetch(wanted, package)
            self.assertEqual(str(stop.exception), said)
            self.assertEqual(os.listdir(os.path.join(self.tmp, "cache")), [])


class Publish(unittest.TestCase):
    def test_a_folder_made_aside_takes_its_place_ready_file_last(self):
        with tempfile.TemporaryDirectory() as tmp:
            made, folder = os.path.join(tmp, ".x-1"), os.path.join(tmp, "x")
            os.makedirs(made)
            debian.publish(made, folder, "what it came from\n")
            with open(os.path.join(folder, "ready")) as f:
                self.assertEqual(f.read(), "what it came from\n")
            self.assertFalse(os.path.exists(made))

    def test_where_another_got_there_first_its_folder_stays(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "x")
            for n in (1, 2):
                made = os.path.join(tmp, f".x-{n}")
                os.makedirs(made)
                with open(os.path.join(made, "data"), "w") as f:
                    f.write(str(n))
                debian.publish(made, folder, f"{n}\n")
                self.assertFalse(os.path.exists(made))
            with open(os.path.join(folder, "data")) as f:
                self.assertEqual(f.read(), "1")

    def test_a_half_made_folder_in_the_way_is_an_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder, made = os.path.join(tmp, "x"), os.path.join(tmp, ".x-1")
            os.makedirs(os.path.join(folder, "half"))
            os.makedirs(made)
            with self.assertRaises(OSError):
                debian.publish(made, folder, "\n")


if __name__ == "__main__":
    unittest.main()
