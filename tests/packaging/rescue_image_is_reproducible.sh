#!/bin/sh
# rescue_image_is_reproducible.sh I386_STATIC_BUILD SOURCE_DIR: two rescue
# images of the same build are the same bytes, hybrid (an MBR that boots
# the same file as a disk), and carry the list of their Debian sources.
set -eu
build=$1 source=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for n in 1 2; do
    python3 "$source/rescue/make_image.py" --floppyfmt "$build/floppyfmt" --version 1.0.0 --epoch 1700000000 \
        --out "$out/$n.iso"
done
cmp "$out/1.iso" "$out/2.iso" || { echo "two rescue images of one build differ"; exit 1; }
# isohybrid's MBR: the boot signature and one partition of type 0x17 from sector 0.
sig=$(od -An -tx1 -j510 -N2 "$out/1.iso" | tr -d ' ')
[ "$sig" = 55aa ] || { echo "no MBR boot signature (found $sig)"; exit 1; }
type=$(od -An -tx1 -j450 -N1 "$out/1.iso" | tr -d ' ')
[ "$type" = 17 ] || { echo "the MBR's first partition is of type $type, not isohybrid's 17"; exit 1; }
xorriso -osirrox on -indev "$out/1.iso" -extract /SOURCES.txt "$out/SOURCES.txt" >/dev/null 2>&1
for source_package in linux busybox makedev dosfstools musl syslinux; do
    grep -q "  $source_package  " "$out/SOURCES.txt" ||
        { echo "SOURCES.txt names no source package $source_package:"; cat "$out/SOURCES.txt"; exit 1; }
done
echo "rescue image: $(wc -c <"$out/1.iso") bytes, the same twice"
