#!/bin/busybox sh
# shellcheck shell=sh
# The init of the guest that finishes a root whose architecture the host
# cannot run: debootstrap's second stage in the root (an ext4 image on the
# virtio disk), then depmod for the kernel that boots it. Each line
# debootstrap prints goes to the host as a STAGE line too, so that the
# host's watch tells a guest at work from one that hangs. The outcome is
# MADE, sent once the root is unmounted, or FAIL and what failed, with the
# tail of debootstrap's log on the console; then the machine powers off.
R=/dev/ttyS1
say() { echo "$*" >>$R; }
fail() {
    say "FAIL $*"
    if [ -f "$root/debootstrap/debootstrap.log" ]; then
        echo "the last lines of debootstrap's log:"
        tail -n 30 "$root/debootstrap/debootstrap.log"
    fi
    sync
    poweroff -f
    exit 1
}
# The root's own programs, on the root's own PATH.
in_root() { chroot "$root" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# finish ROOT RELEASE
finish() {
    root=$1
    status=${TMPDIR:-/tmp}/second-stage.status
    # A pipe hides the status of its first command: it is kept in a file.
    { in_root /debootstrap/debootstrap --second-stage 2>&1; echo $? >"$status"; } |
        while IFS= read -r line; do
            echo "$line"
            say "STAGE $line"
        done
    read -r code <"$status"
    [ "$code" = 0 ] || fail "debootstrap --second-stage exited with status $code"
    # debootstrap removes its folder only once the root is whole.
    [ ! -e "$root/debootstrap" ] || fail "debootstrap --second-stage left $root/debootstrap behind"
    say "STAGE depmod $2"
    in_root depmod "$2" >"$status.out" 2>&1 || fail "depmod $2 failed: $(cat "$status.out")"
    # The packages are installed; a root made on the host keeps none either.
    rm -f "$root"/var/cache/apt/archives/*.deb
    if ! umount "$root"; then
        cat /proc/mounts
        fail "the root would not unmount"
    fi
    sync
    say MADE
    poweroff -f
}
# As the guest's init; a test on the host sources the functions alone.
if [ "$$" = 1 ]; then
    /bin/busybox mount -t devtmpfs devtmpfs /dev
    /bin/busybox --install -s /bin
    export PATH=/bin
    mount -t proc proc /proc
    stty -F $R raw -echo 2>/dev/null
    say "STAGE the guest is up"
    root=/newroot
    while read -r m; do
        insmod "/modules/$m.ko" 2>/tmp/insmod.err || fail "insmod $m failed: $(cat /tmp/insmod.err)"
    done </modules/order
    n=0
    while [ ! -b /dev/vda ] && [ $n -lt 100 ]; do usleep 50000; n=$((n + 1)); done
    mkdir -p $root
    mount -t ext4 /dev/vda $root 2>/tmp/mount.err || fail "the root would not mount: $(cat /tmp/mount.err)"
    read -r release </release
    finish $root "$release"
fi
