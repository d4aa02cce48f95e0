#!/usr/bin/env python3
"""boot_floppy_holds_syslinux.py SOURCE_DIR: the boot floppy's maker, read
back by a FAT12 reader of this test's own and by dosfstools' fsck.fat: a
1.44 MB disk that holds the files it was given, and syslinux installed as
its installer installs it (the boot sector and ldlinux.sys pointing at the
sectors ldlinux.sys really lies in, its checksum whole). The same files
give the same bytes; a kernel too large for the disk is an error that says
so. The boots of the real image prove the rest."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(1, sys.argv[1] if len(sys.argv) > 1 else ".")
from bootimage import floppy  # noqa: E402
from bootimage import syslinux  # noqa: E402

APPEND = "console=ttyS0,115200 quiet rescue=floppy"
KERNEL = bytes(range(256)) * 3000  # 768,000 bytes, not a whole number of sectors
INITRD = b"initramfs" * 30001
EXTRA = {"SOURCES.TXT": b"what the disk carries\n"}


def u(data, at, size):
    return int.from_bytes(data[at:at + size], "little")


def read_fat12(disk):
    """{name: (attributes, [sector of each cluster], bytes)} of the root folder."""
    per_fat, fats, reserved, entries = u(disk, 22, 2), disk[16], u(disk, 14, 2), u(disk, 17, 2)
    fat = disk[reserved * 512:(reserved + per_fat) * 512]
    root = (reserved + fats * per_fat) * 512
    first_data = reserved + fats * per_fat + entries * 32 // 512
    out = {}
    for n in range(entries):
        e = disk[root + 32 * n:root + 32 * n + 32]
        if e[0] in (0, 0xE5) or e[11] & 0x08:
            continue
        name = e[:8].decode().rstrip() + ("." + e[8:11].decode().rstrip() if e[8:11].strip() else "")
        cluster, size, sectors = u(e, 26, 2), u(e, 28, 4), []
        while 2 <= cluster < 0xFF8:
            sectors.append(first_data + cluster - 2)
            pair = u(fat, cluster * 3 // 2, 2)
            cluster = pair >> 4 if cluster & 1 else pair & 0xFFF
        data = b"".join(disk[s * 512:s * 512 + 512] for s in sectors)[:size]
        out[name] = (e[11], sectors, data)
    return out


def syslinux_problems(disk, files):
    """What of syslinux's install is not as its installer leaves it."""
    folder = syslinux.fetch()
    boot, image = (open(os.path.join(folder, n), "rb").read() for n in ("boot.bss", "ldlinux.bin"))
    attributes, sectors, data = files["LDLINUX.SYS"]
    out = []
    if attributes & 0x07 != 0x07:
        out.append(f"LDLINUX.SYS has attributes {attributes:#x}, not read-only, hidden and system")
    if len(data) != len(image) + 1024:
        out.append(f"LDLINUX.SYS holds {len(data)} bytes, not ldlinux.sys's {len(image)} and the ADV's 1024")
    patch = next(n for n in range(0, len(image), 4) if u(image, n, 4) == syslinux.LDLINUX_MAGIC)
    epa = u(image, patch + 22, 2)
    ptr0, ptr1 = u(image, epa + 14, 2), u(image, epa + 16, 2)
    if u(disk, ptr0, 4) != sectors[0] or u(disk, ptr1, 4) != 0:
        out.append(f"the boot sector loads sector {u(disk, ptr0, 4)} first, not LDLINUX.SYS's first, {sectors[0]}")
    own = [n for n in list(range(0, 11)) + list(range(90, 510)) if not ptr0 <= n < ptr0 + 4 and not ptr1 <= n < ptr1 + 4]
    if any(disk[n] != boot[n] for n in own) or disk[510:512] != b"\x55\xaa":
        out.append("the boot sector's code is not syslinux's")
    count = -(-len(image) // 512)
    table, loaded = u(data, epa + 10, 2), []
    for n in range(u(data, epa + 12, 2)):
        lba, length = u(data, table + 10 * n, 8), u(data, table + 10 * n + 8, 2)
        loaded += range(lba, lba + length)
    if loaded != sectors[1:count]:
        out.append(f"ldlinux.sys's extents load sectors {loaded[:3]}... ({len(loaded)}), not its own "
                   f"{sectors[1:4]}... ({count - 1})")
    adv = u(data, epa, 2)
    if [u(data, adv, 8), u(data, adv + 8, 8)] != sectors[count:count + 2]:
        out.append("ldlinux.sys's ADV pointers are not its last two sectors")
    if u(data, patch + 8, 2) != count or u(data, patch + 12, 4) != len(image) // 4:
        out.append("ldlinux.sys's sector and word counts are not its image's")
    if sum(u(data, 4 * n, 4) for n in range(len(image) // 4)) & 0xFFFFFFFF != syslinux.LDLINUX_MAGIC:
        out.append("ldlinux.sys's checksum does not hold")
    return out


def main():
    problems = []
    disk, free = floppy.make_floppy(KERNEL, INITRD, APPEND, syslinux.fetch(), EXTRA, 1700000000)
    if len(disk) != 1474560:
        problems.append(f"the disk is {len(disk)} bytes, not 1474560")
    files = read_fat12(disk)
    wanted = {"VMLINUZ": KERNEL, "INITRD": INITRD, **EXTRA}
    problems += [f"{name} does not hold what it was given" for name, data in wanted.items()
                 if files.get(name, (0, [], None))[2] != data]
    config = files.get("SYSLINUX.CFG", (0, [], b""))[2].decode()
    if f"append initrd=/initrd {APPEND}\n" not in config or "kernel /vmlinuz\n" not in config:
        problems.append(f"SYSLINUX.CFG boots no /vmlinuz with /initrd and {APPEND!r}:\n{config}")
    used = sum(len(s) for _, s, _ in files.values()) * 512
    if free != 2847 * 512 - used:
        problems.append(f"the maker states {free} bytes free; the disk has {2847 * 512 - used}")
    if "LDLINUX.SYS" in files and "LDLINUX.C32" in files:
        problems += syslinux_problems(disk, files)
    else:
        problems.append(f"the disk holds no LDLINUX.SYS and LDLINUX.C32: {sorted(files)}")
    with tempfile.NamedTemporaryFile(suffix=".img") as f:
        f.write(disk)
        f.flush()
        fsck = subprocess.run(["fsck.fat", "-n", f.name], capture_output=True, text=True)
        if fsck.returncode:
            problems.append(f"fsck.fat -n: status {fsck.returncode}: {fsck.stdout.strip()}")
    if floppy.make_floppy(KERNEL, INITRD, APPEND, syslinux.fetch(), EXTRA, 1700000000)[0] != disk:
        problems.append("two disks of the same files differ")
    try:
        floppy.make_floppy(KERNEL * 2, INITRD, APPEND, syslinux.fetch(), EXTRA, 1700000000)
        problems.append("a kernel too large for the disk made one")
    except SystemExit as e:
        if "do not fit on a 1.44 MB disk" not in str(e):
            problems.append(f"a kernel too large for the disk: {e}")
    for p in problems:
        print(p)
    if not problems:
        print(f"the boot floppy: {len(files)} files, {free} bytes free, syslinux installed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
