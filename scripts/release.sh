#!/bin/sh
# scripts/release.sh [COMMIT]: makes the release of COMMIT (default: HEAD)
# into dist/ at the top of the tree, as root (rescue/release.py tells what
# it holds). It needs python3, and mmdebstrap for the media's build root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "$0: run it as root: the release is built in a chroot" >&2; exit 1; }
command -v python3 >/dev/null || { echo "$0: apt-get install python3" >&2; exit 1; }
exec python3 "$top/rescue/release.py" --dist "$top/dist" --commit "${1:-HEAD}"
