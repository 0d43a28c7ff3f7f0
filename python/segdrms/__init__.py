"""segdrms from Python: the inter-segment distance-RMS matrix of an ensemble, computed by the
same C++ engine as the segdrms tool (the same kernels, the same order of the sums, so the same
bits), on coordinates given as a numpy array, read from a PDB file or taken from the frames
of an MDAnalysis trajectory; and the tool's table files read back.

    import segdrms
    m = segdrms.matrix(coords)                      # coords: (N, A, 3), m: (N, N) float64
    m = segdrms.matrix(coords, segments=[(1, 120), (131, 250)])
    r = segdrms.SegmentDRMS(u.select_atoms("name CA"),          # MDAnalysis: a frame a model
                            {"CORE": "resid 1-29 60-121 160-214", "LID": "resid 122-159"}).run()
    r.results.dist_matrix, r.results.frames, r.results.times

Failures: ValueError for an argument the engine cannot take (a shape, a segment, a count) or a
file whose content it refuses, TypeError for input that is not numbers, MemoryError when
storage cannot be obtained, and the OSError of the engine's own open (FileNotFoundError,
PermissionError, IsADirectoryError, ...) for a file that cannot be opened. The compiled engine
is imported when first needed: the scripts' modules (segdrms.traj, segdrms.plot) run without.
"""
import contextlib
import importlib
import numbers
import os

import numpy as np

from . import _segments
from ._constants import BUILTIN_ATOMS, BUILTIN_SEGMENTS, MAX_MODELS, MAX_THREADS

__all__ = ["matrix", "read_pdb", "read_table", "from_universe", "SegmentDRMS", "parse_segments",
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
    # The analysis object needs MDAnalysis, which the arrays alone do not.
    if name == "SegmentDRMS":
        from .analysis import SegmentDRMS
        return SegmentDRMS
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
    return min(int(threads), MAX_THREADS)


def _kernel():
    """The kernel the engine runs: the one SEGDRMS_KERNEL names where the machine has it, as
    for the tool, otherwise the fastest."""
    return _engine.kernel_from(os.environ.get("SEGDRMS_KERNEL"))


def parse_segments(text):
    """Segments written as "first-last,first-last,..." (for instance "1-132,149-164,199-214")
    as a list of (first, last) pairs."""
    return _segments.parse_segments(text)


def _segment_array(segments):
    """(first, last) ordinal pairs (or their text) as a (k, 2) int32 table, the tool's for
    None; the engine checks their ranges against the atoms."""
    return _segments.runs_table(segments)


def _coordinates(coords, what="coordinates"):
    """coords as a C-contiguous float64 (N, A, 3) array, converted at most once."""
    if np.ma.isMaskedArray(coords):
        if np.ma.getmaskarray(coords).any():
            raise ValueError(f"{what}: a masked array with masked entries (fill them or leave "
                             "those models out)")
        coords = np.ma.getdata(coords)
    if isinstance(coords, np.ndarray):
        a = coords
    else:
        try:
            a = np.asarray(coords)
        except (ValueError, TypeError) as e:
            raise TypeError(f"{what} must be an array of numbers: {e}") from None
    if a.dtype.kind == "c":
        raise ValueError(f"{what} must be real numbers, not complex")
    if a.dtype.kind in "mMSUV":
        # Times, text and records convert to floats in numpy, but they are no coordinates.
        raise TypeError(f"{what} must be numbers, not {a.dtype}")
    if a.dtype.kind == "O":
        # Python objects: numbers only (numpy would make None a NaN).
        for v in a.flat:
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
                raise TypeError(f"{what} must be numbers, not {type(v).__name__}")
    if a.dtype.kind not in "fiu":
        try:
            a = a.astype(np.float64)
        except (ValueError, TypeError):
            raise TypeError(f"{what} must be numbers, not {a.dtype}") from None
    if a.ndim != 3 or a.shape[2] != 3:
        raise ValueError(f"{what} must have the shape (N, A, 3), not {a.shape}")
    if a.shape[0] == 0:
        raise ValueError(f"{what}: there are no models (N = 0)")
    if a.shape[1] == 0:
        raise ValueError(f"{what}: the models have no atoms (A = 0)")
    return np.ascontiguousarray(a, dtype=np.float64)


def _result_dtype(dtype):
    try:
        d = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be numpy.float64 or numpy.float32, not {dtype!r}") from None
    if d not in (np.dtype(np.float64), np.dtype(np.float32)):
        raise ValueError(f"dtype must be numpy.float64 or numpy.float32, not {d}")
    return d


def _compute(coords, runs, threads, dtype, condensed, other, progress, pair_count=0):
    """The engine's matrix of coords (and other) with runs, into new arrays of dtype: the
    matrix and the pair_count matrices of the segment pairs. progress: False, True (a bar
    over the computation) or a callable progress(done, total)."""
    dtype = _result_dtype(dtype)
    n = len(coords)
    if other is not None:
        if condensed:
            raise ValueError("condensed=True is for the matrix of one set of models; the cross "
                             "matrix with other is (N, M)")
        shape = (n, len(other))
    elif condensed:
        shape = (n * (n - 1) // 2,)
    else:
        shape = (n, n)
    threads = _threads(threads)
    kernel = _kernel()
    out = np.empty(shape, dtype=dtype)
    pair_out = [np.empty(shape, dtype=dtype) for _ in range(pair_count)] or None
    with _progress_callback(progress) as callback:
        _engine.matrix(coords, runs, threads, kernel, out=out, condensed=condensed,
                       other=other, pair_out=pair_out, progress=callback)
    return out, pair_out or []


def matrix(coords, segments=None, threads=None, *, dtype=np.float64, condensed=False,
           other=None, progress=False):
    """The (N, N) matrix of the inter-segment distance-RMS deviations of N models.

    coords: (N, A, 3) coordinates in Å, any real dtype (converted once to C-contiguous
        float64); a masked array only without masked entries. Entry (i, j) compares model i
        with model j: the root of the mean squared difference of their distances over every
        atom pair that joins two different segments.
    segments: at least two disjoint segments, as a sequence whose items are each a
        (first, last) pair of atom ordinals counted from 1, both included, or a numpy array
        of 0-based atom positions (any atoms, in any order); or a dict {name: segment}; or
        the text "1-132,149-164,199-214"; a (k, 2) array is a table of (first, last) rows.
        Without segments, the tool's table, BUILTIN_SEGMENTS, for models of exactly 214
        atoms (any other count is refused). The atoms are gathered segment after segment
        in the order given, each segment's atoms in ascending order, and each entry is
        summed in the tool's order over the gathered atoms: so with the built-in table and
        coordinates read as the tool reads them (read_pdb) the values are the tool's, bit
        for bit.
    threads: threads to compute on; default as for the tool (SEGDRMS_THREADS, else the CPUs
        this process may run on). The result is the same for every count.
    dtype: numpy.float64, or numpy.float32 (each entry computed in float64 and stored
        rounded to nearest, half the bytes).
    condensed: True for scipy's condensed form (the entries i < j in row order, N(N-1)/2 of
        them, as scipy.spatial.distance.squareform and scipy.cluster.hierarchy.linkage take
        it), computed without the square beside it.
    other: (M, A, 3) coordinates of the same atoms: the (N, M) cross matrix, entry (i, j)
        model i of coords against model j of other, each entry bit for bit the one of the
        whole matrix of both sets stacked.
    progress: True for a bar on standard error over the computation, or a callable
        progress(done, total) called at most every 0.1 s with the engine's work done so far.

    The interpreter lock is released while the engine computes, and Ctrl-C stops it. Raises
    ValueError for a shape or a segment the engine cannot take, TypeError for input that is
    not numbers, MemoryError when storage cannot be obtained.
    """
    a = _coordinates(coords)
    b = None if other is None else _coordinates(other, "other")
    layout = _segments.resolve(segments, a.shape[1])
    if b is not None and b.shape[1] != a.shape[1]:
        raise ValueError(f"other has {b.shape[1]} atoms a model and coords {a.shape[1]}: a "
                         "cross matrix compares the same atoms")
    if layout.ranges is not None:
        runs = layout.ranges
    else:
        runs = layout.gathered_runs
        a = np.ascontiguousarray(a[:, layout.gathered])
        b = None if b is None else np.ascontiguousarray(b[:, layout.gathered])
    return _compute(a, runs, threads, dtype, condensed, b, progress)[0]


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
    that holds a CA record (0 models for a file without one). A UserWarning names the MODEL
    serials the file gives that are not stored (0, negative, beyond the count) and those that
    occur more than once (the later model overwrites the earlier one atom by atom).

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
        coords, unstored, unstored_count, repeated, repeated_count = _engine.read_pdb(
            _path(path), n, _threads(threads))
    except ValueError as e:
        raise _named(e, path) from None
    import warnings
    name = os.fsdecode(os.fspath(path))
    if unstored_count:
        stored = (f"the models stored are serials 1-{len(coords)}, in rows 0-{len(coords) - 1}"
                  if len(coords) else "no model is stored")
        warnings.warn(f"{name}: MODEL {_serials(unstored, unstored_count)} not stored: {stored}",
                      stacklevel=2)
    if repeated_count:
        warnings.warn(f"{name}: MODEL {_serials(repeated, repeated_count)} given more than "
                      "once: a later model of a serial overwrites the earlier one atom by atom",
                      stacklevel=2)
    return coords


def _serials(serials, records, shown=10):
    """The serials of the first MODEL records the engine noted, each once: "serial 0", or
    "serials 0, 5, 7 (40 MODEL records in all)" when they do not tell every record."""
    distinct = list(dict.fromkeys(serials))
    text = ", ".join(str(k) for k in distinct[:shown])
    more = f" ({records} MODEL records in all)" if records > len(distinct[:shown]) else ""
    return f"serial{'s' if len(distinct) > 1 else ''} {text}{more}"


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
    """The (N, N) matrix of the frames universe.trajectory[start:stop:step] of an MDAnalysis
    Universe, one model per frame: SegmentDRMS(atoms, segments, ...).run(start, stop,
    step).results.dist_matrix, for which see SegmentDRMS (frames, times, named segments, the
    matrix of each segment pair, a cross matrix against other frames).

    select: the atoms, an MDAnalysis selection string (default "protein and name CA") or an
        AtomGroup of this universe; atom ordinal p is the p-th atom of the AtomGroup (for a
        string, of the selection, in topology order).
    segments: as for SegmentDRMS: ordinal pairs, positions, selection strings or AtomGroups,
        or a dict of them; without them the tool's table, for a selection of exactly 214
        atoms only.
    whole, pdb_rounding, threads: as for SegmentDRMS. progress: True for MDAnalysis's bar
        over the frames and a bar over the computation.

    Raises ValueError for no frame in start/stop/step, an empty selection, atoms of another
    universe, segments that do not fit the atoms, or, with pdb_rounding, a coordinate that 8
    PDB columns cannot hold.
    """
    from .analysis import SegmentDRMS, select_atoms
    atoms = select_atoms(universe, select)
    analysis = SegmentDRMS(atoms, segments, whole=whole, pdb_rounding=pdb_rounding,
                           threads=threads)
    return analysis.run(start, stop, step, verbose=bool(progress)).results.dist_matrix


@contextlib.contextmanager
def _progress_callback(progress, what="matrix"):
    """The engine's progress(done, total) for progress: None for False, the caller's own
    callable, or for True a bar on standard error that closes when the computation ends."""
    if not progress:
        yield None
        return
    if callable(progress):
        yield progress
        return
    from ._progress import Bar
    bar = Bar("segdrms", 1, f"of the {what}", percent=True)
    try:
        yield bar
    finally:
        bar.close()

