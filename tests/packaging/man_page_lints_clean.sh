#!/bin/sh
# The configured man page: mandoc finds nothing at all to say about it, down
# to matters of style, but for the pages it refers to that a Debian 12 system
# may lack (each allowed by name, with the package that has it) and for the
# host's own outdated mandoc.db. Its footer names the tool and its version;
# groff names no BSD manual in its header, neither with -mdoc nor with the
# -mandoc that Debian's man uses; and its exit status is its own, not .Ex's
# "0 on success, and >0 if an error occurs".
#
#   man_page_lints_clean.sh MANDOC MAN_PAGE
set -eu
mandoc=$1 page=$2
grep -Eqx '\.Os floppyfmt [0-9]+\.[0-9]+\.[0-9]+' "$page" || { echo "$page: no '.Os floppyfmt VERSION'"; exit 1; }
# MAKEDEV(8): makedev; mkfs.fat(8): dosfstools; udev(7): udev. None is in a
# minimal Debian 12 system.
allowed='STYLE: referenced manual not found: Xr (MAKEDEV 8|mkfs\.fat 8|udev 7)( \([0-9]+ times\))?$|: outdated mandoc\.db lacks '
findings=$("$mandoc" -Tlint -W style "$page" 2>&1 || true)
left=$(printf '%s\n' "$findings" | grep -Ev "$allowed" | grep . || true)
[ -z "$left" ] || { printf '%s\n' "$left"; exit 1; }
! grep -n '^\.Ex' "$page" || { echo "$page: .Ex says the tool may exit >0, where it exits 0 or 1"; exit 1; }
if command -v groff >/dev/null; then
    for macros in -mdoc -mandoc; do
        header=$(groff "$macros" -Tutf8 "$page" 2>/dev/null | grep -m1 .)
        case $header in *BSD*) echo "$page: groff $macros shows the header '$header'"; exit 1 ;; esac
    done
fi
echo "$page: no mandoc finding but the allowed ones"
