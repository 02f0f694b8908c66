"""Dask: add the AS columns to a Dask DataFrame through map_partitions and lookup_arrow, one load per worker."""

from __future__ import annotations

try:
    import dask.dataframe as dd
    import pandas as pd  # type: ignore[import-untyped, import-not-found, unused-ignore]
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(f"zevrin_routeowl.dask needs dask[dataframe] and pyarrow ({error.name} is missing): "
                      "pip install 'zevrin-routeowl[dask]'") from error

from .dataset import Dataset, added_names
from .frames import enrich as enrich_frame
from .routeowl import RouteOwl

__all__ = ["enrich"]


def _enrich_partition(frame: pd.DataFrame, column: str, dataset: Dataset, prefix: str, ranges: bool,
                      strict: bool) -> pd.DataFrame:
    with dataset._using() as owl:
        return enrich_frame(frame, column, owl=owl, prefix=prefix, ranges=ranges, strict=strict)


def enrich(ddf: dd.DataFrame, column: str, dataset: Dataset, *, prefix: str = "as_", ranges: bool = False,
           strict: bool = False) -> dd.DataFrame:
    """ddf with the AS columns of its address column added, as zevrin_routeowl.enrich adds them to each
    partition (pandas columns backed by Arrow; a column of the same name is replaced); lazy, as Dask is.

    Each partition is enriched on a worker, which loads the dataset once per process. The files are checked
    here first, so a missing or changed file fails before any task runs.
    """
    added_names(dataset, column, list(ddf.columns), prefix, ranges)
    dataset.check()
    # The partitions' columns, from an empty frame answered by the tables as they are: nothing is loaded.
    meta = enrich_frame(ddf._meta, column, owl=RouteOwl._current(), prefix=prefix, ranges=ranges, strict=strict)
    enriched: dd.DataFrame = ddf.map_partitions(  # type: ignore[no-untyped-call, unused-ignore]
        _enrich_partition, column, dataset, prefix, ranges, strict, meta=meta)
    return enriched
