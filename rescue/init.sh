#!/bin/busybox sh
# shellcheck shell=sh
# The rescue image's start: the kernel's file systems, the nodes of every
# drive its floppy driver (built in, as FAT is) found, the help that each
# shell shows, then busybox's init for a root shell on the screen and the
# first serial port.
# No disk but the floppies is looked at: nothing here mounts or reads one.
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
trouble=""
drives=""
for n in 0 1 2 3; do
    [ ! -e /sys/block/fd$n ] || drives="$drives fd$n"
done
# The floppy driver takes its track buffer, 32 KB in one piece that its
# DMA reaches, at the first open of any drive, and keeps it. Open one now,
# while the memory the kernel freed after unpacking is still whole: on a
# PC of 8 MB, once the shells have run, no free piece may be that big, and
# the driver's fallback without DMA fails its reads. stty opens the node
# without waiting for a disk (O_NONBLOCK), so no drive is touched, and then
# finds it is no terminal.
for d in $drives; do
    stty -F "/dev/$d" 2>/dev/null
    break
done
# Each drive's fixed-format nodes, as Debian's MAKEDEV makes them, from
# the list of drive 0's (/etc/rescue/nodes: name after fd0, minor).
for d in $drives; do
    n=${d#fd}
    while read -r format minor; do
        mknod -m 660 "/dev/$d$format" b 2 $((minor + n)) 2>>/tmp/nodes.out
    done </etc/rescue/nodes
    chmod 660 "/dev/$d" && chown root:floppy "/dev/$d" "/dev/$d"?* 2>>/tmp/nodes.out
    [ -b "/dev/${d}u1440" ] || trouble="$trouble${trouble:+
}No nodes of $d were made: $(head -n 3 /tmp/nodes.out)"
done
found=$(dmesg | sed -n 's/.*\(Floppy drive(s):.*\)/\1/p' | head -n 1)
# The boot floppy's boot loader names it on the kernel's command line.
media=""
case " $(cat /proc/cmdline) " in
*" rescue=floppy "*) media=floppy ;;
esac
sh /etc/rescue/help.sh "$found" "$trouble" "$media" >/etc/rescue/help
exec /bin/busybox init
