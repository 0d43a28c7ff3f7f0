"""The matrix files beside the tool's table, as python3 -m segdrms writes them and segdrms-plot
reads them: .npy (the (N, N) square, or scipy's condensed vector of the entries i < j), .npz
(that array as dist_matrix, with frames, times and segments: see NPZ_LAYOUT) and .csv (N rows
of N values, or the condensed vector one value a line). Read a group of rows at a time, from a
memory map where the file allows, so that memory stays bounded for any N.
"""
import math
import struct
import zipfile

import numpy as np

from ._table import CHUNK_LINES, Table, TableError

# The .npz layout: numpy's own container, so np.load reads it with no segdrms code, holding
# beside the matrix what gives it meaning, under the names the analysis object's results use:
#   dist_matrix  the matrix, float64 or float32: (N, N), or condensed (N(N-1)/2,)
#   frames       (N,) int64, the trajectory frame index of each model (from 0, over all files)
#   times        (N,) float64, each frame's time in ps; NaN where its file records none
#   segments     (k, 2) int32, the segments' (first, last) atom ordinals, counted from 1
# Its members are stored, not compressed, so that dist_matrix can be read through a memory map.
NPZ_LAYOUT = ("dist_matrix", "frames", "times", "segments")
FORMATS = (".npy", ".npz", ".csv", ".tab")


def condensed_models(length):
    """N for a condensed vector of N(N-1)/2 entries, or None."""
    n = (1 + math.isqrt(1 + 8 * length)) // 2
    return n if n * (n - 1) // 2 == length and n >= 2 else None


class MatrixFile:
    """A matrix held by a .npy, .npz or .csv file: n models, the frames and times an .npz
    gives (else None), and rows() as the table's."""

    def __init__(self, path, array=None, rows=None, n=None, frames=None, times=None):
        self.path = path
        self.frames, self.times = frames, times
        self.array, self.line_rows = array, rows
        if array is not None:
            if array.ndim == 2 and array.shape[0] == array.shape[1] and array.shape[0] >= 1:
                self.n, self.condensed = array.shape[0], False
            elif array.ndim == 1 and condensed_models(len(array)):
                self.n, self.condensed = condensed_models(len(array)), True
            else:
                raise TableError(f"{path}: an array of shape {array.shape}, neither an N x N "
                                 "matrix nor the condensed vector of one")
            if array.dtype.kind not in "fiu":
                raise TableError(f"{path}: an array of {array.dtype}, not of numbers")
        else:
            self.n = n
        for what, values in (("frames", frames), ("times", times)):
            if values is not None and values.shape != (self.n,):
                raise TableError(f"{path}: its {what} hold {values.shape} values for "
                                 f"{self.n} models")

    def close(self):
        self.array = None

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()

    def rows(self):
        """Yields (i0, values): values[r, j] is entry (i0 + r, j) as float64."""
        if self.line_rows is not None:
            yield from self.line_rows()
            return
        n = self.n
        step = max(1, CHUNK_LINES // n)
        for i0 in range(0, n, step):
            i = np.arange(i0, min(n, i0 + step))
            if not self.condensed:
                yield i0, np.asarray(self.array[i0:i0 + len(i)], dtype=np.float64)
                continue
            # Entry (i, j) of the square is that of (min, max) in the vector; the diagonal 0.
            a = np.minimum(i[:, None], np.arange(n)[None, :])
            b = np.maximum(i[:, None], np.arange(n)[None, :])
            index = n * a - a * (a + 1) // 2 + (b - a - 1)
            diagonal = a == b
            index[diagonal] = 0
            values = np.asarray(self.array[index], dtype=np.float64)
            values[diagonal] = 0.0
            yield i0, values


def _stored_member(path, name):
    """The array of a member stored (not compressed) in an .npz, as a memory map; None for a
    compressed one."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name + ".npy")
    if info.compress_type != zipfile.ZIP_STORED:
        return None
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        local = f.read(30)
        name_length, extra_length = struct.unpack("<HH", local[26:30])
        f.seek(info.header_offset + 30 + name_length + extra_length)
        version = np.lib.format.read_magic(f)
        read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else \
            np.lib.format.read_array_header_2_0
        shape, fortran, dtype = read_header(f)
        offset = f.tell()
    if dtype.hasobject:
        return None
    return np.memmap(path, dtype=dtype, mode="r", shape=shape, offset=offset,
                     order="F" if fortran else "C")


def _npz(path):
    try:
        with np.load(path, allow_pickle=False) as z:
            missing = [name for name in ("dist_matrix",) if name not in z.files]
            if missing:
                raise TableError(f"{path}: no dist_matrix in it (a .npz of python3 -m segdrms "
                                 f"holds {', '.join(NPZ_LAYOUT)})")
            small = {name: z[name] for name in ("frames", "times") if name in z.files}
        array = _stored_member(path, "dist_matrix")
        if array is None:
            with np.load(path, allow_pickle=False) as z:
                array = z["dist_matrix"]
    except (ValueError, zipfile.BadZipFile, EOFError) as e:
        raise TableError(f"{path}: not a readable .npz file ({' '.join(str(e).split())})") \
            from None
    frames, times = small.get("frames"), small.get("times")
    return MatrixFile(path, array, frames=None if frames is None else frames.astype(np.int64),
                      times=None if times is None else times.astype(np.float64))


def _npy(path):
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except ValueError as e:
        if "empty" in str(e).lower() or "EOF" in str(e):
            raise TableError(f"{path}: the file is empty or cut short: no .npy array") from None
        raise TableError(f"{path}: not a readable .npy file ({' '.join(str(e).split())})") \
            from None
    return MatrixFile(path, array)


def _csv(path):
    """A .csv of N rows of N comma-separated values (or one value a line, condensed), read a
    group of rows at a time."""
    with open(path, "rb") as f:
        first = f.readline()
        if not first.strip():
            raise TableError(f"{path}: the file is empty: no matrix")
        n = first.count(b",") + 1
        if n == 1:
            # One value a line: the condensed vector, read whole.
            f.seek(0)
            try:
                return MatrixFile(path, np.loadtxt(f, dtype=np.float64, ndmin=1))
            except ValueError as e:
                raise TableError(f"{path}: line values that are not numbers "
                                 f"({' '.join(str(e).split())})") from None

    def rows():
        step = max(1, CHUNK_LINES // n)
        with open(path, "rb") as f:
            done = 0
            while done < n:
                lines = [line for line in (f.readline() for _ in range(step)) if line]
                if not lines:
                    raise TableError(f"{path}: {done} rows, and the first has {n} values: "
                                     "not an N x N matrix")
                try:
                    values = np.loadtxt(lines, delimiter=",", dtype=np.float64, ndmin=2)
                except ValueError as e:
                    raise TableError(f"{path}: near row {done + 1}: "
                                     f"{' '.join(str(e).split())}") from None
                if values.shape[1] != n or done + len(values) > n:
                    raise TableError(f"{path}: not an N x N matrix (row {done + 1} on has "
                                     f"{values.shape[1]} values, the first {n})")
                yield done, values
                done += len(values)
            if f.read(1024).strip():
                raise TableError(f"{path}: more than {n} rows of {n} values: not an N x N "
                                 "matrix")
    return MatrixFile(path, rows=rows, n=n)


def open_matrix(path):
    """The matrix of a file by its extension: .npy, .npz, .csv, or else the tool's table.
    Raises OSError, or TableError naming the file."""
    ext = path.lower().rsplit(".", 1)[-1] if "." in path else ""
    if ext == "npy":
        return _npy(path)
    if ext == "npz":
        return _npz(path)
    if ext == "csv":
        return _csv(path)
    return Table(path)


def save_npz(file, arrays):
    """Writes the arrays (name -> array) as an .npz into the open binary file, each member
    stored and written in pieces, so that no copy of a large array is made."""
    with zipfile.ZipFile(file, mode="w", compression=zipfile.ZIP_STORED, allowZip64=True) as z:
        for name, array in arrays.items():
            with z.open(name + ".npy", mode="w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.asanyarray(array), allow_pickle=False)
