"""segdrms on a Dask cluster: the (N, N) matrix as a dask array of tiles, each tile a task that
calls the engine (so each entry has the bits segdrms.matrix gives), frames read on the workers,
and stores written tile by tile that a stopped run resumes.

    from dask.distributed import Client
    from segdrms import distributed
    client = Client("tcp://scheduler:8786")
    coords = distributed.frames("top.psf", ["traj.dcd"], block=1000)
    m = distributed.matrix(coords, block=1000)
    distributed.to_zarr(m, "m.zarr")            # or to_npy(m, "m.npy"); m.compute() gathers
"""
import math
import numbers
import operator
import os
import threading
import warnings

import numpy as np

try:
    import dask
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph
except ImportError as e:     # the package itself needs only numpy
    raise ImportError("segdrms.distributed needs Dask: pip install 'segdrms[distributed]', or "
                      "the Debian packages python3-dask python3-distributed python3-zarr") from e

from . import _coordinates, _engine, _segment_array, _threads, _tile_store

__all__ = ["matrix", "frames", "to_zarr", "to_npy", "default_block", "pair_count"]

# A tile of about 4e9 terms takes some 0.2 s on one engine thread: far more than the few
# milliseconds Dask spends on a task, and small enough to spread over many workers.
TILE_TERMS = 4e9
# The storage of one tile's task: the distance tables of its two chunks of frames and the
# tile itself, 8 bytes an entry.
TILE_BYTES = 512 * 2**20
# Frames read by one task when frames() is given no block.
READ_FRAMES = 1000


def pair_count(segments=None):
    """The atom pairs that join two different segments (4480 for the tool's table)."""
    runs = _segment_array(segments)
    sizes = [int(last) - int(first) + 1 for first, last in runs]
    return (sum(sizes) ** 2 - sum(s * s for s in sizes)) // 2


def default_block(n, pairs):
    """The frames a tile spans when none is given: about TILE_TERMS terms a tile
    (sqrt(4e9 / pairs): 945 frames for 4480 pairs, 252 for 62,500), fewer when the tile's task
    would need more than TILE_BYTES (2 * block * pairs * 8 + block^2 * 8 bytes), at most n;
    then evened out so that the ceil(n / block) chunks differ by at most one frame."""
    by_terms = math.sqrt(TILE_TERMS / max(pairs, 1))
    by_bytes = math.sqrt(pairs * pairs + TILE_BYTES / 8) - pairs
    block = max(1, min(n, int(by_terms), int(by_bytes)))
    chunks = -(-n // block)
    return -(-n // chunks)


def _whole_number(value, what, low=1):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be a whole number, not {type(value).__name__}")
    if value < low:
        raise ValueError(f"{what} must be {low} or more, not {value}")
    return int(value)


def _dtype(dtype):
    d = np.dtype(dtype)
    if d not in (np.float64, np.float32):
        raise ValueError(f"dtype must be float64 or float32, not {d}")
    return d


def _kernel():
    # Chosen where the tile is computed: the hosts of a cluster may differ, and every kernel
    # gives the same bits.
    return _engine.kernel_from(os.environ.get("SEGDRMS_KERNEL"))


def _square_tile(a, runs, threads, dtype):
    """Task: the square of one chunk of frames (a tile on the diagonal)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    out = np.empty((len(a), len(a)), dtype=dtype)
    return _engine.matrix(a, runs, threads, _kernel(), out=out)


def _cross_tile(a, b, runs, threads, dtype):
    """Task: the frames of chunk a against those of chunk b (a tile above the diagonal)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    out = np.empty((len(a), len(b)), dtype=dtype)
    return _engine.matrix(a, runs, threads, _kernel(), out=out, other=b)


class Tiles:
    """What a distributed matrix is made of, kept on the array as m.tiles: its size, block,
    dtype, segments and the name of its graph (which the coordinates, segments, block and
    dtype determine, so a store knows whether it holds this matrix), and, for frames read by
    frames(), their indices and times."""

    def __init__(self, name, n, block, dtype, runs, frame_indices=None, times=None):
        self.name, self.n, self.block, self.dtype = name, n, block, dtype
        self.runs = runs
        self.count = -(-n // block)
        self.frame_indices, self.times = frame_indices, times

    def record(self):
        return {"matrix": self.name, "n": self.n, "block": self.block,
                "dtype": self.dtype.name, "segments": self.runs.tolist()}


def _coordinate_chunks(coords, block, pairs, client):
    """coords as chunks of block frames (default_block for None): (graph, name of the chunks,
    N, A, block). A numpy array's chunks travel in the graph, or are scattered to every worker
    of client."""
    if isinstance(coords, da.Array):
        if coords.ndim != 3 or coords.shape[2] != 3:
            raise ValueError(f"coordinates must have the shape (N, A, 3), not {coords.shape}")
        if any(math.isnan(c) for c in coords.shape):
            raise ValueError("coordinates of unknown length: compute their chunk sizes first "
                             "(compute_chunk_sizes())")
        if coords.dtype.kind not in "fiu":
            raise TypeError(f"coordinates must be real numbers, not {coords.dtype}")
        n, atoms = coords.shape[:2]
        if n == 0 or atoms == 0:
            raise ValueError("there are no models (N = 0)" if n == 0 else
                             "the models have no atoms (A = 0)")
        block = default_block(n, pairs) if block is None else min(block, n)
        target = (_chunk_sizes(n, block), (atoms,), (3,))
        if coords.chunks != target:
            coords = coords.rechunk(target)
        return coords.dask, coords.name, n, atoms, block
    a = _coordinates(coords)
    n, atoms = a.shape[:2]
    block = default_block(n, pairs) if block is None else min(block, n)
    pieces = [a[k:k + block] for k in range(0, n, block)]
    name = "segdrms-coords-" + tokenize(a, block)
    if client is not None:
        # Every worker holds every chunk: a worker lost takes no coordinates with it.
        pieces = client.scatter(pieces, broadcast=True, hash=True)
    layer = {(name, k, 0, 0): piece for k, piece in enumerate(pieces)}
    return HighLevelGraph.from_collections(name, layer, []), name, n, atoms, block


def _chunk_sizes(n, block):
    return tuple(min(block, n - k) for k in range(0, n, block))


def matrix(coords, segments=None, *, block=None, dtype="float64", client=None,
           threads_per_task=1):
    """The (N, N) matrix of segdrms.matrix as a dask array whose chunks are tiles of block x
    block frames. Only the tiles on and above the diagonal are computed, each a task that
    calls the engine (threads_per_task threads, the interpreter lock released): the square of
    a chunk of frames on the diagonal, one chunk against another above it; each tile below
    is the transpose of its mirror, not computed again. Every entry has the bits
    segdrms.matrix gives (float32: each rounded to nearest).

    coords: an (N, A, 3) numpy array (its chunks of frames travel in the graph, or with client
        are scattered to every worker), or a dask array (rechunked by frames to block, e.g.
        frames()). segments: as for segdrms.matrix.
    block: frames a tile spans; default default_block(N, pairs): about 4e9 terms (0.2 s on one
        thread) a tile, within 512 MB a task, the chunks evened out. A task holds
        2 * block * pairs * 8 + block^2 * 8 bytes.
    dtype: float64 or float32. Nothing is computed until the array is: m.compute() gathers
    the N^2 entries; to_zarr and to_npy store them tile by tile, on the workers.
    """
    runs = _segment_array(segments)
    dtype = _dtype(dtype)
    threads = _threads(_whole_number(threads_per_task, "threads_per_task"))
    if block is not None:
        block = _whole_number(block, "block")
    graph, cname, n, atoms, block = _coordinate_chunks(coords, block, pair_count(runs), client)
    # The engine checks the segments against the atoms here, at once, not in a task later.
    _engine.matrix(np.zeros((1, atoms, 3)), runs, 1, _kernel())

    name = "segdrms-matrix-" + tokenize(cname, runs.tobytes(), block, dtype.str)
    count = -(-n // block)
    layer = {}
    for i in range(count):
        layer[(name, i, i)] = (_square_tile, (cname, i, 0, 0), runs, threads, dtype.str)
        for j in range(i + 1, count):
            layer[(name, i, j)] = (_cross_tile, (cname, i, 0, 0), (cname, j, 0, 0), runs,
                                   threads, dtype.str)
            layer[(name, j, i)] = (np.transpose, (name, i, j))
    dependencies = {name: {cname}}
    layers = {name: layer}
    if isinstance(graph, HighLevelGraph):
        layers.update(graph.layers)
        dependencies.update(graph.dependencies)
    else:
        layers[cname] = graph
        dependencies[cname] = set()
    sizes = _chunk_sizes(n, block)
    m = da.Array(HighLevelGraph(layers, dependencies), name, chunks=(sizes, sizes),
                 dtype=dtype, meta=np.empty((0, 0), dtype=dtype))
    m.tiles = Tiles(name, n, block, dtype, runs, getattr(coords, "frame_indices", None),
                    getattr(coords, "times", None))
    return m


# Frames read on the workers.

_opened = threading.local()


def _files(topology, trajectories):
    """The paths as every worker opens them (absolute), and what identifies their content
    (size and modification time), which names the frames' graph."""
    paths = [os.path.abspath(os.fspath(p)) for p in [topology, *trajectories]]
    stats = []
    for path in paths:
        st = os.stat(path)
        stats.append((st.st_size, st.st_mtime_ns))
    return paths, stats


def _universe(topology, trajectories):
    """An MDAnalysis Universe of the files, opened once a thread and kept while the same files
    are read (a Universe is not to be shared between threads)."""
    key = (topology, tuple(trajectories))
    if getattr(_opened, "key", None) != key:
        import MDAnalysis as mda
        u = mda.Universe(topology)
        if trajectories:
            u.load_new(list(trajectories) if len(trajectories) > 1 else trajectories[0])
        _opened.key, _opened.universe = key, u
    return _opened.universe


class _FrameTimes:
    """Told after each frame the reader took (the reader's progress hook): keeps its time in
    ps, NaN when its file records none (a PDB ensemble: MDAnalysis counts 1 ps a frame)."""

    def __init__(self, trajectory):
        self.trajectory = trajectory
        self.times = []

    def update(self, n=1):
        ts = self.trajectory.ts
        timed = "time" in ts.data or "dt" in ts.data
        self.times.extend([float(ts.time) if timed else math.nan] * n)

    def close(self):
        pass


def _read_frames(paths, select, need, whole, pdb_rounding, frames_range):
    """Task: the frames frames_range (a range over the trajectory) of the selected atoms, read
    on the worker by the package's frame reader; returns (coords, times)."""
    from . import _frames
    u = _universe(paths[0], paths[1:])
    step = frames_range.step
    stop = frames_range.stop if frames_range.stop >= 0 else None
    times = _FrameTimes(u.trajectory)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        read = _frames.universe_frames(u, select, need, frames_range.start, stop, step, whole,
                                       pdb_rounding, times, warn=lambda _message: None)
    return read.coords, np.array(times.times, dtype=np.float64)


def frames(topology, trajectories=(), select="protein and name CA", *, whole=True, start=None,
           stop=None, step=None, block=None, atoms=None, pdb_rounding=False):
    """The frames universe.trajectory[start:stop:step] of the selected atoms as an (N, A, 3)
    float64 dask array chunked by frames (block a chunk, default 1000), each chunk a task that
    opens its own Universe on the worker and reads its frames with the package's frame reader
    (chains made whole as from_universe makes them; pdb_rounding as there): the trajectory
    never passes through the client, which opens the files only to count frames and atoms.

    The paths must name the same files on every worker (made absolute here). A = atoms, default
    the atoms selected; more counts the ordinals beyond the selection as 0.0 in every frame,
    with a UserWarning, as from_universe does when the segments need them.

    The array carries two attributes: frame_indices, the (N,) numpy array of the frames'
    indices over all trajectory files (from 0), and times, an (N,) dask array of their times in
    ps (NaN where the file records none), read with the coordinates.
    """
    import MDAnalysis as mda
    if isinstance(trajectories, (str, os.PathLike)):
        trajectories = [trajectories]
    paths, stats = _files(topology, list(trajectories))
    u = mda.Universe(paths[0])
    if len(paths) > 1:
        u.load_new(paths[1:] if len(paths) > 2 else paths[1])
    if not isinstance(select, str):
        raise TypeError("select must be a selection string: each worker selects in its own "
                        "Universe")
    selected = len(u.select_atoms(select))
    if selected == 0:
        raise ValueError(f"selection {select!r} matches no atom")
    indices = range(len(u.trajectory))[start:stop:step]
    if len(indices) == 0:
        raise ValueError(f"no frame in start/stop/step (the trajectory has {len(u.trajectory)})")
    need = selected if atoms is None else _whole_number(atoms, "atoms")
    if need > selected:
        warnings.warn(f"the selection has {selected} atoms; ordinals {selected + 1}-{need} "
                      "count as 0.0", stacklevel=2)
    block = READ_FRAMES if block is None else _whole_number(block, "block")
    block = min(block, len(indices))
    token = tokenize(paths, stats, select, need, bool(whole), bool(pdb_rounding),
                     (indices.start, indices.stop, indices.step), block)
    read, cname, tname = (f"segdrms-{what}-{token}" for what in ("read", "frames", "times"))
    reads, coords_layer, times_layer = {}, {}, {}
    for k, first in enumerate(range(0, len(indices), block)):
        reads[(read, k)] = (_read_frames, paths, select, need, bool(whole), bool(pdb_rounding),
                            indices[first:first + block])
        coords_layer[(cname, k, 0, 0)] = (operator.getitem, (read, k), 0)
        times_layer[(tname, k)] = (operator.getitem, (read, k), 1)
    sizes = _chunk_sizes(len(indices), block)
    deps = {read: set(), cname: {read}, tname: {read}}
    coords = da.Array(HighLevelGraph({read: reads, cname: coords_layer}, {
        read: deps[read], cname: deps[cname]}), cname, chunks=(sizes, (need,), (3,)),
        dtype=np.float64, meta=np.empty((0, 0, 0)))
    coords.frame_indices = np.array(indices, dtype=np.int64)
    coords.times = da.Array(HighLevelGraph({read: reads, tname: times_layer}, {
        read: deps[read], tname: deps[tname]}), tname, chunks=(sizes,), dtype=np.float64,
        meta=np.empty((0,)))
    return coords


# Stores.

def _finish(store, attrs, _stored, times):
    """Task, after every tile is stored: the times and the mark of a complete store in its
    attributes, then the store made final (a .npy renamed over its path)."""
    if times is not None:
        attrs = dict(attrs, times=[None if math.isnan(t) else t
                                   for t in np.concatenate(times).tolist()])
    store.set_attrs(dict(attrs, complete=True))
    return store.finish()


class StoreRun:
    """A store's graph: the tiles still to be stored (missing), those of them the engine
    computes (computed: the missing tiles on and above the diagonal), and delayed, whose
    compute stores them and returns the store (the zarr array, or the .npy path)."""

    def __init__(self, delayed, missing, computed, total):
        self.delayed, self.missing, self.computed, self.total = delayed, missing, computed, total

    def compute(self, **kwargs):
        return self.delayed.compute(**kwargs)


def store_run(m, where, *, resume=False, attrs=None):
    """The StoreRun that writes m (a matrix of this module) into where: a path ending in .npy
    (a .npy file), else a zarr store (path or store object). With resume, the tiles already
    stored (each marked only once written whole) are kept, and only the others computed; a
    tile below the diagonal whose mirror is stored is that one read back and transposed."""
    from dask.delayed import Delayed
    tiles = getattr(m, "tiles", None)
    if not isinstance(tiles, Tiles) or m.name != tiles.name:
        raise TypeError("the matrix must be one that segdrms.distributed.matrix made")
    store = _tile_store.open_tiles(where, tiles, resume)
    earlier = store.attrs() if resume else {}
    first = {"segments": tiles.runs.tolist(), "complete": False}
    if tiles.frame_indices is not None:
        first["frames"] = tiles.frame_indices.tolist()
    first.update(attrs or {})
    store.set_attrs(first)
    name = "segdrms-store-" + tokenize(tiles.name, where, resume)
    stored = {(i, j) for i in range(tiles.count) for j in range(tiles.count)
              if resume and store.stored(i, j)}
    layer = {}
    computed = 0
    for i in range(tiles.count):
        for j in range(tiles.count):
            if (i, j) in stored:
                continue
            if i > j and (j, i) in stored:
                layer[(name, i, j)] = (_tile_store.put_stored_transpose, store, i, j)
            else:
                layer[(name, i, j)] = (_tile_store.put_tile, store, i, j, (tiles.name, i, j))
                computed += i <= j
    keys = list(layer)
    times = None
    deps = [m]
    if tiles.times is not None and not (earlier.get("complete") and "times" in earlier):
        times = tiles.times.__dask_keys__()
        deps.append(tiles.times)
    layer[name] = (_finish, store, first, (_tile_store.count, *keys), times)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=deps)
    return StoreRun(Delayed(name, graph), len(keys), computed, tiles.count ** 2)


def to_zarr(m, store, *, resume=False, attrs=None, compute=True):
    """Stores m as the (N, N) zarr array at the root of store (a path or a zarr store), chunks
    = tiles, in m's dtype; its .attrs hold "segments", for frames() coordinates "frames" and
    "times", "complete" once every tile is stored, and attrs. A directory that holds no zarr
    array is not replaced. resume: keep the tiles already stored (the store must have been
    made for the same matrix: same coordinates, segments, block and dtype) and compute only
    the others. Computed with Dask's current scheduler (the Client made last, if any); returns
    the zarr array, or with compute=False the StoreRun to compute."""
    run = store_run(m, store, resume=resume, attrs=attrs)
    return run.compute() if compute else run


def to_npy(m, path, *, resume=False, compute=True):
    """Stores m as a .npy file written by tiles through a memory map on the workers, which must
    share the file system; the work goes to PATH.part/ and is renamed over PATH when complete.
    resume as for to_zarr. Returns the path, or with compute=False the StoreRun."""
    if not os.fspath(path).lower().endswith(".npy"):
        raise ValueError(f"{os.fspath(path)}: a .npy file's name ends in .npy")
    run = store_run(m, path, resume=resume)
    return run.compute() if compute else run
