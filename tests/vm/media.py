"""The rescue media as a user makes and writes them: the build's rescue
target by the docs' lines, and a stick by the docs' line."""

import os
import re
import subprocess

import docs

HERE = os.path.dirname(os.path.abspath(__file__))


def make_image(build):
    """Has BUILD's rescue target make the media, as a user makes them (the
    source tree's own i386-static build by the docs' lines, in its folder);
    returns the ISO's path (the boot floppy's is floppy_image's)."""
    source = os.path.dirname(os.path.dirname(HERE))
    if os.path.realpath(build) == os.path.realpath(os.path.join(source, "build", "i386-static")):
        made = subprocess.run(["sh", "-ec", "\n".join(docs.block("rescue-build"))], cwd=source, capture_output=True,
                              text=True)
    else:
        made = subprocess.run(["cmake", "--build", build, "--target", "rescue"], capture_output=True, text=True)
    if made.returncode:
        raise SystemExit(f"the rescue image could not be made in {build}:\n{made.stdout}{made.stderr}")
    found = [f for f in os.listdir(build) if re.fullmatch(r"floppyfmt-rescue-.*-i386\.iso", f)]
    return os.path.join(build, sorted(found)[-1])


def floppy_image(iso):
    return iso[:-len(".iso")] + ".img"


def write_stick(iso, stick):
    """Writes the stick as the docs' line does, the stick's file in the
    place of its /dev/sdX, and a second one by the dd line they give as
    the same; a line that names another device is not run. Returns what
    went wrong."""
    lines = docs.block("stick")
    others = [d for line in lines for d in re.findall(r"/dev/\S*", line) if d != "/dev/sdX"]
    if others or not any("/dev/sdX" in line for line in lines):
        raise SystemExit(f"{docs.DOC}: the stick's lines {lines!r} write {others or 'no /dev/sdX'}, "
                         "not /dev/sdX alone")
    done = subprocess.run(["sh", "-ec", "\n".join(line.replace("/dev/sdX", stick) for line in lines)],
                          cwd=os.path.dirname(iso), capture_output=True, text=True)
    if done.returncode:
        return [f"the docs' stick lines ended with status {done.returncode}: {(done.stdout + done.stderr).strip()[:300]}"]
    dd = docs.inline(r"dd if=\S+ of=/dev/sdX [^/]*")
    done = subprocess.run(["sh", "-ec", dd.replace("/dev/sdX", stick + ".dd")], cwd=os.path.dirname(iso),
                          capture_output=True, text=True)
    out = [] if done.returncode == 0 else [f"the docs' {dd!r} ended with status {done.returncode}: "
                                           f"{(done.stdout + done.stderr).strip()[:300]}"]
    with open(iso, "rb") as f:
        wanted = f.read()
    for path, what in ((stick, "stick lines"), (stick + ".dd", f"{dd!r}")):
        with open(path, "rb") if os.path.exists(path) else open(os.devnull, "rb") as written:
            if written.read() != wanted:
                out.append(f"the docs' {what} did not write the ISO byte for byte")
    if os.path.exists(stick + ".dd"):
        os.remove(stick + ".dd")
    return out
