#!/usr/bin/env python3
"""Tests of bootimage/initramfs.py: the cpio archive the kernel unpacks, and
its xz compression, which sets a small PC's peak of memory."""

import lzma
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from bootimage import initramfs  # noqa: E402


def headers(data):
    """(name, the 13 header fields, data) of each member of a newc archive."""
    out, at = [], 0
    while at < len(data):
        assert data[at:at + 6] == b"070701", at
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        name_at = at + 110
        name = data[name_at:name_at + fields[11] - 1].decode()
        body = name_at + fields[11] + (-(110 + fields[11]) % 4)
        out.append((name, fields, data[body:body + fields[6]]))
        at = body + fields[6] + (-fields[6] % 4)
    return out


def lzma2_dictionary(xz):
    """The dictionary size an xz stream's first block asks of the unpacker
    (its LZMA2 filter's property byte)."""
    at = 12  # the stream header
    flags = xz[at + 1]
    at += 2
    for _ in range(2 if flags & 0x40 else 0):  # compressed and uncompressed sizes, where given
        while xz[at] & 0x80:
            at += 1
        at += 1
    for _ in range((flags & 3) + 1):
        filter_id, size = xz[at], xz[at + 1]
        if filter_id == 0x21:
            d = xz[at + 2]
            return (2 | (d & 1)) << (d // 2 + 11)
        at += 2 + size
    raise AssertionError("no LZMA2 filter")


class Cpio(unittest.TestCase):
    def test_files_folders_and_nodes_carry_their_modes_owners_and_numbers(self):
        data = initramfs.cpio_newc([("/", initramfs.DIR | 0o755, b""),
                                    ("/bin/sh", initramfs.REG | 0o755, b"12345"),
                                    ("/dev/fd0", initramfs.BLK | 0o660, b"", (0, 25, 2, 0))])
        self.assertEqual(len(data) % 4, 0)
        got = [(name, oct(f[1]), f[2], f[3], f[6], f[9], f[10], body) for name, f, body in headers(data)]
        self.assertEqual(got, [(".", oct(0o040755), 0, 0, 0, 0, 0, b""),
                               ("bin/sh", oct(0o100755), 0, 0, 5, 0, 0, b"12345"),
                               ("dev/fd0", oct(0o060660), 0, 25, 0, 2, 0, b""),
                               ("TRAILER!!!", oct(0), 0, 0, 0, 0, 0, b"")])
        # No times: the same entries give the same bytes.
        self.assertTrue(all(f[5] == 0 for _, f, _ in headers(data)))

    def test_the_floppy_entries_hold_the_three_programs(self):
        me = os.path.abspath(__file__)
        entries = {e[0]: e[1] for e in initramfs.floppy_entries(me, me, me)}
        for wanted in ("/bin/busybox", "/sbin/MAKEDEV", "/bin/floppyfmt"):
            self.assertEqual(entries[wanted], initramfs.REG | 0o755)
        self.assertEqual(entries["/tmp"], initramfs.DIR | 0o1777)
        # The rescue media make the nodes themselves and carry no MAKEDEV.
        without = [e[0] for e in initramfs.floppy_entries(me, None, me)]
        self.assertEqual(without, [e for e in entries if e != "/sbin/MAKEDEV"])


class Xz(unittest.TestCase):
    def test_the_kernel_can_unpack_it_with_a_dictionary_of_half_the_data(self):
        for size, dictionary in ((1000, 1 << 16), (578_000, 1 << 19), (1 << 20, 1 << 19), ((1 << 20) + 1, 1 << 20),
                                 (9_000_000, 1 << 22)):
            with self.subTest(size=size):
                data = bytes(range(256)) * (size // 256) + bytes(size % 256)
                packed = initramfs.xz(data)
                self.assertEqual(lzma.decompress(packed), data)
                # The kernel's unpacker checks CRC32 and no other sum.
                self.assertEqual(packed[6:8], b"\x00\x01")
                self.assertEqual(lzma2_dictionary(packed), dictionary)


if __name__ == "__main__":
    unittest.main()
