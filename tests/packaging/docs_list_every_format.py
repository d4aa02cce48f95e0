#!/usr/bin/env python3
"""The man page's table of device nodes says, for every row of the format
table, the node, its number, its geometry, the drive type it is tried in, the
emulator its result rests on and what floppyfmt does with it, as the VM
suite proves it; its table of the common disks names the drive each node is
tried in; the words before the node table name the kernels its results rest
on; CONTRIBUTING.md's table of the suite's kernels has each kernel the suite
boots, with the scenarios it runs, and its table of the presets each
configure preset; doc/rescue.md's table of the smallest
machines has each machine the rescue boots start, with its CPU and memory;
doc/device-nodes.md counts the formats and the nodes as the table does;
and the tmpfiles.d file made from the table makes both drives' nodes of
every row, and nothing else.

  docs_list_every_format.py SOURCE_DIR MAN_PAGE TMPFILES_CONF"""
import json
import os
import re
import sys

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "tests", "vm"))
sys.path.insert(0, root)
import emulators  # noqa: E402
import rescue  # noqa: E402
import rescue_judge  # noqa: E402
import tables  # noqa: E402

RESULT = {"qemu": "formats", "bochs": "formats", "einval": "refused", "none": "untested"}
# The refusals are measured in QEMU; a row of none rests on no emulator.
PROVEN = {("qemu",): "QEMU", ("bochs",): "Bochs", ("qemu", "bochs"): "QEMU and Bochs", ("einval",): "QEMU",
          ("none",): None}
DRIVE = {"144": "1.44 MB", "120": "1.2 MB", "288": "2.88 MB", "360": "360 kB", "-": None}
man = open(sys.argv[2]).read()
contributing = open(os.path.join(root, "CONTRIBUTING.md")).read()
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
    mdoc_cells = [r["node"], str(r["minor"]), size, geometry, drive or r"\(em", proven or r"\(em", result]
    if not re.search(r"^\.It " + " Ta ".join(map(re.escape, mdoc_cells)) + "$", man, re.M):
        problems.append(f"{sys.argv[2]}: no row '{row}'")
start = man.find("The nodes of drive 0 follow")
node_table_text = man[start:man.find(".Bl -column", start)] if start >= 0 else ""
# The man page says which kernels the table's results rest on: those that
# run every scenario, the Bochs round trips on their own.
kernels = tables.read_kernels()
for name in sorted({name for name, k in kernels.items() if k["runs"] == "every"} |
                   set(tables.ROUND_TRIP_KERNELS.split(","))):
    if not re.search(rf"\b{re.escape(name)}\b", node_table_text):
        problems.append(f"{sys.argv[2]}: the words before the node table do not name the kernel {name}")
# The man page's short table of the common disks names the drive each node is tried in.
by_node = {r["node"]: r for r in rows}
common = re.findall(r"^\.It [^\n]* Ta Pa /dev/(fd0\w+) Ta ([^\n]+)$", man, re.M)
if not common:
    problems.append(f"{sys.argv[2]}: no table of the common disks, their nodes and drives")
for node, drive in common:
    table = DRIVE[by_node[node]["drive"]] if node in by_node else None
    if (table or "").lower() != drive.strip().lower():
        problems.append(f"{sys.argv[2]}: the common disks' table tries {node} in a {drive.strip()} drive, "
                        f"formats.table in {table or 'none'}")
# CONTRIBUTING.md's table of the suite's kernels: each kernel once, with what it runs.
RUNS = {"every": "all", "core": "core", "system": "system"}
kernels_table = re.search(r"^\| kernel \|.*?\n\n", contributing, re.M | re.S)
listed = dict(re.findall(r"^\| `([\w-]+)` \|.*\| (\w+) \|$", kernels_table.group(0) if kernels_table else "", re.M))
for name, k in sorted(kernels.items()):
    if listed.get(name) != RUNS[k["runs"]]:
        problems.append("CONTRIBUTING.md: the kernels' table " +
                        (f"has {name} running '{listed[name]}'" if name in listed else f"lacks {name}") +
                        f", kernels.table runs '{RUNS[k['runs']]}' on it")
problems += [f"CONTRIBUTING.md: the kernels' table has {name}, which kernels.table has not"
             for name in sorted(set(listed) - set(kernels))]
# doc/rescue.md's table of the smallest machines: each that the rescue boots
# start, with its medium, emulator, CPU and memory.
rescue_doc = open(os.path.join(root, "doc", "rescue.md")).read()
machines = {(m.strip(), e.strip(), c.strip(), int(mem)) for m, e, c, mem in
            re.findall(r"^\| (\w+) \| (QEMU|Bochs) \| `([^`]+)`[^|]* \| (\d+) MiB \|", rescue_doc, re.M)}
MEDIUM, EMULATOR = {"cd": "CD", "stick": "stick", "floppy": "floppy"}, {"qemu": "QEMU", "bochs": "Bochs"}
smallest = [b for b in tables.read_rescue_boots(rescue_judge.JUDGES, emulators.MACHINES).values()
            if rescue.SHORT_CHECK not in b["checks"]]
for boot in smallest:
    row = (MEDIUM[boot["medium"]], EMULATOR[boot["emulator"]], boot["cpu"], boot["memory"])
    if row not in machines:
        problems.append(f"doc/rescue.md: the smallest machines' table has no row '{' | '.join(map(str, row))} MiB', "
                        "which the rescue boots start")
# CONTRIBUTING.md's table of the presets has each preset of CMakePresets.json.
with open(os.path.join(root, "CMakePresets.json")) as f:
    presets = {p["name"] for p in json.load(f)["configurePresets"] if not p.get("hidden")}
presets_table = re.search(r"^\| preset \|.*?\n\n", contributing, re.M | re.S)
in_table = set(re.findall(r"^\| `([\w-]+)` \|", presets_table.group(0) if presets_table else "", re.M))
if in_table != presets:
    problems.append(f"CONTRIBUTING.md: the presets' table has {sorted(in_table)}, CMakePresets.json {sorted(presets)}")
# doc/device-nodes.md counts the formats and the package's nodes from the table.
nodes_doc = " ".join(open(os.path.join(root, "doc", "device-nodes.md")).read().split())
for said in (f"the {len(rows)} formats", f"all {2 * len(rows)} fixed-format nodes"):
    if said not in nodes_doc:
        problems.append(f"doc/device-nodes.md: does not say '{said}', as formats.table counts")
wanted = set()
for r in rows:
    for drive in (0, 1):
        wanted.add(f"b /dev/fd{drive}{r['node'][3:]} 0660 root floppy - 2:{r['minor'] + drive}")
# No line is for boot time alone (b!): the docs' and the postinst's
# systemd-tmpfiles --create makes the nodes with no --boot.
lines = {line.strip() for line in open(sys.argv[3]) if line.strip() and not line.startswith("#")}
problems += [f"{sys.argv[3]}: no line '{line}'" for line in sorted(wanted - lines)]
problems += [f"{sys.argv[3]}: a line of no format: '{line}'" for line in sorted(lines - wanted)]
for p in problems:
    print(p)
print(f"{len(rows)} formats, {len(kernels)} kernels, {len(smallest)} rescue machines: " +
      ("man page, CONTRIBUTING.md, doc/rescue.md and tmpfiles.d file agree" if not problems else f"{len(problems)} problems"))
sys.exit(1 if problems else 0)
