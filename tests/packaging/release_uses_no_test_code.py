#!/usr/bin/env python3
"""release_uses_no_test_code.py SOURCE_DIR: the release reads nothing of the
tests. Its Python (the rescue media's maker and makers) imports only the
standard library and those parts, puts no folder of the tests on its search
path, and names in no text of its own a file or command of the tests or
the VM rig's cache (a message that sends a user to the rig); its CMake files and
packaging files name no path under tests/, but for the top CMakeLists.txt's
add_subdirectory of a test folder, which builds test programs; and no
CMakeLists.txt under tests/ installs anything into the packages."""

import ast
import os
import re
import sys

RELEASE = ("rescue", "bootimage")
OWN = {"bootimage"}
# The release's build and packaging, which must not read the tests' files.
BUILD = ("cmake", "packaging")
TESTS_PATH = re.compile(r"(?<![\w.-])tests/")
# The VM rig's cache and command, which a text of the release never names.
RIG_WORDS = re.compile(r"floppyfmt-vm\b|vmtest\.py")


def python_problems(path):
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
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and (
                TESTS_PATH.search(node.value) or RIG_WORDS.search(node.value)):
            out.append(f"{path}:{node.lineno}: names the tests' files or the rig's cache ({node.value!r})")
    return out


def build_problems(path, subdirectories_allowed):
    """Lines of a CMake or packaging file, comments left out, that name a
    path under tests/."""
    out = []
    with open(path, errors="replace") as f:
        for number, line in enumerate(f, 1):
            code = line.split("#", 1)[0]
            if not TESTS_PATH.search(code):
                continue
            if subdirectories_allowed and re.fullmatch(r"\s*add_subdirectory\(tests(/[\w/]+)?\)\s*", code):
                continue
            out.append(f"{path}:{number}: names the tests' files: {line.strip()}")
    return out


def main():
    source = sys.argv[1]
    found, checked = [], 0
    for folder in RELEASE:
        for name in sorted(os.listdir(os.path.join(source, folder))):
            if name.endswith(".py"):
                found += python_problems(os.path.join(source, folder, name))
                checked += 1
    for folder in BUILD:
        for name in sorted(os.listdir(os.path.join(source, folder))):
            found += build_problems(os.path.join(source, folder, name), False)
            checked += 1
    found += build_problems(os.path.join(source, "CMakeLists.txt"), True)
    checked += 1
    for folder, _, files in os.walk(os.path.join(source, "tests")):
        if "CMakeLists.txt" in files:
            path = os.path.join(folder, "CMakeLists.txt")
            with open(path) as f:
                for number, line in enumerate(f, 1):
                    if re.match(r"\s*install\s*\(", line):
                        found.append(f"{path}:{number}: installs from the tests: {line.strip()}")
            checked += 1
    for line in found:
        print(line)
    print(f"{checked} files of the release checked")
    return 1 if found or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
