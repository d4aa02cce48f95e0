#!/bin/sh
# rescue_image_is_reproducible.sh SOURCE_DIR: two makes
# of the rescue media of the same tree, each with a floppyfmt build of its
# own, are the same bytes: the ISO, hybrid (an MBR that boots the same file
# as a disk), carrying the list of its Debian sources and the boot floppy's
# image, and the boot floppy, a whole 1.44 MB disk that carries that list
# too.
set -eu
source=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for n in 1 2; do
    python3 "$source/rescue/make_image.py" --build "$out/build-$n" --version 1.0.0 --epoch 1700000000 \
        --out "$out/$n.iso" --floppy "$out/$n.img"
done
cmp "$out/1.iso" "$out/2.iso" || { echo "two rescue ISOs of one build differ"; exit 1; }
cmp "$out/1.img" "$out/2.img" || { echo "two boot floppies of one build differ"; exit 1; }
size=$(wc -c <"$out/1.img")
[ "$size" = 1474560 ] || { echo "the boot floppy is $size bytes, not a 1.44 MB disk's 1474560"; exit 1; }
# isohybrid's MBR: the boot signature and one partition of type 0x17 from sector 0.
sig=$(od -An -tx1 -j510 -N2 "$out/1.iso" | tr -d ' ')
[ "$sig" = 55aa ] || { echo "no MBR boot signature (found $sig)"; exit 1; }
type=$(od -An -tx1 -j450 -N1 "$out/1.iso" | tr -d ' ')
[ "$type" = 17 ] || { echo "the MBR's first partition is of type $type, not isohybrid's 17"; exit 1; }
xorriso -osirrox on -indev "$out/1.iso" -extract /SOURCES.txt "$out/SOURCES.txt" \
    -extract /floppyfmt-rescue-1.0.0-i386.img "$out/carried.img" >/dev/null 2>&1
cmp "$out/1.img" "$out/carried.img" || { echo "the ISO does not carry the boot floppy's image"; exit 1; }
# The floppy's own list: a FAT file system's file, read back by the test's own FAT12 reader.
python3 - "$source" "$out/1.img" "$out/floppy-SOURCES.txt" <<'PY'
import sys
sys.path.insert(1, sys.argv[1] + "/tests/packaging")
import boot_floppy_holds_syslinux as reader
with open(sys.argv[2], "rb") as f:
    files = reader.read_fat12(f.read())
with open(sys.argv[3], "wb") as f:
    f.write(files["SOURCES.TXT"][2])
PY
cmp "$out/SOURCES.txt" "$out/floppy-SOURCES.txt" || { echo "the boot floppy's SOURCES.TXT is not the ISO's"; exit 1; }
for source_package in linux busybox dosfstools musl syslinux console-data; do
    grep -q "  $source_package  " "$out/SOURCES.txt" ||
        { echo "SOURCES.txt names no source package $source_package:"; cat "$out/SOURCES.txt"; exit 1; }
done
# The media's packages are i386 ones on every machine: an amd64 machine's
# own syslinux would make other bytes than an i386 one's.
! grep -q '^[^ ]*:amd64 ' "$out/SOURCES.txt" ||
    { echo "SOURCES.txt names a package of the machine's amd64:"; grep ':amd64 ' "$out/SOURCES.txt"; exit 1; }
grep -q '^syslinux:i386 ' "$out/SOURCES.txt" || { echo "SOURCES.txt names no syslinux:i386"; exit 1; }
# Their versions are Debian 12 main's, as the media's own apt lists hold
# them, not those of the machine's apt, which may read Debian 12's updates.
python3 - "$source" "$out/SOURCES.txt" <<'PY'
import re
import subprocess
import sys
sys.path.insert(1, sys.argv[1])
from bootimage import cache  # noqa: E402
listed = open(sys.argv[2]).read()
for package in ("linux-source-6.1", "isolinux", "syslinux", "console-data"):
    policy = subprocess.run(["apt-cache"] + cache.apt() + ["policy", package], capture_output=True,
                            text=True).stdout
    candidate = re.search(r"Candidate: (\S+)", policy).group(1)
    if not re.search(rf"^{re.escape(package)}:\S+ +{re.escape(candidate)} ", listed, re.M):
        sys.exit(f"SOURCES.txt names no {package} {candidate}, Debian 12 main's:\n{listed}")
    # The machine's installed packages are none of the media's apt: Debian
    # 13's isolinux, which setup.sh installs, is newer than Debian 12's and
    # no list of it offers it for download.
    if not re.search(r"Installed: \(none\)", policy):
        sys.exit(f"the media's apt sees the machine's installed {package}:\n{policy}")
PY
# What wrote the media: the build root's compiler, musl and image makers.
for tool in gcc-12 binutils musl-dev python3.11 liblzma5 xorriso; do
    grep -q "[ ,]$tool [0-9]" "$out/SOURCES.txt" ||
        { echo "SOURCES.txt names no build tool $tool:"; cat "$out/SOURCES.txt"; exit 1; }
done
# The kernel's whole configuration, on the media: a 486SX's, its drivers
# built in, and none for a disk but the floppy, nor for a network.
xorriso -osirrox on -indev "$out/1.iso" -extract /kernel.config "$out/kernel.config" >/dev/null 2>&1
for option in CONFIG_M486SX=y CONFIG_MATH_EMULATION=y CONFIG_BLK_DEV_FD=y CONFIG_VFAT_FS=y CONFIG_ZONE_DMA=y \
    CONFIG_SERIAL_8250_CONSOLE=y CONFIG_VGA_CONSOLE=y CONFIG_KEYBOARD_ATKBD=y CONFIG_RD_XZ=y CONFIG_DEVTMPFS=y \
    "# CONFIG_MODULES is not set" "# CONFIG_ATA is not set" "# CONFIG_SCSI is not set" \
    "# CONFIG_USB_SUPPORT is not set" "# CONFIG_NET is not set" "# CONFIG_RELOCATABLE is not set"; do
    grep -qx "$option" "$out/kernel.config" ||
        { echo "the image's kernel.config lacks the line '$option'"; exit 1; }
done
for driver in CONFIG_BLK_DEV_SD CONFIG_USB_STORAGE CONFIG_IDE CONFIG_PATA_LEGACY CONFIG_BLK_DEV_LOOP; do
    ! grep -q "^$driver=" "$out/kernel.config" || { echo "the image's kernel has $driver"; exit 1; }
done
echo "rescue media: the ISO $(wc -c <"$out/1.iso") bytes, the boot floppy $size, each the same twice"
