"""The guest kernel's record of what floppyfmt itself asked of it: every
system call of the run's floppyfmt processes (raw_syscalls enter and exit)
and the track and head of each track request as the floppy driver took it
(a kprobe), decoded into the calls that touch the drive, and what a case's
record must hold: the exact sequence the output shows."""

import re

# System call numbers of the two builds: the amd64 build makes native
# calls, the i386 build makes i386 calls on every kernel.
NUMBERS = {
    "static": {0: "read", 1: "write", 2: "open", 3: "close", 4: "stat", 5: "fstat", 6: "lstat", 8: "lseek",
               7: "poll", 9: "mmap", 10: "mprotect", 11: "munmap", 12: "brk", 13: "rt_sigaction", 14: "rt_sigprocmask",
               16: "ioctl", 17: "pread64", 19: "readv", 20: "writev", 21: "access", 35: "nanosleep",
               39: "getpid", 40: "sendfile", 59: "execve", 60: "exit", 158: "arch_prctl", 187: "readahead",
               218: "set_tid_address", 219: "restart_syscall", 221: "fadvise64", 228: "clock_gettime", 230: "clock_nanosleep",
               231: "exit_group", 257: "openat", 262: "newfstatat", 269: "faccessat", 275: "splice",
               295: "preadv", 326: "copy_file_range", 327: "preadv2", 332: "statx", 439: "faccessat2"},
    "i386-static": {0: "restart_syscall", 1: "exit", 3: "read", 4: "write", 5: "open", 6: "close",
                    11: "execve", 19: "lseek", 20: "getpid", 33: "access", 45: "brk", 54: "ioctl", 91: "munmap",
                    125: "mprotect", 140: "_llseek", 145: "readv", 146: "writev", 162: "nanosleep", 168: "poll",
                    174: "rt_sigaction", 175: "rt_sigprocmask", 180: "pread64", 187: "sendfile", 192: "mmap2",
                    195: "stat64", 196: "lstat64", 197: "fstat64", 225: "readahead", 239: "sendfile64",
                    243: "set_thread_area", 252: "exit_group", 258: "set_tid_address", 265: "clock_gettime", 267: "clock_nanosleep",
                    272: "fadvise64_64", 295: "openat", 300: "fstatat64", 307: "faccessat", 313: "splice",
                    333: "preadv", 377: "copy_file_range", 378: "preadv2", 383: "statx", 403: "clock_gettime64",
                    407: "clock_nanosleep_time64", 439: "faccessat2"},
}
# Calls that leave the drive alone: the process's own start and end (poll:
# the C library's look at the standard streams of a setuid run), memory,
# signals, the status and access checks, the pause before a request sent
# again, and output (writes and the terminal query on the standard streams,
# checked below).
QUIET = {"write", "writev", "stat", "fstat", "lstat", "stat64", "lstat64", "fstat64", "newfstatat", "fstatat64",
         "statx", "access", "faccessat", "faccessat2", "brk", "mmap", "mmap2", "munmap", "mprotect",
         "rt_sigaction", "rt_sigprocmask", "set_tid_address", "set_thread_area", "arch_prctl", "exit",
         "exit_group", "execve", "restart_syscall", "nanosleep", "clock_nanosleep", "clock_nanosleep_time64",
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

LINE = re.compile(r"^\s*(.+)-(\d+)\s+\[\d+\]\s+\S*\s*[\d.]+: (sys_enter|sys_exit|track): (.*)$")
ENTER = re.compile(r"NR (\d+) \(([0-9a-f, ]*)\)")
EXIT = re.compile(r"NR (\d+) = (-?\d+)")
TRACK = re.compile(r"cmd=0x([0-9a-f]+) device=(\d+) head=(\d+) track=(\d+)")
ENTRIES = re.compile(r"entries-in-buffer/entries-written: (\d+)/(\d+)")


def signed(word, bits=64):
    value = int(word, 16)
    return value - (1 << bits) if value >> (bits - 1) else value


def system_calls(text, build):
    """The record's calls in order: dicts with name, args, ret (None when the
    call never returned) and, for a track request the driver took, where
    ((head, track))."""
    numbers = NUMBERS[build]
    bits = 64 if build == "static" else 32
    calls, open_call = [], {}
    for line in text.split("\n"):
        m = LINE.match(line)
        if m is None:
            continue
        pid, kind, rest = int(m.group(2)), m.group(3), m.group(4)
        if kind == "sys_enter":
            e = ENTER.match(rest)
            if e:
                args = [int(a, 16) for a in e.group(2).split(", ") if a]
                call = {"name": numbers.get(int(e.group(1)), f"call {e.group(1)}"), "args": args, "ret": None,
                        "where": None}
                calls.append(call)
                open_call[pid] = call
        elif kind == "sys_exit":
            e = EXIT.match(rest)
            call = open_call.pop(pid, None)
            if e and call is not None:
                ret = int(e.group(2))
                if call["name"] in ("open", "openat", "read", "ioctl", "close") and bits == 32:
                    ret = ((ret + (1 << 31)) % (1 << 32)) - (1 << 31)
                call["ret"] = ret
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
    """The calls that touch the drive, as steps: ("open", access mode),
    ("ioctl", request name, (head, track) or None), ("read", bytes) or
    ("close",), each with the call's answer; and the calls that no build of
    the tool makes."""
    steps, strange = [], []
    for call in calls:
        name, args, ret = call["name"], call["args"], call["ret"]
        if name in ("open", "openat"):
            flags = args[1] if name == "open" else args[2]
            steps.append((("open", flags & O_ACCMODE), ret))
        elif name == "ioctl":
            fd, code = args[0], args[1] & 0xFFFFFFFF
            if fd in (0, 1, 2) and code == TERMINAL_QUERY:
                continue
            steps.append((("ioctl", REQUESTS.get(code, f"0x{code:x}"), call["where"]), ret))
        elif name == "read":
            steps.append((("read", args[2]), ret))
        elif name == "close":
            steps.append((("close",), ret))
        elif name in ("write", "writev"):
            if args[0] not in (1, 2):
                strange.append(f"{name} on descriptor {args[0]}")
        elif name in ("mmap", "mmap2"):
            if args[4] & 0xFFFFFFFF != 0xFFFFFFFF:
                strange.append(f"{name} of descriptor {args[4]}")
        elif name not in QUIET:
            strange.append(name)
    return steps, strange


SUMMARY = re.compile(rb"^(Doub|Sing)le-sided, (\d+) tracks, (\d+) sec/track\.")
COUNTER = re.compile(rb" *\d+\x08\x08\x08")


def expected(out, err):
    """What the run whose own standard output is OUT and standard error ERR
    asked of the drive, in order: a list of (step, answer) where answer is
    "ok", "fail" or "any", ending with ("tracks", order, fewest, most,
    failed) for the track requests of a pass that ended early. None for a run refused before it
    had the drive's format: it may open the node and ask for the format,
    nothing more."""
    m = SUMMARY.match(out)
    if m is None:
        return None
    heads, tracks, sect = (2 if m.group(1) == b"Doub" else 1), int(m.group(2)), int(m.group(3))
    want = [(("open", CONTROL_ONLY), "ok"), (("ioctl", "FDGETPRM", None), "ok")]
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


def problems(text, build, out, err, stops=0):
    """What is wrong with the record TEXT of a run whose own standard output
    is OUT and standard error ERR. A request may be sent again in its place
    after an answer of EBUSY (a track request) or EINTR, or after a call the
    kernel makes again by itself; these last two at most STOPS times in all,
    the stops that landed."""
    lost = lost_events(text)
    if lost:
        return [lost]
    steps, strange = drive_calls(system_calls(text, build))
    found = [f"floppyfmt made a call the tool never makes: {s}" for s in strange]
    want = expected(out, err)
    if want is None:
        for step, ret in steps:
            if step not in (("open", CONTROL_ONLY), ("ioctl", "FDGETPRM", None)):
                found.append(f"a run refused before formatting made {show(step, ret)}")
                break
        return found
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
    if kind == "open":
        text = f"open for {'control' if step[1] == CONTROL_ONLY else 'reading' if step[1] == 0 else 'mode ' + str(step[1])}"
    elif kind == "ioctl":
        text = step[1] + (f" head {step[2][0]} track {step[2][1]}" if step[2] else "")
    elif kind == "read":
        text = f"read of {step[1]} bytes"
    else:
        text = kind
    return text if ret is None else f"{text} = {ret}"
