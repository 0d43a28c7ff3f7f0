#!/usr/bin/python3
"""Tests of the segdrms Python package, built in the build tree: its matrix edited is the tool's
table for the bundled example and the real ensembles; another segment table agrees with the
formula computed in numpy; from_universe agrees with segdrms-traj and the tool (pdb_rounding)
and with the positions MDAnalysis gives; every bad argument raises its exception; thread counts
give the same bits; read_pdb and read_table round trips; python3 -m segdrms's outputs, its
failures and its output rule; and the package as cmake --install lays it out.

usage: /usr/bin/python3 tests/python_test.py BUILD/python PATH/TO/segdrms BUILD
"""
import concurrent.futures
import errno
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

sys.dont_write_bytecode = True   # no cache files in the source or build tree
from input_faults import gzip_faults, run_with_stderr, with_alternate_locations
from output_cases import check_output_rule, run_on_terminal

PACKAGE_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SEGDRMS = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(SOURCE, "examples", "ensemble.pdb")
TRAJ = os.path.join(SOURCE, "tools", "segdrms-traj")
# The real ensembles: SEGDRMS_TEST_DATA, as the build names them, or ../shared/data.
SHARED_DATA = os.environ.get("SEGDRMS_TEST_DATA", os.path.join(SOURCE, "..", "shared", "data"))
N_MODELS = 10

sys.path.insert(0, PACKAGE_DIR)
os.environ["PYTHONPATH"] = PACKAGE_DIR   # for python3 -m segdrms in the runs below
# MDAnalysis's own deprecation and metadata warnings are no news to these tests.
warnings.showwarning = lambda *_args, **_kwargs: None
try:
    import numpy as np
    import MDAnalysis as mda
    from MDAnalysis.lib.mdamath import triclinic_vectors
except ImportError as e:
    sys.stderr.write(f"python_test: {e}; install the Debian packages python3-numpy "
                     "python3-mdanalysis\n")
    sys.exit(1)
import segdrms
import segdrms._whole


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def run_all(commands, cwd=None):
    """Runs the commands two at a time (CI machines may have two cores); results in order."""
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        return list(pool.map(lambda c: subprocess.run(c, capture_output=True, cwd=cwd,
                                                      stdin=subprocess.DEVNULL, timeout=300),
                             commands))


def tool_tables(runs, work):
    """The tool's table of each (pdb, n), run two at a time."""
    tables = [os.path.join(work, f"tool{k}.tab") for k in range(len(runs))]
    results = run_all([[SEGDRMS, pdb, table, str(n)] for (pdb, n), table in zip(runs, tables)])
    for r in results:
        assert r.returncode == 0 and r.stderr == b"", r.stderr
    return [read_bytes(t) for t in tables]


def edited(m):
    return segdrms._engine.edit_table(m, 2)


def formula(coords, segments):
    """The inter-segment distance-RMS matrix written out in numpy float64: every atom pair
    (p, q) with p and q in different segments, the distances of each model, and for each pair of
    models the root of the mean squared difference."""
    ranges = [np.arange(first - 1, last) for first, last in segments]
    p = np.concatenate([np.repeat(a, len(b)) for i, a in enumerate(ranges)
                        for b in ranges[i + 1:]])
    q = np.concatenate([np.tile(b, len(a)) for i, a in enumerate(ranges)
                        for b in ranges[i + 1:]])
    d = np.sqrt(np.sum((coords[:, p] - coords[:, q]) ** 2, axis=2))    # (N, pairs)
    return np.sqrt(np.mean((d[:, None, :] - d[None, :, :]) ** 2, axis=2))


class Fixtures:
    """The example as MDAnalysis sees it, its first model as a topology, and trajectories of its
    frames written with MDAnalysis's DCD writer (as tests/traj_test.py writes them)."""

    @classmethod
    def make(cls, d):
        cls.example = mda.Universe(EXAMPLE, in_memory=True)
        cls.frames = cls.example.trajectory.coordinate_array.copy()   # float32, in Å
        cls.top = os.path.join(d, "top.pdb")
        cls.example.trajectory[0]
        cls.example.atoms.write(cls.top)
        cls.system = mda.Universe(cls.top)
        cls.ca = cls.system.select_atoms("protein and name CA").indices
        cls.dcd = cls.write(os.path.join(d, "ens.dcd"), cls.frames)

    @classmethod
    def write(cls, path, frames, dims=None):
        with mda.Writer(path, cls.system.atoms.n_atoms) as w:
            for pos in frames:
                cls.system.atoms.positions = pos
                cls.system.dimensions = dims
                w.write(cls.system.atoms)
        return path

    @classmethod
    def cut_by_box(cls, dims):
        """The example's frames with every atom moved by whole box vectors into the cell
        centred on the first CA atom: the chain is cut wherever it leaves that cell."""
        h = triclinic_vectors(dims, dtype=np.float64)
        out = []
        for pos in cls.frames.astype(np.float64):
            f = pos @ np.linalg.inv(h)
            out.append(pos - np.rint(f - f[cls.ca[0]]) @ h)
        return np.array(out)


def setUpModule():
    global WORK
    WORK = tempfile.TemporaryDirectory()
    os.chmod(WORK.name, 0o755)       # the output cases run some commands as the user nobody
    Fixtures.make(WORK.name)


def tearDownModule():
    WORK.cleanup()


class MatrixTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_the_example_and_real_ensembles_give_the_tools_table(self):
        cases = [(EXAMPLE, None), (EXAMPLE, 12)]      # 12: serials 11 and 12 are all zeros
        if os.path.isdir(SHARED_DATA):
            cases += [(os.path.join(SHARED_DATA, name), None) for name in
                      ("pdb2k39_ca.pdb", "nmr_neopetrosiamide.pdb",
                       "WIN_nmr_neopetrosiamide.pdb", "2DFC_traj.pdb",
                       "not_aligned_prot_plus_ligand.pdb")]
        coords = [segdrms.read_pdb(path, count) for path, count in cases]
        tables = tool_tables([(path, len(c)) for (path, _), c in zip(cases, coords)],
                             self.dir.name)
        for (path, count), c, table in zip(cases, coords, tables):
            with self.subTest(os.path.basename(path), count=count):
                got = edited(segdrms.matrix(c)).splitlines()
                self.assertEqual(len(got), len(c) ** 2)
                self.assertEqual(got, table.splitlines())
        if not os.path.isdir(SHARED_DATA):
            self.skipTest(f"{SHARED_DATA} not found: the example ran, the real ensembles not")

    def test_another_segment_table_is_the_formula(self):
        rng = np.random.default_rng(11)
        coords = rng.normal(0.0, 12.0, (9, 60, 3))
        for segments in ([(1, 10), (15, 22), (30, 60)], [(5, 5), (6, 6)],
                         [(41, 60), (1, 20)], "1-25,26-40,41-50,51-60"):
            with self.subTest(segments=segments):
                got = segdrms.matrix(coords, segments)
                table = segdrms.parse_segments(segments) if isinstance(segments, str) else segments
                want = formula(coords, table)
                self.assertEqual(got.shape, (9, 9))
                self.assertLess(np.max(np.abs(got - want)), 1e-12 * max(1.0, np.max(want)))
                self.assertTrue(same_bits(got, got.T))
        # Any real dtype and layout is converted once; the values are those of float64.
        seg = [(1, 10), (15, 22), (30, 60)]
        c32 = coords.astype(np.float32)
        self.assertTrue(same_bits(segdrms.matrix(c32[:, ::-1].copy()[:, ::-1], seg),
                                  segdrms.matrix(c32.astype(np.float64), seg)))
        self.assertTrue(same_bits(segdrms.matrix(np.asfortranarray(coords), seg),
                                  segdrms.matrix(coords, seg)))
        self.assertTrue(same_bits(segdrms.matrix(coords.astype(np.int16), seg),
                                  segdrms.matrix(coords.astype(np.int16).astype(float), seg)))
        self.assertTrue(same_bits(segdrms.matrix(coords.tolist(), [(1, 3), (4, 6)]),
                                  segdrms.matrix(coords, [(1, 3), (4, 6)])))

    def test_thread_counts_give_the_same_bits(self):
        rng = np.random.default_rng(12)
        coords = rng.uniform(-50.0, 50.0, (61, 214, 3))
        results = [segdrms.matrix(coords, threads=t) for t in (1, 2, 3, 8, None)]
        for t, m in zip((2, 3, 8, None), results[1:]):
            self.assertTrue(same_bits(m, results[0]), t)

    def test_the_lock_is_released_while_the_engine_computes(self):
        import threading
        rng = np.random.default_rng(15)
        coords = rng.uniform(-50.0, 50.0, (500, 214, 3))
        want = segdrms.matrix(coords, threads=1)
        results = []
        workers = [threading.Thread(target=lambda: results.append(segdrms.matrix(coords,
                                                                                 threads=t)))
                   for t in (1, 2)]
        for w in workers:
            w.start()
        # While the engine computes, this thread goes on running Python code.
        turns = 0
        while any(w.is_alive() for w in workers):
            turns += 1
            time.sleep(0.0005)
        for w in workers:
            w.join()
        self.assertGreater(turns, 20)
        self.assertEqual(len(results), 2)
        for m in results:
            self.assertTrue(same_bits(m, want))

    def test_bad_arguments_raise_their_exception(self):
        good = np.zeros((2, 40, 3))
        cases = [
            ("two dimensions", lambda: segdrms.matrix(np.zeros((2, 3))), ValueError,
             "shape (N, A, 3)"),
            ("not 3 coordinates", lambda: segdrms.matrix(np.zeros((2, 40, 2))), ValueError,
             "shape (N, A, 3)"),
            ("no models", lambda: segdrms.matrix(np.zeros((0, 214, 3))), ValueError,
             "no models (N = 0)"),
            ("no atoms", lambda: segdrms.matrix(np.zeros((2, 0, 3)), [(1, 1), (2, 2)]),
             ValueError, "no atoms"),
            ("past the atoms", lambda: segdrms.matrix(good, [(1, 10), (11, 41)]), ValueError,
             "segment 2 (11-41) lies outside the atoms of a model (1-40)"),
            ("the built-in table past 40 atoms", lambda: segdrms.matrix(good), ValueError,
             "the tool's segment table is for 214 atoms and these are 40: give segments="),
            ("ordinal 0", lambda: segdrms.matrix(good, [(0, 5), (6, 10)]), ValueError,
             "segment 1 (0-5) lies outside"),
            ("overlap", lambda: segdrms.matrix(good, [(1, 10), (5, 15)]), ValueError,
             "segment 2 (5-15) overlaps an earlier segment"),
            ("one segment", lambda: segdrms.matrix(good, [(1, 10)]), ValueError,
             "at least two segments"),
            ("no segment", lambda: segdrms.matrix(good, []), ValueError, "at least two"),
            ("backwards", lambda: segdrms.matrix(good, [(1, 10), (20, 15)]), ValueError,
             "segment 2 (20-15) ends before it starts"),
            ("huge ordinal", lambda: segdrms.matrix(good, [(1, 2), (3, 2**40)]), ValueError,
             "lies outside"),
            ("fractional ordinal", lambda: segdrms.matrix(good, [(1.5, 3), (4, 5)]), ValueError,
             "not a whole number"),
            ("a triple", lambda: segdrms.matrix(good, [(1, 2, 3), (4, 5)]), ValueError,
             "must be a pair"),
            ("segments text", lambda: segdrms.matrix(good, "1-10,x"), ValueError,
             "FIRST-LAST"),
            ("complex", lambda: segdrms.matrix(good.astype(complex)), ValueError, "complex"),
            ("threads 0", lambda: segdrms.matrix(good, [(1, 2), (3, 4)], threads=0), ValueError,
             "threads must be 1 or more"),
            ("words", lambda: segdrms.matrix(np.full((2, 4, 3), "a")), TypeError, "numbers"),
            ("None", lambda: segdrms.matrix(None), TypeError, "numbers"),
            ("None inside", lambda: segdrms.matrix([[[1.0, None, 3.0]]]), TypeError, "numbers"),
            ("ragged", lambda: segdrms.matrix([[[1, 2, 3]], [[1, 2]]]), TypeError, "numbers"),
            ("segments a number", lambda: segdrms.matrix(good, 5), TypeError, "sequence"),
            ("a word as ordinal", lambda: segdrms.matrix(good, [(1, "a"), (3, 4)]), TypeError,
             "not an atom ordinal"),
            ("threads a word", lambda: segdrms.matrix(good, [(1, 2), (3, 4)], threads="2"),
             TypeError, "whole number"),
            ("storage", lambda: segdrms.matrix(np.zeros((300000, 2, 3)), [(1, 1), (2, 2)]),
             MemoryError, ""),
            ("count 0", lambda: segdrms.read_pdb(EXAMPLE, 0), ValueError, "1 to 99999"),
            ("count a word", lambda: segdrms.read_pdb(EXAMPLE, "3"), TypeError, "whole number"),
        ]
        for what, call, kind, message in cases:
            with self.subTest(what):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertIn(message, str(caught.exception))

    def test_read_pdb_stores_what_the_tool_stores(self):
        # Columns 31-54 of each CA record of each model, read as the nearest double.
        want = np.zeros((12, 214, 3))
        model = -1
        with open(EXAMPLE) as f:
            for line in f:
                if line.startswith("MODEL"):
                    model, atom = int(line[5:]) - 1, 0
                elif line.startswith("ATOM  ") and line[13:15] == "CA":
                    want[model, atom] = [float(line[k:k + 8]) for k in (30, 38, 46)]
                    atom += 1
        self.assertTrue(same_bits(segdrms.read_pdb(EXAMPLE), want[:N_MODELS]))
        self.assertTrue(same_bits(segdrms.read_pdb(EXAMPLE, 12, threads=1), want))
        self.assertTrue(same_bits(segdrms.read_pdb(EXAMPLE, 3), want[:3]))

    def test_read_pdb_of_text_made_by_the_shared_formatter(self):
        # Coordinates as segdrms-traj writes them come back as the package reads its own text.
        rng = np.random.default_rng(13)
        xyz = rng.uniform(-999.0, 9999.0, (214, 3))
        xyz[:4, 0] = [-0.0004, 0.0005, 2.675, -999.999]
        text = segdrms._whole.format_coordinates(xyz)
        path = os.path.join(self.dir.name, "one.pdb")
        with open(path, "wb") as f:
            f.write(b"MODEL        1\n")
            for k in range(214):
                f.write(b"ATOM  %5d  CA  ALA A%4d    " % (k + 1, k + 1) + text[k].tobytes()
                        + b"  1.00  0.00           C\n")
        got = segdrms.read_pdb(path)
        self.assertTrue(same_bits(got[0], segdrms._whole.read_coordinates(text)))
        self.assertTrue(same_bits(got[0], [[float(text[k, j:j + 8].tobytes()) for j in
                                            (0, 8, 16)] for k in range(214)]))
        self.assertEqual(np.signbit(got[0, 0, 0]), True)      # "-0.000" is -0.0

    def test_read_table_round_trip(self):
        rng = np.random.default_rng(14)
        m = rng.uniform(0.0, 30.0, (23, 23))
        m[0, 1], m[1, 0], m[2, 2], m[3, 4], m[4, 3] = np.nan, np.inf, -np.inf, 1e9, -1e9
        text = edited(m)
        path = os.path.join(self.dir.name, "m.tab")
        with open(path, "wb") as f:
            f.write(text)
        got = segdrms.read_table(path)
        fields = [line[12:24].strip() for line in text.decode().splitlines()]
        self.assertIn("*" * 12, fields)           # a value that 12 columns cannot hold
        # Asterisks are a value too large for the field: +Infinity (the tool's tables hold no
        # negative value).
        want = [float("inf") if f.startswith("*") else float(f) for f in fields]
        self.assertTrue(same_bits(got.ravel(), want))
        self.assertTrue(np.isnan(got[0, 1]) and got[1, 0] == np.inf and got[2, 2] == -np.inf)
        # The tool's own table reads back as its text says.
        table = tool_tables([(EXAMPLE, N_MODELS)], self.dir.name)[0]
        with open(path, "wb") as f:
            f.write(table)
        self.assertTrue(same_bits(segdrms.read_table(path).ravel(),
                                  [float(line[12:24]) for line in table.splitlines()]))

    def test_the_two_table_readers_read_every_field_alike(self):
        # The engine's read_table and the scripts' pure-numpy reader: numbers, NaN, the
        # infinities, and asterisks (a value too large for the field) as +Infinity.
        from segdrms import _table
        m = np.random.default_rng(16).uniform(0.0, 30.0, (7, 7))
        m[0, 1], m[1, 0], m[2, 3], m[3, 2] = np.nan, np.inf, -np.inf, 1e9
        path = os.path.join(self.dir.name, "fields.tab")
        with open(path, "wb") as f:
            f.write(edited(m))
        pure = _table.read_table(path)
        self.assertEqual(pure[3, 2], np.inf)
        self.assertTrue(np.isnan(pure[0, 1]) and pure[1, 0] == np.inf and pure[2, 3] == -np.inf)
        engine = segdrms.read_table(path)
        finite = np.isfinite(m) & (m < 1e5)
        self.assertTrue(same_bits(pure[finite], engine[finite]))
        self.assertTrue(same_bits(pure[:3], engine[:3]))       # NaN and both infinities
        if not hasattr(segdrms._engine, "write_table"):
            self.skipTest("the engine's read_table still reads asterisks as NaN (its new "
                          "reading lands with the engine's write_table); the rest agreed")
        self.assertTrue(same_bits(pure, engine))

    def test_the_constants_without_the_module_are_the_modules(self):
        # From the source tree the package has no compiled module: its own copies stand in.
        code = ("import sys; sys.path.insert(0, sys.argv[1]); from segdrms import _constants as c; "
                "print(c._engine is None, c.BUILTIN_SEGMENTS, c.BUILTIN_ATOMS, "
                "c.TABLE_LINE_BYTES, c.MAX_MODELS)")
        r = subprocess.run([sys.executable, "-B", "-c", code, os.path.join(SOURCE, "python")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        engine = segdrms._engine
        self.assertEqual(r.stdout, f"True {tuple(map(tuple, engine.BUILTIN_SEGMENTS))} "
                         f"{engine.BUILTIN_ATOMS} {engine.TABLE_LINE_BYTES} "
                         f"{getattr(engine, 'MAX_MODELS', 99999)}\n")

    def test_file_failures(self):
        d = self.dir.name
        bad_pdb = os.path.join(d, "bad.pdb")
        with open(bad_pdb, "w") as f:
            f.write("MODEL        1\nATOM      1  CA  ALA A   1       1.0x0   2.000   3.000\n")
        short = os.path.join(d, "short.tab")
        with open(short, "wb") as f:
            f.write(b"     1     1    0.000000\n" * 3)
        garbled = os.path.join(d, "garbled.tab")
        with open(garbled, "wb") as f:
            f.write(b"     1     1    0.000000\n     1     2    0.0x0000\n" * 2)
        missing = os.path.join(d, "missing.pdb")
        cases = [(segdrms.read_pdb, missing, FileNotFoundError, "No such file or directory"),
                 (segdrms.read_pdb, d, IsADirectoryError, "Is a directory"),
                 (segdrms.read_pdb, bad_pdb, ValueError,
                  f"{bad_pdb}: Bad value during floating point read (in the coordinates of a "
                  "CA record)"),
                 (segdrms.read_pdb, "a\0b", ValueError, "NUL"),
                 (segdrms.read_table, missing, FileNotFoundError, "No such file or directory"),
                 (segdrms.read_table, short, ValueError,
                  f"{short}: 75 bytes is no table (N x N lines of 25 bytes)"),
                 (segdrms.read_table, garbled, ValueError, f"{garbled}: line 2 is no table line")]
        for call, path, kind, message in cases:
            with self.subTest(call.__name__, path=os.path.basename(path)):
                with self.assertRaises(kind) as caught:
                    call(path)
                self.assertIn(message, str(caught.exception))
                if issubclass(kind, OSError):
                    self.assertEqual(caught.exception.filename, path)
                    self.assertEqual(caught.exception.strerror, message)
                    self.assertEqual(os.strerror(caught.exception.errno), message)

    def test_the_engine_opens_and_reads_the_file_itself(self):
        """The engine's own open is the only one (no look at the file from Python first), and
        a read the system refuses reaches Python as its OSError: reading /proc/self/mem from
        offset 0, which nothing maps, gives EIO."""
        missing = os.path.join(self.dir.name, "missing.pdb")
        log = os.path.join(self.dir.name, "strace.log")
        code = ("import segdrms, sys\n"
                "try:\n    segdrms.read_pdb(sys.argv[1])\n"
                "except FileNotFoundError as e:\n    print(e.errno)\n")
        r = subprocess.run(["strace", "-f", "-e", "trace=open,openat,creat", "-o", log,
                            sys.executable, "-c", code, missing], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), str(errno.ENOENT).encode())
        with open(log) as f:
            opens = [line for line in f if missing in line]
        self.assertEqual(len(opens), 1, opens)
        with self.assertRaises(OSError) as caught:
            segdrms.read_pdb("/proc/self/mem")
        self.assertEqual(caught.exception.errno, errno.EIO)
        self.assertEqual(caught.exception.filename, "/proc/self/mem")


class UniverseTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def traj_table(self, top, traj, select):
        """segdrms-traj's PDB file of the frames, through the tool."""
        out = self.path("traj.pdb")
        r = subprocess.run([TRAJ, "--select", select, top, traj, "-o", out], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return tool_tables([(out, N_MODELS)], self.dir.name)[0]

    def test_pdb_rounding_is_segdrms_traj_and_the_tool(self):
        ca = "protein and name CA"
        cases = [("no box", None, ca),
                 ("orthorhombic box, cut", [40.0, 44.0, 48.0, 90.0, 90.0, 90.0], ca),
                 ("skewed box, cut", [30.0, 60.0, 40.0, 90.0, 90.0, 10.0], ca),
                 ("CA and C: atoms past 214 unused, the tool's table given", None,
                  "protein and (name CA or name C)")]
        for what, dims, select in cases:
            with self.subTest(what):
                frames = Fixtures.frames if dims is None else Fixtures.cut_by_box(dims)
                traj = Fixtures.write(self.path("box.dcd"), frames, dims)
                u = mda.Universe(Fixtures.top, traj)
                given = segdrms.BUILTIN_SEGMENTS if "given" in what else None
                with warnings.catch_warnings(record=True) as seen:
                    warnings.simplefilter("always")
                    m = segdrms.from_universe(u, select=select, segments=given,
                                              pdb_rounding=True)
                self.assertEqual([str(w.message) for w in seen if w.category is UserWarning],
                                 [])
                self.assertEqual(edited(m), self.traj_table(Fixtures.top, traj, select))
        # Segments past the selected atoms are refused, not filled with zeros.
        u = mda.Universe(Fixtures.top, Fixtures.dcd)
        for segments in (None, segdrms.BUILTIN_SEGMENTS):
            with self.assertRaises(ValueError):
                segdrms.from_universe(u, select=ca + " and resid 1:200", segments=segments)

    def test_by_default_the_positions_mdanalysis_gives(self):
        # No box: the positions as read, as float64.
        u = mda.Universe(Fixtures.top, Fixtures.dcd)
        sel = u.select_atoms("protein and name CA")
        positions = np.array([sel.positions for _ in u.trajectory], dtype=np.float64)
        self.assertTrue(same_bits(segdrms.from_universe(u), segdrms.matrix(positions)))
        # Frames, a selection given as an AtomGroup, another segment table.
        seg = [(1, 50), (60, 100)]
        self.assertTrue(same_bits(
            segdrms.from_universe(u, select=sel, segments=seg, start=1, stop=9, step=3,
                                  threads=2),
            segdrms.matrix(positions[1:9:3], seg)))
        # A box that cuts the chain: made whole, the frames are the example's again, to the
        # float32 rounding of the moved positions; as stored they are not.
        dims = [40.0, 44.0, 48.0, 90.0, 90.0, 90.0]
        traj = Fixtures.write(self.path("box.dcd"), Fixtures.cut_by_box(dims), dims)
        u = mda.Universe(Fixtures.top, traj)
        want = segdrms.matrix(Fixtures.frames[:, Fixtures.ca])
        self.assertLess(np.abs(segdrms.from_universe(u) - want).max(), 1e-4)
        self.assertGreater(np.abs(segdrms.from_universe(u, whole=False) - want).max(), 1.0)

    def test_from_universe_refuses(self):
        u = mda.Universe(Fixtures.top, Fixtures.dcd)
        far = np.array(Fixtures.frames)
        far[3, Fixtures.ca[7], 1] = 12000.0
        u_far = mda.Universe(Fixtures.top, Fixtures.write(self.path("far.dcd"), far))
        cases = [(dict(select="name XX"), ValueError, "selection 'name XX' matches no atom"),
                 (dict(start=20), ValueError, "no frame in start/stop/step (the trajectory has "
                  "10)"),
                 (dict(select=5), TypeError, "selection string or an AtomGroup"),
                 (dict(segments=[(1, 10)]), ValueError, "at least two segments")]
        for kwargs, kind, message in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                with self.assertRaises(kind) as caught:
                    segdrms.from_universe(u, **kwargs)
                self.assertIn(message, str(caught.exception))
        with self.assertRaises(ValueError) as caught:
            segdrms.from_universe(u_far, pdb_rounding=True)
        self.assertEqual(str(caught.exception), "frame 3: a coordinate lies outside "
                         "-999.999..9999.999 A, which 8 PDB columns cannot hold")
        self.assertEqual(segdrms.from_universe(u_far).shape, (N_MODELS, N_MODELS))

    def test_a_dcd_cut_inside_a_frame_is_refused(self):
        cut = shutil.copy(Fixtures.dcd, self.path("cut.dcd"))
        os.truncate(cut, os.path.getsize(cut) - 1000)
        u = mda.Universe(Fixtures.top, cut)
        with self.assertRaises(ValueError) as caught:
            segdrms.from_universe(u)
        self.assertIn("cut.dcd: the file ends inside frame 9, after ", str(caught.exception))

    def test_alternate_locations_keep_one_atom_each(self):
        pdb = self.path("alternates.pdb")
        residue = with_alternate_locations(EXAMPLE, pdb)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            m = segdrms.from_universe(mda.Universe(pdb))
        self.assertTrue(same_bits(m, segdrms.from_universe(mda.Universe(EXAMPLE))))
        told = [str(w.message) for w in seen if "alternate" in str(w.message)]
        self.assertEqual(told, [f"alternate locations in 1 residue ({residue}): each atom keeps "
                                "its blank location, else the first given"])

    def test_progress_bar(self):
        # MDAnalysis's own bar over the frames (tqdm's, which MDAnalysis needs).
        import io
        import contextlib
        err = io.StringIO()
        u = mda.Universe(Fixtures.top, Fixtures.dcd)
        with contextlib.redirect_stderr(err):
            m = segdrms.from_universe(u, progress=True)
        self.assertTrue(same_bits(m, segdrms.from_universe(u)))
        self.assertIn("10/10", err.getvalue())


class CommandTest(unittest.TestCase):
    """python3 -m segdrms, run as a program."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    @staticmethod
    def command(*args):
        return ["/usr/bin/python3", "-m", "segdrms", *args]

    def test_outputs(self):
        dims = [30.0, 60.0, 40.0, 90.0, 90.0, 10.0]
        traj = Fixtures.write(self.path("box.dcd"), Fixtures.cut_by_box(dims), dims)
        pdb = self.path("traj.pdb")
        r = subprocess.run([TRAJ, Fixtures.top, traj, "-o", pdb], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = run_all([self.command(Fixtures.top, traj, "-o", self.path("m.npy")),
                        self.command(Fixtures.top, traj, "-o", self.path("m.csv"), "--threads",
                                     "3"),
                        self.command("--pdb-rounding", Fixtures.top, traj, "-o",
                                     self.path("r.tab")),
                        [SEGDRMS, pdb, self.path("tool.tab"), str(N_MODELS)],
                        self.command("--segments", "1-100,101-214", "--step", "2", "--no-whole",
                                     Fixtures.top, traj, "-o", self.path("s.npy"))])
        for r in runs:
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(runs[0].stderr.decode(),
                         "segdrms: 10 x 10 matrix of 10 frames of 214 atoms written to "
                         f"{self.path('m.npy')}; chains made whole in 10 frames with a box "
                         f"({runs[0].stderr.decode().split('(')[1].split(')')[0]})\n")
        u = mda.Universe(Fixtures.top, traj)
        m = np.load(self.path("m.npy"))
        self.assertTrue(same_bits(m, segdrms.from_universe(u)))
        self.assertTrue(same_bits(np.loadtxt(self.path("m.csv"), delimiter=","), m))
        self.assertEqual(read_bytes(self.path("r.tab")), read_bytes(self.path("tool.tab")))
        self.assertTrue(same_bits(np.load(self.path("s.npy")),
                                  segdrms.from_universe(u, segments="1-100,101-214", step=2,
                                                        whole=False)))

    def test_archive_float32_and_condensed_outputs(self):
        from scipy.spatial.distance import squareform
        top, dcd = Fixtures.top, Fixtures.dcd
        names = ["m.npy", "m.npz", "s.npz", "f.npy", "c.npy", "fc.npz", "c.csv", "f.csv"]
        options = [[], [], ["--step", "2", "--segments", "1-100,101-214"], ["--float32"],
                   ["--condensed"], ["--float32", "--condensed"], ["--condensed"], ["--float32"]]
        runs = run_all([self.command(*o, top, dcd, "-o", self.path(n))
                        for o, n in zip(options, names)])
        for name, r in zip(names, runs):
            self.assertEqual(r.returncode, 0, (name, r.stderr))
        m = np.load(self.path("m.npy"))
        archive = np.load(self.path("m.npz"))
        self.assertEqual(archive.files, ["dist_matrix", "frames", "times", "segments"])
        self.assertTrue(same_bits(archive["dist_matrix"], m))
        u = mda.Universe(top, dcd)
        self.assertEqual(archive["frames"].tolist(), list(range(N_MODELS)))
        self.assertEqual(archive["times"].tolist(), [ts.time for ts in u.trajectory])
        self.assertEqual(archive["segments"].tolist(), [[1, 132], [149, 164], [199, 214]])
        stepped = np.load(self.path("s.npz"))
        self.assertEqual(stepped["frames"].tolist(), [0, 2, 4, 6, 8])
        self.assertEqual(stepped["times"].tolist(), [ts.time for ts in u.trajectory[::2]])
        self.assertEqual(stepped["segments"].tolist(), [[1, 100], [101, 214]])
        self.assertTrue(same_bits(stepped["dist_matrix"], segdrms.from_universe(
            u, segments="1-100,101-214", step=2)))
        # float32: each float64 entry rounded to nearest; condensed: squareform's vector.
        f32 = np.load(self.path("f.npy"))
        self.assertEqual(f32.dtype, np.float32)
        self.assertTrue(np.array_equal(f32.view(np.uint32), m.astype(np.float32).view(np.uint32)))
        c = np.load(self.path("c.npy"))
        self.assertTrue(same_bits(c, squareform(m, checks=False)))
        fc = np.load(self.path("fc.npz"))["dist_matrix"]
        self.assertEqual((fc.dtype, fc.shape), (np.float32, (N_MODELS * (N_MODELS - 1) // 2,)))
        self.assertTrue(np.array_equal(fc, squareform(m, checks=False).astype(np.float32)))
        self.assertTrue(same_bits(np.loadtxt(self.path("c.csv")), c))
        self.assertTrue(np.array_equal(np.loadtxt(self.path("f.csv"), delimiter=",",
                                                  dtype=np.float32), f32))
        self.assertIn(b"10 x 10 condensed matrix of 10 frames", runs[4].stderr)

    def test_float32_and_condensed_are_refused_with_a_table(self):
        for option in ("--float32", "--condensed"):
            r = subprocess.run(self.command(option, Fixtures.top, Fixtures.dcd, "-o",
                                            self.path("m.tab")), capture_output=True)
            self.assertEqual(r.returncode, 2, option)
            self.assertIn(f"{option} with -o {self.path('m.tab')}: a table holds every entry",
                          r.stderr.decode())
            self.assertFalse(os.path.exists(self.path("m.tab")))

    def test_alternate_locations_keep_one_atom_each(self):
        pdb = self.path("alternates.pdb")
        residue = with_alternate_locations(EXAMPLE, pdb)
        alternates, plain = run_all([self.command(pdb, "-o", self.path("a.npy")),
                                     self.command(EXAMPLE, "-o", self.path("p.npy"))])
        self.assertEqual(alternates.returncode, 0, alternates.stderr)
        self.assertTrue(same_bits(np.load(self.path("a.npy")), np.load(self.path("p.npy"))))
        self.assertEqual(alternates.stderr.decode().splitlines()[0],
                         f"segdrms: alternate locations in 1 residue ({residue}): each atom "
                         "keeps its blank location, else the first given")

    def test_standard_error_closed_or_full(self):
        # The output is written and the status is the run's (status 1 only for a missing
        # package); a failure keeps status 2 though its message cannot be written.
        want = self.path("want.npy")
        subprocess.run(self.command(Fixtures.top, Fixtures.dcd, "-o", want), check=True,
                       capture_output=True)
        for how in ("closed", "full"):
            with self.subTest(how):
                out = self.path(f"{how}.npy")
                r = run_with_stderr(self.command(Fixtures.top, Fixtures.dcd, "-o", out), how)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(same_bits(np.load(out), np.load(want)))
                r = run_with_stderr(self.command(self.path("missing.pdb"), "-o", out + ".npy"),
                                    how)
                self.assertEqual(r.returncode, 2)
                self.assertFalse(os.path.exists(out + ".npy"))

    def test_damaged_and_empty_inputs_are_named_for_their_fault(self):
        cases = gzip_faults(EXAMPLE, self.dir.name)
        runs = run_all([self.command(path, "-o", self.path(f"out{k}.npy"))
                        for k, (_, path, _) in enumerate(cases)])
        for k, ((what, path, message), r) in enumerate(zip(cases, runs)):
            with self.subTest(what):
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 2, err)
                self.assertTrue(err.startswith(f"segdrms: {path}: {message}"), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertFalse(os.path.exists(self.path(f"out{k}.npy")))

    def test_warnings(self):
        same = Fixtures.write(self.path("same.dcd"), [Fixtures.frames[0]] * 3)
        runs = run_all([self.command("--select", "protein and (name CA or name C)",
                                     "--segments", "1-132,149-164,199-214", Fixtures.top,
                                     Fixtures.dcd, "-o", self.path("long.npy")),
                        self.command(Fixtures.top, same, "-o", self.path("zero.npy"))])
        wants = ["segdrms: the selection has 428 atoms and the segments use ordinals up to 214, "
                 "so atoms 215-428 are in no segment\n",
                 "segdrms: every entry is 0: the 3 frames have the same distances between the "
                 "segments (or the selection gives none of their atoms)\n"]
        for r, want in zip(runs, wants):
            with self.subTest(want):
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stderr.decode().splitlines(keepends=True)
                self.assertEqual(len(lines), 2, lines)
                self.assertIn(want, lines)

    def test_no_layout_is_taken_on_trust(self):
        """The tool's segments apply to a selection of 214 atoms alone, and segments never
        reach past the selection: one line and status 2, no output."""
        runs = run_all([self.command("--select", "name CA and resid 1:150", Fixtures.top,
                                     Fixtures.dcd, "-o", self.path("short.npy")),
                        self.command("--select", "protein and (name CA or name C)",
                                     Fixtures.top, Fixtures.dcd, "-o", self.path("long.npy")),
                        self.command("--select", "name CA and resid 1:150", "--segments",
                                     "1-100,120-160", Fixtures.top, Fixtures.dcd, "-o",
                                     self.path("past.npy"))])
        wants = ["segdrms: selection 'name CA and resid 1:150': 150 atoms, and the tool's "
                 "segments (1-132,149-164,199-214) are for 214: give yours, e.g. "
                 "--segments 1-75,76-150\n",
                 "segdrms: selection 'protein and (name CA or name C)': 428 atoms, and the "
                 "tool's segments (1-132,149-164,199-214) are for 214: give yours, e.g. "
                 "--segments 1-214,215-428\n",
                 "segdrms: --segments 1-100,120-160: ordinals up to 160, and the selection "
                 "'name CA and resid 1:150' has 150 atoms\n"]
        for r, want, name in zip(runs, wants, ("short", "long", "past")):
            with self.subTest(want):
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.decode(), want)
                self.assertFalse(os.path.exists(self.path(f"{name}.npy")))

    def test_failures_are_one_line(self):
        d = self.dir.name
        notes = self.path("notes.txt")
        with open(notes, "w") as f:
            f.write("not a trajectory\n")
        top, dcd = Fixtures.top, Fixtures.dcd
        cut = shutil.copy(dcd, self.path("cut.dcd"))
        os.truncate(cut, os.path.getsize(cut) - 1000)
        cases = [([self.path("missing.pdb"), dcd], "missing.pdb: No such file or directory"),
                 ([top, cut], "cut.dcd: the file ends inside frame 9, after 19792 of its "
                  "20792 bytes"),
                 ([top, self.path("missing.dcd")], "missing.dcd: No such file or directory"),
                 ([top, notes], "notes.txt: cannot read it as a trajectory: "),
                 ([top, dcd, notes], "notes.txt: cannot read it as a trajectory: "),
                 (["--select", "bogus((", top, dcd], "selection 'bogus((': "),
                 (["--select", "name XX", top, dcd], "selection 'name XX' matches no atom"),
                 (["--start", "20", top, dcd], "no frame in --start/--stop/--step"),
                 (["--segments", "1-132,120-214", top, dcd],
                  "--segments 1-132,120-214: segment 2 (120-214) overlaps an earlier segment"),
                 (["--segments", "1-132", top, dcd], "a segment table needs at least two"),
                 ([top, dcd, "-o", self.path("nodir/x.npy")],
                  "nodir/x.npy: No such file or directory"),
                 ([top, dcd, "-o", top + ".npy", "--step", "0"], "--step must be 1 or more"),
                 ([top, dcd, "-o", self.path("m.txt")], "the name must end in .npy, .npz, .tab "
                  "or .csv")]
        outs = [self.path(f"out{k}.npy") for k in range(len(cases))]
        runs = run_all([self.command(*args, *([] if "-o" in args else ["-o", out]))
                        for (args, _), out in zip(cases, outs)], cwd=d)
        for (args, message), out, r in zip(cases, outs, runs):
            with self.subTest(message):
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 2, err)
                self.assertIn(message, err)
                if "usage:" not in err:
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertTrue(err.startswith("segdrms: "), err)
                self.assertFalse(os.path.exists(out))
        self.assertEqual(sorted(os.listdir(d)), ["cut.dcd", "notes.txt"])

    def test_without_mdanalysis_it_names_the_package(self):
        # A module of that name that cannot be imported hides the installed one.
        fake = self.path("fake")
        os.mkdir(fake)
        with open(os.path.join(fake, "MDAnalysis.py"), "w") as f:
            f.write("raise ImportError('hidden by the test')\n")
        env = dict(os.environ, PYTHONPATH=PACKAGE_DIR + os.pathsep + fake)
        r = subprocess.run(self.command(Fixtures.top, "-o", self.path("m.npy")),
                           capture_output=True, env=env)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "segdrms: needs MDAnalysis (pip install MDAnalysis, or the Debian "
                             "package python3-mdanalysis)\n"))
        self.assertFalse(os.path.exists(self.path("m.npy")))

    def test_version_and_help(self):
        version, usage = run_all([self.command("--version"), self.command("--help")])
        self.assertEqual((version.returncode, version.stdout.decode()),
                         (0, f"segdrms {segdrms.__version__}\n"))
        self.assertEqual(segdrms.__version__, "0.1.0" if "VERSION 0.1.0" in
                         read_bytes(os.path.join(SOURCE, "CMakeLists.txt")).decode() else "?")
        self.assertEqual(usage.returncode, 0)
        for option in ("--select", "--segments", "--start", "--stop", "--step", "--no-whole",
                       "--threads", "--pdb-rounding", "--version"):
            self.assertIn(option, usage.stdout.decode())

    def test_the_output_is_replaced_only_when_complete(self):
        # 30 frames make a table of 22500 bytes, well past the failing size.
        frames = np.concatenate([Fixtures.frames] * 3)
        traj = Fixtures.write(self.path("thirty.dcd"), frames)
        check_output_rule(self, self.dir.name, ".tab",
                          lambda out: self.command(Fixtures.top, traj, "-o", out), 4096)

    def test_a_terminal_gets_a_progress_bar(self):
        returncode, text = run_on_terminal(
            self.command(Fixtures.top, Fixtures.dcd, "-o", self.path("m.npy")))
        self.assertEqual(returncode, 0)
        self.assertIn("\rsegdrms: [" + "#" * 30 + "] 10/10 frames", text)
        # Then a bar over the engine's computation, told by its progress callback.
        self.assertIn("\rsegdrms: [" + "#" * 30 + "] 100% of the matrix", text)
        self.assertIn("\r\x1b[K" + "segdrms: 10 x 10 matrix", text)

    def test_an_interrupt_during_the_computation_ends_the_run(self):
        import pty
        import select
        import signal
        # 6000 frames of the CA atoms: seconds of computation on a few threads.
        rng = np.random.default_rng(17)
        ca = mda.Merge(Fixtures.system.select_atoms("protein and name CA"))
        top = self.path("ca.pdb")
        ca.atoms.write(top)
        traj = self.path("many.dcd")
        with mda.Writer(traj, ca.atoms.n_atoms) as w:
            for pos in rng.uniform(-30.0, 30.0, (6000, 214, 3)).astype(np.float32):
                ca.atoms.positions = pos
                w.write(ca.atoms)
        out = self.path("m.npy")
        master, slave = pty.openpty()
        p = subprocess.Popen(self.command("--threads", "2", top, traj, "-o", out),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        screen = b""
        try:
            # The matrix's bar shows the computation has begun.
            deadline = time.monotonic() + 120
            while b"% of the matrix" not in screen and time.monotonic() < deadline:
                if select.select([master], [], [], 1.0)[0]:
                    screen += os.read(master, 65536)
            self.assertIn(b"% of the matrix", screen, screen[-300:])
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            p.wait(timeout=30)
            latency = time.monotonic() - sent
            while select.select([master], [], [], 0.5)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                screen += chunk
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
        print(f"\ninterrupt during the computation answered in {latency:.2f} s (target 1 s)")
        self.assertEqual(p.returncode, 2)
        self.assertTrue(screen.endswith(b"\r\x1b[Ksegdrms: interrupted\r\n"), screen[-200:])
        self.assertLess(latency, 5.0)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["ca.pdb", "many.dcd"])


class ReadmeTest(unittest.TestCase):
    """The README's Python blocks and its python3 -m segdrms lines, run as written in a folder
    holding the files they name: the example and its table, a topology and a trajectory of the
    example, and for the walk-through a synthetic trajectory shaped like adenylate kinase's in
    the place of MDAnalysis's test files (MDAnalysisTests.datafiles PSF and DCD, not installed
    here)."""

    @staticmethod
    def blocks(text):
        """The fenced blocks of text, as (tag, body) pairs in order; tag "" for plain ones."""
        parts = text.split("\n```")
        return [(p.split("\n", 1)[0], p.split("\n", 1)[1] if "\n" in p else "")
                for p in parts[1::2]]

    def run_python(self, code, names):
        import contextlib
        import io
        out = io.StringIO()
        with warnings.catch_warnings(), contextlib.redirect_stdout(out), \
                contextlib.redirect_stderr(io.StringIO()):
            warnings.simplefilter("ignore")
            exec(compile(code, "README.md", "exec"), names)
        return out.getvalue()

    def test_the_readme_python_commands_run(self):
        import types
        import adk_like
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        quick = readme.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
        section = readme.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
        quick_blocks = self.blocks(quick)
        first = [k for k, (tag, _) in enumerate(quick_blocks) if tag == "python"]
        self.assertEqual(len(first), 1, quick)
        shown = quick_blocks[first[0] + 1]
        self.assertEqual(shown[0], "", quick)      # the plain block of what it prints
        codes = [body for tag, body in self.blocks(section) if tag == "python"]
        self.assertEqual(len(codes), 3, section)
        lines = [line for line in section.split("```sh\n", 1)[1].split("```", 1)[0].splitlines()
                 if line.startswith("python3 -m segdrms ")]
        self.assertEqual(len(lines), 2, section)
        with tempfile.TemporaryDirectory() as d:
            shutil.copy(Fixtures.top, os.path.join(d, "topology.pdb"))
            shutil.copy(Fixtures.dcd, os.path.join(d, "trajectory.dcd"))
            os.mkdir(os.path.join(d, "examples"))
            shutil.copy(EXAMPLE, os.path.join(d, "examples", "ensemble.pdb"))
            subprocess.run([SEGDRMS, EXAMPLE, os.path.join(d, "ensemble.tab"), str(N_MODELS)],
                           check=True, capture_output=True)
            adk = (os.path.join(d, "adk.pdb"), os.path.join(d, "adk.dcd"))
            adk_like.write(*adk, n_frames=98, dt=1.0)
            datafiles = types.ModuleType("MDAnalysisTests.datafiles")
            datafiles.PSF, datafiles.DCD = adk
            package = types.ModuleType("MDAnalysisTests")
            package.datafiles = datafiles
            hidden = {name: sys.modules.get(name) for name in ("MDAnalysisTests",
                                                               "MDAnalysisTests.datafiles")}
            sys.modules.update({"MDAnalysisTests": package,
                                "MDAnalysisTests.datafiles": datafiles})
            backend = os.environ.get("MPLBACKEND")
            os.environ["MPLBACKEND"] = "Agg"
            here = os.getcwd()
            os.chdir(d)
            try:
                printed = self.run_python(quick_blocks[first[0]][1], {})
                walk = {}
                for code in codes[:2]:
                    self.run_python(code, walk)
                arrays = {}
                self.run_python(codes[2], arrays)
            finally:
                os.chdir(here)
                for name, module in hidden.items():
                    if module is None:
                        sys.modules.pop(name, None)
                    else:
                        sys.modules[name] = module
                if backend is None:
                    os.environ.pop("MPLBACKEND", None)
                else:
                    os.environ["MPLBACKEND"] = backend
            self.assertEqual(printed, shown[1] + "\n")
            # The walk-through's numbers are those its comments give.
            self.assertEqual(walk["m"].shape, (49, 49))
            self.assertTrue(np.array_equal(walk["frames"], np.arange(0, 98, 2)))
            self.assertEqual(walk["lid"].shape, (49, 49))
            self.assertEqual(sorted(set(walk["clusters"])), [1, 2])
            self.assertGreater(os.path.getsize(os.path.join(d, "adk_drms.png")), 1000)
            self.assertEqual(arrays["m"].dtype, np.float32)
            self.assertEqual(arrays["x"].shape, (4, 6))
            self.assertEqual(arrays["t"].shape, (N_MODELS, N_MODELS))
            # python3 on the PATH is the Python the package is built for.
            bin_dir = os.path.join(d, "bin")
            os.mkdir(bin_dir)
            os.symlink(sys.executable, os.path.join(bin_dir, "python3"))
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
            for line in lines:
                r = subprocess.run(["bash", "-c", line], cwd=d, env=env, capture_output=True)
                self.assertEqual(r.returncode, 0, (line, r.stderr))
            self.assertEqual(np.load(os.path.join(d, "m.npy")).shape, (N_MODELS, N_MODELS))
            self.assertEqual(len(read_bytes(os.path.join(d, "m.tab"))), 25 * N_MODELS ** 2)


class InstallTest(unittest.TestCase):
    def test_cmake_install_puts_the_package_where_python_finds_it(self):
        prefix = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, prefix)
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The site directories that the system's Python searches for that prefix.
        code = ("import site, sys; sys.path[:0] = site.getsitepackages([sys.argv[1]]); "
                "import segdrms, numpy; print(segdrms.__file__); "
                "print(segdrms._engine.edit_table(segdrms.matrix(segdrms.read_pdb(sys.argv[2])),"
                " 2).decode(), end='')")
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        r = subprocess.run(["/usr/bin/python3", "-B", "-c", code, prefix, EXAMPLE],
                           capture_output=True, env=env, cwd=prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        where, table = r.stdout.decode().split("\n", 1)
        self.assertTrue(where.startswith(prefix + "/"), where)
        self.assertEqual(table.encode(), tool_tables([(EXAMPLE, N_MODELS)], prefix)[0])


if __name__ == "__main__":
    for path, what in ((SEGDRMS, "the segdrms path"), (TRAJ, "tools/segdrms-traj")):
        if not os.access(path, os.X_OK):
            sys.stderr.write(f"python_test: {path or what} is not an executable file\n")
            sys.exit(1)
    unittest.main(verbosity=2)
