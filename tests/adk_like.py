"""A small synthetic trajectory shaped like adenylate kinase's (214 CA atoms; CORE = residues
1-29, 60-121 and 160-214, NMP = 30-59, LID = 122-159), for the tests and the README's
walk-through: the NMP and LID domains close onto the CORE over the frames, with thermal noise.
Written as a PDB topology and a DCD trajectory with MDAnalysis's own writers.
"""
import numpy as np

RESIDUES = 214
DOMAINS = {"CORE": "resid 1-29 60-121 160-214", "NMP": "resid 30-59", "LID": "resid 122-159"}
# Each closing domain turns about the axis through the CORE atoms that hold it.
HINGES = {"NMP": (29, 60), "LID": (121, 160)}


def chain(rng):
    """A CA trace of 3.8 A steps that keeps some direction from step to step."""
    steps = np.empty((RESIDUES - 1, 3))
    direction = np.array([1.0, 0.0, 0.0])
    for k in range(len(steps)):
        direction = direction + rng.normal(0.0, 0.6, 3)
        direction /= np.linalg.norm(direction)
        steps[k] = 3.8 * direction
    return np.concatenate([np.zeros((1, 3)), np.cumsum(steps, axis=0)]) + 30.0


def rotation(axis, angle):
    """The matrix of a turn by angle about the unit vector axis (Rodrigues)."""
    x, y, z = axis
    k = np.array([[0.0, -z, y], [z, 0.0, -x], [-y, x, 0.0]])
    return np.eye(3) + np.sin(angle) * k + (1.0 - np.cos(angle)) * k @ k


def frames(n_frames, seed=1):
    """(n_frames, 214, 3) float32 positions: the domains turn by up to 0.6 rad over the
    frames, and every atom moves by noise of 0.3 A."""
    rng = np.random.default_rng(seed)
    base = chain(rng)
    out = np.empty((n_frames, RESIDUES, 3))
    for f in range(n_frames):
        xyz = base.copy()
        for k, (name, (a, b)) in enumerate(HINGES.items()):
            lo, hi = (30, 59) if name == "NMP" else (122, 159)
            pivot = (base[a - 1] + base[b - 1]) / 2.0
            axis = base[b - 1] - base[a - 1]
            angle = 0.6 * f / max(n_frames - 1, 1) * (1.0 if k else -0.7)
            turn = rotation(axis / np.linalg.norm(axis), angle)
            xyz[lo - 1:hi] = (base[lo - 1:hi] - pivot) @ turn.T + pivot
        out[f] = xyz + rng.normal(0.0, 0.3, xyz.shape)
    return out.astype(np.float32)


def universe(positions):
    """An MDAnalysis Universe of 214 CA atoms, one residue each, in memory."""
    import MDAnalysis as mda
    from MDAnalysis.coordinates.memory import MemoryReader
    u = mda.Universe.empty(RESIDUES, n_residues=RESIDUES, n_segments=1,
                           atom_resindex=np.arange(RESIDUES), trajectory=True)
    u.add_TopologyAttr("name", ["CA"] * RESIDUES)
    u.add_TopologyAttr("type", ["C"] * RESIDUES)
    u.add_TopologyAttr("resname", ["ALA"] * RESIDUES)
    u.add_TopologyAttr("resid", np.arange(1, RESIDUES + 1))
    u.add_TopologyAttr("segid", ["ADK"])
    u.add_TopologyAttr("chainID", ["A"] * RESIDUES)
    u.load_new(np.asarray(positions, dtype=np.float32), format=MemoryReader)
    return u


def write(topology, trajectory, n_frames=40, dt=10.0, seed=1, dimensions=None,
          positions=None):
    """The topology (PDB, the first frame) and the trajectory (DCD, a frame every dt ps) of
    the frames (or of positions); dimensions: the box of every frame, or None."""
    import MDAnalysis as mda
    xyz = frames(n_frames, seed) if positions is None else positions
    u = universe(xyz[:1])
    u.atoms.write(topology)
    with mda.Writer(trajectory, RESIDUES, dt=dt) as w:
        for pos in xyz:
            u.atoms.positions = pos
            u.dimensions = dimensions
            w.write(u.atoms)
    return xyz
