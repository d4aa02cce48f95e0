#!/usr/bin/env python3
"""The nodes that the installed tmpfiles.d file makes are exactly those of
Debian's MAKEDEV fd0 fd1, but for the autodetecting fd0 and fd1: the same
names, block type, numbers, owner, group and mode, no more and no fewer; and
those the installed udev rule makes where systemd does not run, for drives 0
to 3, those of MAKEDEV fd0 fd1 fd2 fd3.

  nodes_match_makedev.py installed BUILD   systemd-tmpfiles --root on a scratch root
  nodes_match_makedev.py rule BUILD        the rule's command, as udev runs it for
                                           fd0 to fd3, in a mount namespace of its own
  nodes_match_makedev.py postinst DEB      the .deb's postinst, in a mount namespace
                                           of its own, with and without systemd
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from bootimage import cache  # noqa: E402


def nodes(folder):
    """name -> (kind, major, minor, uid, gid, mode) of everything in FOLDER."""
    found = {}
    for name in sorted(os.listdir(folder)):
        s = os.lstat(os.path.join(folder, name))
        kind = "block" if stat.S_ISBLK(s.st_mode) else f"not a block node ({stat.filemode(s.st_mode)})"
        found[name] = (kind, os.major(s.st_rdev), os.minor(s.st_rdev), s.st_uid, s.st_gid, oct(s.st_mode & 0o7777))
    return found


def makedev_nodes(scratch, drives=("fd0", "fd1")):
    folder = os.path.join(scratch, "makedev-" + "-".join(drives))
    os.makedirs(folder)
    subprocess.run(["sh", cache.makedev(), *drives], cwd=folder, check=True)
    made = nodes(folder)
    for autodetecting in drives:  # devtmpfs makes these
        del made[autodetecting]
    return made


def compare(got, wanted, what):
    problems = []
    for name in sorted(set(got) | set(wanted)):
        if name not in got:
            problems.append(f"{what} does not make {name} {wanted[name]}")
        elif name not in wanted:
            problems.append(f"{what} makes {name} {got[name]}, which MAKEDEV does not")
        elif got[name] != wanted[name]:
            problems.append(f"{name}: {what} makes {got[name]}, MAKEDEV {wanted[name]}")
    for p in problems:
        print(p)
    print(f"{what}: {len(got)} nodes, " + ("as MAKEDEV makes them" if not problems else f"{len(problems)} problems"))
    return not problems


def installed(build, scratch):
    root = os.path.join(scratch, "root")
    subprocess.run(["cmake", "--install", build, "--prefix", os.path.join(root, "usr")], check=True,
                   stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "dev"))
    for f in ("group", "passwd"):  # so that root and floppy resolve
        shutil.copy(os.path.join("/etc", f), os.path.join(root, "etc", f))
    subprocess.run(["systemd-tmpfiles", f"--root={root}", "--create", "--prefix=/dev"], check=True)
    return compare(nodes(os.path.join(root, "dev")), makedev_nodes(scratch), "the installed tmpfiles.d file")


# Inside a mount namespace of its own, so that the host's /dev, /run and
# tmpfiles.d folders are never touched: a /dev of its own, this package's
# file alone in /usr/lib/tmpfiles.d, and /run/systemd/system where systemd is
# to be seen running. Prints what is in /dev afterwards.
NAMESPACE = """set -eu
deb=$1 systemd=$2 out=$3
mount -t tmpfs tmpfs /dev
mknod -m 666 /dev/null c 1 3
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /etc/tmpfiles.d
mount -t tmpfs tmpfs /usr/lib/tmpfiles.d
[ "$systemd" = yes ] && mkdir -p /run/systemd/system
tmp=$(mktemp -d)
dpkg-deb -x "$deb" "$tmp/data"
dpkg-deb -e "$deb" "$tmp/control"
cp "$tmp/data/usr/lib/tmpfiles.d/floppyfmt.conf" /usr/lib/tmpfiles.d/
"$tmp/control/postinst" configure
rm /dev/null
cp -a /dev/. "$out"
"""


def postinst(deb, scratch):
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    if " ./usr/lib/tmpfiles.d/floppyfmt.conf\n" not in listing:
        print(f"{deb} lacks ./usr/lib/tmpfiles.d/floppyfmt.conf")
        return False
    wanted = makedev_nodes(scratch)
    ok = True
    for systemd in ("yes", "no"):
        out = os.path.join(scratch, f"dev-{systemd}")
        os.makedirs(out)
        subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE, "sh", deb, systemd,
                        out], check=True)
        got = nodes(out)
        if systemd == "yes":
            ok &= compare(got, wanted, "the postinst where systemd runs")
        elif got:
            print(f"the postinst where systemd does not run makes {', '.join(sorted(got))}")
            ok = False
        else:
            print("the postinst where systemd does not run: nothing made")
    return ok


# The rule's command as udev runs it on a drive's event: udev's own
# substitutions made ($$ is $, %k the disk's name, %n its number), and
# /dev a tmpfs of a mount namespace of its own.
RULE_NAMESPACE = """set -eu
out=$1; shift
mount -t tmpfs tmpfs /dev
for disk in fd0 fd1 fd2 fd3; do
    command=$(printf '%s' "$1" | sed -e 's/[$][$]/$/g' -e "s/%k/$disk/g" -e "s/%n/${disk#fd}/g")
    sh -c "$command"
done
cp -a /dev/. "$out"
"""


def rule(build, scratch):
    """The udev rule's line that makes the nodes: only where systemd does not
    run, for the driver's drives 0 to 3, with the nodes of MAKEDEV."""
    with open(os.path.join(build, "60-floppyfmt.rules")) as f:
        lines = [line for line in f if "RUN+=" in line]
    if len(lines) != 1:
        print(f"the rule has {len(lines)} lines that run a command, not 1")
        return False
    keys = {k + ("!" if op == "!=" else ""): v
            for k, op, v in re.findall(r'(\w+)(==|!=)"([^"]*)"', lines[0].split("RUN+=")[0])}
    wanted_keys = {"ACTION": "add|change", "SUBSYSTEM": "block", "KERNEL": "fd[0-3]", "TEST!": "/run/systemd/system"}
    if keys != wanted_keys:
        print(f"the rule's line matches {keys}, not {wanted_keys}")
        return False
    m = re.search(r'RUN\+="/bin/sh -c \'(.*)\'"$', lines[0].strip())
    if not m:
        print(f"the rule's command is not a /bin/sh -c line: {lines[0].strip()}")
        return False
    out = os.path.join(scratch, "dev-rule")
    os.makedirs(out)
    subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", RULE_NAMESPACE, "sh", out,
                    m.group(1)], check=True)
    return compare(nodes(out), makedev_nodes(scratch, ("fd0", "fd1", "fd2", "fd3")), "the udev rule")


def main():
    if os.geteuid() != 0:
        print("making nodes needs root")
        return 77
    with tempfile.TemporaryDirectory() as scratch:
        ok = {"installed": installed, "rule": rule, "postinst": postinst}[sys.argv[1]](sys.argv[2], scratch)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
