#!/usr/bin/python3
"""Peak memory of python3 -m segdrms at N = 5000 frames of 214 CA atoms (a synthetic DCD and
its PDB topology): -o x.tab, which the engine writes in row bands straight from the
coordinates, against the tool's own bound at that N (64 MiB and 64 KiB a model) plus 100 MiB
for the interpreter and MDAnalysis; -o x.npy, its rows written by the engine in row bands after the
header, against the matrix's bytes plus 200 MiB; the tool itself on the same models beside them. Peaks are
the resident set from /usr/bin/time. Benchmark figures, not a test.

usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/python_memory.py
       [--frames N] [--tool build/release/segdrms]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np

ATOMS = 214
MIB = 1 << 20


def write_inputs(work, frames):
    """A CA-only topology and a DCD of random-walk frames."""
    warnings.simplefilter("ignore")
    import MDAnalysis as mda
    top = os.path.join(work, "top.pdb")
    with open(top, "w") as f:
        for k in range(ATOMS):
            f.write("ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n"
                    % (k + 1, k + 1, 3.8 * k, 0.0, 0.0))
        f.write("END\n")
    u = mda.Universe(top)
    rng = np.random.default_rng(7)
    base = np.cumsum(rng.normal(0.0, 2.2, (ATOMS, 3)), axis=0)
    dcd = os.path.join(work, "traj.dcd")
    with mda.Writer(dcd, ATOMS) as w:
        for _ in range(frames):
            u.atoms.positions = base + rng.normal(0.0, 0.8, (ATOMS, 3))
            w.write(u.atoms)
    # The same frames as the tool's input, for its own figure.
    pdb = os.path.join(work, "traj.pdb")
    subprocess.run([sys.executable, "-m", "segdrms.traj", top, dcd, "-o", pdb], check=True,
                   stderr=subprocess.DEVNULL)
    return top, dcd, pdb


def peak_kib(cmd):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed: {r.stderr.strip()}")
    return int(r.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=5000)
    parser.add_argument("--tool", default=os.path.join(os.path.dirname(__file__), os.pardir,
                                                       "build", "release", "segdrms"))
    args = parser.parse_args()
    n = args.frames
    with tempfile.TemporaryDirectory(prefix="segdrms-memory.") as work:
        top, dcd, pdb = write_inputs(work, n)
        tool = peak_kib([args.tool, pdb, os.path.join(work, "tool.tab"), str(n)]) / 1024
        # Rounded as segdrms-traj's PDB text is, so the table is the tool's own, byte for byte.
        tab = peak_kib([sys.executable, "-m", "segdrms", "--pdb-rounding", top, dcd,
                        "-o", os.path.join(work, "x.tab")]) / 1024
        npy = peak_kib([sys.executable, "-m", "segdrms", top, dcd,
                        "-o", os.path.join(work, "x.npy")]) / 1024
        same = open(os.path.join(work, "tool.tab"), "rb").read() == \
            open(os.path.join(work, "x.tab"), "rb").read()
    tool_bound = (64 * MIB + n * 64 * 1024) / MIB
    tab_bound = tool_bound + 100
    npy_bound = n * n * 8 / MIB + 200
    print(f"python3 -m segdrms, N = {n} frames of {ATOMS} atoms "
          f"({os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}); peak resident set:")
    print(f"  the tool itself           {tool:7.0f} MiB  (its bound {tool_bound:.0f} MiB)")
    for name, peak, bound in (("-o x.tab", tab, tab_bound), ("-o x.npy", npy, npy_bound)):
        print(f"  {name:<24s}  {peak:7.0f} MiB  (target <= {bound:.0f} MiB: "
              f"{'holds' if peak <= bound else 'does not hold'})")
    print(f"  the .tab equals the tool's table: {'yes' if same else 'NO'}")


if __name__ == "__main__":
    main()
