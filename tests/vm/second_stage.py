"""A root whose architecture the host cannot run (an amd64 root on an i386
machine) finished in a guest of its own architecture: the root's own kernel
boots in QEMU with the root's image on its virtio disk and a small
initramfs whose init (guest/system/second-stage.sh) runs debootstrap's
second stage in the root, then depmod. Its results channel carries a STAGE
line for each line debootstrap prints, then MADE, or FAIL and what failed;
the host watches it as it watches every boot, and any trouble stops the
suite, naming it, with the last lines of the guest's console."""

import os
import subprocess
import time

import console
import emulators
import limits
import results

# Lines of the guest's console told with a failure: debootstrap's own log
# ends there.
CONSOLE_TAIL = 40


def outcome(channel, console, note, status, err_text=""):
    """What went wrong with the guest that finishes a root, from its results
    CHANNEL and CONSOLE (text), the watch's NOTE where the host killed it,
    and QEMU's exit STATUS (None where it was killed): [] where the root was
    made."""
    problems = [note] if note else []
    panic = results.kernel_panic(console)
    if panic:
        problems.append(f"the kernel panicked: {panic}")
    if status is not None and not emulators.normal_exit("qemu", status, err_text):
        last = err_text.strip().split("\n")[-1] if err_text.strip() else ""
        problems.append(f"QEMU exited with status {status}" + (f": {last}" if last else ""))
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


def finish_root(arch, kernel_dir, initrd, image, work, what):
    """Boots KERNEL_DIR's kernel of ARCH in QEMU with INITRD (the bytes of
    the second stage's initramfs) and IMAGE on its virtio disk, in WORK,
    until the guest powers off. Stops the suite, telling WHAT failed, unless
    the guest made the root. Returns (seconds, what the watch saw)."""
    os.makedirs(work)
    path = os.path.join(work, "initrd")
    with open(path, "wb") as f:
        f.write(initrd)
    cmd, _ = emulators.command("qemu-system", arch, work, ("kernel", kernel_dir, path), [], os.path.join(work, "console"),
                               os.path.join(work, "results"), root=image)
    watch = console.guest_watch(os.path.join(work, "results"), limits.limit("second stage first word"),
                               limits.limit("second stage silence"))
    started = time.monotonic()
    with open(os.path.join(work, "emulator.err"), "w") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    watch.restart()
    note = ""
    try:
        note = console.wait_for_guest(proc, watch)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    elapsed = time.monotonic() - started
    text = console.read(os.path.join(work, "console"))
    problems = outcome(console.read(os.path.join(work, "results")), text, note,
                       None if note else proc.returncode, console.read(os.path.join(work, "emulator.err")))
    if problems:
        tail = console.tail(text, CONSOLE_TAIL)
        raise SystemExit(f"{what} failed after {elapsed:.0f} s in its {arch} guest:\n  " + "\n  ".join(problems)
                         + ("\n  the guest's console ended:\n    " + "\n    ".join(tail) if tail else
                            "\n  the guest's console is empty"))
    return elapsed, watch.seen
