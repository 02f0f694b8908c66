"""Spark: add the AS columns to a DataFrame through mapInArrow and lookup_arrow, one table load per worker."""

from __future__ import annotations

import functools
import os
from collections.abc import Iterator

try:
    import pyarrow as pa  # type: ignore[import-untyped, import-not-found, unused-ignore]
    from pyspark import SparkFiles
    from pyspark.sql import DataFrame, SparkSession
    from pyspark.sql import types as T
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(f"zevrin_routeowl.spark needs pyspark and pyarrow ({error.name} is missing): "
                      "pip install 'zevrin-routeowl[spark]'") from error

from .dataset import Dataset, added_names, result_schema

__all__ = ["ShippedDataset", "enrich", "ship"]


class ShippedDataset(Dataset):
    """A Dataset whose files reach the workers through SparkContext.addFile: each opens its own copies."""

    def local_paths(self) -> tuple[str, str]:
        return SparkFiles.get(os.path.basename(self.ipv4file)), SparkFiles.get(os.path.basename(self.ipv6file))


def ship(spark: SparkSession, dataset: Dataset) -> ShippedDataset:
    """Send both files of dataset to every worker with SparkContext.addFile; returns the Dataset to enrich with.

    The workers check their copies against the sizes and digests taken when dataset was made. Spark keys
    added files by name: the two files need different names, and a name added once in a session stays bound
    to that file (add a changed dataset under new names).
    """
    names = os.path.basename(dataset.ipv4file), os.path.basename(dataset.ipv6file)
    if names[0] == names[1]:
        raise ValueError(f"both dataset files are named {names[0]!r}; SparkContext.addFile needs different names")
    dataset.check()
    for path in (dataset.ipv4file, dataset.ipv6file):
        spark.sparkContext.addFile(path)
    shipped = object.__new__(ShippedDataset)
    shipped.__dict__.update(dataset.__dict__)
    return shipped


def _spark_type(arrow: pa.DataType) -> T.DataType:
    """The Spark type of a result column: dictionaries decoded, uint32 widened to a long."""
    if pa.types.is_dictionary(arrow):
        arrow = arrow.value_type
    if pa.types.is_string(arrow) or pa.types.is_large_string(arrow):
        return T.StringType()
    if pa.types.is_binary(arrow) or pa.types.is_large_binary(arrow):
        return T.BinaryType()
    if pa.types.is_uint32(arrow) or pa.types.is_int64(arrow):
        return T.LongType()
    raise TypeError(f"no Spark type for the result type {arrow}")


def _to_spark(column: pa.ChunkedArray, spark_type: T.DataType) -> pa.Array:
    array = column.combine_chunks()
    if pa.types.is_dictionary(array.type):
        array = array.dictionary_decode()
    if isinstance(spark_type, T.LongType):
        return array.cast(pa.int64())
    return array


def _enrich_batches(dataset: Dataset, column: str, names: list[str], spark_types: list[T.DataType], ranges: bool,
                    strict: bool, batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    with dataset._using() as owl:
        for batch in batches:
            found = owl.lookup_arrow(batch.column(column), ranges=ranges, strict=strict)
            added = {n: _to_spark(found.column(i), t) for i, (n, t) in enumerate(zip(names, spark_types))}
            have = batch.schema.names
            arrays = [added.get(n, c) for n, c in zip(have, batch.columns)] + [added[n] for n in names if n not in have]
            yield pa.RecordBatch.from_arrays(arrays, names=have + [n for n in names if n not in have])


def enrich(df: DataFrame, column: str, dataset: Dataset, *, prefix: str = "as_", ranges: bool = False,
           strict: bool = False) -> DataFrame:
    """df with the AS columns of its address column added, through mapInArrow; lazy, as Spark is.

    The columns are those of zevrin_routeowl.enrich, in Spark's types: asn a long, description binary (the
    bytes as the file holds them), status a string; with ranges=True also range_first and range_last, strings.
    A column of the same name is replaced in its place. The files are checked on the driver first, so a
    missing or changed file fails here, before any task.
    """
    names = added_names(dataset, column, df.columns, prefix, ranges)
    kind = df.schema[column].dataType
    if not isinstance(kind, (T.StringType, T.BinaryType)):
        raise TypeError(f"column {column!r} must hold strings or binary, not {kind.simpleString()}")
    dataset.check()
    spark_types = [_spark_type(field.type) for field in result_schema(ranges)]
    added = {n: T.StructField(n, t, True) for n, t in zip(names, spark_types)}
    fields = [added.get(f.name, f) for f in df.schema.fields] + [added[n] for n in names if n not in df.columns]
    run = functools.partial(_enrich_batches, dataset, column, names, spark_types, ranges, strict)
    return df.mapInArrow(run, T.StructType(fields))
