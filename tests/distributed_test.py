#!/usr/bin/python3
"""Tests of segdrms.distributed on a real Dask LocalCluster of worker processes: its matrix
equals segdrms.matrix bit for bit (float64) and after rounding (float32) for real ensembles and
a synthetic 3000-frame set at several blocks; the tiles above the diagonal are the engine's
cross matrices; a worker killed mid-run and a command killed mid-run (then --resume) leave the
same stored bits; frames read on the workers equal those read in the client; the command's
failures are one line with status 2. Skips (status 77), saying so, without Dask or zarr.

usage: /usr/bin/python3 tests/distributed_test.py BUILD/python
"""
import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

sys.dont_write_bytecode = True   # no cache files in the source or build tree
from output_cases import run_on_terminal

PACKAGE_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED_DATA = os.environ.get("SEGDRMS_TEST_DATA", os.path.join(SOURCE, "..", "shared", "data"))
REAL = ["pdb2k39_ca.pdb", "nmr_neopetrosiamide.pdb", "2DFC_traj.pdb",
        "not_aligned_prot_plus_ligand.pdb"]

sys.path.insert(0, PACKAGE_DIR)
os.environ["PYTHONPATH"] = PACKAGE_DIR   # for python3 -m segdrms and the worker processes
warnings.showwarning = lambda *_args, **_kwargs: None
try:
    import dask
    import distributed
    import zarr
except ImportError as e:
    print(f"skipped: {e.name or e} is not installed (Debian packages python3-dask "
          "python3-distributed python3-zarr, or pip install 'segdrms[distributed]')")
    sys.exit(77)
import numpy as np
import MDAnalysis as mda
from distributed import Client, LocalCluster
import segdrms
from segdrms import distributed as sd

# Two domains of a 500-atom chain: 62,500 pairs a model pair, so that tiles take long enough
# for a run to be stopped in the middle.
DOMAINS = [(1, 250), (251, 500)]


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint64 if a.dtype == np.float64 else np.uint32),
        b.view(np.uint64 if b.dtype == np.float64 else np.uint32))


def synthetic(n, atoms, seed):
    """n frames of a random-walk chain of atoms, each frame moved by its own full-precision
    noise."""
    rng = np.random.default_rng(seed)
    chain = np.cumsum(rng.normal(scale=2.2, size=(atoms, 3)), axis=0)
    return chain + rng.normal(scale=1.0, size=(n, atoms, 3))


def write_system(folder, frames):
    """A one-model PDB topology of CA atoms and a DCD trajectory of frames (MDAnalysis's
    writer): the files the workers read."""
    top = os.path.join(folder, "top.pdb")
    with open(top, "w") as f:
        for k, (x, y, z) in enumerate(frames[0]):
            f.write("ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n"
                    % (k + 1, k % 9999 + 1, x, y, z))
        f.write("END\n")
    u = mda.Universe(top)
    dcd = os.path.join(folder, "traj.dcd")
    with mda.Writer(dcd, u.atoms.n_atoms, dt=2.0) as w:
        for pos in frames:
            u.atoms.positions = pos
            w.write(u.atoms)
    return top, dcd


def run(command, env=None, **kwargs):
    return subprocess.run([sys.executable, "-m", "segdrms", *command], capture_output=True,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})),
                          timeout=300, **kwargs)


def chunk_files(store):
    return {name: os.stat(os.path.join(store, name)).st_ino for name in os.listdir(store)
            if re.fullmatch(r"\d+\.\d+", name)}


def setUpModule():
    global WORK, CLUSTER, CLIENT
    WORK = tempfile.TemporaryDirectory()
    CLUSTER = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    CLIENT = Client(CLUSTER)


def tearDownModule():
    CLIENT.close()
    CLUSTER.close()
    WORK.cleanup()


class Matrix(unittest.TestCase):
    def check(self, coords, segments, blocks, ref):
        for block in blocks:
            with self.subTest(block=block):
                m = sd.matrix(coords, segments, block=block)
                self.assertTrue(same_bits(m.compute(), ref))
                m32 = sd.matrix(coords, segments, block=block, dtype="float32")
                self.assertTrue(same_bits(m32.compute(), ref.astype(np.float32)))

    def test_real_ensembles_equal_the_package_matrix(self):
        if not os.path.isdir(SHARED_DATA):
            self.skipTest(f"{SHARED_DATA} not found: the real ensembles are not there")
        for name in REAL:
            coords = segdrms.read_pdb(os.path.join(SHARED_DATA, name))
            with self.subTest(name):
                n = len(coords)
                self.check(coords, None, sorted({n, 3, max(1, n // 3 + 1), None} - {None}) +
                           [None], segdrms.matrix(coords))

    def test_synthetic_3000_frames_equal_the_package_matrix(self):
        coords = synthetic(3000, 214, 1)
        ref = segdrms.matrix(coords)
        # 1000 divides 3000, 700 leaves a chunk of 200, the default evens them (4 of 750).
        self.check(coords, None, [1000, 700, None], ref)
        # Scattered to every worker instead of travelling in the graph.
        m = sd.matrix(coords, block=700, client=CLIENT, threads_per_task=2)
        self.assertTrue(same_bits(m.compute(), ref))

    def test_tiles_above_the_diagonal_are_the_cross_matrices(self):
        coords = synthetic(600, 500, 2)
        ref = segdrms.matrix(coords, DOMAINS)
        # Chunks that do not start on a tile of the whole: frames 0-249 against 250-599.
        cross = CLIENT.submit(sd._cross_tile, coords[:250], coords[250:], np.array(
            DOMAINS, dtype=np.int32), 1, "<f8").result()
        self.assertTrue(same_bits(cross, ref[:250, 250:]))
        m = sd.matrix(coords, DOMAINS, block=250)
        self.assertEqual(len(m.dask.layers[m.name]), 9)
        upper = m.blocks[0, 2].compute()
        self.assertTrue(same_bits(upper, ref[:250, 500:]))
        self.assertTrue(same_bits(m.blocks[2, 0].compute(), np.ascontiguousarray(upper.T)))
        # Only the tiles on and above the diagonal call the engine; those below transpose.
        tasks = m.dask.layers[m.name]
        engine = [k for k in tasks if tasks[k][0] in (sd._square_tile, sd._cross_tile)]
        self.assertEqual(sorted((i, j) for _, i, j in engine),
                         [(i, j) for i in range(3) for j in range(i, 3)])

    def test_segments_of_atom_positions_are_gathered_alike(self):
        coords = synthetic(300, 214, 13)
        rng = np.random.default_rng(13)
        picked = rng.permutation(214)[:120]
        segments = {"a": picked[:50], "b": picked[50:90], "c": picked[90:]}
        ref = segdrms.matrix(coords, segments)
        for given in (coords, dask.array.from_array(coords, chunks=(64, 214, 3))):
            with self.subTest(type(given).__name__):
                m = sd.matrix(given, segments, block=70)
                self.assertTrue(same_bits(m.compute(), ref))
        store = os.path.join(WORK.name, "positions.zarr")
        z = sd.to_zarr(sd.matrix(coords, segments, block=70), store)
        self.assertEqual(z.attrs["segment_positions"],
                         [sorted(p.tolist()) for p in segments.values()])
        self.assertEqual(z.attrs["segment_names"], ["a", "b", "c"])

    def test_default_block(self):
        for n, pairs, block in [(20000, 4480, 1429), (5000, 62500, 385), (116, 4480, 116),
                                (3000, 4480, 1000), (10, 10 ** 7, 3)]:
            with self.subTest(n=n, pairs=pairs):
                b = sd.default_block(n, pairs)
                self.assertEqual(b, block)
                self.assertLessEqual((2 * b * pairs + b * b) * 8, sd.TILE_BYTES)
        self.assertEqual(sd.pair_count(None), 4480)
        self.assertEqual(sd.pair_count(DOMAINS, 500), 62500)

    def test_bad_arguments(self):
        coords = synthetic(10, 214, 3)
        for kwargs, error in [({"block": 0}, ValueError), ({"block": 2.5}, TypeError),
                              ({"dtype": "int32"}, ValueError),
                              ({"threads_per_task": 0}, ValueError),
                              ({"segments": [(1, 100), (200, 300)]}, ValueError)]:
            with self.subTest(kwargs):
                with self.assertRaises(error):
                    sd.matrix(coords, **kwargs)


class Frames(unittest.TestCase):
    def test_frames_read_on_the_workers_equal_those_read_in_the_client(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        top, dcd = write_system(folder, synthetic(700, 214, 4).astype(np.float32))
        from segdrms import _frames
        u = mda.Universe(top, dcd)
        for start, stop, step, block in [(None, None, None, 300), (10, 650, 7, 40)]:
            with self.subTest(start=start, stop=stop, step=step):
                client = _frames.universe_frames(u, "name CA", 214, start, stop, step, True,
                                                 False, None)
                c = sd.frames(top, [dcd], "name CA", start=start, stop=stop, step=step,
                              block=block)
                coords, times = dask.compute(c, c.times)
                self.assertTrue(same_bits(coords, client.coords))
                self.assertTrue(np.array_equal(times, client.times))
                self.assertEqual(c.frame_indices.tolist(), list(client.indices))
                m = sd.matrix(c, block=block)
                self.assertTrue(same_bits(m.compute(), segdrms.matrix(client.coords)))

    def test_an_ensemble_gzip_compressed_is_read_alike(self):
        if not os.path.isdir(SHARED_DATA):
            self.skipTest(f"{SHARED_DATA} not found: the real ensembles are not there")
        plain = os.path.join(SHARED_DATA, "pdb2k39_ca.pdb")
        packed = os.path.join(WORK.name, "pdb2k39_ca.pdb.gz")
        with open(plain, "rb") as f, gzip.open(packed, "wb") as g:
            shutil.copyfileobj(f, g)
        a = sd.frames(plain, [], block=50)
        b = sd.frames(packed, [], block=50)
        self.assertTrue(same_bits(a.compute(), b.compute()))
        self.assertTrue(np.isnan(b.times.compute()).all())     # a PDB ensemble has no times
        u = mda.Universe(plain)
        halves = [(1, 38), (39, 76)]
        self.assertTrue(same_bits(sd.matrix(b, halves, block=40).compute(),
                                  segdrms.from_universe(u, segments=halves)))


class Stores(unittest.TestCase):
    def test_zarr_store_holds_the_tiles_and_the_frames(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        top, dcd = write_system(folder, synthetic(300, 214, 5).astype(np.float32))
        c = sd.frames(top, dcd, block=70)
        store = os.path.join(folder, "m.zarr")
        for dtype in ("float64", "float32"):
            with self.subTest(dtype):
                z = sd.to_zarr(sd.matrix(c, block=70, dtype=dtype), store)
                ref = segdrms.from_universe(mda.Universe(top, dcd)).astype(dtype)
                z = zarr.open_array(store, mode="r")
                self.assertEqual((z.shape, z.chunks, z.dtype), ((300, 300), (70, 70), dtype))
                self.assertTrue(same_bits(z[:], ref))
                self.assertEqual(z.attrs["frames"], list(range(300)))
                self.assertEqual(z.attrs["times"], [ts.time for ts in mda.Universe(
                    top, dcd).trajectory])
                self.assertEqual(z.attrs["segments"], [list(s) for s in segdrms.BUILTIN_SEGMENTS])
                self.assertTrue(z.attrs["complete"])
                self.assertEqual(len(chunk_files(store)), 25)

    def test_npy_resumed_stores_only_the_missing_tiles(self):
        coords = synthetic(500, 214, 6)
        ref = segdrms.matrix(coords)
        path = os.path.join(WORK.name, "m.npy")
        m = sd.matrix(coords, block=120)            # 5 chunks: 25 tiles, 15 on and above
        first = sd.to_npy(m, path, compute=False)
        self.assertEqual((first.missing, first.computed, first.total), (25, 15, 25))
        # Part of the run: the tasks of the first two rows' tiles on and above the diagonal,
        # each storing its tile and the mirror below, as a stopped run leaves them.
        layer = first.delayed.dask.layers[first.delayed.key]
        done = [k for k in layer if isinstance(k, tuple) and k[1] < 2]
        dask.compute(*[dask.delayed(layer[k][0])(*layer[k][1:4], m.blocks[k[1], k[2]])
                       for k in done])
        self.assertFalse(os.path.exists(path))
        marks = sorted(os.listdir(path + ".part/tiles"))
        self.assertEqual(len(marks), 16)
        # One of them lost its mirror's mark: (0, 4) is stored, (4, 0) is not.
        self.assertIn("4.0", marks)
        os.unlink(os.path.join(path + ".part/tiles", "4.0"))
        again = sd.to_npy(m, path, resume=True, compute=False)
        # 10 missing: (2, 2)...(4, 4) above the diagonal (6) computed with their mirrors (3),
        # and (4, 0) read back from its stored mirror.
        self.assertEqual((again.missing, again.computed), (10, 6))
        graph = dict(again.delayed.__dask_optimize__(again.delayed.dask,
                                                     again.delayed.__dask_keys__()))
        engine = [k for k, v in graph.items() if isinstance(v, tuple)
                  and v[0] in (sd._square_tile, sd._cross_tile)]
        self.assertEqual(len(engine), 6)
        self.assertEqual(again.compute(), path)
        self.assertTrue(same_bits(np.load(path), ref))
        self.assertFalse(os.path.exists(path + ".part"))
        # Another block is another matrix: its store is not resumed from this one's tiles.
        sd.to_npy(sd.matrix(coords, block=100), path, compute=False)
        with self.assertRaises(ValueError):
            sd.to_npy(sd.matrix(coords, block=120), path, resume=True, compute=False)

    def test_a_directory_that_is_no_zarr_array_is_not_replaced(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        with open(os.path.join(folder, "keep.txt"), "w") as f:
            f.write("mine\n")
        with self.assertRaises(FileExistsError):
            sd.to_zarr(sd.matrix(synthetic(20, 214, 7)), folder)
        self.assertEqual(os.listdir(folder), ["keep.txt"])


class Faults(unittest.TestCase):
    def test_a_worker_killed_mid_run_leaves_the_same_bits(self):
        coords = synthetic(1600, 500, 8)
        ref = segdrms.matrix(coords, DOMAINS)
        store = os.path.join(WORK.name, "killed.zarr")
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            m = sd.matrix(coords, DOMAINS, block=100)     # 136 tiles computed, 256 stored
            future = client.compute(sd.to_zarr(m, store, compute=False).delayed)
            while len(chunk_files(store)) < 20:
                time.sleep(0.01)
            pids = client.run(os.getpid)
            victim = sorted(pids.values())[0]
            os.kill(victim, signal.SIGKILL)
            stored_when_killed = len(chunk_files(store))
            future.result(timeout=240)
            self.assertLess(stored_when_killed, 256)
            self.assertNotIn(victim, client.run(os.getpid).values())
        self.assertTrue(same_bits(zarr.open_array(store, mode="r")[:], ref))
        self.assertEqual([n for n in os.listdir(store) if n.endswith(".partial")], [])


class Command(unittest.TestCase):
    def test_resume_after_the_command_was_killed_computes_only_the_missing_tiles(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        top, dcd = write_system(folder, synthetic(1000, 500, 9).astype(np.float32))
        store = os.path.join(folder, "m.zarr")
        args = [top, dcd, "--select", "name CA", "--segments", "1-250,251-500", "-o", store,
                "--workers", "2", "--block", "50"]       # 20 chunks: 400 tiles, 210 computed
        process = subprocess.Popen([sys.executable, "-m", "segdrms", *args],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            while len(chunk_files(store) if os.path.isdir(store) else ()) < 60:
                self.assertIsNone(process.poll(), "the run ended before it could be stopped")
                time.sleep(0.01)
        finally:
            # The command and the cluster it started, as a killed job.
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        before = chunk_files(store)
        self.assertLess(len(before), 400)
        missing_upper = sum(1 for i in range(20) for j in range(i, 20) if f"{i}.{j}" not in before)

        r = run(args + ["--resume"])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], f"segdrms: {len(before)} of 400 tiles already stored in "
                         f"{store}; computing {missing_upper}, storing {400 - len(before)}")
        after = chunk_files(store)
        self.assertEqual(len(after), 400)
        # The tiles stored before were not written again.
        self.assertEqual({k: after[k] for k in before}, before)
        self.assertEqual([n for n in os.listdir(store) if n.endswith(".partial")], [])
        z = zarr.open_array(store, mode="r")
        ref = segdrms.from_universe(mda.Universe(top, dcd), "name CA", DOMAINS)
        self.assertTrue(same_bits(z[:], ref))
        self.assertTrue(z.attrs["complete"])

        # The same store with another block is another matrix: refused, in one line.
        r = run(args[:-1] + ["40", "--resume"])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn(b"--resume:", r.stderr)

    def test_npy_output_on_this_machine_threads(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        top, dcd = write_system(folder, synthetic(200, 214, 10).astype(np.float32))
        out = os.path.join(folder, "m.npy")
        r = run([top, dcd, "-o", out, "--block", "64", "--threads", "2"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), f"segdrms: 200 x 200 matrix of 200 frames of 214 "
                         f"atoms written to {out} in 16 tiles of 64 frames, 10 computed on 2 "
                         "threads\n")
        self.assertTrue(same_bits(np.load(out), segdrms.from_universe(mda.Universe(top, dcd))))
        self.assertEqual(sorted(os.listdir(folder)), ["m.npy", "top.pdb", "traj.dcd"])

    def test_dask_progress_bar_on_a_terminal(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        top, dcd = write_system(folder, synthetic(300, 214, 14).astype(np.float32))
        for option in (["--workers", "2"], ["--threads", "2"]):
            with self.subTest(option[0]):
                out = os.path.join(folder, f"m{option[0]}.zarr")
                status, screen = run_on_terminal([sys.executable, "-m", "segdrms", top, dcd,
                                                  "-o", out, "--block", "50", *option])
                self.assertEqual(status, 0, screen)
                self.assertIn("| 100% Completed |", screen)
                self.assertTrue(screen.rstrip().splitlines()[-1].startswith(
                    f"segdrms: 300 x 300 matrix of 300 frames of 214 atoms written to {out}"))

    def test_failures_are_one_line_with_status_2(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        top, dcd = write_system(folder, synthetic(20, 214, 11).astype(np.float32))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]      # nothing listens there once closed
        out = os.path.join(folder, "m.zarr")
        r = run([top, dcd, "-o", out, "--scheduler", f"tcp://127.0.0.1:{port}"],
                env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"})
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertRegex(r.stderr.decode(), rf"\Asegdrms: --scheduler tcp://127.0.0.1:{port}: "
                         r"cannot reach the scheduler: [^\n]+\n\Z")
        self.assertFalse(os.path.exists(out))
        for extra, message in [(["-o", "m.tab", "--workers", "2"], b"NAME.zarr or NAME.npy"),
                               (["-o", out, "--block", "0"], b"--block must be 1 or more"),
                               (["-o", out, "--condensed"], b"--condensed")]:
            with self.subTest(extra):
                r = run([top, dcd, *extra], cwd=folder)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.splitlines()[-1])


class Readme(unittest.TestCase):
    def test_the_readme_python_block_runs(self):
        """The first Python block of the README's "On a cluster", run as written in a folder
        holding the files it names, on this test's cluster."""
        with open(os.path.join(SOURCE, "README.md")) as f:
            section = f.read().split("\n## On a cluster\n", 1)[1].split("\n## ", 1)[0]
        code = section.split("```python\n", 1)[1].split("```", 1)[0]
        self.assertIn('Client("tcp://127.0.0.1:8786")', code)
        code = code.replace("tcp://127.0.0.1:8786", CLUSTER.scheduler_address)
        folder = tempfile.mkdtemp(dir=WORK.name)
        frames = synthetic(600, 214, 12).astype(np.float32)
        top, dcd = write_system(folder, frames)
        os.rename(top, os.path.join(folder, "topology.pdb"))
        os.rename(dcd, os.path.join(folder, "trajectory.dcd"))
        here = os.getcwd()
        os.chdir(folder)
        names = {}
        try:
            exec(compile(code, "README.md", "exec"), names)
        finally:
            os.chdir(here)
            if "client" in names:
                names["client"].close()
        u = mda.Universe(os.path.join(folder, "topology.pdb"),
                         os.path.join(folder, "trajectory.dcd"))
        ref = segdrms.from_universe(u, segments=[(1, 100), (101, 214)])
        self.assertTrue(same_bits(zarr.open_array(os.path.join(folder, "m.zarr"))[:], ref))
        self.assertTrue(same_bits(names["row"], ref[:10]))
        self.assertTrue(same_bits(np.load(os.path.join(folder, "m32.npy")),
                                  segdrms.from_universe(u).astype(np.float32)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
