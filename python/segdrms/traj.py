"""segdrms-traj: turns molecular-dynamics trajectories (or a PDB or mmCIF ensemble) into the
multi-model PDB file that segdrms reads: one model per frame, the selected atoms as CA records in
order, each chain made whole in the box, each model after a REMARK naming its frame.

usage: segdrms-traj [options] TOPOLOGY [TRAJECTORY...] -o OUT.pdb
"""
import argparse
import os
import shlex

import numpy as np

from . import _frames
from ._command import add_frame_arguments, fail, note, read_frames_of, reason, run, start
from ._constants import BUILTIN_ATOMS, BUILTIN_SEGMENTS, MAX_MODELS
from ._output import Output
from ._progress import Bar
from ._whole import format_coordinates

PROG = "segdrms-traj"
SEGMENTS = ", ".join(f"{first}-{last}" for first, last in BUILTIN_SEGMENTS)


def chain_letters(atoms):
    """Column 22 of each atom: the topology's chain ID, or A, B, ... by segment."""
    ids = [str(c)[:1] for c in atoms.chainIDs] if hasattr(atoms, "chainIDs") else [""] * len(atoms)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    by_segment = {}
    out = []
    for c, s in zip(ids, atoms.segindices):
        if not c.strip():
            c = by_segment.setdefault(s, letters[len(by_segment) % len(letters)])
        out.append(c)
    return out


def template(atoms):
    """The ATOM records of the selection, 80 columns and a line feed each, with blank
    coordinate columns 31-54 to be filled per frame. The name is always CA (columns 13-16),
    since segdrms reads only CA records; residue name and number, chain and segment come
    from the topology."""
    resnames = atoms.resnames if hasattr(atoms, "resnames") else ["UNK"] * len(atoms)
    resids = atoms.resids if hasattr(atoms, "resids") else np.ones(len(atoms), dtype=int)
    icodes = atoms.icodes if hasattr(atoms, "icodes") else [""] * len(atoms)
    segids = atoms.segids if hasattr(atoms, "segids") else [""] * len(atoms)
    lines = []
    for k, (rn, ri, ic, ch, sg) in enumerate(zip(resnames, resids, icodes, chain_letters(atoms),
                                                  segids)):
        rn = str(rn)[:4]
        ri = int(ri)
        resname = f"{rn:>3} " if len(rn) <= 3 else rn
        resseq = ri if -999 <= ri <= 9999 else ri % 10000
        icode = (str(ic) or " ")[:1]
        line = (f"ATOM  {(k + 1) % 100000:5d}  CA  {resname}{ch}{resseq:4d}{icode}   "
                f"{'':24s}  1.00  0.00      {str(sg)[:4]:<4s}{'C':>2s}  \n")
        lines.append(line.encode("ascii", "replace"))
    return np.frombuffer(b"".join(lines), dtype=np.uint8).reshape(len(atoms), 81).copy()


def remark_time(t):
    """A frame's time as the REMARK gives it ("%.3f" ps), or "-" when its file records none."""
    return "-" if t != t else "%.3f" % t


def remark_name(name):
    """The file name as REMARK text: printable ASCII, anything else as '?'."""
    return "".join(c if " " <= c <= "~" else "?" for c in name)


def table_path(out):
    root, ext = os.path.splitext(out)
    return (root if ext.lower() in (".pdb", ".ent") else out) + ".tab"


def parse_arguments():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Write the frames of molecular-dynamics trajectories as the multi-model PDB "
                    "file that segdrms reads: one MODEL per frame (serials 1..N), the selected "
                    "atoms as CA records in order. With a periodic box, each chain's trace is "
                    "made whole by minimum-image steps between consecutive selected atoms "
                    "(atoms move by whole box vectors only). Reads every format MDAnalysis "
                    "reads, mmCIF (PDBx) topologies through gemmi, and any of them "
                    "gzip-compressed (NAME.gz); several trajectory files are read one after "
                    "another; with none, the frames are the topology file's own (the models "
                    "of a PDB or mmCIF ensemble). An atom given at alternate locations keeps "
                    "one: the blank one, else the first given. Before each MODEL a record "
                    "REMARK 1 (columns 1-10) names the frame: 'FRAME <index over all files> "
                    "TIME <ps> SOURCE-FRAME <index in its file> SOURCE <file>', TIME - when "
                    "the file records no time; segdrms ignores it.")
    add_frame_arguments(parser, "the PDB file to write, or - for standard output",
                        "MDAnalysis selection of the atoms to write (default: %(default)s); "
                        "they are written in topology order",
                        "write coordinates as stored, also in a periodic box")
    args = parser.parse_args()
    if args.step is not None and args.step < 1:
        parser.error("--step must be 1 or more")
    return args


def convert(closed):
    args = parse_arguments()
    if args.output == "-" and 1 in closed:
        fail(f"standard output: {closed[1]}")
    reading = read_frames_of(args)
    atoms, indices, total = reading.atoms, reading.indices, len(reading.indices)
    m = len(atoms)
    if m < BUILTIN_ATOMS:
        note(f"the selection has {m} atoms; segdrms compares CA ordinals 1-{BUILTIN_ATOMS} in "
             f"segments {SEGMENTS}, so ordinals {m + 1}-{BUILTIN_ATOMS} count as 0.0")
    elif m > BUILTIN_ATOMS:
        note(f"the selection has {m} atoms; segdrms compares CA ordinals 1-{BUILTIN_ATOMS} in "
             f"segments {SEGMENTS}, so atoms {BUILTIN_ATOMS + 1}-{m} are ignored")
    if total > MAX_MODELS:
        note(f"{total} frames; segdrms takes at most {MAX_MODELS} models "
             "(take fewer with --step or --stop)")
    whole = None if args.no_whole else _frames.WholeChains(atoms)
    lines = template(atoms)
    try:
        out = Output(args.output)
    except OSError as e:
        fail(f"{e.filename if e.filename else out_name(args.output)}: {e.strerror}")
    progress = Bar(PROG, total)
    serial = 0
    names = [remark_name(source.name) for source in reading.sources]
    try:
        frames = _frames.frames(reading.universe, atoms, indices, whole, progress)
        while True:
            try:
                index, ts, xyz = next(frames)
            except StopIteration:
                break
            except _frames.InputError as e:
                raise Abandon(str(e)) from None
            except Exception as e:
                raise Abandon(f"frame {indices[serial]}: {reason(e)}") from None
            serial += 1
            text = format_coordinates(xyz)
            if text is None:
                raise Abandon(str(_frames.outside_pdb_columns(index)))
            lines[:, 30:54] = text
            # Each model's REMARK names its frame: the index over all files, the time, the
            # file and the index within it.
            source, local = _frames.source_of(reading.sources, index)
            remark = "REMARK   1 FRAME %d TIME %s SOURCE-FRAME %d SOURCE %s\n" % (
                index, remark_time(_frames.frame_time(ts, source)), local,
                names[reading.sources.index(source)])
            write(out, remark.encode("ascii") + b"MODEL     %4d\n" % serial + lines.tobytes()
                  + b"ENDMDL\n")
        write(out, b"END\n")
        try:
            out.commit()
        except OSError as e:
            raise Abandon(f"{out.name}: {reason(e)}") from None
    except Abandon as e:
        # A file cut short is no input for segdrms: the temporary file goes, and an older
        # output (or a device, or a FIFO) stays as it was.
        progress.close()
        out.discard()
        fail(str(e))
    finally:
        # Whatever ends the run early, the temporary file does not stay behind.
        progress.close()
        out.discard()

    where = out.name
    if args.no_whole:
        how = "coordinates as stored (--no-whole)"
    elif whole.frames == 0:
        how = "no frame has a usable periodic box: coordinates as stored"
    else:
        how = f"chains made whole in {whole.frames} frames with a box ({whole.moved} atom moves)"
    note(f"{serial} models of {m} atoms written to {where}; {how}")
    pdb = "OUT.pdb" if args.output == "-" else args.output
    table = "OUT.tab" if args.output == "-" else table_path(args.output)
    note(f"next: segdrms {shlex.quote(pdb)} {shlex.quote(table)} {serial}")


class Abandon(Exception):
    """The run stops here: its message is the failure's line."""


def out_name(path):
    return "standard output" if path == "-" else path


def write(out, data):
    try:
        out.write(data)
    except OSError as e:
        raise Abandon(f"{out.name}: {reason(e)}") from None


def main():
    closed = start(PROG)
    return run(lambda: convert(closed))


if __name__ == "__main__":
    raise SystemExit(main())
