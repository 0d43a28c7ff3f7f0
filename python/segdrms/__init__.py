"""segdrms from Python: the inter-segment distance-RMS matrix of an ensemble, computed by the
same C++ engine as the segdrms tool (the same kernels, the same order of the sums, so the same
bits), on coordinates given as a numpy array, read from a PDB file or taken from the frames
of an MDAnalysis Universe; and the tool's table files read back.

    import segdrms
    m = segdrms.matrix(coords)                      # coords: (N, A, 3), m: (N, N) float64
    m = segdrms.matrix(coords, segments=[(1, 120), (131, 250)])
    m = segdrms.from_universe(universe)             # MDAnalysis: one model per frame

Failures: ValueError for an argument the engine cannot take (a shape, a segment, a count) or a
file whose content it refuses, TypeError for input that is not numbers, MemoryError when
storage cannot be obtained, and the OSError of the engine's own open (FileNotFoundError,
PermissionError, IsADirectoryError, ...) for a file that cannot be opened. The compiled engine
is imported when first needed: the scripts' modules (segdrms.traj, segdrms.plot) run without.
"""
import importlib
import numbers
import operator
import os

import numpy as np

from ._constants import BUILTIN_ATOMS, BUILTIN_SEGMENTS, MAX_MODELS

__all__ = ["matrix", "read_pdb", "read_table", "from_universe", "parse_segments",
           "BUILTIN_SEGMENTS", "BUILTIN_ATOMS", "__version__"]


class _Engine:
    """Stands for the compiled module segdrms._engine until it is first used, so that the
    package's pure-Python parts (segdrms-traj, segdrms-plot and their readers) run where it is
    not built. The first use imports it and puts the module itself in its place."""

    def __getattr__(self, name):
        try:
            engine = importlib.import_module(__name__ + "._engine")
        except ImportError as e:
            raise ImportError(f"segdrms._engine, the compiled engine, is not built or not "
                              f"installed beside {os.path.dirname(__file__)} ({e}); pip install "
                              "builds it", name=__name__ + "._engine") from None
        globals()["_engine"] = engine
        return getattr(engine, name)


if "_engine" not in globals():      # _constants imports the module where it is built
    _engine = _Engine()


def __getattr__(name):
    if name == "__version__":
        return _engine.__version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _threads(threads):
    """The engine's thread count: for None the tool's default (SEGDRMS_THREADS, else the CPUs
    this process may run on), else a whole number of at least 1."""
    if threads is None:
        return _engine.threads_from(os.environ.get("SEGDRMS_THREADS"))
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be a whole number, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be 1 or more (or None for the default), not {threads}")
    return min(int(threads), 1024)


def _kernel():
    """The kernel the engine runs: the one SEGDRMS_KERNEL names where the machine has it, as
    for the tool, otherwise the fastest."""
    return _engine.kernel_from(os.environ.get("SEGDRMS_KERNEL"))


def _ordinal(value, k, which):
    """An atom ordinal of segment k: a whole number (ValueError for another real number,
    TypeError for anything else)."""
    if not isinstance(value, (bool, np.bool_)):
        try:
            return operator.index(value)
        except TypeError:
            if isinstance(value, numbers.Real):
                raise ValueError(f"segment {k} ({which}): {value!r} is not a whole number") \
                    from None
    raise TypeError(f"segment {k} ({which}): {value!r} is not an atom ordinal")


def parse_segments(text):
    """Segments written as "first-last,first-last,..." (for instance "1-132,149-164,199-214")
    as a list of (first, last) pairs."""
    if not isinstance(text, str):
        raise TypeError(f"segments text must be a str, not {type(text).__name__}")
    runs = []
    for k, part in enumerate(text.split(","), 1):
        bounds = part.strip().split("-")
        if len(bounds) != 2 or not all(b.strip().isdigit() for b in bounds):
            raise ValueError(f"segment {k} ({part.strip()!r}) is not of the form FIRST-LAST, "
                             "e.g. 1-132")
        runs.append((int(bounds[0]), int(bounds[1])))
    return runs


def _segment_array(segments):
    """The segment runs as a (k, 2) int32 array; the engine checks their ranges."""
    if segments is None:
        segments = BUILTIN_SEGMENTS
    elif (isinstance(segments, np.ndarray) and segments.dtype == np.int32
          and segments.shape[1:] == (2,)):
        return segments     # already a table made here; the engine checks the ranges
    elif isinstance(segments, str):
        segments = parse_segments(segments)
    elif isinstance(segments, np.ndarray) and segments.ndim == 2 and segments.shape[1] == 2:
        segments = segments.tolist()
    try:
        runs = list(segments)
    except TypeError:
        raise TypeError("segments must be a sequence of (first, last) atom ordinals, not "
                        f"{type(segments).__name__}") from None
    table = []
    for k, run in enumerate(runs, 1):
        try:
            pair = list(run)
        except TypeError:
            raise TypeError(f"segment {k} must be a pair (first, last), not {run!r}") from None
        if len(pair) != 2:
            raise ValueError(f"segment {k} must be a pair (first, last), not {run!r}")
        first, last = (_ordinal(v, k, w) for v, w in zip(pair, ("first", "last")))
        for v in (first, last):
            if not -2**31 <= v < 2**31:
                raise ValueError(f"segment {k} ({first}-{last}) lies outside the atoms of a "
                                 "model")
        table.append((first, last))
    if len(table) < 2:
        raise ValueError("a segment table needs at least two segments")
    return np.array(table, dtype=np.int32).reshape(-1, 2)


def _coordinates(coords):
    """coords as a C-contiguous float64 (N, A, 3) array, converted at most once."""
    if isinstance(coords, np.ndarray):
        a = coords
    else:
        try:
            a = np.asarray(coords)
        except (ValueError, TypeError) as e:
            raise TypeError(f"coordinates must be an array of numbers: {e}") from None
    if a.dtype.kind == "c":
        raise ValueError("coordinates must be real numbers, not complex")
    if a.dtype.kind == "O":
        # Python objects: numbers only (numpy would make None a NaN).
        for v in a.flat:
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
                raise TypeError(f"coordinates must be numbers, not {type(v).__name__}")
    if a.dtype.kind not in "fiu":
        try:
            a = a.astype(np.float64)
        except (ValueError, TypeError):
            raise TypeError(f"coordinates must be numbers, not {a.dtype}") from None
    if a.ndim != 3 or a.shape[2] != 3:
        raise ValueError(f"coordinates must have the shape (N, A, 3), not {a.shape}")
    if a.shape[0] == 0:
        raise ValueError("there are no models (N = 0)")
    if a.shape[1] == 0:
        raise ValueError("the models have no atoms (A = 0)")
    return np.ascontiguousarray(a, dtype=np.float64)


def matrix(coords, segments=None, threads=None):
    """The (N, N) float64 matrix of the inter-segment distance-RMS deviations of N models.

    coords: (N, A, 3) coordinates in Å, any real dtype (converted once to C-contiguous
        float64). Entry (i, j) compares model i with model j: the root of the mean squared
        difference of their distances over every atom pair that joins two different segments.
    segments: a sequence of (first, last) atom ordinals counted from 1, both included, at
        least two, not overlapping (or a str "1-132,149-164,199-214"); default the tool's
        table, BUILTIN_SEGMENTS. Each entry is summed in the tool's order, so with the
        built-in table and coordinates read as the tool reads them (read_pdb) the values are
        the tool's, bit for bit.
    threads: threads to compute on; default as for the tool (SEGDRMS_THREADS, else the CPUs
        this process may run on). The result is the same for every count.

    The interpreter lock is released while the engine computes. Raises ValueError for a shape
    or a segment the engine cannot take, TypeError for input that is not numbers,
    MemoryError when storage cannot be obtained.
    """
    runs = _segment_array(segments)
    a = _coordinates(coords)
    return _engine.matrix(a, runs, _threads(threads), _kernel())


def _path(path):
    """The path as the engine takes it (str or bytes, any length), refused when it holds a NUL
    character, which no system path can."""
    name = os.fspath(path)
    if ("\0" if isinstance(name, str) else b"\0") in name:
        raise ValueError(f"{name!r}: a path cannot hold a NUL character")
    return name


def _named(e, path):
    """A ValueError of the engine's, naming the file when its message does not."""
    message = str(e)
    name = os.fsdecode(os.fspath(path))
    return ValueError(message if name in message else f"{name}: {message}")


def read_pdb(path, count=None, threads=None):
    """The CA coordinates of a multi-model PDB file exactly as the tool stores them: an
    (N, 214, 3) float64 array, model serial k in row k - 1, atom ordinal p of a model in
    column p - 1, 0.0 wherever the file gives no coordinate (a model with fewer CA records, a
    serial that does not occur). count: the serials 1..count; default up to the highest serial
    that holds a CA record (0 models for a file without one).

    Raises the OSError of opening the path, or ValueError with the tool's message for a record
    it refuses (as "Bad value during floating point read (in the coordinates of a CA record)").
    """
    if count is None:
        n = 0
    else:
        if isinstance(count, bool) or not isinstance(count, numbers.Integral):
            raise TypeError(f"count must be a whole number, not {type(count).__name__}")
        if not 1 <= count <= MAX_MODELS:
            raise ValueError(f"count must be 1 to {MAX_MODELS} (or None), not {count}")
        n = int(count)
    try:
        coords, _unstored, _unstored_count, _repeated, _repeated_count = _engine.read_pdb(
            _path(path), n, _threads(threads))
    except ValueError as e:
        raise _named(e, path) from None
    return coords


def read_table(path):
    """The values of a table file the tool wrote (N x N lines of 25 bytes) as an (N, N)
    float64 array, read by the engine: "NaN" is NaN, "Infinity" and "-Infinity" the
    infinities, and a field of asterisks (a value of 100000 or more, too wide for the field)
    +Infinity, as segdrms-plot reads it.

    Raises the OSError of opening the path, or ValueError naming the file for one that is no
    table (its size, or the first line in the wrong form).
    """
    try:
        return _engine.read_table(_path(path), _threads(None))
    except ValueError as e:
        raise _named(e, path) from None


def from_universe(universe, select="protein and name CA", segments=None, start=None, stop=None,
                  step=None, whole=True, pdb_rounding=False, threads=None, progress=False):
    """The matrix of the frames of an MDAnalysis Universe, one model per frame.

    select: the atoms, an MDAnalysis selection string (default "protein and name CA") or an
        AtomGroup; atom ordinal p is the p-th selected atom in topology order. When the
        segments need more atoms than are selected, the missing ordinals count as 0.0 in
        every frame, as the tool counts ordinals a model does not reach, with a
        UserWarning saying so.
    start, stop, step: the frames, as universe.trajectory[start:stop:step].
    whole: in a frame with a periodic box, each chain (consecutive selected atoms of one
        segment, chain ID and, when the topology has bonds, molecule) made whole by moving
        atoms by whole box vectors, exactly as segdrms-traj does; False takes the positions as
        stored.
    pdb_rounding: each coordinate first rounded to the text segdrms-traj writes ("%8.3f") and
        read back as the tool reads it, so that the matrix equals segdrms-traj's file run
        through the tool, bit for bit. Otherwise the positions at full precision (float64 of
        what the reader gives).
    threads: as for matrix. progress: a tqdm progress bar over the frames (tqdm is optional;
        without it a UserWarning says so and the frames are read without a bar).

    Raises ValueError for no frame in start/stop/step, an empty selection, or, with
    pdb_rounding, a coordinate that 8 PDB columns cannot hold.
    """
    from . import _frames
    runs = _segment_array(segments)
    frames = _frames.universe_frames(universe, select, int(runs.max()), start, stop, step, whole,
                                     pdb_rounding, progress)
    return matrix(frames.coords, runs, threads)
