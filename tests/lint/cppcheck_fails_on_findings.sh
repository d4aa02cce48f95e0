#!/bin/sh
# The cppcheck check must be able to fail: a copy of the checked sources
# passes it, and the same copy with one faulty file added fails it, naming
# the file and the finding.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/floppyfmt-cppcheck.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tests/vm"
cp -R "$source/src" "$work/src"
cp -R "$source/tests/fake_floppy" "$work/tests/fake_floppy"
cp -R "$source/tests/vm/guest" "$work/tests/vm/guest"
failed=0
if sh "$here/cppcheck.sh" "$work" >"$work/out" 2>&1; then
    echo "the copy without a fault passes"
else
    echo "the copy without a fault fails:"
    cat "$work/out"
    failed=1
fi
for pair in "null_pointer.cpp nullPointerRedundantCheck" "out_of_bounds.cpp arrayIndexOutOfBounds"; do
    set -- $pair
    cp "$here/faults/$1" "$work/src/$1"
    if sh "$here/cppcheck.sh" "$work" >"$work/out" 2>&1; then
        echo "$1: passes the check"
        failed=1
    elif grep -q "^src/$1:[0-9:]* .*\[$2\]\$" "$work/out"; then
        echo "$1: fails it with $2"
    else
        echo "$1: fails it without naming $2:"
        cat "$work/out"
        failed=1
    fi
    rm "$work/src/$1"
done
exit $failed
