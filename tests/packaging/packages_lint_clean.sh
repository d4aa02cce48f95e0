#!/bin/sh
# The Debian packages of both static builds: right architecture, the files
# where they belong, a postinst that makes the nodes MAKEDEV makes, and no
# lintian error or warning.
set -eu
for pair in "$1 amd64" "$2 i386"; do
    set -- $pair
    build=$1 arch=$2
    rm -f "$build"/floppyfmt_*.deb
    (cd "$build" && cpack -G DEB >/dev/null)
    deb=$(ls "$build"/floppyfmt_*_"$arch".deb)
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "$deb: wrong architecture"; exit 1; }
    [ "$(dpkg-deb -f "$deb" Suggests)" = makedev ] || { echo "$deb: does not suggest makedev"; exit 1; }
    dpkg-deb -f "$deb" Description | grep -q "not for USB floppy drives" || { echo "$deb: does not say it is not for USB drives"; exit 1; }
    for f in ./usr/sbin/floppyfmt ./usr/share/man/man8/floppyfmt.8.gz \
             ./usr/share/bash-completion/completions/floppyfmt ./usr/share/doc/floppyfmt/copyright \
             ./usr/lib/tmpfiles.d/floppyfmt.conf ./usr/lib/udev/rules.d/60-floppyfmt.rules; do
        dpkg-deb -c "$deb" | grep -q " $f\$" || { echo "$deb lacks $f"; exit 1; }
    done
    python3 "$(dirname "$0")/nodes_match_makedev.py" postinst "$deb"
    # The tarball carries the same tmpfiles.d file, and the udev rule.
    rm -f "$build"/floppyfmt-*.tar.gz
    (cd "$build" && cpack -G TGZ >/dev/null)
    tarball=$(ls "$build"/floppyfmt-*-"$arch".tar.gz)
    dpkg-deb --fsys-tarfile "$deb" | tar xOf - ./usr/lib/tmpfiles.d/floppyfmt.conf >"$build/deb-tmpfiles.conf"
    tar xOzf "$tarball" "$(basename "$tarball" .tar.gz)/lib/tmpfiles.d/floppyfmt.conf" | cmp - "$build/deb-tmpfiles.conf" ||
        { echo "$tarball: no tmpfiles.d file, or another than the .deb's"; exit 1; }
    rm "$build/deb-tmpfiles.conf"
    tar tzf "$tarball" | grep -qx "$(basename "$tarball" .tar.gz)/lib/udev/rules.d/60-floppyfmt.rules" ||
        { echo "$tarball: no udev rule under lib/udev/rules.d"; exit 1; }
    out=$(lintian --allow-root --fail-on error,warning "$deb" 2>&1) || { echo "$out"; exit 1; }
    echo "$deb: lintian clean"
done
