"""The layouts of the PC's own keyboard that the rescue shell's `keyboard`
loads: Debian 12's console-data keymaps, downloaded and unpacked (never
installed), each turned by the build root's loadkeys into the binary
keymap that busybox's loadkmap reads.

The maps lie one after another in one file, packed for busybox's unlzma,
and a list names each with its place in them: the files of the initramfs
stay in memory, and unpacked the maps took 64 KB of it at the prompt
(packed, with unlzma's code, the keyboard's files take 24 KB)."""

import lzma
import os
import subprocess
import tempfile

from bootimage import cache

# (name the user types, console-data's keymap, what the list calls it).
# No Cyrillic, Greek or other script beside the Latin: the PC's VGA font
# has none of its letters, and those keyboards carry the US letters too.
LAYOUTS = (
    ("us", "us", "US English"),
    ("uk", "uk", "United Kingdom"),
    ("de", "de-latin1-nodeadkeys", "German"),
    ("ch", "sg-latin1", "Swiss"),
    ("fr", "fr-latin9", "French"),
    ("be", "be-latin1", "Belgian"),
    ("nl", "nl", "Dutch"),
    ("es", "es", "Spanish"),
    ("la", "la-latin1", "Latin American"),
    ("pt", "pt-latin1", "Portuguese"),
    ("br", "br-abnt2", "Brazilian"),
    ("it", "it", "Italian"),
    ("se", "se-latin1", "Swedish"),
    ("fi", "fi-latin1", "Finnish"),
    ("no", "no-latin1", "Norwegian"),
    ("dk", "dk-latin1", "Danish"),
    ("pl", "pl", "Polish"),
    ("cz", "cz-us-qwertz", "Czech"),
    ("hu", "hu", "Hungarian"),
)
# loadkmap's format: its magic, a flag for each of the kernel's 256 maps,
# then the 128 keys of each map flagged, two bytes each.
MAGIC, MAPS, KEYS = b"bkeymap", 256, 128
LOADKEYS = "loadkeys"


def fetch():
    """The folder holding every i386 keymap and include file of console-data
    (in keymaps/, by their own names) and packages."""
    return cache.fetch("console-data", ["console-data"], {"keymaps/": "./usr/share/keymaps/i386/*"})


def kmap_size(data):
    """The length of the binary keymap at the start of DATA, or None where it is none."""
    if data[:len(MAGIC)] != MAGIC or len(data) < len(MAGIC) + MAPS:
        return None
    flags = data[len(MAGIC):len(MAGIC) + MAPS]
    if any(f not in (0, 1) for f in flags):
        return None
    return len(MAGIC) + MAPS + 2 * KEYS * sum(flags)


def binary(folder, keymap):
    """KEYMAP of FOLDER's keymaps/ as loadkmap reads it. loadkeys reads no
    console for -b: its symbols go to Unicode (-u), which the kernel's
    keyboard gives as UTF-8, as its console shows it."""
    source = os.path.join(folder, "keymaps")
    # It looks for the included files in its own folder first: an empty one.
    with tempfile.TemporaryDirectory() as empty:
        done = subprocess.run([LOADKEYS, "-u", "-b", os.path.join(source, f"{keymap}.kmap.gz")], cwd=empty,
                              stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode or done.stderr.strip() or kmap_size(done.stdout) != len(done.stdout):
        raise SystemExit(f"loadkeys -u -b {keymap}: status {done.returncode}, {len(done.stdout)} bytes, "
                         f"{done.stderr.decode(errors='replace').strip()[:300]!r}")
    return done.stdout


def packed(data):
    """DATA as unlzma reads it: its dictionary, which unlzma takes whole,
    no larger than the data (LZMA's own default is 64 MiB)."""
    size = 1 << max(12, (len(data) - 1).bit_length())
    return lzma.compress(data, format=lzma.FORMAT_ALONE,
                         filters=[{"id": lzma.FILTER_LZMA1, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": size}])


def build(folder):
    """(the maps, one after another, packed; the list): a line of the list
    names a layout, where its map starts in the maps unpacked, and what it
    is. loadkmap reads a map to its end by the map's own flags."""
    maps, lines = b"", ""
    for name, keymap, what in LAYOUTS:
        lines += f"{name} {len(maps)} {what}\n"
        maps += binary(folder, keymap)
    return packed(maps), lines
