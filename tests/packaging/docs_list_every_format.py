#!/usr/bin/env python3
"""The README's and the man page's tables of device nodes say, for every row
of the VM suite's format table, the node, its number, its geometry, the drive
type it is tried in, the emulator its result rests on and what floppyfmt does
with it, as the suite proves it; and the tmpfiles.d file made from the table
makes both drives' nodes of every row, and nothing else.

  docs_list_every_format.py SOURCE_DIR MAN_PAGE TMPFILES_CONF"""
import os
import re
import sys

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "tests", "vm"))
import tables  # noqa: E402

RESULT = {"qemu": "formats", "bochs": "formats", "einval": "refused", "none": "untested"}
# The refusals are measured in QEMU; a row of none rests on no emulator.
PROVEN = {("qemu",): "QEMU", ("bochs",): "Bochs", ("qemu", "bochs"): "QEMU and Bochs", ("einval",): "QEMU",
          ("none",): None}
DRIVE = {"144": "1.44 MB", "120": "1.2 MB", "288": "2.88 MB", "360": "360 kB", "-": None}
readme = open(os.path.join(root, "README.md")).read()
man = open(sys.argv[2]).read()
problems = []
rows = tables.read_formats()
if len(rows) != 31:
    problems.append(f"formats.table has {len(rows)} rows, the driver 31 formats")
for r in rows:
    geometry = f"{r['sect']}/{r['head']}/{r['track']}"
    result = RESULT[r["where"][0]]
    size = f"{r['size'] // 2} kB"
    proven = PROVEN[tuple(r["where"])]
    drive = DRIVE[r["drive"]]
    row = f"{r['node']} {r['minor']} {size} {geometry} {drive or '-'} {proven or '-'} {result}"
    md_cells = [f"`{r['node']}`", f"2:{r['minor']}", size, geometry, drive or "—", proven or "—", result]
    if not re.search(r"^\| " + r" \| ".join(map(re.escape, md_cells)) + r" \|$", readme, re.M):
        problems.append(f"README.md: no row '{row}'")
    mdoc_cells = [r["node"], str(r["minor"]), size, geometry, drive or r"\(em", proven or r"\(em", result]
    if not re.search(r"^\.It " + " Ta ".join(map(re.escape, mdoc_cells)) + "$", man, re.M):
        problems.append(f"{sys.argv[2]}: no row '{row}'")
start = readme.find("The driver's 31 fixed formats")
node_table_text = readme[start:readme.find("| node | number |", start)] if start >= 0 else ""
# The README says which kernels the table's cases run on: those that run
# every scenario, the Bochs round trips on their own.
for name in sorted({name for name, k in tables.read_kernels().items() if k["runs"] == "every"} |
                   set(tables.ROUND_TRIP_KERNELS.split(","))):
    if f"`{name}`" not in node_table_text:
        problems.append(f"README.md: the words before the node table do not name the kernel `{name}`")
# The README's short table of the common disks names the drive each node is tried in.
by_node = {r["node"]: r for r in rows}
common = re.findall(r"^\| [^|`]+ \| `/dev/(fd0\w+)` \| ([^|]+) \|$", readme, re.M)
if not common:
    problems.append("README.md: no table of the common disks, their nodes and drives")
for node, drive in common:
    table = DRIVE[by_node[node]["drive"]] if node in by_node else None
    if (table or "").lower() != drive.strip().lower():
        problems.append(f"README.md: the common disks' table tries {node} in a {drive.strip()} drive, "
                        f"formats.table in {table or 'none'}")
wanted = set()
for r in rows:
    for drive in (0, 1):
        wanted.add(f"b /dev/fd{drive}{r['node'][3:]} 0660 root floppy - 2:{r['minor'] + drive}")
# No line is for boot time alone (b!): the README's and the postinst's
# systemd-tmpfiles --create makes the nodes with no --boot.
lines = {line.strip() for line in open(sys.argv[3]) if line.strip() and not line.startswith("#")}
problems += [f"{sys.argv[3]}: no line '{line}'" for line in sorted(wanted - lines)]
problems += [f"{sys.argv[3]}: a line of no format: '{line}'" for line in sorted(lines - wanted)]
for p in problems:
    print(p)
print(f"{len(rows)} formats: " + ("README, man page and tmpfiles.d file agree" if not problems else f"{len(problems)} problems"))
sys.exit(1 if problems else 0)
