#!/usr/bin/env python3
"""Tests of media.py: the docs' stick line writes the stick's file, and nothing else."""

import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import docs  # noqa: E402
import media  # noqa: E402


class Stick(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.iso = os.path.join(self.tmp.name, "floppyfmt-rescue-1.0.0-i386.iso")
        with open(media.floppy_image(self.iso), "wb") as f:
            f.write(b"a boot floppy's bytes")

    def tearDown(self):
        self.tmp.cleanup()

    def test_the_docs_stick_line_writes_the_file_in_place_of_its_device_alone(self):
        with open(self.iso, "wb") as f:
            f.write(b"an ISO's bytes")
        stick = os.path.join(self.tmp.name, "stick.img")
        self.assertEqual(media.write_stick(self.iso, stick), [])
        with open(stick, "rb") as f:
            self.assertEqual(f.read(), b"an ISO's bytes")
        with open(docs.DOC) as f:
            text = f.read()
        line = "cp floppyfmt-rescue-1.0.0-i386.iso /dev/sdX && sync"
        self.assertIn(line, text)
        for name, wrong, said in (("the floppy's image in place of the ISO", line.replace(".iso", ".img"),
                                   "did not write the ISO byte for byte"),
                                  ("a truncated copy", "head -c 4 floppyfmt-rescue-1.0.0-i386.iso >/dev/sdX",
                                   "did not write the ISO byte for byte")):
            with self.subTest(name):
                doc = os.path.join(self.tmp.name, "rescue.md")
                with open(doc, "w") as f:
                    f.write(text.replace(line, wrong))
                with mock.patch.object(docs, "DOC", doc):
                    self.assertTrue(any(said in p for p in media.write_stick(self.iso, stick)))
        with open(doc, "w") as f:
            f.write(text.replace(line, line.replace("/dev/sdX", "/dev/sdX /dev/sda")))
        with mock.patch.object(docs, "DOC", doc), self.assertRaisesRegex(SystemExit, "/dev/sda"):
            media.write_stick(self.iso, stick)


if __name__ == "__main__":
    unittest.main()
