"""Enrichment at cluster scale, in local mode: Spark against a maxminddb pandas_udf and a range join, Dask scaling.

bench/run.py runs it in a child process (the Cluster row of rows.py); by hand:
bench/.venv/bin/python bench/cluster.py bench/data /tmp/cluster.json --rows 10000000
The address files (parquet) are made once per dataset and row count, under DATA/cluster-ROWS/.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import sys
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

from measure import BENCH, say

FILES = 40  # address files, so that 1 to 8 workers get equal shares
SPARK_CORES = 8
SPARK_PASSES = 2
DASK_WORKERS = (1, 2, 4, 8)
V4_BUCKET = 1 << 40  # IPv4 buckets (a /16 each) lie above every IPv6 bucket (a /32 each)


def key_and_bucket(text: str) -> tuple[bytes, int]:
    """The address as 16 bytes (IPv4 mapped into ::ffff:0:0/96), which sort as the addresses do, and its bucket."""
    if ":" in text:
        packed = socket.inet_pton(socket.AF_INET6, text)
        return packed, int.from_bytes(packed[:4])
    packed = socket.inet_pton(socket.AF_INET, text)
    return b"\0" * 10 + b"\xff\xff" + packed, V4_BUCKET | int.from_bytes(packed[:2])


def write_inputs(data: Path, rows: int) -> Path:
    """DATA/cluster-ROWS: the random addresses repeated to `rows`, in FILES parquet files (ip, key, bucket), and
    ranges.parquet, every range once per bucket it touches (start, end, bucket, asn, description)."""
    from derive import dataset_ranges

    manifest = json.loads((data / "manifest.json").read_text())
    stamp = json.dumps([rows, FILES, manifest["files"]], sort_keys=True)
    out = data / f"cluster-{rows}"
    if (out / "stamp.json").exists() and (out / "stamp.json").read_text() == stamp:
        return out
    say(f"writing {rows:,} addresses in {FILES} parquet files and the ranges for the range join")
    out.mkdir(exist_ok=True)
    ips = (data / "addresses.txt").read_text().split()
    keys, buckets = zip(*map(key_and_bucket, ips))
    unique = pa.table({"ip": ips, "key": pa.array(keys, pa.binary(16)), "bucket": pa.array(buckets, pa.int64())})
    repeated = pa.concat_tables([unique] * -(-rows // len(ips))).slice(0, rows)
    per_file = -(-rows // FILES)
    for i in range(FILES):
        pq.write_table(repeated.slice(i * per_file, per_file), out / f"addresses-{i:02}.parquet")
    starts, ends, range_buckets, asns, descriptions = [], [], [], [], []
    for bits, _, start, end, asn, desc in dataset_ranges(data):
        if bits == 32:
            first, last = (0xFFFF << 32 | start), (0xFFFF << 32 | end)
            span = (V4_BUCKET | start >> 16, V4_BUCKET | end >> 16)
        else:
            first, last, span = start, end, (start >> 96, end >> 96)
        for bucket in range(span[0], span[1] + 1):
            starts.append(first.to_bytes(16))
            ends.append(last.to_bytes(16))
            range_buckets.append(bucket)
            asns.append(int(asn))
            descriptions.append(desc)
    pq.write_table(pa.table({"start": pa.array(starts, pa.binary(16)), "end": pa.array(ends, pa.binary(16)),
                             "bucket": pa.array(range_buckets, pa.int64()), "asn": pa.array(asns, pa.int64()),
                             "description": pa.array(descriptions, pa.binary())}), out / "ranges.parquet")
    (out / "stamp.json").write_text(stamp)
    return out


_readers: dict[str, object] = {}


def mmdb_answers(path: str, ips):
    """maxminddb's answers for a pandas Series of addresses, its reader opened once per worker process."""
    import maxminddb
    import pandas as pd

    reader = _readers.get(path)
    if reader is None:
        reader = _readers[path] = maxminddb.open_database(path, maxminddb.MODE_MMAP_EXT)
    asns, descriptions = [], []
    for ip in ips:
        found = reader.get(ip)
        asns.append(None if found is None else found["autonomous_system_number"])
        descriptions.append(None if found is None else found["autonomous_system_organization"])
    return pd.DataFrame({"asn": pd.array(asns, "Int64"), "description": descriptions})


def scheduler_tasks(dask_scheduler) -> int:
    return len(dask_scheduler.tasks)


def timed(job) -> tuple[float, list]:
    start = time.perf_counter()
    result = job()
    return time.perf_counter() - start, result


def spark_figures(data: Path, inputs: Path, rows: int, cores: int) -> dict:
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F
    from pyspark.sql.functions import pandas_udf

    from zevrin_routeowl import Dataset
    from zevrin_routeowl import spark as owl_spark
    from zevrin_routeowl.dataset import process_loads

    os.environ.update(PYSPARK_PYTHON=sys.executable, PYTHONSAFEPATH="1", PYTHONPATH=str(BENCH))
    spark = (SparkSession.builder.master(f"local[{cores}]").appName("routeowl-bench")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.memory", "6g").config("spark.sql.files.maxPartitionBytes", str(4 << 20))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    dataset = Dataset(data / "v4.tsv", data / "v6.tsv")
    addresses = spark.read.parquet(str(inputs / "addresses-*.parquet"))
    ranges = spark.read.parquet(str(inputs / "ranges.parquet"))
    mmdb = str(data / "ranges.mmdb")

    def ours(df):
        out = owl_spark.enrich(df.select("ip"), "ip", dataset, strict=True)
        return out.agg(F.count("as_asn"), F.sum(F.length("as_description"))).collect()

    @pandas_udf("asn long, description string")
    def maxminddb_lookup(ips):
        import cluster

        return cluster.mmdb_answers(mmdb, ips)

    def with_maxminddb(df):
        out = df.select(maxminddb_lookup("ip").alias("as"))
        return out.agg(F.count("as.asn"), F.sum(F.length("as.description"))).collect()

    def range_join(df):
        on = (df.bucket == ranges.bucket) & (df.key >= ranges.start) & (df.key <= ranges.end)
        out = df.join(F.broadcast(ranges), on, "left").select(df.ip, ranges.asn, ranges.description)
        return out.agg(F.count("asn"), F.sum(F.length("description"))).collect()

    figures = {"cores": cores, "partitions": addresses.rdd.getNumPartitions()}
    sample = spark.read.parquet(str(inputs / "addresses-00.parquet"))
    for name, job in (("routeowl", ours), ("maxminddb", with_maxminddb), ("range_join", range_join)):
        job(sample)  # starts the workers, loads what each needs, warms the JVM
        say(f"spark local[{cores}]: {name} over {rows:,} rows, best of {SPARK_PASSES}")
        seconds, result = min(timed(lambda: job(addresses)) for _ in range(SPARK_PASSES))
        figures[name] = {"seconds": seconds, "rows_per_second": rows / seconds, "answered": result[0][0]}

    def probe(batches):
        from zevrin_routeowl.dataset import process_loads

        for _ in batches:
            yield pa.RecordBatch.from_pydict({"pid": [os.getpid()], "loads": [process_loads(dataset)]})

    probed = spark.range(0, 8 * cores, 1, 8 * cores).mapInArrow(probe, "pid long, loads long").collect()
    figures["routeowl"]["loads_per_worker"] = sorted({r.pid: r.loads for r in probed if r.loads}.values())
    figures["driver_loads"] = process_loads()
    spark.stop()
    return figures


def dask_figures(data: Path, inputs: Path, rows: int) -> dict:
    import dask.dataframe as dd
    from dask.distributed import Client, LocalCluster

    from zevrin_routeowl import Dataset
    from zevrin_routeowl import dask as owl_dask
    from zevrin_routeowl.dataset import process_loads

    dataset = Dataset(data / "v4.tsv", data / "v6.tsv")
    runs = []
    for workers in DASK_WORKERS:
        with (LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cl,
              Client(cl) as client):
            ddf = dd.read_parquet(str(inputs / "addresses-*.parquet"), columns=["ip"])
            out = owl_dask.enrich(ddf, "ip", dataset, strict=True)
            say(f"dask, {workers} worker process(es): {rows:,} rows, cold then warm")
            # Cold: the workers import pandas, pyarrow and routeowl and load the tables within the job.
            cold, _ = timed(lambda: out["as_asn"].count().compute())
            # The scheduler forgets a job's results a moment after it ends; until then the same graph would be
            # answered from them, so the warm job waits for it to hold no task.
            while client.run_on_scheduler(scheduler_tasks):
                time.sleep(0.05)
            seconds, answered = timed(lambda: out["as_asn"].count().compute())
            loads = client.run(process_loads, dataset)
        runs.append({"workers": workers, "seconds": seconds, "rows_per_second": rows / seconds, "cold_seconds": cold,
                     "answered": int(answered), "loads_per_worker": sorted(loads.values())})
    return {"runs": runs, "partitions": FILES}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", type=Path, help="the dataset directory (with ranges.mmdb)")
    parser.add_argument("result", type=Path, help="the JSON file to write")
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--cores", type=int, default=min(SPARK_CORES, os.cpu_count() or 1))
    args = parser.parse_args(argv)
    data = args.data.resolve()
    inputs = write_inputs(data, args.rows)
    figures = {"rows": args.rows, "files": FILES, "spark": spark_figures(data, inputs, args.rows, args.cores),
               "dask": dask_figures(data, inputs, args.rows)}
    args.result.write_text(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
