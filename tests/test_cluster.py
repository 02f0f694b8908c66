"""Spark (local mode) and Dask (a LocalCluster of 2 worker processes) enrich: answers, loads, file errors."""

from __future__ import annotations

import os
import random
import shutil
import sys
from pathlib import Path

import pandas as pd
import pyarrow as pa
import pytest
from dask.distributed import Client, LocalCluster
from pyspark.sql import SparkSession
from pyspark.sql import types as T

import zevrin_routeowl.dask
import zevrin_routeowl.spark
from zevrin_routeowl import Dataset, DatasetChangedError

from conftest import in_child, run_child, tsv_line

pytestmark = pytest.mark.filterwarnings("ignore:PySpark does not yet fully support pandas:FutureWarning")

PARTITIONS = 8


def v4_text(value: int) -> str:
    return ".".join(str(value >> s & 255) for s in (24, 16, 8, 0))


def v6_text(value: int) -> str:
    return ":".join(f"{value >> s & 0xFFFF:x}" for s in range(112, -16, -16))


def generate(directory: Path, seed: int) -> tuple[str, str, list[str | None]]:
    """Dataset files with gaps between ranges, and addresses: in ranges, in gaps, outside, no address, null."""
    rng = random.Random(seed)
    addresses: list[str | None] = []
    paths = []
    for family, text, start, step in (("v4", v4_text, 1 << 24, 1 << 12), ("v6", v6_text, 0x2001 << 112, 1 << 80)):
        lines = []
        for i in range(600):
            first = start + i * step
            last = first + rng.randrange(1, step // 2)
            asn = rng.choice([str(rng.randrange(1, 1 << 16)), str(rng.randrange(1 << 31, 1 << 32)), "0", "AS-X"])
            desc = rng.choice(["EXAMPLE", "Société Réseau", "网络", "x" * 40]) + f" {i}"
            lines.append(tsv_line(text(first), text(last), asn, "ZZ", desc))
            addresses += [text(first), text(rng.randrange(first, last + 1)), text(last + 1), text(first + step - 1)]
        addresses.append(text(start - 1))
        path = directory / f"{family}-{seed}.tsv"
        path.write_bytes(b"".join(lines))
        paths.append(str(path))
    addresses += [None, "", "no address", "1.2.3", "fe80::1%eth0", "::ffff:1.0.0.1", "2001::1 ", "\u00e9"]
    rng.shuffle(addresses)
    return paths[0], paths[1], addresses


@pytest.fixture(scope="module")
def data(tmp_path_factory: pytest.TempPathFactory) -> tuple[str, str, list[str | None]]:
    return generate(tmp_path_factory.mktemp("data"), 1)


@pytest.fixture
def fresh(tmp_path: Path, data) -> Dataset:
    """A Dataset of its own (no worker has loaded it yet), over copies of the generated files."""
    # Named after the test: Spark binds a name to one file for the session.
    copies = [shutil.copy(path, tmp_path / f"{tmp_path.name}-{family}.tsv") for path, family in zip(data, ("v4", "v6"))]
    with open(copies[1], "ab") as f:
        f.write(tsv_line("3000::", "3000::1", "64999", "ZZ", os.fspath(tmp_path)))
    return Dataset(*copies)


def reference(v4, v6, addresses, ranges, strict):
    import pyarrow as pa

    from zevrin_routeowl import RouteOwl

    table = RouteOwl(v4, v6).lookup_arrow(pa.array(addresses, pa.string()), ranges=ranges, strict=strict)
    return {name: table.column(name).to_pylist() for name in table.column_names}


def expected(data, ranges: bool, strict: bool, prefix: str = "as_") -> dict[str, list]:
    answers = in_child(reference, data[0], data[1], data[2], ranges, strict).result
    return {prefix + name: column for name, column in answers.items()}


def addresses(data, binary: bool) -> list[str | bytes | None]:
    return [a.encode() if binary and a is not None else a for a in data[2]]


def as_lists(table: pa.Table, names: list[str]) -> dict[str, list]:
    return {name: table.column(name).to_pylist() for name in names}


# Spark

@pytest.fixture(scope="module")
def spark():
    with pytest.MonkeyPatch.context() as patch:
        # The workers run this interpreter, and never import the source tree from the working directory.
        patch.setenv("PYSPARK_PYTHON", sys.executable)
        patch.setenv("PYTHONSAFEPATH", "1")
        session = (SparkSession.builder.master("local[2]").appName("routeowl-tests")
                   .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
                   .config("spark.sql.shuffle.partitions", "2").getOrCreate())
        session.sparkContext.setLogLevel("ERROR")
        yield session
        session.stop()


def spark_frame(spark, data, binary: bool):
    schema = T.StructType([T.StructField("id", T.LongType()),
                           T.StructField("ip", T.BinaryType() if binary else T.StringType())])
    rows = list(enumerate(addresses(data, binary)))
    return spark.createDataFrame(rows, schema).repartition(PARTITIONS)


def spark_loads(spark, dataset: Dataset) -> tuple[dict[int, int], set[str]]:
    """The loads of dataset in the Python workers that a job of many small tasks reaches, by process id, and
    where they find its IPv4 file.

    Idle workers are reused before new ones start, so these are the workers that ran the jobs before.
    """

    def probe(batches):
        import os

        import pyarrow as pa

        from zevrin_routeowl.dataset import process_loads

        for _ in batches:
            yield pa.RecordBatch.from_pydict({"pid": [os.getpid()], "loads": [process_loads(dataset)],
                                              "path": [dataset.local_paths()[0]]})

    schema = "pid long, loads long, path string"
    rows = spark.range(0, 4 * PARTITIONS, 1, 4 * PARTITIONS).mapInArrow(probe, schema).collect()
    return {row.pid: row.loads for row in rows}, {row.path for row in rows}


@pytest.mark.jvm
@pytest.mark.parametrize(("shipped", "binary", "ranges", "strict"), [
    pytest.param(False, False, False, False, id="paths-string"),
    pytest.param(True, True, True, True, id="addfile-binary-ranges-strict"),
])
def test_spark_answers_equal_lookup_arrow_with_one_load_per_worker(spark, data, fresh, shipped, binary, ranges,
                                                                   strict):
    dataset = zevrin_routeowl.spark.ship(spark, fresh) if shipped else fresh
    want = expected((fresh.ipv4file, fresh.ipv6file, data[2]), ranges, strict)
    out = zevrin_routeowl.spark.enrich(spark_frame(spark, data, binary), "ip", dataset, ranges=ranges,
                                       strict=strict)
    types = {f.name: type(f.dataType) for f in out.schema.fields}
    assert [types[n] for n in ("as_asn", "as_description", "as_status")] == [T.LongType, T.BinaryType,
                                                                             T.StringType]
    table = out.toArrow().sort_by("id")
    assert table.column("id").to_pylist() == list(range(len(data[2])))
    assert as_lists(table, list(want)) == want
    loads, paths = spark_loads(spark, dataset)
    assert max(loads.values()) == 1, loads
    if shipped:  # each worker opens the copy Spark made for it, not the driver's file
        assert len(paths) == 1 and Path(paths.pop()).parent != Path(fresh.ipv4file).parent


@pytest.mark.jvm
def test_spark_file_changed_after_the_driver_saw_it_fails_on_the_worker_naming_it(spark, data, fresh):
    out = zevrin_routeowl.spark.enrich(spark_frame(spark, data, False), "ip", fresh)
    Path(fresh.ipv4file).write_bytes(Path(fresh.ipv4file).read_bytes().replace(b"EXAMPLE", b"ELPMAXE"))
    with pytest.raises(Exception) as info:
        out.collect()
    assert (f"DatasetChangedError: the ipv4 dataset file {fresh.ipv4file!r} is not the one the Dataset was made "
            "from") in str(info.value)


@pytest.mark.jvm
def test_spark_missing_file_fails_on_the_driver_before_any_job(spark, data, fresh):
    df = spark_frame(spark, data, False)
    tracker = spark.sparkContext.statusTracker()
    jobs = tracker.getJobIdsForGroup()
    os.remove(fresh.ipv6file)
    with pytest.raises(FileNotFoundError) as info:
        zevrin_routeowl.spark.enrich(df, "ip", fresh)
    assert info.value.filename == fresh.ipv6file
    assert tracker.getJobIdsForGroup() == jobs


# Dask

@pytest.fixture(scope="module")
def dask_client():
    with (LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None) as cluster,
          Client(cluster) as client):
        yield client


def dask_frame(data, binary: bool):
    import dask.dataframe as dd

    ips = addresses(data, binary)
    return dd.from_pandas(pd.DataFrame({"id": range(len(ips)), "ip": ips}), npartitions=PARTITIONS)


@pytest.mark.parametrize(("binary", "ranges", "strict"), [
    pytest.param(False, False, False, id="string"),
    pytest.param(True, True, True, id="binary-ranges-strict"),
])
def test_dask_answers_equal_lookup_arrow_with_one_load_per_worker(dask_client, data, fresh, binary, ranges, strict):
    want = expected((fresh.ipv4file, fresh.ipv6file, data[2]), ranges, strict)
    out = zevrin_routeowl.dask.enrich(dask_frame(data, binary), "ip", fresh, ranges=ranges, strict=strict)
    result = out.compute().sort_values("id")
    assert dict(result.dtypes) == dict(out.dtypes)
    assert as_lists(pa.Table.from_pandas(result, preserve_index=False), list(want)) == want
    loads = dask_client.run(lambda: __import__("zevrin_routeowl.dataset").dataset.process_loads(fresh))
    assert max(loads.values()) == 1, loads


def test_dask_file_changed_after_the_driver_saw_it_fails_on_the_worker_naming_it(dask_client, data, fresh):
    out = zevrin_routeowl.dask.enrich(dask_frame(data, False), "ip", fresh)
    Path(fresh.ipv6file).write_bytes(Path(fresh.ipv6file).read_bytes() + tsv_line("4000::", "4000::1"))
    with pytest.raises(DatasetChangedError, match=f"^the ipv6 dataset file {fresh.ipv6file!r} is not the one"):
        out.compute()


def test_dask_missing_file_fails_on_the_driver_before_any_task(dask_client, data, fresh):
    os.remove(fresh.ipv4file)
    with pytest.raises(FileNotFoundError) as info:
        zevrin_routeowl.dask.enrich(dask_frame(data, False), "ip", fresh)
    assert info.value.filename == fresh.ipv4file


def engine_frame(engine: str, request, data):
    """The generated addresses as a frame of the engine, and the engine's enrich; only that engine is started."""
    if engine == "spark":
        return spark_frame(request.getfixturevalue("spark"), data, False), zevrin_routeowl.spark.enrich
    request.getfixturevalue("dask_client")
    return dask_frame(data, False), zevrin_routeowl.dask.enrich


ENGINES = [pytest.param("spark", marks=pytest.mark.jvm), "dask"]


@pytest.mark.parametrize("engine", ENGINES)
def test_enriching_again_replaces_the_columns_in_place(request, data, fresh, engine):
    df, enrich = engine_frame(engine, request, data)
    twice = enrich(enrich(df, "ip", fresh), "ip", fresh, ranges=True)
    table = twice.toArrow() if engine == "spark" else pa.Table.from_pandas(twice.compute(), preserve_index=False)
    assert table.column_names == ["id", "ip", "as_asn", "as_description", "as_status", "as_range_first",
                                  "as_range_last"]
    assert table.num_rows == len(data[2])


@pytest.mark.parametrize(("change", "error", "message"), [
    pytest.param({"dataset": ("v4.tsv", "v6.tsv")}, TypeError,
                 "dataset must be a zevrin_routeowl.Dataset, not tuple", id="not-a-dataset"),
    pytest.param({"column": "address"}, KeyError, "enrich(): the frame has no column 'address'", id="no-such-column"),
])
@pytest.mark.parametrize("engine", ENGINES)
def test_bad_arguments_are_named_on_the_driver(request, data, fresh, engine, change, error, message):
    df, enrich = engine_frame(engine, request, data)
    with pytest.raises(error) as info:
        enrich(df, change.get("column", "ip"), change.get("dataset", fresh))
    assert info.value.args == (message,)


def readme_examples() -> list[str]:
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## At cluster scale\n", 1)[1].split("\n## ", 1)[0]
    return [block.split("```", 1)[0] for block in section.split("```python\n")[1:]]


@pytest.mark.parametrize(("index", "shown"), [
    pytest.param(0, ["|192.0.2.70   |64498 |EXAMPLE-CHARLIE Société Réseau Exemple|found    |",
                     "|10.0.0.1     |NULL  |NULL                                  |not_found|"], id="spark",
                 marks=pytest.mark.jvm),
    pytest.param(1, ["192.0.2.70", "not_found"], id="dask"),
])
def test_readme_examples_run(tmp_path, index, shown):
    out = run_child(readme_examples()[index], cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    printed = out.stdout.decode()
    assert all(line in printed for line in shown), printed
