"""syslinux's install on a FAT disk made in memory, as its own installer
does it (libinstaller/syslxmod.c and fs.c, mtools/syslinux.c of syslinux
6.04), without the mtools that installer runs: the boot sector's code, and
ldlinux.sys patched with the sectors it lies in.

The boot sector, ldlinux.sys and its ldlinux.c32 are those Debian 12's
syslinux package carries inside its installer (which keeps them as three
arrays of its data), downloaded and unpacked, never installed."""

import os

from bootimage import cache

SECTOR = 512
LDLINUX_MAGIC = 0x3EB202FE
# The ADV, two copies of a sector each, after ldlinux.sys's image.
ADV_SIZE, ADV_MAGIC1, ADV_MAGIC2, ADV_MAGIC3 = 512, 0x5A2D2FA5, 0xA3041767, 0xDD28BF64
# The boot sector's parts that are syslinux's: its jump and name, and its
# code from the end of a FAT32 parameter block to the signature.
HEAD, CODE = (0, 11), (90, 510)
# ldlinux.sys is loaded here; an extent of its sectors stays inside one 64 KiB.
LOAD_ADDRESS = 0x8000


def u16(data, at):
    return int.from_bytes(data[at:at + 2], "little")


def u32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def elf_size(data):
    """The length of the ELF file at the start of DATA: its section table ends it."""
    return u32(data, 32) + u16(data, 46) * u16(data, 48)


def payload(installer):
    """(boot sector, ldlinux.sys's image, ldlinux.c32) from the bytes of
    syslinux's installer: the boot sector (jump, "SYSLINUX", signature),
    ldlinux.sys straight after it, a whole number of sectors up to
    ldlinux.c32, a 32-bit ELF."""
    at = installer.find(b"\xeb\x58\x90SYSLINUX")
    while at >= 0 and installer[at + 510:at + 512] != b"\x55\xaa":
        at = installer.find(b"\xeb\x58\x90SYSLINUX", at + 1)
    if at < 0:
        raise SystemExit("syslinux's installer holds no boot sector")
    boot, start = installer[at:at + SECTOR], at + SECTOR
    end = start
    while installer[end:end + 7] != b"\x7fELF\x01\x01\x01":
        end += SECTOR
        if end >= len(installer):
            raise SystemExit("syslinux's installer holds no ldlinux.c32 after ldlinux.sys")
    image = installer[start:end]
    if LDLINUX_MAGIC.to_bytes(4, "little") not in image[:SECTOR * 4]:
        raise SystemExit("ldlinux.sys in syslinux's installer has no patch area")
    return boot, image, installer[end:end + elf_size(installer[end:])]


def fetch():
    """The folder holding boot.bss, ldlinux.sys's image (ldlinux.bin),
    ldlinux.c32 and packages, taken from Debian's syslinux package once."""
    folder = cache.fetch("syslinux-installer", ["syslinux"], {"syslinux": "./usr/bin/syslinux"})
    if not os.path.exists(os.path.join(folder, "ldlinux.c32")):
        with open(os.path.join(folder, "syslinux"), "rb") as f:
            parts = payload(f.read())
        for name, data in zip(("boot.bss", "ldlinux.bin", "ldlinux.c32"), parts):
            with open(os.path.join(folder, name + ".new"), "wb") as f:
                f.write(data)
        for name in ("boot.bss", "ldlinux.bin", "ldlinux.c32"):
            os.replace(os.path.join(folder, name + ".new"), os.path.join(folder, name))
    return folder


def empty_adv():
    """Both copies of an ADV that holds nothing (syslinux_reset_adv)."""
    adv = bytearray(ADV_SIZE)
    adv[0:4] = ADV_MAGIC1.to_bytes(4, "little")
    total = ADV_MAGIC2
    for n in range(8, ADV_SIZE - 4, 4):
        total -= u32(adv, n)
    adv[4:8] = (total & 0xFFFFFFFF).to_bytes(4, "little")
    adv[ADV_SIZE - 4:] = ADV_MAGIC3.to_bytes(4, "little")
    return bytes(adv) * 2


def extents(sectors):
    """(lba, count) of the runs SECTORS, loaded from LOAD_ADDRESS on, fall
    into (generate_extents)."""
    out, address, base = [], LOAD_ADDRESS, LOAD_ADDRESS
    for sector in sectors:
        if out:
            lba, count = out[-1]
            more = (count + 1) * SECTOR
            if sector == lba + count and more < 65536 and (address ^ (base + more - 1)) & 0xFFFF0000 == 0:
                out[-1] = (lba, count + 1)
                address += SECTOR
                continue
        out.append((sector, 1))
        base = address
        address += SECTOR
    return out


def file_sectors(image):
    """How many sectors ldlinux.sys takes: its image and the ADV."""
    return -(-(len(image) + 2 * ADV_SIZE) // SECTOR)


def install(boot, image, sectors, disk_boot):
    """(ldlinux.sys, boot sector) for a disk whose ldlinux.sys lies in
    SECTORS (each of its sectors, in order) and whose own boot sector is
    DISK_BOOT (its parameter block is kept): syslinux_patch, then
    syslinux_make_bootsect."""
    image, boot = bytearray(image), bytearray(boot)
    count = -(-len(image) // SECTOR) + 2
    if len(sectors) < count:
        raise ValueError(f"ldlinux.sys takes {count} sectors, not {len(sectors)}")
    patch = next(n for n in range(0, len(image), 4) if u32(image, n) == LDLINUX_MAGIC)
    epa = u16(image, patch + 22)
    for field, value in ((14, sectors[0] & 0xFFFFFFFF), (16, sectors[0] >> 32)):  # sect1ptr0, sect1ptr1
        at = u16(image, epa + field)
        boot[at:at + 4] = value.to_bytes(4, "little")
    words = len(image) // 4
    image[patch + 8:patch + 10] = (count - 2).to_bytes(2, "little")
    image[patch + 10:patch + 12] = (2).to_bytes(2, "little")
    image[patch + 12:patch + 16] = words.to_bytes(4, "little")
    table, room = u16(image, epa + 10), u16(image, epa + 12)
    runs = extents(sectors[1:count - 2])
    if len(runs) > room:
        raise ValueError(f"ldlinux.sys has room for {room} extents, not {len(runs)}")
    image[table:table + 10 * room] = bytes(10 * room)
    for n, (lba, length) in enumerate(runs):
        image[table + 10 * n:table + 10 * n + 10] = lba.to_bytes(8, "little") + length.to_bytes(2, "little")
    adv = u16(image, epa)
    image[adv:adv + 16] = sectors[count - 2].to_bytes(8, "little") + sectors[count - 1].to_bytes(8, "little")
    image[patch + 16:patch + 20] = bytes(4)
    total = LDLINUX_MAGIC - sum(u32(image, 4 * n) for n in range(words))
    image[patch + 16:patch + 20] = (total & 0xFFFFFFFF).to_bytes(4, "little")
    out = bytearray(disk_boot)
    out[HEAD[0]:HEAD[1]] = boot[HEAD[0]:HEAD[1]]
    out[CODE[0]:CODE[1]] = boot[CODE[0]:CODE[1]]
    return bytes(image) + empty_adv(), bytes(out)
