#!/bin/sh
# Builds every preset and runs all tests: the black-box tests under the fake
# driver on the native and i386 builds, and the VM suite on the static builds.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in static i386-static default i386; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done
ctest --preset i386 -j "$jobs"
ctest --preset default -j "$jobs"
