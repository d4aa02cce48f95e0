"""A 1.44 MB floppy's FAT12 file system, written whole in memory: the
layout DOS and mkfs.fat give that disk, the files in the root folder one
after the other in whole clusters, every time in it one given time, so
that the same files give the same bytes."""

import datetime

SECTOR = 512
# The 1.44 MB disk: 80 cylinders, 2 heads, 18 sectors; a cluster a sector,
# two FATs of 9 sectors, 224 entries in the root folder (DOS's own layout).
SECTORS, PER_TRACK, HEADS = 2880, 18, 2
RESERVED, FATS, FAT_SECTORS, ROOT_ENTRIES, MEDIA = 1, 2, 9, 224, 0xF0
ROOT_SECTORS = ROOT_ENTRIES * 32 // SECTOR
FIRST_DATA = RESERVED + FATS * FAT_SECTORS + ROOT_SECTORS
CLUSTERS = SECTORS - FIRST_DATA  # numbered from 2
SIZE = SECTORS * SECTOR
assert SIZE == 1474560 and FIRST_DATA == 33
# Attributes of a root folder entry.
READ_ONLY, HIDDEN, SYSTEM, VOLUME_LABEL, ARCHIVE = 0x01, 0x02, 0x04, 0x08, 0x20


def bpb(label, serial):
    """The boot sector's BIOS parameter block and its extended part, bytes
    11 to 61 (a boot loader brings the rest)."""
    out = SECTOR.to_bytes(2, "little") + bytes([1]) + RESERVED.to_bytes(2, "little") + bytes([FATS])
    out += ROOT_ENTRIES.to_bytes(2, "little") + SECTORS.to_bytes(2, "little") + bytes([MEDIA])
    out += FAT_SECTORS.to_bytes(2, "little") + PER_TRACK.to_bytes(2, "little") + HEADS.to_bytes(2, "little")
    out += (0).to_bytes(4, "little") + (0).to_bytes(4, "little")  # hidden sectors, large count
    out += bytes([0x00, 0x00, 0x29]) + serial.to_bytes(4, "little") + label.ljust(11).encode("ascii")
    out += b"FAT12   "
    assert len(out) == 62 - 11
    return out


def short_name(name):
    """NAME ("LDLINUX.SYS") as a folder entry's 11 bytes."""
    base, _, ext = name.partition(".")
    if not (0 < len(base) <= 8 and len(ext) <= 3 and name == name.upper()):
        raise ValueError(f"{name}: not an upper case 8.3 name")
    return base.ljust(8).encode("ascii") + ext.ljust(3).encode("ascii")


def dos_time(epoch):
    t = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return ((t.hour << 11) | (t.minute << 5) | (t.second // 2)).to_bytes(2, "little"), \
        (((t.year - 1980) << 9) | (t.month << 5) | t.day).to_bytes(2, "little")


def entry(name11, attributes, cluster, size, epoch):
    time, date = dos_time(epoch)
    return name11 + bytes([attributes, 0, 0]) + time + date + date + b"\0\0" + time + date + \
        cluster.to_bytes(2, "little") + size.to_bytes(4, "little")


def clusters(data):
    return -(-len(data) // SECTOR)


def layout(files):
    """The first cluster of each of FILES ((name, data, attributes) each),
    in order, from cluster 2, or a ValueError where they do not fit."""
    starts, cluster = [], 2
    for name, data, _ in files:
        starts.append(cluster)
        cluster += clusters(data)
    if cluster - 2 > CLUSTERS:
        raise ValueError(f"the files take {cluster - 2} clusters; the disk has {CLUSTERS}")
    if len(files) > ROOT_ENTRIES - 1:
        raise ValueError("too many files for the root folder")
    return starts


def first_sector(cluster):
    return FIRST_DATA + cluster - 2


def free_bytes(files):
    used = sum(clusters(data) for _, data, _ in files)
    return (CLUSTERS - used) * SECTOR


def image(boot_sector, files, label, epoch):
    """The disk's bytes: BOOT_SECTOR (512 bytes, its parameter block laid
    over by this disk's), FILES ((name, data, attributes) each) in the root
    folder from cluster 2 on, in order, and the volume LABEL."""
    assert len(boot_sector) == SECTOR and boot_sector[510:] == b"\x55\xaa"
    serial = epoch & 0xFFFFFFFF
    disk = bytearray(SIZE)
    disk[0:SECTOR] = boot_sector[:11] + bpb(label, serial) + boot_sector[62:]
    starts = layout(files)
    fat = [0xF00 | MEDIA, 0xFFF] + [0] * CLUSTERS
    root = entry(label.ljust(11).encode("ascii"), VOLUME_LABEL, 0, 0, epoch)
    for (name, data, attributes), start in zip(files, starts):
        count = clusters(data)
        for c in range(start, start + count):
            fat[c] = c + 1 if c + 1 < start + count else 0xFFF
        at = first_sector(start) * SECTOR
        disk[at:at + len(data)] = data
        root += entry(short_name(name), attributes, start if data else 0, len(data), epoch)
    packed = bytearray()
    for n in range(0, len(fat), 2):
        a, b = fat[n], fat[n + 1] if n + 1 < len(fat) else 0
        packed += bytes([a & 0xFF, (a >> 8) | ((b & 0xF) << 4), b >> 4])
    packed = bytes(packed[:FAT_SECTORS * SECTOR]).ljust(FAT_SECTORS * SECTOR, b"\0")
    for n in range(FATS):
        at = (RESERVED + n * FAT_SECTORS) * SECTOR
        disk[at:at + len(packed)] = packed
    at = (RESERVED + FATS * FAT_SECTORS) * SECTOR
    disk[at:at + len(root)] = root
    return bytes(disk)
