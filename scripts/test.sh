#!/bin/sh
# Builds every preset and runs all tests: the black-box tests under the fake
# driver on the native and i386 builds, again with sanitizers and under
# valgrind, static analysis, the man page, package, hardening and
# reproducibility checks, and the VM suite on the static builds.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in static i386-static default i386 sanitize; do
    cmake --preset "$preset" --fresh >/dev/null  # toolchain flags are read only on a fresh configure
    cmake --build --preset "$preset" -j "$jobs"
done
ctest --preset i386 -j "$jobs"
ctest --preset sanitize -j "$jobs"
rm -f build/default/vm_suite_totals.txt
status=0
# The tests that boot guests last, on cores the others no longer share:
# they count their boots by the cores they may use.
guests='^(vm_suite|vm_rig_fails_wrong_builds)$'
ctest --preset default -j "$jobs" -E "$guests" || status=$?
ctest --preset default -j "$jobs" -R "$guests" || status=$?
# ctest shows the VM suite as one line: what it ran, kernel by kernel.
[ -f build/default/vm_suite_totals.txt ] && cat build/default/vm_suite_totals.txt
exit $status
