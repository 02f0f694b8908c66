"""DataFrame enrichment on top of RouteOwl.lookup_arrow: pandas and polars frames in, the same kind out."""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import Any, TypeVar

from .routeowl import RouteOwl

Frame = TypeVar("Frame")

#: What a call that needs pyarrow (or pandas, polars) raises when it is missing; {} is the caller's name.
NEEDS_EXTRA = "{}() needs {}: install the extra, pip install 'zevrin-routeowl[arrow]'"


def require(module: str, caller: str) -> ModuleType:
    """Import an optional dependency, or raise ImportError naming the extra that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(NEEDS_EXTRA.format(caller, module), name=module) from e


def _kind(frame: object) -> str:
    """'pandas' or 'polars', by the module that defines the frame's class."""
    for cls in type(frame).__mro__:
        root = cls.__module__.partition(".")[0]
        if root in ("pandas", "polars") and cls.__name__ == "DataFrame":
            return root
    raise TypeError(f"enrich() takes a pandas or polars DataFrame, not {type(frame).__name__}")


def enrich(
    frame: Frame,
    column: str,
    *,
    owl: RouteOwl | None = None,
    prefix: str = "as_",
    ranges: bool = False,
    strict: bool = False,
) -> Frame:
    """Return frame with the lookup of each address in frame[column] added as columns.

    The columns are those of RouteOwl.lookup_arrow, named with prefix: as_asn, as_description, as_status,
    and with ranges=True as_range_first and as_range_last; a column of the same name is replaced. The
    addresses may be str or bytes; null stays null. A pandas frame gets pandas columns backed by Arrow
    (pd.ArrowDtype) on its own index; a polars frame gets polars columns. The frame itself is not changed.

    owl=None answers from the tables loaded in this process, which every RouteOwl shares: the ones the last
    successful construction loaded (before any, every address is not found).
    """
    pa: Any = require("pyarrow", "enrich")
    kind = _kind(frame)
    answering = owl if owl is not None else RouteOwl._current()
    data: Any = frame
    if column not in data.columns:
        raise KeyError(f"enrich(): the frame has no column {column!r}")

    if kind == "polars":
        table = answering.lookup_arrow(data.get_column(column), ranges=ranges, strict=strict)
        pl: Any = require("polars", "enrich")
        added = pl.from_arrow(table.rename_columns([prefix + name for name in table.column_names]))
        return data.with_columns(added.get_columns())  # type: ignore[no-any-return]

    pd: Any = require("pandas", "enrich")
    series = data[column]
    # Arrow-backed columns hand over their buffers; object columns of str or bytes are converted once.
    export = getattr(series.array, "__arrow_array__", None)
    try:
        values = export() if export is not None else pa.array(series, from_pandas=True)
    except (pa.ArrowInvalid, pa.ArrowTypeError) as error:  # an int or a float among the texts, say
        raise TypeError(f"enrich(): column {column!r} holds a value that is not str, bytes or None") from error
    table = answering.lookup_arrow(values, ranges=ranges, strict=strict)
    added = table.to_pandas(types_mapper=pd.ArrowDtype)
    added.columns = [prefix + name for name in table.column_names]
    added.index = data.index
    return data.assign(**{name: added[name] for name in added.columns})  # type: ignore[no-any-return]
