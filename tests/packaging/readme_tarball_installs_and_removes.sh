#!/bin/sh
# The README's tarball lines, run as written, as root, each block by one
# sh -e, the install block beside a copy of the tarball: in a mount namespace
# of their own, /usr/local, /usr and /etc are overlays over the real ones and
# /dev an empty tmpfs, so every file they write lands in a scratch layer, and
# one outside /usr/local is seen. The install lines must put each file in
# place, byte for byte the tarball's, where man finds the page, and make the
# 62 nodes; the removal lines must then leave no file behind.
#
#   readme_tarball_installs_and_removes.sh TARBALL|STATIC_BUILD SOURCE_DIR
#
# Given a static build folder, it makes the tarball there first (cpack).
#
# udevadm is a stand-in here that records its arguments: there is no udev on
# a build host, and a trigger would reach the host's own devices.
set -eu
if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root, for a mount namespace"; exit 77; }
    tarball=$(realpath "$1") src=$(realpath "$2")
    if [ -d "$tarball" ]; then
        rm -f "$tarball"/floppyfmt-*.tar.gz
        (cd "$tarball" && cpack -G TGZ >/dev/null)
        tarball=$(ls "$tarball"/floppyfmt-*.tar.gz)
    fi
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    for block in tarball-install tarball-remove; do
        python3 "$src/tests/packaging/readme_block.py" "$block" "$src/README.md" >"$scratch/$block.sh"
    done
    mkdir "$scratch/beside" "$scratch/stand-ins"
    cp "$tarball" "$scratch/beside/"
    arch=${tarball##*-}
    arch=${arch%.tar.gz}
    sed -i "s/-i386/-$arch/g" "$scratch/tarball-install.sh"
    for layer in local usr etc; do mkdir "$scratch/$layer" "$scratch/$layer-work"; done
    printf '#!/bin/sh\necho "$*" >>"%s/udevadm.log"\n' "$scratch" >"$scratch/stand-ins/udevadm"
    chmod 755 "$scratch/stand-ins/udevadm"
    unshare -m --propagation private sh "$0" --inside "$tarball" "$scratch"
    exit
fi

tarball=$2 scratch=$3
folder=$scratch/beside/$(basename "$tarball" .tar.gz)
fail() { echo "FAIL: $*"; exit 1; }
for layer in etc usr local; do
    dir=/$layer
    [ $layer = local ] && dir=/usr/local
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/$layer,workdir=$scratch/$layer-work" $dir
done
mount -t tmpfs tmpfs /dev
mknod -m 666 /dev/null c 1 3
export PATH="$scratch/stand-ins:/usr/sbin:/usr/bin:/sbin:/bin"

echo "== install lines, beside the tarball"
(cd "$scratch/beside" && sh -ev "$scratch/tarball-install.sh") || fail "an install line failed"
[ -d "$folder" ] || fail "the install lines did not unpack the tarball to $folder"
for f in sbin/floppyfmt share/man/man8/floppyfmt.8.gz share/bash-completion/completions/floppyfmt \
         lib/tmpfiles.d/floppyfmt.conf lib/udev/rules.d/60-floppyfmt.rules; do
    cmp "$folder/$f" "/usr/local/$f" || fail "/usr/local/$f is not the tarball's $f"
done
[ "$(stat -c %a /usr/local/sbin/floppyfmt)" = 755 ] || fail "/usr/local/sbin/floppyfmt is not mode 755"
left=$(cd "$scratch/local" && find . ! -type d ! -type c | sort)
[ "$(echo "$left" | wc -l)" = 5 ] || fail "the install lines wrote other files than the five: $left"
outside=$(cd "$scratch" && find usr etc ! -type d ! -type c)
[ -z "$outside" ] || fail "the install lines wrote outside /usr/local: $outside"
if command -v man >/dev/null; then
    [ "$(man -w floppyfmt)" = /usr/local/share/man/man8/floppyfmt.8.gz ] || fail "man does not find the page: $(man -w floppyfmt 2>&1)"
else
    echo "no man here: where man looks for the page is not checked"
fi
# Every node of the installed tmpfiles.d file, made by the install lines.
count=0
while read -r kind path mode user group _ number; do
    case $kind in b) ;; *) continue ;; esac
    count=$((count + 1))
    [ -b "$path" ] || fail "$path was not made"
    made=$(stat -c '%t:%T %a %U %G' "$path")
    want=$(printf '%x:%x %s %s %s' "${number%%:*}" "${number#*:}" "${mode#0}" "$user" "$group")
    [ "$made" = "$want" ] || fail "$path is '$made' (major:minor in hex, mode, owner, group), not '$want'"
done </usr/local/lib/tmpfiles.d/floppyfmt.conf
[ "$count" = 62 ] || fail "the tmpfiles.d file holds $count nodes, not 62"
[ "$(find /dev -type b | wc -l)" = 62 ] || fail "the install lines made other nodes than the file's 62"
echo "62 nodes made; udevadm called with: $(tr '\n' ';' <"$scratch/udevadm.log" 2>/dev/null)"

echo "== removal lines"
sh -ev "$scratch/tarball-remove.sh" || fail "a removal line failed"
left=$(cd "$scratch" && find local usr etc ! -type d ! -type c)
[ -z "$left" ] || fail "files left after the removal: $left"
echo "the install lines put 5 files in place and made 62 nodes; the removal lines left no file"
