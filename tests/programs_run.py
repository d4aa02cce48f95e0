#!/usr/bin/env python3
"""Which programs ran in a machine's root, by ELF class: read from the
per-process logs of `strace -ff -e trace=execve,execveat,chdir,fchdir,chroot,
clone,clone3,fork,vfork -y -o PREFIX` over a command that enters the root with
chroot. An i386 kernel runs no 64-bit program, but an i386 root on an amd64
kernel does, without a word: this says whether one ran.

    programs_run.py PREFIX ROOT

Prints the count of each class and every 64-bit program, and ends with
status 1 if one ran. Programs gone by the time of the check (a compiler's
test programs in a temporary folder) are counted apart, by name."""

import collections
import glob
import os
import re
import sys

CALL = re.compile(r"(?P<call>\w+)\((?P<args>.*)\)\s+= (?P<ret>-?\d+|\?)")
FIRST_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
FD_PATH = re.compile(r"^\d+<(.*)>")


def unquote(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1").decode("utf-8", "replace")


def logs(prefix):
    """{pid: the lines of its log}."""
    found = {}
    for path in glob.glob(glob.escape(prefix) + ".*"):
        pid = path[len(prefix) + 1:]
        if pid.isdigit():
            with open(path, errors="replace") as f:
                found[int(pid)] = f.read().splitlines()
    return found


def executed(prefix):
    """(path in the root, or None where it ran before the root was entered)
    of each program that a process started, in each process's order."""
    lines = logs(prefix)
    children = set()
    for pid in lines:
        for line in lines[pid]:
            m = CALL.match(line)
            if m and m["call"] in ("clone", "clone3", "fork", "vfork") and m["ret"].isdigit():
                children.add(int(m["ret"]))
    runs = []
    # Each process starts where its parent was when it was made.
    todo = [(pid, "/", False) for pid in sorted(set(lines) - children)]
    while todo:
        pid, cwd, inside = todo.pop()
        for line in lines.get(pid, []):
            m = CALL.match(line)
            if not m:
                continue
            call, args, ret = m["call"], m["args"], m["ret"]
            if call in ("clone", "clone3", "fork", "vfork") and ret.isdigit():
                todo.append((int(ret), cwd, inside))
            elif ret != "0":
                continue
            elif call == "chroot":
                inside = True
            elif call == "chdir":
                cwd = os.path.normpath(os.path.join(cwd, unquote(FIRST_STRING.search(args).group(1))))
            elif call == "fchdir":
                m = FD_PATH.match(args)
                if m:
                    cwd = m.group(1)
            elif call in ("execve", "execveat"):
                s = FIRST_STRING.search(args)
                if s:
                    path = os.path.normpath(os.path.join(cwd, unquote(s.group(1))))
                    runs.append(path if inside else None)
    return runs


def elf_class(path):
    """'32-bit', '64-bit', 'script' (with its interpreter's class), 'other' or 'gone'."""
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return "gone", None
    if head[:4] == b"\x7fELF":
        return {1: "32-bit", 2: "64-bit"}.get(head[4], "other"), None
    if head[:2] == b"#!":
        words = head[2:].split(b"\n")[0].split()
        return "script", words[0].decode() if words else None
    return "other", None


def check(prefix, root):
    counts = collections.Counter()
    wide, gone = collections.Counter(), collections.Counter()
    for path in executed(prefix):
        if path is None:
            continue
        kind, interpreter = elf_class(os.path.join(root, path.lstrip("/")))
        if kind == "script" and interpreter:
            counts["script"] += 1
            path, (kind, _) = interpreter, elf_class(os.path.join(root, interpreter.lstrip("/")))
        counts[kind] += 1
        if kind == "64-bit":
            wide[path] += 1
        elif kind == "gone":
            gone[os.path.basename(path)] += 1
    return counts, wide, gone


def main():
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} PREFIX ROOT")
    counts, wide, gone = check(sys.argv[1], sys.argv[2])
    print("programs run in the root: " + ", ".join(f"{n} {kind}" for kind, n in sorted(counts.items())))
    for path, n in sorted(wide.items()):
        print(f"64-bit: {path} ({n} times)")
    if gone:
        print("gone before the check: " + ", ".join(f"{name} ({n})" for name, n in sorted(gone.items())))
    if not counts["32-bit"]:
        sys.exit("no 32-bit program ran: the logs are not of a run in the root")
    sys.exit(1 if wide else 0)


if __name__ == "__main__":
    main()
