#!/bin/sh
# release_is_reproducible.sh SOURCE_DIR: the README's release lines, as
# written, as root, in two clones of the tree at two paths (its uncommitted
# and untracked changes committed alike in each), make two dist/ folders
# that each check against their SHA256SUMS, the same file in both. It lists
# every file; the folder holds both packages and tarballs, the media, the
# source tarball, and each source package of the media's SOURCES.txt whole.
# On a Debian 12 amd64 machine the packages are the bytes of the machine's
# own static builds of that commit.
set -eu
source=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/floppyfmt-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
epoch=$(git -C "$source" log -1 --format=%ct HEAD)

clone() { # folder
    git clone -q --no-hardlinks "$source" "$1"
    git -C "$source" diff HEAD --binary | (cd "$1" && git apply --allow-empty)
    git -C "$source" ls-files -z --others --exclude-standard >"$work/untracked"
    [ ! -s "$work/untracked" ] || (cd "$source" && tar -cf - --null -T "$work/untracked") | tar -xf - -C "$1"
    git -C "$1" add -A
    GIT_AUTHOR_DATE="@$epoch +0000" GIT_COMMITTER_DATE="@$epoch +0000" git -C "$1" -c user.name=floppyfmt \
        -c user.email=floppyfmt@example.org commit -q --allow-empty -m "the tree under test"
}
python3 "$source/tests/packaging/readme_block.py" release "$source/README.md" >"$work/release.sh"
for folder in "$work/first/floppyfmt" "$work/second/a/longer/path/floppyfmt"; do
    clone "$folder"
    (cd "$folder" && sh -e "$work/release.sh") >"$work/log" 2>&1 ||
        { cat "$work/log"; echo "the README's release lines failed in $folder"; exit 1; }
done
dist=$work/first/floppyfmt/dist
cmp "$dist/SHA256SUMS" "$work/second/a/longer/path/floppyfmt/dist/SHA256SUMS" ||
    { diff "$dist/SHA256SUMS" "$work/second/a/longer/path/floppyfmt/dist/SHA256SUMS" || true; echo "two releases differ"; exit 1; }
(cd "$dist" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort) >"$work/files"
cut -c67- "$dist/SHA256SUMS" | LC_ALL=C sort >"$work/summed"
cmp -s "$work/files" "$work/summed" ||
    { diff "$work/files" "$work/summed" || true; echo "SHA256SUMS does not list dist/'s files (< not listed, > not there)"; exit 1; }
version=$(sed -n 's/^project(floppyfmt VERSION \([^ ]*\).*/\1/p' "$source/CMakeLists.txt")
for f in "floppyfmt_${version}_amd64.deb" "floppyfmt_${version}_i386.deb" "floppyfmt-$version-amd64.tar.gz" \
    "floppyfmt-$version-i386.tar.gz" "floppyfmt-rescue-$version-i386.iso" "floppyfmt-rescue-$version-i386.img" \
    "floppyfmt-$version.tar.gz" source/README source/SOURCES.txt source/kernel.config source/kernel.patch \
    source/busybox.config \
    source/linux-source-6.1.tar.xz source/GPL-2 source/GPL-3; do
    [ -s "$dist/$f" ] || { echo "dist/ holds no $f"; exit 1; }
done
# Each Debian source package of the media, its .dsc and every file that names.
sed -n '/^binary package /,/^$/p' "$dist/source/SOURCES.txt" | awk 'NR > 1 && NF >= 4 { print $(NF-1), $NF }' |
    sort -u | while read -r package package_version; do
    [ "$package" = linux ] && continue  # the kernel's source is linux-source-6.1's tarball
    dsc=$dist/source/${package}_${package_version#*:}.dsc
    [ -s "$dsc" ] || { echo "dist/ holds no source package of $package $package_version ($dsc)"; exit 1; }
    sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* //p' "$dsc" | while read -r file; do
        [ -s "$dist/source/$file" ] || { echo "dist/ lacks $file, which $dsc names"; exit 1; }
    done
done
# The source tarball is the commit's tree.
mkdir "$work/unpacked"
tar -xzf "$dist/floppyfmt-$version.tar.gz" -C "$work/unpacked"
git -C "$work/first/floppyfmt" ls-files | LC_ALL=C sort >"$work/committed"
(cd "$work/unpacked/floppyfmt-$version" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >"$work/unpacked.list"
cmp -s "$work/committed" "$work/unpacked.list" ||
    { diff "$work/committed" "$work/unpacked.list" || true; echo "the source tarball is not the commit's tree"; exit 1; }
if [ "$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)" = bookworm ] && [ "$(dpkg --print-architecture)" = amd64 ]; then
    for preset in static i386-static; do
        (cd "$work/first/floppyfmt" && cmake --preset "$preset" >/dev/null &&
            cmake --build --preset "$preset" -j "$(nproc)" >/dev/null && cd "build/$preset" && cpack >/dev/null)
        for f in "$work/first/floppyfmt/build/$preset"/floppyfmt_*.deb "$work/first/floppyfmt/build/$preset"/floppyfmt-*.tar.gz; do
            cmp "$f" "$dist/${f##*/}" || { echo "the release's ${f##*/} is not this Debian 12 machine's own build"; exit 1; }
        done
    done
fi
echo "release: $(wc -l <"$work/summed") files, $(du -sb "$dist" | cut -f1) bytes, the same twice"
