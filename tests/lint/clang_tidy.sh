#!/bin/sh
# clang-tidy with the checked-in .clang-tidy over the tool, the fake driver
# and the guest helpers; any finding fails.
set -eu
build=$1 source=$2
cd "$source"
out=$(clang-tidy --quiet -p "$build" src/*/*.cpp tests/fake_floppy/fake_floppy.c 2>&1) || { echo "$out"; exit 1; }
# The guest helpers are built with the static toolchain only; they need no
# more than a C11 compiler.
for helper in tests/vm/guest/*.c; do
    out=$(clang-tidy --quiet "$helper" -- -std=gnu11 2>&1) || { echo "$out"; exit 1; }
done
echo "clang-tidy: no findings"
