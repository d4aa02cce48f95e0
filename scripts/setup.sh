#!/bin/sh
# Installs what building and testing floppyfmt needs on Debian 12 or 13, as
# root, by names that both releases have: on 13 qemu-user-static is a
# transitional package, which still brings qemu-i386-static.
# Safe to run again: it installs only what is missing.
set -eu
packages="cmake make g++ g++-i686-linux-gnu libc6:i386 libstdc++6:i386 musl-tools musl-dev:i386
  googletest binutils python3 qemu-system-x86 bochs bochsbios vgabios bochs-sdl isolinux syslinux-common
  xorriso mandoc lintian strace valgrind qemu-user-static clang-tidy cppcheck git dpkg-dev
  shellcheck pyflakes3 systemd mmdebstrap arch-test e2fsprogs"
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
missing=""
for p in $packages; do
    dpkg-query -W -f '${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi
