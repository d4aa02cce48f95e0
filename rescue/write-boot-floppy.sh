#!/bin/sh
# write-boot-floppy NODE: writes the boot floppy's image, which the rescue
# CD carries, onto the disk in NODE's drive, which floppyfmt formatted in
# 1.44 MB, and reads it back (the last close of a node drops what the
# kernel kept of the disk, so the read is the disk's own).
image=/etc/rescue/boot-floppy.img
if [ $# != 1 ]; then
    echo "usage: write-boot-floppy node (the node of a 1.44 MB disk: /dev/fd0u1440)" >&2
    exit 1
fi
dd if="$image" of="$1" bs=18432 conv=fsync status=none || exit 1
if cmp "$image" "$1"; then
    echo "$1: the boot floppy is written and reads back the same"
else
    echo "$1: the boot floppy does not read back as written: format the disk again" >&2
    exit 1
fi
