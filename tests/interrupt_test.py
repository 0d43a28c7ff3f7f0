#!/usr/bin/python3
"""Ctrl-C during the engine's computation: segdrms.matrix raises KeyboardInterrupt within a
few seconds of SIGINT (the module looks every 0.1 s), no engine thread goes on computing, and
the next call works; the progress callback runs during the computation, and an exception it
raises stops the engine the same way.

usage: /usr/bin/python3 tests/interrupt_test.py BUILD/python
"""
import os
import signal
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True
PACKAGE_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
sys.path.insert(0, PACKAGE_DIR)
import numpy as np
import segdrms

# Long enough to be interrupted midway on any machine (seconds on two threads), small
# enough in memory: 4000 models of 240 atoms in two segments of 120, 14,400 pairs (a 460 MB
# distance table, a 128 MB result).
MODELS, ATOMS = 4000, 240
SEGMENTS = [(1, 120), (121, 240)]
DEADLINE = 5.0      # seconds from SIGINT to KeyboardInterrupt, generous for a loaded CI machine


def cpu_seconds():
    t = os.times()
    return t.user + t.system


class InterruptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(5)
        cls.coords = rng.normal(0.0, 15.0, (MODELS, ATOMS, 3))
        cls.small = cls.coords[:40, :60]
        cls.small_segments = [(1, 30), (31, 60)]
        cls.small_matrix = segdrms.matrix(cls.small, cls.small_segments, threads=1)

    def test_ctrl_c_stops_the_engine_and_the_next_call_works(self):
        sent = []

        def interrupt():
            time.sleep(1.0)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        start = time.monotonic()
        with self.assertRaises(KeyboardInterrupt):
            segdrms.matrix(self.coords, SEGMENTS, threads=2)
        caught = time.monotonic()
        self.assertTrue(sent, "the computation ended before it could be interrupted")
        latency = caught - sent[0]
        self.assertLess(latency, DEADLINE, f"KeyboardInterrupt {latency:.2f} s after SIGINT")
        self.assertLess(caught - start, 1.0 + DEADLINE)
        # No engine thread goes on computing: the process uses no CPU time while it waits.
        before = cpu_seconds()
        time.sleep(0.5)
        self.assertLess(cpu_seconds() - before, 0.2)
        m = segdrms.matrix(self.small, self.small_segments, threads=2)
        self.assertTrue(np.array_equal(m.view(np.uint64), self.small_matrix.view(np.uint64)))

    def test_progress_during_the_computation_and_its_exception(self):
        calls = []

        def progress(done, total):
            calls.append((time.monotonic(), done, total))
            if len(calls) == 3:
                raise RuntimeError("enough")

        with self.assertRaisesRegex(RuntimeError, "enough"):
            segdrms._engine.matrix(self.coords, np.array(SEGMENTS, dtype=np.int32), 2,
                                   segdrms._engine.kernel_from(None), progress=progress)
        self.assertEqual(len(calls), 3)
        total = calls[0][2]
        self.assertTrue(all(c[2] == total and 0 <= c[1] < total for c in calls), calls)
        # At least 0.1 s between calls: the module looks that often, no more.
        self.assertTrue(all(b[0] - a[0] >= 0.09 for a, b in zip(calls, calls[1:])), calls)
        before = cpu_seconds()
        time.sleep(0.5)
        self.assertLess(cpu_seconds() - before, 0.2)
        # A whole run ends with a last call of every task done.
        seen = []
        segdrms._engine.matrix(self.small, np.array(self.small_segments, dtype=np.int32), 2,
                               segdrms._engine.kernel_from(None),
                               progress=lambda d, t: seen.append((d, t)))
        self.assertEqual(seen[-1][0], seen[-1][1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
