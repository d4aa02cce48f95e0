#!/bin/sh
# The README's build lines, run as written, as root, in a fresh Debian root
# of SUITE (bookworm unless given) and ARCH, scripts/fresh-root.sh's,
# without the test stack: the block that installs what the build needs on
# that architecture, then the block that builds the i386 program and makes
# its packages, and on amd64 the block that makes the amd64 ones. Each must
# succeed, and leave the static programs, the .debs and the tarballs that
# the README names. The root's packages are downloaded once into a cache of
# their own, so that apt-get install runs as written and fetches nothing the
# second time.
#
#   readme_build_lines_build.sh SOURCE_DIR amd64|i386 [SUITE]
set -eu
if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root, for a chroot"; exit 77; }
    src=$(realpath "$1") arch=$2 suite=${3:-bookworm}
    # The amd64 lines are an amd64 machine's: an i386 one's kernel runs no
    # program of that root.
    if [ "$arch" = amd64 ] && [ "$(dpkg --print-architecture)" != amd64 ]; then
        echo "an $(dpkg --print-architecture) machine runs no amd64 root"
        exit 77
    fi
    tarball=$("$src/scripts/fresh-root.sh" "$suite" "$arch")
    archives=${XDG_CACHE_HOME:-$HOME/.cache}/floppyfmt-fresh/archives-$suite-$arch
    mkdir -p "$archives/partial"
    scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/floppyfmt-build-lines-$arch.XXXXXX")
    trap 'rm -rf --one-file-system "$scratch"' EXIT
    root=$scratch/root
    mkdir "$root" "$scratch/lines"
    tar -C "$root" --numeric-owner -xpf "$tarball"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # The tree as it stands, committed or not, where a user's clone would be.
    mkdir "$root/root/floppyfmt"
    git -C "$src" ls-files -z | (cd "$src" && xargs -0 tar --ignore-failed-read -cf - 2>/dev/null) |
        tar -C "$root/root/floppyfmt" -xf -
    blocks="build-deps-$arch build"
    [ "$arch" = i386 ] || blocks="$blocks build-amd64"
    for block in $blocks; do
        python3 "$src/tests/packaging/readme_block.py" "$block" "$src/README.md" >"$scratch/lines/$block.sh"
    done
    unshare --mount --propagation private sh "$0" --inside "$root" "$arch" "$archives" "$scratch/lines"
    exit
fi

root=$2 arch=$3 archives=$4 lines=$5
fail() { echo "FAIL: $*"; exit 1; }
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount --bind "$archives" "$root/var/cache/apt/archives"
mkdir "$root/tmp/lines"
cp "$lines"/*.sh "$root/tmp/lines/"
personality=""
[ "$arch" = i386 ] && personality="setarch i686"
# A fresh root login; apt-get's question is answered as the user would.
in_root() {
    # shellcheck disable=SC2086 # the words of a command
    yes | $personality chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LOGNAME=root USER=root \
        DEBIAN_FRONTEND=noninteractive PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/sh -lc "cd /root/floppyfmt && $1"
}
# The build folder PRESET holds a program of ELF class CLASS (01: 32-bit,
# 02: 64-bit) and the .deb and tarball of ARCH.
made() {
    preset=$1 class=$2 built=$3 build=$root/root/floppyfmt/build/$1
    [ "$(od -An -tx1 -j4 -N1 "$build/floppyfmt" 2>/dev/null | tr -d ' ')" = "$class" ] ||
        fail "build/$preset/floppyfmt is not of ELF class $class"
    for file in "floppyfmt_1.0.0_$built.deb" "floppyfmt-1.0.0-$built.tar.gz"; do
        [ -s "$build/$file" ] || fail "the build lines made no build/$preset/$file"
    done
    echo "the README's lines built the $built floppyfmt ($(stat -c %s "$build/floppyfmt") bytes), its .deb and its tarball on $arch"
}
! in_root 'command -v python3' >/dev/null || fail "the fresh root has python3, so it cannot show that the build does without"
echo "== the README's lines for an $arch machine"
in_root "sh -ev /tmp/lines/build-deps-$arch.sh" || fail "a line of build-deps-$arch failed"
echo "== the README's build lines"
in_root "sh -ev /tmp/lines/build.sh" || fail "a build line failed"
! in_root 'command -v python3' >/dev/null || fail "the README's lines installed python3"
made i386-static 01 i386
[ "$arch" = amd64 ] || exit 0
echo "== the README's amd64 build lines"
in_root "sh -ev /tmp/lines/build-amd64.sh" || fail "an amd64 build line failed"
made static 02 amd64
