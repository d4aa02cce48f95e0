#!/usr/bin/env python3
"""The rig's mutation test: small wrong builds of floppyfmt, each printing
exactly what the real tool prints with one fault planted, run through a
handful of the suite's cases on one kernel (the i386 build's on
bookworm-686, the amd64 build's on bookworm-amd64), and one of them, with
the real build, through a real Debian system's first boot too, from its own
package.
Every case that reaches a build's fault must fail, and the real build must
pass them all.

    wrong_builds_fail.py SOURCE_DIR REAL_STATIC REAL_I386_STATIC [--keep DIR] [--only BUILD]

Each wrong build is the source tree copied to a scratch folder, one source
patched, and its preset (i386-static, or static for an amd64 build) built
there."""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import boots  # noqa: E402
import cases  # noqa: E402
import guests  # noqa: E402
import kernels  # noqa: E402
import slots  # noqa: E402
import suite  # noqa: E402
import tables  # noqa: E402

KERNEL = "bookworm-686"
BUILD = "i386-static"
# Cases that between them reach every fault below, in two boots a build.
CASES = ("format_and_verify_144", "format_only", "bad_cylinders_144", "bad_cylinders_720", "read_only_medium",
         "stopped_while_formatting", "stopped_while_verifying", "node_held_open", "drive_b",
         "no_medium_fixed_node", "user_may_not_write", "mounted_disk", "node_opened_for_a_moment",
         "user_may_write_not_read", "setuid_copy", "reader_quits_while_formatting", "not_a_floppy",
         "terminal_format_and_verify", "terminal_format_only", "setuid_copy_user_may_read_not_write")
# A real system's first boot as far as its first format, run by the real
# build and by one wrong build: the package installed there is made from the
# binary under test.
SYSTEM_CASES = ("system_install", "system_operator_path", "system_operator_first_format_drive_a")
SYSTEM_BUILD = "skips_the_last_reads"
# The amd64 build on an amd64 kernel, beside the real one: the geometries
# other than 1.44 MB that it formats there.
AMD64_KERNEL = "bookworm-amd64"
AMD64_CASES = ("format_and_verify_144", "terminal_format_and_verify", "bad_cylinders_720", "bad_cylinders_1680",
               "wrong_format_for_medium")
AMD64_BUILDS = ("head_1_only_for_18_sectors",)
REAL_AMD64 = "real_amd64"
# Seconds for a suite that ctest starts at the same moment to tell that it
# has boots to start, before this test looks.
START_GRACE = 5

VERIFY = "src/drive/verify_cylinders.cpp"
FORMAT = "src/drive/format_tracks.cpp"
DRIVER = "src/drive/driver.cpp"
MAIN = "src/frontend/main.cpp"
CHECKS = "src/frontend/device_checks.cpp"
DRIVE_H = "src/drive/drive.h"
READ = "got = read(read_fd, cylinder, cylinder_bytes);"


# Which cases reach a fault: each predicate is given what the case's run
# writes (the whole of its standard output and its standard error) and the
# scenario's fields.
def whole_read_back(out, err, fields):
    at = out.find(b"Verifying ... ")
    return at >= 0 and b"done\n" in out[at:]


def has_summary(out, err, fields):
    return out[:1] in (b"D", b"S")


def first_track_sent(out, err, fields):
    return b"FORMATING START\n" in out and not err.startswith(b"\nioctl(FDFMTBEG)")


def begins_formatting(out, err, fields):
    return b"FORMATING START\n" in out


def formats_as_root(out, err, fields):
    return b"FROMATING DONE\n" in out and "runas" not in fields["run"]


def bad_data_inside_a_cylinder(out, err, fields):
    """A read-back that meets a planted byte outside the first and the last
    sector of its cylinder."""
    summary = re.match(rb"(Doub|Sing)le-sided, \d+ tracks, (\d+) sec/track\.", out)
    if summary is None or not whole_read_back(out, err, fields):
        return False
    cylinder = (2 if summary.group(1) == b"Doub" else 1) * int(summary.group(2)) * 512
    return any(key == "plant" and 512 <= int(value.split()[0]) % cylinder < cylinder - 512
               for key, value in fields["plants"])


def formats_head_1_of_another_geometry(out, err, fields):
    return out.startswith(b"Double-sided") and b" 18 sec/track" not in out and b"FORMATING START\n" in out


def formats_on_a_terminal(out, err, fields):
    return out.startswith(b"Double-sided") and b"FORMATING START\n" in out and \
        fields["run"].startswith("onpty ")


def always(out, err, fields):
    return True


def asks_access(out, err, fields):
    """The run reached the access test: the path is a floppy node."""
    return has_summary(out, err, fields) or err.startswith(b"/dev/fd") and b"not a floppy device" not in err


def stays_busy(out, err, fields):
    return b"busy" in err


def meets_busy(out, err, fields):
    return stays_busy(out, err, fields) or "exec 3</dev/fd" in fields["run"]


def head_1_sent(out, err, fields):
    return out.startswith(b"Double-sided") and b"FORMATING:00000000\n" in out


# A build that runs as an image of itself, started through /proc/self/exe
# (its name then "exe"), at its first start.
AS_AN_IMAGE = (MAIN, "    signal(SIGPIPE, SIG_IGN);",
               "    if (getenv(\"FLOPPYFMT_IMAGE\") == nullptr) {\n"
               "        setenv(\"FLOPPYFMT_IMAGE\", \"1\", 1);\n"
               "        execv(\"/proc/self/exe\", argv);\n"
               "    }\n"
               "    signal(SIGPIPE, SIG_IGN);")
AS_AN_IMAGE_INCLUDE = (MAIN, "#include <stdlib.h>", "#include <stdlib.h>\n#include <unistd.h>")
PROGRESS = ("        printf(\"FORMATING:%08d\\n\", static_cast<int>(track));\n"
            "        fflush(stdout);\n")
HEAD_1 = ("        if (drive_params.head == 2) {\n"
          "            request.head = 1;\n"
          "            if (format_track_request(&request) < 0)\n"
          "                die_with_system_error(\"\\nioctl(FDFMTTRK)\");\n"
          "        }\n")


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
    "execs_itself": ([AS_AN_IMAGE, AS_AN_IMAGE_INCLUDE], always),
    # The image formats with another gap, set with FDSETPRM and put back.
    "gap_in_an_image": ([AS_AN_IMAGE, AS_AN_IMAGE_INCLUDE,
                         (FORMAT, "    if (drive_request(FDFMTBEG, nullptr) < 0)",
                          "    struct floppy_struct gap = drive_params;\n"
                          "    gap.fmt_gap = 0x01;\n"
                          "    (void)ioctl(drive_fd, FDSETPRM, &gap);\n"
                          "    if (drive_request(FDFMTBEG, nullptr) < 0)"),
                         (FORMAT, "    printf(\"FROMATING DONE\\n\");",
                          "    (void)ioctl(drive_fd, FDSETPRM, &drive_params);\n"
                          "    printf(\"FROMATING DONE\\n\");"),
                         (FORMAT, "#include <stdio.h>", "#include <stdio.h>\n#include <sys/ioctl.h>")], always),
    "asks_read_permission": ([(CHECKS, "access(device_path, W_OK)", "access(device_path, R_OK)")], asks_access),
    "busy_for_25_s": ([(DRIVE_H, "BUSY_BOUND_MS = 2000;", "BUSY_BOUND_MS = 25000;")], stays_busy),
    "busy_gives_up_at_once": ([(DRIVE_H, "BUSY_BOUND_MS = 2000;", "BUSY_BOUND_MS = 0;")], meets_busy),
    "busy_without_a_pause": ([(DRIVE_H, "BUSY_PAUSE_MS = 20;", "BUSY_PAUSE_MS = 0;")], meets_busy),
    "progress_after_head_1": ([(FORMAT, PROGRESS + HEAD_1, HEAD_1 + PROGRESS)], head_1_sent),
    "head_1_only_for_18_sectors": ([(FORMAT, "if (drive_params.head == 2) {",
                                     "if (drive_params.head == 2 && drive_params.sect == 18) {")],
                                   formats_head_1_of_another_geometry),
    "first_and_last_sectors_compared": ([(VERIFY, "for (int i = 0; i < cylinder_bytes; ++i) {",
                                          "for (int i = 0; i < cylinder_bytes;\n"
                                          "             i = i == SECTOR_SIZE - 1 ? cylinder_bytes - SECTOR_SIZE : i + 1) {")],
                                        bad_data_inside_a_cylinder),
    "no_head_1_on_a_terminal": ([(FORMAT, "if (drive_params.head == 2) {", "if (drive_params.head == 2 && !isatty(1)) {"),
                                 (FORMAT, "#include <stdio.h>", "#include <stdio.h>\n#include <unistd.h>")],
                                formats_on_a_terminal),
}
RESULT = re.compile(r"^(ok  |FAIL) (\S+)/(\S+)/(\S+) ")


def where(build):
    """The kernel and the preset BUILD runs on."""
    return (AMD64_KERNEL, "static") if build in AMD64_BUILDS + (REAL_AMD64,) else (KERNEL, BUILD)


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
    _, preset = where(name)
    for step in (["cmake", "--preset", preset, "--fresh"], ["cmake", "--build", "--preset", preset, "-j", "2"]):
        done = subprocess.run(["nice", "-n", "19"] + step, cwd=tree, capture_output=True, text=True)
        if done.returncode:
            raise SystemExit(f"{name}: {' '.join(step)} failed:\n{done.stdout}{done.stderr}")
    return os.path.join(tree, "build", preset)


def cases_of(build):
    if where(build)[0] == AMD64_KERNEL:
        return AMD64_CASES
    return CASES + SYSTEM_CASES if build in ("real", SYSTEM_BUILD) else CASES


def run_cases(real_static, real_i386_static, name, build, jobs, keep, names=CASES):
    """Runs the cases NAMES with wrong build NAME, in folder BUILD, beside
    the real builds; KEEP, where given, is the folder that keeps the boots'
    files."""
    kernel, preset = where(name)
    only = "^(" + "|".join(names) + ")$"
    static, i386_static = (build, real_i386_static) if preset == "static" else (real_static, build)
    command = [sys.executable, os.path.join(HERE, "vmtest.py"), "run", "--static", static,
               "--i386-static", i386_static, "--kernels", kernel, "--only", only, "--jobs", str(jobs),
               # The suite's boots go first, where ctest runs it beside this.
               "--give-way"]
    env = None
    if keep:
        command.append("--keep")
        os.makedirs(keep, exist_ok=True)
        env = dict(os.environ, TMPDIR=keep)
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    verdicts = {}
    for line in done.stdout.split("\n"):
        m = RESULT.match(line)
        if m and (m.group(2), m.group(3)) == (kernel, preset):
            verdicts[m.group(4)] = m.group(1) == "ok  "
    return verdicts, done.stdout, done.returncode


def reaching(name, errtext):
    """The cases that reach wrong build NAME's fault, from what each expects."""
    _, reaches = WRONG_BUILDS[name]
    scenarios = dict(tables.all_scenarios(kernels.KERNELS))
    out = set()
    for case_name in cases_of(name):
        case = cases.Case(case_name, scenarios[case_name], *where(name))
        full = cases.full_run(case, errtext)
        err = cases.expand(case.get("stderr"), errtext).encode("latin-1")
        if reaches(full, err, case.fields):
            out.add(case_name)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source")
    parser.add_argument("real_static")
    parser.add_argument("real_i386_static")
    parser.add_argument("--keep", help="build the wrong builds here and keep their boots' files (in BUILD-boots)")
    parser.add_argument("--only", help="this wrong build alone")
    args = parser.parse_args()
    names = [args.only] if args.only else list(WRONG_BUILDS)
    # Its builds run at once but at the lowest priority (make_wrong_build),
    # on what CPU the guests of a suite that ctest starts beside it leave
    # idle; like its boots, its runs give way to that suite, and start once
    # the suite has started all of its boots.
    time.sleep(START_GRACE)
    scratch = args.keep or tempfile.mkdtemp(prefix="floppyfmt-wrong-")
    os.makedirs(scratch, exist_ok=True)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(names)) as pool:
            built = dict(zip(names, pool.map(lambda n: make_wrong_build(args.source, n, scratch), names)))
        slots.Pool(boots.slots_folder(), boots.default_jobs(), give_way=True).wait_for_others()
        builds = {"real": os.path.abspath(args.real_i386_static), **built}
        if any(n in AMD64_BUILDS for n in names):
            builds[REAL_AMD64] = os.path.abspath(args.real_static)
        jobs = max(1, boots.default_jobs() // len(builds))
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(builds)) as pool:
            # The system's boot runs beside a build's other boots, not before them.
            runs = dict(zip(builds, pool.map(lambda b: run_cases(
                os.path.abspath(args.real_static), os.path.abspath(args.real_i386_static), b, builds[b],
                jobs + (cases_of(b) == CASES + SYSTEM_CASES),
                os.path.join(os.path.abspath(args.keep), f"{b}-boots") if args.keep else None,
                cases_of(b)), builds)))
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    if any(status == suite.SKIP for _, _, status in runs.values()):
        log(runs["real"][1])
        return suite.SKIP
    errtext = guests.errtext_for(os.path.abspath(args.real_i386_static))
    wrong = []
    for build, (verdicts, text, _) in runs.items():
        ran = cases_of(build)
        missing = [c for c in ran if c not in verdicts]
        if missing:
            wrong.append(f"{build}: no verdict for {', '.join(missing)}:\n{text}")
            continue
        if build in ("real", REAL_AMD64):
            failed = [c for c in ran if not verdicts[c]]
            log(f"{build} build: {len(ran) - len(failed)} of {len(ran)} cases passed")
            if failed:
                wrong.append(f"the {build} build failed {', '.join(failed)}:\n{text}")
            continue
        reach = reaching(build, errtext)
        escaped = sorted(c for c in reach if verdicts[c])
        caught = sum(1 for c in reach if not verdicts[c])
        log(f"{build}: {caught} of the {len(reach)} cases that reach its fault failed"
            f"{', passed: ' + ', '.join(escaped) if escaped else ''}"
            f"; {sum(1 for c in ran if c not in reach and verdicts[c])} of {len(ran) - len(reach)} others passed")
        if escaped:
            wrong.append(f"{build} got through {', '.join(escaped)}")
    for line in wrong:
        log("FAIL " + line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
