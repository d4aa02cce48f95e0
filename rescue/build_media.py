#!/usr/bin/env python3
"""Makes the rescue media in their build root (bootimage/buildroot.py),
from the Debian packages and sources that rescue/make_image.py fetched
on the machine and names here by path: a hybrid ISO that boots a BIOS PC
from a CD or a USB stick, and a 1.44 MB boot floppy, both into a root
shell with floppyfmt and the floppy driver, touching no hard disk. The two
boot the same kernel and initramfs; the ISO carries the floppy's image
too, and a command that writes it onto a formatted disk. They hold its own
kernel for any PC from a 486SX up (bootimage/kernel.py builds it from
Debian 12's source, its drivers built in), busybox and dosfstools'
mkfs.fat built for the i486 from Debian 12's sources
(bootimage/userland.py), the i386 static floppyfmt of this tree, the list
of the drives' nodes (packaging/formats.table), the keyboard's layouts
from Debian's console-data (bootimage/keymaps.py), the kernel's
configuration, and a list of the Debian source packages of all it
carries.

  build_media.py --version V --epoch SECONDS --build FOLDER --iso ISO --floppy IMG
      --kernel-source FOLDER --source PACKAGE VERSION FOLDER ... --keymaps FOLDER
      --isolinux FOLDER --syslinux FOLDER
"""

import argparse
import os
import shutil
import subprocess
import sys
import textwrap

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bootimage import buildroot  # noqa: E402
from bootimage import debian  # noqa: E402
from bootimage import floppy  # noqa: E402
from bootimage import initramfs  # noqa: E402
from bootimage import iso  # noqa: E402
from bootimage import kernel as rescue_kernel  # noqa: E402
from bootimage import keymaps  # noqa: E402
from bootimage import userland  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SUITE = "bookworm"
LINK = 0o120000
# Both consoles; the last is /dev/console, where init speaks: the PC's own
# screen. quiet keeps the kernel's unpacking words off them.
APPEND = "console=ttyS0,115200 console=tty0 quiet"
VOLUME = "FLOPPYFMT_RESCUE"
# The least memory each medium boots and formats in, in MB, as measured
# (doc/rescue.md): the CD's unpacks the boot floppy's image too. Below it
# the kernel's start says so (rescue_memory, rescue-kernel.patch), and
# the boot loader where it cannot even place the kernel.
MINIMUM = {"floppy": 5, "CD": 7}
# The boot floppy's boot loader tells the image so (init.sh reads it).
FLOPPY_APPEND = APPEND + f" rescue=floppy rescue_memory={MINIMUM['floppy']}"
CD_APPEND = APPEND + f" rescue_memory={MINIMUM['CD']}"
# The unpacker's dictionary for the CD's image of the boot floppy, which
# the kernel allocates whole while it unpacks it, at the CD's peak: that
# image is mostly xz already, so 128 KiB in place of 1 MiB costs the CD
# nothing and spares the PC 896 KB. (The initramfs's own, half its size,
# is freed before; 128 KiB would cost the boot floppy 39 KB of room.)
DICTIONARY = 1 << 17


def lowmem_lines(medium):
    """The boot loader's words where the kernel does not fit in memory."""
    return [f"This PC has too little memory for the floppyfmt rescue {medium}:",
            f"it needs at least {MINIMUM[medium]} MB. Switch the PC off."]
DIR, REG = initramfs.DIR, initramfs.REG
# The drives' nodes are group floppy's, as Debian's MAKEDEV makes them.
ETC_GROUP = b"root:x:0:\ndisk:x:6:\nfloppy:x:25:\n"
ETC_PASSWD = b"root:x:0:0:root:/:/bin/sh\n"


def node_list():
    """Each fixed format's node of drive 0, as init.sh reads it: the name
    after "fd0" and the minor. Drive n's is n more (drives 0 to 3); init.sh
    makes them itself, since busybox sh holds Debian's MAKEDEV (53 KB)
    parsed, some 336 KB, which a PC of 5 MB with two drives lacks."""
    with open(os.path.join(TOP, "packaging", "formats.table")) as f:
        rows = [line.split()[:2] for line in f if line.strip() and not line.startswith("#")]
    return "".join(f"{node[3:]} {minor}\n" for node, minor in rows).encode()


def own(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def i386_static(path):
    """Why the program at PATH is not an i386 static program, or None."""
    with open(path, "rb") as f:
        head = f.read(52)
    if head[:4] != b"\x7fELF" or head[4] != 1 or head[18:20] != b"\x03\x00":
        return "it is not a 32-bit x86 program"
    phoff, phentsize, phnum = int.from_bytes(head[28:32], "little"), int.from_bytes(head[42:44], "little"), \
        int.from_bytes(head[44:46], "little")
    with open(path, "rb") as f:
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    if any(int.from_bytes(table[n * phentsize:n * phentsize + 4], "little") == 3 for n in range(phnum)):
        return "it is not linked statically (it names a program interpreter)"
    return None


# The build root's packages that SOURCES.txt names: what wrote the media.
BUILD_TOOLS = ("gcc-12", "g++-12", "binutils", "musl-dev", "linux-libc-dev", "make", "cmake", "flex", "bison", "bc",
               "perl", "dpkg-dev", "python3.11", "liblzma5", "xorriso", "kbd")


def sources_list(version, packages, tools):
    """The file that says what the image carries and where its sources are."""
    lines = [f"floppyfmt rescue {version}: what this image carries, and where the sources are.",
             "",
             f"floppyfmt {version}: MIT licence; its source is the floppyfmt release of this version.",
             "",
             "From Debian 12 (bookworm), each under its own licence (the Linux kernel,",
             "busybox, console-data and syslinux's isolinux are GPL-2,",
             "dosfstools GPL-3, musl MIT). Those of architecture i486 were built for",
             "the i486 from the source package named, unchanged, static against the",
             "musl named beside them; the Linux kernel (linux-source-6.1) was built",
             "from its source with the changes kernel.patch and the configuration",
             "kernel.config beside this file on the CD (and /etc/rescue/kernel.config",
             "in the shell); console-data's",
             "keymaps are in /etc/rescue/keymaps.lzma as kbd's loadkeys -u -b wrote",
             "them; the others are Debian's own. busybox's configuration is",
             "/etc/rescue/busybox.config in the shell.",
             "Their sources are the Debian source packages of these versions, from",
             "https://deb.debian.org/debian (pool/main/) or https://snapshot.debian.org,",
             "or with: apt-get source SOURCE=VERSION",
             "",
             "All of it was built, and the image made, in a Debian 12 (bookworm) i386",
             "root holding these of Debian's packages, among others:"]
    # A name and its version stay on one line.
    lines += [line.replace("\xa0", " ") for line in textwrap.wrap(
        ", ".join(f"{name}\xa0{tools[name]}" for name in BUILD_TOOLS), 76, initial_indent="  ", subsequent_indent="  ",
        break_on_hyphens=False)] + [""]
    rows = [("binary package", "version", "source package", "source version")]
    for line in sorted(set(packages)):
        binary, binary_version, source, source_version, *built = line.split()
        rows.append((binary, binary_version, source, source_version))
        rows += [("", "built with", *b.split("=", 1)) for b in built]
    widths = [max(len(r[n]) for r in rows) for n in range(3)]
    lines += ["  ".join(r[n].ljust(widths[n]) for n in range(3)) + "  " + r[3] for r in rows]
    return "\n".join(lines) + "\n"


def build_floppyfmt(build):
    """The i386 static floppyfmt of the tree, built in BUILD; built again
    from nothing for another build root."""
    stamp = os.path.join(build, "build-root")
    identity = buildroot.identity() + "\n"
    if not os.path.exists(stamp) or open(stamp).read() != identity:
        for name in os.listdir(build):
            path = os.path.join(build, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
        configure = subprocess.run(["cmake", "--preset", "i386-static", "-B", build], cwd=TOP,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if configure.returncode:
            raise SystemExit(f"floppyfmt's i386-static configure failed:\n{configure.stdout[-3000:]}")
        with open(stamp, "w") as f:
            f.write(identity)
    built = subprocess.run(["cmake", "--build", build, "--target", "floppyfmt",
                            "-j", str(len(os.sched_getaffinity(0)))], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    if built.returncode:
        raise SystemExit(f"floppyfmt's i386-static build failed:\n{built.stdout[-3000:]}")
    floppyfmt = os.path.join(build, "floppyfmt")
    trouble = i386_static(floppyfmt)
    if trouble:
        raise SystemExit(f"{floppyfmt}: {trouble}: the rescue image takes an i386 static floppyfmt")
    return floppyfmt


def make(version, epoch, build, out, floppy_out, fetched, sources):
    """Writes the ISO OUT and the boot floppy FLOPPY_OUT from FETCHED (the
    folders or files make_image.py fetched, by this program's options) and
    SOURCES ({source package: (version, folder)}), floppyfmt built in BUILD."""
    floppyfmt = build_floppyfmt(build)
    kernel = rescue_kernel.build(fetched["kernel_source"])
    programs = userland.build(sources)
    packages = debian.packages_of(kernel) + debian.packages_of(programs) + debian.packages_of(fetched["isolinux"]) + \
        debian.packages_of(fetched["syslinux"]) + debian.packages_of(fetched["keymaps"])
    maps, layouts = keymaps.build(fetched["keymaps"])
    sources = sources_list(version, packages, buildroot.packages()).encode()
    entries = initramfs.floppy_entries(os.path.join(programs, "busybox"), None, floppyfmt)
    entries += [("/etc/rescue", DIR | 0o755, b""),
                ("/mnt", DIR | 0o755, b""),  # for a look at a FAT floppy
                ("/init", REG | 0o755, own("init.sh")),
                ("/etc/rescue/nodes", REG | 0o644, node_list()),
                ("/etc/rescue/help.sh", REG | 0o644, own("help.sh")),
                ("/bin/keyboard", REG | 0o755, own("keyboard.sh")),
                ("/etc/rescue/keymaps.lzma", REG | 0o644, maps),
                ("/etc/rescue/keyboards", REG | 0o644, layouts.encode()),
                ("/etc/rescue/version", REG | 0o644, f"{version}\n".encode()),
                ("/etc/rescue/SOURCES.txt", REG | 0o644, sources),
                ("/etc/rescue/busybox.config", REG | 0o644, initramfs.read(os.path.join(programs, "busybox.config"))),
                ("/etc/rescue/kernel.config", REG | 0o644, initramfs.read(os.path.join(kernel, "config"))),
                ("/sbin/mkfs.fat", REG | 0o755, initramfs.read(os.path.join(programs, "mkfs.fat"))),
                ("/sbin/mkdosfs", LINK | 0o777, b"mkfs.fat"),
                ("/sbin/mkfs.vfat", LINK | 0o777, b"mkfs.fat"),
                ("/etc/group", REG | 0o644, ETC_GROUP),
                ("/etc/passwd", REG | 0o644, ETC_PASSWD),
                ("/etc/inittab", REG | 0o644, own("inittab")),
                ("/etc/profile", REG | 0o644, own("profile"))]
    vmlinuz = initramfs.read(os.path.join(kernel, "bzImage"))
    initrd = initramfs.xz(initramfs.cpio_newc(entries))
    disk, free = floppy.make_floppy(vmlinuz, initrd, FLOPPY_APPEND, fetched["syslinux"], {"SOURCES.TXT": sources},
                                    epoch, lowmem_lines("floppy"))
    # The CD's second initramfs: the floppy's image and the command that writes it.
    writer = initramfs.xz(initramfs.cpio_newc([("/etc/rescue/boot-floppy.img", REG | 0o644, disk),
                                               ("/bin/write-boot-floppy", REG | 0o755, own("write-boot-floppy.sh"))]),
                          DICTIONARY)
    iso.make_iso(out + ".new", {"vmlinuz": vmlinuz, "initrd": initrd, "floppy": writer,
                                "kernel.config": initramfs.read(os.path.join(kernel, "config")),
                                "kernel.patch": initramfs.read(rescue_kernel.PATCH),
                                "SOURCES.txt": sources, f"floppyfmt-rescue-{version}-i386.img": disk},
                 CD_APPEND, fetched["isolinux"], VOLUME, hybrid=True, epoch=epoch, initrds=("/initrd", "/floppy"),
                 lowmem=lowmem_lines("CD"))
    with open(floppy_out + ".new", "wb") as f:
        f.write(disk)
    os.rename(floppy_out + ".new", floppy_out)
    os.rename(out + ".new", out)
    return os.path.getsize(out), free


# What make_image.py fetched, by the name of each option.
FETCHED = ("kernel_source", "keymaps", "isolinux", "syslinux")


def parse(argv=None):
    """The options, as make_image.py gives them."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", required=True)
    parser.add_argument("--epoch", type=int, required=True, help="every time in the image (SOURCE_DATE_EPOCH)")
    parser.add_argument("--build", required=True, help="the folder of the media's floppyfmt build")
    parser.add_argument("--iso", required=True, help="the ISO to write")
    parser.add_argument("--floppy", required=True, help="the boot floppy's image to write")
    parser.add_argument("--kernel-source", required=True, help="the folder of linux-source.tar.xz (kernel.py)")
    parser.add_argument("--source", nargs=3, action="append", required=True, metavar=("PACKAGE", "VERSION", "FOLDER"),
                        help="a source package of userland.py's, fetched")
    parser.add_argument("--keymaps", required=True, help="console-data's folder (keymaps.py)")
    parser.add_argument("--isolinux", required=True, help="isolinux's folder (iso.py)")
    parser.add_argument("--syslinux", required=True, help="syslinux's folder (syslinux.py)")
    return parser.parse_args(argv)


def fetched(args):
    """{what: path} of the folders and files ARGS name, for make."""
    return {name: getattr(args, name) for name in FETCHED}


def sources(args):
    """{source package: (version, folder)} of ARGS' --source, for make."""
    return {package: (version, folder) for package, version, folder in args.source}


def main():
    args = parse()
    if not buildroot.inside():
        raise SystemExit("this is not the rescue media's build root: rescue/make_image.py enters it")
    size, free = make(args.version, args.epoch, args.build, args.iso, args.floppy, fetched(args), sources(args))
    print(f"the ISO: {size} bytes ({size / 1048576:.1f} MiB)", flush=True)
    print(f"the boot floppy: {floppy.fat12.SIZE} bytes, {free} of them free", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
