"""The rig's Debian archive: the suites its guests come from, the machine's
own through its own apt and the others through a private apt under the
rig's cache ~/.cache/floppyfmt-vm, and the guests' kernels, busybox and
MAKEDEV fetched from them once into that cache. MAKEDEV comes from Debian
12 on every machine: Debian 13 has no makedev."""

import fnmatch
import functools
import lzma
import os
import re
import subprocess
import tempfile

from bootimage import debian

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "floppyfmt-vm")
# The suites the private apt reads, every one at each update: one list for
# all its users, so that none of them makes it read the others' again.
SUITES = ("bullseye", "bookworm", "trixie", "sid")
# makedev is an "all" package, which Debian 13 no longer has.
MAKEDEV_SUITE = "bookworm"
REFRESH = "python3 tests/vm/vmtest.py fetch --refresh"
log = debian.log


def apt_lock():
    """The lock that holds the cache's apt-get to one at a time."""
    return os.path.join(CACHE, ".apt-lock")


def machine_suite():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""


def suites_without_lists(folder, suites, archs):
    """Those of SUITES of which FOLDER lacks the package list of one of ARCHS
    (an update that failed part way leaves the others)."""
    return [s for s in suites if not set(archs) <= set(debian.package_lists(folder, s).values())]


def architectures():
    out = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.split()
    return out + subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                                text=True).stdout.split()


def private_suites():
    """The suites that come through the private apt: all but the machine's own."""
    return sorted(set(SUITES) - {machine_suite()})


@functools.lru_cache(maxsize=None)
def private_apt():
    """Options for apt-get and apt-cache that read only the rig's own sources and lists."""
    root = os.path.join(CACHE, "apt")
    suites = private_suites()
    options = debian.own_apt(root, "".join(
        f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {debian.machine_archive()} {s} main\n"
        for s in suites))
    lists = os.path.join(root, "lists")
    missing = suites_without_lists(lists, suites, architectures())
    if missing:
        log(f"reading the package lists of {', '.join(suites)} into {root} ({', '.join(missing)} missing)")
        update(options, f"the suites of {os.path.join(root, 'sources.list')}")
        missing = suites_without_lists(lists, suites, architectures())
        if missing:
            raise SystemExit(f"apt-get update read no package lists of {', '.join(missing)} into {lists} "
                             f"from {debian.machine_archive()}: is each suite in the archive? {REFRESH}")
    return options


def update(options, sources):
    if not debian.update(options, apt_lock()):
        raise SystemExit(f"apt-get update failed for {sources}; once the archive answers: {REFRESH}")


def apt_options(suite):
    """apt's options for SUITE: the machine's own apt for its own suite, else the rig's private one."""
    return [] if suite == machine_suite() else private_apt()


def apt_name(package, suite):
    """PACKAGE of SUITE as apt_options(SUITE)'s apt names it."""
    return package if suite == machine_suite() else f"{package}/{suite}"


def lists_folder(options):
    out = subprocess.run(["apt-config"] + options + ["shell", "LISTS", "Dir::State::lists/d"], capture_output=True,
                         text=True).stdout
    m = re.match(r"LISTS='(.*)'", out.strip())
    return m.group(1) if m else "/var/lib/apt/lists"


def not_found(what, suite, options):
    """What to tell where apt finds no WHAT in SUITE: the lists it read and what to do."""
    folder = lists_folder(options)
    read = debian.package_lists(folder, suite)
    source = "the machine's own apt" if not options else "the private apt"
    return (f"no {what} found in {suite} through {source}: it read "
            + (", ".join(read) if read else f"no package list of {suite}") + f" in {folder}; "
            f"to read the lists again: {REFRESH}")


def download(packages, options, into, suite):
    """Downloads PACKAGES of SUITE into INTO; returns the .deb files."""
    debs = debian.download(packages, options, into, apt_lock())
    if debs is None:
        raise SystemExit(not_found(" ".join(packages), suite, options))
    return debs


def ensure_lists(archs):
    """The machine's own package lists of each of ARCHS: the kernels and
    busybox of an architecture the machine is not (i386 on amd64, amd64 on
    i386) come as foreign packages."""
    native, *present = architectures()
    foreign = sorted(set(archs) - {native})
    for arch in foreign:
        if arch not in present:
            subprocess.run(["dpkg", "--add-architecture", arch], check=True)
    if suites_without_lists(lists_folder([]), [machine_suite()], foreign):
        update([], "the machine's own apt sources")


def depends_on(package, options, prefix="linux-image-"):
    out = subprocess.run(["apt-cache"] + options + ["depends", package], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s+Depends: (" + re.escape(prefix) + r"\S+)", line)
        if m:
            return m.group(1)
    return None


# What the guest takes from a kernel's packages: the kernel, the floppy
# driver, and the modules a FAT file system on a floppy needs, where they are
# modules (the code pages may be built in).
MEMBERS = {"vmlinuz": "*/vmlinuz*", "floppy.ko": "*/drivers/block/floppy.ko*", "fat.ko": "*/fs/fat/fat.ko*",
           "vfat.ko": "*/fs/fat/vfat.ko*", "nls_cp437.ko": "*/fs/nls/nls_cp437.ko*",
           "nls_utf8.ko": "*/fs/nls/nls_utf8.ko*", "nls_ascii.ko": "*/fs/nls/nls_ascii.ko*"}
REQUIRED = ("vmlinuz", "floppy.ko", "fat.ko", "vfat.ko")
FS_MODULES = ("fat.ko", "vfat.ko", "nls_cp437.ko", "nls_utf8.ko", "nls_ascii.ko")


def ready(folder):
    """Whether FOLDER holds what MEMBERS asks for: its "members" file,
    written last, names them, so that a folder fetched for fewer is fetched
    again."""
    path = os.path.join(folder, "members")
    if not os.path.exists(path):
        return False
    with open(path) as f:
        return f.read() == " ".join(sorted(MEMBERS)) + "\n"


@functools.lru_cache(maxsize=None)
def fetch_kernel(suite, package, refresh=False):
    """Returns the folder holding vmlinuz, floppy.ko, the FAT modules,
    release, and packages (the Debian packages they came from) for the
    kernel that PACKAGE of SUITE names.

    The kernel package a suite's meta package names is looked up once and
    kept; REFRESH looks it up again in freshly read package lists."""
    name, arch = package.split(":")
    resolved = os.path.join(CACHE, "resolved", f"{suite}-{name.removeprefix('linux-image-')}")
    if not refresh and os.path.exists(resolved):
        folder = os.path.join(CACHE, open(resolved).read().strip())
        if ready(folder):
            return folder
    ensure_lists([arch])
    options = apt_options(suite)
    if refresh:
        update(options, "the private apt" if options else "the machine's own apt sources")
    image = depends_on(apt_name(package, suite), options)
    if image is None:
        raise SystemExit(not_found(f"kernel package for {package}", suite, options))
    folder = os.path.join(CACHE, image.replace(":", "_"))
    if ready(folder):
        remember(resolved, image)
        return folder
    release = image.split(":")[0][len("linux-image-"):]
    log(f"fetching {image} ({suite}) into {folder}")
    found, packages = {}, ""
    with tempfile.TemporaryDirectory() as tmp:
        debs = download([image], options, tmp, suite)
        for _ in range(2):
            for deb in debs:
                took = False
                for member, data in debian.deb_members(deb, list(MEMBERS.values())):
                    if member.endswith(".xz"):
                        data = lzma.decompress(data)  # busybox's insmod takes the plain module
                    found.update((key, data) for key, pattern in MEMBERS.items() if fnmatch.fnmatch(member, pattern))
                    took = True
                if took:
                    packages += debian.control_fields(deb)
            if all(key in found for key in REQUIRED):
                break
            # Newer kernels keep the image and the modules in packages of their own.
            more = tempfile.mkdtemp(dir=tmp)
            debs = download([f"linux-binary-{release}", f"linux-modules-{release}"], options, more, suite)
    for key in REQUIRED:
        if key not in found:
            raise SystemExit(f"{key} not found in the packages of {image}")
    os.makedirs(folder, exist_ok=True)
    for key, data in found.items():
        with open(os.path.join(folder, key), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "release"), "w") as f:
        f.write(release + "\n")
    with open(os.path.join(folder, "packages"), "w") as f:
        f.write(packages)
    with open(os.path.join(folder, "members"), "w") as f:  # written last: the folder is ready
        f.write(" ".join(sorted(MEMBERS)) + "\n")
    remember(resolved, image)
    return folder


def remember(path, image):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(image.replace(":", "_") + "\n")


def fetch_files(folder, downloads, wanted):
    """Returns FOLDER holding the files WANTED (name: the pattern of the
    package member that gives it) of DOWNLOADS ((package, suite) each),
    fetched once."""
    if os.path.exists(os.path.join(folder, "ready")):
        return folder
    return debian.fetch_files(folder, [(apt_name(p, s), apt_options(s), not_found(p, s, apt_options(s)))
                                       for p, s in downloads],
                              wanted, apt_lock(), "".join(f"{p} {s}\n" for p, s in downloads))


MAKEDEV = {"MAKEDEV": "./sbin/MAKEDEV"}
BUSYBOX = {"busybox": "./*bin/busybox"}
