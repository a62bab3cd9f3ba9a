"""Typed interface of the tarnwick package (see help(tarnwick.Filter))."""

import os
from typing import Iterable, List, Literal, Tuple, Union

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer, Self

Key = Union[bytes, bytearray, memoryview, str, int, float]
"""bytes-likes as they are, str as UTF-8, int as 8 bytes little-endian
(signed 64-bit), float as its 8-byte IEEE 754 value."""

Keys = Union[
    npt.NDArray[np.generic], List[Key], Tuple[Buffer, npt.NDArray[Union[np.int32, np.int64]]]
]
"""A NumPy array of integers, floats of at most 8 bytes, 'S', 'U' or objects
(any strides), a list of keys, or an Arrow (data, offsets) pair: one buffer
and n + 1 int32 or int64 offsets."""

Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

class Filter:
    """A Bloom filter of the split-block (default) or blocked layout."""

    def __new__(
        cls,
        capacity: int,
        error: float,
        *,
        layout: Literal["sbbf", "blocked"] = "sbbf",
        growing: bool = False,
    ) -> Self: ...
    def add(self, key: Key, /) -> bool:
        """Adds the key; True when it was possibly present already."""
    def __contains__(self, key: Key, /) -> bool: ...
    def __len__(self) -> int:
        """The distinct keys added, estimated from the fill; ValueError when saturated."""
    def __bool__(self) -> bool:
        """False when the filter holds no key."""
    def __eq__(self, other: object) -> bool:
        """The same layout, shape and bits (capacity and error aside)."""
    def __ne__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]
    def update(self, /, *iterables: Iterable[Key], threads: int = 1) -> None:
        """Adds every key of each iterable (holds the GIL).

        threads: a split-block filter's keys are hashed as read and added by
        that many threads of the library's (0: one per processor)."""
    def add_many(self, keys: Keys, threads: int = 1) -> npt.NDArray[np.bool_]:
        """Adds a batch (GIL released); per key, whether it was possibly present.

        threads: a split-block filter's numbers, 'S' bytes and Arrow pairs are
        added by that many threads of the library's (0: one per processor)."""
    def contains_many(self, keys: Keys) -> npt.NDArray[np.bool_]:
        """Checks a batch (GIL released); per key, whether it is possibly present."""
    def save(self, path: Path) -> None:
        """Writes tarnwick's file format atomically; OSError on failure."""
    def clear(self) -> None: ...
    def copy(self) -> Filter: ...
    def __copy__(self) -> Filter: ...
    def __deepcopy__(self, memo: object) -> Filter: ...
    def __bytes__(self) -> bytes: ...
    def __reduce__(self) -> Tuple[object, Tuple[bytes]]: ...
    def __or__(self, other: Filter) -> Filter: ...
    def __and__(self, other: Filter) -> Filter: ...
    def __ior__(self, other: Filter) -> Self: ...
    def __iand__(self, other: Filter) -> Self: ...
    @classmethod
    def from_bytes(cls, data: Buffer) -> Filter:
        """The filter of bytes(f) or a saved file's bytes; ValueError if damaged."""
    @classmethod
    def from_bitset(cls, bitset: Buffer) -> Filter:
        """A split-block filter holding a copy of a Parquet bitset."""
    @property
    def capacity(self) -> int | None: ...
    @property
    def error(self) -> float | None: ...
    @property
    def layout(self) -> Literal["sbbf", "blocked"]: ...
    @property
    def growing(self) -> bool: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def bits_set(self) -> int: ...
    @property
    def estimated_count(self) -> float: ...
    @property
    def estimated_error(self) -> float: ...
    @property
    def bitset(self) -> memoryview:
        """The Parquet bitset, read-only and live (split-block only)."""

def load(path: Path) -> Filter:
    """The filter saved at path, of any layout."""

__version__: str
"""The library's version, the CMake project's."""

__all__ = ["Filter", "load", "__version__"]
