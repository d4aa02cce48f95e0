"""Debian's own packages, fetched once into a cache that the VM rig and the
rescue image share: kernels, busybox, MAKEDEV and isolinux.

Suites other than the machine's own come through a private apt
configuration under the cache: its own sources list (the machine's own
Debian archive and keyring), lists and package cache. The machine's own apt
sources are never changed. MAKEDEV comes from Debian 12 on every machine:
Debian 13 has no makedev.
"""

import contextlib
import fcntl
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

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "floppyfmt-vm")
# The suites the private apt reads, every one at each update: one list for
# all its users, so that none of them makes it read the others' again.
SUITES = ("bullseye", "bookworm", "trixie", "sid")
# makedev is an "all" package, which Debian 13 no longer has.
MAKEDEV_SUITE = "bookworm"
REFRESH = "python3 tests/vm/vmtest.py fetch --refresh"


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


def package_lists(folder, suite):
    """{name: architecture} of the package lists of SUITE in the apt lists folder FOLDER."""
    names = os.listdir(folder) if os.path.isdir(folder) else []
    pattern = re.compile(rf".*_dists_{re.escape(suite)}_.+_binary-([^_]+)_Packages(\.(lz4|gz|xz|bz2|zst|lzma))?")
    return {n: m.group(1) for n in sorted(names) for m in [pattern.fullmatch(n)] if m}


def suites_without_lists(folder, suites, archs):
    """Those of SUITES of which FOLDER lacks the package list of one of ARCHS
    (an update that failed part way leaves the others)."""
    return [s for s in suites if not set(archs) <= set(package_lists(folder, s).values())]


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
    lists, cache = os.path.join(root, "lists"), os.path.join(root, "cache")
    for d in (os.path.join(lists, "partial"), os.path.join(cache, "archives", "partial")):
        os.makedirs(d, exist_ok=True)
    sources = os.path.join(root, "sources.list")
    suites = private_suites()
    text = "".join(f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {machine_archive()} {s} main\n"
                   for s in suites)
    written = None
    if os.path.exists(sources):
        with open(sources) as f:
            written = f.read()
    if written != text:
        with open(sources, "w") as f:
            f.write(text)
        for f in os.listdir(lists):
            path = os.path.join(lists, f)
            if f in ("partial", "lock"):
                continue
            # apt 3.0 (Debian 13) keeps a folder there too (auxfiles).
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
    options = ["-o", f"Dir::Etc::SourceList={sources}", "-o", "Dir::Etc::SourceParts=-",
               "-o", f"Dir::State::Lists={lists}", "-o", f"Dir::Cache={cache}",
               "-o", "APT::Sandbox::User=root"]  # the cache folder is root's own
    missing = suites_without_lists(lists, suites, architectures())
    if missing:
        log(f"reading the package lists of {', '.join(suites)} into {root} ({', '.join(missing)} missing)")
        update(options, f"the suites of {sources}")
        missing = suites_without_lists(lists, suites, architectures())
        if missing:
            raise SystemExit(f"apt-get update read no package lists of {', '.join(missing)} into {lists} "
                             f"from {machine_archive()}: is each suite in the archive? {REFRESH}")
    return options


@contextlib.contextmanager
def locked(name):
    """Holds the cache's lock NAME: one holder at a time, the others wait."""
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, f".{name}-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def apt_run(command, **kwargs):
    """subprocess.run for an apt-get of the cache's own configurations, one at
    a time: apt stops at once on a lock that another fetch holds (two tests
    making the rescue media side by side on a fresh machine), it never waits."""
    with locked("apt"):
        return subprocess.run(command, **kwargs)


def update(options, sources):
    if apt_run(["apt-get", "-q"] + options + ["update"], stdout=subprocess.DEVNULL).returncode:
        raise SystemExit(f"apt-get update failed for {sources}; once the archive answers: {REFRESH}")


# The rescue media's packages and sources: Debian 12's main suite alone,
# for i386, whatever the machine is and whatever updates its own apt reads.
MEDIA_SUITE, MEDIA_ARCH = "bookworm", "i386"


@functools.lru_cache(maxsize=None)
def media_apt():
    """Options for apt-get and apt-cache that read only MEDIA_SUITE's main
    packages of MEDIA_ARCH and its sources, from the machine's archive,
    with lists of their own under the cache: every machine takes the same
    versions into the media."""
    root = os.path.join(CACHE, "apt-media")
    lists, cache = os.path.join(root, "lists"), os.path.join(root, "cache")
    for d in (os.path.join(lists, "partial"), os.path.join(cache, "archives", "partial")):
        os.makedirs(d, exist_ok=True)
    # A package status of its own, empty: a package the machine has
    # installed (Debian 13's newer isolinux) is then no candidate, which
    # none of these lists would offer for download.
    status = os.path.join(root, "status")
    if not os.path.exists(status):
        open(status, "w").close()
    sources = os.path.join(root, "sources.list")
    text = "".join(f"{kind} [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {machine_archive()} "
                   f"{MEDIA_SUITE} main\n" for kind in ("deb", "deb-src"))
    if not os.path.exists(sources) or open(sources).read() != text:
        with open(sources, "w") as f:
            f.write(text)
    options = ["-o", f"Dir::Etc::SourceList={sources}", "-o", "Dir::Etc::SourceParts=-",
               "-o", f"Dir::State::Lists={lists}", "-o", f"Dir::Cache={cache}",
               "-o", f"Dir::State::status={status}",
               "-o", f"APT::Architecture={MEDIA_ARCH}", "-o", f"APT::Architectures::={MEDIA_ARCH}",
               "-o", "APT::Sandbox::User=root"]
    names = os.listdir(lists)
    if not any(re.fullmatch(rf".*_dists_{MEDIA_SUITE}_main_source_Sources(\..*)?", f) for f in names) or \
            MEDIA_ARCH not in package_lists(lists, MEDIA_SUITE).values():
        log(f"reading the package and source lists of {MEDIA_SUITE} into {root}")
        update(options, f"the lines of {sources}")
    return options


def apt_options(suite):
    """apt's options for SUITE: the machine's own apt for its own suite, else the rig's private one."""
    return [] if suite == machine_suite() else private_apt()


def lists_folder(options):
    out = subprocess.run(["apt-config"] + options + ["shell", "LISTS", "Dir::State::lists/d"], capture_output=True,
                         text=True).stdout
    m = re.match(r"LISTS='(.*)'", out.strip())
    return m.group(1) if m else "/var/lib/apt/lists"


def not_found(what, suite, options):
    """What to tell where apt finds no WHAT in SUITE: the lists it read and what to do."""
    folder = lists_folder(options)
    read = package_lists(folder, suite)
    source = "the machine's own apt" if not options else "the private apt"
    return (f"no {what} found in {suite} through {source}: it read "
            + (", ".join(read) if read else f"no package list of {suite}") + f" in {folder}; "
            f"to read the lists again: {REFRESH}")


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


def apt_download(packages, options, into, suite=None):
    """Downloads PACKAGES (of SUITE, where it is known) into INTO; returns the .deb files."""
    os.chmod(into, 0o777)  # apt's sandbox user writes the download here
    if apt_run(["apt-get", "download", "-q"] + options + packages, cwd=into,
                      stdout=subprocess.DEVNULL).returncode:
        what = " ".join(packages)
        raise SystemExit(not_found(what, suite, options) if suite else f"apt-get download {what} failed; {REFRESH}")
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


def control_fields(deb):
    """PACKAGE:ARCH VERSION SOURCE SOURCE-VERSION of DEB, as one line, and
    then SOURCE=VERSION of each source it was built with besides (a signed
    kernel's own source, say)."""
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Source", "Built-Using"],
                            capture_output=True, text=True, check=True).stdout
    got = dict(line.split(": ", 1) for line in fields.splitlines() if ": " in line)
    source = got.get("Source", got["Package"]).split()
    version = source[1].strip("()") if len(source) > 1 else got["Version"]
    built = [f"{m.group(1)}={m.group(2)}" for m in re.finditer(r"([^\s,(]+) \(= ([^)]+)\)", got.get("Built-Using", ""))]
    return " ".join([f"{got['Package']}:{got['Architecture']}", got["Version"], source[0], version] + built) + "\n"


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
    own = suite == machine_suite()
    options = apt_options(suite)
    if refresh:
        update(options, "the machine's own apt sources" if own else "the private apt")
    image = depends_on(package if own else f"{package}/{suite}", options)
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
        debs = apt_download([image], options, tmp, suite)
        for _ in range(2):
            for deb in debs:
                took = False
                for member, data in deb_members(deb, list(MEMBERS.values())):
                    if member.endswith(".xz"):
                        data = lzma.decompress(data)  # busybox's insmod takes the plain module
                    found.update((key, data) for key, pattern in MEMBERS.items() if fnmatch.fnmatch(member, pattern))
                    took = True
                if took:
                    packages += control_fields(deb)
            if all(key in found for key in REQUIRED):
                break
            # Newer kernels keep the image and the modules in packages of their own.
            more = tempfile.mkdtemp(dir=tmp)
            debs = apt_download([f"linux-binary-{release}", f"linux-modules-{release}"], options, more, suite)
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


def packages_of(folder, suite=None):
    """The lines of FOLDER's packages file: PACKAGE:ARCH VERSION SOURCE
    SOURCE-VERSION of each Debian package its files came from. A folder
    fetched before that file was kept has it written now, from the packages
    its ready file names, or for a kernel from its image package of SUITE."""
    path = os.path.join(folder, "packages")
    if not os.path.exists(path):
        ready_file = os.path.join(folder, "ready")
        if os.path.exists(ready_file):
            with open(ready_file) as f:
                downloads = [line.split() for line in f if line.strip()]
        else:
            downloads = [(os.path.basename(folder).replace("_", ":"), suite)]
        lines = ""
        for package, of in downloads:
            with tempfile.TemporaryDirectory() as tmp:
                lines += "".join(control_fields(deb) for deb in apt_download(
                    [package if of == machine_suite() else f"{package}/{of}"], apt_options(of), tmp, of))
        with open(path + ".new", "w") as f:
            f.write(lines)
        os.rename(path + ".new", path)
    with open(path) as f:
        return f.read().splitlines()


def fetch_files(folder, downloads, wanted, media=False):
    """Returns FOLDER holding the files WANTED (name: the pattern of the
    package member that gives it; a name ending in "/", a folder of every
    member its pattern matches, by their own names) of the packages
    DOWNLOADS ((package, suite) each), fetched once (through media_apt
    where MEDIA). The folder is made aside and renamed into place, so that
    two fetches at once (the suite and a package test, say) never see one
    half written."""
    if os.path.exists(os.path.join(folder, "ready")):
        return folder
    log(f"fetching {', '.join(f'{p} ({s})' for p, s in downloads)} into {folder}")
    os.makedirs(CACHE, exist_ok=True)
    made = tempfile.mkdtemp(dir=CACHE, prefix=f".{os.path.basename(folder)}-")
    try:
        packages = ""
        for package, suite in downloads:
            own = media or suite == machine_suite()
            options = media_apt() if media else apt_options(suite)
            with tempfile.TemporaryDirectory() as into:
                for deb in apt_download([package if own else f"{package}/{suite}"], options, into, suite):
                    packages += control_fields(deb)
                    for member, data in deb_members(deb, list(wanted.values())):
                        name = next(n for n, pattern in wanted.items() if fnmatch.fnmatch(member, pattern))
                        if name.endswith("/"):
                            os.makedirs(os.path.join(made, name), exist_ok=True)
                            name += os.path.basename(member)
                        with open(os.path.join(made, name), "wb") as f:
                            f.write(data)
        for name in wanted:
            if not os.path.exists(os.path.join(made, name)):
                raise SystemExit(f"{name} not found in {', '.join(p for p, _ in downloads)}")
        with open(os.path.join(made, "packages"), "w") as f:
            f.write(packages)
        publish(made, folder, "".join(f"{p} {s}\n" for p, s in downloads))  # what the folder came from
    finally:  # left behind by a fetch that failed
        shutil.rmtree(made, ignore_errors=True)
    return folder


def publish(made, folder, ready):
    """Puts MADE, a folder filled aside in the cache, in FOLDER's place,
    its "ready" file (holding READY) written last, so that two makers at
    once (the suite and a package test, say) never see one half written.
    Where another got there first, its folder stays: the same bytes."""
    with open(os.path.join(made, "ready"), "w") as f:
        f.write(ready)
    os.chmod(made, 0o755)
    try:
        os.rename(made, folder)
    except OSError:
        if not os.path.exists(os.path.join(folder, "ready")):
            raise
        shutil.rmtree(made, ignore_errors=True)


MAKEDEV = {"MAKEDEV": "./sbin/MAKEDEV"}
BUSYBOX = {"busybox": "./*bin/busybox"}


@functools.lru_cache(maxsize=None)
def fetch_makedev():
    """Returns the path of Debian's MAKEDEV."""
    folder = fetch_files(os.path.join(CACHE, "makedev-media"), [("makedev", MEDIA_SUITE)], MAKEDEV, media=True)
    return os.path.join(folder, "MAKEDEV")


