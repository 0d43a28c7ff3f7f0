"""python3 -m segdrms: the inter-segment distance-RMS matrix of the frames of molecular-dynamics
trajectories (or of a PDB ensemble's models), one model per frame, written as a numpy array
(.npy), the tool's table (.tab) or comma-separated values (.csv).

usage: python3 -m segdrms [options] TOPOLOGY [TRAJECTORY...] -o OUT
"""
import argparse
import os
import signal
import sys
import time
import warnings

PROG = "segdrms"
FORMATS = (".npy", ".tab", ".csv")
PROGRESS_SECONDS = 0.1


def fail(message):
    sys.stderr.write(f"{PROG}: {message}\n")
    sys.exit(2)


def note(message):
    sys.stderr.write(f"{PROG}: {message}\n")


def reason(e):
    """The first line of an exception's message, for a one-line report."""
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    text = " ".join(str(e).split("\n")[0].split())
    return text or type(e).__name__


def interrupted(_number, _frame):
    raise KeyboardInterrupt


class Progress:
    """A bar on standard error when it is a terminal, redrawn at most every 0.1 s; update and
    close as tqdm's, so the frame reader drives it."""

    def __init__(self, total):
        self.total = total
        self.done = 0
        self.on = sys.stderr.isatty()
        self.last = 0.0

    def update(self, n=1):
        self.done += n
        now = time.monotonic()
        if self.on and (now - self.last >= PROGRESS_SECONDS or self.done == self.total):
            self.last = now
            width = 30
            filled = width * self.done // self.total
            sys.stderr.write(f"\r{PROG}: [{'#' * filled}{'.' * (width - filled)}] "
                             f"{self.done}/{self.total} frames")
            sys.stderr.flush()

    def close(self):
        if self.on:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self.on = False


def parse_arguments(version):
    parser = argparse.ArgumentParser(
        prog="python3 -m segdrms",
        description="Compute the inter-segment distance-RMS matrix of the frames of "
                    "molecular-dynamics trajectories, one model per frame (N is the number of "
                    "frames), with the segdrms engine. The selected atoms are the atom ordinals "
                    "1, 2, ... in topology order; with a periodic box each chain is made whole "
                    "as segdrms-traj makes it. OUT by its extension: .npy (the N x N float64 "
                    "array), .tab (the tool's table: N x N lines of 25 bytes), .csv (N rows of N "
                    "values, 17 significant digits). Reads every format MDAnalysis reads; "
                    "several trajectory files are read one after another; with none, the "
                    "frames are the topology file's own (the models of a PDB ensemble).")
    parser.add_argument("topology", help="topology (PSF, PDB, GRO, TPR, PRMTOP, ...)")
    parser.add_argument("trajectories", nargs="*", metavar="trajectory",
                        help="trajectory files (DCD, XTC, TRR, NetCDF, ...), in order")
    parser.add_argument("-o", "--output", required=True,
                        help="the file to write: NAME.npy, NAME.tab or NAME.csv")
    parser.add_argument("--select", default="protein and name CA",
                        help="MDAnalysis selection of the atoms (default: %(default)s)")
    parser.add_argument("--segments", default="1-132,149-164,199-214",
                        help="the segments as FIRST-LAST atom ordinals, comma-separated "
                             "(default: %(default)s, the tool's)")
    parser.add_argument("--start", type=int, default=None,
                        help="first frame (from 0, over all trajectory files; default 0)")
    parser.add_argument("--stop", type=int, default=None,
                        help="frame to stop before (default: after the last)")
    parser.add_argument("--step", type=int, default=None, help="take every STEP-th frame")
    parser.add_argument("--no-whole", action="store_true",
                        help="take coordinates as stored, also in a periodic box")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads for the matrix (default: SEGDRMS_THREADS, else the CPUs "
                             "this process may use)")
    parser.add_argument("--pdb-rounding", action="store_true",
                        help="round each coordinate to the PDB text segdrms-traj writes (%%8.3f) "
                             "first, so that the result equals segdrms-traj and segdrms run "
                             "one after the other, bit for bit")
    parser.add_argument("--version", action="version", version=f"{PROG} {version}")
    args = parser.parse_args()
    if args.step is not None and args.step < 1:
        parser.error("--step must be 1 or more")
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be 1 or more")
    if os.path.splitext(args.output)[1].lower() not in FORMATS:
        parser.error(f"-o {args.output}: the name must end in .npy, .tab or .csv")
    return args


def need_mdanalysis():
    try:
        import MDAnalysis
    except ImportError:
        sys.stderr.write(f"{PROG}: needs MDAnalysis (pip install MDAnalysis, or the Debian "
                         "package python3-mdanalysis)\n")
        sys.exit(1)
    return MDAnalysis


def open_universe(mda, topology, trajectories):
    for path in [topology, *trajectories]:
        try:
            with open(path, "rb"):
                pass
        except OSError as e:
            fail(f"{path}: {e.strerror}")
    try:
        u = mda.Universe(topology)
    except Exception as e:
        fail(f"{topology}: cannot read it as a topology: {reason(e)}")
    if trajectories:
        try:
            u.load_new(trajectories if len(trajectories) > 1 else trajectories[0])
        except Exception as e:
            bad, why = trajectories[0], e
            # Name the file at fault: the first one that does not load alone.
            for path in trajectories if len(trajectories) > 1 else []:
                try:
                    u.load_new(path)
                except Exception as each:
                    bad, why = path, each
                    break
            fail(f"{bad}: cannot read it as a trajectory: {reason(why)}")
    return u


def table_bytes(engine, m, threads, ext):
    """The matrix in the output's format, as bytes."""
    import io
    import numpy as np
    if ext == ".tab":
        return engine.edit_table(m, threads)
    buffer = io.BytesIO()
    if ext == ".npy":
        np.save(buffer, m)
    else:
        np.savetxt(buffer, m, fmt="%.17g", delimiter=",")
    return buffer.getbuffer()


def main():
    from . import __version__, _engine, _frames, _segment_array, _threads, matrix
    args = parse_arguments(__version__)
    try:
        runs = _segment_array(args.segments)
        need = int(runs.max())
    except ValueError as e:
        fail(f"--segments {args.segments}: {reason(e)}")
    threads = _threads(args.threads)

    # Writing into a pipe that closes ends the run quietly, as for other Unix tools.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # A run that is told to stop removes its temporary file, as on an interrupt.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    # MDAnalysis warns about deprecations and missing metadata on import and on reading; the
    # run says itself what matters, in one line each. The readers' compiled code prints some
    # failures through the interpreter's hooks besides raising; the exception alone is told.
    warnings.showwarning = lambda *_args, **_kwargs: None
    sys.excepthook = lambda *_args: None
    sys.unraisablehook = lambda _unraisable: None

    mda = need_mdanalysis()
    u = open_universe(mda, args.topology, args.trajectories)
    for path in [args.topology, *args.trajectories]:
        if os.path.exists(args.output) and os.path.samefile(path, args.output):
            fail(f"{args.output}: is an input file")
    try:
        atoms = u.select_atoms(args.select)
    except Exception as e:
        fail(f"selection {args.select!r}: {reason(e)}")
    if len(atoms) == 0:
        fail(f"selection {args.select!r} matches no atom of {args.topology}")
    if len(atoms) > need:
        note(f"the selection has {len(atoms)} atoms and the segments use ordinals up to "
             f"{need}, so atoms {need + 1}-{len(atoms)} are ignored")
    total = len(range(len(u.trajectory))[args.start:args.stop:args.step])
    progress = Progress(total)
    try:
        frames = _frames.universe_frames(u, atoms, need, args.start, args.stop, args.step,
                                         not args.no_whole, args.pdb_rounding,
                                         progress if total else False, warn=note)
    except KeyboardInterrupt:
        progress.close()
        fail("interrupted")
    except Exception as e:
        progress.close()
        fail(reason(e))
    n = len(frames.coords)
    try:
        m = matrix(frames.coords, runs, args.threads)
    except ValueError as e:
        # The coordinates have the shape the engine takes: what it refuses is the segments.
        fail(f"--segments {args.segments}: {reason(e)}")
    except MemoryError:
        fail(f"the {n} x {n} matrix: storage cannot be obtained")
    except KeyboardInterrupt:
        fail("interrupted")
    if not m.any():
        note(f"every entry is 0: the {n} frames have the same distances between the segments "
             "(or the selection gives none of their atoms)")

    ext = os.path.splitext(args.output)[1].lower()
    from ._output import Output
    try:
        out = Output(args.output)
    except OSError as e:
        fail(f"{args.output}: {e.strerror}")
    try:
        try:
            data = table_bytes(_engine, m, threads, ext)
            out.write(data)
            out.commit()
        except OSError as e:
            out.discard()
            fail(f"{args.output}: {reason(e)}")
        except MemoryError:
            out.discard()
            fail(f"{args.output}: storage cannot be obtained for the {n} x {n} table")
    except KeyboardInterrupt:
        out.discard()
        fail("interrupted")
    finally:
        # Whatever ends the run early, the temporary file does not stay behind.
        out.discard()

    if args.no_whole:
        how = "coordinates as stored (--no-whole)"
    elif frames.whole_frames == 0:
        how = "no frame has a usable periodic box: coordinates as stored"
    else:
        how = (f"chains made whole in {frames.whole_frames} frames with a box "
               f"({frames.moved_atoms} atom moves)")
    rounded = ", coordinates rounded as in PDB text" if args.pdb_rounding else ""
    note(f"{n} x {n} matrix of {n} frames of {frames.selected} atoms written to {args.output}; "
         f"{how}{rounded}")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # a failure that no check above foresaw is still one line
        fail(f"{type(e).__name__}: {reason(e)}")
