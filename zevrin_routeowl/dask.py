"""Dask: add the AS columns to a Dask DataFrame through map_partitions and lookup_arrow, one load per worker."""

from __future__ import annotations

try:
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow as pa
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(f"zevrin_routeowl.dask needs dask[dataframe] and pyarrow ({error.name} is missing): "
                      "pip install 'zevrin-routeowl[dask]'") from error

from .dataset import Dataset, added_names, result_names, result_schema

__all__ = ["enrich"]


def _added(frame: pd.DataFrame, table: pa.Table, names: list[str]) -> pd.DataFrame:
    columns = {name: pd.Series(pd.arrays.ArrowExtensionArray(table.column(i)), index=frame.index, name=name)
               for i, name in enumerate(names)}
    return frame.assign(**columns)


def _enrich_partition(frame: pd.DataFrame, column: str, dataset: Dataset, prefix: str, ranges: bool,
                      strict: bool) -> pd.DataFrame:
    with dataset._using() as owl:
        found = owl.lookup_arrow(pa.array(frame[column]), ranges=ranges, strict=strict)
    return _added(frame, found, result_names(prefix, ranges))


def enrich(ddf: dd.DataFrame, column: str, dataset: Dataset, *, prefix: str = "as_", ranges: bool = False,
           strict: bool = False) -> dd.DataFrame:
    """ddf with the AS columns of its address column added, those of zevrin_routeowl.enrich; lazy, as Dask is.

    Each partition is enriched on a worker, which loads the dataset once per process. The files are checked
    here first, so a missing or changed file fails before any task runs.
    """
    names = added_names(dataset, column, list(ddf.columns), prefix, ranges)
    dataset.check()
    meta = _added(ddf._meta, result_schema(ranges).empty_table(), names)
    return ddf.map_partitions(_enrich_partition, column, dataset, prefix, ranges, strict, meta=meta)
