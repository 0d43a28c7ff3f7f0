"""Segments as users name them (ordinal pairs, index arrays, selection strings, AtomGroups, a dict
of named ones, or the text "1-132,149-164,199-214") turned into what the engine takes: the atoms
gathered segment by segment and the (first, last) runs over the gathered ordinals.
"""
import numbers
import operator
from collections.abc import Mapping

import numpy as np

# The tool's segment table applies to models of exactly BUILTIN_ATOMS atoms, and to no other.
from ._constants import BUILTIN_ATOMS, BUILTIN_SEGMENTS

HOW_TO_GIVE = ("give segments=, e.g. [(1, 60), (80, 140)] (ordinals counted from 1), "
               "{'CORE': 'resid 1-29 60-121', 'LID': 'resid 122-159'} (selections within the "
               "atoms) or numpy arrays of 0-based positions")


def parse_segments(text):
    """Segments written as "first-last,first-last,..." (for instance "1-132,149-164,199-214")
    as a list of (first, last) pairs."""
    if not isinstance(text, str):
        raise TypeError(f"segments text must be a str, not {type(text).__name__}")
    runs = []
    for k, part in enumerate(text.split(","), 1):
        bounds = [b.strip() for b in part.strip().split("-")]
        # ASCII digits only: int() would take other scripts' digits and refuse "¹" in its own
        # words.
        if len(bounds) != 2 or not all(b.isascii() and b.isdigit() for b in bounds):
            raise ValueError(f"segment {k} ({part.strip()!r}) is not of the form FIRST-LAST, "
                             "e.g. 1-132")
        runs.append((int(bounds[0]), int(bounds[1])))
    return runs


def _label(name, named):
    return f"segment {name!r}" if named else f"segment {name + 1}"


def _whole_number(value, label, which):
    """An ordinal or position: an integer, or a real number that is a whole number (as read
    from a text file by numpy); ValueError for another real number, TypeError otherwise."""
    if not isinstance(value, (bool, np.bool_)):
        try:
            return operator.index(value)
        except TypeError:
            if isinstance(value, numbers.Real):
                v = float(value)
                if v == v and abs(v) != float("inf") and v == int(v):
                    return int(v)
                raise ValueError(f"{label} ({which}): {value!r} is not a whole number") \
                    from None
    raise TypeError(f"{label} ({which}): {value!r} is not an atom ordinal")


def _positions_array(value, label):
    """A numpy array of 0-based positions as int64, whole-number floats included."""
    a = np.asarray(value)
    if a.ndim != 1:
        raise ValueError(f"{label}: an array of positions must be one-dimensional, not of the "
                         f"shape {a.shape}")
    if a.dtype.kind == "b":
        raise TypeError(f"{label}: a boolean array is no list of positions (give "
                        "np.flatnonzero(mask))")
    if a.dtype.kind == "f":
        whole = np.isfinite(a)
        whole[whole] = a[whole] == np.floor(a[whole])
        if not whole.all():
            raise ValueError(f"{label}: position {a[~whole][0]!r} is not a whole number")
        if a.size and (a.min() < -2.0**62 or a.max() > 2.0**62):
            raise ValueError(f"{label}: a position lies far outside the atoms")
        return a.astype(np.int64)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{label}: positions must be integers, not {a.dtype}")
    if a.dtype == np.uint64 and a.size and a.max() > 2**62:
        raise ValueError(f"{label}: a position lies far outside the atoms")
    return a.astype(np.int64)


def is_group(value):
    """An MDAnalysis group of atoms (AtomGroup, ResidueGroup, ...), taken by its atoms."""
    return hasattr(value, "universe") and hasattr(value, "atoms") and hasattr(value, "ix")


def is_updating(group):
    """An UpdatingAtomGroup: other atoms in other frames, so no fixed ordinals."""
    from MDAnalysis.core.groups import UpdatingAtomGroup
    return isinstance(group, UpdatingAtomGroup)


class Layout:
    """Segments resolved over A atoms: names (list indices, or the dict's keys) and each
    segment's 0-based positions, in the atoms' own order. The engine takes the gathered atoms
    (gathered: the positions segment after segment) with the consecutive runs gathered_runs;
    where every segment is one range of the atoms, ranges (the (k, 2) int32 table of their
    ordinals over the atoms as given) gives the same bits without gathering."""

    def __init__(self, names, positions, named):
        self.names = names
        self.named = named
        self.positions = positions
        self.gathered = np.concatenate(positions)
        sizes = np.array([len(p) for p in positions], dtype=np.int64)
        ends = np.cumsum(sizes)
        self.gathered_runs = np.stack([ends - sizes + 1, ends], axis=1).astype(np.int32)
        self.ranges = None
        if all(p[-1] - p[0] + 1 == len(p) for p in positions):
            self.ranges = np.array([(p[0] + 1, p[-1] + 1) for p in positions],
                                   dtype=np.int32).reshape(-1, 2)

    def pairs(self):
        """The segment pairs (a, b), a before b, in the order the engine gives their matrices."""
        return [(a, b) for i, a in enumerate(self.names) for b in self.names[i + 1:]]


def _items(segments):
    """(names, items, named) of a segments argument."""
    if isinstance(segments, Mapping):
        return list(segments.keys()), list(segments.values()), True
    if isinstance(segments, str):
        items = parse_segments(segments)
    elif isinstance(segments, np.ndarray) and segments.ndim == 2 and segments.shape[1] == 2:
        items = [tuple(row) for row in segments.tolist()]   # a table of (first, last) rows
    else:
        try:
            items = list(segments)
        except TypeError:
            raise TypeError("segments must be a sequence or a dict of segments, not "
                            f"{type(segments).__name__}") from None
    return list(range(len(items))), items, False


def _pair(item, label, n_atoms):
    """The 0-based positions of a (first, last) pair of ordinals counted from 1."""
    if len(item) != 2:
        raise ValueError(f"{label} must be a pair (first, last) of ordinals, a numpy array of "
                         f"positions or a selection, not {item!r}")
    first, last = (_whole_number(v, label, w) for v, w in zip(item, ("first", "last")))
    if last < first:
        raise ValueError(f"{label} ({first}-{last}) ends before it starts")
    if first < 1 or last > n_atoms:
        raise ValueError(f"{label} ({first}-{last}) lies outside the atoms of a model "
                         f"(1-{n_atoms})")
    return np.arange(first - 1, last, dtype=np.int64)


class _Atoms:
    """The atoms that segments are taken from, for selections and AtomGroups: atom p of the
    group at position p; an atom given twice in the group has no one position."""

    def __init__(self, group, dropped=None):
        self.group = group
        self.dropped = dropped      # alternate locations left out of the group (an AtomGroup)
        self.ix = group.ix
        self.sorter = np.argsort(self.ix, kind="stable")
        self.sorted_ix = self.ix[self.sorter]
        self.unique = len(self.ix) < 2 or bool(np.all(self.sorted_ix[1:] != self.sorted_ix[:-1]))

    def positions(self, atoms, label):
        if atoms.universe is not self.group.universe:
            raise ValueError(f"{label}: its atoms belong to another Universe than the group's")
        if not self.unique:
            raise ValueError(f"{label}: the group holds an atom more than once, so its atoms "
                             "have no one position in it (give ordinals or positions)")
        ix = atoms.ix
        if self.dropped is not None and len(self.dropped):
            ix = ix[~np.isin(ix, self.dropped.ix)]
        where = np.searchsorted(self.sorted_ix, ix)
        inside = where < len(self.sorted_ix)
        inside[inside] = self.sorted_ix[where[inside]] == ix[inside]
        if not inside.all():
            raise ValueError(f"{label}: atom index {int(ix[~inside][0])} is not in the group")
        return self.sorter[where]


def _resolve(label, item, n_atoms, atoms):
    """The 0-based positions of one segment (not yet checked against the others), and whether
    it was given as a (first, last) pair."""
    if isinstance(item, str):
        if atoms is None:
            raise TypeError(f"{label}: a selection string ({item!r}) needs atoms to select "
                            "from: use segdrms.SegmentDRMS or from_universe")
        try:
            chosen = atoms.group.select_atoms(item)
        except Exception as e:   # MDAnalysis's SelectionError and the parser's own
            raise ValueError(f"{label}: selection {item!r}: {e}") from None
        if len(chosen) == 0:
            raise ValueError(f"{label}: selection {item!r} matches no atom of the group")
        return atoms.positions(chosen, label), False
    if is_group(item):
        if atoms is None:
            raise TypeError(f"{label}: an AtomGroup needs atoms to be taken from: use "
                            "segdrms.SegmentDRMS or from_universe")
        if is_updating(item):
            raise ValueError(f"{label}: an UpdatingAtomGroup holds other atoms in other "
                             "frames; give a fixed AtomGroup")
        return atoms.positions(item.atoms, label), False
    if isinstance(item, np.ndarray):
        p = _positions_array(item, label)
        outside = (p < 0) | (p >= n_atoms)
        if outside.any():
            raise ValueError(f"{label}: position {int(p[outside][0])} lies outside the atoms "
                             f"(0-{n_atoms - 1})")
        return p, False
    if isinstance(item, (tuple, list)):
        return _pair(item, label, n_atoms), True
    raise TypeError(f"{label} must be a (first, last) pair, a numpy array of positions, a "
                    f"selection string or an AtomGroup, not {type(item).__name__}")


def resolve(segments, n_atoms, atoms=None):
    """The Layout of segments over n_atoms atoms; atoms (an _Atoms) for selection strings and
    AtomGroups. Without segments, the tool's table, for exactly its 214 atoms only."""
    if segments is None:
        if n_atoms != BUILTIN_ATOMS:
            raise ValueError(f"the tool's segment table is for {BUILTIN_ATOMS} atoms and these "
                             f"are {n_atoms}: {HOW_TO_GIVE}")
        segments = BUILTIN_SEGMENTS
    names, items, named = _items(segments)
    if len(items) < 2:
        raise ValueError("a segment table needs at least two segments")
    owner = np.full(n_atoms, -1, dtype=np.int64)
    positions = []
    for k, (name, item) in enumerate(zip(names, items)):
        label = _label(name, named)
        p, was_pair = _resolve(label, item, n_atoms, atoms)
        if len(p) == 0:
            raise ValueError(f"{label} holds no atom")
        p = np.sort(p, kind="stable")      # a segment's atoms in the atoms' own order
        if len(p) > 1 and np.any(p[1:] == p[:-1]):
            raise ValueError(f"{label} gives the atom at position "
                             f"{int(p[1:][p[1:] == p[:-1]][0])} more than once")
        shared = owner[p] >= 0
        if shared.any():
            other = int(owner[p[shared][0]])
            if was_pair and isinstance(items[other], (tuple, list)):
                raise ValueError(f"{label} ({p[0] + 1}-{p[-1] + 1}) overlaps an earlier segment")
            raise ValueError(f"{label} and {_label(names[other], named)} share the atom at "
                             f"position {int(p[shared][0])}")
        owner[p] = k
        positions.append(p)
    return Layout(names, positions, named)


def atoms_of(group, dropped=None):
    """The _Atoms of an AtomGroup that selections and AtomGroups are resolved in."""
    return _Atoms(group, dropped)


def runs_table(segments):
    """The (k, 2) int32 table of (first, last) ordinal pairs or their text, unchecked against a
    model's atoms (the engine checks the ranges); None for the tool's table."""
    if segments is None:
        segments = BUILTIN_SEGMENTS
    elif (isinstance(segments, np.ndarray) and segments.dtype == np.int32
          and segments.ndim == 2 and segments.shape[1] == 2):
        return segments
    names, items, named = _items(segments)
    table = []
    for name, item in zip(names, items):
        label = _label(name, named)
        if isinstance(item, np.ndarray) or not isinstance(item, (tuple, list)):
            try:
                item = list(item)
            except TypeError:
                raise TypeError(f"{label} must be a pair (first, last), not {item!r}") from None
        if len(item) != 2:
            raise ValueError(f"{label} must be a pair (first, last), not {item!r}")
        first, last = (_whole_number(v, label, w) for v, w in zip(item, ("first", "last")))
        for v in (first, last):
            if not -2**31 <= v < 2**31:
                raise ValueError(f"{label} ({first}-{last}) lies outside the atoms of a model")
        table.append((first, last))
    if len(table) < 2:
        raise ValueError("a segment table needs at least two segments")
    return np.array(table, dtype=np.int32).reshape(-1, 2)
