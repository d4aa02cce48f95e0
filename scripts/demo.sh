#!/bin/sh
# Builds floppyfmt and runs it on a virtual 1.44 MB floppy drive served by
# the real Linux floppy driver, in Bochs (or QEMU with --qemu).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake --preset i386-static >/dev/null
cmake --build --preset i386-static >/dev/null
exec python3 tests/vm/vmtest.py demo --i386-static build/i386-static "$@"
