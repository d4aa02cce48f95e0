"""The README's main job: floppyfmt on a virtual 1.44 MB drive, shown live.

Boots Debian's i386 kernel with its floppy driver, runs the static i386
floppyfmt on /dev/fd0u1440 with its output on the console, and afterwards
judges it: Bochs (the default) really formats, so the disk, which starts out
holding old data, must come out as nothing but the fill byte, and the run
must be a clean one. QEMU boots faster but its controller writes nothing when
it formats, so there the old data stays and a whole run must report every
cylinder as bad.
"""

import os
import subprocess
import sys

import boots
import cases
import console
import disks
import initramfs
import kernels
import limits
import results
import slots

KERNEL = "bookworm-686"
MARK = "=== floppyfmt"
END = "=== exit status"
SIZE = 1474560
WHOLE_RUN = "{summary 2 80 18 2880}{format 80}"


def guest_init():
    return initramfs.guest_file("start.sh") + f"""echo
echo "{MARK} /dev/fd0u1440"
{{ floppyfmt /dev/fd0u1440 2>/tmp/err; echo $? >/tmp/status; }} | tee /tmp/out
cat /tmp/err
echo "{END} $(cat /tmp/status)"
say "CASE 0 STDOUT $(base64 -w 0 /tmp/out)"
say "CASE 0 STDERR $(base64 -w 0 /tmp/err)"
say "CASE 0 STATUS $(cat /tmp/status)"
say END
sync
poweroff -f
"""


def verdict(emulator, result, image):
    """(passed, what to tell the user) of a demo run: RESULT is (status,
    stdout, stderr) or None, IMAGE the disk's bytes afterwards."""
    if result is None:
        return False, "The guest never reported how floppyfmt ended; see the console file."
    status, out, err = result
    fill = image.count(0xF6)
    shown_err = f" Its standard error: {err.decode('latin-1')!r}." if err else ""
    if emulator == "bochs":
        clean = cases.expand(WHOLE_RUN + "{verify 80}", None).encode()
        if status == 0 and out == clean and err == b"" and fill == len(image):
            return True, (f"Done: floppyfmt formatted all 80 cylinders, verified them clean (exit status 0), "
                          f"and the host finds all {len(image)} bytes of the disk image turned to 0xF6.")
        return False, (f"Something is wrong: floppyfmt ended with status {status}"
                       f"{'' if out == clean else ' without the output of a clean run'}, and "
                       f"{len(image) - fill} of {len(image)} bytes of the disk image are not 0xF6.{shown_err}")
    every_bad = cases.expand(WHOLE_RUN + "{verify 80 all}", None).encode()
    if status == 1 and out == every_bad and err == b"" and fill == 0:
        return True, ("Done on QEMU: floppyfmt sent every format request and the driver accepted them, but "
                      "QEMU's controller writes nothing when it formats, so the old data stayed, the read-back "
                      "reported every cylinder as bad, and floppyfmt ended with status 1, as it must. Run "
                      "without --qemu to see a real format on Bochs.")
    return False, (f"Unexpected on QEMU: floppyfmt ended with status {status}"
                   f"{'' if out == every_bad else ' without the output of a whole run that finds every cylinder bad'}"
                   f", and {fill} bytes of the image are 0xF6.{shown_err}")


def held_back(text, marker):
    """How many characters at the end of TEXT may be the start of MARKER."""
    for n in range(min(len(marker) - 1, len(text)), 0, -1):
        if marker.startswith(text[-n:]):
            return n
    return 0


def follow(state, chunk, finished):
    """What to show of CHUNK, the console's newest bytes: the run, from the
    line that starts it (MARK) to the end of the line that ends it (END).
    A read may end inside a marker or inside the END line: STATE holds that
    back for the next read, until the emulator has FINISHED."""
    text, state["held"] = state["held"] + chunk, ""
    if state["end"]:
        return ""
    if not state["mark"]:
        at = text.find(MARK)
        if at < 0:
            keep = 0 if finished else held_back(text, MARK)
            state["held"] = text[len(text) - keep:]
            return ""
        state["mark"], text = True, text[at:]
    at = text.find(END)
    if at < 0:
        keep = 0 if finished else held_back(text, END)
        state["held"] = text[len(text) - keep:]
        return text[:len(text) - keep]
    end_of_line = text.find("\n", at)
    if end_of_line < 0 and not finished:
        state["held"] = text[at:]
        return text[:at]
    state["end"] = True
    return text if end_of_line < 0 else text[:end_of_line + 1]


def ready(boot):
    """The demo's guest: the static i386 floppyfmt and the demo's init in
    an initramfs, a disk of old data in a 1.44 MB drive."""
    work = boot["work"]
    kernel_dir = kernels.fetch_kernel(KERNEL)
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as f:
        f.write(initramfs.build_initramfs(kernel_dir, kernels.fetch_userland("i386"), boot["build"], guest_init()))
    with open(boot["image"], "wb") as f:
        f.write(disks.medium_bytes(f"{SIZE} old", []))
    files = console.files(work)
    return {"problems": [], **files,
            "command": dict(machine=f"{boot['emulator']}-guest", arch="i386", boot=("kernel", kernel_dir, initrd),
                            floppies=[("144", boot["image"], False)], **files)}


def talk(boot, state, proc):
    """The run shown live from the console, as the guest writes it."""
    shown = {"held": "", "mark": False, "end": False}

    def show(text, finished):
        sys.stdout.write(follow(shown, text, finished))
        sys.stdout.flush()
    if console.follow(state["console"], proc, limits.limit("demo"), show):
        return [], None
    return [], f"the virtual machine did not finish within {limits.limit('demo')} s"


def told(boot, state):
    """The guest's report of the run, kept on BOOT for the verdict."""
    boot["report"] = results.parse(console.read(state["results"], "rb"))
    return list(boot["report"].boot), boot["report"].ended, console.read(state["console"]), ""


# The guest's row, as boots.run_boot takes it: (name, ready, talk, told).
GUEST = ("demo", ready, talk, told)


def run(i386_static, qemu):
    emulator = "qemu" if qemu else "bochs"
    build = os.path.abspath(i386_static)
    work = os.path.join(build, "demo")
    subprocess.run(["rm", "-rf", work], check=True)
    image = os.path.join(work, "floppy.img")
    print(f"Booting Debian's i386 kernel in {'Bochs' if emulator == 'bochs' else 'QEMU'} with a 1.44 MB drive; "
          f"the disk image {image} holds old data.", flush=True)
    if emulator == "bochs":
        print("(Bochs takes about a minute to boot.)", flush=True)
    boot = {"guest": GUEST, "cases": [], "work": work, "build": build, "image": image, "emulator": emulator}
    _, problems, _, _ = boots.run_boot(boot, slots.Pool(boots.slots_folder(), boots.default_jobs()))
    told = boot.get("report") and boot["report"].cases.get(0)
    with open(image, "rb") as f:
        data = f.read()
    passed, text = verdict(emulator, told.result if told and not told.problems else None, data)
    print()
    print(text + (" The boot: " + "; ".join(problems) if problems else ""))
    return 0 if passed and not problems else 1
