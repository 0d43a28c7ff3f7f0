"""The commands' progress bar: on standard error when it is a terminal, redrawn at most every
0.1 s, driven over the frames as tqdm's (update, close) and over the matrix by the engine's
progress(done, total) calls."""
import sys
import time

REDRAW_SECONDS = 0.1
WIDTH = 30


class Bar:
    """"PROG: [#####.........] 5/10 frames", or with percent the share done ("... 50% of the
    matrix"). Nothing is drawn when standard error is not a terminal."""

    def __init__(self, prog, total, unit="frames", percent=False):
        self.prog, self.total, self.unit, self.percent = prog, total, unit, percent
        self.done = 0
        self.on = total > 0 and sys.stderr.isatty()
        self.last = None

    def update(self, n=1):
        self.show(self.done + n)

    def __call__(self, done, total):
        """The engine's progress callback: done of total units of its work."""
        self.total = total
        self.show(done)

    def show(self, done):
        self.done = done
        if not self.on or self.total <= 0:
            return
        now = time.monotonic()
        if self.last is not None and now - self.last < REDRAW_SECONDS and done < self.total:
            return
        self.last = now
        filled = WIDTH * min(done, self.total) // self.total
        count = f"{100 * done // self.total}% {self.unit}" if self.percent else \
            f"{done}/{self.total} {self.unit}"
        sys.stderr.write(f"\r{self.prog}: [{'#' * filled}{'.' * (WIDTH - filled)}] {count}")

    def close(self):
        """Clears the bar's line, so that the next message starts on a clean one."""
        if self.on:
            sys.stderr.write("\r\033[K")
            self.on = False
