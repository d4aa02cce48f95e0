#!/usr/bin/env python3
"""Tests of slots.py: the boots on this machine held to one count across runs."""

import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(os.path.dirname(HERE))]  # the rig, and the source tree's bootimage
import slots  # noqa: E402


class Slots(unittest.TestCase):
    """Every run of the rig on the machine shares one count of boots."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        patch = mock.patch.object(slots, "POLL", 0.02)
        patch.start()
        self.addCleanup(patch.stop)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.folder)

    def boot(self, pool, name, order, hold=0.0):
        import threading
        import time

        def body():
            with pool.slot():
                order.append(name)
                time.sleep(hold)
            order.append(name + " done")
        thread = threading.Thread(target=body)
        thread.start()
        return thread

    def test_two_runs_share_one_count(self):
        import time
        order = []
        suite, other = slots.Pool(self.folder, 1), slots.Pool(self.folder, 1)
        first = self.boot(suite, "a", order, hold=0.3)
        time.sleep(0.1)
        second = self.boot(other, "b", order)
        first.join()
        second.join()
        self.assertEqual(order, ["a", "a done", "b", "b done"])

    def test_a_run_that_gives_way_waits_while_another_has_boots_to_start(self):
        import time
        order = []
        suite = slots.Pool(self.folder, 1, boots=2)
        mutation = slots.Pool(self.folder, 1, give_way=True, boots=1)
        first = self.boot(suite, "suite 1", order, hold=0.3)
        time.sleep(0.1)
        waits = self.boot(mutation, "mutation", order)
        time.sleep(0.1)
        # The suite's next boot asks later than the mutation test's, and
        # still comes first; once the suite has no boot left to start, the
        # mutation test's goes.
        second = self.boot(suite, "suite 2", order, hold=0.2)
        for t in (first, second, waits):
            t.join()
        self.assertEqual(order, ["suite 1", "suite 1 done", "suite 2", "suite 2 done", "mutation", "mutation done"])

    def test_a_run_that_gives_way_takes_a_free_slot_beside_a_run(self):
        order = []
        suite = slots.Pool(self.folder, 2, boots=1)
        mutation = slots.Pool(self.folder, 2, give_way=True, boots=1)
        with suite.slot():
            # the suite has started its last boot: the second slot is free
            self.boot(mutation, "mutation", order).join(timeout=5)
        self.assertEqual(order, ["mutation", "mutation done"])

    def test_work_that_gives_way_waits_until_the_suite_has_started_its_boots(self):
        import threading
        import time
        suite = slots.Pool(self.folder, 1, boots=1)  # told at its start, before it counts its boots
        done = threading.Event()
        waiter = threading.Thread(target=lambda: (slots.Pool(self.folder, 1, give_way=True).wait_for_others(),
                                                  done.set()))
        waiter.start()
        time.sleep(0.2)
        self.assertFalse(done.is_set())
        suite.expect(2)
        with suite.slot():
            pass
        time.sleep(0.2)
        self.assertFalse(done.is_set())  # one boot still to start
        with suite.slot():
            self.assertTrue(done.wait(timeout=5))
        waiter.join()

    def test_a_run_that_dies_frees_its_slots(self):
        import subprocess
        import time
        holder = subprocess.Popen([sys.executable, "-c", "import sys, time; sys.path.insert(0, sys.argv[1]); "
                                   "import slots; held = slots.Pool(sys.argv[2], 1).slot(); held.__enter__(); "
                                   "print('in', flush=True); time.sleep(60)", HERE, self.folder],
                                  stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "in\n")
        order = []
        waits = self.boot(slots.Pool(self.folder, 1), "after", order)
        time.sleep(0.2)
        self.assertEqual(order, [])
        holder.kill()
        holder.wait()
        holder.stdout.close()
        waits.join(timeout=5)
        self.assertEqual(order, ["after", "after done"])


if __name__ == "__main__":
    unittest.main()
