"""Where the tiles of a distributed matrix are written: a zarr array whose chunks are the tiles,
or a .npy file written in place through a memory map. A tile counts as stored only once it is
written whole, so a run stopped at any moment can be resumed from what it left.
"""
import json
import os
import re
import shutil

import numpy as np

# The record of what a store holds, in the zarr array's attributes and beside a .npy in work.
RUN_KEY = "segdrms"
# zarr's directory store writes a chunk to "<key>.<32 hex digits>.partial" and renames it over
# the key when complete; a run killed meanwhile leaves the partial file behind.
PARTIAL = re.compile(r"^\d+\.\d+\.[0-9a-f]{32}\.partial$")


class StoreMismatch(ValueError):
    """The store holds the tiles of another matrix than the one asked for."""


class Plan:
    """What a store needs of its matrix (the store goes to the workers with every tile): the
    size, block and dtype, and the record that says which matrix it is."""

    def __init__(self, n, block, dtype, record):
        self.n, self.block, self.dtype, self.record = n, block, dtype, record


def _region(plan, i, j):
    b = plan.block
    return (slice(i * b, min((i + 1) * b, plan.n)), slice(j * b, min((j + 1) * b, plan.n)))


def _same_run(found, plan, where):
    """Refuses to resume a store made for other coordinates, segments, block or dtype."""
    if found != plan.record:
        raise StoreMismatch(f"{where} holds the tiles of another matrix (other coordinates, "
                            "segments, block or dtype); it cannot be resumed with these")


class ZarrTiles:
    """A zarr array (N, N) at the root of the store, chunks = tiles. zarr writes each chunk
    whole (a directory store through a temporary file renamed over the chunk's key), so the
    chunk's key present is the mark of a tile stored."""

    def __init__(self, store, plan, resume):
        import zarr
        self.plan, self.where = plan, store
        shape, chunks = (plan.n, plan.n), (plan.block, plan.block)
        existing = None
        if resume:
            try:
                existing = zarr.open_array(store, mode="r+")
            except (ValueError, KeyError, FileNotFoundError):
                existing = None     # nothing there yet: a fresh store
        if existing is not None:
            found = existing.attrs.get(RUN_KEY)
            if (existing.shape != shape or existing.chunks != chunks
                    or existing.dtype != plan.dtype or found is None):
                raise StoreMismatch(f"{store}: the array there is not this matrix's "
                                    f"{plan.n} x {plan.n} {plan.dtype} tiles of {plan.block}")
            _same_run(found, plan, store)
            self.array = existing
            self._clear_partials(store)
        else:
            self._refuse_foreign(store)
            # Chunks are written even when they hold only the fill value: a tile's key is its
            # mark. The fill value NaN shows a tile never written, should one be read.
            self.array = zarr.open_array(store, mode="w", shape=shape, chunks=chunks,
                                         dtype=plan.dtype, fill_value=np.nan,
                                         write_empty_chunks=True)
            self.array.attrs[RUN_KEY] = plan.record

    @staticmethod
    def _refuse_foreign(store):
        """A directory is replaced only when it holds a zarr array (or nothing): a path given
        by mistake never loses an unrelated folder."""
        if isinstance(store, (str, os.PathLike)) and os.path.isdir(store) and os.listdir(store):
            if not os.path.exists(os.path.join(store, ".zarray")):
                raise FileExistsError(f"{os.fspath(store)}: a directory that holds no zarr "
                                      "array; it is not replaced")

    @staticmethod
    def _clear_partials(store):
        if isinstance(store, (str, os.PathLike)) and os.path.isdir(store):
            for name in os.listdir(store):
                if PARTIAL.match(name):
                    os.remove(os.path.join(store, name))

    def stored(self, i, j):
        return self.array._chunk_key((i, j)) in self.array.chunk_store

    def put(self, i, j, tile):
        self.array[_region(self.plan, i, j)] = tile

    def get(self, i, j):
        return self.array[_region(self.plan, i, j)]

    def attrs(self):
        return dict(self.array.attrs)

    def set_attrs(self, attrs):
        self.array.attrs.update(attrs)

    def finish(self):
        # Every tile is stored: what is left partial was a worker's, lost while it wrote.
        self._clear_partials(self.where)
        return self.array


class NpyTiles:
    """A .npy file written in place by tiles. The work goes to PATH.part/ (matrix.npy, the run's
    record and one mark file a tile, made after the tile's rows are flushed to the file); the
    finished matrix.npy is renamed over PATH, so an older PATH stays as it was until then.
    The workers open the same file, so they share the machine or a file system."""

    def __init__(self, path, plan, resume):
        self.plan = plan
        self.path = os.fspath(path)
        # Through a symbolic link the file it names is replaced and the link kept.
        self.target = os.path.realpath(self.path)
        if os.path.exists(self.target) and not os.path.isfile(self.target):
            raise IsADirectoryError(f"{self.path}: not a regular file; the tiles are written "
                                    "into a regular file")
        self.work = self.target + ".part"
        self.file = os.path.join(self.work, "matrix.npy")
        self.marks = os.path.join(self.work, "tiles")
        record = os.path.join(self.work, "run.json")
        if resume and os.path.exists(record):
            with open(record) as f:
                _same_run(json.load(f), plan, self.work)
            return
        if os.path.lexists(self.work):
            self._remove_work()
        os.mkdir(self.work)
        os.mkdir(self.marks)
        np.lib.format.open_memmap(self.file, mode="w+", dtype=plan.dtype,
                                  shape=(plan.n, plan.n))
        with open(record, "w") as f:
            json.dump(plan.record, f)

    def _remove_work(self):
        """Removes the work directory of an earlier run, and only that."""
        if (os.path.islink(self.work) or not os.path.isdir(self.work)
                or not set(os.listdir(self.work)) <= {"matrix.npy", "run.json", "tiles"}):
            raise FileExistsError(f"{self.work}: exists and is not the work of an earlier run; "
                                  "it is not replaced")
        shutil.rmtree(self.work)

    def _mark(self, i, j):
        return os.path.join(self.marks, f"{i}.{j}")

    def stored(self, i, j):
        return os.path.exists(self._mark(i, j))

    def put(self, i, j, tile):
        m = np.load(self.file, mmap_mode="r+")
        m[_region(self.plan, i, j)] = tile
        m.flush()
        del m
        # The mark is made only after the tile's rows are in the file.
        fd = os.open(self._mark(i, j), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.close(fd)

    def get(self, i, j):
        return np.array(np.load(self.file, mmap_mode="r")[_region(self.plan, i, j)])

    def attrs(self):
        return {}

    def set_attrs(self, attrs):
        pass    # a .npy holds no attributes

    def finish(self):
        os.replace(self.file, self.target)
        shutil.rmtree(self.work)
        return self.path


def open_tiles(where, plan, resume):
    """The tile store for a path ending in .npy (a .npy file), else a zarr store (a path or a
    zarr store object)."""
    if isinstance(where, (str, os.PathLike)) and os.fspath(where).lower().endswith(".npy"):
        return NpyTiles(where, plan, resume)
    return ZarrTiles(where, plan, resume)


def put_tile(store, i, j, tile):
    """Task: writes tile (i, j); returns 1, the count of tiles it stored."""
    store.put(i, j, tile)
    return 1


def put_tile_and_mirror(store, i, j, tile):
    """Task: writes tile (i, j) above the diagonal and its transpose as tile (j, i), so the tile
    is let go as soon as it is stored; returns 2."""
    store.put(i, j, tile)
    store.put(j, i, tile.T)
    return 2


def put_stored_transpose(store, i, j):
    """Task: tile (i, j) below the diagonal from the tile (j, i) already stored, transposed."""
    store.put(i, j, store.get(j, i).T)
    return 1


def count(*stored):
    return sum(stored)
