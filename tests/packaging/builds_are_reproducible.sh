#!/bin/bash
# Two builds of the committed sources (with any uncommitted changes to them),
# from clones at different paths, with different umask, locale and time
# zone, must give bit-identical static binaries, Debian packages and
# tarballs, with nothing set by the builder.
set -eu
source=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/floppyfmt-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

build() { # folder umask locale time-zone
    dir=$1
    git clone -q --no-hardlinks "$source" "$dir"
    git -C "$source" diff HEAD --binary | (cd "$dir" && git apply --allow-empty)
    (
        umask "$2"
        export LC_ALL="$3" TZ="$4"
        cd "$dir"
        for preset in static i386-static; do
            cmake --preset "$preset" >/dev/null
            cmake --build --preset "$preset" --target floppyfmt floppyfmt_docs >/dev/null
            (cd "build/$preset" && cpack >/dev/null)
        done
    )
}
build "$work/first/floppyfmt" 022 C UTC
sleep 1  # a build at another second as well
build "$work/second/a/much/longer/path/floppyfmt" 077 C.UTF-8 Pacific/Kiritimati

failed=0
for preset in static i386-static; do
    for f in floppyfmt floppyfmt_1.0.0_*.deb floppyfmt-1.0.0-*.tar.gz; do
        a=$(ls "$work"/first/floppyfmt/build/$preset/$f)
        b=$(ls "$work"/second/a/much/longer/path/floppyfmt/build/$preset/$f)
        if cmp -s "$a" "$b"; then
            echo "identical: $preset/$(basename "$a") $(sha256sum < "$a" | cut -c1-16)"
            continue
        fi
        failed=1
        echo "DIFFERENT: $preset/$(basename "$a")"
        if command -v diffoscope >/dev/null; then
            diffoscope "$a" "$b" || true
        else
            case $a in
            *.deb) diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") || true
                   diff <(dpkg-deb -I "$a") <(dpkg-deb -I "$b") || true ;;
            *.tar.gz) diff <(tar tvzf "$a") <(tar tvzf "$b") || true ;;
            *) cmp -l "$a" "$b" | head -20 ;;
            esac
        fi
    done
done
# The compilers' notes of their own Debian versions differ between an i386
# machine's own compiler and an amd64 machine's cross compiler, which make
# the same code: a build that keeps them differs by the machine it was made on.
for preset in static i386-static; do
    binary=$work/first/floppyfmt/build/$preset/floppyfmt
    if readelf -S -W "$binary" | grep -q ' \.comment '; then
        failed=1
        echo "NAMES ITS COMPILER: $preset/floppyfmt keeps .comment: $(readelf -p .comment "$binary" | grep GCC | tr -s ' ')"
    fi
done
exit $failed
