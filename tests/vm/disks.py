"""The disks each boot gets, as image files: a case's from its scenario, a
rescue boot's from its row of rescue.table."""

import hashlib
import os

import tables


def medium_bytes(disk, plants):
    """DISK: 'SIZE FILL' or 'SIZE old' (text that formatting must replace)."""
    size, fill = disk.split()
    if fill == "old":
        line = b"old data that formatting must replace. "
        data = bytearray((line * (int(size) // len(line) + 1))[:int(size)])
    else:
        data = bytearray([int(fill, 16)]) * int(size)
    for where, value in plants:
        data[int(where, 0)] = int(value, 16)
    return bytes(data)


def write_medium(fields, letter, path):
    """Writes drive LETTER's disk for a scenario; returns the path, or None for an empty drive."""
    suffix = "" if letter == "a" else "-b"
    disk = fields.get("medium" + suffix, "none")
    if disk == "none":
        return None
    data = medium_bytes(disk, [p[1].split() for p in fields["plants"] if p[0] == "plant" + suffix])
    with open(path, "wb") as f:
        f.write(data)
    return path


def case_disks(case, work):
    """Writes the case's disks, each a file of its own: (letter, path or None, read-only)."""
    disks = []
    for letter in ("a", "b"):
        if letter == "b" and not case.fields.get("drive-b"):
            continue
        path = write_medium(case.fields, letter, os.path.join(work, f"case{case.id}-{letter}.img"))
        if path is not None:
            with open(path, "rb") as f:
                case.images[letter] = (path, f.read())
        disks.append((letter, path, case.fields.get("readonly" if letter == "a" else "readonly-b") == "yes"))
    return disks


def rescue_disks(drives, work, boot_floppy):
    """Writes the disks of a rescue boot's DRIVES (tables.read_rescue_boots'
    rows) in WORK, a boot disk a copy of the image BOOT_FLOPPY, as a user
    writes it to a disk: [(type, the first disk's path, the next one's or
    None)] of each drive."""
    out = []
    for n, (kind, first, then) in enumerate(drives):
        paths = []
        for disk, name in ((first, f"floppy{n}.img"), (then, f"floppy{n}-next.img")):
            if disk is None:
                paths.append(None)
                continue
            path = os.path.join(work, name)
            if disk == "boot":
                with open(boot_floppy, "rb") as f:
                    data = f.read()
            else:
                fill, plant = tables.RESCUE_DISKS[disk]
                data = medium_bytes(f"{tables.DRIVE_BYTES[kind]} {fill}", [plant] if plant else [])
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        out.append((kind, *paths))
    return out


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
