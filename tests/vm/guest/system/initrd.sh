#!/bin/busybox sh
# shellcheck shell=sh
# The small initramfs of a real-system boot: it loads what the root file
# system needs, mounts the Debian root (an ext4 image on the virtio disk),
# puts the rig's files for this boot into it (/rig, and what runs the cases
# once the system is up: a unit where systemd is PID 1, an inittab line
# where sysvinit is) and hands over to the root's init. Any trouble is told
# as a BOOT line on the results channel, and the machine is powered off.
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
R=/dev/ttyS1
stty -F $R raw -echo 2>/dev/null
fail() {
    echo "BOOT $*" >$R
    sync
    poweroff -f
}
while read -r m; do
    insmod "/modules/$m.ko" 2>/tmp/insmod.err || fail "insmod $m failed: $(cat /tmp/insmod.err)"
done </modules/order
n=0
while [ ! -b /dev/vda ] && [ $n -lt 100 ]; do usleep 50000; n=$((n + 1)); done
mkdir -p /newroot
mount -t ext4 /dev/vda /newroot 2>/tmp/mount.err || fail "the root would not mount: $(cat /tmp/mount.err)"
rm -rf /newroot/rig
cp -a /payload /newroot/rig || fail "the rig's files could not be copied into the root"
read -r init </payload/init
if [ "$init" = sysvinit ]; then
    # Once, after the runlevel's own scripts (init waits for the rc line
    # before it starts the lines after it); the root keeps it for every boot.
    grep -q '^rig:' /newroot/etc/inittab ||
        echo 'rig:2345:once:/bin/sh /rig/cases.sh' >>/newroot/etc/inittab ||
        fail "the inittab line could not be put in place"
else
    if ! cp /payload/rig-cases.service /newroot/etc/systemd/system/ ||
        ! ln -sf ../rig-cases.service /newroot/etc/systemd/system/multi-user.target.wants/rig-cases.service; then
        fail "the unit could not be put in place"
    fi
    # The unit mounts the tracing file system itself, for the kernel's record
    # of what floppyfmt asks.
    ln -sf /dev/null /newroot/etc/systemd/system/sys-kernel-tracing.mount ||
        fail "tracefs could not be left to the unit"
fi
umount /proc
umount /dev
exec switch_root /newroot /sbin/init
