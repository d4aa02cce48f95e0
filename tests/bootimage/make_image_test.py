#!/usr/bin/env python3
"""Tests of what rescue/make_image.py hands rescue/build_media.py: every
folder and file it fetched, by its path in the build root, each under the
option that build_media.py reads it from, and nothing outside the cache."""

import os
import sys
import unittest
from unittest import mock

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path[:0] = [TOP, os.path.join(TOP, "rescue")]  # bootimage, and the rescue programs
from bootimage import buildroot  # noqa: E402
from bootimage import cache  # noqa: E402
import make_image  # noqa: E402
import build_media  # noqa: E402


class InnerPath(unittest.TestCase):
    def test_a_path_under_the_cache_is_the_roots_mount_of_it(self):
        for path, inner in ((cache.CACHE, buildroot.CACHE),
                            (os.path.join(cache.CACHE, "sources", "busybox_1:1.35.0-4"),
                             f"{buildroot.CACHE}/sources/busybox_1:1.35.0-4"),
                            (os.path.join(cache.CACHE, "isolinux", "isolinux.bin"), f"{buildroot.CACHE}/isolinux/isolinux.bin")):
            with self.subTest(path):
                self.assertEqual(buildroot.inner(path), inner)

    def test_a_path_outside_the_cache_is_refused(self):
        for path in ("/tmp/linux-source-6.1", os.path.dirname(cache.CACHE), cache.CACHE + "-other/x"):
            with self.subTest(path), self.assertRaises(ValueError):
                buildroot.inner(path)


class Handoff(unittest.TestCase):
    # What each fetch returns, and the option of build_media.py that must name it.
    FETCHES = {"kernel.fetch_source": ("linux-source-6.1", "kernel_source"),
               "keymaps.fetch": ("console-data", "keymaps"),
               "iso.isolinux": ("isolinux", "isolinux"),
               "syslinux.fetch": ("syslinux-installer", "syslinux")}
    VERSIONS = {"busybox": "1:1.35.0-4", "dosfstools": "4.2-1"}

    def handed(self):
        fetched = []
        patches = [mock.patch(f"bootimage.{name}", lambda path=path: fetched.append(path) or
                              os.path.join(cache.CACHE, path)) for name, (path, _) in self.FETCHES.items()]
        patches += [mock.patch("bootimage.userland.source_versions", lambda: dict(self.VERSIONS)),
                    mock.patch("bootimage.userland.fetch_source", lambda p, v: fetched.append(p) or
                               os.path.join(cache.CACHE, "sources", f"{p}_{v}"))]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)
        options = make_image.fetch()
        args = build_media.parse(["--version", "1.0.0", "--epoch", "1", "--build", "/build", "--iso", "/out/a.iso",
                                  "--floppy", "/out/a.img"] + options)
        return fetched, args

    def test_each_fetched_path_reaches_its_option_in_the_build_root(self):
        fetched, args = self.handed()
        self.assertEqual(build_media.fetched(args),
                         {option: f"{buildroot.CACHE}/{path}" for path, option in self.FETCHES.values()})
        self.assertEqual(set(build_media.FETCHED), {option for _, option in self.FETCHES.values()})
        self.assertEqual(build_media.sources(args),
                         {p: (v, f"{buildroot.CACHE}/sources/{p}_{v}") for p, v in self.VERSIONS.items()})

    def test_each_source_is_fetched_once(self):
        fetched, _ = self.handed()
        self.assertEqual(sorted(fetched), sorted([p for p, _ in self.FETCHES.values()] + list(self.VERSIONS)))


if __name__ == "__main__":
    unittest.main()
