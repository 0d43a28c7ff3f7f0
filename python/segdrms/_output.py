"""The file a segdrms command writes. A regular file (or a path that does not exist yet) is written
to a new temporary file in its directory and renamed over it only when complete, so a run that
fails leaves an older file as it was; through a symbolic link, the file it names is replaced and
the link kept. Anything else (standard output, a device, a FIFO) is written directly and never
removed or truncated: the run did not create it.
"""
import errno
import os
import stat
import tempfile


class Output:
    """Raises the OSError of an output that cannot be written, with the file (or directory) at
    fault as its filename."""

    def __init__(self, path):
        self.path = path
        self.name = "standard output" if path == "-" else path
        self.temp = None           # the temporary file, while it exists
        if path == "-":
            self.file = os.fdopen(os.dup(1), "wb")
            return
        try:
            st = os.stat(path)
        except FileNotFoundError:
            st = None
        if st is not None and not stat.S_ISREG(st.st_mode):
            self.file = os.fdopen(os.open(path, os.O_WRONLY | os.O_CLOEXEC), "wb")
            return
        self.target = os.path.realpath(path)
        # An older file that the caller may not write is not replaced behind its back, though
        # its directory would let it: the tool refuses it too. (Root may write it, and does.)
        if st is not None and not os.access(self.target, os.W_OK, effective_ids=True):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        folder = os.path.dirname(self.target)
        try:
            fd, self.temp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(
                self.target) + ".", suffix=".part")
        except OSError as e:
            if st is None or e.errno not in (errno.EACCES, errno.EPERM):
                raise type(e)(e.errno, e.strerror, path) from None
            # A file the caller may write, in a directory where it may not make one: it is not
            # written in place, since a run that fails would then leave it cut short (a partial
            # .npy or .pdb reads as a whole one), against the rule above. The directory is named.
            raise type(e)(e.errno, f"{e.strerror} (the temporary file that replaces "
                          f"{os.path.basename(path)} once complete cannot be made there)",
                          folder) from None
        self.file = os.fdopen(fd, "wb")
        if st is None:
            umask = os.umask(0)
            os.umask(umask)
            self.mode, self.owner = 0o666 & ~umask, None
        else:
            self.mode, self.owner = stat.S_IMODE(st.st_mode), (st.st_uid, st.st_gid)

    def write(self, data):
        self.file.write(data)

    def commit(self):
        """Writes out what is buffered and, for a temporary file, puts it in the output's place
        with the output's mode (and owner, where the system lets it)."""
        self.file.flush()
        if self.temp is not None:
            fd = self.file.fileno()
            os.fchmod(fd, self.mode)
            if self.owner is not None and self.owner != (os.geteuid(), os.getegid()):
                try:
                    os.fchown(fd, *self.owner)
                except OSError:
                    pass     # only root (or a member of the group) may keep them
        self.file.close()
        if self.temp is not None:
            os.rename(self.temp, self.target)
            self.temp = None

    def discard(self):
        """Closes the output after a failure; removes the temporary file, nothing else."""
        try:
            self.file.close()
        except OSError:
            pass
        if self.temp is not None:
            try:
                os.unlink(self.temp)
            except OSError:
                pass
            self.temp = None
