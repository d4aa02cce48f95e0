#!/usr/bin/env python3
"""Makes the release of one commit into a folder (dist/): the Debian
packages and binary tarballs for amd64 and i386, the rescue ISO and boot
floppy, the project's source tarball, the Debian source packages of all
that the media carry with the configurations they were built with, and a
SHA256SUMS of every file.

The commit's own tree, taken out of git, is what is built: its
rescue/make_image.py makes the media, and its rescue/build_release.py
builds the packages in the media's build root (bootimage/buildroot.py)
too, so that every machine makes the same bytes. The machine fetches the
sources into the cache, once each; the kernel's is the linux-source tarball
its build unpacks.

  release.py --dist FOLDER [--commit COMMIT]
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bootimage import buildroot  # noqa: E402
from bootimage import kernel as rescue_kernel  # noqa: E402
from bootimage import userland  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The presets of the packages, and the architecture each makes.
PRESETS = (("static", "amd64"), ("i386-static", "i386"))
SOURCE = "source"  # dist's folder of the media's sources
# The kernel's source package, whose source is the tarball the build
# unpacks (linux-source-6.1), not a second download of the same code.
LINUX = "linux"
KERNEL_TARBALL = f"{rescue_kernel.SOURCE}.tar.xz"
# The commands the machine runs, and the Debian package of each.
TOOLS = {"git": "git", "tar": "tar", "apt-get": "apt", "dpkg-deb": "dpkg"}


def log(*words):
    print(*words, flush=True)


def git(*args):
    done = subprocess.run(["git", "-C", TOP, *args], capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"git {' '.join(args)} failed in {TOP}: {done.stderr.strip()}")
    return done.stdout


def names(version):
    """{what: file name in dist} of the release's files of VERSION."""
    got = {f"deb-{arch}": f"floppyfmt_{version}_{arch}.deb" for _, arch in PRESETS}
    got.update({f"tarball-{arch}": f"floppyfmt-{version}-{arch}.tar.gz" for _, arch in PRESETS})
    got.update(iso=f"floppyfmt-rescue-{version}-i386.iso", img=f"floppyfmt-rescue-{version}-i386.img",
               source=f"floppyfmt-{version}.tar.gz")
    return got


def source_packages(sources_txt):
    """The (source package, version) of each row of the media's SOURCES.txt
    table, its "built with" rows (musl, linked into the programs) among them."""
    lines = sources_txt.splitlines()
    start = next(n for n, line in enumerate(lines) if line.startswith("binary package "))
    got = set()
    for line in lines[start + 1:]:
        if not line.strip():
            break
        words = line.split()
        got.add((words[-2], words[-1]))
    return sorted(got)


def readme(version, epoch, commit, packages, kernel_package):
    """dist/source/README: what the folder holds and how the media were made of it."""
    rows = "\n".join(f"  {p} {v}" for p, v in packages if p != LINUX)
    binary, binary_version, source, source_version = kernel_package.split()[:4]
    return f"""The sources of floppyfmt's rescue media {version} (commit {commit}).

The media's SOURCES.txt, beside this file, lists each program they carry,
its Debian package and that package's source package. Here are:
- the Debian source packages, as Debian's archive gives them (.dsc and the
  files it names; unpack one with: dpkg-source -x NAME.dsc):
{rows}
- {KERNEL_TARBALL}: the Linux kernel's source as Debian's package
  {binary} {binary_version} (of the source package {source} {source_version})
  holds it, from which the media's kernel was built;
- kernel.patch: the changes made to that source before the kernel's build
  (patch -p1);
- kernel.config: the whole configuration the kernel was built with;
- busybox.config: the whole configuration busybox was built with;
- GPL-2 and GPL-3: the licences of Linux, busybox, console-data and
  syslinux (GPL-2) and of dosfstools (GPL-3); each source package's
  debian/copyright gives its own files' licences.

The scripts that built the kernel, busybox and mkfs.fat, turned
console-data's keymaps into the keyboard's maps, and made the media, are
in floppyfmt-{version}.tar.gz, beside this folder: bootimage/ (kernel.py,
userland.py, rescue-kernel.patch and the fragments rescue-kernel.config and busybox.config
they start from, keymaps.py), rescue/make_image.py, which fetches the
sources, and rescue/build_media.py, which makes the media of them. From
that tree, as root, this makes the same media again:
  python3 rescue/make_image.py --version {version} --epoch {epoch} --out rescue.iso --floppy rescue.img
"""


def build_release_options(epoch, files):
    """build_release.py's options: FILES (names's) by their paths in the
    build root, where run mounts out at OUT and build, holding source.tar,
    at BUILD."""
    inner = {what: f"{buildroot.OUT}/{name}" for what, name in files.items()}
    presets = [word for preset, arch in PRESETS
               for word in ("--package", preset, inner[f"deb-{arch}"], inner[f"tarball-{arch}"])]
    return ["--epoch", str(epoch), "--build", buildroot.BUILD, *presets, "--source-tar", f"{buildroot.BUILD}/source.tar",
            "--source-tarball", inner["source"], "--iso", inner["iso"], "--sources", f"{buildroot.OUT}/{SOURCE}"]


def make(dist, commit):
    if os.geteuid() != 0:
        raise SystemExit("the release is built in a chroot of the media's build root: make it as root")
    lacking = sorted({TOOLS[t] for t in TOOLS if shutil.which(t) is None} | set(buildroot.lacking_tools()))
    if lacking:
        raise SystemExit("the release needs: apt-get install " + " ".join(lacking)
                         + " (scripts/setup.sh installs them)")
    commit = git("rev-parse", "--verify", f"{commit}^{{commit}}").strip()
    version = re.search(r"project\(floppyfmt VERSION (\S+)", git("show", f"{commit}:CMakeLists.txt")).group(1)
    epoch = int(git("log", "-1", "--format=%ct", commit))
    files = names(version)
    log(f"making the release {version} of {commit} into {dist}")
    parent = os.path.dirname(dist)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(dir=parent, prefix=".release-")
    try:
        tree, build, out, media = (os.path.join(work, d) for d in ("tree", "build", "out", "media"))
        for folder in (tree, build, out, media):
            os.makedirs(folder)
        tar = os.path.join(build, "source.tar")
        # tar.umask as git's own default, whatever the user's git says.
        with open(tar, "wb") as f:
            subprocess.run(["git", "-C", TOP, "-c", "tar.umask=0002", "archive", "--format=tar",
                            f"--prefix=floppyfmt-{version}/", commit], stdout=f, check=True)
        subprocess.run(["tar", "-xf", tar, "-C", tree, "--strip-components=1"], check=True)
        if subprocess.run([sys.executable, os.path.join(tree, "rescue", "make_image.py"), "--version", version,
                           "--epoch", str(epoch), "--out", os.path.join(out, files["iso"]),
                           "--floppy", os.path.join(out, files["img"]),
                           "--build", os.path.join(media, "floppyfmt")]).returncode:
            raise SystemExit("the release's rescue media could not be made")
        buildroot.run(os.path.join(buildroot.make(), "root"),
                      ["python3", f"{buildroot.SOURCE}/rescue/build_release.py", *build_release_options(epoch, files)],
                      tree, out, build)
        sources = os.path.join(out, SOURCE)
        with open(os.path.join(sources, "SOURCES.txt")) as f:
            packages = source_packages(f.read())
        kernel_source = rescue_kernel.fetch_source()
        with open(os.path.join(kernel_source, "packages")) as f:
            kernel_package = f.read().strip()
        if (LINUX, kernel_package.split()[3]) not in packages:
            raise SystemExit(f"the media's SOURCES.txt names no {LINUX} of the cache's kernel source "
                             f"({kernel_package})")
        shutil.copyfile(os.path.join(kernel_source, "linux-source.tar.xz"), os.path.join(sources, KERNEL_TARBALL))
        for package, package_version in packages:
            if package == LINUX:
                continue
            fetched = userland.fetch_source(package, package_version)
            for name in sorted(os.listdir(fetched)):
                if name != "ready":
                    shutil.copyfile(os.path.join(fetched, name), os.path.join(sources, name))
        with open(os.path.join(sources, "README"), "w") as f:
            f.write(readme(version, epoch, commit, packages, kernel_package))
        with open(os.path.join(out, "SHA256SUMS"), "w") as f:
            f.write(sha256sums(out))
        if os.path.exists(dist):
            if not os.path.exists(os.path.join(dist, "SHA256SUMS")):
                raise SystemExit(f"{dist} is there and holds no release (no SHA256SUMS): not replaced")
            shutil.rmtree(dist)
        os.rename(out, dist)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    total = 0
    for name in listed(dist):
        size = os.path.getsize(os.path.join(dist, name))
        total += size
        log(f"{size:>11}  {name}")
    log(f"{total:>11}  in all, {len(listed(dist))} files")


def listed(folder):
    """FOLDER's files, as paths under it, in order."""
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)


def sha256sums(folder):
    """The text of SHA256SUMS for all the files under FOLDER, as sha256sum writes it."""
    lines = []
    for name in listed(folder):
        if name == "SHA256SUMS":
            continue
        h = hashlib.sha256()
        with open(os.path.join(folder, name), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        lines.append(f"{h.hexdigest()}  {name}\n")
    return "".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", required=True, help="the folder to make (replaced where it holds a release)")
    parser.add_argument("--commit", default="HEAD", help="the commit to release (default: HEAD)")
    args = parser.parse_args()
    make(os.path.abspath(args.dist), args.commit)
    return 0


if __name__ == "__main__":
    sys.exit(main())
