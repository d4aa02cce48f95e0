#!/usr/bin/env python3
"""release_uses_no_test_code.py SOURCE_DIR: the release's Python (the
rescue image's maker and the boot image parts it shares with the VM rig)
imports only the standard library and those parts, and puts no folder of
the tests on its search path."""

import ast
import os
import sys

RELEASE = ("rescue", "bootimage")
OWN = {"bootimage"}


def problems(path):
    with open(path) as f:
        text = f.read()
    out = []
    for node in ast.walk(ast.parse(text, path)):
        names = []
        if isinstance(node, ast.Import):
            names = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            names = [node.module or ""]
        for name in names:
            top = name.split(".")[0]
            if top not in OWN and top not in sys.stdlib_module_names:
                out.append(f"{path}:{node.lineno}: imports {name}")
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and "tests" in node.value.split("/") \
                and "sys.path" in text:
            out.append(f"{path}:{node.lineno}: names the tests' folder ({node.value!r})")
    return out


def main():
    source = sys.argv[1]
    found, checked = [], 0
    for folder in RELEASE:
        for name in sorted(os.listdir(os.path.join(source, folder))):
            if name.endswith(".py"):
                found += problems(os.path.join(source, folder, name))
                checked += 1
    for line in found:
        print(line)
    print(f"{checked} files of the release checked")
    return 1 if found or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
