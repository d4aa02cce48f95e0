#!/usr/bin/env python3
"""Tests of what rescue/release.py hands rescue/build_release.py in the
build root: each file of the release it writes, by its path under the
folder release.py takes back as dist/, and each package under the name
cpack gives it in its build folder, from which build_release.py copies it."""

import os
import sys
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path[:0] = [TOP, os.path.join(TOP, "rescue")]  # bootimage, and the rescue programs
from bootimage import buildroot  # noqa: E402
from bootimage import initramfs  # noqa: E402
import release  # noqa: E402
import build_release  # noqa: E402


class Handoff(unittest.TestCase):
    def setUp(self):
        self.files = release.names("1.2.3")
        self.args = build_release.parse(release.build_release_options(1700000000, self.files))

    def test_each_package_of_each_preset_goes_to_its_release_name(self):
        self.assertEqual(self.args.package, [
            [preset, f"{buildroot.OUT}/floppyfmt_1.2.3_{arch}.deb", f"{buildroot.OUT}/floppyfmt-1.2.3-{arch}.tar.gz"]
            for preset, arch in release.PRESETS])
        self.assertEqual({os.path.basename(p) for _, deb, tarball in self.args.package for p in (deb, tarball)},
                         {self.files[f"{kind}-{arch}"] for _, arch in release.PRESETS for kind in ("deb", "tarball")})

    def test_the_media_and_the_sources_are_in_the_folder_taken_back(self):
        self.assertEqual(self.args.iso, f"{buildroot.OUT}/{self.files['iso']}")
        self.assertEqual(self.args.source_tarball, f"{buildroot.OUT}/{self.files['source']}")
        self.assertEqual(self.args.sources, f"{buildroot.OUT}/{release.SOURCE}")
        self.assertEqual(self.args.source_tar, f"{buildroot.BUILD}/source.tar")
        self.assertEqual((self.args.epoch, self.args.build), (1700000000, buildroot.BUILD))


class CpioMember(unittest.TestCase):
    def test_a_member_is_found_by_its_name_and_none_past_the_trailer(self):
        archive = initramfs.cpio_newc([("/etc", initramfs.DIR | 0o755, b""),
                                       ("/etc/rescue/busybox.config", initramfs.REG | 0o644, b"CONFIG_ASH=y\n")])
        self.assertEqual(build_release.cpio_member(archive, "etc/rescue/busybox.config"), b"CONFIG_ASH=y\n")
        self.assertEqual(build_release.cpio_member(archive, "/etc/rescue/busybox.config"), b"CONFIG_ASH=y\n")
        self.assertIsNone(build_release.cpio_member(archive, "etc/rescue/kernel.config"))


if __name__ == "__main__":
    unittest.main()
