"""python3 -m segdrms: the inter-segment distance-RMS matrix of the frames of molecular-dynamics
trajectories (or of a PDB or mmCIF ensemble's models), one model per frame, written as a numpy
array (.npy), an archive of the matrix with its frames (.npz), the tool's table (.tab) or
comma-separated values (.csv).

usage: python3 -m segdrms [options] TOPOLOGY [TRAJECTORY...] -o OUT
"""
import argparse
import os

PROG = "segdrms"


def parse_arguments(version):
    from ._command import add_frame_arguments
    from ._constants import BUILTIN_SEGMENTS_TEXT
    from ._matrix_files import FORMATS
    parser = argparse.ArgumentParser(
        prog="python3 -m segdrms",
        description="Compute the inter-segment distance-RMS matrix of the frames of "
                    "molecular-dynamics trajectories, one model per frame (N is the number of "
                    "frames), with the segdrms engine. The selected atoms are the atom ordinals "
                    "1, 2, ... in topology order (an atom given at alternate locations keeps "
                    "one: the blank one, else the first given); with a periodic box each chain "
                    "is made whole as segdrms-traj makes it. OUT by its extension: .npy (the "
                    "N x N array), .npz (numpy's archive: dist_matrix, the array; frames, each "
                    "model's frame index; times, each frame's time in ps, NaN where its file "
                    "records none; segments, the (first, last) ordinals), .tab (the tool's "
                    "table: N x N lines of 25 bytes), .csv (N rows of N values, 17 significant "
                    "digits, 9 with --float32). Reads every format MDAnalysis reads, mmCIF "
                    "topologies through gemmi, and any of them gzip-compressed; several "
                    "trajectory files are read one after another; with none, the frames are "
                    "the topology file's own (the models of a PDB ensemble).")
    add_frame_arguments(parser, "the file to write: NAME.npy, NAME.npz, NAME.tab or NAME.csv",
                        "MDAnalysis selection of the atoms (default: %(default)s)",
                        "take coordinates as stored, also in a periodic box")
    parser.add_argument("--segments", default=BUILTIN_SEGMENTS_TEXT,
                        help="the segments as FIRST-LAST atom ordinals, comma-separated "
                             "(default: %(default)s, the tool's)")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads for the matrix (default: SEGDRMS_THREADS, else the CPUs "
                             "this process may use)")
    parser.add_argument("--pdb-rounding", action="store_true",
                        help="round each coordinate to the PDB text segdrms-traj writes (%%8.3f) "
                             "first, so that the result equals segdrms-traj and segdrms run "
                             "one after the other, bit for bit")
    parser.add_argument("--float32", action="store_true",
                        help="store each entry as float32, rounded to nearest from the float64 "
                             "the engine computes (half the bytes; .npy, .npz, .csv)")
    parser.add_argument("--condensed", action="store_true",
                        help="store the entries i < j alone, as scipy's condensed vector "
                             "(squareform's, what scipy.cluster.hierarchy.linkage takes; "
                             "N(N-1)/2 values; .npy, .npz, and .csv one value a line)")
    parser.add_argument("--version", action="version", version=f"{PROG} {version}")
    args = parser.parse_args()
    if args.step is not None and args.step < 1:
        parser.error("--step must be 1 or more")
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be 1 or more")
    args.format = os.path.splitext(args.output)[1].lower()
    if args.format not in FORMATS:
        parser.error(f"-o {args.output}: the name must end in .npy, .npz, .tab or .csv")
    for option, given in (("--float32", args.float32), ("--condensed", args.condensed)):
        if given and args.format == ".tab":
            parser.error(f"{option} with -o {args.output}: a table holds every entry of the "
                         "square as the tool edits its float64 values; write .npy, .npz or "
                         ".csv")
    return args


def segment_runs(segments):
    from . import _segment_array
    from ._command import fail, reason
    try:
        return _segment_array(segments)
    except ValueError as e:
        fail(f"--segments {segments}: {reason(e)}")


def write_output(out, args, frames, runs, threads, bar):
    """Computes the matrix and writes it in the output's format; the matrix itself, or None
    when the engine wrote the table straight from the coordinates."""
    import numpy as np
    from . import _engine, _kernel
    from ._matrix_files import save_npz
    n = len(frames.coords)
    if args.format == ".tab":
        # The engine edits the table in row bands as it computes them, within the tool's
        # storage bound, and writes them into the output's file.
        out.file.flush()
        _engine.write_table(out.file.fileno(), threads, _kernel(), coords=frames.coords,
                            runs=runs, progress=bar)
        return None
    shape = (n * (n - 1) // 2,) if args.condensed else (n, n)
    dtype = np.float32 if args.float32 else np.float64
    if args.format == ".npy" and out.temp is not None:
        # Computed into a memory map of the temporary file: no copy of the matrix beside it.
        m = np.lib.format.open_memmap(out.temp, mode="w+", dtype=dtype, shape=shape)
        out.reserve(m.offset + m.nbytes)
    else:
        m = np.empty(shape, dtype)
    _engine.matrix(frames.coords, runs, threads, _kernel(), out=m, condensed=args.condensed,
                   progress=bar)
    if args.format == ".npy" and out.temp is not None:
        m.flush()
    elif args.format == ".npy":
        np.lib.format.write_array(out.file, m, allow_pickle=False)
    elif args.format == ".npz":
        save_npz(out.file, {"dist_matrix": m, "frames": np.asarray(frames.indices, np.int64),
                            "times": frames.times, "segments": runs})
    else:
        # Row by row, each value to as many digits as give it back.
        np.savetxt(out.file, m, fmt="%.9g" if args.float32 else "%.17g", delimiter=",")
    return m


def compute_and_write(closed):
    from . import __version__
    from ._command import fail, note, read_frames_of, reason
    args = parse_arguments(__version__)
    runs = segment_runs(args.segments)
    need_atoms = int(runs.max())
    reading = read_frames_of(args, pip=True)
    from . import _frames, _threads
    from ._output import Output
    from ._progress import Bar
    if len(reading.atoms) > need_atoms:
        note(f"the selection has {len(reading.atoms)} atoms and the segments use ordinals up to "
             f"{need_atoms}, so atoms {need_atoms + 1}-{len(reading.atoms)} are ignored")
    threads = _threads(args.threads)
    try:
        out = Output(args.output)
    except OSError as e:
        fail(f"{e.filename}: {e.strerror}")
    try:
        bar = Bar(PROG, len(reading.indices))
        try:
            frames = _frames.universe_frames(reading.universe, reading.atoms, need_atoms,
                                             args.start, args.stop, args.step,
                                             not args.no_whole, args.pdb_rounding, bar,
                                             warn=note, sources=reading.sources)
        except (_frames.InputError, ValueError) as e:
            fail(str(e))
        except Exception as e:
            fail(reason(e))
        n = len(frames.coords)
        bar = Bar(PROG, 1, "of the matrix", percent=True)
        try:
            m = write_output(out, args, frames, runs, threads, bar)
            bar.close()
            out.commit()
        except ValueError as e:
            # The coordinates have the shape the engine takes: what it refuses is the segments.
            fail(f"--segments {args.segments}: {reason(e)}")
        except MemoryError:
            fail(f"the {n} x {n} matrix: storage cannot be obtained")
        except OSError as e:
            fail(f"{args.output}: {reason(e)}")
    finally:
        # Whatever ends the run early (an interrupt too), the temporary file does not stay.
        bar.close()
        out.discard()
    if m is not None and not m.any():
        note(f"every entry is 0: the {n} frames have the same distances between the segments "
             "(or the selection gives none of their atoms)")
    if args.no_whole:
        how = "coordinates as stored (--no-whole)"
    elif frames.whole_frames == 0:
        how = "no frame has a usable periodic box: coordinates as stored"
    else:
        how = (f"chains made whole in {frames.whole_frames} frames with a box "
               f"({frames.moved_atoms} atom moves)")
    rounded = ", coordinates rounded as in PDB text" if args.pdb_rounding else ""
    what = "condensed " if args.condensed else ""
    note(f"{n} x {n} {what}matrix of {n} frames of {frames.selected} atoms written to "
         f"{args.output}; {how}{rounded}")


def main():
    from ._command import run, start
    closed = start(PROG)
    return run(lambda: compute_and_write(closed))


if __name__ == "__main__":
    raise SystemExit(main())
