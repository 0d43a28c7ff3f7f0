#!/usr/bin/python3
"""Speed of tools/segdrms-traj on a 3341-atom DCD trajectory (the bundled example's protein,
1726 atoms, and 1615 water oxygens) in an orthorhombic box that cuts the chain. Writes the
trajectory with MDAnalysis's DCD writer, then times conversions and prints frames per second.

usage: bench/traj_speed.py [--frames N] [--tool PATH]   (default 2000 frames, tools/segdrms-traj)

"whole run" is frames over the wall time of one process, start-up (Python and the MDAnalysis
import, about half a second) included; "per frame" is the rate past start-up: the frames of
the long run less those of a one-frame run, over the difference of their wall times.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import warnings

# MDAnalysis's own deprecation and metadata warnings are no news here.
warnings.showwarning = lambda *_args, **_kwargs: None
try:
    import numpy as np
    import MDAnalysis as mda
except ImportError as e:
    sys.stderr.write(f"traj_speed: {e}; install the Debian packages python3-numpy "
                     "python3-mdanalysis\n")
    sys.exit(1)

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "examples", "ensemble.pdb")
N_ATOMS = 3341
BOX = 64.0


def topology_text():
    """The example's first model (its ATOM records) and water oxygens up to N_ATOMS atoms."""
    protein = []
    with open(EXAMPLE) as f:
        for line in f:
            if line.startswith("ENDMDL"):
                break
            if line.startswith("ATOM  "):
                protein.append(line.rstrip("\n"))
    lines = list(protein)
    rng = np.random.default_rng(3)
    for k in range(N_ATOMS - len(protein)):
        x, y, z = rng.uniform(-BOX / 2, BOX / 2, 3)
        lines.append("ATOM  %5d  OW  HOH W%4d    %8.3f%8.3f%8.3f  1.00  0.00      W    O"
                     % ((len(protein) + k + 1) % 100000, (k + 1) % 10000, x, y, z))
    return "\n".join(lines) + "\nEND\n"


def build(work, frames):
    top = os.path.join(work, "system.pdb")
    with open(top, "w") as f:
        f.write(topology_text())
    u = mda.Universe(top)
    assert u.atoms.n_atoms == N_ATOMS, u.atoms.n_atoms
    base = u.atoms.positions.astype(np.float64)
    rng = np.random.default_rng(7)
    dcd = os.path.join(work, "system.dcd")
    with mda.Writer(dcd, N_ATOMS) as w:
        for _ in range(frames):
            # A thermal jiggle, a drift, and every atom wrapped into the box: the chain is cut.
            pos = base + rng.normal(0.0, 0.3, base.shape) + rng.uniform(-BOX, BOX, 3)
            pos -= np.floor(pos / BOX) * BOX
            u.atoms.positions = pos
            u.dimensions = [BOX, BOX, BOX, 90.0, 90.0, 90.0]
            w.write(u.atoms)
    return top, dcd


def wall(cmd):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    t1 = time.perf_counter()
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        sys.exit(1)
    return t1 - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "tools", "segdrms-traj"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        top, dcd = build(work, args.frames)
        out = os.path.join(work, "out.pdb")
        print(f"{N_ATOMS} atoms, {args.frames} frames, DCD {os.path.getsize(dcd) / 2**20:.1f} MiB")
        print("%-36s %10s %12s %12s" % ("case", "wall_s", "whole_run/s", "per_frame/s"))
        cases = [("CA, made whole (default)", []),
                 ("CA, --no-whole", ["--no-whole"]),
                 ("all 3341 atoms, made whole", ["--select", "all"]),
                 ("all 3341 atoms, --no-whole", ["--select", "all", "--no-whole"])]
        for name, extra in cases:
            cmd = [args.tool, *extra, top, dcd, "-o", out]
            one = min(wall(cmd + ["--stop", "1"]) for _ in range(3))
            full = min(wall(cmd) for _ in range(3))
            per = (args.frames - 1) / (full - one) if full > one else float("inf")
            print("%-36s %10.3f %12.0f %12.0f" % (name, full, args.frames / full, per))


if __name__ == "__main__":
    main()
