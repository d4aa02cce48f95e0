"""The rescue media's own kernel: Linux from Debian 12's linux-source-6.1,
for any PC from a 486SX up, configured by tinyconfig and the fragment
rescue-kernel.config beside this file, with every driver it needs built in,
and with rescue-kernel.patch, which gives a PC of 4 MB its low memory and
the room to unpack the kernel.

It is built in the media's build root (buildroot.py), once, into
the media's cache (cache.py), in a folder named for the hash of all that goes
into it (the source package, the fragment, this file, the build root's
packages), and is reproducible: the build's time is the source
package's own date, its user and host fixed words, so that every build of
the same inputs makes the same bytes. Its build tools are the rescue
image's needs alone.
"""

import hashlib
import lzma
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import time

from bootimage import buildroot
from bootimage import cache
from bootimage import debian

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = "bookworm"
SOURCE = "linux-source-6.1"
FRAGMENT = os.path.join(HERE, "rescue-kernel.config")
PATCH = os.path.join(HERE, "rescue-kernel.patch")
TARBALL = {"linux-source.tar.xz": f"./usr/src/{SOURCE}.tar.xz"}
# The commands the kernel's build runs, and the Debian package of each.
TOOLS = {"make": "make", "gcc": "gcc", "ld": "binutils", "flex": "flex", "bison": "bison", "bc": "bc",
         "perl": "perl-base", "xz": "xz-utils",
         "patch": "patch"}
SETTING = re.compile(r"^(CONFIG_\w+)=(.*)$|^# (CONFIG_\w+) is not set$")


def lacking_tools():
    """The Debian packages of the build's commands that are not there."""
    return sorted({TOOLS[t] for t in TOOLS if shutil.which(t) is None})


def settings(text):
    """{CONFIG_NAME: value} of a configuration's text; "n" where it is not set."""
    out = {}
    for line in text.splitlines():
        m = SETTING.match(line.strip())
        if m:
            out[m.group(1) or m.group(3)] = m.group(2) if m.group(1) else "n"
    return out


def merged(base, fragment):
    """BASE's configuration with FRAGMENT's settings in place of its own, as
    merge_config.sh writes it for olddefconfig to complete."""
    wanted = settings(fragment)
    kept = [line for line in base.splitlines() if next(iter(settings(line)), None) not in wanted]
    added = [f"# {k} is not set" if v == "n" else f"{k}={v}" for k, v in wanted.items()]
    return "\n".join(kept + added) + "\n"


def dropped(fragment, final):
    """The fragment's settings that FINAL's configuration does not hold, as
    (name, wanted, got): olddefconfig drops a setting whose dependencies are
    not met, and that would be a kernel without what the fragment asks."""
    got = settings(final)
    return [(k, v, got.get(k, "n")) for k, v in settings(fragment).items() if got.get(k, "n") != v]


def fetch_source():
    """The folder holding linux-source.tar.xz and its packages line."""
    return cache.fetch(SOURCE, [SOURCE], TARBALL)


def inputs_hash(source):
    h = hashlib.sha256()
    for path in (os.path.join(source, "packages"), FRAGMENT, PATCH, os.path.abspath(__file__)):
        with open(path, "rb") as f:
            h.update(f.read())
    h.update(buildroot.identity().encode())  # the compiler and every other tool
    return h.hexdigest()[:16]


def source_date(tarball):
    """The source's own date: its tarball's top folder's, the newest of its
    files (Debian's patches), the same for every build of it."""
    with lzma.open(tarball) as raw, tarfile.open(fileobj=raw, mode="r|") as t:
        return int(next(iter(t)).mtime)


def make(tree, *goals, env=None):
    jobs = len(os.sched_getaffinity(0))
    done = subprocess.run(["make", "-s", f"-j{jobs}", "ARCH=i386", *goals], cwd=tree, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode:
        raise SystemExit(f"the rescue kernel's make {' '.join(goals)} failed in {tree}:\n{done.stderr[-3000:]}")


def configure(tree):
    """tinyconfig, the fragment on it, olddefconfig, and the check that the
    fragment's every setting held."""
    make(tree, "tinyconfig")
    config = os.path.join(tree, ".config")
    with open(config) as f:
        base = f.read()
    with open(FRAGMENT) as f:
        fragment = f.read()
    with open(config, "w") as f:
        f.write(merged(base, fragment))
    make(tree, "olddefconfig")
    with open(config) as f:
        final = f.read()
    lost = dropped(fragment, final)
    if lost:
        raise SystemExit(f"the rescue kernel's configuration lost what {FRAGMENT} sets (a dependency it lacks?): "
                         + "; ".join(f"{k}={v} became {g}" for k, v, g in lost))
    return final


def build(source):
    """Returns the folder holding bzImage, config (the whole configuration
    it was built with) and packages (the Debian package of its source),
    building it from SOURCE (fetch_source's folder) the first time."""
    folder = os.path.join(cache.CACHE, f"rescue-kernel-{inputs_hash(source)}")
    if os.path.exists(os.path.join(folder, "ready")):
        return folder
    lacking = lacking_tools()
    if lacking:
        raise SystemExit("the build root lacks the rescue kernel's " + " ".join(lacking)
                         + ": add them to bootimage/buildroot.py's PACKAGES")
    tarball = os.path.join(source, "linux-source.tar.xz")
    epoch = source_date(tarball)
    debian.log(f"building the rescue kernel from {SOURCE} into {folder}")
    started = time.monotonic()
    made = tempfile.mkdtemp(dir=cache.CACHE, prefix=".rescue-kernel-")
    out = None
    try:
        subprocess.run(["tar", "-xf", tarball, "-C", made, "--strip-components=1"], check=True)
        tree = made
        with open(PATCH) as f:
            patched = subprocess.run(["patch", "-p1", "--forward", "--no-backup-if-mismatch"], cwd=tree, stdin=f,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if patched.returncode:
            raise SystemExit(f"{PATCH} does not apply to {SOURCE}:\n{patched.stdout}")
        final = configure(tree)
        env = dict(os.environ, KBUILD_BUILD_TIMESTAMP=time.strftime("%a %b %d %H:%M:%S UTC %Y", time.gmtime(epoch)),
                   KBUILD_BUILD_USER="floppyfmt", KBUILD_BUILD_HOST="rescue", KBUILD_BUILD_VERSION="1",
                   LC_ALL="C", TZ="UTC")
        make(tree, "bzImage", env=env)
        out = tempfile.mkdtemp(dir=cache.CACHE, prefix=".rescue-kernel-out-")
        shutil.copyfile(os.path.join(tree, "arch/x86/boot/bzImage"), os.path.join(out, "bzImage"))
        with open(os.path.join(out, "config"), "w") as f:
            f.write(final)
        shutil.copyfile(os.path.join(source, "packages"), os.path.join(out, "packages"))
        debian.publish(out, folder, f"{SOURCE} {SUITE} built in {time.monotonic() - started:.0f} s\n")
    finally:
        shutil.rmtree(made, ignore_errors=True)
        if out:
            shutil.rmtree(out, ignore_errors=True)
    return folder
