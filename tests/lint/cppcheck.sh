#!/bin/sh
# cppcheck over the tool, the fake driver and the guest helpers; any finding
# fails. Versions from 2.11 on cut the analysis of branches short unless told
# otherwise, and say so as a finding; 2.10 knows no check level and follows
# every branch.
set -eu
cd "$1"
level=
cppcheck --help | grep -q -- '--check-level' && level=--check-level=exhaustive
cppcheck --quiet --error-exitcode=1 $level --inline-suppr --enable=warning,style,performance,portability \
    --std=c++17 -I src/drive -I src/frontend src tests/fake_floppy tests/vm/guest
echo "cppcheck: no findings"
