#!/usr/bin/python3
"""The table as a user scripts it today with numpy and scipy, for the whole-run comparison.

Usage: numpy_peer.py INPUT TABLE COUNT

Reads the CA records of models 1..COUNT (MODEL records give the serials; the p-th CA record
after one is ordinal p; ordinals a model lacks stay 0.0), takes each model's 4480
inter-segment CA-CA distances as a row of an N x 4480 matrix D, and writes
sqrt(pdist(D, 'sqeuclidean') / 4480) as the N x N table of segdrms ("%6d%6d%12.6f" lines,
row order). pdist sums in its own order, so a value may differ from segdrms's in the last
digit. The time of each phase goes to standard error, with the BLAS threadpoolctl finds
(pdist itself runs on one thread and calls no BLAS).
"""
import sys
import time

import numpy as np
from scipy.spatial.distance import pdist, squareform

SEGMENTS = ((1, 132), (149, 164), (199, 214))
NCA = 214


def pair_indices():
    """Ordinals (0-based) of the pairs joining different segments, in segdrms's order."""
    p, q = [], []
    for a in range(len(SEGMENTS)):
        for b in range(a + 1, len(SEGMENTS)):
            for i in range(SEGMENTS[a][0], SEGMENTS[a][1] + 1):
                for j in range(SEGMENTS[b][0], SEGMENTS[b][1] + 1):
                    p.append(i - 1)
                    q.append(j - 1)
    return np.array(p), np.array(q)


def read_models(path, n):
    coords = np.zeros((n, NCA, 3))
    model = None
    nca = 0
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b"MODEL"):
                model = int(line[5:].split()[0])
                nca = 0
            elif line.startswith(b"ATOM  ") and line[13:15] == b"CA":
                if model is None:
                    sys.exit(f"{path}: a CA record before the first MODEL record")
                nca += 1
                if 1 <= model <= n and nca <= NCA:
                    coords[model - 1, nca - 1] = (
                        float(line[30:38]),
                        float(line[38:46]),
                        float(line[46:54]),
                    )
    return coords


def blas_note():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    pools = threadpool_info()
    if not pools:
        return "no BLAS library threadpoolctl knows (e.g. the reference libblas3)"
    return "; ".join(
        f"{p.get('internal_api')} {p.get('version')} {p.get('architecture', '')}, "
        f"{p.get('num_threads')} threads"
        for p in pools
    )


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2])
    path, table, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t0 = time.perf_counter()
    coords = read_models(path, n)
    t1 = time.perf_counter()
    p, q = pair_indices()
    d = np.sqrt(((coords[:, p, :] - coords[:, q, :]) ** 2).sum(axis=2))
    dist = squareform(np.sqrt(pdist(d, "sqeuclidean") / len(p)))
    t2 = time.perf_counter()
    serial = np.arange(1, n + 1, dtype=np.float64)
    rows = np.empty((n * n, 3))
    rows[:, 0] = np.repeat(serial, n)
    rows[:, 1] = np.tile(serial, n)
    rows[:, 2] = dist.ravel()
    np.savetxt(table, rows, fmt="%6d%6d%12.6f")
    t3 = time.perf_counter()
    print(
        f"peer: read {t1 - t0:.3f} s, distances and pdist {t2 - t1:.3f} s, "
        f"table {t3 - t2:.3f} s; {blas_note()}",
        file=sys.stderr,
    )


if __name__ == "__main__":
    main()
