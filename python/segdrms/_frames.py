"""The frames of an MDAnalysis Universe as an (N, A, 3) float64 coordinate array: the selected
atoms of each frame, each chain made whole in a periodic box and, on request, rounded to the
PDB text segdrms-traj writes and read back as the tool reads it. The whole-chain code and the
coordinate text are _whole's, the same file tools/segdrms-traj runs.
"""
import warnings

import numpy as np

from . import _whole

# Frames rounded to PDB text together: large enough for whole-array speed, small enough that
# the text and its temporaries stay a few tens of megabytes.
ROUNDING_FRAMES = 1000


class Frames:
    """What universe_frames read: coords (N, A, 3), the number of atoms selected, the frames
    that had a usable periodic box and the atom moves that made their chains whole."""

    def __init__(self, coords, selected, whole_frames, moved_atoms):
        self.coords = coords
        self.selected = selected
        self.whole_frames = whole_frames
        self.moved_atoms = moved_atoms


def _selection(universe, select):
    if isinstance(select, str):
        atoms = universe.select_atoms(select)
        if len(atoms) == 0:
            raise ValueError(f"selection {select!r} matches no atom")
        return atoms
    if hasattr(select, "positions") and hasattr(select, "segindices"):
        if len(select) == 0:
            raise ValueError("the selection holds no atom")
        return select
    raise TypeError(f"select must be a selection string or an AtomGroup, not "
                    f"{type(select).__name__}")


def chain_pieces(atoms):
    """The selection cut into chains by _whole.chain_pieces, from the topology's attributes."""
    from MDAnalysis.exceptions import NoDataError
    chain_ids = atoms.chainIDs if hasattr(atoms, "chainIDs") else None
    try:
        bonded = atoms.bonds.indices
    except (AttributeError, NoDataError):
        bonded = None
    return _whole.chain_pieces(atoms.segindices, chain_ids, atoms.indices, bonded,
                               lambda: atoms.fragindices)


class _NoBar:
    def update(self, _n=1):
        pass

    def close(self):
        pass


def _bar(progress, total):
    """progress: True for a tqdm bar, False for none, or an object with update(n) and
    close() of the caller's."""
    if progress is True:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            warnings.warn("progress=True needs tqdm (pip install tqdm, or the Debian package "
                          "python3-tqdm); reading the frames without a progress bar",
                          stacklevel=4)
            return _NoBar()
        return tqdm(total=total, unit="frame", desc="segdrms")
    return progress or _NoBar()


def pdb_rounded(coords):
    """coords (frames, A, 3) replaced, in place, by what the tool reads from segdrms-traj's
    "%8.3f" text of them. Returns None, or the first frame with a coordinate that 8 columns
    cannot hold (it and the frames after it are left as they were)."""
    for begin in range(0, len(coords), ROUNDING_FRAMES):
        block = coords[begin:begin + ROUNDING_FRAMES]
        text = _whole.format_coordinates(block.reshape(-1, 3))
        if text is None:
            outside = (block <= _whole.COORD_MIN) | (block >= _whole.COORD_MAX)
            return begin + int(np.flatnonzero(outside.any(axis=(1, 2)))[0])
        block[...] = _whole.read_coordinates(text).reshape(block.shape)
    return None


def universe_frames(universe, select, need, start, stop, step, whole, pdb_rounding, progress,
                    warn=None):
    """The frames universe.trajectory[start:stop:step] of the selected atoms, as a Frames whose
    coords hold atom ordinals 1..need (0.0 for those beyond the selection). warn(message) is
    told when the selection has fewer atoms than need (default: a UserWarning)."""
    from MDAnalysis.lib.mdamath import triclinic_vectors
    atoms = _selection(universe, select)
    trajectory = universe.trajectory
    indices = range(len(trajectory))[start:stop:step]
    if len(indices) == 0:
        raise ValueError(f"no frame in start/stop/step (the trajectory has {len(trajectory)})")
    m = len(atoms)
    if m < need:
        message = (f"the selection has {m} atoms and the segments use ordinals up to {need}, "
                   f"so ordinals {m + 1}-{need} count as 0.0")
        if warn is None:
            warnings.warn(message, stacklevel=3)
        else:
            warn(message)
    keep = min(m, need)
    coords = np.zeros((len(indices), need, 3), dtype=np.float64)
    pieces = chain_pieces(atoms) if whole else None
    cells = _whole.FrameCells(lambda dims: triclinic_vectors(dims, dtype=np.float64))
    whole_frames = moved_atoms = 0
    bar = _bar(progress, len(indices))
    try:
        frames = iter(trajectory[start:stop:step])
        for k, index in enumerate(indices):
            try:
                ts = next(frames)
            except StopIteration:
                raise ValueError(f"frame {index}: the trajectory ends before it") from None
            xyz = atoms.positions.astype(np.float64)
            cell = cells(ts.dimensions) if whole else None
            if cell is not None:
                whole_frames += 1
                moved_atoms += pieces.make_whole(xyz, cell)
            coords[k, :keep] = xyz[:keep]
            bar.update(1)
    finally:
        bar.close()
    if pdb_rounding:
        bad = pdb_rounded(coords)
        if bad is not None:
            raise ValueError(f"frame {indices[bad]}: a coordinate lies outside "
                             "-999.999..9999.999 A, which 8 PDB columns cannot hold")
    return Frames(coords, m, whole_frames, moved_atoms)
