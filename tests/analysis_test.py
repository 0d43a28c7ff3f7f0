#!/usr/bin/python3
"""Tests of segdrms.SegmentDRMS and of the segments it, from_universe and segdrms.matrix take, on
the real ensembles and a synthetic adenylate-kinase-like trajectory: segments by selection equal
ordinals on the gathered coordinates bit for bit; a non-contiguous segment is the formula in
numpy; frames and times are MDAnalysis's own; the matrix of each segment pair; the cross matrix,
float32 and condensed outputs against the float64 square; every refusal; read_pdb's warnings;
progress during a large matrix.

usage: /usr/bin/python3 tests/analysis_test.py BUILD/python
"""
import os
import subprocess
import sys
import tempfile
import unittest
import warnings

sys.dont_write_bytecode = True   # no cache files in the source or build tree
from output_cases import run_on_terminal

PACKAGE_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED_DATA = os.environ.get("SEGDRMS_TEST_DATA", os.path.join(SOURCE, "..", "shared", "data"))
UBIQUITIN = os.path.join(SHARED_DATA, "pdb2k39_ca.pdb")          # 116 models of 76 CA
TRYPSIN = os.path.join(SHARED_DATA, "not_aligned_prot_plus_ligand.pdb")   # resids 16-245
MDTRAJ = os.path.join(SHARED_DATA, "2DFC_traj.pdb")              # MODEL 0 .. 9

sys.path.insert(0, PACKAGE_DIR)
# MDAnalysis's own deprecation and metadata warnings are no news to these tests (the tests that
# look at warnings record them).
warnings.showwarning = lambda *_args, **_kwargs: None
try:
    import numpy as np
    import MDAnalysis as mda
    from scipy.spatial.distance import squareform
except ImportError as e:
    sys.stderr.write(f"analysis_test: {e}; install the Debian packages python3-numpy "
                     "python3-scipy python3-mdanalysis\n")
    sys.exit(1)
import segdrms
import adk_like


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def formula(coords, segments):
    """The matrix written out in numpy float64 over 0-based index arrays: every atom pair (p, q)
    with p and q in different segments, the distances of each model, and for each pair of
    models the root of the mean squared difference."""
    p = np.concatenate([np.repeat(a, len(b)) for i, a in enumerate(segments)
                        for b in segments[i + 1:]])
    q = np.concatenate([np.tile(b, len(a)) for i, a in enumerate(segments)
                        for b in segments[i + 1:]])
    d = np.sqrt(np.sum((coords[:, p] - coords[:, q]) ** 2, axis=2))    # (N, pairs)
    return np.array([np.sqrt(np.mean((d - row) ** 2, axis=1)) for row in d])


def positions_of(u, atoms, start=None, stop=None, step=None):
    """The float64 positions of atoms in the frames trajectory[start:stop:step]."""
    return np.array([atoms.positions for _ in u.trajectory[start:stop:step]], dtype=np.float64)


def consecutive(sizes):
    ends = np.cumsum(sizes)
    return [(int(e - s + 1), int(e)) for s, e in zip(sizes, ends)]


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


def need_data(test):
    if not os.path.isdir(SHARED_DATA):
        test.skipTest(f"{SHARED_DATA} not found: the real ensembles are not there")


def setUpModule():
    global WORK, ADK, ADK_XYZ
    WORK = tempfile.TemporaryDirectory()
    ADK = (os.path.join(WORK.name, "adk.pdb"), os.path.join(WORK.name, "adk.dcd"))
    ADK_XYZ = adk_like.write(*ADK, n_frames=40, dt=10.0)


def tearDownModule():
    WORK.cleanup()


def adk():
    return mda.Universe(*ADK)


class SegmentsTest(unittest.TestCase):
    def test_selections_equal_ordinals_on_the_gathered_coordinates(self):
        need_data(self)
        cases = [
            # A segment of two ranges, and the segments given out of order.
            (UBIQUITIN, {"B": "resid 40-60", "A": "resid 1-20 or resid 65-76"},
             lambda r: [(r >= 40) & (r <= 60), (r <= 20) | (r >= 65)]),
            # Trypsin, chymotrypsinogen numbering 16-245 with insertion codes: resids, not
            # ordinals.
            (TRYPSIN, {"N": "resid 16-120", "C": "resid 180-245"},
             lambda r: [(r >= 16) & (r <= 120), (r >= 180) & (r <= 245)]),
        ]
        for path, segments, masks in cases:
            with self.subTest(os.path.basename(path)):
                u = quiet(lambda: mda.Universe(path))
                ca = u.select_atoms("protein and name CA")
                got = segdrms.SegmentDRMS(ca, segments, whole=False).run().results
                parts = [np.flatnonzero(m) for m in masks(ca.resids)]
                coords = positions_of(u, ca)[:, np.concatenate(parts)]
                want = segdrms.matrix(coords, consecutive([len(p) for p in parts]))
                self.assertTrue(same_bits(got.dist_matrix, want))
                for name, p in zip(segments, parts):
                    self.assertTrue(np.array_equal(got.segments[name], p))
                # The same atoms as AtomGroups, position arrays and (first, last) ordinals.
                first = [ca[p] for p in parts]
                for other_form in (first, parts, [ca[parts[0]], parts[1]]):
                    self.assertTrue(same_bits(
                        segdrms.SegmentDRMS(ca, other_form, whole=False).run()
                        .results.dist_matrix, want))
        # Ordinal pairs over ubiquitin, in numbers the engine takes as they are.
        u = quiet(lambda: mda.Universe(UBIQUITIN))
        ca = u.select_atoms("name CA")
        # A group in an order of its own: a segment's atoms come in the group's order.
        backwards = ca[::-1]
        got = segdrms.SegmentDRMS(backwards, ["resid 1-30", "resid 50-76"]).run(step=9)
        coords = positions_of(u, backwards, step=9)       # resid 76 first
        self.assertTrue(same_bits(got.results.dist_matrix,
                                  segdrms.matrix(coords[:, np.r_[46:76, 0:27]],
                                                 [(1, 30), (31, 57)])))
        pairs = [(41, 76), (1, 30)]
        self.assertTrue(same_bits(
            segdrms.SegmentDRMS(ca, pairs).run(step=5).results.dist_matrix,
            segdrms.matrix(positions_of(u, ca, step=5), pairs)))

    def test_a_non_contiguous_segment_is_the_formula(self):
        u = adk()
        ca = u.select_atoms("name CA")
        got = segdrms.SegmentDRMS(ca, adk_like.DOMAINS).run().results.dist_matrix
        r = ca.resids
        core = np.flatnonzero((r <= 29) | ((r >= 60) & (r <= 121)) | (r >= 160))
        parts = [core, np.arange(29, 59), np.arange(121, 159)]
        want = formula(positions_of(u, ca), parts)
        self.assertGreater(want.max(), 1.0)
        self.assertLess(np.abs(got - want).max(), 1e-12 * want.max())
        # On a real ensemble too: ubiquitin's first and last strands against its helix.
        if os.path.isdir(SHARED_DATA):
            u = quiet(lambda: mda.Universe(UBIQUITIN))
            ca = u.select_atoms("name CA")
            parts = [np.r_[0:17, 64:72], np.arange(22, 34)]
            got = segdrms.SegmentDRMS(ca, {"sheet": "resid 1-17 65-72",
                                           "helix": "resid 23-34"}).run().results.dist_matrix
            want = formula(positions_of(u, ca), parts)
            self.assertLess(np.abs(got - want).max(), 1e-12 * want.max())

    def test_matrix_takes_position_arrays_and_whole_floats(self):
        rng = np.random.default_rng(3)
        coords = rng.normal(0.0, 10.0, (7, 30, 3))
        a, b = np.array([12, 3, 4, 20]), np.arange(5, 11)
        want = segdrms.matrix(coords[:, np.r_[3, 4, 12, 20, 5:11]], [(1, 4), (5, 10)])
        masked = np.ma.masked_array(coords, mask=np.zeros(coords.shape, dtype=bool))
        for what, call in [
                ("arrays", lambda: segdrms.matrix(coords, [a, b])),
                ("named", lambda: segdrms.matrix(coords, {"x": a, "y": b})),
                ("whole floats", lambda: segdrms.matrix(coords, [a.astype(float), b * 1.0])),
                ("an array and a pair", lambda: segdrms.matrix(coords, [a, (6, 11)])),
                ("float ordinals", lambda: segdrms.matrix(coords, [a, (6.0, np.float32(11))])),
                ("unmasked", lambda: segdrms.matrix(masked, [a, b]))]:
            with self.subTest(what):
                self.assertTrue(same_bits(call(), want))

    def test_refusals(self):
        u, v = adk(), adk()
        ca = u.select_atoms("name CA")
        cut = os.path.join(WORK.name, "cut.dcd")
        with open(ADK[1], "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:-1000])
        u_cut = mda.Universe(ADK[0], cut)
        coords = np.zeros((3, 214, 3))
        a = np.arange(5)
        ubiquitin = os.path.isdir(SHARED_DATA) and quiet(lambda: mda.Universe(UBIQUITIN))
        cases = [
            ("an empty selection", lambda: segdrms.SegmentDRMS(ca, {"A": "resid 1-10",
                                                                    "B": "resid 300-400"}),
             ValueError, "segment 'B': selection 'resid 300-400' matches no atom of the group"),
            ("a bad selection", lambda: segdrms.SegmentDRMS(ca, ["resid 1-10", "bogus(("]),
             ValueError, "segment 2: selection 'bogus(('"),
            ("an empty array", lambda: segdrms.matrix(coords, [a, np.array([], dtype=int)]),
             ValueError, "segment 2 holds no atom"),
            ("atoms outside the group", lambda: segdrms.SegmentDRMS(
                ca[:100], [(1, 50), u.atoms[150:160]]),
             ValueError, "segment 2: atom index 150 is not in the group"),
            ("a position outside", lambda: segdrms.matrix(coords, [a, np.array([5, 300])]),
             ValueError, "segment 2: position 300 lies outside the atoms (0-213)"),
            ("a negative position", lambda: segdrms.matrix(coords, [a, np.array([-1])]),
             ValueError, "segment 2: position -1 lies outside"),
            ("ordinals beyond the atoms", lambda: segdrms.matrix(coords, [(1, 10), (200, 215)]),
             ValueError, "segment 2 (200-215) lies outside the atoms of a model (1-214)"),
            ("two segments sharing an atom", lambda: segdrms.SegmentDRMS(
                ca, {"A": "resid 1-30", "B": "resid 30-60"}),
             ValueError, "segment 'B' and segment 'A' share the atom at position 29"),
            ("an atom twice in a segment", lambda: segdrms.matrix(coords, [np.array([7, 7]), a]),
             ValueError, "segment 1 gives the atom at position 7 more than once"),
            ("one segment", lambda: segdrms.SegmentDRMS(ca, {"A": "all"}), ValueError,
             "at least two segments"),
            ("a selection in a group holding an atom twice", lambda: segdrms.SegmentDRMS(
                ca[[0, 1, 1, 2, 3]], ["resid 1", "resid 2-4"]),
             ValueError, "segment 1: the group holds an atom more than once"),
            ("atoms of another Universe", lambda: segdrms.from_universe(u, select=v.atoms),
             ValueError, "the atoms belong to another Universe than the one whose frames"),
            ("a segment of another Universe", lambda: segdrms.SegmentDRMS(
                ca, [v.atoms[:10], (20, 30)]),
             ValueError, "segment 1: its atoms belong to another Universe"),
            ("an UpdatingAtomGroup", lambda: segdrms.SegmentDRMS(
                u.select_atoms("name CA", updating=True)),
             ValueError, "UpdatingAtomGroup"),
            ("an UpdatingAtomGroup segment", lambda: segdrms.SegmentDRMS(
                ca, [u.select_atoms("resid 1-10", updating=True), (20, 30)]),
             ValueError, "segment 1: an UpdatingAtomGroup"),
            ("a DCD cut inside a frame", lambda: segdrms.SegmentDRMS(u_cut.atoms),
             ValueError, "cut.dcd: the file ends inside frame 39"),
            ("a DCD cut, from_universe", lambda: segdrms.from_universe(u_cut), ValueError,
             "the file ends inside frame 39"),
            ("200 atoms without segments", lambda: segdrms.SegmentDRMS(ca[:200]), ValueError,
             "the tool's segment table is for 214 atoms and these are 200: give segments="),
            ("223 atoms without segments", lambda: segdrms.matrix(np.zeros((2, 223, 3))),
             ValueError, "the tool's segment table is for 214 atoms and these are 223"),
            ("no frame", lambda: segdrms.SegmentDRMS(ca).run(start=100), ValueError,
             "no frame in start/stop/step (the trajectory has 40)"),
            ("condensed with other", lambda: segdrms.matrix(coords, other=coords,
                                                            condensed=True),
             ValueError, "condensed=True is for the matrix of one set"),
            ("condensed with other, analysis", lambda: segdrms.SegmentDRMS(
                ca, other=ca, condensed=True), ValueError, "condensed=True"),
            ("other of other atoms", lambda: segdrms.matrix(coords, other=np.zeros((2, 40, 3))),
             ValueError, "other has 40 atoms a model and coords 214"),
            ("other of other atoms, analysis", lambda: segdrms.SegmentDRMS(
                ca, [(1, 10), (11, 20)], other=ca[:100]), ValueError,
             "other has 100 atoms and atomgroup 214"),
            ("a selection without atoms", lambda: segdrms.matrix(coords, ["resid 1-10", a]),
             TypeError, "segment 1: a selection string ('resid 1-10') needs atoms"),
            ("a boolean mask", lambda: segdrms.matrix(coords, [a, np.ones(214, dtype=bool)]),
             TypeError, "segment 2: a boolean array"),
            ("a fractional position", lambda: segdrms.matrix(coords, [a, np.array([5.5])]),
             ValueError, "segment 2: position 5.5 is not a whole number"),
            ("a fractional ordinal", lambda: segdrms.matrix(coords, [(1, 4.5), (6, 9)]),
             ValueError, "segment 1 (last): 4.5 is not a whole number"),
            ("dtype int32", lambda: segdrms.matrix(coords, dtype=np.int32), ValueError,
             "dtype must be numpy.float64 or numpy.float32"),
            ("superscript digits", lambda: segdrms.parse_segments("\u00b9-5,6-9"), ValueError,
             "segment 1 ('\u00b9-5') is not of the form FIRST-LAST"),
            ("masked entries", lambda: segdrms.matrix(np.ma.masked_greater(coords, -1.0)),
             ValueError, "coordinates: a masked array with masked entries"),
            ("a Universe as the atoms", lambda: segdrms.SegmentDRMS(u), TypeError,
             "atomgroup must be an MDAnalysis AtomGroup"),
        ]
        if ubiquitin:
            cases.append(("76 atoms without segments, from_universe",
                          lambda: segdrms.from_universe(ubiquitin), ValueError,
                          "the tool's segment table is for 214 atoms and these are 76"))
        for kind in ("datetime64[s]", "timedelta64[ms]", "U8", "S8", "i4,f8"):
            cases.append((f"coordinates of {kind}",
                          lambda kind=kind: segdrms.matrix(np.zeros((2, 214, 3), dtype=kind)),
                          TypeError, "coordinates must be numbers, not"))
        cases.append(("numeric strings", lambda: segdrms.matrix([[["1.5", "2", "3"]]] * 2),
                      TypeError, "coordinates must be numbers, not <U3"))
        for what, call, kind, message in cases:
            with self.subTest(what):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertIn(message, str(caught.exception))
        if not ubiquitin:
            self.skipTest(f"{SHARED_DATA} not found: ran without the ubiquitin case")


class AnalysisTest(unittest.TestCase):
    def test_frames_and_times_are_mdanalysis_own(self):
        u = adk()
        ca = u.select_atoms("name CA")
        everything = positions_of(u, ca)
        segments = [(1, 100), (101, 214)]
        cases = [dict(), dict(start=3, stop=31, step=4), dict(start=-10), dict(step=7),
                 dict(frames=[5, 1, 9, 38]), dict(frames=np.arange(40) % 3 == 0)]
        for run in cases:
            with self.subTest(**{k: str(v) for k, v in run.items()}):
                analysis = segdrms.SegmentDRMS(ca, segments).run(**run)
                if "frames" in run:
                    chosen = u.trajectory[run["frames"]]
                else:
                    chosen = u.trajectory[run.get("start"):run.get("stop"):run.get("step")]
                frames = np.array([ts.frame for ts in chosen])
                times = np.array([ts.time for ts in chosen])
                self.assertGreater(times[-1], times[0] if len(times) > 1 else -1.0)
                for where in (analysis, analysis.results):
                    self.assertTrue(np.array_equal(where.frames, frames))
                    self.assertTrue(same_bits(where.times, times))
                self.assertTrue(same_bits(analysis.results.dist_matrix,
                                          segdrms.matrix(everything[frames], segments)))
        # from_universe is the analysis's matrix.
        self.assertTrue(same_bits(segdrms.from_universe(u, segments=segments, start=2, step=3),
                                  segdrms.SegmentDRMS(ca, segments).run(start=2, step=3)
                                  .results.dist_matrix))

    def test_each_segment_pair(self):
        cases = [("adk", adk(), adk_like.DOMAINS, {})]
        if os.path.isdir(SHARED_DATA):
            cases.append(("ubiquitin", quiet(lambda: mda.Universe(UBIQUITIN)),
                          {"N": "resid 1-20", "H": "resid 23-34", "C": "resid 40-50 60-76",
                           "x": "resid 55"}, dict(step=2)))
        for what, u, segments, run in cases:
            with self.subTest(what):
                ca = u.select_atoms("name CA")
                r = segdrms.SegmentDRMS(ca, segments, by_pair=True).run(**run).results
                names = list(segments)
                self.assertEqual(list(r.pair_matrices),
                                 [(a, b) for i, a in enumerate(names) for b in names[i + 1:]])
                # Each equals one matrix call over its two segments; the pair-count weighted
                # mean of the squares is the whole matrix's square.
                coords = positions_of(u, ca, **{k: v for k, v in run.items()})
                total = np.zeros_like(r.dist_matrix)
                weight = 0
                for (a, b), m in r.pair_matrices.items():
                    pa, pb = r.segments[a], r.segments[b]
                    alone = segdrms.matrix(coords[:, np.concatenate([pa, pb])],
                                           consecutive([len(pa), len(pb)]))
                    self.assertTrue(same_bits(m, alone), (a, b))
                    total += len(pa) * len(pb) * m ** 2
                    weight += len(pa) * len(pb)
                whole = r.dist_matrix ** 2
                self.assertLess(np.abs(total / weight - whole).max(), 1e-12 * whole.max())
        # A list's segments are named by their indices.
        r = segdrms.SegmentDRMS(adk().atoms, [(1, 50), (51, 100), (101, 214)],
                                by_pair=True).run(stop=5).results
        self.assertEqual(list(r.pair_matrices), [(0, 1), (0, 2), (1, 2)])

    def test_cross_matrix_is_the_block_of_the_stacked_matrix(self):
        rng = np.random.default_rng(5)
        a, b = rng.normal(0.0, 15.0, (9, 60, 3)), rng.normal(0.0, 15.0, (13, 60, 3))
        segments = {"p": np.r_[0:10, 40:50], "q": np.arange(10, 30), "r": np.arange(50, 60)}
        whole = segdrms.matrix(np.concatenate([a, b]), segments)
        self.assertTrue(same_bits(segdrms.matrix(a, segments, other=b), whole[:9, 9:]))
        self.assertTrue(same_bits(segdrms.matrix(b, segments, other=a), whole[9:, :9]))
        # Frames of another Universe, its frames chosen by other_frames.
        u = adk()
        other_path = os.path.join(WORK.name, "other.dcd")
        other_xyz = adk_like.frames(12, seed=7)
        with mda.Writer(other_path, 214, dt=5.0) as w:
            for pos in other_xyz:
                u.atoms.positions = pos
                w.write(u.atoms)
        u, v = adk(), mda.Universe(ADK[0], other_path)
        ca = u.select_atoms("name CA")
        for other_frames, chosen in ((None, np.arange(12)), (slice(2, None, 3), np.r_[2:12:3])):
            with self.subTest(other_frames=str(other_frames)):
                r = segdrms.SegmentDRMS(ca, adk_like.DOMAINS, other=v.atoms,
                                        other_frames=other_frames).run(step=3).results
                parts = list(r.segments.values())
                g = np.concatenate(parts)
                mine = positions_of(u, ca, step=3)[:, g]
                theirs = positions_of(v, v.atoms)[chosen][:, g]
                stacked = segdrms.matrix(np.concatenate([mine, theirs]),
                                         consecutive([len(p) for p in parts]))
                n = len(mine)
                self.assertEqual(r.dist_matrix.shape, (n, len(chosen)))
                self.assertTrue(same_bits(r.dist_matrix, stacked[:n, n:]))
                self.assertTrue(np.array_equal(r.other_frames, chosen))
                self.assertTrue(same_bits(r.other_times,
                                          np.array([ts.time for ts in v.trajectory[chosen]])))
        # Each segment pair's cross matrix, in the same pass.
        r = segdrms.SegmentDRMS(ca, adk_like.DOMAINS, other=v.atoms, by_pair=True).run().results
        core, lid = r.segments["CORE"], r.segments["LID"]
        stacked = segdrms.matrix(np.concatenate([positions_of(u, ca), positions_of(v, v.atoms)]),
                                 {"CORE": core, "LID": lid})
        self.assertTrue(same_bits(r.pair_matrices[("CORE", "LID")], stacked[:40, 40:]))

    def test_float32_and_condensed_are_the_float64_square(self):
        rng = np.random.default_rng(6)
        coords = rng.normal(0.0, 12.0, (31, 40, 3))
        segments = [(1, 15), (16, 40)]
        m = segdrms.matrix(coords, segments)
        single = segdrms.matrix(coords, segments, dtype=np.float32)
        self.assertTrue(same_bits(single, m.astype(np.float32)))
        self.assertFalse(same_bits(single.astype(np.float64), m))
        self.assertTrue(same_bits(segdrms.matrix(coords, segments, condensed=True),
                                  squareform(m, checks=False)))
        self.assertTrue(same_bits(segdrms.matrix(coords, segments, condensed=True,
                                                 dtype="float32"),
                                  squareform(m, checks=False).astype(np.float32)))
        # The analysis the same way, by_pair included.
        ca = adk().select_atoms("name CA")
        full = segdrms.SegmentDRMS(ca, adk_like.DOMAINS, by_pair=True).run().results
        for kwargs, shape in ((dict(dtype=np.float32), lambda x: x.astype(np.float32)),
                              (dict(condensed=True), lambda x: squareform(x, checks=False))):
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                r = segdrms.SegmentDRMS(ca, adk_like.DOMAINS, by_pair=True,
                                        **kwargs).run().results
                self.assertTrue(same_bits(r.dist_matrix, shape(full.dist_matrix)))
                for pair, pm in r.pair_matrices.items():
                    self.assertTrue(same_bits(pm, shape(full.pair_matrices[pair])))

    def test_alternate_locations_keep_the_ordinals(self):
        # The topology with a second location of residue 10's CA, 0.5 A away.
        plain = os.path.join(WORK.name, "plain.pdb")
        with open(ADK[0]) as f:
            lines = f.read().splitlines(keepends=True)
        atoms = [k for k, line in enumerate(lines) if line.startswith("ATOM")]
        tenth = lines[atoms[9]]
        first, second = tenth[:16] + "A" + tenth[17:], tenth[:16] + "B" + tenth[17:]
        x = float(second[30:38]) + 0.5
        second = second[:30] + "%8.3f" % x + second[38:]
        alternates = os.path.join(WORK.name, "altloc.pdb")
        with open(alternates, "w") as f:
            f.writelines(lines[:atoms[9]] + [first, second] + lines[atoms[9] + 1:])
        with open(plain, "w") as f:
            f.writelines(lines)
        u = mda.Universe(alternates)
        ca = u.select_atoms("name CA")
        self.assertEqual(len(ca), 215)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            got = segdrms.SegmentDRMS(ca).run().results.dist_matrix
        self.assertTrue(any(w.category is UserWarning and "10" in str(w.message)
                            for w in seen))
        want = segdrms.SegmentDRMS(mda.Universe(plain).atoms).run().results.dist_matrix
        self.assertTrue(same_bits(got, want))


class ProgressTest(unittest.TestCase):
    def test_progress_reaches_the_bar_during_a_large_matrix(self):
        rng = np.random.default_rng(8)
        coords = rng.normal(0.0, 20.0, (5000, 70, 3))
        segments = [(1, 35), (36, 70)]
        calls = []
        m = segdrms.matrix(coords[:200], segments, threads=2)
        got = segdrms.matrix(coords, segments, threads=2,
                             progress=lambda done, total: calls.append((done, total)))
        self.assertTrue(same_bits(got[:200, :200], m))
        self.assertGreater(len(calls), 1, calls)
        self.assertTrue(any(done < total for done, total in calls), calls)
        self.assertEqual(calls[-1][0], calls[-1][1])
        self.assertEqual([d for d, _ in calls], sorted(d for d, _ in calls))
        # progress=True draws a bar on a terminal that is redrawn as the engine goes.
        code = ("import sys, numpy as np; sys.path.insert(0, sys.argv[1]); import segdrms; "
                "c = np.random.default_rng(8).normal(0.0, 20.0, (5000, 70, 3)); "
                "segdrms.matrix(c, [(1, 35), (36, 70)], threads=2, progress=True)")
        returncode, screen = run_on_terminal([sys.executable, "-c", code, PACKAGE_DIR])
        self.assertEqual(returncode, 0, screen)
        draws = [part for part in screen.split("\r") if "% of the matrix" in part]
        self.assertGreater(len(draws), 2, screen)
        self.assertIn("100% of the matrix", draws[-1])
        # The analysis's verbose run: MDAnalysis's bar over the frames, then the matrix's.
        code = ("import sys, warnings; warnings.simplefilter('ignore'); "
                "sys.path.insert(0, sys.argv[1]); import MDAnalysis as mda, segdrms; "
                "segdrms.SegmentDRMS(mda.Universe(*sys.argv[2:]).atoms).run(verbose=True)")
        returncode, screen = run_on_terminal([sys.executable, "-c", code, PACKAGE_DIR, *ADK])
        self.assertEqual(returncode, 0, screen)
        self.assertIn("40/40", screen)
        self.assertIn("100% of the matrix", screen)


class ReadPdbTest(unittest.TestCase):
    def test_read_pdb_warns_of_the_models_it_does_not_store(self):
        need_data(self)
        cases = [(MDTRAJ, None, ["MODEL serial 0 not stored"]),
                 (TRYPSIN, None, ["MODEL serial 1 given more than once"]),
                 (TRYPSIN, 3, ["MODEL serial 4 not stored",
                               "MODEL serial 1 given more than once"]),
                 (UBIQUITIN, None, [])]
        for path, count, wants in cases:
            with self.subTest(os.path.basename(path), count=count):
                with warnings.catch_warnings(record=True) as seen:
                    warnings.simplefilter("always")
                    coords = segdrms.read_pdb(path, count)
                told = [str(w.message) for w in seen if w.category is UserWarning]
                self.assertEqual(len(told), len(wants), told)
                for want, message in zip(wants, told):
                    self.assertIn(want, message)
                    self.assertTrue(message.startswith(path), message)
                # The models stored are the tool's all the same.
                self.assertEqual(coords.shape[1:], (214, 3))


if __name__ == "__main__":
    unittest.main(verbosity=2)
