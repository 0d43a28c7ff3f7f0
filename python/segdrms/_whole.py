"""Each chain made whole in a periodic box: the minimum image of a difference in any box, however
skewed, and the moves by whole box vectors that make every step between consecutive atoms of a
chain its minimum image. Pure numpy, shared by tools/segdrms-traj (which loads this file by its
path) and the segdrms package.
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
