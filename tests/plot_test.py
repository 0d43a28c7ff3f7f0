#!/usr/bin/python3
"""Tests of tools/segdrms-plot: the PNG's size and cell colours, NaN cells, the clustering
order, flat clusters of small tables, the messages for a missing package, a file that is not a table and option values it
cannot use, the warning about a table of zeros on the picture, the output's path and format,
its replacement only when complete, and standard output that cannot be written.

usage: /usr/bin/python3 tests/plot_test.py PATH/TO/segdrms-plot
"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True   # no cache files in the source tree
from input_faults import run_with_stderr
from output_cases import check_output_rule

try:
    import numpy as np
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image
    from matplotlib import colormaps
except ImportError as e:
    sys.stderr.write(f"plot_test: {e}; install the Debian packages python3-numpy "
                     "python3-matplotlib python3-scipy\n")
    sys.exit(1)

SCRIPT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""


def table_text(matrix):
    """The table segdrms writes for the matrix: "%6d%6d%12.6f" per pair, row order."""
    n = len(matrix)
    return "".join("%6d%6d%12.6f\n" % (i + 1, j + 1, matrix[i][j])
                   for i in range(n) for j in range(n))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    assert head[12:16] == b"IHDR"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


class PlotTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_plot(self, *args, env=None, stdin_text=None):
        # Run as a program, so its own first line picks the interpreter.
        return subprocess.run([SCRIPT, *args], capture_output=True, text=True, env=env,
                              input=stdin_text)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def test_heatmap_size_cells_and_nan_colour(self):
        nan = float("nan")
        m = [[0.0, 1.0, 2.0, 3.0],
             [1.0, 0.0, nan, 4.0],
             [2.0, nan, 0.0, 6.0],
             [3.0, 4.0, 6.0, 0.0]]
        table = self.write("four.tab", table_text(m))
        out = self.path("four.png")
        r = self.run_plot("-o", out, table)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(png_size(out), (800, 700))

        img = matplotlib.image.imread(out)
        self.assertEqual(img.shape[:2], (700, 800))
        rgb = (img[:, :, :3] * 255).round().astype(int)
        red = (rgb[:, :, 0] == 255) & (rgb[:, :, 1] == 0) & (rgb[:, :, 2] == 0)
        # Rows and columns that cross a NaN cell hold a long run of red; the small NaN
        # legend beside the colour bar does not.
        rows = np.nonzero(red.sum(axis=1) > 60)[0]
        cols = np.nonzero(red.sum(axis=0) > 60)[0]
        self.assertTrue(len(rows) > 0 and len(cols) > 0, "no NaN-coloured cell")
        ys, xs = rows, cols
        # The NaN cells (2, 3) and (3, 2) span a 2 x 2 block of cells; cells (2, 2) and
        # (3, 3) inside it are not red.
        left, right, top, bottom = xs.min(), xs.max() + 1, ys.min(), ys.max() + 1
        cell = (right - left) / 2.0
        self.assertAlmostEqual(cell, (bottom - top) / 2.0, delta=1.0)
        self.assertGreater(cell, 50)
        x0, y0 = left - cell, top - cell

        def centre(i, j):  # 1-based row i, column j
            return int(y0 + (i - 0.5) * cell), int(x0 + (j - 0.5) * cell)

        self.assertTrue(red[centre(2, 3)] and red[centre(3, 2)])
        self.assertFalse(red[centre(2, 2)] or red[centre(3, 3)])
        block = red[top:bottom, left:right]
        self.assertAlmostEqual(block.sum(), 2 * cell * cell, delta=4 * cell + 4)
        viridis = colormaps["viridis"]
        for i in range(4):
            for j in range(4):
                if m[i][j] != m[i][j]:
                    continue
                want = np.array(viridis(m[i][j] / 6.0)[:3]) * 255
                got = rgb[centre(i + 1, j + 1)]
                self.assertTrue(np.all(np.abs(got - want) <= 2),
                                f"cell ({i + 1}, {j + 1}): {got} is not {want.round()}")

    def test_cluster_order_puts_each_group_together(self):
        # Models 1, 3, 5 lie close together, and so do 2, 4, 6; the groups are far apart.
        group = [0, 1, 0, 1, 0, 1]
        def entry(i, j):
            if i == j:
                return 0.0
            return 0.2 + 0.05 * (i + j) if group[i] == group[j] else 7.0 + 0.1 * i * j
        m = [[entry(i, j) for j in range(6)] for i in range(6)]
        table = self.write("six.tab", table_text(m))
        out = self.path("six.png")
        r = self.run_plot("--cluster", "-o", out, table)
        self.assertEqual(r.returncode, 0, r.stderr)
        order = [int(w) for w in r.stdout.split()]
        self.assertEqual(r.stdout.count("\n"), 1)
        self.assertEqual(sorted(order), [1, 2, 3, 4, 5, 6])
        self.assertIn(set(order[:3]), [{1, 3, 5}, {2, 4, 6}])
        # Wider, for the dendrogram beside the heatmap.
        self.assertEqual(png_size(out), (1000, 700))

    def test_flat_clusters_of_small_tables(self):
        # Three models: 1 and 2 close, 3 far from both (scipy before 1.15 gives one cluster
        # for at most two); and the six models of two groups above.
        three = [[0.0, 1.0, 3.0], [1.0, 0.0, 3.0], [3.0, 3.0, 0.0]]
        group = [0, 1, 0, 1, 0, 1]
        six = [[0.0 if i == j else 0.2 + 0.05 * (i + j) if group[i] == group[j]
                else 7.0 + 0.1 * i * j for j in range(6)] for i in range(6)]
        cases = [(three, ["--clusters", "1"], [{1, 2, 3}], [1]),
                 (three, ["--clusters", "2"], [{1, 2}, {3}], [1, 3]),
                 (three, ["--clusters", "5"], [{1}, {2}, {3}], [1, 2, 3]),
                 (three, ["--cutoff", "0.5"], [{1}, {2}, {3}], [1, 2, 3]),
                 (three, ["--cutoff", "1"], [{1, 2}, {3}], [1, 3]),
                 (six, ["--clusters", "2"], [{1, 3, 5}, {2, 4, 6}], [1, 2])]
        for matrix, options, clusters, representatives in cases:
            with self.subTest(f"{len(matrix)} models, {' '.join(options)}"):
                table = self.write("small.tab", table_text(matrix))
                r = self.run_plot(*options, "-o", self.path("small.png"), table)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                n = len(matrix)
                self.assertEqual(lines[0], "model cluster")
                of = {int(m): int(c) for m, c in (line.split() for line in lines[1:1 + n])}
                self.assertEqual(sorted(of), list(range(1, n + 1)))
                got = {c: {m for m in of if of[m] == c} for c in of.values()}
                self.assertEqual(sorted(map(sorted, got.values())), sorted(map(sorted, clusters)))
                self.assertEqual(lines[1 + n], "cluster size representative")
                summary = [[int(w) for w in line.split()] for line in lines[2 + n:]]
                self.assertEqual(sorted(c for c, _, _ in summary), list(range(1, len(got) + 1)))
                for c, size, rep in summary:
                    self.assertEqual(size, len(got[c]))
                self.assertEqual(sorted(rep for _, _, rep in summary), representatives)

    def test_a_table_from_a_pipe_gives_what_the_file_gives(self):
        m = [[0.0, 1.0, 5.0], [1.0, 0.0, 4.0], [5.0, 4.0, 0.0]]
        table = self.write("three.tab", table_text(m))
        from_file = self.run_plot("--cluster", "--title", "t", "-o", self.path("file.png"), table)
        from_pipe = self.run_plot("--cluster", "--title", "t", "-o", self.path("pipe.png"),
                                  "/dev/stdin", stdin_text=table_text(m))
        self.assertEqual(from_pipe.returncode, 0, from_pipe.stderr)
        self.assertEqual(from_pipe.stdout, from_file.stdout)
        with open(self.path("file.png"), "rb") as a, open(self.path("pipe.png"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_cluster_with_nan_entries_puts_that_model_last_to_join(self):
        nan = float("nan")
        m = [[0.0, 1.0, 1.5, nan],
             [1.0, 0.0, 1.2, nan],
             [1.5, 1.2, 0.0, nan],
             [nan, nan, nan, 0.0]]
        table = self.write("nan.tab", table_text(m))
        r = self.run_plot("--cluster", "-o", self.path("nan.png"), table)
        self.assertEqual(r.returncode, 0, r.stderr)
        order = [int(w) for w in r.stdout.split()]
        self.assertIn(4, (order[0], order[-1]))
        self.assertIn("not finite", r.stderr)

    def test_a_missing_package_is_named(self):
        table = self.write("two.tab", table_text([[0.0, 1.0], [1.0, 0.0]]))
        for module, package, args in (("numpy", "python3-numpy", []),
                                      ("matplotlib", "python3-matplotlib", []),
                                      ("scipy", "python3-scipy", ["--cluster"])):
            # A module of that name that cannot be imported hides the installed one.
            fake = os.path.join(self.dir.name, "no-" + module)
            os.makedirs(fake)
            with open(os.path.join(fake, module + ".py"), "w") as f:
                f.write("raise ImportError('hidden by the test')\n")
            env = dict(os.environ, PYTHONPATH=fake)
            r = self.run_plot(*args, "-o", self.path("x.png"), table, env=env)
            self.assertEqual(r.returncode, 1, module)
            self.assertEqual(r.stderr, f"segdrms-plot: needs {module} (Debian package {package})\n")

    def test_a_file_that_is_not_a_table_is_refused(self):
        two = table_text([[0.0, 1.0], [1.0, 0.0]])
        cases = [("empty", ""),
                 ("three lines", two[:75]),
                 ("out of order", two.replace("     1     2", "     2     1", 1)),
                 ("not numbers", "     1     1  abcdefghij\n")]
        for what, text in cases:
            r = self.run_plot("-o", self.path("bad.png"), self.write("bad.tab", text))
            self.assertEqual(r.returncode, 2, what)
            self.assertTrue(r.stderr.startswith("segdrms-plot: "), what)
            self.assertFalse(os.path.exists(self.path("bad.png")), what)

    def test_cluster_beyond_its_limit_is_refused_before_reading(self):
        # A sparse file the size of a 10001 x 10001 table: only its size is looked at.
        path = self.path("huge.tab")
        with open(path, "wb") as f:
            f.truncate(10001 * 10001 * 25)
        r = self.run_plot("--cluster", "-o", self.path("huge.png"), path)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--cluster takes at most 10000 models and this table has 10001", r.stderr)
        self.assertFalse(os.path.exists(self.path("huge.png")))

    def test_the_output_path_is_the_one_given_in_a_format_it_names(self):
        table = self.write("two.tab", table_text([[0.0, 1.0], [1.0, 0.0]]))
        same = self.write("same.png", table_text([[0.0, 1.0], [1.0, 0.0]]))
        os.symlink(same, self.path("link.png"))
        cases = [(["-o", self.path("heat.out"), table], "heat.out: ", "format"),
                 (["-o", self.path("x.tab"), table], "x.tab: ", "format"),
                 (["-o", self.path("heat"), table], "heat: ", "extension"),
                 (["-o", self.path("heat."), table], "heat.: ", "extension"),
                 ([same], "same.png: ", "is the input table"),
                 (["-o", self.path("link.png"), same], "link.png: ", "is the input table")]
        for args, name, why in cases:
            with self.subTest(args[-2] if "-o" in args else args[-1]):
                r = self.run_plot(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("segdrms-plot: " + self.path(name)),
                                r.stderr)
                self.assertIn(why, r.stderr)
                self.assertEqual(sorted(os.listdir(self.dir.name)),
                                 ["link.png", "same.png", "two.tab"])
                with open(same) as f:
                    self.assertEqual(f.read(), table_text([[0.0, 1.0], [1.0, 0.0]]))
        # The format follows the extension, whatever its case.
        for name, head in (("heat.PDF", b"%PDF"), ("heat.svg", b"<?xml"), ("heat.png", b"\x89PNG")):
            r = self.run_plot("-o", self.path(name), table)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(len(head)), head, name)

    def test_a_table_of_zeros_is_warned_about_on_the_picture_too(self):
        table = self.write("zeros.tab", table_text([[0.0] * 3 for _ in range(3)]))
        r = self.run_plot("-o", self.path("zeros.svg"), table)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("warning: every entry off the diagonal is 0", r.stderr)
        with open(self.path("zeros.svg")) as f:
            svg = f.read()
        self.assertIn(">every entry off the diagonal is 0:</text>", svg)
        self.assertIn(">segdrms most likely found no CA atom records</text>", svg)

    def test_the_matrix_files_of_python3_m_segdrms_draw_as_the_table(self):
        # Entries the table's 6 decimals hold exactly, so every file gives the same doubles.
        nan = float("nan")
        m = np.array([[0.0, 1.25, 2.5, 3.0], [1.25, 0.0, nan, 4.75],
                      [2.5, nan, 0.0, 6.0], [3.0, 4.75, 6.0, 0.0]])
        upper = m[np.triu_indices(4, 1)]
        files = {"m.tab": lambda p: self.write("m.tab", table_text(m.tolist())),
                 "m.npy": lambda p: np.save(p, m),
                 "c.npy": lambda p: np.save(p, upper.astype(np.float32)),
                 "m.csv": lambda p: np.savetxt(p, m, fmt="%.17g", delimiter=","),
                 "c.csv": lambda p: np.savetxt(p, upper, fmt="%.17g"),
                 "m.npz": lambda p: np.savez(p, dist_matrix=m)}
        outputs = {}
        for name, make in files.items():
            with self.subTest(name):
                make(self.path(name))
                r = self.run_plot("--cluster", "--title", "t", "-o", self.path(name + ".png"),
                                  self.path(name))
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(self.path(name + ".png"), "rb") as f:
                    outputs[name] = (r.stdout, f.read())
                self.assertEqual(outputs[name], outputs["m.tab"])

    def test_an_archives_times_label_the_axes(self):
        m = np.array([[0.0, 1.0, 2.0], [1.0, 0.0, 3.0], [2.0, 3.0, 0.0]])
        cases = [("timed", [0.0, 500.0, 1000.0], "time j (ns)", ["0", "0.5", "1"], ""),
                 ("untimed", [float("nan")] * 3, "frame j", ["4", "6", "8"],
                  "segdrms-plot: warning: {path}: its frames have no time; the axes give "
                  "their frame index\n")]
        for name, times, axis, ticks, warning in cases:
            with self.subTest(name):
                path = self.path(name + ".npz")
                np.savez(path, dist_matrix=m, frames=np.array([4, 6, 8]), times=np.array(times),
                         segments=np.array([[1, 2], [3, 4]], dtype=np.int32))
                svg = self.path(name + ".svg")
                r = self.run_plot("-o", svg, path)
                self.assertEqual((r.returncode, r.stderr), (0, warning.format(path=path)))
                with open(svg) as f:
                    text = f.read()
                self.assertIn(f">{axis}</text>", text)
                for tick in ticks:
                    self.assertIn(f">{tick}</text>", text)

    def test_option_values_it_cannot_use(self):
        table = self.write("two.tab", table_text([[0.0, 1.0], [1.0, 0.0]]))
        frames = self.write("plain.pdb", "MODEL        1\nENDMDL\nMODEL        2\nENDMDL\n")
        remark = "REMARK   1 FRAME {0} TIME - SOURCE-FRAME {0} SOURCE x.dcd\nMODEL     {1:4d}\n"
        one = self.write("one.pdb", remark.format(0, 1))
        three = self.write("three.pdb", "".join(remark.format(k, k + 1) for k in range(3)))
        cases = [(["--vmin", "2", "--vmax", "1"], "--vmin 2 is not below --vmax 1"),
                 (["--vmax", "-1"], "--vmax -1 is not above the smallest entry drawn (0)"),
                 (["--vmin", "5"], "--vmin 5 is not below the largest entry drawn (1)"),
                 (["--cmap", "nosuch"], "--cmap nosuch: no colour map of that name"),
                 (["--frames", self.path("missing.pdb")], "missing.pdb: No such file"),
                 (["--frames", frames], "plain.pdb: MODEL 1 has no REMARK giving its frame"),
                 (["--frames", one], "one.pdb: 1 MODEL records for a matrix of 2 models: the "
                  "counts differ"),
                 (["--frames", three], "three.pdb: 3 MODEL records for a matrix of 2 models: "
                  "the counts differ")]
        for args, message in cases:
            with self.subTest(message):
                r = self.run_plot(*args, "-o", self.path("x.png"), table)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.path("x.png")))

    def test_an_empty_table_is_said_to_be_empty(self):
        r = self.run_plot("-o", self.path("x.png"), self.write("empty.tab", ""))
        self.assertEqual((r.returncode, r.stderr),
                         (2, f"segdrms-plot: {self.path('empty.tab')}: the file is empty: no "
                             "table\n"))

    def test_standard_error_closed_or_full(self):
        # A picture drawn with a warning is written and the status is 0; a failure keeps 2.
        zeros = self.write("zeros.tab", table_text([[0.0] * 3 for _ in range(3)]))
        for how in ("closed", "full"):
            with self.subTest(how):
                out = self.path(f"{how}.png")
                r = run_with_stderr([SCRIPT, "-o", out, zeros], how)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(png_size(out), (800, 700))
                r = run_with_stderr([SCRIPT, "-o", out + ".png", self.path("missing.tab")], how)
                self.assertEqual(r.returncode, 2)
                self.assertFalse(os.path.exists(out + ".png"))

    def test_the_output_is_replaced_only_when_complete(self):
        table = self.write("two.tab", table_text([[0.0, 1.0], [1.0, 0.0]]))
        check_output_rule(self, self.dir.name, ".png", lambda out: [SCRIPT, "-o", out, table],
                          4096)

    def test_standard_output_that_cannot_be_written(self):
        table = self.write("two.tab", table_text([[0.0, 1.0], [1.0, 0.0]]))
        read_end, write_end = os.pipe()
        os.close(read_end)
        targets = [("a pipe closed by its reader", write_end, None),
                   ("closed", None, "standard output: Bad file descriptor")]
        if os.geteuid() == 0:
            full = self.path("full")
            os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
            targets.append(("a full device", full, "standard output: No space left on device"))
        for what, target, message in targets:
            with self.subTest(what):
                out = self.path("x.png")
                if target is None:
                    command = ["sh", "-c", 'exec "$@" >&-', "sh", SCRIPT]
                    stdout = None
                else:
                    command = [SCRIPT]
                    stdout = open(target, "wb") if isinstance(target, str) else target
                r = subprocess.run([*command, "--cluster", "-o", out, table], stdout=stdout,
                                   stderr=subprocess.PIPE, text=True, timeout=60)
                if isinstance(target, str):
                    stdout.close()
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                if message is None:
                    # A pipe closed by its reader ends the run quietly, as for other tools.
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertEqual(r.stderr, f"segdrms-plot: {message}\n")
        os.close(write_end)
        if os.geteuid() != 0:
            self.skipTest("the full device needs root (mknod); the other cases ran")


if __name__ == "__main__":
    if not os.access(SCRIPT, os.X_OK):
        sys.stderr.write(f"plot_test: {SCRIPT or 'the script path'} is not an executable file\n")
        sys.exit(1)
    unittest.main(verbosity=2)
