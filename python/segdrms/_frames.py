"""The one frame reader of segdrms-traj, python3 -m segdrms and from_universe: trajectory files
opened into an MDAnalysis Universe (every format MDAnalysis reads, mmCIF through gemmi, any of
them gzip-compressed), a DCD file cut inside a frame refused, one location kept for each atom,
and the selected atoms of each frame taken with each chain made whole in a periodic box (and,
on request, rounded to the PDB text segdrms-traj writes).
"""
import gzip
import math
import os
import shutil
import tempfile
import warnings
import zlib

import numpy as np

from . import _whole

# Frames rounded to PDB text together: large enough for whole-array speed, small enough that
# the text and its temporaries stay a few tens of megabytes.
ROUNDING_FRAMES = 1000
# Residues named in the warning about alternate locations; the rest are counted.
NAMED_RESIDUES = 8


class InputError(ValueError):
    """A file, a selection or a frame that cannot be read, its message naming it."""


# Opening the files.

class Inputs:
    """The files of a run as the readers see them. A gzip-compressed file (NAME.gz) is read
    from a decompressed copy in a temporary directory, since MDAnalysis's binary readers (DCD,
    XTC, ...) cannot read one; messages name the file as given."""

    def __init__(self):
        self.work = None          # the temporary directory, made when first needed
        self.names = {}           # path read -> the name given

    def local(self, path):
        """The path to read for the file given as path: itself, or a decompressed copy."""
        if os.path.isfile(path) and os.path.getsize(path) == 0:
            raise InputError(f"{path}: the file is empty")
        if not path.lower().endswith(".gz"):
            self.names[path] = path
            return path
        if self.work is None:
            self.work = tempfile.TemporaryDirectory(prefix="segdrms.")
        # One directory per file, so that a.pdb.gz and x/a.pdb.gz do not meet.
        folder = os.path.join(self.work.name, str(len(self.names)))
        os.mkdir(folder)
        copy = os.path.join(folder, os.path.basename(path)[:-3] or "unnamed")
        with open(path, "rb") as raw, open(copy, "wb") as g:
            _decompress(raw, g, path)
        if os.path.getsize(copy) == 0:
            raise InputError(f"{path}: the file is empty once decompressed")
        self.names[copy] = path
        return copy

    def name(self, path):
        return self.names.get(path, path)


def _decompress(raw, g, path):
    """Copies the gzip data of the open file raw into g, naming what is wrong with them."""
    try:
        with gzip.GzipFile(fileobj=raw, mode="rb") as f:
            shutil.copyfileobj(f, g, 1 << 20)
    except gzip.BadGzipFile as e:
        # A file that does not start as gzip is not one; one that does and then fails its
        # checks (CRC, length, a member that follows) is damaged.
        if raw.tell() <= 10 and "Not a gzipped file" in str(e):
            raise InputError(f"{path}: not a gzip-compressed file, though its name ends in "
                             ".gz") from None
        raise InputError(f"{path}: the gzip-compressed data are corrupted "
                         f"({_gzip_detail(e)})") from None
    except zlib.error as e:
        raise InputError(f"{path}: the gzip-compressed data are corrupted "
                         f"({_gzip_detail(e)})") from None
    except EOFError:
        raise InputError(f"{path}: the gzip-compressed data are truncated: they end before "
                         "their end-of-stream marker (is it a file cut short?)") from None
    except OSError as e:
        raise InputError(f"{path if e.filename in (None, path) else 'decompressing it'}: "
                         f"{e.strerror or e}") from None


def _gzip_detail(e):
    text = " ".join(str(e).split())
    return text.split(": ", 1)[-1] if text.startswith("Error ") else text


def is_mmcif(path):
    name = path.lower()
    name = name[:-3] if name.endswith(".gz") else name
    return name.endswith(".cif") or name.endswith(".mmcif")


def mmcif_universe(path, name):
    """A Universe of the first model of an mmCIF (PDBx) file, with the file's models as its
    frames, read with gemmi (MDAnalysis has no mmCIF reader). Each atom carries the attributes
    MDAnalysis's PDB reader gives, so selections work alike: name (atom name), resname, resid
    (the author's residue number), icode, chainID and segid (the author's chain name), altLoc,
    element, type, record_type (ATOM or HETATM), occupancy, tempfactor and id. Every model must
    hold the same atoms as the first."""
    import gemmi
    import MDAnalysis as mda
    from MDAnalysis.coordinates.memory import MemoryReader
    try:
        structure = gemmi.make_structure_from_block(gemmi.cif.read(path).sole_block())
    except Exception as e:
        raise InputError(f"{name}: cannot read it as an mmCIF file: {_first_line(e)}") from None
    if len(structure) == 0:
        raise InputError(f"{name}: the mmCIF file holds no model")
    keys, coords = [], []
    atoms, residues, segments = [], [], {}
    for k, model in enumerate(structure):
        model_keys, xyz = [], []
        for chain in model:
            for res in chain:
                for atom in res:
                    model_keys.append((chain.name, res.seqid.num, res.seqid.icode, res.name,
                                       atom.name, atom.altloc))
                    xyz.append((atom.pos.x, atom.pos.y, atom.pos.z))
                    if k == 0:
                        if not residues or residues[-1][0] is not res:
                            residues.append((res, segments.setdefault(chain.name,
                                                                      len(segments))))
                        atoms.append((atom, chain.name, len(residues) - 1,
                                      "HETATM" if res.het_flag == "H" else "ATOM"))
        if k == 0:
            keys = model_keys
        elif model_keys != keys:
            raise InputError(f"{name}: model {model.name} does not hold the same atoms as model "
                             f"{structure[0].name}, in the same order")
        coords.append(xyz)
    if not atoms:
        raise InputError(f"{name}: the first model holds no atom")
    u = mda.Universe.empty(len(atoms), n_residues=len(residues), n_segments=len(segments),
                           atom_resindex=[a[2] for a in atoms],
                           residue_segindex=[r[1] for r in residues], trajectory=False)
    blank = lambda c: "" if c in ("\0", " ") else c
    u.add_TopologyAttr("names", [a[0].name for a in atoms])
    u.add_TopologyAttr("types", [a[0].element.name for a in atoms])
    u.add_TopologyAttr("elements", [a[0].element.name for a in atoms])
    u.add_TopologyAttr("altLocs", [blank(a[0].altloc) for a in atoms])
    u.add_TopologyAttr("chainIDs", [a[1] for a in atoms])
    u.add_TopologyAttr("record_types", [a[3] for a in atoms])
    u.add_TopologyAttr("occupancies", [a[0].occ for a in atoms])
    u.add_TopologyAttr("tempfactors", [a[0].b_iso for a in atoms])
    u.add_TopologyAttr("ids", [a[0].serial for a in atoms])
    u.add_TopologyAttr("resnames", [r[0].name for r in residues])
    u.add_TopologyAttr("resids", [r[0].seqid.num for r in residues])
    u.add_TopologyAttr("resnums", [r[0].seqid.num for r in residues])
    u.add_TopologyAttr("icodes", [blank(r[0].seqid.icode) for r in residues])
    u.add_TopologyAttr("segids", list(segments))
    cell = structure.cell
    box = [cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma] \
        if cell.is_crystal() else None
    u.load_new(np.array(coords, dtype=np.float32), format=MemoryReader, order="fac",
               dimensions=box)
    return u


class Source:
    """A file that frames come from: its name as given, its frame count, and whether its reader
    knows each frame's time (False for a reader that only assumes 1 ps a frame)."""

    def __init__(self, name, frames, timed):
        self.name, self.frames, self.timed = name, frames, timed


def _first_line(e):
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return " ".join(str(e).split("\n")[0].split()) or type(e).__name__


def open_inputs(topology, trajectories):
    """The Universe of the files, the Source of each file its frames come from, in order, and
    the Inputs (which hold the decompressed copies: keep it while the Universe is read).
    Raises OSError (with the file as its filename) or InputError, naming the file at fault."""
    import MDAnalysis as mda
    for path in [topology, *trajectories]:
        try:
            with open(path, "rb"):
                pass
        except OSError as e:
            raise type(e)(e.errno, e.strerror, path) from None
    for path in trajectories:
        if is_mmcif(path):
            raise InputError(f"{path}: an mmCIF file is read as the topology, its models as the "
                             "frames; it cannot follow one as a trajectory")
    inputs = Inputs()
    local = inputs.local(topology)
    if is_mmcif(topology):
        u = mmcif_universe(local, topology)
    else:
        try:
            u = mda.Universe(local)
        except Exception as e:
            raise InputError(f"{topology}: cannot read it as a topology: {_first_line(e)}") \
                from None
    if trajectories:
        paths = [inputs.local(path) for path in trajectories]
        try:
            u.load_new(paths if len(paths) > 1 else paths[0])
        except Exception as e:
            bad, why = paths[0], e
            if len(paths) > 1:
                # Name the file at fault: the first one that does not load alone.
                for path in paths:
                    try:
                        u.load_new(path)
                    except Exception as each:
                        bad, why = path, each
                        break
            raise InputError(f"{inputs.name(bad)}: cannot read it as a trajectory: "
                             f"{_first_line(why)}") from None
    check_whole_frames(u, inputs.name)
    readers = getattr(u.trajectory, "readers", [u.trajectory])
    if not trajectories:
        sources = [Source(topology, len(u.trajectory), not is_mmcif(topology))]
    else:
        sources = [Source(name, len(reader), True) for name, reader in zip(trajectories, readers)]
    return u, sources, inputs


def check_whole_frames(universe, name=None):
    """Raises ValueError if a DCD file of the universe's trajectory holds part of a frame after
    its last whole one. The DCD reader counts the frames by the file's size, not the header's
    count (which writers often leave wrong), and drops a partial last frame without a word; the
    same sizes show it here. name(path) gives the file's name for the message."""
    from MDAnalysis.coordinates.DCD import DCDReader
    for reader in getattr(universe.trajectory, "readers", [universe.trajectory]):
        if not isinstance(reader, DCDReader):
            continue
        dcd = reader._file
        first, each = dcd._firstframesize, dcd._framesize
        rest = os.stat(reader.filename).st_size - dcd._header_size
        whole = 0 if rest < first else 1 + (rest - first) // each
        part = rest - (first + (whole - 1) * each if whole else 0)
        if part:
            where = name(reader.filename) if name else reader.filename
            raise InputError(f"{where}: the file ends inside frame {whole}, after {part} of its "
                             f"{first if whole == 0 else each} bytes (is it a file cut short?)")


class Reading:
    """What a command reads: the Universe, the Source of each file, the Inputs (held while the
    Universe is read), the selected atoms (one location each) and the frame indices taken."""

    def __init__(self, universe, sources, inputs, atoms, indices):
        self.universe, self.sources, self.inputs = universe, sources, inputs
        self.atoms, self.indices = atoms, indices


def open_reading(topology, trajectories, selection, output, start, stop, step, warn):
    """The Reading of a command's files (MDAnalysis, and for an mmCIF topology gemmi, must be
    there): raises OSError or InputError naming the file, the selection or the frames at fault,
    and InputError when the output path names an input file."""
    u, sources, inputs = open_inputs(topology, trajectories)
    if output is not None and output != "-" and os.path.exists(output):
        for path in [topology, *trajectories]:
            if os.path.samefile(path, output):
                raise InputError(f"{output}: is an input file")
    atoms = one_location(select(u, selection), warn)
    indices = frame_indices(u, start, stop, step)
    if len(indices) == 0:
        raise InputError(f"no frame in --start/--stop/--step (the trajectory has "
                         f"{len(u.trajectory)})")
    return Reading(u, sources, inputs, atoms, indices)


# The atoms.

def select(universe, text):
    """The atoms of a selection string; InputError when it is wrong or matches none."""
    try:
        atoms = universe.select_atoms(text)
    except Exception as e:
        raise InputError(f"selection {text!r}: {_first_line(e)}") from None
    if len(atoms) == 0:
        raise InputError(f"selection {text!r} matches no atom")
    return atoms


def one_location(atoms, warn=None):
    """The atoms with one location each: of an atom given at alternate locations (altLoc A, B,
    ... in a PDB or mmCIF file) the one with a blank altLoc is kept, else the first given in file
    order, so that alternates never shift the atom ordinals. warn(message) is told once, in one
    line naming the residues that had alternates (default: a UserWarning)."""
    if not hasattr(atoms, "altLocs") or len(atoms) == 0:
        return atoms
    locations = np.asarray(atoms.altLocs, dtype=object)
    if not any(locations != ""):
        return atoms
    keys = [atoms.segindices, atoms.resids, atoms.names]
    for attribute in ("chainIDs", "icodes"):
        if hasattr(atoms, attribute):
            keys.append(getattr(atoms, attribute))
    groups = {}
    for k, key in enumerate(zip(*keys)):
        groups.setdefault(key, []).append(k)
    keep = np.ones(len(atoms), dtype=bool)
    residues = {}
    for members in groups.values():
        if len(members) < 2:
            continue
        blank = [k for k in members if locations[k] == ""]
        chosen = blank[0] if blank else members[0]
        keep[members] = False
        keep[chosen] = True
        atom = atoms[chosen]
        chain = getattr(atom, "chainID", "") or getattr(atom, "segid", "")
        residues.setdefault((atom.segindex, atom.resid, getattr(atom, "icode", "")),
                            f"{chain + ':' if chain else ''}{atom.resname}"
                            f"{atom.resid}{getattr(atom, 'icode', '')}")
    if keep.all():
        return atoms
    names = list(residues.values())
    shown = ", ".join(names[:NAMED_RESIDUES])
    if len(names) > NAMED_RESIDUES:
        shown += f" and {len(names) - NAMED_RESIDUES} more"
    message = (f"alternate locations in {len(names)} residue{'s' if len(names) > 1 else ''} "
               f"({shown}): each atom keeps its blank location, else the first given")
    if warn is None:
        warnings.warn(message, UserWarning, stacklevel=2)
    else:
        warn(message)
    return atoms[keep]


def chain_pieces(atoms):
    """The selection cut into chains by _whole.chain_pieces, from the topology's attributes:
    segment, chain ID and, when the topology bonds every selected atom, bonded molecule."""
    from MDAnalysis.exceptions import NoDataError
    chain_ids = atoms.chainIDs if hasattr(atoms, "chainIDs") else None
    try:
        bonded = atoms.bonds.indices
    except (AttributeError, NoDataError):
        bonded = None
    return _whole.chain_pieces(atoms.segindices, chain_ids, atoms.indices, bonded,
                               lambda: atoms.fragindices)


class WholeChains:
    """Makes the chains of a selection whole in each frame's box, counting the frames that had a
    usable box and the atom moves that did it."""

    def __init__(self, atoms):
        from MDAnalysis.lib.mdamath import triclinic_vectors
        self.pieces = chain_pieces(atoms)
        self.cells = _whole.FrameCells(lambda dims: triclinic_vectors(dims, dtype=np.float64))
        self.frames = self.moved = 0

    def __call__(self, xyz, dimensions):
        cell = self.cells(dimensions)
        if cell is not None:
            self.frames += 1
            self.moved += self.pieces.make_whole(xyz, cell)


# The frames.

def frame_indices(universe, start, stop, step):
    """The frame indices of universe.trajectory[start:stop:step], as a range."""
    return range(len(universe.trajectory))[start:stop:step]


def frames(universe, atoms, indices, whole, progress=None):
    """Yields (index, ts, xyz) for the frames of indices (frame_indices's range): xyz the
    float64 positions of the atoms, each chain made whole by whole (a WholeChains, or None for
    the positions as stored). progress.update(1) is called after each frame."""
    trajectory = iter(universe.trajectory[indices.start:indices.stop:indices.step])
    for index in indices:
        try:
            ts = next(trajectory)
        except StopIteration:
            raise InputError(f"frame {index}: the trajectory ends before it (is a file cut "
                             "short?)") from None
        xyz = atoms.positions.astype(np.float64)
        if whole is not None:
            whole(xyz, ts.dimensions)
        yield index, ts, xyz
        if progress is not None:
            progress.update(1)


def frame_time(ts, source):
    """The frame's time in ps, or NaN when its file records none (as a PDB or mmCIF ensemble,
    for which MDAnalysis counts 1 ps a frame)."""
    if not source.timed or not ("time" in ts.data or "dt" in ts.data):
        return math.nan
    t = float(ts.time)
    return t if math.isfinite(t) else math.nan


def source_of(sources, index):
    """The Source that frame index (over all files) comes from, and its index in that file."""
    first = 0
    for source in sources:
        if index < first + source.frames:
            return source, index - first
        first += source.frames
    return sources[-1], index - first + sources[-1].frames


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


def outside_pdb_columns(index):
    return InputError(f"frame {index}: a coordinate lies outside -999.999..9999.999 A, which 8 "
                      "PDB columns cannot hold")


class Frames:
    """What universe_frames read: coords (N, A, 3), the number of atoms selected, the frame
    indices and their times (ps), the frames that had a usable periodic box and the atom moves
    that made their chains whole."""

    def __init__(self, coords, selected, indices, times, whole):
        self.coords = coords
        self.selected = selected
        self.indices = indices
        self.times = times
        self.whole_frames = whole.frames if whole is not None else 0
        self.moved_atoms = whole.moved if whole is not None else 0


def _selection(universe, select_):
    if isinstance(select_, str):
        return select(universe, select_)
    if hasattr(select_, "positions") and hasattr(select_, "segindices"):
        if len(select_) == 0:
            raise ValueError("the selection holds no atom")
        return select_
    raise TypeError(f"select must be a selection string or an AtomGroup, not "
                    f"{type(select_).__name__}")


def _bar(progress, total):
    """progress: True for a tqdm bar, False or None for none, or an object with update(n) and
    close() of the caller's."""
    if progress is True:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            warnings.warn("progress=True needs tqdm (pip install tqdm, or the Debian package "
                          "python3-tqdm); reading the frames without a progress bar",
                          stacklevel=4)
            return None
        return tqdm(total=total, unit="frame", desc="segdrms")
    return progress or None


def universe_frames(universe, select_, need, start, stop, step, whole, pdb_rounding, progress,
                    warn=None, sources=None):
    """The frames universe.trajectory[start:stop:step] of the selected atoms (one location each),
    as a Frames whose coords hold atom ordinals 1..need (0.0 for those beyond the selection).
    warn(message) is told of alternate locations and of a selection with fewer atoms than need
    (default: a UserWarning). progress: as for _bar. sources: the Source of each file (from
    open_inputs), for the times: NaN where a file records none; without, MDAnalysis's."""
    check_whole_frames(universe)
    atoms = one_location(_selection(universe, select_), warn)
    indices = frame_indices(universe, start, stop, step)
    if len(indices) == 0:
        raise ValueError(f"no frame in start/stop/step (the trajectory has "
                         f"{len(universe.trajectory)})")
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
    times = np.empty(len(indices))
    chains = WholeChains(atoms) if whole else None
    progress = _bar(progress, len(indices))
    try:
        for k, (index, ts, xyz) in enumerate(frames(universe, atoms, indices, chains,
                                                    progress)):
            coords[k, :keep] = xyz[:keep]
            times[k] = frame_time(ts, source_of(sources, index)[0]) if sources else ts.time
    finally:
        if progress is not None:
            progress.close()
    if pdb_rounding:
        bad = pdb_rounded(coords)
        if bad is not None:
            raise outside_pdb_columns(indices[bad])
    return Frames(coords, m, indices, times, chains)
