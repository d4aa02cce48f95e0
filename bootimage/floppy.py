"""A bootable 1.44 MB floppy image: a FAT12 disk with syslinux from Debian
12's package, which boots a kernel and an initramfs from it into memory."""

from bootimage import fat12
from bootimage import iso
from bootimage import syslinux

LABEL = "FLOPPYFMT"
# syslinux reads ldlinux.sys by the sectors its install wrote into it, so
# it stays where it is: hidden, system and read-only, as its installer
# leaves it, and ldlinux.c32 beside it.
SYSTEM = fat12.READ_ONLY | fat12.HIDDEN | fat12.SYSTEM


LOWMEM_CFG = "/LOWMEM.CFG"


def files_of(boot, ldlinux, c32, kernel, initrd, append, extra, lowmem=None):
    """The disk's files, ldlinux.sys first (from cluster 2), and its boot sector."""
    files = [("LDLINUX.SYS", bytes(len(ldlinux) + 2 * syslinux.ADV_SIZE), SYSTEM),
             ("LDLINUX.C32", c32, SYSTEM),
             ("SYSLINUX.CFG", iso.isolinux_cfg(append, lowmem=LOWMEM_CFG if lowmem else None).encode(),
              fat12.ARCHIVE),
             ("VMLINUZ", kernel, fat12.ARCHIVE),
             ("INITRD", initrd, fat12.ARCHIVE)]
    if lowmem:
        files.append((LOWMEM_CFG.lstrip("/"), iso.lowmem_cfg(lowmem, LOWMEM_CFG).encode(), fat12.ARCHIVE))
    files += [(name, data, fat12.ARCHIVE) for name, data in sorted(extra.items())]
    first = fat12.first_sector(fat12.layout(files)[0])
    sectors = list(range(first, first + syslinux.file_sectors(ldlinux)))
    sys_file, boot_sector = syslinux.install(boot, ldlinux, sectors, bytes(510) + b"\x55\xaa")
    files[0] = ("LDLINUX.SYS", sys_file, SYSTEM)
    return files, boot_sector


def make_floppy(kernel, initrd, append, boot, extra, epoch, lowmem=None):
    """(the disk's bytes, its free bytes): KERNEL and INITRD booted with
    APPEND by the syslinux of BOOT (syslinux.fetch's folder), LOWMEM (lines)
    shown where they do not load, and EXTRA ({8.3 name: bytes}) beside
    them. Every time in it is EPOCH, so that the same files give the same
    image."""
    parts = []
    for name in ("boot.bss", "ldlinux.bin", "ldlinux.c32"):
        with open(f"{boot}/{name}", "rb") as f:
            parts.append(f.read())
    try:
        files, boot_sector = files_of(*parts, kernel, initrd, append, extra, lowmem)
        disk = fat12.image(boot_sector, files, LABEL, epoch)
    except ValueError as e:
        raise SystemExit(f"the boot floppy: {e}: the kernel ({len(kernel)} bytes) and initramfs "
                         f"({len(initrd)} bytes) do not fit on a 1.44 MB disk")
    return disk, fat12.free_bytes(files)
