#!/usr/bin/python3
"""Tests of tools/segdrms-traj: trajectories written by MDAnalysis's own writers from the bundled
example and converted back give the example's table byte for byte, also when a periodic box
(orthorhombic or strongly skewed) cuts the chain; XTC; selections of another size; frame
choice over several files and the REMARK that names each model's frame; real ensembles
gzip-compressed and as mmCIF give the table of the plain file; the failure messages; and the minimum image and the coordinate
text against brute force and printf.

usage: /usr/bin/python3 tests/traj_test.py PATH/TO/segdrms-traj PATH/TO/segdrms
"""
import concurrent.futures
import gzip
import itertools
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import warnings

sys.dont_write_bytecode = True   # no cache files in the source tree
from input_faults import gzip_faults, run_with_stderr, with_alternate_locations
from output_cases import AS_NOBODY, check_output_rule, install_layout, run_on_terminal

# MDAnalysis's own deprecation and metadata warnings are no news to these tests.
warnings.showwarning = lambda *_args, **_kwargs: None
try:
    import numpy as np
    import MDAnalysis as mda
    from MDAnalysis.lib.mdamath import triclinic_vectors
    import gemmi
except ImportError as e:
    sys.stderr.write(f"traj_test: {e}; install the Debian packages python3-numpy "
                     "python3-mdanalysis python3-gemmi\n")
    sys.exit(1)

SCRIPT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SEGDRMS = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(SOURCE, "examples", "ensemble.pdb")
PACKAGE = os.path.join(SOURCE, "python")
README = os.path.join(SOURCE, "README.md")
# The real ensembles: SEGDRMS_TEST_DATA, as the build names them, or ../shared/data.
SHARED_DATA = os.environ.get("SEGDRMS_TEST_DATA", os.path.join(SOURCE, "..", "shared", "data"))
N_MODELS = 10


def ca_records(path):
    """Per model, the CA records as segdrms sees them: ATOM in columns 1-6, CA in 14-15."""
    models = []
    with open(path) as f:
        for line in f:
            if line.startswith("MODEL"):
                models.append([])
            elif line.startswith("ATOM  ") and line[13:15] == "CA":
                models[-1].append(line.rstrip("\n"))
    return models


def coordinates(models):
    """The coordinate text (columns 31-54) of the records of each model."""
    return [[r[30:54] for r in m] for m in models]


def remarks(path):
    """The REMARK records of a file, each with the record after it."""
    with open(path) as f:
        lines = f.read().splitlines()
    return [(line, lines[k + 1]) for k, line in enumerate(lines) if line.startswith("REMARK")]


def without_remarks(path, copy):
    with open(path) as f, open(copy, "w") as g:
        g.writelines(line for line in f if not line.startswith("REMARK"))
    return copy


def mmcif_copy(pdb, cif):
    """The PDB file's models as an mmCIF file, written the way the PDB archive's are: entities,
    label_seq_id and group_PDB (ATOM or HETATM) set."""
    structure = gemmi.read_structure(pdb)
    structure.setup_entities()
    structure.assign_label_seq_id(False)
    groups = gemmi.MmcifOutputGroups(True)
    groups.group_pdb = True
    structure.make_mmcif_document(groups).write_file(cif)
    return cif


def gzip_copy(path, copy):
    with open(path, "rb") as f, gzip.open(copy, "wb") as g:
        shutil.copyfileobj(f, g)
    return copy


def table_values(data):
    return np.array([float(line[12:24]) for line in data.decode().splitlines()])


def run_all(commands, cwd=None):
    """Runs the commands two at a time (CI machines may have two cores); their results in
    order."""
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        return list(pool.map(lambda c: subprocess.run(c, capture_output=True, cwd=cwd,
                                                      timeout=120), commands))


class TrajTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.TemporaryDirectory()
        d = cls.shared.name
        os.chmod(d, 0o755)       # the output cases run some commands as the user nobody
        cls.example = mda.Universe(EXAMPLE, in_memory=True)
        cls.frames = cls.example.trajectory.coordinate_array.copy()   # float32, in Å
        assert cls.frames.shape[0] == N_MODELS
        # The topology: the example's first model, through MDAnalysis's PDB writer.
        cls.top = os.path.join(d, "top.pdb")
        cls.example.trajectory[0]
        cls.example.atoms.write(cls.top)
        cls.system = mda.Universe(cls.top)
        cls.ca = cls.system.select_atoms("protein and name CA").indices
        cls.example_ca = ca_records(EXAMPLE)
        cls.example_table = cls.segdrms_table(EXAMPLE, N_MODELS, d)
        cls.dcd = cls.write_trajectory(os.path.join(d, "ens.dcd"), cls.frames)

    @classmethod
    def tearDownClass(cls):
        cls.shared.cleanup()

    @classmethod
    def write_trajectory(cls, path, frames, dims=None):
        with mda.Writer(path, cls.system.atoms.n_atoms) as w:
            for pos in frames:
                cls.system.atoms.positions = pos
                cls.system.dimensions = dims
                w.write(cls.system.atoms)
        return path

    @staticmethod
    def segdrms_table(pdb, n, work):
        table = os.path.join(work, "check.tab")
        r = subprocess.run([SEGDRMS, pdb, table, str(n)], capture_output=True)
        assert r.returncode == 0 and r.stderr == b"", r.stderr
        with open(table, "rb") as f:
            return f.read()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_traj(self, *args, env=None, **kwargs):
        # Run as a program, so its own first line picks the interpreter.
        return subprocess.run([SCRIPT, *args], capture_output=True, cwd=self.dir.name, env=env,
                              **kwargs)

    def convert(self, *args, out=None):
        """Converts into out.pdb; returns its CA records per model, its table, and stderr."""
        out = out or self.path("out.pdb")
        r = self.run_traj(*args, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        models = ca_records(out)
        return models, self.segdrms_table(out, len(models), self.dir.name), r.stderr.decode()

    def cut_by_box(self, dims):
        """The example's frames with every atom moved by whole box vectors into the cell
        centred on the first CA atom, which stays as it is: the chain is cut wherever it
        leaves that cell."""
        h = triclinic_vectors(dims, dtype=np.float64)
        anchor = self.ca[0]
        out = []
        for pos in self.frames.astype(np.float64):
            f = pos @ np.linalg.inv(h)
            n = np.rint(f - f[anchor])
            out.append(pos - n @ h)
        return np.array(out), h

    # The round trip: the example as a DCD trajectory and back.

    def test_dcd_round_trip_gives_the_example_table(self):
        out = self.path("back.pdb")
        r = self.run_traj(self.top, self.dcd, "-o", "back.pdb")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(),
                         "segdrms-traj: 10 models of 214 atoms written to back.pdb; no frame has "
                         "a usable periodic box: coordinates as stored\n"
                         "segdrms-traj: next: segdrms back.pdb back.tab 10\n")
        # The command it proposes, run as it is printed.
        command = r.stderr.decode().splitlines()[-1].split("next: ", 1)[1]
        env = dict(os.environ, PATH=os.path.dirname(SEGDRMS) + os.pathsep + os.environ["PATH"])
        run = subprocess.run(command, shell=True, cwd=self.dir.name, env=env,
                             capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path("back.tab"), "rb") as f:
            self.assertEqual(f.read(), self.example_table)

        # A DCD holds 4-byte reals: each %8.3f coordinate of the example comes back as its own
        # text, since half a unit in the last place of a float below 10^4 is under 0.0005.
        with open(out) as f:
            text = f.read()
        models = ca_records(out)
        self.assertEqual(coordinates(models), coordinates(self.example_ca))
        lines = text.splitlines()
        self.assertEqual([l for l in lines if l.startswith("MODEL")],
                         ["MODEL     %4d" % k for k in range(1, N_MODELS + 1)])
        self.assertEqual(sum(l == "ENDMDL" for l in lines), N_MODELS)
        self.assertEqual(lines[-1], "END")
        self.assertEqual(len(lines), N_MODELS * (214 + 3) + 1)
        for got, want in zip(models[0], self.example_ca[0]):
            self.assertEqual(len(got), 80)
            self.assertEqual(got[:6] + got[12:16], "ATOM   CA ")
            self.assertEqual(got[17:26], want[17:26])   # residue name, chain, residue number

        # Standard output holds the same bytes.
        r = self.run_traj(self.top, self.dcd, "-o", "-")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), text)
        self.assertIn(b"next: segdrms OUT.pdb OUT.tab 10\n", r.stderr)

    def test_frames_over_several_files(self):
        first = self.write_trajectory(self.path("a.dcd"), self.frames[:4])
        second = self.write_trajectory(self.path("b.dcd"), self.frames[4:])
        # A binary trajectory gzip-compressed reads as the file itself.
        packed = gzip_copy(second, self.path("b.dcd.gz"))
        cases = [([], list(range(10)), second),
                 (["--start", "1", "--stop", "9", "--step", "2"], [1, 3, 5, 7], second),
                 (["--step", "3"], [0, 3, 6, 9], packed),
                 (["--start", "-2"], [8, 9], second)]
        for options, frames, last in cases:
            models, table, err = self.convert(*options, self.top, first, last)
            self.assertEqual(coordinates(models),
                             [coordinates(self.example_ca)[k] for k in frames], options)
            # Each MODEL follows a REMARK with the frame's index over both files, its time
            # (the DCD writer's 1 ps a frame, counted in each file), the file and its index
            # there; segdrms ignores them.
            want = []
            for serial, k in enumerate(frames, 1):
                name, local = (first, k) if k < 4 else (last, k - 4)
                want.append((f"REMARK   1 FRAME {k} TIME {local:.3f} SOURCE-FRAME {local} "
                             f"SOURCE {name}", "MODEL     %4d" % serial))
            self.assertEqual(remarks(self.path("out.pdb")), want, options)
            bare = without_remarks(self.path("out.pdb"), self.path("bare.pdb"))
            self.assertEqual(table, self.segdrms_table(bare, len(frames), self.dir.name))
            self.assertIn(f"next: segdrms {self.path('out.pdb')} {self.path('out.tab')} "
                          f"{len(frames)}\n", err)

    def test_a_multi_model_topology_alone_gives_its_frames(self):
        # No trajectory file: the frames are the topology's own models, which have no time.
        models, table, _ = self.convert("--start", "2", EXAMPLE)
        self.assertEqual(coordinates(models), coordinates(self.example_ca)[2:])
        self.assertEqual(remarks(self.path("out.pdb"))[0],
                         (f"REMARK   1 FRAME 2 TIME - SOURCE-FRAME 2 SOURCE {EXAMPLE}",
                          "MODEL        1"))

    def test_real_ensembles_compressed_and_as_mmcif_give_the_plain_table(self):
        if not os.path.isdir(SHARED_DATA):
            self.skipTest(f"{SHARED_DATA} not found: the real ensembles are not here")
        # The 116-model ubiquitin CA trace and the 24-model NMR entry 2JUY (full header,
        # hydrogens, a HETATM residue): each form's table is segdrms's own on the file.
        cases = []
        for name, models, forms in (("pdb2k39_ca", 116, [".pdb.gz", ".cif", ".cif.gz"]),
                                    ("nmr_neopetrosiamide", 24, [".pdb.gz", ".mmcif"])):
            pdb = os.path.join(SHARED_DATA, name + ".pdb")
            cif = mmcif_copy(pdb, self.path(name + ".cif"))
            for form in forms:
                copy = self.path(name + form)
                if form.endswith(".gz"):
                    gzip_copy(cif if form.startswith(".cif") else pdb, copy)
                elif copy != cif:
                    shutil.copy(cif, copy)
                cases.append((name, models, form, pdb, copy))
        runs = run_all([[SCRIPT, "-o", self.path(f"{name}{form}.out.pdb"), copy]
                        for name, _, form, _, copy in cases])
        plain = {}
        for (name, models, form, pdb, copy), r in zip(cases, runs):
            with self.subTest(name + form):
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"{models} models of ", r.stderr.decode())
                out = self.path(f"{name}{form}.out.pdb")
                table = self.segdrms_table(out, models, self.dir.name)
                if name not in plain:
                    plain[name] = self.segdrms_table(pdb, models, self.dir.name)
                self.assertEqual(table, plain[name])
                self.assertEqual([r[0] for r in remarks(out)],
                                 [f"REMARK   1 FRAME {k} TIME - SOURCE-FRAME {k} SOURCE {copy}"
                                  for k in range(models)])

    def test_mmcif_files_it_cannot_take(self):
        pdb = os.path.join(SOURCE, "examples", "ensemble.pdb")
        cif = mmcif_copy(pdb, self.path("ensemble.cif"))
        with open(cif) as f:
            text = f.read()
        # Model 2 loses its last atom.
        lines = text.splitlines(keepends=True)
        last = max(k for k, line in enumerate(lines) if line.startswith("ATOM") and
                   line.split()[-1] == "2")
        short = self.path("short.cif")
        with open(short, "w") as f:
            f.writelines(lines[:last] + lines[last + 1:])
        notcif = self.path("notes.cif")
        with open(notcif, "w") as f:
            f.write("this is not mmCIF\n")
        cases = [([short], "short.cif: model 2 does not hold the same atoms as model 1"),
                 ([notcif], "notes.cif: cannot read it as an mmCIF file: "),
                 ([self.top, cif], "ensemble.cif: an mmCIF file is read as the topology")]
        for args, message in cases:
            with self.subTest(message):
                r = self.run_traj(*args, "-o", self.path("out.pdb"))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.decode().count("\n"), 1, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertFalse(os.path.exists(self.path("out.pdb")))

    # Periodic boxes.

    def test_a_chain_cut_by_the_box_is_made_whole(self):
        cases = [("orthorhombic, cut", [40.0, 44.0, 48.0, 90.0, 90.0, 90.0], True),
                 ("strongly skewed triclinic, cut", [30.0, 60.0, 40.0, 90.0, 90.0, 10.0], True),
                 ("triclinic, already whole", [120.0, 130.0, 140.0, 70.0, 80.0, 60.0], False),
                 ("placeholder 1 A box", [1.0, 1.0, 1.0, 90.0, 90.0, 90.0], False)]
        for what, dims, cut in cases:
            with self.subTest(what):
                frames, h = self.cut_by_box(dims) if cut else (self.frames, None)
                traj = self.write_trajectory(self.path("box.dcd"), frames, dims)
                models, table, err = self.convert(self.top, traj)
                stored, stored_table, _ = self.convert("--no-whole", self.top, traj)
                self.assertEqual(coordinates(models), coordinates(self.example_ca))
                self.assertEqual(table, self.example_table)
                if not cut:
                    # Nothing to mend: the file is the one written as stored.
                    self.assertEqual(models, stored)
                    continue
                self.assertIn("chains made whole in 10 frames with a box", err)
                ca = frames[:, self.ca]
                steps = ca[:, 1:] - ca[:, :-1]
                self.assertGreater(np.linalg.norm(steps, axis=2).max(), 10.0, "chain not cut")
                if dims[3:] != [90.0, 90.0, 90.0]:
                    # Rounding fractional coordinates axis by axis leaves some step long here.
                    rounded = steps - np.rint(steps @ np.linalg.inv(h)) @ h
                    self.assertGreater(np.linalg.norm(rounded, axis=2).max(), 5.0)
                diff = np.abs(table_values(stored_table) - table_values(table))
                self.assertGreater(diff.max(), 1.0, "--no-whole gives the same table")

    def test_xtc_converts_within_its_precision(self):
        # XTC keeps coordinates to 0.001 nm; the chain is cut by an orthorhombic box.
        dims = [40.0, 44.0, 48.0, 90.0, 90.0, 90.0]
        frames, _ = self.cut_by_box(dims)
        traj = self.write_trajectory(self.path("box.xtc"), frames, dims)
        models, table, err = self.convert(self.top, traj)
        self.assertIn("10 models of 214 atoms", err)
        got = np.array([[[float(c[k:k + 8]) for k in (0, 8, 16)] for c in m]
                        for m in coordinates(models)])
        want = self.frames[:, self.ca].astype(np.float64)
        self.assertLess(np.abs(got - want).max(), 0.0051 + 0.0005)
        self.assertEqual(len(table.splitlines()), N_MODELS * N_MODELS)
        diff = np.abs(table_values(table) - table_values(self.example_table))
        self.assertLess(diff.max(), 0.02)

    # Selections of another size than segdrms's 214 CA ordinals.

    def test_a_selection_of_another_size_warns_and_works(self):
        cases = [("protein and name CA and resid 1:76", 76, "ordinals 77-214 count as 0.0",
                  lambda rec: rec[13:15] == "CA" and int(rec[22:26]) <= 76),
                 ("protein and (name CA or name C)", 428, "atoms 215-428 are ignored",
                  lambda rec: rec[12:16] in (" CA ", " C  "))]
        for select, count, warning, keep in cases:
            with self.subTest(select):
                models, table, err = self.convert("--select", select, self.top, self.dcd)
                self.assertIn(f"the selection has {count} atoms; segdrms compares CA ordinals "
                              f"1-214 in segments 1-132, 149-164, 199-214, so {warning}\n", err)
                self.assertIn(f"10 models of {count} atoms", err)
                # The same atoms taken from the example's text, named CA.
                text = []
                with open(EXAMPLE) as f:
                    for line in f:
                        if line.startswith("MODEL"):
                            text.append(line)
                        elif line.startswith("ATOM  ") and keep(line):
                            text.append(line[:12] + " CA " + line[16:])
                expected = self.path("expected.pdb")
                with open(expected, "w") as f:
                    f.writelines(text)
                self.assertEqual(len(ca_records(expected)[0]), count)
                self.assertEqual(coordinates(models), coordinates(ca_records(expected)))
                self.assertEqual(table, self.segdrms_table(expected, N_MODELS, self.dir.name))

    # Failures: one line, status 2, no output file.

    def test_a_file_that_cannot_be_read_is_named_in_one_line(self):
        d = self.dir.name
        garbage = self.path("garbage.dcd")
        with open(garbage, "wb") as f:
            f.write(b"not a trajectory\n" * 10)
        unknown = shutil.copy(garbage, self.path("frames.unknown"))
        notes = shutil.copy(garbage, self.path("notes.txt"))
        os.mkdir(self.path("adir"))
        # An XTC file whose index promises a last frame that the data no longer hold.
        cut = self.write_trajectory(self.path("cut.xtc"), self.frames)
        os.truncate(cut, os.path.getsize(cut) - 3000)
        # A DCD file cut inside its last frame; its header's frame count is wrong, as real
        # writers leave it, and does not matter.
        cut_dcd = self.write_dcd_claiming(self.path("cut.dcd"), 500)
        os.truncate(cut_dcd, os.path.getsize(cut_dcd) - 1000)
        ca_only = mda.Merge(self.system.atoms[self.ca])
        short = self.path("ca_only.dcd")
        with mda.Writer(short, len(self.ca)) as w:
            w.write(ca_only.atoms)
        cases = [([self.path("missing.pdb"), self.dcd], "missing.pdb: No such file or directory"),
                 ([self.top, self.path("missing.dcd")], "missing.dcd: No such file or directory"),
                 ([self.top, self.path("adir")], "adir: Is a directory"),
                 ([self.top, garbage], "garbage.dcd: cannot read it as a trajectory: "),
                 ([self.top, unknown], "frames.unknown: cannot read it as a trajectory: "),
                 ([self.top, self.dcd, garbage], "garbage.dcd: cannot read it as a trajectory: "),
                 ([self.top, short], "ca_only.dcd: cannot read it as a trajectory: "),
                 ([notes, self.dcd], "notes.txt: cannot read it as a topology: "),
                 (["--select", "bogus((", self.top, self.dcd], "selection 'bogus((': "),
                 (["--select", "name XX", self.top, self.dcd], "selection 'name XX' matches no atom"),
                 (["--start", "20", self.top, self.dcd], "no frame in --start/--stop/--step"),
                 ([self.top, cut], "frame 9: the trajectory ends before it"),
                 ([self.top, cut_dcd], "cut.dcd: the file ends inside frame 9, after "),
                 ([self.top, self.dcd, cut_dcd], "cut.dcd: the file ends inside frame 9"),
                 ([self.top, self.dcd, "-o", self.path("nodir/x.pdb")],
                  "nodir/x.pdb: No such file or directory"),
                 ([self.top, self.dcd, "-o", self.top], "top.pdb: is an input file")]
        outs = [self.path(f"out{k}.pdb") for k in range(len(cases))]
        runs = run_all([[SCRIPT, *args, *([] if "-o" in args else ["-o", out])]
                        for (args, _), out in zip(cases, outs)], cwd=d)
        for (args, message), out, r in zip(cases, outs, runs):
            with self.subTest(message):
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 2, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("segdrms-traj: "), err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))
        # Nothing is left behind, not even a temporary file (MDAnalysis's own cache of XTC
        # frame offsets aside).
        self.assertEqual(sorted(n for n in os.listdir(d) if "_offsets." not in n),
                         sorted(["garbage.dcd", "frames.unknown", "notes.txt", "adir",
                                 "ca_only.dcd", "cut.xtc", "cut.dcd"]))

    def test_a_damaged_or_empty_file_is_named_for_its_fault(self):
        cases = gzip_faults(EXAMPLE, self.dir.name)
        runs = run_all([[SCRIPT, path, "-o", self.path(f"out{k}.pdb")]
                        for k, (_, path, _) in enumerate(cases)])
        for k, ((what, path, message), r) in enumerate(zip(cases, runs)):
            with self.subTest(what):
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (2, f"segdrms-traj: {path}: {message}"
                                     + r.stderr.decode().split(message, 1)[-1]))
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                self.assertFalse(os.path.exists(self.path(f"out{k}.pdb")))

    def test_alternate_locations_keep_one_atom_each(self):
        # From PDB and from mmCIF: the file's own 214 atoms in their order, so the example's
        # table; one line names the residue.
        pdb = self.path("alternates.pdb")
        residue = with_alternate_locations(EXAMPLE, pdb)
        cif = mmcif_copy(pdb, self.path("alternates.cif"))
        for source in (pdb, cif):
            with self.subTest(os.path.basename(source)):
                models, table, err = self.convert(source)
                self.assertEqual(coordinates(models), coordinates(self.example_ca))
                self.assertEqual(table, self.example_table)
                self.assertEqual(err.splitlines()[0],
                                 f"segdrms-traj: alternate locations in 1 residue ({residue}): "
                                 "each atom keeps its blank location, else the first given")
                self.assertEqual(len(err.splitlines()), 3, err)

    def test_standard_error_closed_or_full(self):
        # The output is written and the status is the run's; a failure keeps status 2.
        for how in ("closed", "full"):
            with self.subTest(how):
                out = self.path(f"{how}.pdb")
                r = run_with_stderr([SCRIPT, self.top, self.dcd, "-o", out], how)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(coordinates(ca_records(out)), coordinates(self.example_ca))
                r = run_with_stderr([SCRIPT, self.path("missing.pdb"), "-o", out + "x"], how)
                self.assertEqual(r.returncode, 2)
                self.assertFalse(os.path.exists(out + "x"))

    def write_dcd_claiming(self, path, count):
        """The example as a DCD file whose header gives `count` frames."""
        shutil.copy(self.dcd, path)
        with open(path, "r+b") as f:
            # The first record: its length, "CORD", then the frame count.
            head = f.read(12)
            self.assertEqual(head[4:8], b"CORD")
            f.seek(8)
            f.write(struct.pack("<i", count))
        return path

    def test_a_dcd_header_count_does_not_matter_whole_frames_do(self):
        models, table, _ = self.convert(self.top, self.write_dcd_claiming(self.path("a.dcd"),
                                                                          500))
        self.assertEqual(coordinates(models), coordinates(self.example_ca))
        self.assertEqual(table, self.example_table)

    def test_the_output_is_replaced_only_when_complete(self):
        check_output_rule(self, self.dir.name, ".pdb",
                          lambda out: [SCRIPT, self.top, self.dcd, "-o", out], 4096)

    def test_standard_output_closed(self):
        r = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", SCRIPT, self.top, self.dcd,
                            "-o", "-"], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr.decode(), "segdrms-traj: standard output: Bad file descriptor\n")

    def test_an_unreadable_file_is_named(self):
        # Root reads any file, so the tool then runs as the unprivileged user nobody, from a
        # copy in a directory open to all (the checkout may lie where nobody cannot reach),
        # laid out as cmake --install lays it out.
        open_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, open_dir)
        os.chmod(open_dir, 0o777)
        script = os.path.join(install_layout(open_dir, SOURCE), "segdrms-traj")
        traj = shutil.copy(self.dcd, os.path.join(open_dir, "locked.dcd"))
        top = shutil.copy(self.top, os.path.join(open_dir, "top.pdb"))
        os.chmod(top, 0o644)
        os.chmod(traj, 0)
        r = subprocess.run([script, top, traj, "-o", os.path.join(open_dir, "out.pdb")],
                           capture_output=True, cwd=open_dir, **AS_NOBODY)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr.decode(), f"segdrms-traj: {traj}: Permission denied\n")

    def test_the_package_is_found_from_where_the_launcher_lies(self):
        # Through a link to the source tree's tools/segdrms-traj, it is found in python/; a
        # copy of the launcher alone names the two places it looked in.
        link = self.path("link")
        os.symlink(SCRIPT, link)
        alone = shutil.copy(SCRIPT, self.path("segdrms-traj"))
        runs = run_all([[link, self.top, self.dcd, "-o", self.path("out.pdb")],
                        [alone, self.top, self.dcd, "-o", self.path("alone.pdb")]])
        self.assertEqual(runs[0].returncode, 0, runs[0].stderr)
        self.assertEqual(runs[1].returncode, 1)
        where = os.path.dirname(self.dir.name)
        self.assertEqual(runs[1].stderr.decode(),
                         f"segdrms-traj: cannot find the segdrms package beside it, in "
                         f"{where}/python or {where}/share/segdrms: the installation is "
                         "incomplete\n")
        self.assertFalse(os.path.exists(self.path("alone.pdb")))

    def test_a_missing_package_is_named(self):
        cif = mmcif_copy(self.top, self.path("top.cif"))
        for module, package, inputs in (("MDAnalysis", "python3-mdanalysis", [self.top, self.dcd]),
                                        ("numpy", "python3-numpy", [self.top, self.dcd]),
                                        ("gemmi", "python3-gemmi", [cif])):
            # A module of that name that cannot be imported hides the installed one.
            fake = self.path("no-" + module)
            os.makedirs(fake)
            with open(os.path.join(fake, module + ".py"), "w") as f:
                f.write("raise ImportError('hidden by the test')\n")
            env = dict(os.environ, PYTHONPATH=fake)
            r = self.run_traj(*inputs, "-o", self.path("x.pdb"), env=env)
            self.assertEqual(r.returncode, 1, module)
            self.assertEqual(r.stderr.decode(),
                             f"segdrms-traj: needs {module} (Debian package {package})\n")
            self.assertFalse(os.path.exists(self.path("x.pdb")))

    def test_a_terminal_gets_a_progress_bar(self):
        returncode, text = run_on_terminal([SCRIPT, self.top, self.dcd, "-o", self.path("out.pdb")])
        self.assertEqual(returncode, 0)
        self.assertIn("\rsegdrms-traj: [" + "#" * 30 + "] 10/10 frames", text)
        # The bar is cleared before the closing lines.
        self.assertIn("\r\x1b[K" + "segdrms-traj: 10 models", text)

    # The README's three commands, in a directory holding the files they name.

    def test_the_readme_commands_go_from_a_trajectory_to_the_picture(self):
        with open(README) as f:
            readme = f.read()
        section = readme.split("\n## From a trajectory\n", 1)[1].split("\n## ", 1)[0]
        block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        self.assertEqual(len(block.strip().splitlines()), 3, block)
        names = re.match(r"segdrms-traj (\S+) (\S+) -o (\S+)\n", block)
        self.assertIsNotNone(names, block)
        topology, trajectory, _ = names.groups()
        dims = [40.0, 44.0, 48.0, 90.0, 90.0, 90.0]
        frames, _ = self.cut_by_box(dims)
        self.system.atoms.positions = self.frames[0]
        self.system.atoms.write(self.path(topology))
        self.write_trajectory(self.path(trajectory), frames, dims)
        tools = os.path.join(SOURCE, "tools")
        env = dict(os.environ, PATH=os.pathsep.join(
            [os.path.dirname(SEGDRMS), tools, os.environ["PATH"]]))
        r = subprocess.run(["bash", "-e", "-c", block], cwd=self.dir.name, env=env,
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("traj.tab"), "rb") as f:
            table = f.read()
        diff = np.abs(table_values(table) - table_values(self.example_table))
        self.assertLess(diff.max(), 0.02)
        with open(self.path("traj.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class InsideTest(unittest.TestCase):
    """The minimum image and the coordinate text, from the package's python/segdrms/_whole.py,
    imported from the source tree as the launchers import it."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, PACKAGE)
        from segdrms import _whole
        cls.whole = cls.tool = _whole

    def test_the_launchers_modules_need_numpy_alone(self):
        # The scripts run from a clone with no build: the package imports without its compiled
        # module, and reading a table or a trajectory's text loads no heavy library up front.
        code = ("import sys; sys.path.insert(0, sys.argv[1]); "
                "import segdrms, segdrms.traj, segdrms.plot, segdrms._table; "
                "print(sorted(m for m in sys.modules if m.split('.')[0] in "
                "('MDAnalysis', 'scipy', 'matplotlib', 'gemmi') or m == 'segdrms._engine'))")
        r = subprocess.run([sys.executable, "-B", "-c", code, PACKAGE], capture_output=True,
                           text=True)
        self.assertEqual((r.returncode, r.stdout), (0, "[]\n"), r.stderr)

    def test_minimum_image_is_the_shortest_in_any_box(self):
        boxes = [[30, 30, 30, 90, 90, 90], [30, 60, 60, 80, 70, 25], [30, 32, 34, 60, 60, 60],
                 [20, 200, 20, 90, 90, 5], [10, 100, 100, 89, 88, 3], [50, 50, 50, 120, 120, 90]]
        rng = np.random.default_rng(5)
        grid = np.array(list(itertools.product(range(-12, 13), repeat=3)), dtype=np.float64)
        for dims in boxes:
            with self.subTest(dims=dims):
                h = triclinic_vectors(dims, dtype=np.float64)
                self.assertTrue(h.any(), "not a valid box")
                d = rng.uniform(-2.0, 2.0, (100, 3)) @ h
                n = self.whole.Cell(h).image_shifts(d)
                self.assertTrue(np.array_equal(n, np.rint(n)))
                got = np.linalg.norm(d + n @ h, axis=1)
                # No image among 25^3 shifts is shorter (in the flattest boxes the grid does
                # not hold every shortest image, so only shorter is checked).
                brute = np.linalg.norm(d[:, None, :] + (grid @ h)[None], axis=2).min(axis=1)
                self.assertLess((got - brute).max(), 1e-9)
                # Rounding fractional coordinates would not do in the skewed boxes.
                if dims[3:] != [90, 90, 90]:
                    rounded = np.linalg.norm(d - np.rint(d @ np.linalg.inv(h)) @ h, axis=1)
                    self.assertGreater((rounded - got).max(), 1.0)

    def test_coordinate_text_is_printf_text(self):
        rng = np.random.default_rng(6)
        values = np.concatenate([
            [0.0, -0.0, -0.0004, 0.0005, -0.0005, 0.0625, -0.1875, 9999.999, -999.999,
             9999.9994, -999.9994, 1.0005, 2.675],
            np.arange(-15999, 16000) / 16.0,                  # exact halves of thousandths
            rng.uniform(-999.9, 9999.9, 50000),
            rng.uniform(-999.9, 9999.9, 50000).astype(np.float32)])
        xyz = np.repeat(values[:, None], 3, axis=1)
        xyz[:, 1] = -xyz[:, 1] / 20.0
        got = self.tool.format_coordinates(xyz.copy()).tobytes()
        want = "".join("%8.3f%8.3f%8.3f" % tuple(row) for row in xyz).encode()
        self.assertEqual(got, want)
        self.assertEqual(self.tool.format_coordinates(np.array([[np.nan, np.inf, -np.inf]]))
                         .tobytes(), b"     nan     inf    -inf")
        for outside in (10000.0, -1000.0, 9999.9996, -999.9996):
            self.assertIsNone(self.tool.format_coordinates(np.array([[0.0, outside, 0.0]])))


if __name__ == "__main__":
    for path, what in ((SCRIPT, "the script path"), (SEGDRMS, "the segdrms path")):
        if not os.access(path, os.X_OK):
            sys.stderr.write(f"traj_test: {path or what} is not an executable file\n")
            sys.exit(1)
    unittest.main(verbosity=2)
