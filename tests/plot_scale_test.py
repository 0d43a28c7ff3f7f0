#!/usr/bin/python3
"""tools/segdrms-plot on a large table generated here (default N = 3000 models, 225 MB): the
plain heatmap and --cluster, each within 1.5 GB of peak memory, with the picture and the order
checked. The times printed are benchmark figures of this machine, not assertions.

usage: /usr/bin/python3 tests/plot_scale_test.py PATH/TO/segdrms-plot [--models N]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image
    from matplotlib import colormaps
except ImportError as e:
    sys.stderr.write(f"plot_scale_test: {e}; install the Debian packages python3-numpy "
                     "python3-matplotlib python3-scipy\n")
    sys.exit(1)

PEAK_LIMIT_KB = 1536 * 1024  # the plot's peak, whatever N; --cluster's, up to N = 3000


def cluster_peak_limit_kb(n):
    """--cluster holds about 17 N^2 bytes at its peak."""
    return max(PEAK_LIMIT_KB, (18 * n * n) // 1024 + 200 * 1024)
WITHIN, ACROSS = 1.0, 6.0
# The heatmap's pixel box in the 800 x 700 PNG: axes at [0.1, 0.1, 0.7, 0.8] of the figure.
LEFT, TOP, SIDE = 80, 70, 560


def write_table(path, group, nan_model=0):
    """The table segdrms writes for models whose entries are WITHIN for two models of one
    group, ACROSS otherwise, 0 on the diagonal; every entry of nan_model (1-based) is NaN.
    Lines "%6d%6d%12.6f" in row order, made a group of rows at a time."""
    n = len(group)
    serial = np.frombuffer(b"".join(b"%6d" % k for k in range(1, n + 1)),
                           dtype=np.uint8).reshape(n, 6)
    texts = np.frombuffer(b"".join(b"%12.6f" % v for v in (0.0, WITHIN, ACROSS, float("nan"))),
                          dtype=np.uint8).reshape(4, 12)
    rows = max(1, (1 << 20) // n)
    with open(path, "wb") as f:
        for i0 in range(0, n, rows):
            i1 = min(n, i0 + rows)
            code = np.where(group[i0:i1, None] == group[None, :], 1, 2).astype(np.uint8)
            code[np.arange(i1 - i0), np.arange(i0, i1)] = 0
            if nan_model:
                code[:, nan_model - 1] = 3
                if i0 <= nan_model - 1 < i1:
                    code[nan_model - 1 - i0, :] = 3
            lines = np.empty((i1 - i0, n, 25), dtype=np.uint8)
            lines[:, :, 0:6] = serial[i0:i1, None, :]
            lines[:, :, 6:12] = serial[None, :, :]
            lines[:, :, 12:24] = texts[code]
            lines[:, :, 24] = ord("\n")
            f.write(lines.tobytes())


def run_measured(*args):
    """Runs the plot; returns (status, stdout, stderr, seconds, peak resident set in kB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        p = subprocess.Popen(args, stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        seconds = time.monotonic() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().decode(), err.read().decode(), seconds, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("script")
    parser.add_argument("--models", type=int, default=3000)
    args = parser.parse_args()
    script, n = os.path.abspath(args.script), args.models
    counts = {"passed": 0, "failed": 0}

    def check(ok, what):
        counts["passed" if ok else "failed"] += 1
        if not ok:
            print(f"FAIL: {what}")

    with tempfile.TemporaryDirectory() as tmp:
        # The plain heatmap: models 1..n/2 and n/2+1..n form two groups; one model is NaN.
        half, nan_model = n // 2, (2 * n) // 3
        table, png = os.path.join(tmp, "plain.tab"), os.path.join(tmp, "plain.png")
        write_table(table, np.arange(n) >= half, nan_model)
        size = os.path.getsize(table)
        status, out, err, seconds, peak = run_measured(script, "-o", png, table)
        print(f"plot, N = {n} ({size / 1e6:.0f} MB): {seconds:.2f} s (benchmark figure), "
              f"peak {peak / 1024:.0f} MiB")
        check(status == 0 and out == "" and err == "", f"plot status {status}: {err}")
        check(peak <= PEAK_LIMIT_KB, f"plot peak {peak} kB above {PEAK_LIMIT_KB} kB")
        if status == 0:
            rgb = (matplotlib.image.imread(png)[:, :, :3] * 255).round().astype(int)
            check(rgb.shape == (700, 800, 3), f"PNG shape {rgb.shape}")

            def pixel(i, j):  # the pixel that shows entry (i, j), 1-based
                return rgb[TOP + int((i - 0.5) / n * SIDE), LEFT + int((j - 0.5) / n * SIDE)]

            # Block means: a block on the diagonal holds zeros, so the colour range starts
            # below WITHIN, at the smallest diagonal block (the last one may be smaller); a
            # block inside one group is WITHIN, across the groups ACROSS.
            b = -(-n // SIDE)
            smallest = min(b, n - (-(-n // b) - 1) * b)
            vmin = WITHIN * (1.0 - 1.0 / smallest)
            viridis = colormaps["viridis"]
            for (i, j), value in (((n // 4, 3 * n // 8), WITHIN), ((n // 4, 7 * n // 8), ACROSS),
                                  ((7 * n // 8, n // 8), ACROSS)):
                want = np.array(viridis((value - vmin) / (ACROSS - vmin))[:3]) * 255
                got = pixel(i, j)
                check(np.all(np.abs(got - want) <= 2), f"entry ({i}, {j}): {got}, want {want}")
            # The NaN model's row and column are red across the heatmap.
            red = (rgb[:, :, 0] == 255) & (rgb[:, :, 1] == 0) & (rgb[:, :, 2] == 0)
            y = TOP + int((nan_model - 0.5) / n * SIDE)
            x = LEFT + int((nan_model - 0.5) / n * SIDE)
            check(red[y, LEFT:LEFT + SIDE].sum() > SIDE - 4, "the NaN model's row is not red")
            check(red[TOP:TOP + SIDE, x].sum() > SIDE - 4, "the NaN model's column is not red")
        os.remove(table)

        # --cluster: two groups mixed through the serials; the order must bring each together.
        group = (np.arange(n) * 7919) % n < half
        table, png = os.path.join(tmp, "mixed.tab"), os.path.join(tmp, "mixed.png")
        write_table(table, group)
        status, out, err, seconds, peak = run_measured(script, "--cluster", "-o", png, table)
        print(f"plot --cluster, N = {n}: {seconds:.2f} s (benchmark figure), "
              f"peak {peak / 1024:.0f} MiB")
        check(status == 0 and err == "", f"--cluster status {status}: {err}")
        limit = cluster_peak_limit_kb(n)
        check(peak <= limit, f"--cluster peak {peak} kB above {limit} kB")
        order = [int(w) for w in out.split()]
        check(sorted(order) == list(range(1, n + 1)), "the order is not the serials 1..N")
        if len(order) == n:
            first = {bool(group[k - 1]) for k in order[:half]}
            check(len(first) == 1, "the first half of the order mixes the two groups")
            check(os.path.getsize(png) > 0, "no PNG")

    print(f"plot_scale_test: {counts['passed']} passed, {counts['failed']} failed")
    sys.exit(1 if counts["failed"] else 0)


if __name__ == "__main__":
    main()
