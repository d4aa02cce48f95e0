"""The guest kernel's record of what floppyfmt itself asked of it: every
system call of the run's processes (raw_syscalls enter and exit), their
forks and execs, and the track and head of each track request as the
floppy driver took it (a kprobe). The tool's processes are each one that
exec'd a file of the tool's name and every process they started, whatever
their names; their calls are decoded into those that touch the drive and
the output, and judged: the exact sequence the output shows, the progress
lines in their place among the track requests, the wait on a busy drive."""

import errno
import fnmatch
import os
import re

# System call numbers of the two builds: the amd64 build makes native
# calls, the i386 build makes i386 calls on every kernel.
NUMBERS = {
    "static": {0: "read", 1: "write", 2: "open", 3: "close", 4: "stat", 5: "fstat", 6: "lstat", 8: "lseek",
               7: "poll", 9: "mmap", 10: "mprotect", 11: "munmap", 12: "brk", 13: "rt_sigaction", 14: "rt_sigprocmask",
               16: "ioctl", 17: "pread64", 19: "readv", 20: "writev", 21: "access", 35: "nanosleep",
               39: "getpid", 40: "sendfile", 56: "clone", 57: "fork", 58: "vfork", 59: "execve", 60: "exit",
               158: "arch_prctl", 187: "readahead",
               218: "set_tid_address", 219: "restart_syscall", 221: "fadvise64", 228: "clock_gettime", 230: "clock_nanosleep",
               231: "exit_group", 257: "openat", 262: "newfstatat", 269: "faccessat", 275: "splice",
               295: "preadv", 322: "execveat", 326: "copy_file_range", 327: "preadv2", 332: "statx", 435: "clone3",
               439: "faccessat2"},
    "i386-static": {0: "restart_syscall", 1: "exit", 2: "fork", 3: "read", 4: "write", 5: "open", 6: "close",
                    11: "execve", 19: "lseek", 20: "getpid", 33: "access", 45: "brk", 54: "ioctl", 91: "munmap",
                    120: "clone", 125: "mprotect", 140: "_llseek", 145: "readv", 146: "writev", 162: "nanosleep",
                    168: "poll", 174: "rt_sigaction", 175: "rt_sigprocmask", 180: "pread64", 187: "sendfile",
                    190: "vfork", 192: "mmap2",
                    195: "stat64", 196: "lstat64", 197: "fstat64", 225: "readahead", 239: "sendfile64",
                    243: "set_thread_area", 252: "exit_group", 258: "set_tid_address", 265: "clock_gettime", 267: "clock_nanosleep",
                    272: "fadvise64_64", 295: "openat", 300: "fstatat64", 307: "faccessat", 313: "splice",
                    333: "preadv", 358: "execveat", 377: "copy_file_range", 378: "preadv2", 383: "statx",
                    403: "clock_gettime64", 407: "clock_nanosleep_time64", 435: "clone3", 439: "faccessat2"},
}
# Calls that leave the drive alone: the process's own start and end (poll:
# the C library's look at the standard streams of a setuid run), memory,
# signals, the status checks, the pause before a request sent again, and
# output (writes and the terminal query on the standard streams, checked
# below). An exec after the start is not among them: the tool never makes
# one.
QUIET = {"write", "writev", "stat", "fstat", "lstat", "stat64", "lstat64", "fstat64", "newfstatat", "fstatat64",
         "statx", "brk", "mmap", "mmap2", "munmap", "mprotect",
         "rt_sigaction", "rt_sigprocmask", "set_tid_address", "set_thread_area", "arch_prctl", "exit",
         "exit_group", "restart_syscall", "nanosleep", "clock_nanosleep", "clock_nanosleep_time64",
         "getpid", "poll", "clock_gettime", "clock_gettime64"}
REQUESTS = {0x80200204: "FDGETPRM", 0x801C0204: "FDGETPRM", 0x247: "FDFMTBEG", 0x400C0248: "FDFMTTRK",
            0x249: "FDFMTEND", 0x40200242: "FDSETPRM", 0x401C0242: "FDSETPRM", 0x40200243: "FDDEFPRM",
            0x401C0243: "FDDEFPRM", 0x24B: "FDFLUSH", 0x250: "FDRESET"}
TERMINAL_QUERY = 0x5413  # TIOCGWINSZ: the C library asks it of standard output
EINTR, EBUSY = -4, -16
# What the kernel answers a call that a signal cut short and that it makes
# again by itself, unseen by the caller.
RESTARTS = {-512, -513, -514, -516}
O_ACCMODE = 3
CONTROL_ONLY = 3
W_OK = 2
ACCESS_MODES = {0: "F_OK", 1: "X_OK", 2: "W_OK", 4: "R_OK"}
# The tool's wait on a busy drive: a track request answered EBUSY is sent
# again after each pause, until BUSY_BOUND s after the first EBUSY. SLACK
# is what a loaded emulator may add to the last pause.
BUSY_BOUND, BUSY_PAUSE, SLACK = 2.0, 0.020, 0.5
BUSY_MOST = round(BUSY_BOUND / BUSY_PAUSE) + 1
PROGRESS_LINE = len("FORMATING:00000000\n")
# Where a record does not name the tool: any file whose name begins with it.
TOOL = "floppyfmt*"

LINE = re.compile(r"^\s*(.+)-(\d+)\s+\[\d+\]\s+\S*\s*([\d.]+): (sys_enter|sys_exit|track|sched_process_fork|"
                  r"sched_process_exec|tracing_mark_write): (.*)$")
ENTER = re.compile(r"NR (\d+) \(([0-9a-f, ]*)\)")
EXIT = re.compile(r"NR (\d+) = (-?\d+)")
TRACK = re.compile(r"cmd=0x([0-9a-f]+) device=(\d+) head=(\d+) track=(\d+)")
FORK = re.compile(r"child_pid=(\d+)")
EXEC = re.compile(r"filename=(.*) pid=(\d+) old_pid=")
MARK = re.compile(r"tool (\S+)")
ENTRIES = re.compile(r"entries-in-buffer/entries-written: (\d+)/(\d+)")


def signed(word, bits=64):
    value = int(word, 16)
    return value - (1 << bits) if value >> (bits - 1) else value


def system_calls(text, build):
    """The calls of the tool's processes, in order: dicts with name, args,
    ret (None when the call never returned), for a track request the driver
    took where ((head, track)), the pid, run (which start of the tool: 0,
    1, ... for each process that exec'd it, shared by what it started),
    and time and end (seconds, the call's entry and return). A process
    becomes the tool at its exec of a file of the tool's name (the record's
    own mark says which); every exec after that is a call of the tool's."""
    numbers = NUMBERS[build]
    bits = 64 if build == "static" else 32
    calls, open_call, tool, pattern = [], {}, {}, TOOL
    for line in text.split("\n"):
        m = LINE.match(line)
        if m is None:
            continue
        pid, when, kind, rest = int(m.group(2)), float(m.group(3)), m.group(4), m.group(5)
        if kind == "tracing_mark_write":
            mark = MARK.match(rest)
            if mark:
                pattern = mark.group(1)
        elif kind == "sched_process_fork":
            child = FORK.search(rest)
            if child and pid in tool:
                tool[int(child.group(1))] = tool[pid]
        elif kind == "sched_process_exec":
            e = EXEC.match(rest)
            if e and pid not in tool and fnmatch.fnmatchcase(os.path.basename(e.group(1)), pattern):
                tool[pid] = len(set(tool.values()))
        elif kind == "sys_enter":
            e = ENTER.match(rest)
            if e and pid in tool:
                args = [int(a, 16) for a in e.group(2).split(", ") if a]
                call = {"name": numbers.get(int(e.group(1)), f"call {e.group(1)}"), "args": args, "ret": None,
                        "where": None, "pid": pid, "run": tool[pid], "time": when, "end": None}
                calls.append(call)
                open_call[pid] = call
        elif kind == "sys_exit":
            e = EXIT.match(rest)
            call = open_call.pop(pid, None)
            if e and call is not None:
                ret = int(e.group(2))
                if bits == 32:
                    ret = ((ret + (1 << 31)) % (1 << 32)) - (1 << 31)
                call["ret"], call["end"] = ret, when
        else:
            t = TRACK.search(rest)
            call = open_call.get(pid)
            if t and call is not None:
                call["where"] = (int(t.group(3)), int(t.group(4)))
    return calls


def lost_events(text):
    m = ENTRIES.search(text)
    if m is None:
        return "the record has no header"
    if m.group(1) != m.group(2):
        return f"the record lost events: {m.group(1)} kept of {m.group(2)} written"
    return None


def drive_calls(calls):
    """The calls that touch the drive and the output, as (step, answer,
    call): ("access", mode), ("open", access mode), ("ioctl", request name,
    (head, track) or None), ("read", bytes), ("close",) and ("write",
    descriptor) for output; and the calls that no build of the tool makes."""
    steps, strange = [], []
    for call in calls:
        name, args, ret = call["name"], call["args"], call["ret"]
        if name in ("open", "openat"):
            flags = args[1] if name == "open" else args[2]
            steps.append((("open", flags & O_ACCMODE), ret, call))
        elif name in ("access", "faccessat", "faccessat2"):
            steps.append((("access", args[1] if name == "access" else args[2]), ret, call))
        elif name == "ioctl":
            fd, code = args[0], args[1] & 0xFFFFFFFF
            if fd in (0, 1, 2) and code == TERMINAL_QUERY:
                continue
            steps.append((("ioctl", REQUESTS.get(code, f"0x{code:x}"), call["where"]), ret, call))
        elif name == "read":
            steps.append((("read", args[2]), ret, call))
        elif name == "close":
            steps.append((("close",), ret, call))
        elif name in ("write", "writev"):
            if args[0] not in (1, 2):
                strange.append(f"{name} on descriptor {args[0]}")
            else:
                steps.append((("write", args[0]), ret, call))
        elif name in ("mmap", "mmap2"):
            if args[4] & 0xFFFFFFFF != 0xFFFFFFFF:
                strange.append(f"{name} of descriptor {args[4]}")
        elif name not in QUIET:
            strange.append(name)
    return steps, strange


SUMMARY = re.compile(rb"^(Doub|Sing)le-sided, (\d+) tracks, (\d+) sec/track\.")
COUNTER = re.compile(rb" *\d+\x08\x08\x08")


# What a run refused before formatting may ask, in order, as far as it got.
REFUSED_ORDER = [((("access", W_OK), "ok"), "the access test"), ((("open", CONTROL_ONLY), "ok"), "the open"),
                 ((("ioctl", "FDGETPRM", None), "ok"), "the request for the format")]


def expected(out, err):
    """What the run whose own standard output is OUT and standard error ERR
    asked of the drive, in order: a list of (step, answer) where answer is
    "ok", "fail" or "any", ending with ("tracks", order, fewest, most,
    failed) for the track requests of a pass that ended early. None for a
    run refused before it had the drive's format (see refused_problems)."""
    m = SUMMARY.match(out)
    if m is None:
        return None
    heads, tracks, sect = (2 if m.group(1) == b"Doub" else 1), int(m.group(2)), int(m.group(3))
    want = [step for step, _ in REFUSED_ORDER]
    if b"FORMATING START\n" not in out:
        return want
    if err.startswith(b"\nioctl(FDFMTBEG)"):
        return want + [(("ioctl", "FDFMTBEG", None), "fail")]
    want.append((("ioctl", "FDFMTBEG", None), "ok"))
    order = [(("ioctl", "FDFMTTRK", (h, t)), "ok") for t in range(tracks) for h in range(heads)]
    if err.startswith(b"\nioctl(FDFMTEND)"):
        return want + order + [(("ioctl", "FDFMTEND", None), "fail")]
    if b"FROMATING DONE\n" not in out:
        # Each progress line stands for head 0 of its track; the pass ended at
        # a track request that failed, on head 0 of the next track or head 1
        # of the last one shown.
        lines = out.count(b"FORMATING:")
        fewest = max(0, heads * lines - (heads - 1))
        failed = err.startswith(b"\nioctl(FDFMTTRK)")
        return want + [("tracks", order, fewest, heads * lines, failed)]
    want += order
    want.append((("ioctl", "FDFMTEND", None), "ok"))
    if b"Verifying ... " not in out:
        return want
    back = out[out.index(b"Verifying ... ") + len(b"Verifying ... "):]
    counters = len(COUNTER.findall(back))
    if counters == 0:
        return want + [(("open", 0), "any")]
    want.append((("open", 0), "ok"))
    cylinder = sect * heads * 512
    done = back.endswith(b"done\n") or b"done\n" in back
    reads = [(("read", cylinder), "ok")] * counters
    if not done and err.startswith(b"read"):
        reads[-1] = (("read", cylinder), "fail")
    want += reads
    if done:
        want.append((("close",), "fail" if err.startswith(b"close") else "ok"))
    return want


def answered(ret, want, step):
    if want == "any":
        return True
    if ret is None:
        return False
    if step[0] == "read":  # a short read fails the run too
        return (ret == step[1]) == (want == "ok")
    return (ret >= 0) == (want == "ok")


def refused_problems(steps, err, errtext):
    """What is wrong with the steps of one start of the tool in a run
    refused before formatting: they must be as far as the run got of the
    access test for write permission, the open for control and the request
    for the format, each answered ok but the last, which the refusal may
    name (ERRTEXT gives the C library's text of an errno name)."""
    touching = [(step, ret) for step, ret, _ in steps if step[0] != "write"]
    for n, (step, ret) in enumerate(touching):
        if n >= len(REFUSED_ORDER) or step != REFUSED_ORDER[n][0][0]:
            return [f"a run refused before formatting made {show(step, ret)}"
                    + (f" where {REFUSED_ORDER[n][1]} belongs" if n < len(REFUSED_ORDER) else "")]
        if ret is None or ret < 0:
            if n + 1 < len(touching):
                return [f"{show(step, ret)} failed, yet the run went on to {show(*touching[n + 1])}"]
            name = errno.errorcode.get(-ret) if ret is not None else None
            if errtext is not None and name and err and errtext(name) not in err.decode("latin-1"):
                return [f"{show(step, ret)} failed, though the refusal names another error"]
    return []


def access_problems(steps):
    out = []
    for step, ret, _ in steps:
        if step[0] == "access" and step[1] != W_OK:
            mode = "|".join(v for k, v in ACCESS_MODES.items() if k and step[1] & k) or "F_OK"
            out.append(f"the access test asked for {mode}, not W_OK (write permission)")
    return out


def progress_problems(steps, out):
    """Each progress line goes out after its track's head 0 request went
    through and before its head 1 request: one write on standard output
    between them, of the line's length where it went through (a reader that
    quit makes it fail), and none between head 1 and the next track nor
    between a request and the same sent again."""
    m = SUMMARY.match(out)
    if m is None or b"FORMATING START\n" not in out:
        return []
    heads = 2 if m.group(1) == b"Doub" else 1
    found, written, last = [], [], None
    for step, ret, _ in steps:
        if step == ("write", 1):
            if ret not in RESTARTS:  # those the kernel makes again by itself
                written.append(ret)
            continue
        if step[0] != "ioctl" or step[1] not in ("FDFMTTRK", "FDFMTEND"):
            if last is not None and step[0] in ("open", "read"):
                break
            continue
        if last is not None and last[2] is not None:
            wanted = 0 if step == last else 1 if heads == 1 or last[2][0] == 0 else 0
            if len(written) != wanted:
                found.append(f"{len(written)} writes on standard output between {show(last)} and {show(step)},"
                             f" not {wanted}")
            elif wanted and written[0] is not None and written[0] >= 0 and written[0] != PROGRESS_LINE:
                found.append(f"a write of {written[0]} bytes on standard output between {show(last)} and"
                             f" {show(step)}, not a progress line")
        last, written = step, []
        if step[1] == "FDFMTEND":
            break
    return found[:3]


def busy_problems(touching):
    """The wait on a busy drive: a track request answered EBUSY is sent again
    after a pause of BUSY_PAUSE each time, for no longer than BUSY_BOUND from
    the first EBUSY (give or take SLACK) and no more than BUSY_MOST times in
    all; where it never went through, until BUSY_BOUND had passed."""
    found, n = [], 0
    while n < len(touching):
        step, ret, call = touching[n]
        if step[:2] != ("ioctl", "FDFMTTRK") or ret != EBUSY:
            n += 1
            continue
        m = n + 1
        while m < len(touching) and touching[m][0] == step and touching[m - 1][1] in (EBUSY, EINTR, *RESTARTS):
            m += 1
        group, n = touching[n:m], m
        first, last = group[0][2], group[-1][2]
        what = show(step)
        if len(group) == 1:
            found.append(f"{what} answered EBUSY and was never sent again")
            continue
        for (_, before, a), (_, _, b) in zip(group, group[1:]):
            if before == EBUSY and a["end"] is not None and b["time"] - a["end"] < BUSY_PAUSE - 0.001:
                found.append(f"{what} was sent again {1000 * (b['time'] - a['end']):.1f} ms after an EBUSY,"
                             f" not after a pause of {1000 * BUSY_PAUSE:.0f} ms")
                break
        busy = sum(1 for _, r, _ in group if r == EBUSY)
        if busy > BUSY_MOST:
            found.append(f"{what} was answered EBUSY {busy} times, more than the {BUSY_MOST} that"
                         f" {BUSY_BOUND:.0f} s of pauses allow")
        if first["end"] is None:
            continue
        span = last["time"] - first["end"]
        if span > BUSY_BOUND + SLACK:
            found.append(f"{what} was sent again for {span:.2f} s after its first EBUSY, not {BUSY_BOUND:.0f} s")
        elif group[-1][1] == EBUSY and last["end"] is not None and last["end"] - first["end"] < BUSY_BOUND - 0.005:
            found.append(f"{what} was given up {last['end'] - first['end']:.2f} s after its first EBUSY,"
                         f" before {BUSY_BOUND:.0f} s")
    return found


def problems(text, build, out, err, stops=0, errtext=None):
    """What is wrong with the record TEXT of a run whose own standard output
    is OUT and standard error ERR. A request may be sent again in its place
    after an answer of EBUSY (a track request, see busy_problems) or EINTR,
    or after a call the kernel makes again by itself; these last two at
    most STOPS times in all, the stops that landed."""
    lost = lost_events(text)
    if lost:
        return [lost]
    every, strange = drive_calls(system_calls(text, build))
    found = [f"floppyfmt made a call the tool never makes: {s}" for s in strange] + access_problems(every)
    want = expected(out, err)
    if want is None:
        for run in sorted({call["run"] for _, _, call in every}):
            found += refused_problems([s for s in every if s[2]["run"] == run], err, errtext)
        return found
    found += progress_problems(every, out)
    steps = [(step, ret) for step, ret, _ in every if step[0] != "write"]
    found += busy_problems([s for s in every if s[0][0] != "write"])
    flat, tracks = [], None
    for w in want:
        if w[0] == "tracks":
            tracks = w
        else:
            flat.append(w)
    n, again = 0, 0

    def skip_repeats(step):
        """Passes over the calls of STEP sent again in its place: each answered
        EBUSY (a track request) or cut short by a signal, and followed by the
        same call."""
        nonlocal n, again
        while n + 1 < len(steps) and steps[n][0] == step and steps[n + 1][0] == step:
            ret = steps[n][1]
            if ret == EBUSY and step[:2] == ("ioctl", "FDFMTTRK"):
                n += 1
            elif ret == EINTR or ret in RESTARTS:
                again += 1
                n += 1
            else:
                break

    for step, answer in flat:
        skip_repeats(step)
        if n >= len(steps):
            return found + [f"{show(step)} is missing (the record ends after {n} calls)"]
        got, ret = steps[n]
        if got != step:
            return found + [f"call {n} was {show(got, ret)}, expected {show(step)}"]
        if not answered(ret, answer, step):
            return found + [f"call {n}, {show(got, ret)}, was expected to {'succeed' if answer == 'ok' else 'fail'}"]
        n += 1
    if tracks is not None:
        # A pass that ended early: a prefix of the order, every request
        # answered but the last, which failed where the output says one did.
        _, order, fewest, most, failed = tracks
        went, refused = 0, False
        for step, _ in order:
            skip_repeats(step)
            if n >= len(steps) or steps[n][0] != step:
                break
            ret = steps[n][1]
            n += 1
            if ret is not None and ret >= 0:
                went += 1
                continue
            refused = True
            break
        if refused != failed:
            found.append("the last track request " + ("failed, though the output shows no failure" if refused
                                                      else "went through, though the output shows it failed"))
        if not fewest <= went <= most:
            found.append(f"{went} track requests went through, not from {fewest} to {most} as the output shows")
    if n < len(steps):
        step, ret = steps[n]
        found.append(f"{len(steps) - n} calls more than the output shows, from {show(step, ret)}")
    if again > stops:
        found.append(f"{again} calls were made again after a signal, more than the {stops} stops that landed")
    return found


def show(step, ret=None):
    kind = step[0]
    if kind == "access":
        text = f"access test for {ACCESS_MODES.get(step[1], step[1])}"
    elif kind == "open":
        text = f"open for {'control' if step[1] == CONTROL_ONLY else 'reading' if step[1] == 0 else 'mode ' + str(step[1])}"
    elif kind == "ioctl":
        text = step[1] + (f" head {step[2][0]} track {step[2][1]}" if step[2] else "")
    elif kind == "read":
        text = f"read of {step[1]} bytes"
    else:
        text = kind
    return text if ret is None else f"{text} = {ret}"
