"""The tool's fixed numbers, in one place for the package and its commands: the compiled engine's
own where it is built, otherwise the same values written here (a test holds the two equal)."""

try:
    from . import _engine
except ImportError:         # a source checkout or the scripts' installation: no compiled module
    _engine = None

# The tool's segment table, as (first, last) CA ordinals counted from 1, both included.
BUILTIN_SEGMENTS = getattr(_engine, "BUILTIN_SEGMENTS", ((1, 132), (149, 164), (199, 214)))
# The CA atoms per model that the tool stores.
BUILTIN_ATOMS = getattr(_engine, "BUILTIN_ATOMS", 214)
# A table line: "%6d%6d%12.6f" and the line feed.
TABLE_LINE_BYTES = getattr(_engine, "TABLE_LINE_BYTES", 25)
# The largest model count the tool takes.
MAX_MODELS = getattr(_engine, "MAX_MODELS", 99999)
# The most threads a count asks for; a larger one is this many.
MAX_THREADS = 1024

# The segment table as the commands write it: "1-132,149-164,199-214".
BUILTIN_SEGMENTS_TEXT = ",".join(f"{first}-{last}" for first, last in BUILTIN_SEGMENTS)
