#!/usr/bin/env python3
"""The rig's mutation test: small wrong builds of floppyfmt, each printing
exactly what the real tool prints with one fault planted, run through a
handful of the suite's cases on one kernel. Every case that reaches a
build's fault must fail, and the real build must pass them all.

    wrong_builds_fail.py SOURCE_DIR REAL_STATIC REAL_I386_STATIC [--keep DIR] [--only BUILD]

Each wrong build is the source tree copied to a scratch folder, one source
patched, and its i386-static preset built there."""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import boots  # noqa: E402
import cases  # noqa: E402
import kernels  # noqa: E402
import tables  # noqa: E402

KERNEL = "bookworm-686"
BUILD = "i386-static"
# Cases that between them reach every fault below, in three boots a build.
CASES = ("format_and_verify_144", "format_only", "bad_cylinders_144", "bad_cylinders_720", "read_only_medium",
         "stopped_while_formatting", "stopped_while_verifying", "node_held_open", "drive_b",
         "no_medium_fixed_node", "user_may_not_write")

VERIFY = "src/drive/verify_cylinders.cpp"
FORMAT = "src/drive/format_tracks.cpp"
DRIVER = "src/drive/driver.cpp"
MAIN = "src/frontend/main.cpp"
READ = "got = read(read_fd, cylinder, cylinder_bytes);"


def whole_read_back(out, err, run):
    at = out.find(b"Verifying ... ")
    return at >= 0 and b"done\n" in out[at:]


def has_summary(out, err, run):
    return out[:1] in (b"D", b"S")


def first_track_sent(out, err, run):
    return b"FORMATING START\n" in out and not err.startswith(b"\nioctl(FDFMTBEG)")


def begins_formatting(out, err, run):
    return b"FORMATING START\n" in out


def formats_as_root(out, err, run):
    return b"FROMATING DONE\n" in out and "runas" not in run


# name: (patches as (file, text, replacement), which cases reach the fault)
WRONG_BUILDS = {
    "skips_the_last_reads": ([(VERIFY, READ, "got = cyl + 4 >= drive_params.track ? cylinder_bytes : "
                                             "read(read_fd, cylinder, cylinder_bytes);")], whole_read_back),
    "every_request_twice": ([(DRIVER, "result = ioctl(drive_fd, request, record);",
                              "result = ioctl(drive_fd, request, record) < 0 ? -1 : "
                              "ioctl(drive_fd, request, record);")], has_summary),
    "reverse_track_order": ([(FORMAT, "request.track = track;", "request.track = drive_params.track - 1 - track;")],
                            first_track_sent),
    "no_begin_or_end": ([(FORMAT, "if (drive_request(FDFMTBEG, nullptr) < 0)", "if (false)"),
                         (FORMAT, "if (drive_request(FDFMTEND, nullptr) < 0)", "if (false)")], begins_formatting),
    "reads_before_formatting": ([
        (MAIN, "#include <stdio.h>", "#include <fcntl.h>\n#include <stdio.h>\n#include <unistd.h>\n"
                                     "unsigned char early_disk[4 << 20];"),
        (MAIN, "    format_tracks();",
         "    {\n"
         "        const int early = open(device_path, O_RDONLY);\n"
         "        const unsigned int bytes = drive_params.sect * drive_params.head * SECTOR_SIZE;\n"
         "        for (unsigned int c = 0; early >= 0 && c < drive_params.track; ++c)\n"
         "            (void)!read(early, early_disk + c * bytes, bytes);\n"
         "        if (early >= 0)\n"
         "            close(early);\n"
         "    }\n"
         "    format_tracks();"),
        (VERIFY, READ, "got = (memcpy(cylinder, early_disk + cyl * cylinder_bytes, cylinder_bytes), "
                       "cylinder_bytes);"),
        (VERIFY, "#include <unistd.h>", "#include <string.h>\n#include <unistd.h>\n"
                                        "extern unsigned char early_disk[];")], begins_formatting),
    "changes_the_format": ([(FORMAT, "    printf(\"FROMATING DONE\\n\");",
                             "    struct floppy_struct changed = drive_params;\n"
                             "    changed.fmt_gap ^= 1;\n"
                             "    (void)ioctl(drive_fd, FDSETPRM, &changed);\n"
                             "    printf(\"FROMATING DONE\\n\");"),
                            (FORMAT, "#include <stdio.h>", "#include <stdio.h>\n#include <sys/ioctl.h>")],
                           formats_as_root),
}
RESULT = re.compile(rf"^(ok  |FAIL) {KERNEL}/{BUILD}/(\S+) ")


def log(*words):
    print(*words, flush=True)


def make_wrong_build(source, name, scratch):
    tree = os.path.join(scratch, name)
    shutil.copytree(source, tree, ignore=shutil.ignore_patterns("build", ".git"), symlinks=True)
    patches, _ = WRONG_BUILDS[name]
    for path, text, replacement in patches:
        full = os.path.join(tree, path)
        with open(full) as f:
            code = f.read()
        if code.count(text) != 1:
            raise SystemExit(f"{name}: {path} does not hold {text!r} once: the tool changed, mend the patch")
        with open(full, "w") as f:
            f.write(code.replace(text, replacement))
    for step in (["cmake", "--preset", BUILD, "--fresh"], ["cmake", "--build", "--preset", BUILD, "-j", "2"]):
        done = subprocess.run(step, cwd=tree, capture_output=True, text=True)
        if done.returncode:
            raise SystemExit(f"{name}: {' '.join(step)} failed:\n{done.stdout}{done.stderr}")
    return os.path.join(tree, "build", BUILD)


def run_cases(real_static, build, jobs, keep):
    only = "^(" + "|".join(CASES) + ")$"
    command = [sys.executable, os.path.join(HERE, "vmtest.py"), "run", "--static", real_static,
               "--i386-static", build, "--kernels", KERNEL, "--only", only, "--jobs", str(jobs)]
    if keep:
        command.append("--keep")
    done = subprocess.run(command, capture_output=True, text=True)
    verdicts = {}
    for line in done.stdout.split("\n"):
        m = RESULT.match(line)
        if m:
            verdicts[m.group(2)] = m.group(1) == "ok  "
    return verdicts, done.stdout, done.returncode


def reaching(name, errtext):
    """The cases that reach wrong build NAME's fault, from what each expects."""
    _, reaches = WRONG_BUILDS[name]
    scenarios = dict(tables.all_scenarios(kernels.KERNELS))
    out = set()
    for case_name in CASES:
        case = cases.Case(case_name, scenarios[case_name], KERNEL, BUILD)
        full = cases.full_run(case, errtext)
        err = cases.expand(case.get("stderr"), errtext).encode("latin-1")
        if reaches(full, err, case.fields["run"]):
            out.add(case_name)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source")
    parser.add_argument("real_static")
    parser.add_argument("real_i386_static")
    parser.add_argument("--keep", help="build the wrong builds here and keep their boots' files")
    parser.add_argument("--only", help="this wrong build alone")
    args = parser.parse_args()
    names = [args.only] if args.only else list(WRONG_BUILDS)
    scratch = args.keep or tempfile.mkdtemp(prefix="floppyfmt-wrong-")
    os.makedirs(scratch, exist_ok=True)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(names)) as pool:
            built = dict(zip(names, pool.map(lambda n: make_wrong_build(args.source, n, scratch), names)))
        builds = {"real": os.path.abspath(args.real_i386_static), **built}
        jobs = max(1, boots.default_jobs() // len(builds))
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(builds)) as pool:
            runs = dict(zip(builds, pool.map(lambda b: run_cases(os.path.abspath(args.real_static), builds[b],
                                                                  jobs, bool(args.keep)), builds)))
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    if any(status == boots.SKIP for _, _, status in runs.values()):
        log(runs["real"][1])
        return boots.SKIP
    errtext = boots.errtext_for(os.path.abspath(args.real_i386_static))
    wrong = []
    for build, (verdicts, text, _) in runs.items():
        missing = [c for c in CASES if c not in verdicts]
        if missing:
            wrong.append(f"{build}: no verdict for {', '.join(missing)}:\n{text}")
            continue
        if build == "real":
            failed = [c for c in CASES if not verdicts[c]]
            log(f"real build: {len(CASES) - len(failed)} of {len(CASES)} cases passed")
            if failed:
                wrong.append(f"the real build failed {', '.join(failed)}:\n{text}")
            continue
        reach = reaching(build, errtext)
        escaped = sorted(c for c in reach if verdicts[c])
        caught = sum(1 for c in reach if not verdicts[c])
        log(f"{build}: {caught} of the {len(reach)} cases that reach its fault failed"
            f"{', passed: ' + ', '.join(escaped) if escaped else ''}"
            f"; {sum(1 for c in CASES if c not in reach and verdicts[c])} of {len(CASES) - len(reach)} others passed")
        if escaped:
            wrong.append(f"{build} got through {', '.join(escaped)}")
    for line in wrong:
        log("FAIL " + line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
