#!/bin/sh
# Prints the path of a fresh Debian SUITE root of ARCH (amd64 or i386) as a
# new user's machine has it: mmdebstrap's "important" variant plus git, as a
# tarball made once under ~/.cache/floppyfmt-fresh (or $XDG_CACHE_HOME) and
# kept there. Run as root.
#
#     scripts/fresh-root.sh bookworm i386
set -eu
[ $# = 2 ] || { echo "usage: $0 SUITE amd64|i386" >&2; exit 2; }
suite=$1 arch=$2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/floppyfmt-fresh
tarball=$cache/$suite-$arch.tar

# The Debian archive the machine's own apt sources name, as the VM rig reads it.
machine_archive() {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
        case $f in *.list|*.sources) ;; *) continue ;; esac
        [ -f "$f" ] || continue
        sed -n -E 's%^[[:space:]]*(URIs:[[:space:]]*|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)([^[:space:]]+).*%\3%p' "$f"
    done | sed 's%/*$%%' | grep -m 1 '/debian$'
}

if [ ! -f "$tarball" ]; then
    archive=$(machine_archive) || { echo "no Debian archive found in the machine's apt sources" >&2; exit 1; }
    mkdir -p "$cache"
    rm -f "$tarball.part"
    echo "making a fresh $suite $arch root from $archive into $tarball" >&2
    # This machine's archive is a fixed snapshot whose Release files have
    # expired; a user's live archive needs no such setting.
    mmdebstrap --quiet --format=tar --variant=important --architectures="$arch" --include=git \
        --aptopt='Acquire::Check-Valid-Until "false"' "$suite" "$tarball.part" "$archive" >&2
    mv "$tarball.part" "$tarball"
fi
echo "$tarball"
