"""The output rule that tools/segdrms-traj and tools/segdrms-plot share, as one table of cases
for both tests: a regular file is replaced only by a complete new one (a failed run leaves the
old file as it was, a symbolic link stays a link), with the replaced file's mode or that of a
new file; a FIFO or a device is written directly and never removed; no temporary file stays.

A run is made to fail after it has opened its output by a limit on the size of the files it
writes (RLIMIT_FSIZE), which regular files alone obey; a FIFO's reader that leaves early and a
device that is always full (made with mknod, as root) fail it otherwise. The real /dev/full is
never written to. An older file that the caller may not write (mode 0444) is refused, naming
it, where root replaces it; a writable file in a directory where the caller can make no
temporary file is refused, naming the directory.

Both tools also draw a progress bar when standard error is a terminal: run_on_terminal runs
one with standard error on a pseudo-terminal and gives back what it drew.
"""
import glob
import os
import pty
import resource
import shutil
import signal
import stat
import subprocess
import threading

UMASK = 0o027
# Root may read and write any file: runs that must be refused a file run as the user nobody.
AS_NOBODY = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}


def install_layout(prefix, source):
    """The scripts laid out under prefix as cmake --install lays them out (the launchers in
    bin/, the package's Python files in share/segdrms/segdrms/), open to every user; gives the
    bin/ directory."""
    package = os.path.join(prefix, "share", "segdrms", "segdrms")
    os.makedirs(package, 0o755)
    os.makedirs(os.path.join(prefix, "bin"), 0o755)
    for folder in (prefix, os.path.join(prefix, "share"), os.path.dirname(package), package):
        os.chmod(folder, 0o755)
    for name in ("segdrms-traj", "segdrms-plot"):
        os.chmod(shutil.copy(os.path.join(source, "tools", name),
                             os.path.join(prefix, "bin")), 0o755)
    for path in glob.glob(os.path.join(source, "python", "segdrms", "*.py")):
        os.chmod(shutil.copy(path, package), 0o644)
    return os.path.join(prefix, "bin")
OLD = b"old contents\n"
TIMEOUT = 60


def _run(argv, cwd, limit=None, user=None):
    def child():
        if limit is not None:
            # Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.run(argv, cwd=cwd, capture_output=True, umask=UMASK, preexec_fn=child,
                          stdin=subprocess.DEVNULL, timeout=TIMEOUT, **(user or {}))


def run_on_terminal(argv):
    """Runs argv with standard error on a pseudo-terminal; gives its exit status and the text
    the terminal received."""
    master, slave = pty.openpty()
    try:
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=slave,
                           stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        os.close(slave)
        screen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:   # the terminal is closed once everything is read
                break
            if not chunk:
                break
            screen += chunk
    finally:
        os.close(master)
    return r.returncode, screen.decode()


def _read_fifo(path, keep):
    """Starts reading the FIFO in a thread: all of it, or only `keep` bytes before closing it.
    Returns a function that waits for the reader and gives what it read."""
    got = []

    def reader():
        with open(path, "rb") as f:
            got.append(f.read() if keep is None else f.read(keep))

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()

    def finish():
        if thread.is_alive():
            # The tool never opened the FIFO: a writer of our own lets the reader end.
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        thread.join(TIMEOUT)
        return got[0] if got else None
    return finish


def _listing(*dirs):
    return {d: sorted(os.listdir(d)) for d in dirs}


def check_output_rule(test, work, ext, command, limit):
    """Runs the table of cases in the directory `work`. command(out) is the argv of a run
    that writes the output path `out` (a name ending in ext) and succeeds on its own; limit
    is a file size at which that run's write fails."""
    here = os.path.join(work, "here")
    there = os.path.join(work, "there")
    os.mkdir(here)
    os.mkdir(there)
    out = os.path.join(here, "out" + ext)

    ref = os.path.join(there, "reference" + ext)
    r = _run(command(ref), here)
    test.assertEqual(r.returncode, 0, r.stderr)
    with open(ref, "rb") as f:
        reference = f.read()
    test.assertGreater(len(reference), 2 * limit, "the limit would not stop the run")
    test.assertEqual(stat.S_IMODE(os.stat(ref).st_mode), 0o666 & ~UMASK)
    os.unlink(ref)

    def old_file(path, mode):
        with open(path, "wb") as f:
            f.write(OLD)
        os.chmod(path, mode)

    def contents(path):
        with open(path, "rb") as f:
            return f.read()

    def one_line_failure(r, why):
        err = r.stderr.decode()
        test.assertNotEqual(r.returncode, 0, err)
        test.assertEqual(err.count("\n"), 1, err)
        test.assertIn(why, err)

    target = os.path.join(there, "target" + ext)
    cases = []

    def case(name, make, limit_, check, keep=None, user=None):
        cases.append((name, make, limit_, check, keep, user))

    # Regular files and links to them.
    def replaced(r, _read):
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertEqual(contents(out), reference)
        test.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o604)

    def kept(r, _read):
        one_line_failure(r, "File too large")
        test.assertEqual(contents(out), OLD)
        test.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o604)

    def new_file(r, _read):
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertEqual(contents(out), reference)
        test.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o666 & ~UMASK)

    def none_left(r, _read):
        one_line_failure(r, "File too large")
        test.assertFalse(os.path.lexists(out))

    def link_replaced(r, _read):
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertEqual(os.readlink(out), target)
        test.assertEqual(contents(target), reference)
        test.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o620)

    def link_kept(r, _read):
        one_line_failure(r, "File too large")
        test.assertEqual(os.readlink(out), target)
        test.assertEqual(contents(target), OLD)

    def make_link():
        old_file(target, 0o620)
        os.symlink(target, out)

    case("an older file, replaced", lambda: old_file(out, 0o604), None, replaced)
    case("an older file, kept when the run fails", lambda: old_file(out, 0o604), limit, kept)
    case("a new file", lambda: None, None, new_file)
    case("a new file, none left when the run fails", lambda: None, limit, none_left)
    case("a link, its file replaced", make_link, None, link_replaced)
    case("a link, its file kept when the run fails", make_link, limit, link_kept)

    # Files the caller may not replace in place. The runs are made as the user nobody when
    # root runs the suite (root may write any file, and the commands then replace it).
    def refused(r, _read):
        one_line_failure(r, f"{out}: Permission denied\n")
        test.assertEqual(contents(out), OLD)
        test.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o444)

    def replaced_read_only(r, _read):
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertEqual(contents(out), reference)
        test.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o444)

    def directory_named(r, _read):
        one_line_failure(r, f"{here}: Permission denied (the temporary file that replaces "
                            f"out{ext} once complete cannot be made there)\n")
        test.assertEqual(contents(out), OLD)

    def open_to_all():
        # nobody reaches the inputs and may make files in here (so only the refusal stops it).
        os.chmod(work, 0o755)
        os.chmod(here, 0o777)

    def read_only_file():
        open_to_all()
        old_file(out, 0o444)

    def locked_directory():
        open_to_all()
        old_file(out, 0o666)
        os.chmod(here, 0o555)

    case("an older file the caller may not write, refused", read_only_file, None, refused,
         user=AS_NOBODY)
    if os.geteuid() == 0:
        case("an older read-only file, replaced by root", read_only_file, None,
             replaced_read_only)
    case("a writable file in a directory closed to the caller, refused", locked_directory, None,
         directory_named, user=AS_NOBODY)

    # A FIFO: written directly; it stays a FIFO whether its reader takes all or leaves early.
    def fifo_read_whole(r, read):
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertEqual(read(), reference)
        test.assertTrue(stat.S_ISFIFO(os.lstat(out).st_mode))

    def fifo_left_early(r, read):
        # An output that fits the pipe's buffer may be written whole before the reader goes.
        if len(reference) > 1 << 16:
            test.assertNotEqual(r.returncode, 0, r.stderr)
        test.assertEqual(read(), reference[:100])
        test.assertLessEqual(r.stderr.count(b"\n"), 1, r.stderr)
        test.assertTrue(stat.S_ISFIFO(os.lstat(out).st_mode))

    case("a FIFO, read whole", lambda: os.mkfifo(out), None, fifo_read_whole)
    case("a FIFO whose reader leaves early", lambda: os.mkfifo(out), None, fifo_left_early,
         keep=100)

    # Devices, made here: one that takes everything (as /dev/null), one always full.
    def device(minor):
        def make():
            os.mknod(out, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        return make

    def null_kept(r, _read):
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertTrue(stat.S_ISCHR(os.lstat(out).st_mode))

    def full_kept(r, _read):
        one_line_failure(r, "No space left on device")
        test.assertTrue(stat.S_ISCHR(os.lstat(out).st_mode))

    can_mknod = os.geteuid() == 0
    if can_mknod:
        case("a device like /dev/null", device(3), None, null_kept)
        case("a device like /dev/full", device(7), None, full_kept)

    for name, make, limit_, check, keep, user in cases:
        with test.subTest(name):
            try:
                make()
                before = _listing(here, there)
                read = None
                if os.path.lexists(out) and stat.S_ISFIFO(os.lstat(out).st_mode):
                    read = _read_fifo(out, keep)
                r = _run(command(out), here, limit_, user)
                check(r, read)
                # No temporary file stays, and nothing else is made or removed.
                if os.path.lexists(out):
                    before[here] = sorted(set(before[here]) | {os.path.basename(out)})
                test.assertEqual(_listing(here, there), before)
            finally:
                os.chmod(here, 0o755)
                for d in (here, there):
                    for entry in os.listdir(d):
                        os.unlink(os.path.join(d, entry))
    if not can_mknod:
        test.skipTest("device cases need root (mknod); the file, link and FIFO cases ran")
