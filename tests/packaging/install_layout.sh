#!/bin/sh
# cmake --install puts the binary, the man page and the completion in place.
set -eu
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
cmake --install "$1" --prefix "$dest/usr" >/dev/null
for f in sbin/floppyfmt share/man/man8/floppyfmt.8.gz share/bash-completion/completions/floppyfmt; do
    [ -f "$dest/usr/$f" ] || { echo "missing $f"; exit 1; }
done
[ -x "$dest/usr/sbin/floppyfmt" ]
zcat "$dest/usr/share/man/man8/floppyfmt.8.gz" | cmp - "$2/doc/floppyfmt.8"
