#!/usr/bin/env python3
"""programs_run.py on small strace logs of a fake root: it must find the
64-bit program wherever a process started it from, and only that one."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import programs_run  # noqa: E402

ELF32 = b"\x7fELF\x01\x01\x01" + bytes(57)
ELF64 = b"\x7fELF\x02\x01\x01" + bytes(57)


class ProgramsRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "root")
        for path, data in (("usr/bin/sh", ELF32), ("usr/bin/python3", ELF32), ("usr/bin/env", ELF32),
                           ("opt/amd64/floppyfmt", ELF64), ("work/build/tool", ELF64),
                           ("work/build/run.py", b"#!/usr/bin/python3\n"), ("work/x64.sh", b"#!/opt/amd64/floppyfmt\n")):
            os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
            with open(os.path.join(self.root, path), "wb") as f:
                f.write(data)
        self.prefix = os.path.join(self.tmp.name, "trace")

    def tearDown(self):
        self.tmp.cleanup()

    def logs(self, **processes):
        for pid, lines in processes.items():
            with open(f"{self.prefix}.{pid[1:]}", "w") as f:
                f.write("".join(line + "\n" for line in lines))

    def check(self, child_lines):
        """A chroot into the root, a shell, and a child of it that runs CHILD_LINES."""
        self.logs(p100=['execve("/usr/sbin/chroot", ["chroot", "/r"], 0x7ffd /* 3 vars */) = 0',
                        'chroot("/r")                            = 0',
                        'chdir("/")                              = 0',
                        'execve("/usr/bin/sh", ["sh"], 0x1 /* 3 vars */) = 0',
                        'chdir("/work")                          = 0',
                        'clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x1) = 101',
                        '--- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED} ---',
                        '+++ exited with 0 +++'],
                  p101=child_lines)
        return programs_run.check(self.prefix, self.root)

    def test_finds_the_64_bit_program_however_it_was_started(self):
        # (what the child did, the 64-bit programs found)
        for lines, wide in (
                (['execve("/usr/bin/python3", ["python3"], 0x1) = 0'], {}),
                (['execve("/opt/amd64/floppyfmt", ["floppyfmt"], 0x1) = 0'], {"/opt/amd64/floppyfmt": 1}),
                # relative to the folder its parent had moved to
                (['execve("build/tool", ["build/tool"], 0x1) = 0'], {"/work/build/tool": 1}),
                (['chdir("build")                          = 0', 'execve("./tool", ["./tool"], 0x1) = 0'],
                 {"/work/build/tool": 1}),
                (['fchdir(3</work/build>)                  = 0', 'execve("tool", ["tool"], 0x1) = 0'],
                 {"/work/build/tool": 1}),
                # a script runs its interpreter
                (['execve("/work/build/run.py", ["run.py"], 0x1) = 0'], {}),
                (['execve("/work/x64.sh", ["x64.sh"], 0x1) = 0'], {"/opt/amd64/floppyfmt": 1}),
                # a call that failed ran nothing
                (['execve("/usr/local/bin/tool", ["tool"], 0x1) = -1 ENOENT (No such file or directory)',
                  'execve("/opt/amd64/floppyfmt", ["f"], 0x1) = -1 EACCES (Permission denied)'], {}),
                # a grandchild, made after its parent moved
                (['chdir("/work/build")                    = 0', 'vfork()                                 = 102',
                  'execve("/usr/bin/sh", ["sh"], 0x1) = 0'], {})):
            with self.subTest(lines=lines):
                for f in os.listdir(self.tmp.name):
                    if f.startswith("trace."):
                        os.remove(os.path.join(self.tmp.name, f))
                counts, found, _ = self.check(lines)
                self.assertEqual(dict(found), wide)
                self.assertGreaterEqual(counts["32-bit"], 1)

    def test_a_grandchild_starts_in_its_parents_folder(self):
        self.logs(p102=['execve("tool", ["tool"], 0x1) = 0'])
        _, found, _ = self.check(['chdir("/work/build")                    = 0', 'vfork()                                 = 102'])
        self.assertEqual(dict(found), {"/work/build/tool": 1})

    def test_what_ran_before_the_root_was_entered_is_not_the_roots(self):
        self.logs(p100=['execve("/opt/amd64/floppyfmt", ["x"], 0x1) = 0'])
        counts, found, _ = programs_run.check(self.prefix, self.root)
        self.assertEqual((sum(counts.values()), dict(found)), (0, {}))

    def test_a_program_gone_is_counted_by_name(self):
        _, found, gone = self.check(['execve("/tmp/cmTC_1/cmTC_1", ["cmTC_1"], 0x1) = 0'])
        self.assertEqual((dict(found), dict(gone)), ({}, {"cmTC_1": 1}))

    def test_the_command_fails_on_a_64_bit_program_and_names_it(self):
        self.check(['execve("/opt/amd64/floppyfmt", ["floppyfmt"], 0x1) = 0'])
        done = subprocess.run([sys.executable, os.path.join(HERE, "programs_run.py"), self.prefix, self.root],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("64-bit: /opt/amd64/floppyfmt (1 times)", done.stdout)


if __name__ == "__main__":
    unittest.main()
