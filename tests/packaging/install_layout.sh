#!/bin/sh
# cmake --install puts the binary, the man page, the completion and the
# tmpfiles.d file and the udev rule in place.
set -eu
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
cmake --install "$1" --prefix "$dest/usr" >/dev/null
for f in sbin/floppyfmt share/man/man8/floppyfmt.8.gz share/bash-completion/completions/floppyfmt \
         lib/tmpfiles.d/floppyfmt.conf lib/udev/rules.d/60-floppyfmt.rules; do
    [ -f "$dest/usr/$f" ] || { echo "missing $f"; exit 1; }
done
[ -x "$dest/usr/sbin/floppyfmt" ]
zcat "$dest/usr/share/man/man8/floppyfmt.8.gz" | cmp - "$1/floppyfmt.8"
cmp "$dest/usr/lib/udev/rules.d/60-floppyfmt.rules" "$1/60-floppyfmt.rules"
