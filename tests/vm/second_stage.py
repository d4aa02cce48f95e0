"""A root whose architecture the host cannot run (an amd64 root on an i386
machine) finished in a guest of its own architecture: the root's own kernel
boots in QEMU with the root's image on its virtio disk and a small
initramfs whose init (guest/system/second-stage.sh) runs debootstrap's
second stage in the root, then depmod. Its results channel carries a STAGE
line for each line debootstrap prints, then MADE, or FAIL and what failed;
the host watches it as it watches every boot, and any trouble stops the
suite, naming it, with the last lines of the guest's console."""

import os

import boots
import console
import limits
import slots

# Lines of the guest's console told with a failure: debootstrap's own log
# ends there.
CONSOLE_TAIL = 40


def outcome(channel):
    """What the results CHANNEL of the guest that finishes a root tells went
    wrong: [] where the root was made."""
    problems = []
    lines = channel.replace("\r", "").split("\n")
    if lines[-1]:
        problems.append(f"a last line cut off without its newline: {lines[-1][:80]!r}")
    lines = lines[:-1]
    failed = [line[len("FAIL "):] for line in lines if line.startswith("FAIL ")]
    problems += [f"the guest: {f}" for f in failed]
    problems += [f"a line the host does not know: {line[:80]!r}" for line in lines
                 if line != "MADE" and not line.startswith(("STAGE ", "FAIL "))]
    if lines[-1:] != ["MADE"] and not failed:
        problems.append("the guest never said the root was made (no MADE at the end)")
    return problems


def ready(boot):
    """The root's own kernel, the second stage's initramfs and the root's
    image on a virtio disk."""
    work = boot["work"]
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as f:
        f.write(boot["initrd"])
    files = console.files(work)
    return {"problems": [], "watch": boot["watch"],
            "command": dict(machine="qemu-system", arch=boot["arch"], boot=("kernel", boot["kernel"], initrd),
                            floppies=[], root=boot["image"], **files), **files}


def talk(boot, state, proc):
    """The guest's silence watched until it powers off."""
    watch = state["watch"]
    watch.restart()
    note = console.wait_for_guest(proc, watch)
    return [], note or None


def told(boot, state):
    """What the guest told; its console's last lines go with the stop, in
    finish_root."""
    return outcome(console.read(state["results"])), True, console.read(state["console"]), ""


# The guest's row, as boots.run_boot takes it: (name, ready, talk, told).
GUEST = ("second stage", ready, talk, told)


def finish_root(arch, kernel_dir, initrd, image, work, what, pool=None):
    """Boots KERNEL_DIR's kernel of ARCH in QEMU with INITRD (the bytes of
    the second stage's initramfs) and IMAGE on its virtio disk, in WORK,
    until the guest powers off, once POOL (the machine's boots by default)
    has a slot for it. Stops the suite, telling WHAT failed, unless the
    guest made the root. Returns (seconds, what the watch saw)."""
    watch = console.guest_watch(os.path.join(work, "results"), limits.limit("second stage first word"),
                                limits.limit("second stage silence"))
    boot = {"guest": GUEST, "cases": [], "work": work, "arch": arch, "kernel": kernel_dir, "initrd": initrd,
            "image": image, "watch": watch}
    elapsed, problems, _, _ = boots.run_boot(boot, pool or slots.Pool(boots.slots_folder(), boots.default_jobs()))
    if problems:
        tail = console.tail(console.read(os.path.join(work, "console")), CONSOLE_TAIL)
        raise SystemExit(f"{what} failed after {elapsed:.0f} s in its {arch} guest:\n  " + "\n  ".join(problems)
                         + ("\n  the guest's console ended:\n    " + "\n    ".join(tail) if tail else
                            "\n  the guest's console is empty"))
    return elapsed, watch.seen
