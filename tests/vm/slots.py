"""The boots running on this machine, counted across every run of the rig at
once: the suite, each of the mutation test's runs, any other. Together they
keep to one count, however many runs ctest or a user starts side by side.

A boot holds a slot while its emulator runs: a file of a folder shared by
all runs, locked with flock (the lock goes with the process, so a run that
dies frees its slots). A run that gives way starts a boot only while no run
that does not give way has a boot still to start: the mutation test's boots
fill what the suite leaves free and never make the suite wait for a slot."""

import contextlib
import fcntl
import os
import threading
import time

# How often a waiting boot looks for a free slot again.
POLL = 0.2


def _lock(path, how):
    """An open descriptor of PATH holding the flock HOW, or None where
    another holds it."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, how | fcntl.LOCK_NB)
        return fd
    except BlockingIOError:
        os.close(fd)
        return None


class Pool:
    """One run's share of the machine's slots: the first COUNT of FOLDER.
    BOOTS: how many boots the run means to start. A run that does not GIVE_WAY
    holds a shared lock on FOLDER/waiting until the last of them has a
    slot; a run that gives way looks for it before each try."""

    def __init__(self, folder, count, give_way=False, boots=0):
        os.makedirs(folder, exist_ok=True)
        self.folder, self.count, self.give_way = folder, count, give_way
        self.waiting = os.path.join(folder, "waiting")
        self.left, self.guard, self.told = boots, threading.Lock(), None
        if not give_way and boots:
            self.told = self._say_waiting()

    def _say_waiting(self):
        fd = os.open(self.waiting, os.O_RDWR | os.O_CREAT, 0o666)
        fcntl.flock(fd, fcntl.LOCK_SH)
        return fd

    def _others_waiting(self):
        probe = _lock(self.waiting, fcntl.LOCK_EX)
        if probe is None:
            return True
        os.close(probe)
        return False

    def expect(self, boots):
        """The run now knows it means to start BOOTS boots."""
        with self.guard:
            self.left = boots
            if boots <= 0 and self.told is not None:
                os.close(self.told)
                self.told = None

    def wait_for_others(self):
        """Waits while another run that does not give way has boots to start
        (for a run that gives way, before work of its own that would slow
        theirs)."""
        while self._others_waiting():
            time.sleep(POLL)

    def started_elsewhere(self):
        """A boot the run meant to start will not need a slot."""
        self._started()

    def _started(self):
        with self.guard:
            self.left -= 1
            if self.left <= 0 and self.told is not None:
                os.close(self.told)
                self.told = None

    @contextlib.contextmanager
    def slot(self):
        """Holds a slot for the body; waits for one."""
        told = None if self.give_way else self._say_waiting()
        held = None
        try:
            while held is None:
                if not (self.give_way and self._others_waiting()):
                    for n in range(self.count):
                        held = _lock(os.path.join(self.folder, f"slot{n}"), fcntl.LOCK_EX)
                        if held is not None:
                            break
                if held is None:
                    time.sleep(POLL)
        finally:
            if told is not None:
                os.close(told)
        self._started()
        try:
            yield
        finally:
            os.close(held)

    def close(self):
        with self.guard:
            if self.told is not None:
                os.close(self.told)
                self.told = None
