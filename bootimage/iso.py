"""A bootable ISO 9660 image: isolinux from Debian 12's packages boots a
kernel and an initramfs, from a CD (El Torito) and, made hybrid, from a
disk or stick that holds the same bytes (isohybrid's MBR)."""

import os
import subprocess
import tempfile

from bootimage import cache

ISOLINUX = {"isolinux.bin": "./usr/lib/ISOLINUX/isolinux.bin", "isohdpfx.bin": "./usr/lib/ISOLINUX/isohdpfx.bin",
            "ldlinux.c32": "./usr/lib/syslinux/modules/bios/ldlinux.c32"}


def isolinux():
    """The folder holding isolinux.bin, its MBR for hybrid images and ldlinux.c32."""
    return cache.fetch("isolinux", ["isolinux", "syslinux-common"], ISOLINUX)


def isolinux_cfg(append, timeout=1, initrds=("/initrd",), lowmem=None):
    """Boots /vmlinuz with INITRDS (the kernel unpacks each in turn) and
    APPEND at once (TIMEOUT in tenths of a second, for a key press at the
    boot prompt). Where the kernel does not load, LOWMEM (the path of
    lowmem_cfg's file) takes over, in place of the boot loader's retries."""
    # The boot loader gives the failed label's name to LOWMEM as the folder
    # to work in: "/" is the one it has.
    label = "/" if lowmem else "linux"
    onerror = f"onerror lowmem\nlabel lowmem\n  config {lowmem}\n" if lowmem else ""
    return (f"default {label}\nprompt 0\ntimeout {timeout}\n{onerror}label {label}\n  kernel /vmlinuz\n"
            f"  append initrd={','.join(initrds)} {append}\n")


def lowmem_cfg(lines, path):
    """The boot loader's configuration at PATH that shows LINES and waits at
    its prompt: the boot loader cannot place the kernel and the initramfs
    where the memory is too small for them."""
    return "".join(f"say {line}\n" for line in [""] + lines) + f"prompt 1\ntimeout 0\ndefault again\nlabel again\n" \
        f"  config {path}\n"


LOWMEM_CFG = "/isolinux/lowmem.cfg"


def make_iso(out, files, append, boot, volume="FLOPPYFMT", hybrid=False, epoch=0, initrds=("/initrd",),
             lowmem=None):
    """Writes the ISO OUT holding FILES ({path in the image: bytes}, with
    vmlinuz and initrd among them) and the isolinux of BOOT (isolinux's
    folder), booting with APPEND, and showing LOWMEM (lines) where it cannot
    load them. Every time in it is EPOCH, so that the same files give the
    same image."""
    with tempfile.TemporaryDirectory() as tree:
        all_files = dict(files)
        all_files["isolinux/isolinux.cfg"] = isolinux_cfg(append, initrds=initrds,
                                                          lowmem=LOWMEM_CFG if lowmem else None).encode()
        if lowmem:
            all_files[LOWMEM_CFG.lstrip("/")] = lowmem_cfg(lowmem, LOWMEM_CFG).encode()
        for name in ("isolinux.bin", "ldlinux.c32"):
            with open(os.path.join(boot, name), "rb") as f:
                all_files[f"isolinux/{name}"] = f.read()
        for path, data in sorted(all_files.items()):
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        for folder, dirs, names in os.walk(tree):
            for name in dirs + names:
                os.utime(os.path.join(folder, name), (epoch, epoch))
        os.utime(tree, (epoch, epoch))
        command = ["xorriso", "-as", "mkisofs", "-quiet", "-o", out, "-V", volume, "-r",
                   "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot",
                   "-boot-load-size", "4", "-boot-info-table"]
        if hybrid:
            command += ["-isohybrid-mbr", os.path.join(boot, "isohdpfx.bin")]
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
        made = subprocess.run(command + [tree], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if made.returncode:
            raise SystemExit(f"xorriso could not make {out}: {made.stderr.strip()}")
