"""The Bloom filters of Parquet files: inspect, probe, add and extract them.

    import tarnwick.parquet as pq
    pq.info("t.parquet")["row_groups"][0]["columns"][0]["filter"]
    pq.filters("t.parquet", "user_id")          # a tarnwick.Filter or None per row group
    pq.probe(["a.parquet", "b.parquet"], "user_id", [17, 42])
    pq.index("t.parquet", ["user_id"])          # adds the missing filters in place
    pq.column_filter("t.parquet", "user_id", 0.01)

Values hash as Parquet hashes them: each is taken by the column's type, as
`tarnwick parquet probe` takes its text (str() of an int, float, Decimal or
date; bytes as they are).  Columns are named by their dot-joined schema path
(address.city, tags.list.element).  Files are read with the GIL released.
Errors: OSError (with errno) when a file cannot be read or written,
KeyError for a column the file lacks, ValueError for a damaged or
unsupported file or a value the column's type cannot take.
"""

from . import Filter
from . import _parquet

__all__ = ["info", "filters", "probe", "index", "column_filter"]


def info(path):
    """The file's rows and row groups, and per column chunk its path, type,
    codec, encodings, sizes and filter (None, or its offset, bytes, blocks
    and the false-positive rate its fill gives)."""
    return _parquet.info(str(path))


def filters(path, column):
    """Each row group's Bloom filter of the column: a tarnwick.Filter whose
    bitset is the file's, or None where the row group has none."""
    return [None if f is None else Filter.from_bytes(f) for f in _parquet.filters(str(path), column)]


def probe(paths, column, values, statistics=True):
    """For each file, one dict a value: {"value", "file", "row_groups"},
    the row groups that may hold it (by the filters and, unless statistics
    is False, by the min/max statistics), in the order given."""
    if isinstance(paths, (str, bytes)) or hasattr(paths, "__fspath__"):
        paths = [paths]
    paths = [str(p) for p in paths]
    values = list(values)
    answers = _parquet.probe(paths, column, values, statistics)
    return [
        {"value": v, "file": p, "row_groups": groups}
        for p, per_value in zip(paths, answers)
        for v, groups in zip(values, per_value)
    ]


def index(path, columns, error=0.01, out=None, replace=False):
    """Adds a split-block filter sized for each row group's distinct values
    at `error` to every chunk of `columns` that has none (every one with
    replace=True), keeping every other byte of the file; the result replaces
    `path` atomically, or goes to `out`.  Returns the counts."""
    if isinstance(columns, str):
        columns = [columns]
    return _parquet.index(str(path), list(columns), error, None if out is None else str(out), replace)


def column_filter(path, column, error=0.01):
    """A new tarnwick.Filter of the column's distinct values over the whole
    file, sized for their count at `error`."""
    return Filter.from_bytes(_parquet.column_filter(str(path), column, error))
