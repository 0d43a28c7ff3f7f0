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
import contextlib
import logging
import math
import numbers
import operator
import os
import sys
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

from . import _coordinates, _engine, _segments, _threads, _tile_store
from ._constants import BUILTIN_ATOMS

__all__ = ["matrix", "frames", "to_zarr", "to_npy", "default_block", "pair_count"]

# A tile of about 1e10 terms takes 0.5 to 2 s on one engine thread (AVX-512 to AVX2): far
# more than the few milliseconds Dask spends on a task, and small enough to spread widely.
# Smaller tiles of many pairs run the engine's cross matrix measurably slower a term (its
# tables, twice a square's, stream from memory): 250 frames of 62,500 pairs took 1.19 x one
# process on one worker, 400 frames 1.06.
TILE_TERMS = 1e10
# The storage of one tile's task: the distance tables of its two chunks of frames and the
# tile itself, 8 bytes an entry.
TILE_BYTES = 512 * 2**20
# Frames read by one task when frames() is given no block.
READ_FRAMES = 1000


def pair_count(segments=None, atoms=BUILTIN_ATOMS):
    """The atom pairs that join two different segments over models of `atoms` atoms (4480 for
    the tool's table)."""
    layout = _segments.resolve(segments, atoms)
    return _pairs(layout.ranges if layout.ranges is not None else layout.gathered_runs)


def _pairs(runs):
    sizes = [int(last) - int(first) + 1 for first, last in runs]
    return (sum(sizes) ** 2 - sum(s * s for s in sizes)) // 2


def default_block(n, pairs):
    """The frames a tile spans when none is given: about TILE_TERMS terms a tile
    (sqrt(1e10 / pairs): 1494 frames for 4480 pairs, 400 for 62,500), fewer when the tile's task
    would need more than TILE_BYTES (2 * block * pairs * 8 + block^2 * 8 bytes), at most n;
    then ceil(n / ceil(n / block)), so that the last chunk is not much shorter than the others
    (20,000 frames: 14 chunks of 1429, the last of 1423)."""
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

    def __init__(self, name, n, block, dtype, layout, frame_indices=None, times=None):
        self.name, self.n, self.block, self.dtype = name, n, block, dtype
        self.count = -(-n // block)
        self.frame_indices, self.times = frame_indices, times
        # The segments as a store's attributes give them: (first, last) ordinals, or for
        # segments that are no ranges each one's 0-based atom positions; and their names.
        if layout.ranges is not None:
            self.segments = {"segments": layout.ranges.tolist()}
        else:
            self.segments = {"segment_positions": [p.tolist() for p in layout.positions]}
        if layout.named:
            self.segments["segment_names"] = [str(name) for name in layout.names]

    def record(self):
        return {"matrix": self.name, "n": self.n, "block": self.block,
                "dtype": self.dtype.name, **self.segments}


def _take_atoms(chunk, gather):
    """Task: the atoms of the segments, gathered segment after segment."""
    return np.ascontiguousarray(np.asarray(chunk)[:, gather])


def _coordinate_chunks(coords, block, pairs, gather, client):
    """coords as chunks of block frames (default_block for None), their atoms gathered by the
    positions gather (None: all, as they are): (graph, name of the chunks, N, A, block). A
    numpy array's chunks travel in the graph, or are scattered to every worker of client."""
    if isinstance(coords, da.Array):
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
        if gather is not None:
            atoms = len(gather)
            coords = coords.map_blocks(_take_atoms, gather=gather, chunks=(
                target[0], (atoms,), (3,)), dtype=coords.dtype,
                name="segdrms-atoms-" + tokenize(coords.name, gather.tobytes()))
        return coords.dask, coords.name, n, atoms, block
    a = coords if gather is None else np.ascontiguousarray(coords[:, gather])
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
        frames()). segments: as for segdrms.matrix: (first, last) ordinal pairs, arrays of
        atom positions, a dict of them or their text; without them the tool's table, for 214
        atoms only.
    block: frames a tile spans; default default_block(N, pairs): about 1e10 terms (0.5-2 s on
        one thread) a tile, within 512 MB a task, the chunks evened out. A task holds
        2 * block * pairs * 8 + block^2 * 8 bytes.
    dtype: float64 or float32. Nothing is computed until the array is: m.compute() gathers
    the N^2 entries; to_zarr and to_npy store them tile by tile, on the workers.
    """
    dtype = _dtype(dtype)
    threads = _threads(_whole_number(threads_per_task, "threads_per_task"))
    if block is not None:
        block = _whole_number(block, "block")
    if not isinstance(coords, da.Array):
        coords = _coordinates(coords)
    elif coords.ndim != 3 or coords.shape[2] != 3:
        raise ValueError(f"coordinates must have the shape (N, A, 3), not {coords.shape}")
    elif any(math.isnan(c) for c in coords.shape):
        raise ValueError("coordinates of unknown length: compute their chunk sizes first "
                         "(compute_chunk_sizes())")
    # The segments checked against the atoms here, at once, not in a task later.
    layout = _segments.resolve(segments, coords.shape[1])
    runs = layout.ranges if layout.ranges is not None else layout.gathered_runs
    gather = None if layout.ranges is not None else layout.gathered
    graph, cname, n, atoms, block = _coordinate_chunks(coords, block, _pairs(runs), gather,
                                                       client)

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
    m.tiles = Tiles(name, n, block, dtype, layout, getattr(coords, "frame_indices", None),
                    getattr(coords, "times", None))
    return m


# Frames read on the workers.

# Each worker thread keeps the Universe it opened while it reads the same files (a Universe is
# not to be shared between threads; opening one again for every chunk would read the topology
# and the trajectory's frame offsets again).
_opened = threading.local()


def _files(topology, trajectories):
    """The paths as every worker opens them (absolute), and what identifies their content
    (size and modification time), which names the frames' graph."""
    paths = [os.path.abspath(os.fspath(p)) for p in [topology, *trajectories]]
    return paths, [(os.stat(p).st_size, os.stat(p).st_mtime_ns) for p in paths]


def _opened_inputs(paths):
    """The frame reader's (universe, sources, inputs) of the files; inputs holds the
    decompressed copies of .gz files while the Universe reads them."""
    key = tuple(paths)
    if getattr(_opened, "key", None) != key:
        from . import _frames
        with warnings.catch_warnings():
            # MDAnalysis's warnings on import and on opening (its import sets filters of its
            # own that show some): the client has said what matters.
            warnings.simplefilter("ignore")
            warnings.showwarning = lambda *_args, **_kwargs: None
            _opened.key, _opened.inputs = key, _frames.open_inputs(paths[0], list(paths[1:]))
    return _opened.inputs


def _read_frames(paths, select, need, whole, pdb_rounding, frames_range):
    """Task: the frames frames_range (a range over the trajectory) of the selected atoms, read
    on the worker by the package's frame reader; returns (coords, times)."""
    from . import _frames
    u, sources, _inputs = _opened_inputs(paths)
    stop = frames_range.stop if frames_range.stop >= 0 else None
    with warnings.catch_warnings():
        # The client has told what the reader finds (alternate locations, missing atoms).
        warnings.simplefilter("ignore")
        read = _frames.universe_frames(u, select, need, frames_range.start, stop,
                                       frames_range.step, whole, pdb_rounding, None,
                                       warn=lambda _message: None, sources=sources)
    return read.coords, read.times


def frames(topology, trajectories=(), select="protein and name CA", *, whole=True, start=None,
           stop=None, step=None, block=None, pdb_rounding=False):
    """The frames universe.trajectory[start:stop:step] of the selected atoms as an (N, A, 3)
    float64 dask array chunked by frames (block a chunk, default 1000), each chunk a task that
    opens the files on its worker with the package's frame reader (every format MDAnalysis
    reads, mmCIF, gzip; one location an atom; chains made whole as from_universe makes them,
    pdb_rounding as there): the trajectory never passes through the client, which opens the
    files only to count the frames and atoms.

    The paths must name the same files on every worker (made absolute here). A is the number
    of atoms selected (one location each).

    The array carries two attributes: frame_indices, the (N,) numpy array of the frames'
    indices over all trajectory files (from 0), and times, an (N,) dask array of their times in
    ps (NaN where the file records none), read with the coordinates.
    """
    from . import _frames
    if not isinstance(select, str):
        raise TypeError("select must be a selection string: each worker selects in its own "
                        "Universe")
    if isinstance(trajectories, (str, os.PathLike)):
        trajectories = [trajectories]
    trajectories = [os.fspath(t) for t in trajectories]
    reading = _frames.open_reading(os.fspath(topology), trajectories, select, None, start, stop,
                                   step, None)
    return _frame_array(reading, topology, trajectories, select, whole, pdb_rounding, block)


def _frame_array(reading, topology, trajectories, select, whole, pdb_rounding, block):
    """frames() of files the client has opened (reading: the frame reader's Reading)."""
    paths, stats = _files(topology, trajectories)
    need, indices = len(reading.atoms), reading.indices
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
    coords = da.Array(HighLevelGraph({read: reads, cname: coords_layer},
                                     {read: set(), cname: {read}}),
                      cname, chunks=(sizes, (need,), (3,)), dtype=np.float64,
                      meta=np.empty((0, 0, 0)))
    coords.frame_indices = np.array(indices, dtype=np.int64)
    coords.times = da.Array(HighLevelGraph({read: reads, tname: times_layer},
                                           {read: set(), tname: {read}}),
                            tname, chunks=(sizes,), dtype=np.float64, meta=np.empty((0,)))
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
    store = _tile_store.open_tiles(where, _tile_store.Plan(tiles.n, tiles.block, tiles.dtype,
                                                           tiles.record()), resume)
    earlier = store.attrs() if resume else {}
    first = dict(tiles.segments, complete=False)
    if tiles.frame_indices is not None:
        first["frames"] = tiles.frame_indices.tolist()
    first.update(attrs or {})
    store.set_attrs(first)
    name = "segdrms-store-" + tokenize(tiles.name, where, resume)
    stored = {(i, j) for i in range(tiles.count) for j in range(tiles.count)
              if resume and store.stored(i, j)}
    # Each tile on and above the diagonal is stored with its mirror below in one task, so it is
    # let go once written; a tile whose mirror is stored already is that one read back.
    layer = {}
    computed = 0
    writes = 0
    for i in range(tiles.count):
        for j in range(i, tiles.count):
            upper, lower = (i, j) in stored, (j, i) in stored
            if upper and lower:
                continue
            if i == j:
                layer[(name, i, j)] = (_tile_store.put_tile, store, i, j, (tiles.name, i, j))
            elif upper or lower:
                at = (j, i) if upper else (i, j)
                layer[(name, *at)] = (_tile_store.put_stored_transpose, store, *at)
            else:
                layer[(name, i, j)] = (_tile_store.put_tile_and_mirror, store, i, j,
                                       (tiles.name, i, j))
            computed += not (upper or lower)
            writes += 2 - upper - lower if i != j else 1
    keys = list(layer)
    times = None
    deps = [m]
    if tiles.times is not None and not (earlier.get("complete") and "times" in earlier):
        times = tiles.times.__dask_keys__()
        deps.append(tiles.times)
    layer[name] = (_finish, store, first, (_tile_store.count, *keys), times)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=deps)
    return StoreRun(Delayed(name, graph), writes, computed, tiles.count ** 2)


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


# python3 -m segdrms on a cluster.

class _Cluster:
    """The Dask client of the run: of the scheduler at address, or of a cluster of `workers`
    processes started for the run (one thread each); None for this machine's threads."""

    def __init__(self, address, workers):
        from distributed import Client, LocalCluster
        self.cluster = self.client = None
        if address:
            self.client = Client(address, set_as_default=True)
        elif workers is not None:
            # Workers left without their scheduler (this process killed) close themselves;
            # their log lines stay out of the command's messages.
            self.cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                        dashboard_address=None, death_timeout=30,
                                        silence_logs=logging.CRITICAL)
            self.client = Client(self.cluster, set_as_default=True)

    def close(self):
        for part in (self.client, self.cluster):
            if part is not None:
                part.close()


def _compute(client, delayed, bar):
    """Computes delayed with Dask's own progress bar on standard error when bar."""
    if client is None:
        from dask.diagnostics import ProgressBar
        with ProgressBar(out=sys.stderr) if bar else contextlib.nullcontext():
            return delayed.compute()
    future = client.compute(delayed)
    if bar:
        from distributed import progress
        # Dask's bar draws on standard output; the command's standard output stays clean.
        with contextlib.redirect_stdout(sys.stderr):
            progress(future)
    return future.result()


def command(args, reading, runs):
    """python3 -m segdrms's run by tiles: args from its parser, reading the frame reader's
    Reading of the files (opened here to count the frames and atoms), runs the segments'
    table, both checked against each other. The workers read the frames; the tiles are stored
    into args.output as they are computed. Fails in one line with status 2 (_command.fail):
    an unreachable scheduler, a store that holds another matrix, a file a worker cannot read."""
    from ._command import fail, note, reason
    # The workers' and scheduler's log lines (a worker lost and restarted, a task run again)
    # would break the command's one-line messages; what fails reaches it as an exception.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    os.environ["DASK_LOGGING__DISTRIBUTED"] = "critical"    # in the workers started here too
    segments_text = args.segments or "the tool's"
    output = args.output.rstrip("/") or args.output
    n = len(reading.indices)
    block = args.block if args.block is not None else default_block(n, pair_count(runs))
    try:
        cluster = _Cluster(args.scheduler, args.workers)
    except Exception as e:
        fail(f"--scheduler {args.scheduler}: cannot reach the scheduler: {reason(e)}"
             if args.scheduler else f"--workers {args.workers}: cannot start the cluster: "
             f"{reason(e)}")
    try:
        local = cluster.client is None
        threads = _threads(args.threads) if local else (args.threads or 1)
        coords = _frame_array(reading, args.topology, args.trajectories, args.select,
                              not args.no_whole, args.pdb_rounding, block)
        try:
            m = matrix(coords, runs, block=block, dtype=np.float32 if args.float32 else
                       np.float64, threads_per_task=1 if local else threads)
        except ValueError as e:
            fail(f"--segments {segments_text}: {reason(e)}")
        try:
            run = store_run(m, output, resume=args.resume)
        except _tile_store.StoreMismatch as e:
            fail(f"--resume: {e}")
        except OSError as e:
            fail(f"{e.filename or output}: {e.strerror or reason(e)}")
        if args.resume:
            note(f"{run.total - run.missing} of {run.total} tiles already stored in {output}; "
                 f"computing {run.computed}, storing {run.missing}")
        with dask.config.set(scheduler="threads", num_workers=threads) if local else \
                contextlib.nullcontext():
            _compute(cluster.client, run.delayed, sys.stderr.isatty())
    except (KeyboardInterrupt, SystemExit):
        raise
    except Exception as e:
        fail(f"{output}: {reason(e)}")
    finally:
        cluster.close()
    where = (f"on {args.scheduler}" if args.scheduler else f"on {args.workers} workers"
             if args.workers is not None else f"on {threads} threads")
    note(f"{n} x {n} matrix of {n} frames of {len(reading.atoms)} atoms written to {output} in "
         f"{run.total} tiles of {block} frames, {run.computed} computed {where}")
