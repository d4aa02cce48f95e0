#!/bin/busybox sh
# shellcheck shell=sh
# help.sh FOUND TROUBLE MEDIA: the screen every shell of the rescue image
# opens with. FOUND is the kernel's line of the drives it found ("Floppy
# drive(s): fd0 is 1.44M, fd1 is 1.2M"), TROUBLE what went wrong at boot,
# MEDIA "floppy" where the PC booted from the boot floppy.
found=$1
trouble=$2
media=$3
version=$(cat /etc/rescue/version)
echo "floppyfmt rescue $version: formats and checks floppy disks."
echo "No hard disk is mounted or touched."
echo
if [ -n "$trouble" ]; then
    echo "$trouble"
    echo
fi
if [ -z "$found" ]; then
    echo "The floppy driver found no drive in the BIOS settings."
else
    echo "$found"
fi
# The nodes of the disks each drive type takes most, by the driver's name
# of the type.
nodes() {
    case $2 in
    360K*) echo "/dev/$1d360 360 KB" ;;
    1.2M*) echo "/dev/$1h1200 1.2 MB, /dev/$1h360 360 KB" ;;
    720k*) echo "/dev/$1u720 720 KB" ;;
    1.44M*) echo "/dev/$1u1440 1.44 MB, /dev/$1u720 720 KB" ;;
    2.88M*) echo "/dev/$1u2880 2.88 MB, /dev/$1u1440 1.44 MB, /dev/$1u720 720 KB" ;;
    *) echo "see ls /dev/$1*" ;;
    esac
}
example=""
rest=${found#*:}
while [ -n "$found" ] && [ -n "$rest" ]; do
    item=${rest%%,*}
    [ "$item" != "$rest" ] && rest=${rest#*,} || rest=""
    # shellcheck disable=SC2086 # " fd0 is 1.44M" into its words
    set -- $item
    [ "$2" = is ] || continue
    drive=$1
    shift 2
    echo "  $drive ($*): $(nodes "$drive" "$*")"
    [ -n "$example" ] || example=$(nodes "$drive" "$*" | sed 's/ .*//')
done
echo "Each node formats its disk in the format its name says; every format"
echo "of a drive has one: ls /dev/fd0*"
echo
example=${example:-/dev/fd0u1440}
if [ "$media" = floppy ]; then
    # The kernel and the initramfs are all in memory: nothing reads the
    # boot disk again.
    echo "All of the rescue system is in memory: take the boot disk out."
    echo "Drive A is free to format, as the other drives are: floppyfmt $example"
    echo
fi
echo "Format a disk and read it all back:  floppyfmt $example"
echo "Then a FAT file system on it:        mkfs.fat $example"
if [ -f /etc/rescue/boot-floppy.img ]; then
    echo "Boot floppy, onto a formatted disk:  write-boot-floppy $example"
fi
echo "Keyboard layout (de, fr, uk, ...):   keyboard de"
echo "Power off:                           poweroff"
