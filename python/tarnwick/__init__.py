"""tarnwick: Bloom filters whose files every tarnwick tool reads.

    import tarnwick
    f = tarnwick.Filter(1_000_000, 0.01)       # Parquet's split-block layout
    f.add("alice")                             # False: it was not there before
    "alice" in f, "bob" in f                   # (True, False but for a 1 % chance)
    f.save("names.tw")                         # `tarnwick query names.tw` reads it

Keys hash by value, never through hash(): bytes as they are, str as UTF-8,
int as 8 little-endian bytes, float as its IEEE 754 bytes, NumPy arrays by
each element's bytes.  See help(tarnwick.Filter) and docs/python.md.
"""

from ._tarnwick import Filter, __version__, load

__all__ = ["Filter", "load", "__version__"]
