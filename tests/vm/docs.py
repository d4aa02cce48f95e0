"""The docs' own command lines, as a user types them: the marked blocks of
the README and doc/rescue.md (each `<!-- NAME -->`), and the commands in
doc/rescue.md's prose. The boots type them as written, so that the pages and
the boots cannot drift apart."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "doc", "rescue.md")
README = os.path.join(HERE, "..", "..", "README.md")
# The README holds the blocks of the boot floppy's three steps.
README_BLOCKS = ("rescue-build", "boot-floppy-linux")
DOC_BLOCK = os.path.join(HERE, "..", "packaging", "readme_block.py")


def block(name):
    """The lines of the docs' block NAME."""
    got = subprocess.run([sys.executable, DOC_BLOCK, name, README if name in README_BLOCKS else DOC],
                         capture_output=True, text=True)
    if got.returncode:
        raise SystemExit(got.stderr.strip())
    return [line for line in got.stdout.splitlines() if line.strip()]


def inline(pattern):
    """The one command of doc/rescue.md's prose (`...`) that PATTERN matches whole."""
    with open(DOC) as f:
        prose = re.sub(r"^[ \t]*```.*?^[ \t]*```", "", f.read(), flags=re.M | re.S)  # the blocks' fences aside
    found = [c for c in re.findall(r"`([^`]+)`", prose.replace("\n", " ")) if re.fullmatch(pattern, c)]
    if len(found) != 1:
        raise SystemExit(f"{DOC}: {len(found)} commands like {pattern!r} in its text, not one")
    return found[0]
