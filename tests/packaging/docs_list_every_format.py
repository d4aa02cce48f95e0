#!/usr/bin/env python3
"""The README's and the man page's tables of device nodes say, for every row
of the VM suite's format table, the node, its number, its geometry and what
floppyfmt does with it, as the suite proves it; and the tmpfiles.d file made
from the table makes both drives' nodes of every row, and nothing else.

  docs_list_every_format.py SOURCE_DIR TMPFILES_CONF"""
import os
import re
import sys

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "tests", "vm"))
import tables  # noqa: E402

RESULT = {"qemu": "formats", "bochs": "formats", "einval": "refused", "none": "untested"}
readme = open(os.path.join(root, "README.md")).read()
man = open(os.path.join(root, "doc", "floppyfmt.8")).read()
problems = []
rows = tables.read_formats()
if len(rows) != 31:
    problems.append(f"formats.table has {len(rows)} rows, the driver 31 formats")
for r in rows:
    geometry = f"{r['sect']}/{r['head']}/{r['track']}"
    result = RESULT[r["where"][0]]
    size = f"{r['size'] // 2} kB"
    md = rf"^\| `{r['node']}` \| 2:{r['minor']} \| {size} \| {geometry} \| [^|]+ \| {result}\b"
    if not re.search(md, readme, re.M):
        problems.append(f"README.md: no row '{r['node']} 2:{r['minor']} {size} {geometry} … {result}'")
    mdoc = rf"^\.It {r['node']} Ta {r['minor']} Ta {size} Ta {geometry} Ta .* Ta {result}$"
    if not re.search(mdoc, man, re.M):
        problems.append(f"doc/floppyfmt.8: no row '{r['node']} {r['minor']} {size} {geometry} … {result}'")
wanted = set()
for r in rows:
    for drive in (0, 1):
        wanted.add(f"b /dev/fd{drive}{r['node'][3:]} 0660 root floppy - 2:{r['minor'] + drive}")
lines = {line.strip() for line in open(sys.argv[2]) if line.strip() and not line.startswith("#")}
problems += [f"{sys.argv[2]}: no line '{line}'" for line in sorted(wanted - lines)]
problems += [f"{sys.argv[2]}: a line of no format: '{line}'" for line in sorted(lines - wanted)]
for p in problems:
    print(p)
print(f"{len(rows)} formats: " + ("README, man page and tmpfiles.d file agree" if not problems else f"{len(problems)} problems"))
sys.exit(1 if problems else 0)
