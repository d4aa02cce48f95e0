#!/usr/bin/env python3
"""Every relative link of the Markdown pages names a file of the tree, and
every #anchor a heading of the page it points into, as GitHub makes its
anchors (lower case, punctuation dropped, spaces as hyphens).

  docs_links_resolve.py SOURCE_DIR"""
import os
import re
import subprocess
import sys

root = sys.argv[1]
pages = subprocess.run(["git", "-C", root, "ls-files", "*.md"], capture_output=True, text=True,
                       check=True).stdout.split()


def anchors(path):
    with open(path) as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.M | re.S)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.+)$", text, re.M)}


problems = []
for page in pages:
    with open(os.path.join(root, page)) as f:
        text = re.sub(r"^[ \t]*```.*?^[ \t]*```", "", f.read(), flags=re.M | re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"\w+:", target):
            continue
        file, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(root, os.path.dirname(page), file)) if file else \
            os.path.join(root, page)
        if not os.path.exists(path):
            problems.append(f"{page}: the link {target} names no file")
        elif anchor and path.endswith(".md") and anchor not in anchors(path):
            problems.append(f"{page}: the link {target} names no heading of {os.path.relpath(path, root)}")
for p in problems:
    print(p)
print(f"{len(pages)} pages: " + ("every link resolves" if not problems else f"{len(problems)} problems"))
sys.exit(1 if problems else 0)
