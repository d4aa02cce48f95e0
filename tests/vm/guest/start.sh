#!/bin/busybox sh
# shellcheck shell=sh
# The start of the guest's init: busybox, the kernel's file systems, the
# results channel (the second serial port), the floppy driver and Debian's
# MAKEDEV nodes. Any trouble here is told as a BOOT line and fails every
# case of the boot.
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
R=/dev/ttyS1
stty -F $R raw -echo 2>/dev/null
say() { echo "$*" > $R; }
# Pseudo-terminals, for the cases that run floppyfmt on one (onpty).
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts 2>/tmp/devpts.err || say "BOOT devpts: $(cat /tmp/devpts.err)"
insmod /floppy.ko 2>/tmp/insmod.err || say "BOOT insmod failed: $(cat /tmp/insmod.err)"
# The nodes a user gets from Debian's MAKEDEV, in place of devtmpfs's two:
# those it lists, made in the initramfs by the host.
cp -af /makedev/. /dev/ 2>/tmp/makedev.out || say "BOOT MAKEDEV's nodes could not be made: $(cat /tmp/makedev.out)"
