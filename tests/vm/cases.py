"""A case (one scenario on one kernel with one build), the cases a run
selects, and the texts a case expects, with their placeholders expanded."""

import fnmatch
import re

# A real Debian system's boots, one after the other on one copy of its root.
SYSTEM_BOOTS = ("first", "second", "third")


class Case:
    def __init__(self, name, fields, kernel, build):
        self.name, self.fields, self.kernel, self.build = name, fields, kernel, build
        self.id = None
        self.result = None  # (status, stdout, stderr), or None when the guest never told
        self.told = {}      # further lines the guest told of the case
        self.notes = []     # what the host or the guest saw go wrong for it
        self.images = {}    # drive letter -> (image path, bytes it started with)
        self.trace = None   # path of the controller's record of the case's run
        self.calls = None   # the guest kernel's record of what floppyfmt asked (text)
        self.formats = None  # (before, after): the drives' formats around the run, as the guest read them
        self.seen = None    # what a rescue media's boot showed, for its check
        self.passed = False
        self.second_run = False

    def take(self, told):
        """What the guest told of the case's run (results.parse's, for its id)."""
        self.result, self.told = told.result, told.told
        self.calls, self.formats = told.calls, told.formats
        self.notes += told.problems

    @property
    def label(self):
        return f"{self.kernel}/{self.build}/{self.name}"

    def get(self, key, default=None):
        """A field, or its variant for this kernel (key@kernel) where the scenario gives one."""
        return self.fields.get(f"{key}@{self.kernel}", self.fields.get(key, default))

    @property
    def emulator(self):
        return self.fields.get("emulator", "qemu")

    @property
    def system(self):
        """("first" or "second", place) for a case of a real Debian system's boots, else None."""
        boot, _, place = self.fields.get("system", "").partition(" ")
        return (boot, int(place)) if boot else None

    @property
    def time_limit(self):
        """Seconds the case's run may take before the guest kills it."""
        return int(self.fields["timeout"])

    @property
    def drive_number(self):
        """The drive the case formats: 1 when it runs on a node of the second drive."""
        return 1 if re.search(r"/dev/fd1", self.fields["run"]) else 0


def kernel_chosen(kernel, kernel_patterns):
    """Whether the run's --kernels (comma-separated patterns, or none) takes KERNEL."""
    return not kernel_patterns or any(fnmatch.fnmatch(kernel, p) for p in kernel_patterns.split(","))


def select_cases(scenarios, kernels, only=None, kernel_patterns=None):
    cases = []
    for name, fields in scenarios:
        if only and not re.search(only, name):
            continue
        wanted = fields.get("kernels", "*").split()
        for kernel, k in kernels.items():
            if not kernel_chosen(kernel, kernel_patterns):
                continue
            if not any(fnmatch.fnmatch(kernel, p) for p in wanted):
                continue
            if "system" in fields:
                # A real system's case runs on each kernel that has one, with
                # the build whose package it installs.
                builds = [k["system"]] if k["system"] else []
            elif k["runs"] == "every" or (k["runs"] == "core" and fields.get("core") == "yes"):
                builds = k["builds"]
            else:
                builds = []
            cases.extend(Case(name, fields, kernel, build) for build in builds)
    # A real system's later boot finds what its earlier ones left: a case of
    # a later boot brings the earlier boots' cases of its system along.
    latest = {}
    for c in cases:
        if c.system:
            latest[(c.kernel, c.build)] = max(latest.get((c.kernel, c.build), 0), SYSTEM_BOOTS.index(c.system[0]))
    for name, fields in scenarios:
        boot = fields.get("system", "").partition(" ")[0]
        if not boot:
            continue
        for (kernel, build), last in latest.items():
            if SYSTEM_BOOTS.index(boot) < last and \
                    any(fnmatch.fnmatch(kernel, p) for p in fields.get("kernels", "*").split()) and \
                    not any(c.name == name and c.kernel == kernel for c in cases):
                cases.append(Case(name, fields, kernel, build))
    for n, case in enumerate(cases):
        case.id = n
    return cases


def expand(text, errtext):
    """Expected output: literal text with \\n and \\b, and {...} tokens.

    ERRTEXT maps an errno name to the text the build's C library gives it."""
    def token(words):
        kind, args = words[0], words[1:]
        if kind.startswith("E:"):
            return errtext(kind[2:])
        nums = [int(a) for a in args if a.isdigit()]
        if kind == "summary":
            head, track, sect, size = nums
            return (f"{'Doub' if head == 2 else 'Sing'}le-sided, {track} tracks, {sect} sec/track. "
                    f"Total capacity {size >> 1} kB.\n")
        if kind in ("format", "format-until"):
            lines = "FORMATING START\n" + "".join(f"FORMATING:{t:08d}\n" for t in range(nums[0]))
            return lines + ("FROMATING DONE\n" if kind == "format" else "")
        if kind in ("verify", "verify-until"):
            # verify C [bad...]: a whole pass over C cylinders; verify-until C: up to the counter of C.
            count = nums[0] if kind == "verify" else nums[0] + 1
            bad = set(range(count)) if args[1:] == ["all"] else set(int(a) for a in args[1:])
            text = "Verifying ... "
            for c in range(count):
                text += f"{c:3d}\b\b\b"
                if c in bad:
                    text += f"bad data in cyl {c}\nContinuing ... "
            return text + ("done\n" if kind == "verify" else "")
        if kind == "counter":
            return f"{nums[0]:3d}\b\b\b"
        raise SystemExit(f"unknown token {{{' '.join(words)}}}")

    out, pos = "", 0
    for m in re.finditer(r"\{([^}]*)\}", text):
        out += text[pos:m.start()].replace("\\n", "\n").replace("\\b", "\b")
        out += token(m.group(1).split())
        pos = m.end()
    return out + text[pos:].replace("\\n", "\n").replace("\\b", "\b")


def marker(fields):
    """The text of floppyfmt's output that starts a case's event or stops, or None."""
    return fields.get("event-when", fields.get("stops-when"))


def full_run(case, errtext):
    """The whole standard output floppyfmt itself writes in the case's run
    when nothing cuts it short: record-of where a reader of a pipe sees only
    part of it."""
    text = case.get("record-of", case.get("stdout", case.get("stdout-prefix-of")))
    return expand(text, errtext).encode("latin-1")
