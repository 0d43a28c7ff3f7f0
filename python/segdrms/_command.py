"""What every segdrms command (segdrms-traj, segdrms-plot, python3 -m segdrms) does alike: its
standard streams made safe, its signals, its one-line messages and its exit statuses (0 done,
1 a package is missing, 2 a failure, whether or not its message could be written)."""
import os
import signal
import sys
import warnings

# The command this process runs, named in every message; start() sets it.
prog = "segdrms"


class _Diagnostics:
    """Standard error as the commands use it: each write goes straight to file descriptor 2,
    and a write that fails (standard error on a full device, or closed by the reader) is
    dropped, so that a run that has done its work still ends with its own status and no
    message about the message."""

    def write(self, text):
        data = text.encode("utf-8", "replace")
        try:
            while data:
                data = data[os.write(2, data):]
        except OSError:
            pass
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        try:
            return os.isatty(2)
        except OSError:
            return False

    def fileno(self):
        return 2


def reopen_closed_streams():
    """Opens each closed standard stream (file descriptor 0, 1 or 2) on /dev/null, so that no
    file the command opens takes its number, and libraries that look at the streams (duecredit,
    under MDAnalysis, warns about a missing one) see one. Returns why each was closed."""
    closed = {}
    for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        try:
            os.fstat(fd)
            continue
        except OSError as e:
            closed[fd] = e.strerror
        null = os.open(os.devnull, os.O_RDWR)
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
        setattr(sys, name, open(fd, mode, closefd=False))
    return closed


def interrupted(_number, _frame):
    raise KeyboardInterrupt


def start(name):
    """Sets up the process for the command `name`; returns why each standard stream was closed
    (file descriptor -> the system's message)."""
    global prog
    prog = name
    closed = reopen_closed_streams()
    sys.stderr = _Diagnostics()
    # Writing into a pipe that closes ends the run quietly, as for other Unix tools; a run that
    # is told to stop removes its temporary file, as on an interrupt.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    # MDAnalysis warns about deprecations and missing metadata on import and on reading, and
    # sets filters of its own that show them; the command says itself what matters, in one line
    # each. The readers' compiled code prints some failures through the interpreter's hooks (as
    # tracebacks or "Exception ignored" lines) besides raising; the exception alone is told.
    warnings.showwarning = lambda *_args, **_kwargs: None
    sys.excepthook = lambda *_args: None
    sys.unraisablehook = lambda _unraisable: None
    return closed


def note(message):
    sys.stderr.write(f"{prog}: {message}\n")


def warn(message):
    sys.stderr.write(f"{prog}: warning: {message}\n")


def fail(message):
    """Reports a failure in one line and ends the run with status 2."""
    note(message)
    sys.exit(2)


def reason(e):
    """The first line of an exception's message, for a one-line report."""
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    text = " ".join(str(e).split("\n")[0].split())
    return text or type(e).__name__


def need(module, package, pip=None):
    """Imports a module, or says which package is missing and ends the run with status 1."""
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        name = module.split(".")[0]
        where = f"pip install {pip}, or the Debian package {package}" if pip else \
            f"Debian package {package}"
        note(f"needs {name} ({where})")
        sys.exit(1)


def run(main):
    """Runs a command's main(): an interrupt ends it with "interrupted", and a failure that no
    check foresaw is still one line and status 2."""
    try:
        main()
    except KeyboardInterrupt:
        fail("interrupted")
    except Exception as e:
        fail(f"{type(e).__name__}: {reason(e)}")
    return 0


def add_frame_arguments(parser, output_help, select_help, whole_help):
    """The options of the commands that read trajectories: the files, the output, the atoms and
    the frames."""
    parser.add_argument("topology", help="topology (PSF, PDB, GRO, TPR, PRMTOP, mmCIF, ...)")
    parser.add_argument("trajectories", nargs="*", metavar="trajectory",
                        help="trajectory files (DCD, XTC, TRR, NetCDF, ...), in order")
    parser.add_argument("-o", "--output", required=True, help=output_help)
    parser.add_argument("--select", default="protein and name CA", help=select_help)
    parser.add_argument("--start", type=int, default=None,
                        help="first frame (from 0, over all trajectory files; default 0)")
    parser.add_argument("--stop", type=int, default=None,
                        help="frame to stop before (default: after the last)")
    parser.add_argument("--step", type=int, default=None, help="take every STEP-th frame")
    parser.add_argument("--no-whole", action="store_true", help=whole_help)


def read_frames_of(args, pip=False):
    """The Reading of a trajectory command's files, or the run ends: status 1 for a missing
    package (MDAnalysis; gemmi for an mmCIF topology), 2 with one line naming the fault."""
    need("MDAnalysis", "python3-mdanalysis", pip="MDAnalysis" if pip else None)
    from . import _frames
    if _frames.is_mmcif(args.topology):
        need("gemmi", "python3-gemmi", pip="gemmi" if pip else None)
    try:
        return _frames.open_reading(args.topology, args.trajectories, args.select, args.output,
                                    args.start, args.stop, args.step, note)
    except OSError as e:
        fail(f"{e.filename}: {e.strerror}")
    except _frames.InputError as e:
        fail(str(e))
