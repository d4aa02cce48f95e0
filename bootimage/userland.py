"""The programs of the rescue media, built here for the i486 from Debian
12's source packages: busybox with the applets of busybox.config alone,
and dosfstools' mkfs.fat. Both are static against musl, with the i386
toolchain that the tool's own static build uses (cmake/musl-i386.cmake):
Debian's own i386 binaries need an i686.

The sources come through the media's own apt configuration under the
cache (cache.apt: the machine's apt sources are never changed), and the
build is kept there under the hash of all its inputs: a second make builds
nothing. Its times come from the source packages' changelogs and no path
of the build reaches its output, so two builds give the same bytes.
"""

import functools
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

from bootimage import buildroot
from bootimage import cache
from bootimage import debian

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = "bookworm"
# The compiler and flags of cmake/musl-i386.cmake: the i686 compiler with
# musl's driver file, for the oldest CPU the kernel runs on.
CC = "i686-linux-gnu-gcc"
MUSL_SPECS = "/usr/lib/i386-linux-musl/musl-gcc.specs"
CPU_FLAGS = ["-march=i486", "-mtune=generic"]
CONFIG = os.path.join(HERE, "busybox.config")
# The programs the build gives, and the source package of each.
PROGRAMS = {"busybox": "busybox", "mkfs.fat": "dosfstools"}
MUSL = "musl"
# The commands the build runs, and the Debian package of each.
TOOLS = {CC: "gcc-i686-linux-gnu", "dpkg-source": "dpkg-dev", "make": "make", "strip": "binutils"}


def log(*words):
    print(*words, flush=True)


def run(command, cwd, env, what):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode:
        tail = "\n".join(done.stdout.splitlines()[-30:])
        raise SystemExit(f"{what} failed (status {done.returncode}) in {cwd}:\n{tail}")
    return done.stdout


def source_version(package):
    """The version of source PACKAGE that the deb-src lists hold."""
    out = subprocess.run(["apt-cache"] + cache.apt() + ["showsrc", "--only-source", package], capture_output=True,
                         text=True).stdout
    versions = re.findall(r"^Version: (\S+)$", out, re.M)
    if not versions:
        raise SystemExit(f"no source package {package} in the deb-src lists of {SUITE}: {cache.REFRESH}")
    return sorted(versions, key=functools.cmp_to_key(compare_versions))[-1]


def compare_versions(a, b):
    if a == b:
        return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else 1


def fetch_source(package, version):
    """The folder holding source PACKAGE's .dsc and the files it names, downloaded once."""
    folder = os.path.join(cache.CACHE, "sources", f"{package}_{version}")
    if os.path.exists(os.path.join(folder, "ready")):
        return folder
    log(f"fetching the source package {package} {version} ({SUITE}) into {folder}")
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    made = tempfile.mkdtemp(dir=os.path.dirname(folder), prefix=f".{package}-")
    try:
        os.chmod(made, 0o777)  # apt's sandbox user writes the download here
        got = debian.apt_run(["apt-get", "source", "-q", "--download-only"] + cache.apt() + [f"{package}={version}"],
                             cache.APT_LOCK, cwd=made, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if got.returncode:
            raise SystemExit(f"apt-get source {package}={version} failed:\n{got.stdout.strip()}")
        debian.publish(made, folder, f"{package} {version}\n")
    finally:
        shutil.rmtree(made, ignore_errors=True)
    return folder


def dsc(folder):
    return os.path.join(folder, next(f for f in sorted(os.listdir(folder)) if f.endswith(".dsc")))


def unpack(folder, into):
    """Unpacks the source package in FOLDER (apt checked its files against
    the archive's signed lists; its patches are applied) into INTO/src;
    returns that and its changelog's time."""
    tree = os.path.join(into, "src")
    run(["dpkg-source", "-x", dsc(folder), tree], into,
        dict(os.environ, LC_ALL="C"), f"dpkg-source -x {dsc(folder)}")
    stamp = subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(tree, "debian", "changelog"), "-STimestamp"],
                           capture_output=True, text=True, check=True).stdout.strip()
    return tree, stamp


def kernel_headers(into):
    """A folder holding only the kernel's linux, asm and asm-generic headers
    of the compiler's target, for musl's include path (as musl.cmake)."""
    out = subprocess.run([CC, "-E", "-Wp,-v", "-xc", "/dev/null"], capture_output=True, text=True).stderr
    m = re.search(r"search starts here:\n(.*)\nEnd of search list", out, re.S)
    dirs = [d.strip() for d in m.group(1).splitlines()] if m else []
    folder = os.path.join(into, "kernel-headers")
    os.makedirs(folder)
    for name in ("linux/fd.h", "asm/ioctl.h", "asm-generic/ioctl.h"):
        found = next((d for d in dirs if os.path.exists(os.path.join(d, name))), None)
        if not found:
            raise SystemExit(f"{CC} finds no {name}: install the kernel's headers for its target")
        top = name.split("/")[0]
        os.symlink(os.path.join(found, top), os.path.join(folder, top))
    return folder


def compiler(headers, tree):
    """The C compiler's command: musl's, for the i486, with the build's own
    paths kept out of what it writes."""
    return " ".join([CC, f"-specs={MUSL_SPECS}", "-isystem", headers, *CPU_FLAGS, f"-ffile-prefix-map={tree}=."])


def config_problems(wanted, made):
    """The lines of WANTED (the config fragment) that MADE (the .config the
    build took) does not hold: an option dropped, or a name it has not."""
    have = set(made.splitlines())
    return [line for line in wanted.splitlines() if line.startswith("CONFIG_") and line not in have]


def build_busybox(tree, stamp, headers, out):
    env = dict(os.environ, LC_ALL="C", SOURCE_DATE_EPOCH=stamp, KCONFIG_ALLCONFIG=CONFIG,
               KCONFIG_NOTIMESTAMP="1", TZ="UTC")
    cc = compiler(headers, tree)
    common = [f"CC={cc}", "HOSTCC=gcc", "STRIP=strip", "AR=ar", "KBUILD_VERBOSE=0"]
    run(["make", "allnoconfig"] + common, tree, env, "busybox's make allnoconfig")
    with open(CONFIG) as f:
        wanted = f.read()
    dot_config = os.path.join(tree, ".config")
    # busybox's allnoconfig takes no fragment: each option the fragment's
    # own bring into sight is set off and the configuration made again,
    # until no new one shows.
    seen = set()
    while True:
        with open(dot_config) as f:
            made = f.read()
        names = set(re.findall(r"^(?:# )?(CONFIG_\w+)[= ]", made, re.M))
        if names <= seen:
            break
        seen |= names
        own = set(re.findall(r"^(CONFIG_\w+)=", wanted, re.M))
        kept = [line for line in made.splitlines() if not re.match(r"(# )?CONFIG_\w+=[yn]?$|# CONFIG_\w+ is not set", line)
                and re.match(r"CONFIG_\w+=", line) and line.split("=")[0] not in own]
        with open(dot_config, "w") as f:
            f.write(wanted + "\n".join(kept + [f"# {n} is not set" for n in sorted(seen - own)
                                                if not any(k.startswith(n + "=") for k in kept)]) + "\n")
        subprocess.run(["make", "oldconfig"] + common, cwd=tree, env=env, input="\n" * 10000, text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wrong = config_problems(wanted, made)
    if wrong:
        raise SystemExit(f"busybox's configuration lacks these lines of {CONFIG} (a name it has not, or an option "
                         "whose needs are off): " + ", ".join(wrong))
    run(["make", f"-j{len(os.sched_getaffinity(0))}", "busybox"] + common, tree, env, "busybox's make")
    shutil.copy(os.path.join(tree, "busybox"), os.path.join(out, "busybox"))
    shutil.copy(os.path.join(tree, ".config"), os.path.join(out, "busybox.config"))


def build_dosfstools(tree, stamp, headers, out):
    env = dict(os.environ, LC_ALL="C", SOURCE_DATE_EPOCH=stamp, TZ="UTC")
    # Its own table of code page 850 in place of the C library's iconv, whose
    # tables of every code page would be the most of it.
    run(["./configure", "--host=i686-linux-musl", "--without-udev", "--without-iconv", f"CC={compiler(headers, tree)}",
         "CFLAGS=-Os", "LDFLAGS=-static", "PKG_CONFIG=false"], tree, env, "dosfstools' configure")
    run(["make", f"-j{len(os.sched_getaffinity(0))}", "-C", "src", "mkfs.fat"], tree, env, "dosfstools' make")
    target = os.path.join(out, "mkfs.fat")
    shutil.copy(os.path.join(tree, "src", "mkfs.fat"), target)
    run(["strip", "--strip-all", target], tree, env, "strip mkfs.fat")


BUILDS = {"busybox": build_busybox, "dosfstools": build_dosfstools}


def source_versions():
    """{source package: version} of the builds, as the deb-src lists hold them."""
    return {p: source_version(p) for p in BUILDS}


def inputs(versions):
    """{what: version or hash} of everything the build depends on: VERSIONS
    ({source package: version}) and the build root's packages, the
    compiler and musl among them."""
    got = dict(versions)
    got.update({"build root": buildroot.identity(), MUSL: buildroot.packages()["musl-dev"]})
    for path in (CONFIG, os.path.abspath(__file__), MUSL_SPECS):
        with open(path, "rb") as f:
            got[os.path.basename(path)] = hashlib.sha256(f.read()).hexdigest()
    return got


def build(sources):
    """Returns the folder holding busybox, mkfs.fat, busybox.config (the
    whole .config it was built with) and packages (the lines of SOURCES.txt
    for them), built once in the build root from SOURCES ({source package:
    (version, fetch_source's folder)})."""
    got = inputs({package: version for package, (version, _) in sources.items()})
    lacking = [t for t in TOOLS if shutil.which(t) is None]
    if lacking or not os.path.exists(MUSL_SPECS):
        raise SystemExit("the build root lacks the rescue media's " + ", ".join(lacking + [MUSL_SPECS] * (
            not os.path.exists(MUSL_SPECS))) + ": add them to bootimage/buildroot.py's PACKAGES")
    key = hashlib.sha256(repr(sorted(got.items())).encode()).hexdigest()[:16]
    folder = os.path.join(cache.CACHE, f"userland-i486-{key}")
    if os.path.exists(os.path.join(folder, "ready")):
        return folder
    made = tempfile.mkdtemp(dir=cache.CACHE, prefix=f".userland-i486-{key}-")
    try:
        packages = ""
        for package, make in BUILDS.items():
            log(f"building {package} {got[package]} for the i486 into {folder}")
            with tempfile.TemporaryDirectory() as work:
                tree, stamp = unpack(sources[package][1], work)
                make(tree, stamp, kernel_headers(work), made)
            for program in (p for p, s in PROGRAMS.items() if s == package):
                packages += f"{program}:i486 {got[package]} {package} {got[package]} {MUSL}={got[MUSL]}\n"
        with open(os.path.join(made, "packages"), "w") as f:
            f.write(packages)
        debian.publish(made, folder, "".join(f"{k} {v}\n" for k, v in sorted(got.items())))
    finally:
        shutil.rmtree(made, ignore_errors=True)
    return folder
