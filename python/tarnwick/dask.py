"""One filter from a Dask collection: a filter per partition, built on the
workers, folded with ``|``.

    import dask.bag as db
    import tarnwick.dask
    bag = db.read_text("s3://logs/*.txt").map(str.strip)
    f = tarnwick.dask.build(bag, capacity=100_000_000, error=0.01).compute()

Every partition's filter is sized for the whole collection (``capacity``), so
all of them have one shape and their union is exactly the filter a single
process would build from every key.  What moves between machines is each
partition's filter (``nbytes`` + 64 bytes, pickled as its file format), not
the keys: a partition of fewer keys than its filter's bytes is cheaper to
send as it is, so use few, large partitions.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np

from . import Filter

__all__ = ["build", "partition_filter", "union"]


def partition_filter(partition: Any, capacity: int, error: float, layout: str = "sbbf") -> Filter:
    """The filter of one partition: a list or iterable of keys (a Dask bag's
    partition), a NumPy array, or a pandas Series (a dataframe column's)."""
    f = Filter(capacity, error, layout=layout)
    values = getattr(partition, "to_numpy", None)
    if values is not None:  # a pandas Series or Index
        partition = values()
    if isinstance(partition, np.ndarray):
        f.add_many(partition)
    else:
        f.update(partition)
    return f


def union(*filters: Filter) -> Filter:
    """The union of filters of one shape (``ValueError`` otherwise)."""
    result = filters[0].copy()
    for f in filters[1:]:
        result |= f
    return result


def build(
    collection: Any,
    capacity: int,
    error: float,
    *,
    layout: str = "sbbf",
    split_every: int = 8,
) -> Any:
    """A ``dask.delayed`` object whose ``compute()`` gives the filter of every
    key of ``collection`` (a Dask bag, or a dataframe column, Series or Index:
    anything with ``to_delayed()``).

    Each partition's filter is built where the partition lies; the filters are
    then folded in a tree, ``split_every`` at a time, so no worker receives
    more than that many filters at once.
    """
    import dask

    if split_every < 2:
        raise ValueError("split_every must be at least 2")
    make = dask.delayed(partition_filter, pure=True)
    merge = dask.delayed(union, pure=True)
    level: Sequence[Any] = [make(part, capacity, error, layout) for part in collection.to_delayed()]
    if not level:
        return dask.delayed(Filter)(capacity, error, layout=layout)
    while len(level) > 1:
        level = [merge(*level[i : i + split_every]) for i in range(0, len(level), split_every)]
    return level[0]
