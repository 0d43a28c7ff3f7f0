"""segdrms.SegmentDRMS: the inter-segment distance-RMS matrix of the frames of an MDAnalysis
trajectory, as an analysis of MDAnalysis's own kind (AnalysisBase: run(start, stop, step,
frames), results, frames, times), the segments named as users name them.
"""
import numpy as np
from MDAnalysis.analysis.base import AnalysisBase
from MDAnalysis.lib.log import ProgressBar

from . import _compute, _frames, _result_dtype, _segments, _threads
from ._frames import check_whole_frames, one_location

__all__ = ["SegmentDRMS"]


def select_atoms(universe, select):
    """The atoms a selection string picks in universe, or an AtomGroup of that universe."""
    if isinstance(select, str):
        if not hasattr(universe, "select_atoms"):
            raise TypeError("universe must be an MDAnalysis Universe, not "
                            f"{type(universe).__name__}")
        return _frames.select(universe, select)
    if _segments.is_group(select):
        if select.universe is not universe:
            raise ValueError("the atoms belong to another Universe than the one whose frames "
                             "are read: select them in that Universe (universe.atoms[...] or "
                             "universe.select_atoms)")
        return select
    raise TypeError(f"select must be a selection string or an AtomGroup, not "
                    f"{type(select).__name__}")


def _group(atoms, what):
    """atoms as the fixed AtomGroup whose frames are read, one location per atom, and the
    alternate locations left out of it."""
    if not _segments.is_group(atoms):
        raise TypeError(f"{what} must be an MDAnalysis AtomGroup, not {type(atoms).__name__}")
    if _segments.is_updating(atoms):
        raise ValueError(f"{what} is an UpdatingAtomGroup, whose atoms change from frame to "
                         "frame; give a fixed AtomGroup (select_atoms(..., updating=False))")
    atoms = atoms.atoms
    if len(atoms) == 0:
        raise ValueError(f"{what} holds no atom")
    check_whole_frames(atoms.universe)
    kept = one_location(atoms)
    dropped = atoms[~np.isin(atoms.ix, kept.ix)]
    return kept, dropped


class _Reader:
    """The gathered atoms of each frame as float64: the positions of the group (each chain made
    whole in a periodic box when asked, exactly as segdrms-traj makes it), then the gathered
    positions segment after segment."""

    def __init__(self, atoms, gathered, whole):
        self.atoms = atoms
        self.gathered = gathered
        self.chains = _frames.WholeChains(atoms) if whole else None

    def read(self, ts, into):
        xyz = self.atoms.positions.astype(np.float64)
        if self.chains is not None:
            self.chains(xyz, ts.dimensions)
        into[...] = xyz[self.gathered]


def _rounded(coords, frames):
    """coords rounded as segdrms-traj's PDB text holds them, in place."""
    bad = _frames.pdb_rounded(coords)
    if bad is not None:
        raise _frames.outside_pdb_columns(frames[bad])


class SegmentDRMS(AnalysisBase):
    """The inter-segment distance-RMS matrix of the frames of a trajectory, one model per frame:
    entry (i, j) is the root of the mean squared difference between the distances of frames i
    and j over every atom pair that joins two different segments. Computed by the segdrms
    engine (the tool's order of the sums, so the same bits on every thread count).

        u = mda.Universe("adk.psf", "adk.dcd")
        ca = u.select_atoms("name CA")
        r = SegmentDRMS(ca, {"CORE": "resid 1-29 60-121 160-214", "NMP": "resid 30-59",
                             "LID": "resid 122-159"}, by_pair=True).run(step=10)
        r.results.dist_matrix, r.results.times, r.results.pair_matrices[("CORE", "LID")]

    atomgroup: the atoms, a fixed AtomGroup; their frames are read from its Universe. Where the
        topology gives alternate locations of an atom, the blank one (else the first) is kept,
        with a warning naming the residues. A DCD file cut inside a frame is refused.
    segments: a sequence of at least two disjoint segments, each a selection string (applied
        within atomgroup), an AtomGroup (a subset of atomgroup), a numpy array of 0-based
        positions within atomgroup, or a (first, last) pair of ordinals counted from 1; or a
        dict {name: segment}, or the text "1-132,149-164,199-214". A segment need not be
        contiguous. The atoms are gathered segment after segment in the order given (a
        dict's order), each segment's atoms in atomgroup's order, and the pairs taken in the
        tool's order over the gathered atoms. Without segments, the tool's table, for exactly
        214 atoms only.
    other: an AtomGroup of as many atoms (of another Universe, or of this one): the (N, M)
        cross matrix of these frames against other's, atom p of atomgroup against atom p of
        other, each entry bit for bit the one of the whole matrix of both sets of frames.
    other_frames: other's frames, as its trajectory[other_frames] takes them (a slice, or an
        array of frame indices or booleans); default every frame.
    whole: in a frame with a periodic box, each chain (consecutive atoms of atomgroup in one
        segment, chain ID and, when the topology has bonds, molecule) made whole by moves of
        whole box vectors, as segdrms-traj does; False takes the positions as stored.
    pdb_rounding: each coordinate first rounded to the "%8.3f" text segdrms-traj writes and
        read back as the tool reads it, so the matrix equals segdrms-traj + segdrms, bit for bit.
    by_pair: also results.pair_matrices[(a, b)] for every pair of segments a before b (the
        dict's names, else the indices 0, 1, ... of the sequence): the matrix over the atom
        pairs of a and b alone, computed in the same pass. The whole matrix's squares are
        their squares' mean weighted by the pair counts len(a) * len(b).
    threads: the engine's threads (default SEGDRMS_THREADS, else the CPUs this process may run
        on). dtype: numpy.float64 or numpy.float32 (computed in float64, stored rounded).
        condensed: scipy's condensed vector of the entries i < j instead of the square.
    verbose: run()'s default: MDAnalysis's progress bar over the frames and a bar over the
        computation.

    run(start=None, stop=None, step=None, frames=None, verbose=None) fills
    results.dist_matrix, results.frames and results.times (the frame indices read and their
    times in ps, also as self.frames and self.times), results.segments ({name: the 0-based
    positions of its atoms in atomgroup}), results.pair_matrices with by_pair, and
    results.other_frames, results.other_times with other.
    """

    def __init__(self, atomgroup, segments=None, *, other=None, other_frames=None, whole=True,
                 pdb_rounding=False, by_pair=False, threads=None, dtype=np.float64,
                 condensed=False, verbose=False):
        atoms, dropped = _group(atomgroup, "atomgroup")
        self._layout = _segments.resolve(segments, len(atoms),
                                         _segments.atoms_of(atoms, dropped))
        self._dtype = _result_dtype(dtype)
        if threads is not None:
            _threads(threads)       # a bad count is told now, not after the frames are read
        self._threads = threads
        self._condensed = bool(condensed)
        self._other = None
        if other is not None:
            if condensed:
                raise ValueError("condensed=True is for the matrix of one set of frames; the "
                                 "cross matrix with other is (N, M)")
            other, _ = _group(other, "other")
            if len(other) != len(atoms):
                raise ValueError(f"other has {len(other)} atoms and atomgroup {len(atoms)}: a "
                                 "cross matrix compares the same atoms")
            self._other = _Reader(other, self._layout.gathered, whole)
        self._other_frames = other_frames
        self._reader = _Reader(atoms, self._layout.gathered, whole)
        self._pdb_rounding = bool(pdb_rounding)
        self._by_pair = bool(by_pair)
        self._run_verbose = bool(verbose)
        super().__init__(atoms.universe.trajectory, verbose=verbose)

    def run(self, start=None, stop=None, step=None, frames=None, verbose=None):
        """Reads the frames trajectory[start:stop:step] (or trajectory[frames]) and computes
        their matrix; returns self."""
        self._run_verbose = getattr(self, "_verbose", False) if verbose is None else verbose
        return super().run(start=start, stop=stop, step=step, frames=frames, verbose=verbose)

    def _prepare(self):
        if self.n_frames == 0:
            raise ValueError("no frame in start/stop/step (the trajectory has "
                             f"{len(self._trajectory)})")
        self._coords = np.empty((self.n_frames, len(self._layout.gathered), 3))

    def _single_frame(self):
        self._reader.read(self._ts, self._coords[self._frame_index])

    def _other_coordinates(self):
        """other's frames, read as this trajectory's are; their indices and times."""
        trajectory = self._other.atoms.universe.trajectory
        chosen = trajectory[:] if self._other_frames is None else trajectory[self._other_frames]
        n = len(chosen)
        if n == 0:
            raise ValueError(f"no frame in other_frames (other's trajectory has "
                             f"{len(trajectory)})")
        coords = np.empty((n, len(self._layout.gathered), 3))
        frames, times = np.zeros(n, dtype=int), np.zeros(n)
        for k, ts in enumerate(ProgressBar(chosen, verbose=self._run_verbose,
                                           desc="other's frames")):
            frames[k], times[k] = ts.frame, ts.time
            self._other.read(ts, coords[k])
        if self._pdb_rounding:
            _rounded(coords, frames)
        return coords, frames, times

    def _conclude(self):
        coords, self._coords = self._coords, None
        if self._pdb_rounding:
            _rounded(coords, self.frames)
        other = None
        if self._other is not None:
            other, self.results.other_frames, self.results.other_times = \
                self._other_coordinates()
        layout = self._layout
        pairs = layout.pairs() if self._by_pair else []
        m, per_pair = _compute(coords, layout.gathered_runs, self._threads, self._dtype,
                               self._condensed, other, self._run_verbose, len(pairs))
        self.results.dist_matrix = m
        self.results.frames = self.frames.copy()
        self.results.times = self.times.copy()
        self.results.segments = dict(zip(layout.names, layout.positions))
        if self._by_pair:
            self.results.pair_matrices = dict(zip(pairs, per_pair))
