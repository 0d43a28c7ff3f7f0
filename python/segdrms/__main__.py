"""python3 -m segdrms: the inter-segment distance-RMS matrix of the frames of molecular-dynamics
trajectories (or of a PDB or mmCIF ensemble's models), one model per frame, written as a numpy
array (.npy), an archive of the matrix with its frames (.npz), the tool's table (.tab) or
comma-separated values (.csv); or by tiles on a Dask cluster (--scheduler, --workers), stored
tile by tile into a zarr array (.zarr) or a .npy file (segdrms.distributed).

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
    parser.add_argument("--segments", default=None,
                        help="the segments as FIRST-LAST atom ordinals, comma-separated "
                             f"(default: {BUILTIN_SEGMENTS_TEXT}, the tool's, for a selection "
                             "of exactly 214 atoms)")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads for the matrix (default: SEGDRMS_THREADS, else the CPUs "
                             "this process may use)")
    parser.add_argument("--pdb-rounding", action="store_true",
                        help="round each coordinate to the PDB text segdrms-traj writes (%%8.3f) "
                             "first, so that the result equals segdrms-traj and segdrms run "
                             "one after the other, bit for bit")
    parser.add_argument("--float32", action="store_true",
                        help="store each entry as float32, rounded to nearest from the float64 "
                             "the engine computes (half the bytes; .npy, .npz, .csv, .zarr)")
    parser.add_argument("--condensed", action="store_true",
                        help="store the entries i < j alone, as scipy's condensed vector "
                             "(squareform's, what scipy.cluster.hierarchy.linkage takes; "
                             "N(N-1)/2 values; .npy, .npz, and .csv one value a line)")
    add_cluster_arguments(parser)
    parser.add_argument("--version", action="version", version=f"{PROG} {version}")
    args = parser.parse_args()
    if args.step is not None and args.step < 1:
        parser.error("--step must be 1 or more")
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be 1 or more")
    args.format = os.path.splitext(args.output.rstrip("/"))[1].lower()
    args.tiles = bool(args.scheduler or args.workers is not None or args.block is not None
                      or args.resume or args.format == ".zarr")
    if args.tiles:
        check_cluster_arguments(parser, args)
    elif args.format not in FORMATS:
        parser.error(f"-o {args.output}: the name must end in .npy, .npz, .tab or .csv")
    for option, given in (("--float32", args.float32), ("--condensed", args.condensed)):
        if given and args.format == ".tab":
            parser.error(f"{option} with -o {args.output}: a table holds every entry of the "
                         "square as the tool edits its float64 values; write .npy, .npz or "
                         ".csv")
    return args


def add_cluster_arguments(parser):
    group = parser.add_argument_group(
        "on a Dask cluster",
        "With any of these, or with -o NAME.zarr, the matrix is computed by Dask in tiles of "
        "BLOCK x BLOCK frames and stored tile by tile into NAME.zarr (a zarr array, chunks = "
        "tiles; frames, times and segments in its attributes) or NAME.npy; the workers read the "
        "frames themselves, so they must see the files under the same paths. Without "
        "--scheduler or --workers the tiles are computed on this machine's threads (--threads); "
        "with them --threads is each tile's engine threads (default 1).")
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="the address of a running Dask scheduler (e.g. tcp://host:8786)")
    group.add_argument("--workers", type=int, metavar="K",
                       help="start a cluster of K worker processes on this machine for the run")
    group.add_argument("--block", type=int, metavar="BLOCK",
                       help="frames a tile spans (default: about 4e9 atom-pair terms a tile; "
                            "a tile's task holds 2 x BLOCK x pairs x 8 + BLOCK^2 x 8 bytes)")
    group.add_argument("--resume", action="store_true",
                       help="keep the tiles an earlier run with the same arguments stored in "
                            "OUT and compute only the others")


def check_cluster_arguments(parser, args):
    for option, value in (("--workers", args.workers), ("--block", args.block)):
        if value is not None and value < 1:
            parser.error(f"{option} must be 1 or more")
    if args.scheduler and args.workers is not None:
        parser.error("--scheduler and --workers: give one (a running cluster, or one started "
                     "for the run)")
    if args.format not in (".zarr", ".npy"):
        parser.error(f"-o {args.output}: a run by tiles (--scheduler, --workers, --block, "
                     "--resume) writes NAME.zarr or NAME.npy")
    if args.condensed:
        parser.error("--condensed: a run by tiles stores the whole square (.zarr, .npy)")


def segment_runs(segments):
    from . import _segment_array
    from ._command import fail, reason
    try:
        return _segment_array(segments)
    except ValueError as e:
        fail(f"--segments {segments}: {reason(e)}")


class ZeroCheck:
    """The values a .npy file holds after its header, read back a piece at a time (from the
    page cache the engine just wrote them through) to tell whether every entry is 0."""
    PIECE = 1 << 24

    def __init__(self, path, offset, dtype):
        self.path, self.offset, self.dtype = path, offset, dtype

    def any(self):
        import numpy as np
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            while piece := f.read(self.PIECE):
                if np.frombuffer(piece, self.dtype).any():
                    return True
        return False


def write_output(out, args, frames, runs, threads, bar):
    """Computes the matrix and writes it in the output's format; the matrix itself (or, for a
    .npy file, what reads its values back), or None when the engine wrote a table or a .npy
    into a pipe or a device straight from the coordinates."""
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
    if args.format == ".npy":
        # The header, then the rows as the engine computes them, in row bands within the
        # tool's storage bound: nothing of the matrix's size is held here.
        np.lib.format.write_array_header_1_0(out.file, {
            "descr": np.lib.format.dtype_to_descr(np.dtype(dtype)), "fortran_order": False,
            "shape": shape})
        out.file.flush()
        start = out.file.tell()
        _engine.write_values(out.file.fileno(), threads, _kernel(), frames.coords, runs,
                             single=args.float32, condensed=args.condensed, progress=bar)
        # Read back once the file is in its place (a pipe or a device cannot be).
        return None if out.temp is None else ZeroCheck(out.target, start, dtype)

    m = np.empty(shape, dtype)
    _engine.matrix(frames.coords, runs, threads, _kernel(), out=m, condensed=args.condensed,
                   progress=bar)
    if args.format == ".npz":
        save_npz(out.file, {"dist_matrix": m, "frames": np.asarray(frames.indices, np.int64),
                            "times": frames.times, "segments": runs})
    else:
        # Row by row, each value to as many digits as give it back.
        np.savetxt(out.file, m, fmt="%.9g" if args.float32 else "%.17g", delimiter=",")
    return m


def compute_and_write(closed):
    from . import __version__
    from ._command import fail, note, read_frames_of, reason
    from ._constants import BUILTIN_ATOMS, BUILTIN_SEGMENTS_TEXT
    args = parse_arguments(__version__)
    if args.tiles:
        from ._command import need
        need("distributed", "python3-distributed", pip="'segdrms[distributed]'")
        if args.format == ".zarr":
            need("zarr", "python3-zarr", pip="'segdrms[distributed]'")
    runs = segment_runs(args.segments if args.segments is not None else BUILTIN_SEGMENTS_TEXT)
    need_atoms = int(runs.max())
    reading = read_frames_of(args, pip=True)
    from . import _frames, _threads
    from ._output import Output
    from ._progress import Bar
    # No layout is taken on trust: the tool's applies to its 214 atoms alone, and segments
    # never reach past the selection (ordinals that are not there are no atoms to compare).
    selected = len(reading.atoms)
    if args.segments is None and selected != BUILTIN_ATOMS:
        fail(f"selection {args.select!r}: {selected} atoms, and the tool's segments "
             f"({BUILTIN_SEGMENTS_TEXT}) are for {BUILTIN_ATOMS}: give yours, e.g. "
             f"--segments 1-{selected // 2},{selected // 2 + 1}-{selected}")
    if need_atoms > selected:
        fail(f"--segments {args.segments}: ordinals up to {need_atoms}, and the selection "
             f"{args.select!r} has {selected} atoms")
    if selected > need_atoms:
        note(f"the selection has {selected} atoms and the segments use ordinals up to "
             f"{need_atoms}, so atoms {need_atoms + 1}-{selected} are in no segment")
    if args.tiles:
        from .distributed import command
        return command(args, reading, runs)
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
            fail(f"--segments {args.segments or BUILTIN_SEGMENTS_TEXT}: {reason(e)}")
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
