"""Debian's packages taken without installing them: the machine's own
archive, an apt configuration of one's own in a folder (its sources list,
lists and package cache: the machine's apt sources are never changed), a
package's files and control fields, and a folder filled aside and put in
place once. Each caller brings its own folders and apt options."""

import contextlib
import fcntl
import fnmatch
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile


def log(*words):
    print(*words, flush=True)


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


@contextlib.contextmanager
def locked(path):
    """Holds the lock file PATH: one holder at a time, the others wait."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def own_apt(root, sources, more=()):
    """Options for apt-get and apt-cache that read only the sources list
    SOURCES (its text) and the lists and package cache under ROOT, and MORE
    options. Lists read for other sources are dropped."""
    lists, cache = os.path.join(root, "lists"), os.path.join(root, "cache")
    for d in (os.path.join(lists, "partial"), os.path.join(cache, "archives", "partial")):
        os.makedirs(d, exist_ok=True)
    path = os.path.join(root, "sources.list")
    written = None
    if os.path.exists(path):
        with open(path) as f:
            written = f.read()
    if written != sources:
        with open(path, "w") as f:
            f.write(sources)
        for f in os.listdir(lists):
            entry = os.path.join(lists, f)
            if f in ("partial", "lock"):
                continue
            # apt 3.0 (Debian 13) keeps a folder there too (auxfiles).
            if os.path.isdir(entry) and not os.path.islink(entry):
                shutil.rmtree(entry)
            else:
                os.remove(entry)
    return ["-o", f"Dir::Etc::SourceList={path}", "-o", "Dir::Etc::SourceParts=-",
            "-o", f"Dir::State::Lists={lists}", "-o", f"Dir::Cache={cache}", *more,
            "-o", "APT::Sandbox::User=root"]  # the cache folder is root's own


def apt_run(command, lock, **kwargs):
    """subprocess.run for an apt-get, holding the lock file LOCK: apt stops
    at once on a lock that another fetch holds (two tests making the rescue
    media side by side on a fresh machine), it never waits."""
    with locked(lock):
        return subprocess.run(command, **kwargs)


def update(options, lock):
    """Whether apt-get update with OPTIONS read its sources."""
    return apt_run(["apt-get", "-q"] + options + ["update"], lock, stdout=subprocess.DEVNULL).returncode == 0


def download(packages, options, into, lock):
    """Downloads PACKAGES into INTO; returns the .deb files, or None where apt failed."""
    os.chmod(into, 0o777)  # apt's sandbox user writes the download here
    if apt_run(["apt-get", "download", "-q"] + options + packages, lock, cwd=into,
               stdout=subprocess.DEVNULL).returncode:
        return None
    return [os.path.join(into, f) for f in sorted(os.listdir(into)) if f.endswith(".deb")]


def deb_members(deb, wanted):
    """Yields (name, data) of the members of DEB's data whose names match one of WANTED."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        for member in t:
            if member.isfile() and any(fnmatch.fnmatch(member.name, w) for w in wanted):
                yield member.name, t.extractfile(member).read()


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


def publish(made, folder, ready):
    """Puts MADE, a folder filled aside beside FOLDER, in FOLDER's place,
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


def fetch_files(folder, downloads, wanted, lock, ready):
    """Returns FOLDER holding the files WANTED (name: the pattern of the
    package member that gives it; a name ending in "/", a folder of every
    member its pattern matches, by their own names) of DOWNLOADS ((the
    package as apt names it, apt's options, what to say where apt fails)
    each) and "packages" (control_fields of each), fetched once and put in
    place by publish with READY."""
    if os.path.exists(os.path.join(folder, "ready")):
        return folder
    log(f"fetching {', '.join(p for p, _, _ in downloads)} into {folder}")
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    made = tempfile.mkdtemp(dir=os.path.dirname(folder), prefix=f".{os.path.basename(folder)}-")
    try:
        packages = ""
        for package, options, failure in downloads:
            with tempfile.TemporaryDirectory() as into:
                debs = download([package], options, into, lock)
                if debs is None:
                    raise SystemExit(failure)
                for deb in debs:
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
                raise SystemExit(f"{name} not found in {', '.join(p for p, _, _ in downloads)}")
        with open(os.path.join(made, "packages"), "w") as f:
            f.write(packages)
        publish(made, folder, ready)
    finally:  # left behind by a fetch that failed
        shutil.rmtree(made, ignore_errors=True)
    return folder


def packages_of(folder):
    """The lines of FOLDER's packages file: PACKAGE:ARCH VERSION SOURCE
    SOURCE-VERSION of each Debian package its files came from."""
    with open(os.path.join(folder, "packages")) as f:
        return f.read().splitlines()
