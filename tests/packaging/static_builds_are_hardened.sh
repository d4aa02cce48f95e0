#!/bin/sh
# Reads the built static binaries: each must be a static PIE with full RELRO,
# BIND_NOW and a non-executable stack, and must use the stack protector, and
# must stay within 44 KiB (eleven pages: its segments are page-aligned in the
# file, so it grows in steps of 4 KiB). Built on Debian 12 the i386 one is
# 38,216 bytes and the x86_64 one 34,872; on Debian 13 (gcc 14, musl 1.2.5)
# 42,240 and 38,864. Three loadable segments keep them so: headers with the
# read-only data, the code, the writable data. A segment of unwind tables or
# read-only data behind the code would cost a page.
set -eu
failed=0
fail() { echo "$binary: $*"; failed=1; }
for pair in "$1 %fs:0x28" "$2 %gs:0x14"; do
    set -- $pair
    build=$1 canary=$2
    binary=$build/floppyfmt
    headers=$(readelf -hlW "$binary")
    dynamic=$(readelf -dW "$binary")
    echo "$headers" | grep -q 'Type: *DYN' || fail "not position-independent"
    echo "$headers" | grep -q ' INTERP ' && fail "asks for a dynamic loader"
    echo "$dynamic" | grep -q '(NEEDED)' && fail "needs shared libraries"
    echo "$headers" | grep -q ' GNU_RELRO ' || fail "no RELRO segment"
    echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "no BIND_NOW"
    stack=$(echo "$headers" | grep ' GNU_STACK ') || fail "no GNU_STACK header, so an executable stack"
    case $stack in *RWE*) fail "executable stack" ;; esac
    # The C library brings canary reads of its own: floppyfmt's own code
    # must reach the stack protector's failure routine, and the binary must
    # read the canary.
    objdump -d "$binary" | grep -q "$canary" || fail "never reads the stack canary ($canary)"
    own=$(find "$build/CMakeFiles/floppyfmt.dir" -name '*.o')
    [ -n "$own" ] || fail "no object files of floppyfmt in $build"
    nm $own | grep -q '__stack_chk_fail' || fail "its own code has no stack protector"
    [ "$failed" = 1 ] || echo "$binary: static PIE, full RELRO, BIND_NOW, NX stack, stack protector"
    loads=$(echo "$headers" | grep -c ' LOAD ')
    [ "$loads" = 3 ] || fail "$loads loadable segments, not 3"
    size=$(stat -c %s "$binary")
    if [ "$size" -gt 45056 ]; then
        fail "$size bytes, more than 44 KiB"
    else
        echo "$binary: $size bytes (at most 45056), $loads loadable segments"
    fi
done
exit $failed
