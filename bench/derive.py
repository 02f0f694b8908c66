"""The data every system loads: the generated dataset, and the files derived from its ranges for the peers.

Everything is cached in the data directory and made again only when the dataset changes. ranges.mmdb is
written in a child process, `python bench/derive.py mmdb DIR`, since mmdb-writer is slow and memory-hungry.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import make_dataset
from measure import last_line, python, say

DERIVED_VERSION = 1
# The distribution and module of the writer that only prepares maxminddb's file.
MMDB_WRITER = ("mmdb-writer", "mmdb_writer")


def cidrs(start: int, end: int, bits: int):
    """The fewest prefixes (value, length) that cover start..end exactly."""
    while start <= end:
        k = min((start & -start).bit_length() - 1 if start else bits, (end - start + 1).bit_length() - 1)
        yield start, bits - k
        start += 1 << k


def dataset_ranges(data: Path):
    """(bits, family, start, end, AS number, description) per line of both dataset files."""
    for bits, family, path in ((32, socket.AF_INET, data / "v4.tsv"), (128, socket.AF_INET6, data / "v6.tsv")):
        with open(path, "rb") as f:
            for line in f:
                fields = line.rstrip(b"\n").split(b"\t")
                start = int.from_bytes(socket.inet_pton(family, fields[0].decode()))
                end = int.from_bytes(socket.inet_pton(family, fields[1].decode()))
                yield bits, family, start, end, fields[2], fields[4]


def write_prefix_files(data: Path) -> dict:
    """prefixes.tsv (prefix, AS number, description) and pyasn's ipasn.dat (prefix, AS number)."""
    counts = {4: 0, 6: 0}
    with open(data / "prefixes.tsv", "wb") as out:
        for bits, family, start, end, asn, desc in dataset_ranges(data):
            for value, length in cidrs(start, end, bits):
                text = socket.inet_ntop(family, value.to_bytes(bits // 8))
                out.write(b"%s/%d\t%s\t%s\n" % (text.encode(), length, asn, desc))
                counts[4 if bits == 32 else 6] += 1
    with open(data / "prefixes.tsv", "rb") as f, open(data / "ipasn.dat", "wb") as out:
        out.write(b"; IP-ASN32-DAT file\n; Original source: routeowl bench/make_dataset.py\n; \n")
        for line in f:
            prefix, asn, _ = line.split(b"\t", 2)
            # pyasn's format cannot hold AS 0, the "Not routed" ranges: they stay out, as in its own files.
            if asn != b"0":
                out.write(b"%s\t%s\n" % (prefix, asn))
    return counts


def build_mmdb(data: Path) -> None:
    """ranges.mmdb with one record per AS, written by mmdb-writer from the same ranges."""
    from mmdb_writer import MMDBWriter, MmdbU32
    from netaddr import IPNetwork, IPSet

    writer = MMDBWriter(ip_version=6, ipv4_compatible=True, database_type="routeowl-bench-ASN",
                        description="routeowl benchmark ranges")
    records = {}
    for bits, _, start, end, asn, desc in dataset_ranges(data):
        record = records.get((asn, desc))
        if record is None:
            record = records[asn, desc] = {"autonomous_system_number": MmdbU32(int(asn)),
                                           "autonomous_system_organization": desc.decode()}
        version = 4 if bits == 32 else 6
        writer.insert_network(IPSet(IPNetwork((v, n), version=version) for v, n in cidrs(start, end, bits)), record)
    writer.to_db_file(str(data / "ranges.mmdb.tmp"))
    os.replace(data / "ranges.mmdb.tmp", data / "ranges.mmdb")


def dataset(data: Path, scale: float, lookups: int) -> dict:
    """The manifest of the dataset in data, generated first unless it is there, complete and of these settings."""
    manifest_path = data / "manifest.json"
    want = {"generator_version": make_dataset.GENERATOR_VERSION, "seed": make_dataset.DEFAULT_SEED,
            "scale": scale, "lookups": lookups}
    if manifest_path.exists():
        manifest = json.loads(manifest_path.read_text())
        if (all(manifest.get(k) == v for k, v in want.items())
                and all((data / n).exists() and make_dataset.sha256(data / n) == h
                        for n, h in manifest["files"].items())):
            return manifest
    say(f"generating the dataset in {data}")
    started = time.monotonic()
    manifest = make_dataset.generate(data, scale, make_dataset.DEFAULT_SEED, lookups)
    say(f"dataset written in {time.monotonic() - started:.1f} s")
    return manifest


def derived(data: Path, manifest: dict) -> dict:
    """Writes what is missing of the peers' files; returns the prefix counts and, by file, why one is missing."""
    stamp_path = data / "derived.json"
    key = {"version": DERIVED_VERSION, "v4": manifest["files"]["v4.tsv"], "v6": manifest["files"]["v6.tsv"]}
    stamp = json.loads(stamp_path.read_text()) if stamp_path.exists() else {}
    if stamp.get("key") != key or not (data / "prefixes.tsv").exists() or not (data / "ipasn.dat").exists():
        say("splitting the ranges into prefixes for the prefix-based peers")
        stamp = {"key": key, "prefixes": write_prefix_files(data)}
        (data / "ranges.mmdb").unlink(missing_ok=True)
        stamp_path.write_text(json.dumps(stamp))
    unavailable = {}
    if not (data / "ranges.mmdb").exists():
        if importlib.util.find_spec(MMDB_WRITER[1]) is None:
            unavailable["ranges.mmdb"] = f"{MMDB_WRITER[0]} is not installed, so no .mmdb file could be written"
        else:
            say("writing ranges.mmdb with mmdb-writer (pure Python: about a minute and a half, done once)")
            started = time.monotonic()
            done = python("derive.py", "mmdb", str(data), stdout=subprocess.DEVNULL)
            if done.returncode != 0:
                unavailable["ranges.mmdb"] = "mmdb-writer failed: " + last_line(done.stderr)
            else:
                say(f"ranges.mmdb written in {time.monotonic() - started:.0f} s")
    return {"prefixes": stamp.get("prefixes"), "unavailable": unavailable}


def file_bytes(data: Path) -> dict[str, int]:
    return {n: (data / n).stat().st_size for n in ("v4.tsv", "v6.tsv", "ipasn.dat", "ranges.mmdb")
            if (data / n).exists()}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", choices=["mmdb"], help="the derived file to write")
    parser.add_argument("data", type=Path, help="the dataset directory")
    args = parser.parse_args(argv)
    build_mmdb(args.data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
