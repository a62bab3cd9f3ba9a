from os import PathLike
from typing import Any, Iterable, Optional, Sequence, Union

from . import Filter

_Path = Union[str, PathLike[str]]

def info(path: _Path) -> dict[str, Any]: ...
def filters(path: _Path, column: str) -> list[Optional[Filter]]: ...
def probe(
    paths: Union[_Path, Sequence[_Path]], column: str, values: Iterable[Any], statistics: bool = ...
) -> list[dict[str, Any]]: ...
def index(
    path: _Path,
    columns: Union[str, Sequence[str]],
    error: float = ...,
    out: Optional[_Path] = ...,
    replace: bool = ...,
) -> dict[str, int]: ...
def column_filter(path: _Path, column: str, error: float = ...) -> Filter: ...
