"""segdrms-plot: draws a segdrms matrix as a heatmap picture, optionally with the models in
clustering order beside their dendrogram, and cut into flat clusters. It reads the tool's table
file and the .npy, .npz and .csv files python3 -m segdrms writes.

usage: segdrms-plot [--cluster] [--clusters K | --cutoff DIST] [--vmin V] [--vmax V]
                    [--cmap NAME] [--frames TRAJ.pdb] [-o OUT.png] [--title TEXT] MATRIX

The matrix is read in chunks of whole rows (a table straight from its fixed-width bytes, a .npy
through a memory map), so a table of N = 10,000 models (2.5 GB) is read in bounded memory; a
matrix wider than the heatmap has pixels is drawn as the means of square blocks of entries.
"""
import argparse
import logging
import math
import os

import numpy as np

from ._command import fail, need, note, run, start, warn
from ._matrix_files import open_matrix
from ._output import Output
from ._table import CHUNK_LINES, TableError

PROG = "segdrms-plot"
WIDTH_PX, HEIGHT_PX, DPI = 800, 700, 100
HEATMAP_PX = 560          # the heatmap's side: 0.7 of the width, 0.8 of the height
# Clustered, the picture is wider: the dendrogram (x = 40..190) left of the heatmap, which
# starts at x = 200, and its row labels on its right.
CLUSTER_WIDTH_PX, DENDROGRAM_PX = 1000, 190
MAX_LABELS = 56           # tick labels on a side in clustering order: 10 pixels apart at least
NAN_COLOUR = "red"        # entries printed as NaN
OVER_COLOUR = "white"     # entries printed as Infinity or as asterisks (100000 or more)
BOUNDARY_COLOUR = "white" # the outline of each flat cluster's square
CUT_COLOUR = "red"        # the height the dendrogram is cut at
# --cluster holds the matrix and two condensed copies of it in memory (about 17 N^2 bytes at
# the peak) and its time grows as N^2: 10,000 models, the largest tables it is meant for, took
# 13 s and 1.6 GiB; 20,000 would take four times as much.
CLUSTER_MAX = 10000
# The one-line conversion of CHARMM-style CA names (columns 13-14) to the standard columns.
CA_FIX = "sed -E 's/^(ATOM  .{6})CA  /\\1 CA /'"


def write_stdout(text):
    """Writes text on standard output (file descriptor 1) unbuffered, so that a failure is
    reported here, in one line, and nothing is left to flush at exit. A pipe closed by its
    reader ends the run quietly (SIGPIPE), as for other Unix tools."""
    data = text.encode()
    try:
        while data:
            data = data[os.write(1, data):]
    except OSError as e:
        fail(f"standard output: {e.strerror}")


def picture_format(path, matplotlib):
    """The format the extension of the output path names, which matplotlib must write."""
    ext = os.path.splitext(path)[1][1:].lower()
    formats = matplotlib.backend_bases.FigureCanvasBase.get_supported_filetypes()
    if not ext:
        fail(f"{path}: no extension to name the picture's format (such as .png, .pdf or .svg)")
    if ext not in formats:
        fail(f"{path}: no picture format has the extension .{ext}; segdrms-plot writes "
             + ", ".join("." + k for k in sorted(formats)))
    return ext




def block_size(n):
    """Entries per block side: 1 when the table fits the heatmap's pixels, otherwise enough that
    at most HEATMAP_PX blocks span a side."""
    return max(1, -(-n // HEATMAP_PX))


class BlockMeans:
    """The means of b x b blocks of entries (the last blocks of a side may be smaller), added up
    a group of rows at a time. A block holding a NaN entry is NaN; one holding an infinite entry
    (and no NaN) is infinite."""

    def __init__(self, n, b):
        self.b = b
        self.starts = np.arange(0, n, b)
        sizes = np.diff(np.append(self.starts, n))
        self.counts = np.outer(sizes, sizes).astype(np.float64)
        self.sums = np.zeros((len(self.starts), len(self.starts)))

    def add(self, i0, values):
        across = np.add.reduceat(values, self.starts, axis=1) if self.b > 1 else values
        blocks = np.arange(i0, i0 + len(values)) // self.b
        edges = np.flatnonzero(np.diff(blocks, prepend=-1))
        self.sums[blocks[edges]] += np.add.reduceat(across, edges, axis=0)

    def means(self):
        return self.sums / self.counts


def off_diagonal_nonzero(i0, values):
    """How many entries of rows i0.. off the diagonal are not 0 (NaN counts as not 0)."""
    rows = np.arange(len(values))
    return int(np.count_nonzero(values)) - int(np.count_nonzero(values[rows, i0 + rows]))


def condensed(matrix):
    """The condensed upper triangle of the symmetrised matrix, row by row, with entries that are
    not finite replaced by a value above every finite one (so that such a model joins the tree
    last); and that value, or None."""
    n = len(matrix)
    d = np.empty(n * (n - 1) // 2)
    at = 0
    for i in range(n - 1):
        row = d[at:at + n - 1 - i]
        np.add(matrix[i, i + 1:], matrix[i + 1:, i], out=row)
        row /= 2.0
        at += n - 1 - i
    bad = ~np.isfinite(d)
    fill = None
    if bad.any():
        finite = d[~bad]
        fill = 2.0 * (finite.max() if finite.size else 1.0) + 1.0
        d[bad] = fill
        note(f"{2 * int(bad.sum())} entries are not finite; clustering counts them as the "
             "largest distance")
    return d, fill


def cluster_tree(matrix):
    """The average-linkage tree of the matrix (scipy's linkage matrix, or None for fewer than
    two models), the serial order (0-based) of its leaves and the value that stands for
    entries that are not finite."""
    hierarchy = need("scipy.cluster.hierarchy", "python3-scipy")
    n = len(matrix)
    if n < 2:
        return None, np.arange(n), None
    d, fill = condensed(matrix)
    tree = hierarchy.linkage(d, method="average")
    del d
    return tree, hierarchy.leaves_list(tree), fill


class Clusters:
    """Flat clusters cut from the tree: `count` of them at most, or those whose models all lie
    within `cutoff` of each other in the tree. At most K clusters are those of the lowest cut
    that leaves no more than K (scipy's fcluster criterion maxclust); they are found here as
    the cut at the K-th highest merge, since scipy's own search can stop short of it (it gives
    one cluster for three models that two would do, before scipy 1.15). The clusters are
    numbered 1, 2, ... in the order their first model takes in the tree's leaves, so that they
    follow one another down the clustered heatmap's diagonal."""

    def __init__(self, tree, order, n, count=None, cutoff=None):
        hierarchy = need("scipy.cluster.hierarchy", "python3-scipy")
        # Average linkage merges at heights that never fall.
        heights = np.sort(tree[:, 2]) if tree is not None else np.zeros(0)
        if count is not None:
            cutoff = float(heights[n - count - 1]) if count < n else None
        if tree is None:
            raw = np.ones(n, dtype=int)
        elif cutoff is None:
            raw = np.arange(1, n + 1)          # as many clusters as models, or more
        else:
            raw = hierarchy.fcluster(tree, cutoff, criterion="distance")
        number = {}
        for k in order:
            number.setdefault(raw[k], len(number) + 1)
        self.of = np.array([number[c] for c in raw])       # each model's cluster
        self.count = len(number)
        self.sizes = np.bincount(self.of, minlength=self.count + 1)[1:]
        # The height the tree is cut at, for the dendrogram: a cutoff given, or midway from
        # the highest merge below the cut to the lowest above it.
        if count is None:
            self.height = cutoff
        else:
            merged = n - self.count
            low = heights[merged - 1] if merged >= 1 else 0.0
            high = heights[merged] if merged < len(heights) else low * 1.05 + 1e-9
            self.height = (low + high) / 2.0

    def representatives(self, matrix, fill):
        """Per cluster, the model (0-based) of least mean distance to the others of its
        cluster (the symmetrised entries, those not finite counted as `fill`); ties go to the
        lowest serial. The matrix is read a group of rows at a time."""
        reps = []
        for c in range(1, self.count + 1):
            members = np.flatnonzero(self.of == c)
            total = np.zeros(len(members))
            rows = max(1, CHUNK_LINES // max(1, len(members)))
            for r0 in range(0, len(members), rows):
                block = matrix[members[r0:r0 + rows]][:, members]
                if fill is not None:
                    block = np.where(np.isfinite(block), block, fill)
                total[r0:r0 + rows] += block.sum(axis=1)     # dist(i, j) over j
                total += block.sum(axis=0)                   # dist(j, i) over j
            reps.append(int(members[int(np.argmin(total))]))
        return reps

    def text(self, reps):
        """The two tables printed on standard output, each after a header line."""
        lines = ["model cluster"]
        lines += ["%5d %7d" % (k + 1, c) for k, c in enumerate(self.of)]
        lines.append("cluster size representative")
        lines += ["%7d %4d %14d" % (c + 1, self.sizes[c], reps[c] + 1)
                  for c in range(self.count)]
        return "\n".join(lines) + "\n"




def frame_times(path, n):
    """The time in ps of models 1..n from the REMARK record segdrms-traj writes before each
    MODEL ("REMARK   1 FRAME <index> TIME <ps> ..."), NaN for a frame with no time (TIME -),
    and the frame indices. The file must hold as many models as the matrix."""
    times, frames, serials = {}, {}, set()
    remark = None
    try:
        with open(path, "rb") as f:
            for line in f:
                if line.startswith(b"REMARK   1 FRAME "):
                    remark = line.split()
                elif line.startswith(b"MODEL"):
                    try:
                        serial = int(line[5:].split()[0])
                    except (ValueError, IndexError):
                        serial = None
                    serials.add(serial)
                    if remark is not None and serial is not None and 1 <= serial <= n \
                            and len(remark) >= 6 and remark[4] == b"TIME":
                        frames[serial] = remark[3].decode("ascii", "replace")
                        times[serial] = remark[5].decode("ascii", "replace")
                    remark = None
    except OSError as e:
        fail(f"{path}: {e.strerror}")
    if len(serials) != n:
        fail(f"{path}: {len(serials)} MODEL records for a matrix of {n} models: the counts "
             "differ (--frames takes the file that segdrms-traj wrote for this matrix)")
    missing = [k for k in range(1, n + 1) if k not in times]
    if missing:
        fail(f"{path}: MODEL {missing[0]} has no REMARK giving its frame and time before it "
             "(--frames takes a file that segdrms-traj wrote)")
    try:
        index = np.array([int(frames[k]) for k in range(1, n + 1)])
        return np.array([math.nan if times[k] == "-" else float(times[k])
                         for k in range(1, n + 1)]), index
    except ValueError:
        fail(f"{path}: a REMARK's FRAME or TIME is not a number")


class Axes:
    """What the heatmap's axes say about each model: its serial, or with the frames' times (from
    --frames, or an .npz's own) its time in ns, or its frame index if the frames have no time."""

    def __init__(self, n, frames_path, matrix):
        self.values, self.name, self.unit = np.arange(1, n + 1, dtype=float), "model serial", ""
        self.times = False
        if frames_path:
            times, index, source = *frame_times(frames_path, n), frames_path
        else:
            times, index = getattr(matrix, "times", None), getattr(matrix, "frames", None)
            source = matrix.path
        if index is None and times is None:
            return
        if times is None or np.isnan(times).any():
            if index is None:
                warn(f"{source}: its frames have no time and no index; the axes give the model "
                     "serial")
                return
            warn(f"{source}: its frames have no time; the axes give their frame index")
            self.values, self.name = index.astype(float), "frame"
        else:
            self.values, self.name, self.unit = times / 1000.0, "time", " (ns)"
            self.times = True

    def label(self, value):
        return "%g" % value if self.times else "%d" % value


def dendrogram_lines(tree, order, n):
    """The dendrogram's U-shaped links as line segments in (height, position) coordinates, the
    leaves at positions 1..n in the tree's order (the heatmap's rows); each link joins its two
    children's positions at its merge height. Built from the linkage matrix without recursion,
    so any tree depth is fine."""
    position = np.empty(2 * n - 1)
    position[order] = np.arange(1, n + 1)
    height = np.zeros(2 * n - 1)
    a, b, h = tree[:, 0].astype(np.intp), tree[:, 1].astype(np.intp), tree[:, 2]
    for k in range(n - 1):
        # Children always come before their parent in the linkage matrix.
        position[n + k] = (position[a[k]] + position[b[k]]) / 2.0
        height[n + k] = h[k]
    pa, pb = position[a], position[b]
    segments = np.empty((3 * (n - 1), 2, 2))
    segments[0::3] = np.stack([np.stack([height[a], pa], 1), np.stack([h, pa], 1)], 1)
    segments[1::3] = np.stack([np.stack([h, pa], 1), np.stack([h, pb], 1)], 1)
    segments[2::3] = np.stack([np.stack([h, pb], 1), np.stack([height[b], pb], 1)], 1)
    return segments


def colour_map(name):
    plt = need("matplotlib.pyplot", "python3-matplotlib")
    try:
        return plt.get_cmap(name).copy()
    except ValueError:
        fail(f"--cmap {name}: no colour map of that name (matplotlib's, such as viridis, "
             "magma, cividis or gray)")


def colour_range(image, vmin, vmax):
    """The colour scale's ends: those given, the others from the finite entries drawn."""
    finite = image[np.isfinite(image)]
    low = vmin if vmin is not None else (float(finite.min()) if finite.size else 0.0)
    high = vmax if vmax is not None else (float(finite.max()) if finite.size else 1.0)
    if high <= low:
        if vmin is not None and vmax is not None:
            fail(f"--vmin {vmin:g} is not below --vmax {vmax:g}")
        if vmin is not None:
            fail(f"--vmin {vmin:g} is not below the largest entry drawn ({high:g}); give "
                 "--vmax too")
        if vmax is not None:
            fail(f"--vmax {vmax:g} is not above the smallest entry drawn ({low:g}); give "
                 "--vmin too")
        high = low + 1.0
    return low, high


def draw(image, n, view, out, ext, args):
    """The heatmap of the image (n x n entries, or the means of blocks of them) written to the
    output in the format ext. view holds the order, the tree and the clusters, if any."""
    plt = need("matplotlib.pyplot", "python3-matplotlib")
    ticker = need("matplotlib.ticker", "python3-matplotlib")
    collections = need("matplotlib.collections", "python3-matplotlib")
    patches = need("matplotlib.patches", "python3-matplotlib")

    vmin, vmax = colour_range(image, args.vmin, args.vmax)
    cmap = colour_map(args.cmap)
    cmap.set_bad(NAN_COLOUR)
    clustered = view.clustered
    width = CLUSTER_WIDTH_PX if clustered else WIDTH_PX
    fig = plt.figure(figsize=(width / DPI, HEIGHT_PX / DPI), dpi=DPI)
    # A square heatmap of HEATMAP_PX x HEATMAP_PX pixels and a colour bar beside it; when
    # clustered, the dendrogram on its left and the row labels on its right.
    left = (DENDROGRAM_PX + 10 if clustered else 80) / width
    ax = fig.add_axes([left, 0.1, HEATMAP_PX / width, 0.8])
    cax = fig.add_axes([left + (HEATMAP_PX + (100 if clustered else 32)) / width, 0.1,
                        24 / width, 0.8])
    # Finite entries outside a given colour range take its end colours; infinite ones become
    # a value above it, drawn in the "over" colour.
    finite = np.isfinite(image)
    clipped_low = bool((image[finite] < vmin).any())
    clipped_high = bool((image[finite] > vmax).any())
    # The colour bar's arrow at the top shows the "over" colour: that of infinite entries if
    # there are any, else the top colour that the entries above the range take.
    cmap.set_over(OVER_COLOUR if np.isinf(image).any() else cmap(1.0))
    above = vmax + (vmax - vmin) + 1.0
    data = np.where(finite, np.clip(image, vmin, vmax), image)
    data = np.ma.masked_invalid(np.where(np.isinf(image), above, data))
    # A cell of b x b entries spans b serials; the last cells of a side, over fewer entries,
    # are cut at serial n.
    side = len(image) * block_size(n) + 0.5
    shown = ax.imshow(data, cmap=cmap, vmin=vmin, vmax=vmax, interpolation="nearest",
                      aspect="auto", extent=(0.5, side, side, 0.5))
    ax.set_xlim(0.5, n + 0.5)
    ax.set_ylim(n + 0.5, 0.5)
    label_axes(ax, ticker, n, view)
    ax.set_title(args.title or "%s: distance-RMS deviation, %d models%s" % (
        os.path.basename(args.table), n, " (clustered)" if clustered else ""))
    over = np.isinf(image).any() or clipped_high
    extend = {(False, False): "neither", (True, False): "min", (False, True): "max",
              (True, True): "both"}[(clipped_low, bool(over))]
    bar = fig.colorbar(shown, cax=cax, extend=extend)
    bar.set_label("dist (\u00c5)")
    if np.isnan(image).any():
        fig.text(cax.get_position().x0, 0.04, "NaN", color="white", backgroundcolor=NAN_COLOUR,
                 fontsize=9)
    if view.clusters is not None:
        # Each cluster's square on the diagonal, outlined.
        start = 0.5
        for size in view.clusters.sizes:
            ax.add_patch(patches.Rectangle((start, start), size, size, fill=False,
                                           edgecolor=BOUNDARY_COLOUR, linewidth=1.2))
            start += size
    if clustered and view.tree is not None:
        dax = fig.add_axes([40 / width, 0.1, (DENDROGRAM_PX - 40) / width, 0.8])
        dax.add_collection(collections.LineCollection(
            dendrogram_lines(view.tree, view.order, n), colors="black", linewidths=0.6))
        top = float(view.tree[:, 2].max()) or 1.0
        if view.clusters is not None:
            top = max(top, view.clusters.height)
            dax.axvline(view.clusters.height, color=CUT_COLOUR, linestyle="--", linewidth=1.0)
        dax.set_xlim(top * 1.05, 0.0)
        dax.set_ylim(n + 0.5, 0.5)
        dax.set_yticks([])
        for spine in ("left", "top", "right"):
            dax.spines[spine].set_visible(False)
        dax.tick_params(axis="x", labelsize=7)
        dax.set_xlabel("average linkage (\u00c5)", fontsize=8)
    if view.all_zero:
        ax.text(0.5, 0.5, "every entry off the diagonal is 0:\nsegdrms most likely found no "
                "CA atom records\n(CA must be in columns 14-15; see segdrms(1), INPUT)",
                transform=ax.transAxes, ha="center", va="center", fontsize=11,
                bbox=dict(boxstyle="round", facecolor="white", edgecolor="black"))
    fig.savefig(out.file, format=ext, dpi=DPI)
    plt.close(fig)


def label_axes(ax, ticker, n, view):
    """Tick labels: in serial order, at a few places along the axis (with times, at round times
    where they grow steadily); in clustering order, at every k-th model, k as small as lets the
    labels stand apart, each naming the model at its place."""
    axes = view.axes
    values = axes.values[view.order]
    name = axes.name + (", clustering order" if view.clustered else "")
    ax.set_xlabel(f"{name} j{axes.unit}")
    ax.set_ylabel(f"{name} i{axes.unit}")
    if view.clustered:
        step = max(1, -(-n // MAX_LABELS))
        places = np.arange(1, n + 1, step)
        size = 9 if len(places) <= 30 else 7
        for axis in (ax.xaxis, ax.yaxis):
            axis.set_major_locator(ticker.FixedLocator(places))
            axis.set_major_formatter(ticker.FixedFormatter([axes.label(values[p - 1])
                                                            for p in places]))
        ax.tick_params(axis="both", labelsize=size)
        ax.tick_params(axis="x", labelrotation=90)
        ax.yaxis.tick_right()
        ax.yaxis.set_label_position("right")
        return
    if axes.times and n > 1 and np.all(np.diff(values) > 0):
        # Round times, placed where the models' times put them.
        times = ticker.MaxNLocator(nbins=8, steps=[1, 2, 2.5, 5, 10]).tick_values(values[0],
                                                                               values[-1])
        times = times[(times >= values[0]) & (times <= values[-1])]
        places = np.interp(times, values, np.arange(1, n + 1))
        for axis in (ax.xaxis, ax.yaxis):
            axis.set_major_locator(ticker.FixedLocator(places))
            axis.set_major_formatter(ticker.FixedFormatter(["%g" % t for t in times]))
        return
    for axis in (ax.xaxis, ax.yaxis):
        if n <= 30:
            axis.set_major_locator(ticker.MultipleLocator(1))
        else:
            axis.set_major_locator(ticker.MaxNLocator(nbins=10, integer=True))
        axis.set_major_formatter(ticker.FuncFormatter(
            lambda x, _pos: axes.label(values[int(x) - 1]) if 1 <= x <= n and x == int(x)
            else ""))


class View:
    """How the models are shown: their order, the tree and flat clusters (if any), what the
    axes name, and whether every entry off the diagonal is 0."""

    def __init__(self, n):
        self.order = np.arange(n)
        self.tree = self.clusters = None
        self.clustered = False
        self.axes = None
        self.all_zero = False


def finite_float(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a whole number of 1 or more: {text!r}")
    return value


def distance(text):
    value = finite_float(text)
    if value < 0.0:
        raise argparse.ArgumentTypeError(f"not a distance of 0 or more: {text!r}")
    return value




def parse_arguments():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Draw a segdrms matrix as a heatmap (PNG, or the format the output's "
                    "extension names): model serials on both axes, the colour bar in "
                    "\u00e5ngstr\u00f6m, NaN entries in %s, Infinity and overflow (a table's "
                    "asterisks, which read as Infinity) in %s. The matrix is the tool's table "
                    "file (N x N lines of \"%%6d%%6d%%12.6f\"), or what python3 -m segdrms "
                    "writes: a .npy (the N x N array or its condensed upper triangle), a .npz "
                    "(its dist_matrix, the axes labelled by its frames' times) or a .csv (N "
                    "rows of N values). A matrix of more than %d models is drawn at the "
                    "heatmap's resolution: each cell is the mean of a square block of "
                    "ceil(N / %d) x ceil(N / %d) entries (NaN if the block holds a NaN, "
                    "Infinity if it holds an infinite entry). It is read in chunks, in memory "
                    "that does not grow with N (without clustering). A matrix whose entries "
                    "off the diagonal are all 0 gets a warning, on standard error and on the "
                    "picture: segdrms most likely found no CA records."
                    % (NAN_COLOUR, OVER_COLOUR, HEATMAP_PX, HEATMAP_PX, HEATMAP_PX))
    parser.add_argument("table", metavar="MATRIX",
                        help="the table file written by segdrms, or a .npy, .npz or .csv "
                             "written by python3 -m segdrms")
    parser.add_argument("-o", "--output",
                        help="the picture to write, in the format its extension names (.png, "
                             ".pdf, .svg, ...; default: MATRIX with .png)")
    parser.add_argument("--cluster", action="store_true",
                        help="order the models by average-linkage hierarchical clustering of "
                             "the matrix, draw the dendrogram beside the heatmap and print "
                             "that order (serials) on standard output; holds the whole matrix "
                             "in memory, so it takes at most %d models (about 1.7 GB at that "
                             "size)" % CLUSTER_MAX)
    flat = parser.add_mutually_exclusive_group()
    flat.add_argument("--clusters", type=positive_int, metavar="K",
                      help="cut the tree of --cluster into at most K flat clusters; print each "
                           "model's cluster and each cluster's size and representative (the "
                           "model of least mean distance to the rest of its cluster) and "
                           "outline the clusters on the heatmap (implies the clustering order "
                           "and dendrogram)")
    flat.add_argument("--cutoff", type=distance, metavar="DIST",
                      help="as --clusters, for the clusters whose models all lie within DIST "
                           "\u00e5ngstr\u00f6m of each other in the tree (average linkage)")
    parser.add_argument("--vmin", type=finite_float,
                        help="the distance at the colour scale's bottom (default: the smallest "
                             "entry drawn); entries below it take the bottom colour")
    parser.add_argument("--vmax", type=finite_float,
                        help="the distance at the colour scale's top (default: the largest "
                             "finite entry drawn); entries above it take the top colour")
    parser.add_argument("--cmap", default="viridis",
                        help="matplotlib colour map (default: %(default)s)")
    parser.add_argument("--frames", metavar="TRAJ.pdb",
                        help="the file segdrms-traj wrote for the matrix, with as many models: "
                             "the axes give each model's time in ns from its REMARK record (or "
                             "its frame index if the frames have no time); a .npz's own frames "
                             "and times give them without it")
    parser.add_argument("--title", help="the picture's title")
    return parser.parse_args()


def draw_matrix(closed):
    args = parse_arguments()
    flat_clusters = args.clusters is not None or args.cutoff is not None
    if (args.cluster or flat_clusters) and 1 in closed:
        fail(f"standard output: {closed[1]}")
    if args.vmin is not None and args.vmax is not None and args.vmin >= args.vmax:
        fail(f"--vmin {args.vmin:g} is not below --vmax {args.vmax:g}")

    out_path = args.output or os.path.splitext(args.table)[0] + ".png"
    # matplotlib logs notices of its own on import (a cache folder it had to make elsewhere, for
    # a user without a writable home); the command says what matters itself.
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    matplotlib = need("matplotlib", "python3-matplotlib")
    matplotlib.use("Agg")
    # An SVG keeps its text as text, to be found and edited.
    matplotlib.rcParams["svg.fonttype"] = "none"
    need("matplotlib.backend_bases", "python3-matplotlib")
    ext = picture_format(out_path, matplotlib)
    colour_map(args.cmap)
    if os.path.exists(out_path) and os.path.exists(args.table) \
            and os.path.samefile(out_path, args.table):
        fail(f"{out_path}: is the input table")
    try:
        matrix = open_matrix(args.table)
    except OSError as e:
        fail(f"{args.table}: {e.strerror}")
    except TableError as e:
        fail(str(e))
    n = matrix.n
    if (args.cluster or flat_clusters) and n > CLUSTER_MAX:
        option = "--cluster" if args.cluster else \
            "--clusters" if args.clusters is not None else "--cutoff"
        fail(f"{args.table}: {option} takes at most {CLUSTER_MAX} models and this table has "
             f"{n}; its memory and time grow as N squared. Draw it without {option}.")
    axes = Axes(n, args.frames, matrix)
    try:
        out = Output(out_path)
    except OSError as e:
        fail(f"{e.filename}: {e.strerror}")
    try:
        printed = plot(args, matrix, n, axes, out, ext)
    except TableError as e:
        fail(str(e))
    finally:
        out.discard()
    if printed:
        write_stdout(printed)


def plot(args, source, n, axes, out, ext):
    """Reads the matrix, draws it into the output and returns what goes to standard output."""
    clustering = args.cluster or args.clusters is not None or args.cutoff is not None
    b = block_size(n)
    nonzero = 0
    with source:
        if clustering:
            matrix = np.empty((n, n))
            for i0, values in source.rows():
                matrix[i0:i0 + len(values)] = values
                nonzero += off_diagonal_nonzero(i0, values)
        else:
            blocks = BlockMeans(n, b)
            for i0, values in source.rows():
                blocks.add(i0, values)
                nonzero += off_diagonal_nonzero(i0, values)
    view = View(n)
    view.axes = axes
    view.all_zero = n > 1 and nonzero == 0
    if view.all_zero:
        warn("every entry off the diagonal is 0: the models look all alike, most likely\n"
             "because segdrms found no CA atom records. It reads the atom name CA in columns\n"
             "14-15; CHARMM-style files put it in columns 13-14 ('CA  ' in 13-16). Move such\n"
             "names into the standard columns (see INPUT in segdrms(1)), then run segdrms\n"
             "again:\n"
             "  " + CA_FIX + " IN.pdb > standard.pdb")

    printed = ""
    if clustering:
        view.tree, view.order, fill = cluster_tree(matrix)
        view.clustered = True
        if args.cluster:
            printed += " ".join(str(k + 1) for k in view.order) + "\n"
        if args.clusters is not None or args.cutoff is not None:
            view.clusters = Clusters(view.tree, view.order, n, args.clusters, args.cutoff)
            printed += view.clusters.text(view.clusters.representatives(matrix, fill))
        blocks = BlockMeans(n, b)
        rows = max(1, CHUNK_LINES // n)
        for i0 in range(0, n, rows):
            blocks.add(i0, matrix[view.order[i0:i0 + rows]][:, view.order])
        del matrix
    try:
        draw(blocks.means(), n, view, out, ext, args)
        out.commit()
    except OSError as e:
        fail(f"{out.name}: {e.strerror}")
    return printed


def main():
    closed = start(PROG)
    return run(lambda: draw_matrix(closed))


if __name__ == "__main__":
    raise SystemExit(main())
