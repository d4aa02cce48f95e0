"""The README's main job: floppyfmt on a virtual 1.44 MB drive, shown live.

Boots Debian's i386 kernel with its floppy driver, runs the static i386
floppyfmt on /dev/fd0u1440 with its output on the console, and afterwards
checks the disk image from the host. Bochs (the default) really formats, so
the disk, which starts out holding old data, must come out as nothing but
the fill byte. QEMU boots faster but its controller writes nothing when it
formats, so there the old data stays and the read-back reports it.
"""

import os
import subprocess
import sys
import time

import vmtest

MARK = "=== floppyfmt"
END = "=== exit status"
OLD_DATA = b"old data that formatting must replace. "
SIZE = 1474560


def guest_init():
    return vmtest.GUEST_START + f"""echo
echo "{MARK} /dev/fd0u1440"
floppyfmt /dev/fd0u1440
status=$?
echo "{END} $status"
say "STATUS $status"
sync
poweroff -f
"""


def run(args):
    emulator = "qemu" if args.qemu else "bochs"
    build = os.path.abspath(args.i386_static)
    kernel = vmtest.DEMO_KERNEL
    kernel_dir = vmtest.fetch_kernel(kernel)
    work = os.path.join(build, "demo")
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(work)
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as f:
        f.write(vmtest.build_initramfs(kernel, build, guest_init()))
    image = os.path.join(work, "floppy.img")
    with open(image, "wb") as f:
        f.write((OLD_DATA * (SIZE // len(OLD_DATA) + 1))[:SIZE])
    cmd, env = vmtest.emulator_command(emulator, "i386", kernel_dir, initrd, [("144", image, False)], work)
    console, results = os.path.join(work, "console"), os.path.join(work, "results")
    print(f"Booting Debian's i386 kernel in {'Bochs' if emulator == 'bochs' else 'QEMU'} with a 1.44 MB drive; "
          f"the disk image {image} holds old data.", flush=True)
    if emulator == "bochs":
        print("(Bochs takes about a minute to boot.)", flush=True)

    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "emulator.err"), "w"))
    shown, seen_mark, seen_end, deadline = 0, False, False, time.monotonic() + 600
    while True:
        finished = proc.poll() is not None
        if os.path.exists(console):
            with open(console, "rb") as f:
                f.seek(shown)
                new = f.read()
            shown += len(new)
            text = new.decode("latin-1").replace("\r", "")
            if not seen_mark and MARK in text:
                seen_mark, text = True, text[text.index(MARK):]
            if seen_mark and not seen_end:
                if END in text:
                    seen_end, text = True, text[:text.index("\n", text.index(END)) + 1]
                sys.stdout.write(text)
                sys.stdout.flush()
        if finished:
            break
        if time.monotonic() > deadline:
            proc.kill()
            print("\nThe virtual machine did not finish within 10 minutes.")
            return 1
        time.sleep(0.2)

    status = None
    if os.path.exists(results):
        for line in open(results, "rb").read().decode("ascii", "replace").replace("\r", "").split("\n"):
            if line.startswith("STATUS "):
                status = int(line.split()[1])
    with open(image, "rb") as f:
        data = f.read()
    fill = data.count(0xF6)
    print()
    if status is None:
        print(f"The guest never reported how floppyfmt ended; see {console}.")
        return 1
    if emulator == "bochs":
        if status == 0 and fill == len(data):
            print(f"Done: floppyfmt formatted all 80 cylinders, verified them clean (exit status 0), and the "
                  f"host finds all {len(data)} bytes of the disk image turned to 0xF6.")
            return 0
        print(f"Something is wrong: floppyfmt ended with status {status}, and {len(data) - fill} of {len(data)} "
              f"bytes of the disk image are not 0xF6.")
        return 1
    if status == 1 and fill == 0:
        print("Done on QEMU: floppyfmt sent every format request and the driver accepted them, but QEMU's "
              "controller writes nothing when it formats, so the old data stayed, the read-back reported every "
              "cylinder as bad, and floppyfmt ended with status 1, as it must. Run without --qemu to see a real "
              "format on Bochs.")
        return 0
    print(f"Unexpected on QEMU: floppyfmt ended with status {status}, and {fill} bytes of the image are 0xF6.")
    return 1
