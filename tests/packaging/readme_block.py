#!/usr/bin/env python3
"""Prints the shell lines of one of the README's marked blocks: a ```sh fence
between the lines <!-- NAME --> and <!-- /NAME -->, indented alike where
the block stands in a list item (its lines come out without the indent).
A page holds each block once; its lines are meant to be run as written,
by one `sh -e`, as the page says. The other pages under doc/ mark their
blocks the same way; tests/packaging/docs_commands_are_run.py names
every block and the test that runs it.

  readme_block.py NAME [PAGE]       (PAGE: README.md unless given)"""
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
found = re.findall(rf"^([ \t]*)<!-- {re.escape(name)} -->\n(.*?)^\1<!-- /{re.escape(name)} -->$", text, re.M | re.S)
if len(found) != 1:
    fail(f"{path}: {len(found)} blocks marked '{name}', not one")
indent, block = found[0]
fence = re.fullmatch(rf"\s*?^{indent}```sh\n(.*?)^{indent}```\s*", block, re.M | re.S)
lines = fence.group(1).splitlines(keepends=True) if fence else []
if not fence or not fence.group(1).strip() or any(line.strip() and not line.startswith(indent) for line in lines):
    fail(f"{path}: the block '{name}' is not one ```sh fence of lines")
sys.stdout.write("".join(line[len(indent):] if line.strip() else line.lstrip(" \t") for line in lines))
