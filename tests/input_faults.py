"""Small faulty inputs that the script and package tests share: an ensemble whose CA atom of one
residue is given at two alternate locations, and gzip files damaged each way a download or a disk
damages them (a bad CRC, a corrupted deflate stream, cut short), beside an empty file.
"""
import gzip
import os
import subprocess

ALTERNATE_RESIDUE = 10


def with_alternate_locations(pdb, copy, residue=ALTERNATE_RESIDUE):
    """The multi-model PDB file with the CA record of `residue` in each model given twice, at
    altLoc A and B (column 17), with the same coordinates: the tool counts both, a reader that
    keeps one location per atom gives the file's own atoms. Returns the residue's name as the
    warning names it (chain:resname resid)."""
    name = None
    with open(pdb) as f, open(copy, "w") as g:
        for line in f:
            if line.startswith("ATOM  ") and line[12:16] == " CA " and \
                    int(line[22:26]) == residue:
                name = f"{line[21]}:{line[17:20]}{residue}"
                g.write(line[:16] + "A" + line[17:])
                g.write(line[:16] + "B" + line[17:])
            else:
                g.write(line)
    return name


def gzip_faults(source, folder):
    """(name, path, what the message must say) of gzip-compressed copies of source, each damaged
    one way, and of empty files."""
    with open(source, "rb") as f:
        data = gzip.compress(f.read(), mtime=0)
    # The gzip member: a 10-byte header, the deflate stream, then CRC-32 and size (8 bytes).
    faults = [("bad CRC", data[:-8] + bytes(b ^ 0xFF for b in data[-8:-4]) + data[-4:],
               "the gzip-compressed data are corrupted"),
              ("corrupted deflate stream", data[:10] + b"\xff" * 64 + data[74:],
               "the gzip-compressed data are corrupted"),
              ("cut short", data[:len(data) // 2], "the gzip-compressed data are truncated"),
              ("empty", b"", "the file is empty"),
              ("empty once decompressed", gzip.compress(b""), "the file is empty once "
               "decompressed")]
    out = []
    for k, (name, content, message) in enumerate(faults):
        path = os.path.join(folder, f"fault{k}.pdb.gz")
        with open(path, "wb") as f:
            f.write(content)
        out.append((name, path, message))
    plain = os.path.join(folder, "empty.pdb")
    open(plain, "wb").close()
    out.append(("empty file", plain, "the file is empty"))
    return out


def run_with_stderr(argv, how, **kwargs):
    """Runs argv with standard error closed ("closed") or on /dev/full ("full"), standard
    output captured."""
    redirect = "2>&-" if how == "closed" else "2>/dev/full"
    return subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh", *argv],
                          stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120, **kwargs)
