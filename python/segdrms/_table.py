"""The tool's table files read in pure numpy, straight from their fixed-width bytes and in chunks
of whole rows, so that a table of N = 10,000 models (2.5 GB) is read in bounded memory.

Each line is "%6d%6d%12.6f" and a line feed, the pairs (i, j) in row order. The value field
reads as the engine's read_table reads it: a number, "NaN" as NaN, "Infinity" and "-Infinity"
as the infinities, and a field of asterisks (a value of 100000 or more, too wide for the field)
as +Infinity.
"""
import io
import math
import os
import stat

import numpy as np

from ._constants import TABLE_LINE_BYTES as LINE

CHUNK_LINES = 1 << 18     # lines parsed at a time (6.5 MB of table), rounded to whole rows
ASTERISKS = b"*" * 12


class TableError(ValueError):
    """A file that is no table, its message naming the file."""


class Table:
    """An open table file: n, its model count from its size alone, and rows() to read it."""

    def __init__(self, path):
        self.path = path
        f = open(path, "rb")
        try:
            if stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                size = os.fstat(f.fileno()).st_size
            else:
                # A pipe or a device has no size to go by: its bytes are read whole.
                with f:
                    f = io.BytesIO(f.read())
                size = len(f.getbuffer())
            if size == 0:
                raise TableError(f"{path}: the file is empty: no table")
            if size % LINE != 0:
                raise TableError(f"{path}: not a segdrms table (its size is not a whole number "
                                 f"of {LINE}-byte lines)")
            lines = size // LINE
            self.n = math.isqrt(lines)
            if self.n * self.n != lines:
                raise TableError(f"{path}: {lines} lines, which is not N x N for any N")
        except BaseException:
            f.close()
            raise
        self.file = f

    def close(self):
        self.file.close()

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()

    def rows(self):
        """Yields (i0, values) for consecutive groups of rows: values[r, j] is
        dist(i0 + r + 1, j + 1). Each group is read into one reused buffer and parsed with array
        operations over its bytes; nothing but the group is held."""
        n, f = self.n, self.file
        serials = serial_text(n)
        rows = max(1, CHUNK_LINES // n)
        buffer = np.empty(rows * n * LINE, dtype=np.uint8)
        for i0 in range(0, n, rows):
            count = min(rows, n - i0)
            want = count * n * LINE
            view = memoryview(buffer)[:want]
            got = 0
            while got < want:
                k = f.readinto(view[got:])
                if not k:
                    raise TableError(f"{self.path}: the file ended early (was it changed while "
                                     "being read?)")
                got += k
            chunk = buffer[:want].reshape(count, n, LINE)
            ends = chunk[:, :, LINE - 1] == ord("\n")
            if not ends.all():
                r, j = np.argwhere(~ends)[0]
                raise TableError(f"{self.path}: line {(i0 + r) * n + j + 1} is not {LINE - 1} "
                                 "characters long")
            self.check_serials(chunk, serials, i0)
            yield i0, self.values(chunk[:, :, 12:24].reshape(-1, 12)).reshape(count, n)

    def values(self, field):
        """The doubles of the value fields (columns 13-24) of a chunk of lines."""
        values = np.ascontiguousarray(field).view("S12").ravel()
        overflow = values == ASTERISKS
        if overflow.any():
            values = np.where(overflow, b"    Infinity", values)
        try:
            return values.astype(np.float64)
        except ValueError:
            raise TableError(f"{self.path}: the value columns 13-24 do not all hold numbers") \
                from None

    def check_serials(self, chunk, serials, i0):
        """Columns 1-12 of rows i0.. must be the pairs (i, j) in row order, as segdrms writes."""
        rows, n = chunk.shape[0], chunk.shape[1]
        good = (chunk[:, :, 0:6] == serials[i0:i0 + rows, None, :]).all(axis=2)
        good &= (chunk[:, :, 6:12] == serials[None, :, :]).all(axis=2)
        if good.all():
            return
        r, j = np.argwhere(~good)[0]
        bad = bytes(chunk[r, j, 0:12])
        line = (i0 + r) * n + j + 1
        try:
            int(bad[0:6]), int(bad[6:12])
        except ValueError:
            raise TableError(f"{self.path}: line {line}: the serial columns 1-12 do not hold "
                             "numbers") from None
        raise TableError(f"{self.path}: line {line}: the serials of columns 1-12 are not pairs "
                         "(i, j) in row order")


def serial_text(n):
    """The 6-column serial fields "%6d" of 1..n, one row of bytes each."""
    text = b"".join(b"%6d" % k for k in range(1, n + 1))
    return np.frombuffer(text, dtype=np.uint8).reshape(n, 6)


def read_table(path):
    """The whole table as an (N, N) float64 array."""
    with Table(path) as table:
        m = np.empty((table.n, table.n))
        for i0, values in table.rows():
            m[i0:i0 + len(values)] = values
    return m
