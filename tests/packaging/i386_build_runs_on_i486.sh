#!/bin/sh
# The static i386 build on an i486, the oldest CPU the kernel supports: its
# refusal paths give their exact output, so no later instruction is in them.
set -eu
binary=$1/floppyfmt
failed=0
check() { # expected-stdout expected-stderr expected-status args...
    want_out=$1 want_err=$2 want_status=$3
    shift 3
    status=0
    out=$(qemu-i386-static -cpu 486 "$binary" "$@" 2>/tmp/i486.err.$$) || status=$?
    err=$(cat /tmp/i486.err.$$)
    rm -f /tmp/i486.err.$$
    if [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ] || [ "$status" != "$want_status" ]; then
        echo "floppyfmt $*: status $status, stdout '$out', stderr '$err'"
        echo "    expected status $want_status, stdout '$want_out', stderr '$want_err'"
        failed=1
    fi
}
check "" "usage: floppyfmt [ -n ] device" 1
check "" "usage: floppyfmt [ -n ] device" 1 -x /dev/null
check "" "/dev/null: not a floppy device" 1 /dev/null
check "" "/nonexistent/fd0: No such file or directory" 1 -n /nonexistent/fd0
[ "$failed" = 1 ] || echo "$binary runs on an i486"
exit $failed
