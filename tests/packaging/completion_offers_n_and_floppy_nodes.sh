#!/bin/bash
# The completion offers -n and the floppy block nodes, and nothing else.
set -eu
dev=$(mktemp -d)
trap 'rm -rf "$dev"' EXIT
mknod "$dev/fd0" b 2 0
mknod "$dev/fd0u1440" b 2 28
mknod "$dev/fd9" b 8 0       # a block node of another driver
mknod "$dev/fdchar" c 2 28   # not a block node
touch "$dev/fdfile"
export FLOPPYFMT_DEV_DIR=$dev
. "$1"
complete_words() {
    COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
    _floppyfmt
    printf "%s\n" "${COMPREPLY[*]}"
}
check() {
    got=$1 want=$2
    [ "$got" = "$want" ] || { echo "got '$got', want '$want'"; exit 1; }
}
check "$(complete_words floppyfmt '')" "-n $dev/fd0 $dev/fd0u1440"
check "$(complete_words floppyfmt -)" "-n"
check "$(complete_words floppyfmt -n '')" "$dev/fd0 $dev/fd0u1440"
check "$(complete_words floppyfmt "$dev/fd0u")" "$dev/fd0u1440"
check "$(complete_words floppyfmt "$dev/fd0" '')" ""
