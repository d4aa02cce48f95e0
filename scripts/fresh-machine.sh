#!/bin/sh
# Tries the README's two commands as a new user would: on a fresh Debian
# SUITE machine of ARCH, amd64 or i386 (amd64 if not given), made with
# mmdebstrap's "important" variant plus git, with this checkout's committed
# HEAD cloned into root's home (or FOLDER), run by a fresh root login. An
# i386 machine runs under setarch i686, so that uname -m says i686 as on a
# real one. Run as root; it takes several minutes, and is not part of
# scripts/test.sh.
#
#     scripts/fresh-machine.sh bookworm
#     scripts/fresh-machine.sh bookworm i386
#     scripts/fresh-machine.sh trixie
#     scripts/fresh-machine.sh trixie amd64 /srv/floppyfmt   # the clone elsewhere
#
# The machine's root is made once by scripts/fresh-root.sh and kept as a
# tarball, then unpacked anew for every run into a scratch folder, which is
# removed afterwards.
set -eu

# What the commands left running in the root (a daemon, an emulator) would
# keep its mounts busy.
end_the_root() {
    for p in /proc/[0-9]*; do
        if [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ]; then
            kill -9 "${p#/proc/}" 2>/dev/null || true
        fi
    done
    umount -R "$1" 2>/dev/null || umount -R -l "$1"
}

# In a mount namespace of our own: nothing mounted here is seen outside, and
# the mounts end with the namespace even if the trap never runs.
run_inside() {
    root=$1 suite=$2 arch=$3 clone=$4
    personality="" trace=""
    if [ "$arch" = i386 ]; then
        personality="setarch i686"
        # An i386 kernel runs no 64-bit program, but this one does, without
        # a word: every program started in the root is told by its class.
        trace=$(dirname "$root")/programs
        mkdir "$trace"
    fi
    watcher=$(cd "$(dirname "$0")/.." && pwd)/tests/programs_run.py
    trap 'end_the_root "$root"' EXIT
    trap 'exit 130' INT TERM HUP
    # The root a mount point of its own, so that unshare and mmdebstrap
    # work inside it.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
    failed=0
    summary=""
    for command in scripts/demo.sh scripts/test.sh; do
        echo "=== $command"
        start=$(date +%s)
        status=0 watch=""
        name=$(basename "$command" .sh)
        [ -z "$trace" ] || watch="python3 $watcher $trace/$name $root"
        # shellcheck disable=SC2086 # each the words of a command
        $personality $watch chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LOGNAME=root USER=root \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/sh -lc "cd $clone && $command" </dev/null || status=$?
        line="$suite $arch: $command: status $status, $(($(date +%s) - start)) s"
        if [ -n "$trace" ]; then
            if [ ! -s "$trace/$name" ] || grep -q '^64-bit:' "$trace/$name"; then
                status=1
            fi
            line="$line; $(cat "$trace/$name" 2>/dev/null || echo "no word of the programs that ran")"
        fi
        echo "=== $line"
        summary="$summary$line
"
        [ "$status" -eq 0 ] || failed=1
    done
    printf '%s' "$summary"
    return $failed
}

if [ "${1:-}" = --inside ]; then
    run_inside "$2" "$3" "$4" "$5"
    exit
fi

usage="usage: $0 SUITE [amd64|i386] [FOLDER]"
case $# in 1|2|3) ;; *) echo "$usage" >&2; exit 2 ;; esac
suite=$1
shift
arch=amd64
case ${1:-} in amd64|i386) arch=$1; shift ;; /*|"") ;; *) echo "$usage" >&2; exit 2 ;; esac
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
clone=${1:-/root/floppyfmt}
case $clone in /*) ;; *) echo "$0: the clone's FOLDER must be an absolute path in the fresh root" >&2; exit 2 ;; esac
repo=$(cd "$(dirname "$0")/.." && pwd)
tarball=$("$repo/scripts/fresh-root.sh" "$suite" "$arch")

scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/floppyfmt-fresh-$suite-$arch.XXXXXX")
# Only the outer namespace removes the root, and no mount of the inner one
# is seen here: the removal cannot reach the machine's own /dev or /sys.
trap 'rm -rf --one-file-system "$scratch"' EXIT
trap 'exit 130' INT TERM HUP
root=$scratch/root
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone --quiet "$repo" "$root$clone"
echo "fresh $suite $arch root in $root, with floppyfmt in $clone at $(git -C "$root$clone" log --oneline -1)"
unshare --mount --propagation private sh "$0" --inside "$root" "$suite" "$arch" "$clone"
