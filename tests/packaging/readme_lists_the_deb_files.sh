#!/bin/sh
# The README's table of what the .deb installs names every file of the
# package made here, and no other. A cell's first path is whole; the names
# after it in the same cell are files of that path's folder.
#
#   readme_lists_the_deb_files.sh STATIC_BUILD SOURCE_DIR
set -eu
build=$1 src=$2
rm -f "$build"/floppyfmt_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/floppyfmt_*.deb)
in_deb=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort)
in_readme=$(sed -n '/^### .*Debian package/,/^### /p' "$src/README.md" | grep '^| `/' | cut -d'|' -f2 |
    awk -F'`' '{ dir = $2; sub(/[^\/]*$/, "", dir); print $2; for (i = 4; i <= NF; i += 2) print dir $i }' | sort)
[ -n "$in_readme" ] || { echo "README.md: no table of the package's files"; exit 1; }
if [ "$in_deb" != "$in_readme" ]; then
    echo "the .deb's files (<) and the README's (>) differ:"
    printf '%s\n' "$in_deb" >"$build/deb-files"
    printf '%s\n' "$in_readme" | diff "$build/deb-files" - || true
    rm -f "$build/deb-files"
    exit 1
fi
echo "$deb: the README names its $(printf '%s\n' "$in_deb" | wc -l) files"
