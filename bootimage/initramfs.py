"""An initramfs that holds what every floppy boot needs: busybox, Debian's
MAKEDEV for the drives' nodes (where one is given), and floppyfmt. Its
users add their own init and files (a kernel's modules, say)."""

import lzma

DIR, REG, BLK = 0o040000, 0o100000, 0o060000


def cpio_newc(entries):
    """entries: (path, mode, data) with mode holding the file type bits, or
    (path, mode, b"", (uid, gid, major, minor)) for a device node. Every
    other owner and every time is 0, so the same entries give the same
    bytes."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (path, mode, data, *node) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        name = path.lstrip("/").encode() or b"."
        uid, gid, major, minor = node[0] if node else (0, 0, 0, 0)
        fields = [ino, mode, uid, gid, 1, 0, len(data), 0, 0, major, minor, len(name) + 1, 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields) + name + b"\0")
        pad()
        out.extend(data)
        pad()
    return bytes(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def floppy_entries(busybox, makedev, floppyfmt):
    """The folders, busybox, MAKEDEV (in /sbin; None for none) and floppyfmt."""
    entries = [("/", DIR | 0o755, b"")]  # unprivileged runs need to reach /bin
    entries += [(d, DIR | 0o755, b"") for d in ("/bin", "/sbin", "/etc", "/dev", "/proc", "/sys", "/lib")]
    entries += [("/tmp", DIR | 0o1777, b"")]
    entries += [("/bin/busybox", REG | 0o755, read(busybox))]
    entries += [("/sbin/MAKEDEV", REG | 0o755, read(makedev))] if makedev else []
    entries += [("/bin/floppyfmt", REG | 0o755, read(floppyfmt))]
    return entries


def xz(data, dictionary=None):
    """DATA compressed as the kernel unpacks an initramfs: CRC32, and a
    dictionary of DICTIONARY bytes or else half the data's size (a power of
    two, at most 4 MiB), which the kernel allocates whole while it unpacks,
    beside the data and the files it makes: that is the peak of a small
    PC's memory. (The rescue image's 578 KB initramfs is 48 bytes larger
    with 512 KiB than with 1 MiB; a 5 MB one was 268 bytes larger with 4 MiB
    than with 8.)"""
    size = dictionary or 1 << min(22, max(16, (len(data) - 1).bit_length() - 1))
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                         filters=[{"id": lzma.FILTER_X86},
                                  {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": size}])
