#!/usr/bin/env python3
"""programs_run.py: the class of each program started inside a root while
a command runs, read by the kernel's word on each file opened to be run."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import programs_run  # noqa: E402


class Kind(unittest.TestCase):
    def test_the_class_comes_from_the_files_first_bytes(self):
        for head, kind in ((b"\x7fELF\x01\x01", "32-bit"), (b"\x7fELF\x02\x01", "64-bit"), (b"\x7fELF\x03", "other"),
                           (b"\x7fEL", "other"), (b"#!/bin/sh", "script"), (b"", "other")):
            with self.subTest(head=head):
                self.assertEqual(programs_run.kind(head), kind)


class Watch(unittest.TestCase):
    def test_every_program_started_in_the_root_is_counted_by_its_class_a_deleted_one_too(self):
        if os.geteuid() != 0:
            self.skipTest("fanotify needs root")
        with open("/bin/true", "rb") as f:
            host_class = programs_run.kind(f.read(5))
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "root")
            os.makedirs(os.path.join(root, "bin"))
            shutil.copy("/bin/true", os.path.join(root, "bin", "true"))
            shutil.copy("/bin/true", os.path.join(root, "gone"))
            with open(os.path.join(root, "bin", "script"), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(root, "bin", "script"), 0o755)
            report = os.path.join(tmp, "report")
            # The host's own true, outside the root, is not the root's.
            command = f"{root}/bin/true && {root}/bin/true && {root}/bin/script && {root}/gone && " \
                      f"rm {root}/gone && /bin/true && exit 3"
            done = subprocess.run([sys.executable, os.path.join(HERE, "programs_run.py"), report, root,
                                   "sh", "-c", command])
            with open(report) as f:
                lines = f.read().splitlines()
        self.assertEqual(done.returncode, 3)  # the command's own status
        self.assertEqual(lines[0], "programs run in the root: " + ", ".join(
            f"{n} {k}" for k, n in sorted({host_class: 3, "script": 1}.items())))
        wide = ["64-bit: /bin/true (2 times)", "64-bit: /gone (1 times)"] if host_class == "64-bit" else []
        self.assertEqual(lines[1:], wide)


if __name__ == "__main__":
    unittest.main()
