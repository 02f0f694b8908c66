"""How long routeowl convert takes on a full-size range CSV pair, against the time RouteOwl takes to load the result.

Run from the repository root, after scripts/bootstrap (numpy, for the fast path, comes with the test extra):

    .venv/bin/python bench/convert_speed.py [--repeat 5] [--keep DIR]

It writes a deterministic pair of CSVs in the shape of the public ones (412,000 IPv4 and 103,000 IPv6
ranges, a tenth of the organisations quoted, gaps between many ranges), then times, each as the best
of --repeat runs in fresh processes:
  - the command line, `routeowl convert --from csv ...`, start to exit, with numpy and with --no-numpy;
  - the same conversion as a convert() call inside a process that has already imported everything;
  - constructing RouteOwl on the converted pair (the load the target is measured against);
and prints each with its ratio to the load.
"""

from __future__ import annotations

import argparse
import random
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

V4_RANGES, V6_RANGES = 412_000, 103_000
SEED = 20240613

CONVERT_CALL = """
import sys, time
from zevrin_routeowl.convert import convert
import numpy  # imported before the clock starts, as in a service that converts more than once
start = time.perf_counter()
done = convert(sys.argv[1:3], source="csv", ipv4_out=sys.argv[3], ipv6_out=sys.argv[4], accelerate=sys.argv[5] == "1")
print(time.perf_counter() - start, done.accelerated)
"""

LOAD = """
import sys, time
from zevrin_routeowl import RouteOwl, report_to
start = time.perf_counter()
with report_to(None):
    RouteOwl(sys.argv[1], sys.argv[2])
print(time.perf_counter() - start, file=sys.stderr)
"""


def write_csv(path: Path, count: int, v6: bool, rng: random.Random) -> None:
    af, width = (socket.AF_INET6, 16) if v6 else (socket.AF_INET, 4)
    unit = 1 << 80 if v6 else 1  # IPv6 ranges in /48 units, IPv4 in single addresses
    address = (0x2001 << 112) if v6 else 1 << 24
    lines = []
    for _ in range(count):
        if rng.random() < 0.4:
            address += rng.choice((256, 1024, 4096)) * unit
        size = rng.choice((256, 256, 512, 1024, 2048, 4096)) * unit
        asn = rng.randrange(1, 400_000)
        name = f"NET-{asn}"
        organisation = f'"{name} Networks, Inc."' if rng.random() < 0.1 else f"{name} Networks"
        first, last = address, address + size - 1
        lines.append(
            f"{socket.inet_ntop(af, first.to_bytes(width))},{socket.inet_ntop(af, last.to_bytes(width))},"
            f"{asn},{organisation}\n"
        )
        address += size
    path.write_text("".join(lines))


def best(command: list[str], repeat: int, *, from_stderr: bool = False) -> float:
    """The least of repeat wall times: of the whole process, or the figure it prints."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = subprocess.run(command, capture_output=True, text=True, check=True)
        elapsed = time.perf_counter() - start
        if from_stderr:
            elapsed = float(out.stderr.split()[0])
        elif "-c" in command:
            elapsed = float(out.stdout.split()[0])
        times.append(elapsed)
    return min(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs of each measurement (default: 5)")
    parser.add_argument("--keep", type=Path, help="write the inputs and outputs here instead of a temporary directory")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        work = args.keep or Path(temporary)
        work.mkdir(parents=True, exist_ok=True)
        rng = random.Random(SEED)
        v4_csv, v6_csv = work / "asn-ipv4.csv", work / "asn-ipv6.csv"
        write_csv(v4_csv, V4_RANGES, False, rng)
        write_csv(v6_csv, V6_RANGES, True, rng)
        v4_out, v6_out = work / "routeowl-v4.tsv", work / "routeowl-v6.tsv"
        py = sys.executable, "-P"  # -P: the installed package, not the source tree
        cli = [*py, "-m", "zevrin_routeowl", "convert", "--from", "csv", "--ipv4-out", str(v4_out),
               "--ipv6-out", str(v6_out), str(v4_csv), str(v6_csv)]
        call = [*py, "-c", CONVERT_CALL, str(v4_csv), str(v6_csv), str(v4_out), str(v6_out)]
        figures = [
            ("routeowl convert (numpy)", best(cli, args.repeat)),
            ("routeowl convert --no-numpy", best([*cli[:5], "--no-numpy", *cli[5:]], args.repeat)),
            ("convert() call, numpy", best([*call, "1"], args.repeat)),
            ("convert() call, pure Python", best([*call, "0"], args.repeat)),
        ]
        load = best([*py, "-c", LOAD, str(v4_out), str(v6_out)], args.repeat, from_stderr=True)
        lines = sum(1 for _ in v4_out.open("rb")) + sum(1 for _ in v6_out.open("rb"))
    print(f"input: {V4_RANGES:,} IPv4 + {V6_RANGES:,} IPv6 ranges; output: {lines:,} lines; best of {args.repeat}")
    print(f"{'RouteOwl load of the output':32s} {load * 1000:8.1f} ms")
    for name, seconds in figures:
        print(f"{name:32s} {seconds * 1000:8.1f} ms  {seconds / load:5.1f}x the load")
    return 0


if __name__ == "__main__":
    sys.exit(main())
