"""The PC's own screen, as QEMU's monitor dumps it (`screendump`): the
VGA text mode's 80 by 25 cells read back into text with the font of the
VGA BIOS that QEMU runs, and the judging of what stands on it."""

import os

# QEMU's standard VGA's BIOS, where Debian's QEMU finds it.
VGA_BIOS = ("/usr/share/qemu/vgabios-stdvga.bin", "/usr/share/seabios/vgabios-stdvga.bin")
COLUMNS, ROWS, CELL_W, CELL_H = 80, 25, 9, 16
# "A" in the VGA's 8x16 font, which finds the font in a BIOS image.
GLYPH_A = bytes([0x00, 0x00, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0x00, 0x00, 0x00, 0x00])
# Lines that the BIOS and the boot loader leave on the screen before the
# kernel starts, and the shell's banner, by their first words.
NOT_THE_KERNEL = ("SeaBIOS ", "Machine UUID ", "iPXE ", "Booting from ", "Press ESC ", "Press F12 ",
                  "ISOLINUX ", "SYSLINUX ", "Loading ", "BusyBox v", "Enter 'help' ")


def vga_font(bios=None):
    """{16 rows of a glyph: its character} of the printable characters in
    the VGA BIOS's 8x16 font: ASCII, and the letters and signs above it
    that the font's code page 437 holds (the kernel's console shows a
    Latin letter there)."""
    for path in [bios] if bios else VGA_BIOS:
        if path and os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            at = data.find(GLYPH_A)
            if at >= 0:
                base = at - 0x41 * CELL_H
                glyph = lambda c: data[base + c * CELL_H:base + (c + 1) * CELL_H]  # noqa: E731
                # Where a glyph above ASCII is one of ASCII's, ASCII's character stands.
                font = {glyph(c): bytes([c]).decode("cp437") for c in range(0x80, 0xff)}
                font.update({glyph(c): chr(c) for c in range(0x21, 0x7f)})
                return font
    raise SystemExit(f"no VGA BIOS with its font found in {', '.join(VGA_BIOS)}")


def ppm_pixels(data):
    """(width, height, rows of pixels as bytes, 3 a pixel) of a binary PPM (P6)."""
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not a binary PPM with 8-bit colours")
    width, height = int(fields[1]), int(fields[2])
    at += 1
    return width, height, [data[at + y * width * 3:at + (y + 1) * width * 3] for y in range(height)]


def text_of(ppm, font):
    """The 25 rows of text a text-mode screendump shows, trailing blanks
    stripped; a cell whose pixels are no character of FONT (the cursor's
    own, say) is "?"."""
    width, height, pixels = ppm_pixels(ppm)
    if (width, height) != (COLUMNS * CELL_W, ROWS * CELL_H):
        raise ValueError(f"a {width}x{height} screen is not the VGA's 80x25 text mode")
    background = pixels[0][:3]
    rows = []
    for r in range(ROWS):
        line = ""
        for c in range(COLUMNS):
            glyph = bytes(sum(0x80 >> x for x in range(8)
                              if pixels[r * CELL_H + y][(c * CELL_W + x) * 3:(c * CELL_W + x) * 3 + 3] != background)
                          for y in range(CELL_H))
            # The cursor lights the cell's last two rows.
            line += " " if not any(glyph[:14]) else font.get(glyph) or font.get(glyph[:14] + b"\0\0") or "?"
        rows.append(line.rstrip())
    return rows


def problems(rows, help_lines, prompt):
    """What is wrong with a screen of ROWS that should show the firmware's
    and boot loader's lines, then HELP_LINES as the shell showed them, its
    PROMPT, and nothing after: any other line is the kernel's."""
    first = help_lines[0]
    if first not in rows:
        return [f"the screen does not show the help's first line {first!r}: " + " | ".join(r for r in rows if r)]
    at = rows.index(first)
    out = [f"row {n + 1} above the help: {r!r}" for n, r in enumerate(rows[:at])
           if r and not r.startswith(NOT_THE_KERNEL)]
    shown = rows[at:at + len(help_lines)]
    for n, (want, got) in enumerate(zip(help_lines, shown + [""] * len(help_lines))):
        if got != want.rstrip():
            out.append(f"row {at + n + 1}, in the help: {got!r}, not {want!r}")
            break
    rest = rows[at + len(help_lines):]
    if not rest or rest[0].rstrip("_? ") != prompt.rstrip():  # the cursor stands after the prompt
        out.append(f"the prompt's row after the help is {(rest or [''])[0]!r}")
    out += [f"row {at + len(help_lines) + 1 + n} below the prompt: {r!r}" for n, r in enumerate(rest[1:], 1) if r]
    return out


def typed_problems(rows, prompt, line, output):
    """What is wrong with a screen of ROWS where LINE was typed at PROMPT
    and showed OUTPUT, a row of its own, the next prompt after it."""
    at = [n for n, r in enumerate(rows) if r == prompt + line]
    if not at:
        return [f"no row shows {prompt + line!r}: " + " | ".join(r for r in rows if r)]
    shown = rows[at[-1] + 1:at[-1] + 3] + ["", ""]
    out = [] if shown[0] == output else [f"the row below {line!r} is {shown[0]!r}, not {output!r}"]
    if not shown[1].startswith(prompt.rstrip()):
        out.append(f"the row after {line!r}'s output is {shown[1]!r}, not a prompt")
    return out


def short_problems(path, lines, font=None):
    """What is wrong with the screendump at PATH of a machine with too
    little memory: LINES must stand on it, one after the other, with
    nothing of the kernel's after them (the boot loader's prompt, or the
    cursor, may end the last)."""
    with open(path, "rb") as f:
        rows = text_of(f.read(), font or vga_font())
    shown = [r for r in rows if r]
    at = next((n for n, r in enumerate(shown) if r == lines[0]), None)
    if at is None:
        return [f"the screen does not say {lines[0]!r}: " + " | ".join(shown)]
    got = shown[at:at + len(lines)]
    if len(got) != len(lines) or any(g.rstrip("_? ") != w.rstrip() for g, w in zip(got, lines)) or \
            shown[at + len(lines):] and shown[at + len(lines):] != ["_"]:
        return [f"the screen ends {' | '.join(shown[at:])!r}, not {' | '.join(lines)!r}"]
    return []
