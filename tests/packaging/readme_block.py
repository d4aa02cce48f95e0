#!/usr/bin/env python3
"""Prints the shell lines of one of the README's marked blocks: a ```sh fence
between the lines <!-- NAME --> and <!-- /NAME -->. The README holds each
block once; its lines are meant to be run as written, as root, by one
`sh -e`: the tarball's install block in the folder that holds the i386
tarball (for the amd64 one, "-i386" becomes "-amd64"), the build blocks in
the clone's folder.

  readme_block.py NAME [README]     (NAME: tarball-install, tarball-remove,
                                     build-deps-amd64, build-deps-i386, build)"""
import os
import re
import sys


def fail(message):
    print(f"readme_block.py: {message}", file=sys.stderr)
    sys.exit(2)


if len(sys.argv) not in (2, 3):
    fail("usage: readme_block.py NAME [README]")
name = sys.argv[1]
path = sys.argv[2] if len(sys.argv) == 3 else os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
text = open(path).read()
found = re.findall(rf"^<!-- {re.escape(name)} -->\n(.*?)^<!-- /{re.escape(name)} -->$", text, re.M | re.S)
if len(found) != 1:
    fail(f"{path}: {len(found)} blocks marked '{name}', not one")
fence = re.fullmatch(r"\s*```sh\n(.*?)^```\s*", found[0], re.M | re.S)
if not fence or not fence.group(1).strip():
    fail(f"{path}: the block '{name}' is not one ```sh fence of lines")
sys.stdout.write(fence.group(1))
