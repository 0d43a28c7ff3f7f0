#!/usr/bin/python3
"""Speed of the segdrms Python package: segdrms.matrix at N = 1000 and 5000 models of 214 atoms
against numpy + scipy's pdist on the same array and against the tool's matrix phase, and
from_universe on a CA-only DCD trajectory, the matrix included. Benchmark figures, not tests.

usage: bench/python_speed.py [--tool PATH] [--sizes N ...] [--frames N] [--repeat K]
  (run with PYTHONPATH=build/release/python; default tool build/release/segdrms)

numpy + scipy: each model's distances over the atom pairs that join two segments (4480 for the
built-in table), then scipy.spatial.distance.pdist of those rows (Euclidean) over the square
root of the pair count, which is the same matrix; checked against segdrms.matrix to 1e-9.

The tool's matrix phase, two ways. (1) From whole runs: the wall time of `segdrms FILE TABLE N`
less its scan and its write, each timed on its own with the same code through the engine (the
scan as segdrms.read_pdb of the file, on the same threads; the write as the engine's table
editing plus writing the bytes to a new file). Up to 1000 models the tool computes the matrix,
then writes: the difference is its matrix phase (with process start-up). Above 1000 it
overlaps the write with the matrix, band by band, so the phase lies between the run less scan
and write and the run less the scan alone: both bounds are printed. (2) With --bench-build
(default build/bench, when `cmake --workflow --preset bench` has made it), from bench_kernel:
the rate of the tool's own matrix code on all threads, on the kernel path run_setup names
(the whole triangle at 1000 models; the bands, whole rows, at 10,000), times the pair terms the
tool computes at N (N(N-1)/2 x pairs up to 1000, N x N x pairs in bands above). The end-to-end
lines compare whole runs: the tool against read_pdb + matrix + edit + write in one process.
"""
import json
import argparse
import datetime
import os
import platform
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "build", "release", "python"))
import segdrms                       # noqa: E402
from segdrms import _whole           # noqa: E402


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def ensemble(n, seed=5):
    """n models of a 214-atom chain: one random walk of 3.8 A steps, each model jiggled."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(size=(214, 3))
    steps *= 3.8 / np.linalg.norm(steps, axis=1)[:, None]
    base = np.cumsum(steps, axis=0)
    return base[None] + rng.normal(0.0, 1.5, (n, 214, 3))


def write_pdb(path, coords):
    """The models as segdrms-traj writes them: MODEL, 214 CA records, ENDMDL."""
    head = np.frombuffer(b"".join(b"ATOM  %5d  CA  ALA A%4d    " % (k + 1, k + 1)
                                  for k in range(214)), dtype=np.uint8).reshape(214, 30)
    tail = np.frombuffer(b"  1.00  0.00           C  \n" * 214, dtype=np.uint8).reshape(214, 27)
    with open(path, "wb") as f:
        for k, xyz in enumerate(coords, 1):
            text = _whole.format_coordinates(xyz)
            f.write(b"MODEL     %4d\n" % k)
            f.write(np.concatenate([head, text, tail], axis=1).tobytes())
            f.write(b"ENDMDL\n")
        f.write(b"END\n")


def pair_indices(segments):
    ranges = [np.arange(a - 1, b) for a, b in segments]
    p = np.concatenate([np.repeat(a, len(b)) for i, a in enumerate(ranges) for b in ranges[i + 1:]])
    q = np.concatenate([np.tile(b, len(a)) for i, a in enumerate(ranges) for b in ranges[i + 1:]])
    return p, q


def numpy_scipy(coords, p, q):
    from scipy.spatial.distance import pdist, squareform
    d = np.sqrt(np.sum((coords[:, p] - coords[:, q]) ** 2, axis=2))
    return squareform(pdist(d)) / np.sqrt(len(p))


def kernel_rates(build):
    """Pair terms per ns of the tool's matrix code on all threads, from bench_kernel: (whole
    triangle of 1000 models, bands of 10,000), on the path a run takes; None without the
    bench build."""
    setup = os.path.join(build, "bench", "run_setup")
    kernel = os.path.join(build, "bench", "bench_kernel")
    if not (os.access(setup, os.X_OK) and os.access(kernel, os.X_OK)):
        return None
    path = subprocess.run([setup], capture_output=True, text=True, check=True).stdout.split()[1]
    r = subprocess.run([kernel, f"--benchmark_filter=scaling/{path}/", "--benchmark_format=json"],
                       capture_output=True, text=True, check=True)
    report, _ = json.JSONDecoder().raw_decode(r.stdout)
    rates = {int(b["name"].split("/")[2]): b["terms_per_ns_all"] for b in report["benchmarks"]
             if b["name"].startswith(f"scaling/{path}/")}
    print(f"bench_kernel ({build}): path {path}, all threads: {rates[1000]:.1f} terms/ns "
          f"(triangle, 1000 models), {rates[10000]:.1f} terms/ns (bands, 10,000 models)")
    return rates


def matrix_bench(tool, sizes, repeat, work, rates):
    p, q = pair_indices(segdrms.BUILTIN_SEGMENTS)
    print(f"\nsegdrms.matrix, {214} atoms, built-in segments ({len(p)} atom pairs); best of "
          f"{repeat} (numpy + scipy and the tool: once at N >= 5000)")
    for n in sizes:
        coords = ensemble(n)
        pdb = os.path.join(work, f"e{n}.pdb")
        write_pdb(pdb, coords)
        coords = segdrms.read_pdb(pdb)           # as the tool reads them
        t_matrix, m = best(lambda: segdrms.matrix(coords), repeat)
        reps = 1 if n >= 5000 else repeat
        t_scipy, ref = best(lambda: numpy_scipy(coords, p, q), reps)
        worst = float(np.max(np.abs(ref - m)))
        assert worst < 1e-9, worst
        # The tool: whole run, less its scan and its write, each timed through the engine.
        table = os.path.join(work, "tool.tab")

        def tool_run():
            if os.path.exists(table):
                os.unlink(table)
            subprocess.run([tool, pdb, table, str(n)], check=True, stdout=subprocess.DEVNULL)
        t_tool, _ = best(tool_run, reps)
        t_scan, _ = best(lambda: segdrms.read_pdb(pdb, n), reps)
        out = os.path.join(work, "py.tab")

        def write():
            text = segdrms._engine.edit_table(m, segdrms._threads(None))
            with open(out, "wb") as f:
                f.write(text)
        t_write, _ = best(write, reps)
        with open(table, "rb") as f, open(out, "rb") as g:
            assert f.read() == g.read(), "tables differ"
        t_py = t_scan + t_matrix + t_write
        print(f"N = {n}: segdrms.matrix {t_matrix:.3f} s; numpy + scipy pdist {t_scipy:.3f} s "
              f"({t_scipy / t_matrix:.0f}x); tool whole run {t_tool:.3f} s, scan {t_scan:.3f} s, "
              f"write {t_write:.3f} s")
        low = t_tool - t_scan - t_write
        if n <= 1000:
            print(f"  tool's matrix phase (run - scan - write) {low:.3f} s: segdrms.matrix / it "
                  f"= {t_matrix / low:.2f}")
        else:
            high = t_tool - t_scan
            ratios = (f"{t_matrix / high:.2f} to {t_matrix / low:.2f}" if low > 0 else
                      f"{t_matrix / high:.2f} or more (the write timed alone took longer than "
                      "the run: a busy disk?)")
            print(f"  tool's matrix phase, its write overlapped: {max(low, 0.0):.3f} to "
                  f"{high:.3f} s: segdrms.matrix / it = {ratios}")
        if rates:
            terms = (n * (n - 1) / 2 if n <= 1000 else n * n) * len(p)
            t_kernel = terms / rates[1000 if n <= 1000 else 10000] * 1e-9
            print(f"  tool's matrix code at bench_kernel's rate {t_kernel:.3f} s: "
                  f"segdrms.matrix / it = {t_matrix / t_kernel:.2f}")
        print(f"  end to end: Python {t_py:.3f} s / tool {t_tool:.3f} s = {t_py / t_tool:.2f}")
        for path in (table, out, pdb):
            os.unlink(path)


def universe_bench(frames, repeat, work):
    warnings.showwarning = lambda *_args, **_kwargs: None
    import MDAnalysis as mda
    coords = ensemble(frames, seed=9).astype(np.float32)
    top = os.path.join(work, "ca.pdb")
    write_pdb(top, coords[:1])
    u = mda.Universe(top)
    dcd = os.path.join(work, "ca.dcd")
    box = os.path.join(work, "box.dcd")
    side = 40.0
    with mda.Writer(dcd, 214) as w, mda.Writer(box, 214) as wb:
        for xyz in coords:
            u.atoms.positions = xyz
            u.dimensions = None
            w.write(u.atoms)
            u.atoms.positions = xyz - np.floor(xyz / side) * side     # the chain cut by the box
            u.dimensions = [side, side, side, 90.0, 90.0, 90.0]
            wb.write(u.atoms)
    t_matrix, _ = best(lambda: segdrms.matrix(coords.astype(np.float64)), repeat)
    print(f"\nfrom_universe, CA-only DCD ({frames} frames of 214 atoms), matrix included; best "
          f"of {repeat}; the matrix alone {t_matrix:.3f} s")
    for what, path, kwargs in (("no box", dcd, {}), ("no box, pdb_rounding", dcd,
                                                      {"pdb_rounding": True}),
                               ("cubic box cutting the chain, made whole", box, {})):
        universe = mda.Universe(top, path)
        t, _ = best(lambda: segdrms.from_universe(universe, **kwargs), repeat)
        print(f"{what}: {t:.3f} s, {frames / t:.0f} frames/s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "release", "segdrms"))
    parser.add_argument("--sizes", type=int, nargs="*", default=[1000, 5000])
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--bench-build", default=os.path.join(ROOT, "build", "bench"),
                        help="the bench preset's build tree, for bench_kernel (default %(default)s)")
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    load = os.getloadavg()
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    print(f"{datetime.datetime.now().isoformat(timespec='seconds')}; {cpus} CPUs usable of "
          f"{os.cpu_count()} ({model}); load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"Python {platform.python_version()}, numpy {np.__version__}, segdrms "
          f"{segdrms.__version__} from {os.path.dirname(segdrms.__file__)}")
    with tempfile.TemporaryDirectory() as work:
        matrix_bench(args.tool, args.sizes, args.repeat, work, kernel_rates(args.bench_build))
        universe_bench(args.frames, args.repeat, work)
    print(f"load average after: {' '.join('%.2f' % x for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
