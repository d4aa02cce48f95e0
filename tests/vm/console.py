"""What a guest says, as the host reads it: its console (a file the
emulator writes, or a pseudo-terminal the host types on and reads live),
the lines typed there and what each showed, and the watch of a guest's
results channel that kills a boot fallen silent. The limits the reads are
held to are limits.py's."""

import os
import pty
import re
import select
import subprocess
import time
import tty

# Lines of a console shown with a boot in trouble.
TAIL = 25
# How often the host looks whether a guest has said more.
WATCH_EVERY = 0.5


def files(work):
    """Where a guest's console and results channel (its first two serial
    ports) are written in its boot's WORK folder."""
    return {"console": os.path.join(work, "console"), "results": os.path.join(work, "results")}


def read(path, mode="r"):
    """A file the emulator wrote, or nothing where it never did."""
    if not os.path.exists(path):
        return b"" if "b" in mode else ""
    with open(path, mode, **({} if "b" in mode else {"errors": "replace"})) as f:
        return f.read()


def tail(text, lines=TAIL):
    """The console TEXT's last LINES lines that hold a word."""
    return [line for line in text.replace("\r", "").split("\n") if line.strip()][-lines:]


def cpu_time(pid):
    """The processor time a process has had, in seconds: how far an
    emulator's guest got, however loaded the host."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def typed(line):
    """What the host types for LINE: its output comes between BEGIN and END
    and its status, whose words are typed split so that the shell's echo of
    the line is never taken for them."""
    return f"echo B''EGIN; {line}; echo E''ND $?"


def transcript(text, prompt):
    """What the console TEXT shows: all that came before the first PROMPT
    (the help), and {command line: (output, status)} of each command typed."""
    at = text.find(prompt)
    commands, typed_lines = {}, []
    # The tty may echo a line typed ahead once before the shell shows it,
    # and the shell's echo breaks a line longer than the screen's 80 columns.
    end = b"; echo E''ND $?"
    for m in re.finditer(rb"echo B''EGIN; (.*?)\r\nBEGIN\r\n(.*?)END (\d+)\r\n", text, re.S):
        echoed = re.sub(rb"\r+\n", b"", m.group(1))
        if not echoed.endswith(end):
            continue
        line = echoed[:-len(end)].split(b"echo B''EGIN; ")[-1].decode("latin-1")
        commands.setdefault(line, (m.group(2), int(m.group(3))))
        typed_lines.append((line, m.group(2), int(m.group(3))))
    # Each line's first run, and every run in order (a line may come twice).
    return {"help": text[:at] if at >= 0 else None, "commands": commands, "in order": typed_lines}


class Terminal:
    """A guest's serial console on a pseudo-terminal the emulator opens."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.name = os.ttyname(self.slave)
        self.text = b""

    def read_until(self, pattern, seconds, proc, cpu_seconds=None):
        """Reads until PATTERN (bytes, a regular expression) shows after what
        was read before; returns its match, or None at the time limit, once
        the emulator has run for CPU_SECONDS of the host's processor time,
        or at the emulator's end."""
        start = len(self.text)
        end = time.monotonic() + seconds
        while True:
            m = re.compile(pattern, re.S).search(self.text, start)
            if m:
                return m
            # A kernel waits for ever after a panic.
            if time.monotonic() > end or proc.poll() is not None or b"Kernel panic" in self.text or \
                    cpu_seconds is not None and cpu_time(proc.pid) > cpu_seconds:
                return None
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if ready:
                try:
                    self.text += os.read(self.master, 4096)
                except OSError:
                    return None

    def type(self, text):
        os.write(self.master, text.encode() + b"\r")

    def command(self, line, seconds, proc):
        """Types LINE at the prompt (see typed); returns whether it ended in time."""
        self.type(typed(line))
        return self.read_until(rb"BEGIN\r\n.*?END \d+\r\n", seconds, proc) is not None

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def guest_watch(results_path, first_word, silence, clock=time.monotonic):
    """Watches a boot's results channel. Returns watch(): None while the
    guest keeps talking, and the note to kill the boot with once it has
    said nothing for too long: FIRST_WORD seconds from power-on (restart()
    marks it), SILENCE seconds after any line. watch.seen holds when the
    first word came and the longest silence after it."""
    seen = {"first word": None, "longest silence": 0.0}
    state = {"size": 0, "started": clock()}
    state["since"] = state["started"]

    def watch():
        now = clock()
        try:
            size = os.path.getsize(results_path)
        except OSError:
            size = 0
        if size != state["size"]:
            if seen["first word"] is None:
                seen["first word"] = now - state["started"]
            else:
                seen["longest silence"] = max(seen["longest silence"], now - state["since"])
            state["size"], state["since"] = size, now
        quiet = now - state["since"]
        if seen["first word"] is None and quiet > first_word:
            return (f"killed after {now - state['started']:.0f} s: the guest said nothing in its first "
                    f"{first_word} s")
        if seen["first word"] is not None and quiet > silence:
            return f"killed after {now - state['started']:.0f} s: the guest said nothing for {silence} s"
        return None

    def restart():
        state["started"] = state["since"] = clock()
    watch.restart, watch.seen, watch.limits = restart, seen, {"first word": first_word, "silence": silence}
    return watch


def wait_for_guest(proc, watch):
    """Waits for the emulator to end; returns the watch's note, where it
    had to be killed ("" where it ended by itself)."""
    while True:
        try:
            proc.wait(timeout=WATCH_EVERY)
            return ""
        except subprocess.TimeoutExpired:
            note = watch()
            if note:
                return note


def follow(path, proc, seconds, show):
    """Shows the console file at PATH as the emulator writes it: SHOW(new
    text, whether the emulator has ended) every 0.2 s, until it ends (True)
    or SECONDS pass (False)."""
    shown, deadline = 0, time.monotonic() + seconds
    while True:
        finished = proc.poll() is not None
        if os.path.exists(path):
            with open(path, "rb") as f:
                f.seek(shown)
                new = f.read()
            shown += len(new)
            show(new.decode("latin-1").replace("\r", ""), finished)
        if finished:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
