"""QEMU's human monitor, and the busybox guest's requests the host carries
out on it: the disks of each case, its media event, and where the
floppy controller's record goes."""

import os
import re
import select
import socket
import time

import disks


class Monitor:
    """QEMU's human monitor on a Unix socket."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(30)
        self.read_to_prompt()

    def read_to_prompt(self):
        got = b""
        while not got.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("the monitor closed")
            got += chunk
        return got

    def command(self, text):
        """Sends one command; returns what the monitor answered, without the echo."""
        self.sock.sendall(text.encode() + b"\n")
        answer = self.read_to_prompt().decode("latin-1")
        answer = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", answer).replace("\r", "")
        answer = answer[answer.rfind(text) + len(text):]  # the monitor echoes as it is typed
        return "\n".join(l for l in answer.split("\n")[:-1] if l.strip())


def disk_commands(case, work):
    """Monitor commands that give drives A and B the case's disks."""
    return [f"change floppy{'ab'.index(letter)} {path} raw {'read-only' if ro else 'read-write'}"
            for letter, path, ro in disks.case_disks(case, work) if path is not None]


def event_commands(case, work):
    """The scenario's monitor command, with {medium SIZE FILL} made into a disk file."""
    def medium(m):
        path = os.path.join(work, f"case{case.id}-event.img")
        with open(path, "wb") as f:
            f.write(disks.medium_bytes(m.group(1), []))
        return path
    return [re.sub(r"\{medium ([^}]*)\}", medium, case.fields["event"])]


# QEMU opens the request channel and its monitor as it starts.
CONNECT_WITHIN = 60


def serve_requests(proc, listener, work, cases, watch):
    """Answers the guest's requests on the monitor until the emulator ends,
    or until WATCH() tells why the boot is to be killed.

    MEDIUM id puts in the case's disks, EVENT id carries out its media event,
    TRACE id starts the controller's record of its run in a file of its own,
    TRACE off ends it. Returns what went wrong for the whole boot."""
    by_id = {c.id: c for c in cases}
    deadline = time.monotonic() + CONNECT_WITHIN
    listener.settimeout(CONNECT_WITHIN)
    try:
        channel, _ = listener.accept()
    except OSError:
        return ["the emulator never opened the request channel"]
    monitor = Monitor(os.path.join(work, "monitor"), deadline)
    problems, buffered = [], b""
    while proc.poll() is None:
        if watch():
            return problems
        ready, _, _ = select.select([channel], [], [], 0.5)
        if not ready:
            continue
        chunk = channel.recv(4096)
        if not chunk:
            break
        buffered += chunk
        while b"\n" in buffered:
            line, buffered = buffered.split(b"\n", 1)
            words = line.decode("ascii", "replace").strip().split()
            case = None
            if len(words) == 2 and words[1].isdigit():
                case = by_id.get(int(words[1]))
            if words == ["TRACE", "off"]:
                commands = [f"logfile {os.path.join(work, 'trace-between')}"]
            elif case is not None and words[0] == "TRACE":
                case.trace = os.path.join(work, f"trace{case.id}")
                commands = [f"logfile {case.trace}"]
            elif case is not None and words[0] == "MEDIUM":
                commands = disk_commands(case, work)
            elif case is not None and words[0] == "EVENT":
                commands = event_commands(case, work)
            else:
                problems.append(f"the guest asked for what the host does not know: {line!r}")
                channel.sendall(b"refused\n")
                continue
            answer = "ok"
            for command in commands:
                said = monitor.command(command)
                if said:
                    problems.append(f"monitor: {command}: {said}")
                    if case is not None:
                        case.notes.append(f"monitor: {command}: {said}")
                    answer = "refused"
            channel.sendall(answer.encode() + b"\n")
    return problems
