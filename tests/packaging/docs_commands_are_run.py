#!/usr/bin/env python3
"""The docs' commands are run by tests as written, as the user they name.

- Every marked block of the user's pages (<!-- NAME --> ... <!-- /NAME -->)
  is one that a test reads by its name and runs.
- The blocks a user types on this machine itself run here, as written, in a
  scratch folder, and what they leave is judged: the virtual machine's disk
  images, lsblk's listing, and mkfs.fat's file system on a file standing in
  for the USB drive's /dev/sdX.
- The commands of their prose that a user types on this machine run here.
- Every other code line of the pages and the man page's examples ("$ "
  for a member of the group floppy, "# " or none for root) is in the table
  of commands, with what runs it as written, as that user: a scenario (a
  member's through su -l, by a user that a real system's scenario puts in
  the group floppy), or a file that holds the line. The few that no test
  can run stand in a list of their own, each with the reason.

  docs_commands_are_run.py SOURCE_DIR"""
import os
import re
import subprocess
import sys
import tempfile

root = sys.argv[1]
BLOCK = os.path.join(root, "tests", "packaging", "readme_block.py")
PAGES = ["README.md", "doc/rescue.md", "doc/device-nodes.md", "doc/usb-drives.md", "doc/virtual-machines.md",
         "bench/README.md"]
MAN = "doc/floppyfmt.8"
SCENARIOS = os.path.join(root, "tests", "vm", "scenarios")
# Each marked block, and the test that reads it by its name and runs it.
BLOCK_TESTS = {
    "build-deps-amd64": ("tests/packaging/readme_build_lines_build.sh", "build-deps-$arch"),
    "build-deps-i386": ("tests/packaging/readme_build_lines_build.sh", "build-deps-$arch"),
    "build": "tests/packaging/readme_build_lines_build.sh",
    "build-amd64": "tests/packaging/readme_build_lines_build.sh",
    "deb-install": "tests/vm/system.py",
    "tarball-install": "tests/packaging/readme_tarball_installs_and_removes.sh",
    "tarball-remove": "tests/packaging/readme_tarball_installs_and_removes.sh",
    "release": "tests/packaging/release_is_reproducible.sh",
    "rescue-build": "tests/vm/media.py",
    "boot-floppy-linux": "tests/vm/rescue_boot.py",
    "boot-floppy-cd": "tests/vm/rescue.py",
    "stick": "tests/vm/media.py",
    "vm-blank-image": "tests/packaging/docs_commands_are_run.py",
    "vm-f6-image": "tests/packaging/docs_commands_are_run.py",
    "usb-find": "tests/packaging/docs_commands_are_run.py",
    "usb-mkfs": "tests/packaging/docs_commands_are_run.py",
}
# The commands of the docs' code lines and prose, each with the user it is
# given for and what runs it as written: a real system's scenario (its
# placeholder NAME being the scenario's user), another scenario, or a
# file that holds the command.
COMMANDS = [
    ("README.md", "usermod -aG floppy NAME", "root", "system_readme_user_commands"),
    ("README.md", "/usr/sbin/floppyfmt /dev/fd0u1440", "floppy", "system_operator_first_format_drive_a"),
    ("README.md", "dpkg --purge floppyfmt", "root", "system_purge"),
    ("README.md", "scripts/demo.sh", "root", "file:scripts/fresh-machine.sh"),
    ("README.md", "scripts/test.sh", "root", "file:scripts/fresh-machine.sh"),
    ("bench/README.md", "bench/run.sh [--rounds N]", "root", "file:tests/CMakeLists.txt:bench/run.sh --rounds 1"),
    ("doc/device-nodes.md", "mknod -m 660 /dev/fd2u1440 b 2 30 && chgrp floppy /dev/fd2u1440", "root",
     "hand_made_nodes_drive_2"),
    ("doc/device-nodes.md", "cd /dev && MAKEDEV fd2", "root", "hand_made_nodes_drive_2"),
    ("doc/virtual-machines.md", "mkfs.fat /dev/fd0u1440", "root", "system_file_system"),
    (MAN, "floppyfmt /dev/fd0u1440", "root", "system_file_system"),
    (MAN, "floppyfmt /dev/fd0u720", "root", "bad_cylinders_720"),
    (MAN, "/usr/sbin/floppyfmt -n /dev/fd0u1440", "floppy", "system_readme_user_commands"),
    (MAN, "mkfs.fat /dev/fd0u1440", "root", "system_file_system"),
    (MAN, "usermod -aG floppy NAME", "root", "system_readme_user_commands"),
    (MAN, "dmesg | grep -i floppy", "root", "system_readme_user_commands"),
    (MAN, "umount /mnt", "root", "system_file_system"),
]
# The code lines that no test runs as written, and why.
NOT_RUN = {
    ("README.md", "git clone REPOSITORY floppyfmt"): "REPOSITORY stands for the project's address",
    ("README.md", "cd floppyfmt"): "the clone's folder, as the line before makes it",
    ("doc/rescue.md", "diskutil unmountDisk /dev/diskN"): "macOS",
    ("doc/rescue.md", "sudo dd if=floppyfmt-rescue-1.0.0-i386.img of=/dev/rdiskN bs=18k"): "macOS",
    ("doc/rescue.md", "sudo cmp floppyfmt-rescue-1.0.0-i386.img /dev/rdiskN"): "macOS",
    ("doc/rescue.md", "diskutil eject /dev/diskN"): "macOS",
}
# The first lines of the code blocks that show a screen, not commands.
SCREENS = ("floppyfmt [ -n ] device", "$ ", "floppyfmt rescue ", "All of the rescue system",
           "Boot floppy, onto a formatted disk:", "This PC has ")
problems = []


def text(path):
    with open(os.path.join(root, path)) as f:
        return f.read()


def block(name, page):
    got = subprocess.run([sys.executable, BLOCK, name, os.path.join(root, page)], capture_output=True, text=True)
    if got.returncode:
        problems.append(got.stderr.strip())
        return ""
    return got.stdout


# Every block is read by its test, by name.
blocks = {}
for page in PAGES:
    for name in re.findall(r"^[ \t]*<!-- ([\w-]+) -->$", text(page), re.M):
        blocks[name] = page
        test, named = (BLOCK_TESTS[name] if isinstance(BLOCK_TESTS.get(name), tuple)
                       else (BLOCK_TESTS.get(name), name))
        if test is None:
            problems.append(f"{page}: the block '{name}' is run by no test")
        elif not re.search(rf"(?<![\w-]){re.escape(named)}(?![\w-])", text(test)):
            problems.append(f"{page}: the block '{name}' is not named in {test}, which should run it")
problems += [f"the block '{name}' is in no page" for name in BLOCK_TESTS if name not in blocks]


def run_here(name, replace=None):
    """Runs the block NAME as written by one sh -e in a scratch folder
    (with REPLACE's words put in); returns the finished process."""
    lines = block(name, blocks.get(name, PAGES[0]))
    for old, new in (replace or {}).items():
        lines = lines.replace(old, new)
    done = subprocess.run(["sh", "-ec", lines], cwd=scratch, capture_output=True, text=True)
    if done.returncode:
        problems.append(f"the block '{name}' ended with status {done.returncode}: {(done.stdout + done.stderr)[:300]}")
    return done


def image(path):
    full = os.path.join(scratch, path)
    with open(full, "rb") if os.path.exists(full) else open(os.devnull, "rb") as f:
        return f.read()


with tempfile.TemporaryDirectory() as scratch:
    if "vm-blank-image" in blocks:
        run_here("vm-blank-image")
        if image("disk.img") != bytes(1474560):
            problems.append("the block 'vm-blank-image' made no blank 1.44 MB disk.img")
        if os.path.exists(os.path.join(scratch, "disk.img")):
            os.remove(os.path.join(scratch, "disk.img"))
    if "vm-f6-image" in blocks:
        run_here("vm-f6-image")
        if image("disk.img") != b"\xf6" * 1474560:
            problems.append("the block 'vm-f6-image' made no 1.44 MB disk.img of 0xF6")
    if "usb-find" in blocks:
        shown = run_here("usb-find").stdout.splitlines()
        if not shown or shown[0].split() != ["NAME", "SIZE", "TRAN", "MODEL"]:
            problems.append(f"the block 'usb-find' did not list the columns NAME SIZE TRAN MODEL: {shown[:1]}")
    if "usb-mkfs" in blocks:
        lines = block("usb-mkfs", blocks["usb-mkfs"])
        others = [d for d in re.findall(r"/dev/\S*", lines) if d != "/dev/sdX"]
        if others or "/dev/sdX" not in lines:
            problems.append(f"the block 'usb-mkfs' writes {others or 'no /dev/sdX'}, not /dev/sdX alone")
        else:
            with open(os.path.join(scratch, "sdX"), "wb") as f:
                f.write(b"\xf6" * 1474560)
            run_here("usb-mkfs", {"/dev/sdX": os.path.join(scratch, "sdX")})
            disk = image("sdX")
            if len(disk) != 1474560 or disk[54:62] != b"FAT12   " or disk[510:512] != b"\x55\xaa":
                problems.append("the block 'usb-mkfs' made no FAT12 file system on the 1.44 MB disk")

# The lines of the pages' prose that a user types on this machine itself,
# run here as written: what each must show.
PROSE_HERE = [("doc/rescue.md", "lsblk -d -o NAME,SIZE,TRAN,MODEL", ["NAME", "SIZE", "TRAN", "MODEL"])]
for page, command, header in PROSE_HERE:
    prose = re.sub(r"^[ \t]*```.*?^[ \t]*```", "", text(page), flags=re.M | re.S).replace("\n", " ")
    if f"`{command}`" not in prose:
        problems.append(f"{page}: no longer gives `{command}` in its text, which this check runs")
        continue
    done = subprocess.run(["sh", "-ec", command], capture_output=True, text=True)
    shown = done.stdout.splitlines()
    if done.returncode or not shown or shown[0].split() != header:
        problems.append(f"{page}: `{command}` ended with status {done.returncode} and showed {shown[:1]}, "
                        f"not the columns {' '.join(header)}")


# Every code line of the pages (a member's after "$ ", root's after "# ")
# is in the table of commands, or among those no test runs.
man = text(MAN)
given = [(MAN, "floppy" if p == "$" else "root", c) for p, c in re.findall(r"^\.Dl ([$#]) (.+)$", man, re.M)]
for page in PAGES:
    page_text = re.sub(r"<!-- ([\w-]+) -->\n.*?<!-- /\1 -->", "", text(page), flags=re.S)
    for fence in re.findall(r"^[ \t]*```\w*\n(.*?)^[ \t]*```$", page_text, re.M | re.S):
        given += [(page, "root", line.strip()) for line in fence.splitlines() if line.strip()]
    page_text = re.sub(r"^[ \t]*```.*?^[ \t]*```$", "", page_text, flags=re.M | re.S)
    for code in re.findall(r"(?:^\n)((?:    .*\S.*\n|\n(?=    .*\S))+)", page_text, re.M):
        lines = [line[4:] for line in code.splitlines() if line.strip()]
        if lines[0].startswith("$ "):
            given.append((page, "floppy", lines[0][2:]))
        elif lines[0].startswith(SCREENS):
            continue
        else:
            given += [(page, "root", line[2:] if line.startswith("# ") else line) for line in lines]
listed = {(page, command): user for page, command, user, _ in COMMANDS}
in_pages = {(page, re.sub(r"\s+#.*$", "", command)) for page, _, command in given}
problems += [f"{page}: no longer gives '{command}', which the table of lines no test runs names"
             for page, command in sorted(set(NOT_RUN) - in_pages)]
for page, user, command in given:
    command = re.sub(r"\s+#.*$", "", command) if not command.startswith("#") else command
    if (page, command) in NOT_RUN:
        continue
    if listed.get((page, command)) != user:
        problems.append(f"{page}: '{command}', given for {'a member of floppy' if user == 'floppy' else 'root'}, "
                        "is not in the table of commands that tests run")


def members():
    """The users that a real system's scenario puts in the group floppy."""
    found = set()
    for name in os.listdir(SCENARIOS):
        with open(os.path.join(SCENARIOS, name)) as f:
            scenario = f.read()
        if re.search(r"^system:", scenario, re.M):
            found |= {u for pair in re.findall(r"useradd -m -G floppy (\w+)|usermod -aG floppy (\w+)", scenario)
                      for u in pair if u}
    return found


group = members()
for page, command, user, scenario_name in COMMANDS:
    page_text = man if page == MAN else text(page)
    if command not in page_text.replace("\\&", "").replace("\n", " "):
        problems.append(f"{page}: no longer gives '{command}'; the table of commands names it")
        continue
    if scenario_name.startswith("file:"):
        path, _, as_run = scenario_name[5:].partition(":")
        if (as_run or command) not in text(path):
            problems.append(f"{path}: does not run '{as_run or command}'")
        continue
    with open(os.path.join(SCENARIOS, scenario_name + ".scenario")) as f:
        scenario = f.read()
    if user == "floppy" and not re.search(r"^system:", scenario, re.M):
        problems.append(f"{scenario_name}: no real system's scenario, so no member of floppy runs '{command}'")
    lines = re.findall(r"^(?:run|setup): (.*)$", scenario, re.M)
    if user == "floppy":
        ran = [u for line in lines for u in re.findall(r"su -l (\w+) -c '" + re.escape(command) + "'", line)]
        if not any(u in group for u in ran):
            problems.append(f"{scenario_name}: no member of floppy runs '{command}' (su -l USER -c '...')")
    else:
        pattern = re.escape(command).replace("NAME", r"\w+")
        if not any(re.search(rf"(^|&& |; ){pattern}($| |;)", line) and not line.startswith("su ") for line in lines):
            problems.append(f"{scenario_name}: root does not run '{command}' as written")

for p in problems:
    print(p)
print(f"{len(blocks)} blocks, {len(COMMANDS)} commands of the docs: " +
      ("each run as written" if not problems else f"{len(problems)} problems"))
sys.exit(1 if problems else 0)
