"""Debian's kernels and the guest's userland (busybox, MAKEDEV), looked up and
fetched once into the rig's cache.

Suites other than the machine's own come through a private apt
configuration under the cache: its own sources list (the machine's own
Debian archive and keyring), lists and package cache. The machine's own apt
sources are never changed.
"""

import fnmatch
import functools
import io
import lzma
import os
import re
import shutil
import subprocess
import tarfile
import tempfile

import tables

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "floppyfmt-vm")
KERNELS = tables.read_kernels()


def log(*words):
    print(*words, flush=True)


def machine_suite():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""


def machine_archive():
    """The Debian archive that the machine's own apt sources name."""
    texts = []
    for path in ["/etc/apt/sources.list"] + sorted(
            os.path.join("/etc/apt/sources.list.d", f) for f in os.listdir("/etc/apt/sources.list.d")
            if f.endswith((".list", ".sources"))):
        if os.path.exists(path):
            with open(path) as f:
                texts.append(f.read())
    for text in texts:
        for uri in re.findall(r"^\s*(?:URIs:\s*|deb\s+(?:\[[^]]*\]\s+)?)(\S+)", text, re.M):
            if uri.rstrip("/").endswith("/debian"):
                return uri.rstrip("/")
    raise SystemExit("no Debian archive found in the machine's apt sources")


@functools.lru_cache(maxsize=None)
def private_apt():
    """Options for apt-get and apt-cache that read only the rig's own sources and lists."""
    root = os.path.join(CACHE, "apt")
    lists, cache = os.path.join(root, "lists"), os.path.join(root, "cache")
    for d in (os.path.join(lists, "partial"), os.path.join(cache, "archives", "partial")):
        os.makedirs(d, exist_ok=True)
    sources = os.path.join(root, "sources.list")
    suites = sorted({k["suite"] for k in KERNELS.values()} - {machine_suite()})
    text = "".join(f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {machine_archive()} {s} main\n"
                   for s in suites)
    if not os.path.exists(sources) or open(sources).read() != text:
        with open(sources, "w") as f:
            f.write(text)
        for f in os.listdir(lists):
            if f != "partial" and f != "lock":
                os.remove(os.path.join(lists, f))
    options = ["-o", f"Dir::Etc::SourceList={sources}", "-o", "Dir::Etc::SourceParts=-",
               "-o", f"Dir::State::Lists={lists}", "-o", f"Dir::Cache={cache}",
               "-o", "APT::Sandbox::User=root"]  # the cache folder is root's own
    if not any("_Packages" in f for f in os.listdir(lists)):
        log(f"reading the package lists of {', '.join(suites)} into {root}")
        subprocess.run(["apt-get", "-q"] + options + ["update"], check=True, stdout=subprocess.DEVNULL)
    return options


def ensure_i386_lists():
    if "i386" not in subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                                    text=True).stdout.split():
        subprocess.run(["dpkg", "--add-architecture", "i386"], check=True)
    if depends_on("linux-image-686:i386", []) is None:
        subprocess.run(["apt-get", "update", "-q"], check=True, stdout=subprocess.DEVNULL)


def depends_on(package, options, prefix="linux-image-"):
    out = subprocess.run(["apt-cache"] + options + ["depends", package], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s+Depends: (" + re.escape(prefix) + r"\S+)", line)
        if m:
            return m.group(1)
    return None


def apt_download(packages, options, into):
    os.chmod(into, 0o777)  # apt's sandbox user writes the download here
    subprocess.run(["apt-get", "download", "-q"] + options + packages, cwd=into, check=True,
                   stdout=subprocess.DEVNULL)
    return [os.path.join(into, f) for f in sorted(os.listdir(into)) if f.endswith(".deb")]


def deb_members(deb, wanted):
    """Yields (name, data) of the members of DEB's data whose names match one of WANTED."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        for member in t:
            if member.isfile() and any(fnmatch.fnmatch(member.name, w) for w in wanted):
                yield member.name, t.extractfile(member).read()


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
def fetch_kernel(name, refresh=False):
    """Returns the folder holding vmlinuz, floppy.ko, the FAT modules and
    release for kernel NAME.

    The kernel package a suite's meta package names is looked up once and
    kept; REFRESH looks it up again in freshly read package lists."""
    kernel = KERNELS[name]
    resolved = os.path.join(CACHE, "resolved", name)
    if not refresh and os.path.exists(resolved):
        folder = os.path.join(CACHE, open(resolved).read().strip())
        if ready(folder):
            return folder
    ensure_i386_lists()
    own = kernel["suite"] == machine_suite()
    if refresh:
        subprocess.run(["apt-get", "-q"] + ([] if own else private_apt()) + ["update"], check=True,
                       stdout=subprocess.DEVNULL)
    options = [] if own else private_apt()
    image = depends_on(kernel["package"] if own else f"{kernel['package']}/{kernel['suite']}", options)
    if image is None:
        raise SystemExit(f"no kernel package found for {kernel['package']} in {kernel['suite']}")
    folder = os.path.join(CACHE, image.replace(":", "_"))
    if ready(folder):
        remember(resolved, image)
        return folder
    release = image.split(":")[0][len("linux-image-"):]
    log(f"fetching {image} ({kernel['suite']}) into {folder}")
    found = {}
    with tempfile.TemporaryDirectory() as tmp:
        debs = apt_download([image], options, tmp)
        for _ in range(2):
            for deb in debs:
                for member, data in deb_members(deb, list(MEMBERS.values())):
                    if member.endswith(".xz"):
                        data = lzma.decompress(data)  # busybox's insmod takes the plain module
                    found.update((key, data) for key, pattern in MEMBERS.items() if fnmatch.fnmatch(member, pattern))
            if all(key in found for key in REQUIRED):
                break
            # Newer kernels keep the image and the modules in packages of their own.
            more = tempfile.mkdtemp(dir=tmp)
            debs = apt_download([f"linux-binary-{release}", f"linux-modules-{release}"], options, more)
    for key in REQUIRED:
        if key not in found:
            raise SystemExit(f"{key} not found in the packages of {image}")
    os.makedirs(folder, exist_ok=True)
    for key, data in found.items():
        with open(os.path.join(folder, key), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "release"), "w") as f:
        f.write(release + "\n")
    with open(os.path.join(folder, "members"), "w") as f:  # written last: the folder is ready
        f.write(" ".join(sorted(MEMBERS)) + "\n")
    remember(resolved, image)
    return folder


def remember(path, image):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(image.replace(":", "_") + "\n")


def kernel_release(name):
    with open(os.path.join(fetch_kernel(name), "release")) as f:
        return f.read().strip()


@functools.lru_cache(maxsize=None)
def fetch_userland(arch):
    """Returns the folder holding busybox for ARCH and Debian's MAKEDEV, from the machine's own suite."""
    folder = os.path.join(CACHE, f"userland-{arch}")
    if os.path.exists(os.path.join(folder, "ready")):
        return folder
    ensure_i386_lists()
    log(f"fetching busybox-static:{arch} and makedev into {folder}")
    os.makedirs(CACHE, exist_ok=True)
    # Made aside and renamed into place, so that two fetches at once (the
    # suite and a package test, say) never see a folder half written.
    made = tempfile.mkdtemp(dir=CACHE, prefix=f".userland-{arch}-")
    with tempfile.TemporaryDirectory() as tmp:
        for deb in apt_download([f"busybox-static:{arch}", "makedev"], [], tmp):
            for member, data in deb_members(deb, ["./bin/busybox", "./usr/bin/busybox", "./sbin/MAKEDEV"]):
                with open(os.path.join(made, os.path.basename(member)), "wb") as f:
                    f.write(data)
    for key in ("busybox", "MAKEDEV"):
        if not os.path.exists(os.path.join(made, key)):
            raise SystemExit(f"{key} not found in Debian's packages")
    open(os.path.join(made, "ready"), "w").close()
    os.chmod(made, 0o755)
    try:
        os.rename(made, folder)
    except OSError:  # another fetch got there first
        shutil.rmtree(made, ignore_errors=True)
    return folder
