"""Each chain made whole in a periodic box: the minimum image of a difference in any box, however
skewed, and the moves by whole box vectors that make every step between consecutive atoms of a
chain its minimum image; which selected atoms form a chain, and the box of each frame. Also the
coordinates as PDB columns ("%8.3f") and as segdrms reads them back. Pure numpy, shared by
tools/segdrms-traj (which loads this file by its path) and the segdrms package.
"""
import numpy as np

# A box whose shortest lattice vector is below this cannot hold a CA trace unambiguously (a
# CA-CA step is up to 3.9 A and must be shorter than half of it); such a box is a placeholder,
# as the CRYST1 record "1.000 1.000 1.000" of files that have no cell.
MIN_BOX = 8.0

# Minimum images in a periodic box. The box vectors are the rows of h; a lattice vector is n @ h
# for integers n. The shortest image of a difference d is found exactly: rounding in a reduced
# basis gives a nearby image, then steps by the lattice vectors that bound the Voronoi cell of
# the origin go on while one shortens it. Those vectors are known for an obtuse superbase
# (Selling's reduction; Conway and Sloane, Proc. R. Soc. A 436, 1992): the 14 sums of one to
# three of its four vectors. A point no such step shortens lies in the Voronoi cell, so it is
# the shortest image, however skewed the box (per-axis rounding of fractional coordinates is
# right only for nearly rectangular boxes).

class Cell:
    """A box's lattice, prepared for minimum images: h (3 x 3 rows), the reduced basis and the
    bounding vectors, each with its integer coefficients in terms of h."""

    def __init__(self, h):
        self.h = h
        coef = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [-1, -1, -1]], dtype=np.int64)
        scale = float(np.max(np.sum(h * h, axis=1)))
        # Selling's reduction: while two of the four vectors make an acute angle, flip one and
        # add it to the other two. Each step lowers the sum of their squared lengths.
        for _ in range(10000):
            v = coef @ h
            g = v @ v.T
            i, j = max(((i, j) for i in range(4) for j in range(i + 1, 4)), key=lambda p: g[p])
            if g[i, j] <= 1e-12 * scale:
                break
            for k in range(4):
                if k != i and k != j:
                    coef[k] += coef[i]
            coef[i] = -coef[i]
        # Coefficients are whole numbers held as doubles, like the shifts made from them.
        self.basis_coef = coef[:3].astype(np.float64)
        self.basis_inv = np.linalg.inv(self.basis_coef @ h)
        self.bound_coef = np.array([sum(coef[k] for k in range(4) if s >> k & 1)
                                    for s in range(1, 15)], dtype=np.float64)
        self.bound = self.bound_coef @ h
        self.bound_sq = np.sum(self.bound ** 2, axis=1)
        self.shortest = float(np.sqrt(np.min(self.bound_sq)))

    def image_shifts(self, d):
        """Whole-number coefficients n (m x 3) such that d + n @ h is the shortest image of
        each row of d."""
        n = -(np.rint(d @ self.basis_inv) @ self.basis_coef)
        r = d + n @ self.h
        tolerance = 1e-9 * self.shortest ** 2
        for _ in range(100):
            # |r - v|^2 for every bounding vector v; a step is taken only if it shortens r.
            gain = 2.0 * (r @ self.bound.T) - self.bound_sq
            best = np.argmax(gain, axis=1)
            step = gain[np.arange(len(r)), best] > tolerance
            if not step.any():
                break
            r[step] -= self.bound[best[step]]
            n[step] -= self.bound_coef[best[step]]
        return n


def usable_cell(h):
    """The Cell of the box vectors h (3 x 3 rows), or None when they make no usable box: not
    finite, flat, or shorter than MIN_BOX in some lattice direction."""
    if not np.all(np.isfinite(h)) or abs(np.linalg.det(h)) == 0.0:
        return None
    cell = Cell(h)
    return cell if cell.shortest >= MIN_BOX else None


class Pieces:
    """A selection of atoms cut into pieces of consecutive atoms of one chain. keys holds
    arrays of one value per atom (segment, chain ID, bonded molecule, ...); consecutive atoms
    belong to one piece unless some key changes between them."""

    def __init__(self, n, keys):
        joined = np.ones(max(n - 1, 0), dtype=bool)
        for key in keys:
            key = np.asarray(key)
            joined &= key[1:] == key[:-1]
        self.steps = np.flatnonzero(joined)        # step k joins atoms k and k+1
        starts = np.concatenate(([True], ~joined))
        self.first = np.flatnonzero(starts)[np.cumsum(starts) - 1]   # each atom's piece start

    def make_whole(self, xyz, cell):
        """Moves atoms by whole box vectors so that every step between consecutive atoms of a
        piece is its minimum image; the first atom of each piece stays as stored. Returns the
        number of atoms moved."""
        steps = xyz[self.steps + 1] - xyz[self.steps]
        # A step shorter than half the shortest box vector is its own minimum image.
        far = np.einsum("ij,ij->i", steps, steps) >= (cell.shortest / 2.0) ** 2
        if not far.any():
            return 0
        # The shifts are whole numbers of box vectors, held as doubles (exact far beyond any
        # count a trajectory needs) so that the sums and products below run in the fast paths.
        n = np.zeros((len(xyz), 3))
        n[self.steps[far] + 1] = cell.image_shifts(steps[far])
        # The shift of an atom is the sum of the step shifts since its piece began.
        total = np.cumsum(n, axis=0)
        total -= total[self.first]
        moved = np.flatnonzero(np.any(total != 0.0, axis=1))
        # Only moved atoms are touched, so an atom that stays keeps its stored bits (-0.0 too).
        xyz[moved] += total[moved] @ cell.h
        return len(moved)


def chain_pieces(segindices, chain_ids=None, indices=None, bonded=None, fragments=None):
    """The selection cut into pieces of consecutive atoms of one chain: consecutive selected
    atoms belong to one piece unless the segment (segindices) or the chain ID (chain_ids, when
    the topology has them) changes between them or, when the topology's bonds (bonded: the
    atom indices that bonds join) reach every selected atom (indices), they lie in different
    bonded molecules (fragments(): each atom's molecule, asked for only then)."""
    keys = [segindices]
    if chain_ids is not None:
        keys.append(chain_ids)
    if bonded is not None and np.all(np.isin(indices, bonded)):
        keys.append(fragments())
    return Pieces(len(segindices), keys)


class FrameCells:
    """The Cell of each frame's box, or None when the frame has no usable box. box_vectors
    turns a frame's dimensions (lengths and angles) into the 3 x 3 rows of its box vectors. A
    box the same as the frame before's (every frame, at constant volume) reuses its Cell."""

    def __init__(self, box_vectors):
        self.box_vectors = box_vectors
        self.key = None
        self.cell = None

    def __call__(self, dimensions):
        if dimensions is None:
            return None
        key = np.asarray(dimensions, dtype=np.float64).tobytes()
        if key != self.key:
            self.key, self.cell = key, usable_cell(self.box_vectors(dimensions))
        return self.cell


# The coordinates as PDB columns 31-54, "%8.3f" each, and the value segdrms reads from them.

COORD_MIN, COORD_MAX = -999.9995, 9999.9995   # what %8.3f fits in 8 columns


def _text_tables():
    """"%8.3f" as two 4-byte groups: columns 1-4 for the integer parts 0..9999 and, at
    10000 + i, for -i (i up to 999, the most that fits); the point and columns 6-8 for the
    thousandths 0..999. Each group is one 32-bit word, so a field is two table look-ups."""
    ints = [b"%4d" % i for i in range(10000)] + [b"%4s" % (b"-%d" % i) for i in range(1000)]
    fracs = [b".%03d" % i for i in range(1000)]
    return (np.frombuffer(b"".join(ints), dtype=np.uint32).copy(),
            np.frombuffer(b"".join(fracs), dtype=np.uint32).copy())


INT_TEXT, FRAC_TEXT = _text_tables()


def format_coordinates(xyz):
    """The text "%8.3f%8.3f%8.3f" of each row, as an (m x 24) byte array, made for the whole
    frame at once from the value in thousandths and the tables of digit groups. A value within
    a hair of a rounding half (where x * 1000 in binary may round the other way), NaN and
    infinity are formatted one by one by Python's own, exactly rounded, conversion. None if a
    value does not fit 8 columns."""
    v = xyz.ravel()
    finite = np.isfinite(v)
    if not finite.all():
        v = np.where(finite, v, 0.0)
    if v.min() <= COORD_MIN or v.max() >= COORD_MAX:
        return None
    y = v * 1000.0
    k = np.rint(y)
    near_half = 0.5 - np.abs(y - k) <= 1e-6
    # Whole numbers below 10^7: the quotient by 1000 floors to the exact integer part.
    a = np.abs(k)
    whole = np.floor(a / 1000.0)
    frac = (a - 1000.0 * whole).astype(np.intp)
    # The sign is that of the value, as printf gives it: -0.0001 prints as "-0.000".
    ints = whole.astype(np.intp) + 10000 * np.signbit(v)
    out = np.empty((len(v), 2), dtype=np.uint32)
    out[:, 0] = INT_TEXT[ints]
    out[:, 1] = FRAC_TEXT[frac]
    out = out.view(np.uint8)
    for i in np.flatnonzero(near_half | ~finite):
        out[i] = np.frombuffer(b"%8.3f" % xyz.flat[i], dtype=np.uint8)
    return out.reshape(len(xyz), 24)


# Digit weights of the 8 columns [-]dddd.ddd in thousandths; the point and blanks weigh 0.
_WEIGHTS = np.array([1000000, 100000, 10000, 1000, 0, 100, 10, 1], dtype=np.int64)


def read_coordinates(text):
    """The values segdrms reads from the fields of format_coordinates's text (m x 24 bytes):
    the nearest double to each decimal, which is its thousandths over 1000 in one correctly
    rounded division, negative when the field holds a minus sign ("-0.000" is -0.0); "nan"
    is NaN and "inf", "-inf" the infinities. An (m x 3) float64 array."""
    fields = np.asarray(text, dtype=np.uint8).reshape(-1, 8)
    digits = fields.astype(np.int64) - ord("0")
    is_digit = (digits >= 0) & (digits <= 9)
    thousandths = np.where(is_digit, digits, 0) @ _WEIGHTS
    values = thousandths.astype(np.float64) / 1000.0
    negative = np.any(fields == ord("-"), axis=1)
    values[negative] = -values[negative]
    letters = fields[:, 7] > ord("9")          # "nan" or "inf" end in a letter
    if letters.any():
        nan = fields[:, 7] == ord("n")
        values[letters & nan] = np.nan
        values[letters & ~nan] = np.where(negative[letters & ~nan], -np.inf, np.inf)
    return values.reshape(-1, 3)
