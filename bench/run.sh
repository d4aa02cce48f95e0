#!/bin/sh
# Runs the benchmark: builds what it measures, then prints its figures.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
for preset in static i386-static default; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
done
exec python3 bench/bench.py "$@"
