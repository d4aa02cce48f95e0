#!/bin/sh
# cppcheck over the tool, the fake driver and the guest helpers; any finding
# fails.
set -eu
cd "$1"
cppcheck --quiet --error-exitcode=1 --inline-suppr --enable=warning,style,performance,portability \
    --std=c++17 -I src/drive -I src/frontend src tests/fake_floppy tests/vm/guest
echo "cppcheck: no findings"
