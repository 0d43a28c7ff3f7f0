#!/usr/bin/python3
"""Tests of tools/segdrms-plot's options on a real ensemble's table: the 116-model ubiquitin
ensemble 2K39 from ../shared/data, written by tools/segdrms-traj and compared by the built
segdrms. Flat clusters (--clusters, --cutoff) against scipy's own fcluster on the same
linkage, with their sizes and representatives; the dendrogram against scipy's; the cluster
outlines and the dendrogram in the picture; the colour scale (--vmin, --vmax) and map (--cmap)
in the drawn colours; the tick labels by time (--frames) and in clustering order, read from
the SVG's text.

usage: /usr/bin/python3 tests/plot_real_test.py PATH/TO/segdrms-plot PATH/TO/segdrms
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True   # no cache files in the source tree

try:
    import numpy as np
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image
    from matplotlib import colormaps
    from scipy.cluster import hierarchy
except ImportError as e:
    sys.stderr.write(f"plot_real_test: {e}; install the Debian packages python3-numpy "
                     "python3-matplotlib python3-scipy\n")
    sys.exit(1)

SCRIPT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SEGDRMS = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
TRAJ = os.path.join(os.path.dirname(SCRIPT), "segdrms-traj")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The real ensembles: SEGDRMS_TEST_DATA, as the build names them, or ../shared/data.
DATA = os.environ.get("SEGDRMS_TEST_DATA", os.path.join(SOURCE, "..", "shared", "data"))
ENSEMBLE = os.path.join(DATA, "pdb2k39_ca.pdb")
N = 116
PS_PER_FRAME = 20.0
# The heatmap's pixel box: x from 80 (200 when clustered, beside the dendrogram at 40..190),
# y from 70, 560 on a side.
TOP, SIDE = 70, 560
SVG = "{http://www.w3.org/2000/svg}"


def read_table(path):
    with open(path) as f:
        return np.array([float(line[12:24]) for line in f]).reshape(N, N)


def tick_labels(svg):
    """The heatmap's tick label texts in the SVG: (x axis, y axis), in drawing order."""
    root = ET.parse(svg).getroot()
    heatmap = next(e for e in root.iter(SVG + "g") if e.get("id") == "axes_1")
    labels = {"xtick": [], "ytick": []}
    for group in heatmap.iter(SVG + "g"):
        kind = (group.get("id") or "").split("_")[0]
        if kind in labels:
            labels[kind] += [t.text for t in group.iter(SVG + "text")]
    return labels["xtick"], labels["ytick"]


def svg_texts(svg):
    return [t.text for t in ET.parse(svg).getroot().iter(SVG + "text")]


class PlotRealTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(ENSEMBLE):
            raise unittest.SkipTest(f"{ENSEMBLE} not found: the real ensembles are not here")
        cls.work = tempfile.TemporaryDirectory()
        d = cls.work.name
        cls.frames = os.path.join(d, "2k39.pdb")
        r = subprocess.run([TRAJ, ENSEMBLE, "-o", cls.frames], capture_output=True)
        assert r.returncode == 0, r.stderr
        cls.table = os.path.join(d, "2k39.tab")
        r = subprocess.run([SEGDRMS, cls.frames, cls.table, str(N)], capture_output=True)
        assert r.returncode == 0, r.stderr
        # The same frames with times, as a trajectory with 20 ps between frames gives them.
        with open(cls.frames) as f:
            text = f.read()
        cls.timed = os.path.join(d, "2k39-timed.pdb")
        with open(cls.timed, "w") as f:
            f.write(re.sub(r"^(REMARK   1 FRAME (\d+) TIME) -",
                           lambda m: "%s %.3f" % (m.group(1), int(m.group(2)) * PS_PER_FRAME),
                           text, flags=re.M))
        cls.matrix = read_table(cls.table)
        # The linkage the plot must use: average, on the symmetrised entries.
        sym = (cls.matrix + cls.matrix.T) / 2.0
        upper = np.triu_indices(N, 1)
        cls.tree = hierarchy.linkage(sym[upper], method="average")
        cls.order = hierarchy.leaves_list(cls.tree)
        cls.sym = sym

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def path(self, name):
        return os.path.join(self.work.name, name)

    def plot(self, *args):
        r = subprocess.run([SCRIPT, *args, self.table], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def rgb(self, png):
        return (matplotlib.image.imread(png)[:, :, :3] * 255).round().astype(int)

    def test_flat_clusters_are_scipys(self):
        cases = [(["--clusters", "3"], hierarchy.fcluster(self.tree, 3, criterion="maxclust")),
                 (["--cutoff", "1.2"], hierarchy.fcluster(self.tree, 1.2, criterion="distance"))]
        for options, want in cases:
            with self.subTest(options):
                r = self.plot("--cluster", *options, "-o", self.path("c.png"))
                lines = r.stdout.splitlines()
                # First the order, as --cluster alone prints it.
                self.assertEqual(lines[0].split(), [str(k + 1) for k in self.order])
                self.assertEqual(lines[1], "model cluster")
                rows = [line.split() for line in lines[2:2 + N]]
                self.assertEqual([int(m) for m, _ in rows], list(range(1, N + 1)))
                got = np.array([int(c) for _, c in rows])
                # The same partition, numbered in the order of the tree's leaves.
                self.assertEqual({frozenset(np.flatnonzero(got == c)) for c in set(got)},
                                 {frozenset(np.flatnonzero(want == c)) for c in set(want)})
                along = got[self.order]
                self.assertEqual(along[0], 1)
                self.assertTrue(np.all(np.diff(along) >= 0) and np.all(np.diff(along) <= 1))
                self.assertEqual(lines[2 + N], "cluster size representative")
                summary = [[int(w) for w in line.split()] for line in lines[3 + N:]]
                self.assertEqual(len(summary), len(set(want)))
                for c, size, rep in summary:
                    members = np.flatnonzero(got == c)
                    self.assertEqual(size, len(members))
                    means = self.sym[np.ix_(members, members)].sum(axis=1)
                    self.assertEqual(rep, members[np.argmin(means)] + 1)
                self.assertGreater(len(summary), 1, "a cut that says nothing")

    def test_cluster_outlines_and_the_dendrogram_are_drawn(self):
        self.plot("--clusters", "3", "-o", self.path("three.png"))
        self.plot("--cluster", "-o", self.path("order.png"))
        self.plot("-o", self.path("plain.png"))
        three, order = self.rgb(self.path("three.png")), self.rgb(self.path("order.png"))
        self.assertEqual(three.shape, (700, 1000, 3))
        self.assertEqual(self.rgb(self.path("plain.png")).shape, (700, 800, 3))
        # Near white (the outline, antialiased): no viridis colour has every channel above 200.
        white = lambda img: np.all(img >= 200, axis=-1)
        heatmap = (slice(TOP + 2, TOP + SIDE - 2), slice(202, 200 + SIDE - 2))
        # No white inside the heatmap without flat clusters; with them, each cluster's top
        # edge is a white line across its square.
        self.assertEqual(white(order[heatmap]).sum(), 0)
        got = hierarchy.fcluster(self.tree, 3, criterion="maxclust")
        start = 0
        for c in dict.fromkeys(got[self.order]):
            size = int(np.sum(got == c))
            y = TOP + start * SIDE / N
            x0, x1 = 200 + start * SIDE / N, 200 + (start + size) * SIDE / N
            inner = slice(int(x0 + 0.2 * (x1 - x0)) + 1, int(x1 - 0.2 * (x1 - x0)))
            rows = three[int(y) - 1:int(y) + 2, inner]
            if size > 2:
                self.assertTrue(white(rows).all(axis=1).any(), f"no outline at y = {y:.1f}")
            start += size
        # The dendrogram: dark lines left of the heatmap, at every leaf's row.
        dendrogram = order[TOP:TOP + SIDE, 40:190]
        dark = np.all(dendrogram < 80, axis=-1)
        leaf_rows = (np.arange(N) + 0.5) * SIDE / N
        self.assertTrue(all(dark[int(y)].any() for y in leaf_rows))

    def test_dendrogram_links_are_scipys(self):
        sys.path.insert(0, os.path.join(SOURCE, "python"))
        from segdrms.plot import dendrogram_lines
        lines = dendrogram_lines(self.tree, self.order, N)
        # scipy puts leaf k (from 0) at 10 k + 5; the plot at k + 1, the heatmap's row.
        ref = hierarchy.dendrogram(self.tree, no_plot=True)
        want = {tuple(np.round([(h, (p - 5.0) / 10.0 + 1.0) for h, p in zip(dc, ic)], 9)
                      .ravel()) for ic, dc in zip(ref["icoord"], ref["dcoord"])}
        got = {tuple(np.round([lines[k][0], lines[k][1], lines[k + 2][0], lines[k + 2][1]], 9)
                     .ravel()) for k in range(0, len(lines), 3)}
        self.assertEqual(got, want)

    def test_colour_scale_and_map(self):
        m = self.matrix
        low, high = float(m.min()), float(m.max())
        cases = [("data range", [], "viridis", low, high),
                 ("--vmin 0 --vmax 2", ["--vmin", "0", "--vmax", "2"], "viridis", 0.0, 2.0),
                 ("--vmax 1.5 --cmap magma", ["--vmax", "1.5", "--cmap", "magma"], "magma",
                  low, 1.5)]
        # Entries on either side of 1.5 and 2, and the diagonal.
        picks = [(1, 1)] + [tuple(np.argwhere(mask)[0] + 1) for mask in
                            (m > 2.5, (m > 1.6) & (m < 1.9), (m > 0.3) & (m < 1.0),
                             (m > 2.1) & (m < 2.4))]
        for what, options, name, vmin, vmax in cases:
            with self.subTest(what):
                png = self.path("scale.png")
                self.plot(*options, "-o", png)
                rgb = self.rgb(png)
                for i, j in picks:
                    value = min(max(m[i - 1, j - 1], vmin), vmax)
                    want = np.array(colormaps[name]((value - vmin) / (vmax - vmin))[:3]) * 255
                    got = rgb[TOP + int((i - 0.5) * SIDE / N), 80 + int((j - 0.5) * SIDE / N)]
                    self.assertTrue(np.all(np.abs(got - want) <= 2),
                                    f"entry ({i}, {j}) = {m[i - 1, j - 1]}: {got}, want "
                                    f"{want.round()}")

    def test_tick_labels_by_time_and_in_clustering_order(self):
        svg = self.path("t.svg")
        # In serial order: round times in ns.
        self.plot("--frames", self.timed, "-o", svg)
        xs, ys = tick_labels(svg)
        self.assertEqual(xs, ys)
        self.assertEqual(xs, ["0", "0.5", "1", "1.5", "2"])
        self.assertIn("time j (ns)", svg_texts(svg))
        # Clustered: every third model (116 over 56 labels a side), named by its time.
        self.plot("--cluster", "--frames", self.timed, "-o", svg)
        xs, ys = tick_labels(svg)
        times = np.arange(N) * PS_PER_FRAME / 1000.0
        want = ["%g" % times[self.order[p]] for p in range(0, N, 3)]
        self.assertEqual((xs, ys), (want, want))
        self.assertIn("time, clustering order i (ns)", svg_texts(svg))
        # Without --frames, by serial.
        self.plot("--cluster", "-o", svg)
        self.assertEqual(tick_labels(svg)[0], [str(self.order[p] + 1) for p in range(0, N, 3)])
        # Frames with no time: their frame index, and a warning.
        r = self.plot("--frames", self.frames, "-o", svg)
        self.assertEqual(r.stderr, f"segdrms-plot: warning: {self.frames}: its frames have no "
                                   "time; the axes give their frame index\n")
        self.assertIn("frame j", svg_texts(svg))


if __name__ == "__main__":
    for path, what in ((SCRIPT, "the script path"), (SEGDRMS, "the segdrms path")):
        if not os.access(path, os.X_OK):
            sys.stderr.write(f"plot_real_test: {path or what} is not an executable file\n")
            sys.exit(1)
    unittest.main(verbosity=2)
