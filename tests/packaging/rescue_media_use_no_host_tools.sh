#!/bin/sh
# rescue_media_use_no_host_tools.sh I386_STATIC_BUILD: the rescue target,
# run in a copy of the i386 static build folder, makes the media with the
# build root's programs alone, so that every machine makes the same bytes.
# In a mount namespace of the test's own, each of the machine's compilers,
# linkers and image makers is covered by a sentinel that records its call
# and fails (by PATH or by full path alike), and not one may be called.
# The media land in the copy, not in the folder it was copied from, and
# the copy's media floppyfmt is built anew, in the build root.
set -eu
if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root, for the build root's chroot"; exit 77; }
    exec unshare --mount --propagation private sh "$0" --inside "$(realpath "$1")"
fi
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/copy calls=$scratch/calls
mkdir "$copy"
# The folder as configured (times kept, so that make configures nothing
# again), without its media and their floppyfmt build.
(cd "$build" && tar --exclude='./floppyfmt-rescue-*' --exclude=./rescue-floppyfmt --exclude=./_CPack_Packages \
    -cf - .) | tar -C "$copy" -xpf -
# Without the machine's own floppyfmt build: a target that took it would
# have the machine's compiler build it again.
rm -f "$copy/floppyfmt"
find "$copy/CMakeFiles/floppyfmt.dir" -name '*.o' -delete
# shellcheck disable=SC2016 # the sentinel's own words
printf '#!/bin/sh\necho "$0 $*" >>%s\nexit 97\n' "$calls" >"$scratch/sentinel"
chmod +x "$scratch/sentinel"
covered=0
for tool in cc gcc g++ c++ cpp i686-linux-gnu-gcc i686-linux-gnu-g++ x86_64-linux-gnu-gcc x86_64-linux-gnu-g++ \
    musl-gcc ld as ar strip objcopy xorriso xz dpkg-source flex bison bc perl; do
    path=$(command -v "$tool") || continue
    real=$(realpath "$path")
    if ! grep -qx "$real" "$scratch/covered" 2>/dev/null; then
        mount --bind "$scratch/sentinel" "$real"
        echo "$real" >>"$scratch/covered"
        covered=$((covered + 1))
    fi
done
i686-linux-gnu-gcc --version >/dev/null 2>&1 || true
[ -s "$calls" ] || { echo "the sentinel does not cover the machine's i686-linux-gnu-gcc"; exit 1; }
: >"$calls"
original=$(ls -l --time-style=+%s.%N "$build"/floppyfmt-rescue-* 2>/dev/null || true)
status=0
# The target's own rules, without CMake's check of the build system, which
# in a copy would configure the folder it was copied from.
make -C "$copy" -f CMakeFiles/Makefile2 rescue >"$scratch/log" 2>&1 || status=$?
if [ -s "$calls" ]; then
    echo "the machine's own tools were called for the media:"; cat "$calls"; tail -30 "$scratch/log"; exit 1
fi
[ "$status" = 0 ] || { echo "the rescue target failed (status $status):"; tail -30 "$scratch/log"; exit 1; }
for media in floppyfmt-rescue-1.0.0-i386.iso floppyfmt-rescue-1.0.0-i386.img; do
    [ -s "$copy/$media" ] || { echo "the rescue target made no $media in the folder it ran in"; exit 1; }
done
[ -x "$copy/rescue-floppyfmt/floppyfmt" ] || { echo "the media's floppyfmt was not built in the copy"; exit 1; }
[ "$(ls -l --time-style=+%s.%N "$build"/floppyfmt-rescue-* 2>/dev/null || true)" = "$original" ] ||
    { echo "the rescue target in a copy of $build wrote its media into $build"; exit 1; }
echo "the rescue media made in a copy of the build folder, none of the machine's $covered tools called"
