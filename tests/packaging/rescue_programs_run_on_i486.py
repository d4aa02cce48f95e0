#!/usr/bin/env python3
"""rescue_programs_run_on_i486.py I386_STATIC_BUILD SOURCE_DIR: every
program in the rescue image's initramfs runs as an i486 runs it
(qemu-i386-static -cpu 486), each busybox applet with a call of its own
and its exact result. A program or applet on the media that no call here
runs fails the test, as does one built for a later CPU (an i686's cmov
traps on the 486)."""

import lzma
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bootimage import keymaps  # noqa: E402

# The applets that act on the machine itself run only their usage, and
# that in a namespace of their own, where a reboot ends nothing but it.
MACHINE = ("halt", "poweroff", "reboot", "init")
# (applet and arguments, standard input (text or bytes), expected standard
# output, status); the calls run in a folder holding "a" ("one\ntwo\n").
APPLETS = [
    (["sh", "-c", 'x=2; echo $((x * 3)) "${x}"'], "", "6 2\n", 0),
    (["ash", "-c", "alias l=echo; command -v l; test 1 = 2 || echo no"], "", "alias l='echo'\nno\n", 0),
    (["echo", "-n", "a"], "", "a", 0),
    (["printf", "%s-%d\\n", "a", "5"], "", "a-5\n", 0),
    (["cat", "a"], "", "one\ntwo\n", 0),
    (["more", "a"], "", "one\ntwo\n", 0),
    (["sed", "s/o/0/g"], "foo\n", "f00\n", 0),
    (["grep", "-c", "o"], "one\nx\ntwo\n", "2\n", 0),
    (["head", "-n", "1", "a"], "", "one\n", 0),
    (["tail", "-n", "1", "a"], "", "two\n", 0),
    (["seq", "3"], "", "1\n2\n3\n", 0),
    (["wc", "-l", "a"], "", "2 a\n", 0),
    (["uname", "-s"], "", "Linux\n", 0),
    (["test", "-f", "a"], "", "", 0),
    (["[", "1", "=", "2", "]"], "", "", 1),
    (["true"], "", "", 0),
    (["false"], "", "", 1),
    (["pwd"], "", None, 0),
    (["ls", "a"], "", "a\n", 0),
    (["mkdir", "d"], "", "", 0),
    (["cp", "a", "d/b"], "", "", 0),
    (["mv", "d/b", "d/c"], "", "", 0),
    (["ln", "-s", "a", "l"], "", "", 0),
    (["chmod", "600", "d/c"], "", "", 0),
    (["chown", "0:0", "d/c"], "", "", 0),
    (["mknod", "n", "b", "2", "28"], "", "", 0),
    (["dd", "if=a", "of=e", "bs=4", "count=1", "status=none"], "", "", 0),
    (["cmp", "a", "d/c"], "", "", 0),
    (["cmp", "-s", "a", "e"], "", "", 1),
    (["rm", "e"], "", "", 0),
    (["sync"], "", "", 0),
    (["sleep", "0"], "", "", 0),
    (["df", "."], "", None, 0),
    (["free"], "", None, 0),
    (["clear"], "", "\x1b[H\x1b[J", 0),
    (["mount"], "", None, 0),
    (["umount", "/nonexistent"], "", "", 1),
    (["insmod", "/nonexistent.ko"], "", "", 254),
    (["dmesg", "-s", "16"], "", None, 0),
    # As init.sh runs it on a floppy's node: it opens the file, finds no terminal.
    (["stty", "-F", "a"], "", "", 1),
    # keyboard's: with no console here, or no map on its input, it ends before it loads a key.
    (["loadkmap"], "", "", 1),
    (["unlzma", "-c"], keymaps.packed(b"one\ntwo\n"), "one\ntwo\n", 0),
] + [([a, "--help"], "", "", 0) for a in MACHINE]
# What each call leaves in the folder, checked after all have run.
LEFT = {"d/c": "one\ntwo\n", "l": "one\ntwo\n"}
NODE = (2, 28)  # mknod's


def cpio_files(data):
    """{path: (mode, bytes)} of an uncompressed newc archive."""
    files, at = {}, 0
    while data[at:at + 6] == b"070701":
        fields = [int(data[at + 6 + 8 * n:at + 14 + 8 * n], 16) for n in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        name = data[at + 110:at + 110 + name_size - 1].decode()
        at = (at + 110 + name_size + 3) & ~3
        if name == "TRAILER!!!":
            break
        files[name] = (mode, data[at:at + size])
        at = (at + size + 3) & ~3
    return files


def initramfs(build, source, work):
    iso = os.path.join(work, "rescue.iso")
    subprocess.run([sys.executable, os.path.join(source, "rescue", "make_image.py"), "--build",
                    os.path.join(build, "rescue-floppyfmt"), "--version", "1.0.0", "--epoch", "1700000000", "--out",
                    iso, "--floppy", os.path.join(work, "rescue.img")],
                   check=True, stdout=subprocess.DEVNULL)
    initrd = os.path.join(work, "initrd")
    subprocess.run(["xorriso", "-osirrox", "on", "-indev", iso, "-extract", "/initrd", initrd], check=True,
                   capture_output=True)
    with open(initrd, "rb") as f:
        return cpio_files(lzma.decompress(f.read()))


def is_program(data):
    """An ELF executable (a kernel module is an ELF too, of type REL)."""
    return data[:4] == b"\x7fELF" and int.from_bytes(data[16:18], "little") in (2, 3)


def guest_base():
    """qemu-i386-static's options for where the guest's memory lies. An i386
    machine's emulator is itself a program at 0x08048000, where busybox and
    mkfs.fat load too, and without an offset it dies of the overlap."""
    with open(shutil.which("qemu-i386-static"), "rb") as f:
        elf_class = f.read(5)[4]
    return ["-B", "0x40000000"] if elf_class == 1 else []


def on_i486(program, args, cwd, stdin="", namespace=False):
    command = ["qemu-i386-static", *guest_base(), "-cpu", "486", program] + args
    if namespace:
        # A reboot in a process namespace of its own ends that namespace
        # alone. Root needs no user namespace for it, and gets none in a
        # chroot (a fresh machine's of scripts/fresh-machine.sh).
        own = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
        command = ["unshare", *own, "--pid", "--fork"] + command
    return subprocess.run(command, cwd=cwd, input=stdin if isinstance(stdin, bytes) else stdin.encode(),
                          capture_output=True)


def busybox_problems(busybox, work):
    out = []
    listed = on_i486(busybox, ["--list"], work)
    applets = listed.stdout.decode().split()
    if listed.returncode or not applets:
        return [f"busybox --list: status {listed.returncode}, {listed.stderr.decode().strip()!r}"]
    called = {args[0] for args, _, _, _ in APPLETS}
    out += [f"busybox's applet {a} is run by no call here" for a in sorted(set(applets) - called)]
    out += [f"busybox has no applet {a}, which a call here runs" for a in sorted(called - set(applets))]
    folder = os.path.join(work, "calls")
    os.makedirs(folder)
    with open(os.path.join(folder, "a"), "w") as f:
        f.write("one\ntwo\n")
    for args, stdin, stdout, status in APPLETS:
        if args[0] not in applets:
            continue
        got = on_i486(busybox, args, folder, stdin, namespace=args[0] in MACHINE)
        if got.returncode != status or (stdout is not None and got.stdout.decode() != stdout):
            out.append(f"busybox {' '.join(args)}: status {got.returncode}, stdout {got.stdout.decode()!r}, stderr "
                       f"{got.stderr.decode().strip()[:200]!r}; expected status {status}, stdout {stdout!r}")
    for name, text in LEFT.items():
        path = os.path.join(folder, name)
        if not os.path.exists(path) or open(path).read() != text:
            out.append(f"the calls left no {name} holding {text!r}")
    node = os.path.join(folder, "n")
    if not os.path.exists(node) or (os.major(os.stat(node).st_rdev), os.minor(os.stat(node).st_rdev)) != NODE:
        out.append(f"mknod made no block node {NODE}")
    return out


def mkfs_problems(mkfs, work):
    disk = os.path.join(work, "fat.img")
    got = on_i486(mkfs, ["-C", disk, "1440"], work)
    if got.returncode or got.stdout.decode() != "mkfs.fat 4.2 (2021-01-31)\n" or got.stderr:
        return [f"mkfs.fat -C: status {got.returncode}, {got.stdout.decode()!r}, {got.stderr.decode()!r}"]
    fsck = subprocess.run(["fsck.fat", "-n", disk], capture_output=True, text=True)
    with open(disk, "rb") as f:
        kind = f.read(62)[54:62]
    if fsck.returncode or kind != b"FAT12   ":
        return [f"mkfs.fat's 1.44 MB disk: {kind!r}, fsck.fat -n: {fsck.returncode} {fsck.stdout}"]
    return []


def floppyfmt_problems(floppyfmt, work):
    got = on_i486(floppyfmt, ["/dev/null"], work)
    if got.returncode != 1 or got.stderr != b"/dev/null: not a floppy device\n":
        return [f"floppyfmt /dev/null: status {got.returncode}, stderr {got.stderr!r}"]
    return []


CHECKS = {"/bin/busybox": busybox_problems, "/sbin/mkfs.fat": mkfs_problems, "/bin/floppyfmt": floppyfmt_problems}


def main():
    build, source = sys.argv[1:3]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        files = initramfs(build, source, work)
        programs = sorted("/" + name for name, (mode, data) in files.items() if mode & 0o170000 == 0o100000
                          and is_program(data))
        problems += [f"{p}: a program on the media that no check runs" for p in programs if p not in CHECKS]
        problems += [f"{p}: not on the media" for p in CHECKS if p not in programs]
        for path in programs:
            if path in CHECKS:
                local = os.path.join(work, os.path.basename(path))
                with open(local, "wb") as f:
                    f.write(files[path.lstrip("/")][1])
                os.chmod(local, 0o755)
                problems += [f"{path}: {p}" for p in CHECKS[path](local, work)]
    for p in problems:
        print(p)
    if not problems:
        print(f"every program of the rescue image runs on an i486: {', '.join(programs)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
