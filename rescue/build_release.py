#!/usr/bin/env python3
"""Builds the release's parts in the media's build root
(bootimage/buildroot.py), where rescue/release.py runs it on the commit's
own tree: both packages and tarballs, the source tarball compressed, and
the media's list and configurations taken out of the ISO, the truth of
what the media carry. Every file it writes is named by its options.

  build_release.py --epoch SECONDS --build FOLDER --package PRESET DEB TARBALL ...
      --source-tar TAR --source-tarball TAR.GZ --iso ISO --sources FOLDER
"""

import argparse
import lzma
import os
import shutil
import subprocess
import sys

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bootimage import buildroot  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The texts of the media's programs' licences, from the build root's base-files.
LICENCES = ("GPL-2", "GPL-3")


def cpio_member(archive, wanted):
    """The data of member WANTED of the newc cpio ARCHIVE, or None."""
    at = 0
    while archive[at:at + 6] == b"070701":
        size, name_size = int(archive[at + 54:at + 62], 16), int(archive[at + 94:at + 102], 16)
        name = archive[at + 110:at + 110 + name_size - 1].decode()
        data = at + 110 + name_size + (-(110 + name_size) % 4)
        if name.lstrip("/") == wanted.lstrip("/"):
            return archive[data:data + size]
        if name == "TRAILER!!!":
            break
        at = data + size + (-size % 4)
    return None


def build_package(preset, build, epoch, deb, tarball):
    """PRESET's package and tarball of the tree, built in BUILD, copied to DEB and TARBALL."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    jobs = str(len(os.sched_getaffinity(0)))
    for command, cwd in ((["cmake", "--preset", preset, "-B", build], TOP),
                         (["cmake", "--build", build, "-j", jobs], TOP),
                         (["cpack"], build)):
        done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode:
            raise SystemExit(f"{' '.join(command)} for the {preset} package failed:\n{done.stdout[-3000:]}")
    for path in (deb, tarball):
        shutil.copyfile(os.path.join(build, os.path.basename(path)), path)


def media_sources(iso, sources, work):
    """SOURCES.txt, kernel.config, kernel.patch and busybox.config out of
    ISO, and the licences, into the folder SOURCES; WORK holds the initramfs."""
    os.makedirs(sources)
    initrd = os.path.join(work, "initrd")
    done = subprocess.run(["xorriso", "-osirrox", "on", "-indev", iso, "-extract", "/SOURCES.txt",
                           os.path.join(sources, "SOURCES.txt"), "-extract", "/kernel.config",
                           os.path.join(sources, "kernel.config"), "-extract", "/kernel.patch",
                           os.path.join(sources, "kernel.patch"), "-extract", "/initrd", initrd],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode:
        raise SystemExit(f"xorriso could not read SOURCES.txt, kernel.config, kernel.patch and initrd out of {iso}:\n"
                         + done.stdout[-3000:])
    with open(initrd, "rb") as f:
        config = cpio_member(lzma.decompress(f.read()), "etc/rescue/busybox.config")
    if config is None:
        raise SystemExit(f"{iso}'s initramfs holds no /etc/rescue/busybox.config")
    with open(os.path.join(sources, "busybox.config"), "wb") as f:
        f.write(config)
    for licence in LICENCES:
        shutil.copyfile(os.path.join("/usr/share/common-licenses", licence), os.path.join(sources, licence))


def parse(argv=None):
    """The options, as release.py gives them."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--epoch", type=int, required=True, help="every time in the packages (SOURCE_DATE_EPOCH)")
    parser.add_argument("--build", required=True, help="the folder of the packages' builds, one a preset")
    parser.add_argument("--package", nargs=3, action="append", required=True, metavar=("PRESET", "DEB", "TARBALL"),
                        help="a preset to build, and where its package and tarball go")
    parser.add_argument("--source-tar", required=True, help="the tree's tar archive")
    parser.add_argument("--source-tarball", required=True, help="the source tarball to write, gzip'd")
    parser.add_argument("--iso", required=True, help="the media's ISO")
    parser.add_argument("--sources", required=True, help="the folder to make of the media's list and configurations")
    return parser.parse_args(argv)


def main():
    args = parse()
    if not buildroot.inside():
        raise SystemExit("this is not the rescue media's build root: rescue/release.py enters it")
    for preset, deb, tarball in args.package:
        build_package(preset, os.path.join(args.build, preset), args.epoch, deb, tarball)
    with open(args.source_tar, "rb") as raw, open(args.source_tarball, "wb") as out:
        subprocess.run(["gzip", "-9n"], stdin=raw, stdout=out, check=True)
    media_sources(args.iso, args.sources, args.build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
