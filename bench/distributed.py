#!/usr/bin/python3
"""Speed of segdrms.distributed on a LocalCluster of worker processes (one thread each, one
engine thread a tile) against one process of segdrms.matrix on as many threads, the runs
interleaved, the median of the rounds. Benchmark figures, not tests.

usage: bench/distributed.py [--rounds 3] [--workers 1,2,4,8] [--sets adk,domains] [--block B]
                            [--quick]
  (run with PYTHONPATH=build/release/python, or from the top of a built tree)

The frames are synthetic (a random walk of 3.8 A steps, each frame jiggled by 1 A of noise at
full precision): "adk", 20,000 frames of 214 atoms with the tool's segment table (4480 pairs,
the size of AdK's CA set), and "domains", 5000 frames of a 500-atom chain cut into two domains
of 250 (62,500 pairs). The matrix is timed from the coordinates in the client to every tile
kept on the workers (scattered with broadcast, persist and wait), never gathered; to_zarr from
the same point to every tile stored (float64, zarr's default compressor, into a new store in
--store-dir). Each worker's peak resident memory (VmHWM) is read after its zarr run (each
cluster is new for its run). The single-process matrix is segdrms.matrix(threads=K) into new storage.
"""
import argparse
import datetime
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
# This file's own folder first on the path would make it the package distributed.
sys.path = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE]
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "build", "release", "python"))
import segdrms                                          # noqa: E402
from segdrms import distributed as sd                   # noqa: E402
from distributed import Client, LocalCluster, wait      # noqa: E402

SETS = {"adk": (20000, 214, None), "domains": (5000, 500, [(1, 250), (251, 500)])}
# The targets of the figures.
EFFICIENCY = 0.85           # strong scaling, 1 to the most workers
AGAINST_ONE_PROCESS = 1.15  # distributed time / single-process time, same cores
ZARR_OVER_COMPUTE = 1.2     # to_zarr time / persisted computation time
MEMORY_SLACK = 200 * 2**20  # a worker's peak over the tile bound


def frames(n, atoms, seed=1):
    rng = np.random.default_rng(seed)
    steps = rng.normal(size=(atoms, 3))
    steps *= 3.8 / np.linalg.norm(steps, axis=1)[:, None]
    return np.cumsum(steps, axis=0) + rng.normal(scale=1.0, size=(n, atoms, 3))


def peak_rss():
    """This process's peak resident memory since it started its program (VmHWM: getrusage's
    maxrss would also count the parent's memory at the fork that started it)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def cluster_of(k):
    cluster = LocalCluster(n_workers=k, threads_per_worker=1, processes=True,
                           dashboard_address=None, memory_limit=0)
    client = Client(cluster)
    # The workers import the package before anything is timed.
    client.run(lambda: __import__("segdrms.distributed"))
    return cluster, client


def distributed_runs(coords, segments, block, k, store_dir):
    """(persisted seconds, to_zarr seconds, the workers' largest peak memory) on a new cluster
    of k workers for each of the two runs."""
    cluster, client = cluster_of(k)
    try:
        store = tempfile.mkdtemp(dir=store_dir, suffix=".zarr")
        t0 = time.perf_counter()
        m = sd.matrix(coords, segments, block=block, client=client)
        sd.to_zarr(m, store)
        stored = time.perf_counter() - t0
        memory = max(client.run(peak_rss).values())
        shutil.rmtree(store)
        del m
    finally:
        client.close()
        cluster.close()
    cluster, client = cluster_of(k)
    try:
        t0 = time.perf_counter()
        m = client.persist(sd.matrix(coords, segments, block=block, client=client))
        wait(m)
        computed = time.perf_counter() - t0
        del m
    finally:
        client.close()
        cluster.close()
    return computed, stored, memory


def single_run(coords, segments, k):
    t0 = time.perf_counter()
    m = segdrms.matrix(coords, segments, threads=k)
    took = time.perf_counter() - t0
    del m
    return took


def median(values):
    return statistics.median(values), min(values), max(values)


def show(figure, target, holds):
    return f"{figure}   (target {target}: {'holds' if holds else 'DOES NOT HOLD'})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    cores = len(os.sched_getaffinity(0))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", default=",".join(
        str(k) for k in (1, 2, 4, 8) if k <= cores))
    parser.add_argument("--sets", default="adk,domains")
    parser.add_argument("--quick", action="store_true",
                        help="a tenth of the frames of each set, one round (a smoke run)")
    parser.add_argument("--store-dir", default=tempfile.gettempdir())
    parser.add_argument("--block", type=int, help="the tile (default: default_block's)")
    args = parser.parse_args()
    counts = [int(k) for k in args.workers.split(",")]
    rounds = 1 if args.quick else args.rounds
    print(f"segdrms.distributed benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}, "
          f"{cores} cores in the affinity mask, kernel {segdrms._kernel()}, load average "
          f"{' '.join('%.1f' % v for v in os.getloadavg())}")
    for name in args.sets.split(","):
        n, atoms, segments = SETS[name]
        n = n // 10 if args.quick else n
        coords = frames(n, atoms)
        pairs = sd.pair_count(segments, atoms)
        block = args.block or sd.default_block(n, pairs)
        tiles = -(-n // block)
        bound = 2 * block * pairs * 8 + block * block * 8
        print(f"\n{name}: {n} frames of {atoms} atoms, {pairs} pairs, block {block} "
              f"({tiles * (tiles + 1) // 2} tiles computed of {tiles * tiles}); tile bound "
              f"{bound / 2**20:.0f} MB a worker")
        single = {k: [] for k in counts}
        computed = {k: [] for k in counts}
        stored = {k: [] for k in counts}
        memory = {k: [] for k in counts}
        for r in range(rounds):
            for k in counts:
                single[k].append(single_run(coords, segments, k))
                c, s, mem = distributed_runs(coords, segments, block, k, args.store_dir)
                computed[k].append(c)
                stored[k].append(s)
                memory[k].append(mem)
                print(f"  round {r + 1}, {k} workers: one process {single[k][-1]:.2f} s, "
                      f"distributed {c:.2f} s, to_zarr {s:.2f} s, worker peak "
                      f"{mem / 2**20:.0f} MB (load {os.getloadavg()[0]:.1f})", flush=True)
        t1 = statistics.median(computed[counts[0]]) * counts[0]
        for k in counts:
            d, s1 = statistics.median(computed[k]), statistics.median(single[k])
            z = statistics.median(stored[k])
            print(f"  {k} workers: distributed {d:.2f} s [{min(computed[k]):.2f}-"
                  f"{max(computed[k]):.2f}], one process {s1:.2f} s [{min(single[k]):.2f}-"
                  f"{max(single[k]):.2f}], to_zarr {z:.2f} s [{min(stored[k]):.2f}-"
                  f"{max(stored[k]):.2f}]")
            print("    " + show(f"distributed / one process {d / s1:.2f}",
                              f"<= {AGAINST_ONE_PROCESS}", d / s1 <= AGAINST_ONE_PROCESS))
            print("    " + show(f"efficiency {t1 / (k * d):.2f}", f">= {EFFICIENCY}",
                              t1 / (k * d) >= EFFICIENCY))
            print("    " + show(f"to_zarr / computation {z / d:.2f}", f"<= {ZARR_OVER_COMPUTE}",
                              z / d <= ZARR_OVER_COMPUTE))
            peak = max(memory[k])
            print("    " + show(f"worker peak {peak / 2**20:.0f} MB",
                              f"<= {(bound + MEMORY_SLACK) / 2**20:.0f} MB",
                              peak <= bound + MEMORY_SLACK))
    print(f"\nload average at the end {' '.join('%.1f' % v for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
