#!/bin/sh
# Installs what building and testing floppyfmt needs on Debian 12 or 13, as
# root, by names that both releases have: on 13 qemu-user-static is a
# transitional package, which still brings qemu-i386-static.
# On amd64 the i386 builds use the cross compiler and musl for i386; on
# i386 the machine's own compiler makes them, and the amd64 static build
# uses the cross compiler and musl for amd64.
# Safe to run again: it installs only what is missing.
set -eu
common="cmake make g++ musl-tools googletest binutils python3 qemu-system-x86 bochs bochsbios vgabios bochs-sdl
  isolinux syslinux-common xorriso mandoc lintian strace valgrind qemu-user-static clang-tidy cppcheck git dpkg-dev
  shellcheck pyflakes3 systemd mmdebstrap debootstrap arch-test e2fsprogs dosfstools"
machine=$(dpkg --print-architecture)
case $machine in
amd64) other=i386 own="musl-dev g++-i686-linux-gnu musl-dev:i386 libc6:i386 libstdc++6:i386" ;;
i386) other=amd64 own="musl-dev g++-x86-64-linux-gnu musl-dev:amd64" ;;
*) echo "$0: floppyfmt builds on amd64 and i386 machines, not on $machine" >&2; exit 1 ;;
esac
echo "setup for an $machine machine: the $other builds' packages come as :$other"
dpkg --print-foreign-architectures | grep -qx "$other" || dpkg --add-architecture "$other"
missing=""
for p in $common $own; do
    dpkg-query -W -f '${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    apt-get update -q
    # shellcheck disable=SC2086 # one word a package
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi
