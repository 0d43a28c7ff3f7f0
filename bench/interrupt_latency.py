#!/usr/bin/python3
"""How soon Ctrl-C stops segdrms.matrix: SIGINT sent at several moments into the matrix of
N = 20,000 models of 214 atoms (the tool's segments, the condensed float32 form, 0.8 GB), the
time until KeyboardInterrupt reaches the caller, and the process's CPU time in the half
second after it (a thread still computing would show). Target: within 1 s. Benchmark
figures, not a test (tests/interrupt_test.py holds a generous deadline).

usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/interrupt_latency.py
       [--models N] [--threads T] [--at SECONDS ...]
"""
import argparse
import os
import signal
import statistics
import threading
import time

import numpy as np

import segdrms

TARGET = 1.0


def one_interrupt(coords, threads, at):
    sent = []

    def interrupt():
        time.sleep(at)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    out = np.empty(len(coords) * (len(coords) - 1) // 2, dtype=np.float32)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        segdrms._engine.matrix(coords, np.array(segdrms.BUILTIN_SEGMENTS, dtype=np.int32),
                               threads, segdrms._engine.kernel_from(None), out=out,
                               condensed=True)
        return None, None
    except KeyboardInterrupt:
        latency = time.monotonic() - sent[0]
    before = sum(os.times()[:2])
    time.sleep(0.5)
    return latency, sum(os.times()[:2]) - before


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", type=int, default=20000)
    parser.add_argument("--threads", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("--at", type=float, nargs="*", default=[0.5, 1.0, 2.0, 3.0, 5.0])
    args = parser.parse_args()
    coords = np.random.default_rng(1).normal(0.0, 20.0, (args.models, 214, 3))
    print(f"segdrms.matrix of {args.models} models on {args.threads} threads, "
          f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    latencies = []
    for at in args.at:
        latency, cpu = one_interrupt(coords, args.threads, at)
        if latency is None:
            print(f"  SIGINT at {at:.1f} s: the matrix was finished before it")
            continue
        latencies.append(latency)
        print(f"  SIGINT at {at:.1f} s: KeyboardInterrupt after {latency * 1000:.0f} ms, "
              f"then {cpu * 1000:.0f} ms of CPU in 0.5 s")
    if latencies:
        worst = max(latencies)
        print(f"latency median {statistics.median(latencies) * 1000:.0f} ms, worst "
              f"{worst * 1000:.0f} ms (target <= {TARGET * 1000:.0f} ms: "
              f"{'holds' if worst <= TARGET else 'does not hold'})")


if __name__ == "__main__":
    main()
