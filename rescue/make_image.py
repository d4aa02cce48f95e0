#!/usr/bin/env python3
"""Makes the rescue media, a hybrid ISO and a 1.44 MB boot floppy, on the
machine: fetches each Debian package and source they take into the cache
once, makes their build root (bootimage/buildroot.py) and runs in it
rescue/build_media.py, which builds the media from those paths alone, so
that every machine makes the same bytes.

  make_image.py --version V --epoch SECONDS --out ISO --floppy IMG [--build FOLDER]
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bootimage import buildroot  # noqa: E402
from bootimage import cache  # noqa: E402
from bootimage import iso  # noqa: E402
from bootimage import kernel as rescue_kernel  # noqa: E402
from bootimage import keymaps  # noqa: E402
from bootimage import syslinux  # noqa: E402
from bootimage import userland  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
# The commands the machine runs to fetch, and the Debian package of each.
TOOLS = {"apt-get": "apt", "dpkg-deb": "dpkg"}
# The media's names in the folder mounted at the build root's OUT.
ISO, IMG = "media.iso", "media.img"


def fetch():
    """build_media.py's options that name what the machine fetched, as the
    build root sees it."""
    fetched = {"--kernel-source": rescue_kernel.fetch_source(), "--keymaps": keymaps.fetch(),
               "--isolinux": iso.isolinux(), "--syslinux": syslinux.fetch()}
    options = [word for option, path in fetched.items() for word in (option, buildroot.inner(path))]
    for package, version in userland.source_versions().items():
        options += ["--source", package, version, buildroot.inner(userland.fetch_source(package, version))]
    return options


def make(version, epoch, out, floppy_out, build):
    """Fetches what the media take, and has build_media.py make them in the build root."""
    if os.geteuid() != 0:
        raise SystemExit("the rescue media are made in a chroot of their build root (bootimage/buildroot.py): "
                         "make them as root")
    packages = sorted({TOOLS[t] for t in TOOLS if shutil.which(t) is None} | set(buildroot.lacking_tools()))
    if packages:
        raise SystemExit("the rescue media need: apt-get install " + " ".join(packages)
                         + " (scripts/setup.sh installs them)")
    fetched = fetch()
    made = tempfile.mkdtemp(dir=os.path.dirname(out), prefix=".rescue-media-")
    try:
        # One make at a time: a second waits for the first one's kernel
        # (tests and the VM suite side by side on a fresh machine).
        with cache.lock("rescue-media"):
            root = os.path.join(buildroot.make(), "root")
            buildroot.run(root, ["python3", f"{buildroot.SOURCE}/rescue/build_media.py", "--version", version,
                                 "--epoch", str(epoch), "--build", buildroot.BUILD,
                                 "--iso", f"{buildroot.OUT}/{ISO}", "--floppy", f"{buildroot.OUT}/{IMG}"] + fetched,
                          TOP, made, build)
        shutil.move(os.path.join(made, IMG), floppy_out)
        shutil.move(os.path.join(made, ISO), out)
    finally:
        shutil.rmtree(made, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", required=True)
    parser.add_argument("--epoch", type=int, required=True, help="every time in the image (SOURCE_DATE_EPOCH)")
    parser.add_argument("--out", required=True, help="the ISO")
    parser.add_argument("--floppy", required=True, help="the boot floppy's image")
    parser.add_argument("--build", help="the folder of the media's floppyfmt build (default: rescue-floppyfmt "
                        "beside the ISO)")
    args = parser.parse_args()
    # Relative to where it is run: the build folder the rescue target runs in.
    out, floppy_out = os.path.abspath(args.out), os.path.abspath(args.floppy)
    make(args.version, args.epoch, out, floppy_out,
         os.path.abspath(args.build or os.path.join(os.path.dirname(out), "rescue-floppyfmt")))
    print(f"{args.out}: {os.path.getsize(out)} bytes, {args.floppy}: {os.path.getsize(floppy_out)} bytes", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
