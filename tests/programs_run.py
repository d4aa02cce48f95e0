#!/usr/bin/env python3
"""Runs COMMAND and tells, by ELF class, every program that was started
from inside the folder ROOT while it ran: an i386 kernel runs no 64-bit
program, but an i386 root on an amd64 kernel runs one without a word.

    programs_run.py REPORT ROOT COMMAND...

The kernel tells of each file opened to be run (fanotify's FAN_OPEN_EXEC,
on every file system that ROOT and the mounts under it are on), with the
file itself open: its class is read then, so a program deleted right after
it ran (a compiler's test program) counts too, and nothing traces the
processes, which the sanitizers' leak check would not bear. Writes the
counts to REPORT, then a line for each 64-bit program and for each file
run that is neither ELF nor a script, and ends with
COMMAND's status. Run as root."""

import collections
import ctypes
import os
import struct
import subprocess
import sys
import threading

FAN_CLOEXEC, FAN_UNLIMITED_QUEUE, FAN_CLASS_NOTIF = 0x1, 0x10, 0x0
FAN_MARK_ADD, FAN_MARK_FILESYSTEM = 0x1, 0x100
FAN_OPEN_EXEC, FAN_Q_OVERFLOW = 0x1000, 0x4000
AT_FDCWD = -100
EVENT = struct.Struct("=IBBHQii")  # struct fanotify_event_metadata


def kind(head):
    """'32-bit', '64-bit', 'script' or 'other', from a file's first bytes."""
    if head[:4] == b"\x7fELF":
        return {1: "32-bit", 2: "64-bit"}.get(head[4:5][0] if head[4:5] else 0, "other")
    return "script" if head[:2] == b"#!" else "other"


# File systems that hold no program (and that fanotify may refuse to watch).
PSEUDO = {"proc", "sysfs", "devtmpfs", "devpts", "mqueue", "cgroup", "cgroup2", "tracefs", "debugfs",
          "securityfs", "pstore", "bpf", "hugetlbfs", "configfs", "fusectl", "binfmt_misc", "efivarfs"}


def mounts_under(root):
    """ROOT and the mount points inside it that may hold programs, from this
    process's mount table."""
    points = [root]
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            fstype = fields[fields.index("-") + 1]
            if point.startswith(root + "/") and fstype not in PSEUDO:
                points.append(point)
    return points


class Watch:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.counts = collections.Counter()
        self.wide = collections.Counter()
        self.other = collections.Counter()
        self.lost = False
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(FAN_CLOEXEC | FAN_UNLIMITED_QUEUE | FAN_CLASS_NOTIF, os.O_RDONLY | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        for point in mounts_under(self.root):
            if libc.fanotify_mark(self.fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC, AT_FDCWD,
                                  point.encode()) < 0:
                raise OSError(ctypes.get_errno(), f"fanotify_mark {point}")
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def event(self, fd):
        try:
            path = os.readlink(f"/proc/self/fd/{fd}")
            head = os.pread(fd, 5, 0)
        finally:
            os.close(fd)
        # Only what the root's own processes can run: the host's chroot and
        # its other programs are outside it.
        if not path.startswith(self.root + "/"):
            return
        what = kind(head)
        self.counts[what] += 1
        name = path[len(self.root):].removesuffix(" (deleted)")
        if what == "64-bit":
            self.wide[name] += 1
        elif what == "other":
            self.other[name] += 1

    def read(self):
        import select
        while True:
            ready, _, _ = select.select([self.fd, self.stop_r], [], [])
            if self.fd in ready:
                data = os.read(self.fd, 65536)
                at = 0
                while at + EVENT.size <= len(data):
                    length, _, _, _, mask, fd, _ = EVENT.unpack_from(data, at)
                    if mask & FAN_Q_OVERFLOW:
                        self.lost = True
                    if fd >= 0:
                        self.event(fd)
                    at += length
            elif self.stop_r in ready:
                return

    def stop(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        os.close(self.fd)

    def report(self):
        lines = ["programs run in the root: " + ", ".join(f"{n} {k}" for k, n in sorted(self.counts.items()))]
        lines += [f"64-bit: {path} ({n} times)" for path, n in sorted(self.wide.items())]
        lines += [f"neither ELF nor script: {path} ({n} times)" for path, n in sorted(self.other.items())]
        if self.lost:
            lines.append("64-bit: events were lost: what ran is not known")
        return "".join(line + "\n" for line in lines)


def main():
    if len(sys.argv) < 4:
        sys.exit(f"usage: {sys.argv[0]} REPORT ROOT COMMAND...")
    report, root, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    watch = Watch(root)
    status = subprocess.run(command).returncode
    watch.stop()
    with open(report, "w") as f:
        f.write(watch.report())
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
