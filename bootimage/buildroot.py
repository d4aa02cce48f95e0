"""The rescue media's build root: a Debian 12 i386 root, made with
mmdebstrap from the machine's own Debian archive, that holds every program
that writes a byte of the media and of the release (the compilers, the
amd64 cross compiler, musl for both, make, cmake, xorriso, python3 and its
lzma, kbd's loadkeys). The whole of the media's build runs in it, so that a
Debian 12 or 13 machine, amd64 or i386, makes the same bytes: an i386 root
runs natively on an i386 machine and on amd64 alike.

It is made once into the cache, in a folder named for the hash of what it
is made of (the suite, the architecture, the archive and its packages),
with the list of the packages it holds (name=version) beside it and, for
the builds in it, in its /etc.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile

from bootimage import cache
from bootimage import debian

SUITE = "bookworm"
ARCH = "i386"
VARIANT = "minbase"
# The media's build tools, each named, for the versions SOURCES.txt gives.
PACKAGES = ("gcc", "g++", "libc6-dev", "linux-libc-dev", "make", "cmake", "musl-tools", "musl-dev", "binutils",
            "flex", "bison", "bc", "perl", "xz-utils", "dpkg-dev", "patch", "python3", "xorriso", "mawk",
            "kbd")
# The release's amd64 package is built here too: Debian's cross compiler
# for amd64 and amd64's musl, a foreign architecture's files in the root.
FOREIGN = "amd64"
CROSS_PACKAGES = ("g++-x86-64-linux-gnu", "libc6-dev-amd64-cross", "linux-libc-dev-amd64-cross", "musl-dev:amd64")
# The mount points in the root: the source tree (read only), the cache,
# the folder the media are written to, and the media's floppyfmt build.
SOURCE, CACHE, OUT, BUILD = "/src", "/cache/floppyfmt-rescue", "/out", "/build"
# Where the builds in the root read what it is made of.
LIST = "/etc/floppyfmt-build-root"
# This machine's archive is a fixed snapshot whose Release files have
# expired; a user's live archive needs no such setting.
APT_OPTION = 'Acquire::Check-Valid-Until "false"'


def key():
    text = repr((SUITE, ARCH, VARIANT, debian.machine_archive(), sorted(PACKAGES), APT_OPTION, FOREIGN,
                 sorted(CROSS_PACKAGES)))
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def folder():
    return os.path.join(cache.CACHE, f"build-root-{SUITE}-{ARCH}-{key()}")


def cached():
    return os.path.exists(os.path.join(folder(), "ready"))


def lacking_tools():
    """The Debian packages the machine needs for the build root: mmdebstrap
    and arch-test to make it where it is not made yet, unshare and chroot
    to enter it."""
    tools = {"unshare": "util-linux", "chroot": "coreutils", "setarch": "util-linux"}
    if not cached():
        tools["mmdebstrap"] = "mmdebstrap"
        tools["arch-test"] = "arch-test"  # mmdebstrap's check of the foreign architecture
    return sorted({p for t, p in tools.items() if shutil.which(t) is None})


def make():
    """Returns the folder holding the root (root/) and its package list
    (packages), made once."""
    done = folder()
    if os.path.exists(os.path.join(done, "ready")):
        return done
    if os.geteuid() != 0:
        raise SystemExit("the rescue media are built in a chroot of their own build root: make them as root")
    lacking = lacking_tools()
    if lacking:
        raise SystemExit("the rescue media's build root needs: apt-get install " + " ".join(lacking)
                         + " (scripts/setup.sh installs them)")
    archive = debian.machine_archive()
    debian.log(f"making the rescue media's build root, Debian {SUITE} {ARCH} from {archive}, into {done}")
    os.makedirs(cache.CACHE, exist_ok=True)
    made = tempfile.mkdtemp(dir=cache.CACHE, prefix=f".{os.path.basename(done)}-")
    try:
        root = os.path.join(made, "root")
        got = subprocess.run(["mmdebstrap", "--quiet", f"--variant={VARIANT}", f"--architectures={ARCH},{FOREIGN}",
                              "--include=" + ",".join(PACKAGES + CROSS_PACKAGES), f"--aptopt={APT_OPTION}", SUITE,
                              root, archive],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if got.returncode:
            raise SystemExit(f"mmdebstrap could not make the build root (status {got.returncode}):\n"
                             + "\n".join(got.stdout.splitlines()[-30:]))
        listed = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f",
                                 "${Package}=${Version}\n"], capture_output=True, text=True, check=True).stdout
        packages = "".join(sorted(listed.splitlines(keepends=True)))
        for point in (SOURCE, CACHE, OUT, BUILD):
            os.makedirs(root + point, exist_ok=True)
        for path in (os.path.join(made, "packages"), root + LIST):
            with open(path, "w") as f:
                f.write(packages)
        debian.publish(made, done, f"{SUITE} {ARCH} {archive}\n")
    finally:
        shutil.rmtree(made, ignore_errors=True)
    return done


def packages():
    """{name: version} of the root the program runs in; SystemExit outside it."""
    if not os.path.exists(LIST):
        raise SystemExit("the rescue media are built in their build root alone (bootimage/buildroot.py): "
                         "rescue/make_image.py enters it")
    with open(LIST) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def identity():
    """A hash of the root the program runs in, for the builds' cache keys."""
    return hashlib.sha256(repr(sorted(packages().items())).encode()).hexdigest()[:16]


def inside():
    return os.path.exists(LIST) and os.path.realpath(cache.CACHE) == CACHE


def inner(path):
    """The path in the root, where run mounts the cache, of PATH under the machine's cache."""
    relative = os.path.relpath(path, cache.CACHE)
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        raise ValueError(f"{path} is not under the cache {cache.CACHE}")
    return os.path.normpath(os.path.join(CACHE, relative))


def run(root, command, source, out, build):
    """Runs COMMAND in ROOT (the build root's root/) as an i686 machine, with
    SOURCE, the cache, OUT and BUILD mounted at its SOURCE, CACHE, OUT and
    BUILD, in a mount namespace of its own and a clean environment."""
    for folder_ in (out, build):
        os.makedirs(folder_, exist_ok=True)
    mounts = f"""set -e
root={quoted(root)}
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount --bind {quoted(source)} "$root{SOURCE}"
mount -o remount,bind,ro "$root{SOURCE}"
mount --bind {quoted(cache.CACHE)} "$root{CACHE}"
mount --bind {quoted(out)} "$root{OUT}"
mount --bind {quoted(build)} "$root{BUILD}"
exec setarch i686 chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LC_ALL=C TZ=UTC \
    XDG_CACHE_HOME={os.path.dirname(CACHE)} PYTHONDONTWRITEBYTECODE=1 "$@"
"""
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", mounts, "sh"] + command)
    if done.returncode:
        raise SystemExit(f"the rescue media's build in {root} failed (status {done.returncode})")


def quoted(path):
    return "'" + path.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    print(make())
