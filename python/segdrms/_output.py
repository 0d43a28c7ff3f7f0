"""The file a run of python3 -m segdrms writes, by segdrms-traj's rule: a regular file (or a path
that does not exist yet) is written to a new temporary file in its directory and renamed over
it only when complete, so a run that fails leaves an older file as it was; through a symbolic
link, the file it names is replaced and the link kept. Anything else (a device, a FIFO) is
written directly and never removed or truncated: the run did not create it.
"""
import os
import stat
import tempfile


class Output:
    def __init__(self, path):
        self.path = path
        self.temp = None           # the temporary file, while it exists
        try:
            st = os.stat(path)
        except FileNotFoundError:
            st = None
        if st is not None and not stat.S_ISREG(st.st_mode):
            self.file = os.fdopen(os.open(path, os.O_WRONLY | os.O_CLOEXEC), "wb")
            return
        self.target = os.path.realpath(path)
        fd, self.temp = tempfile.mkstemp(dir=os.path.dirname(self.target),
                                         prefix="." + os.path.basename(self.target) + ".",
                                         suffix=".part")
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
