"""How long routeowl convert takes on a full-size range CSV pair, against the time RouteOwl takes to load the result.

Run from the repository root, after scripts/bootstrap:

    .venv/bin/python bench/convert_speed.py [--repeat 5] [--prefixes] [--keep DIR] [--json FILE]

It writes a deterministic pair of CSVs in the shape of the public ones (412,000 IPv4 and 103,000 IPv6
ranges, a tenth of the organisations quoted, gaps between many ranges), then times, each as the best
of --repeat runs in fresh processes:
  - the command line, `routeowl convert --from csv ...`, start to exit;
  - the same conversion as a convert() call, in a process that has imported the package already;
  - constructing RouteOwl on the converted pair (the load the target is measured against);
and prints each with its ratio to the load. --prefixes adds one run of `routeowl convert --from
prefixes` on a routing-table-sized prefix list (1,000,000 IPv4 and 200,000 IPv6 prefixes, nested).
"""

from __future__ import annotations

import argparse
import json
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
from zevrin_routeowl.conversion import convert
start = time.perf_counter()
convert(sys.argv[1:3], source="csv", ipv4_out=sys.argv[3], ipv6_out=sys.argv[4])
print(time.perf_counter() - start)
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


def write_prefixes(path: Path, rng: random.Random) -> None:
    """A prefix list as pyasn writes it: /8 to /24 (IPv4) and /19 to /48 (IPv6) blocks, many inside others."""
    lines = ["; IP-ASN32-DAT file\n; Original source:\tgenerated\n"]
    for af, width, count, shortest, longest, base in (
        (socket.AF_INET, 32, 1_000_000, 8, 24, 1 << 24), (socket.AF_INET6, 128, 200_000, 19, 48, 0x2001 << 112)
    ):
        address = base
        for _ in range(count):
            length = rng.randint(shortest, longest) if rng.random() < 0.1 else longest
            size = 1 << (width - length)
            network = (address + rng.randrange(1 << 20) * (1 << (width - longest))) & ~(size - 1)
            text = socket.inet_ntop(af, network.to_bytes(width // 8))
            lines.append(f"{text}/{length}\t{rng.randrange(1, 400_000)}\n")
            address += 1 << (width - longest)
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
    parser.add_argument("--prefixes", action="store_true", help="also time a routing-table-sized prefix list")
    parser.add_argument("--keep", type=Path, help="write the inputs and outputs here instead of a temporary directory")
    parser.add_argument("--json", type=Path, help="also write the figures to this file (as bench/run.py does)")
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
        figures = [("routeowl convert --from csv", best(cli, args.repeat)), ("convert() call", best(call, args.repeat))]
        load = best([*py, "-c", LOAD, str(v4_out), str(v6_out)], args.repeat, from_stderr=True)
        lines = sum(1 for _ in v4_out.open("rb")) + sum(1 for _ in v6_out.open("rb"))
        if args.prefixes:
            prefixes = work / "ipasn.dat"
            write_prefixes(prefixes, rng)
            command = [*cli[:6], "prefixes", *cli[7:11], str(prefixes)]
            figures.append(("routeowl convert --from prefixes", best(command, 1)))
    if args.json:
        args.json.write_text(json.dumps({"ipv4_ranges": V4_RANGES, "ipv6_ranges": V6_RANGES, "lines": lines,
                                         "repeat": args.repeat, "load_seconds": load, "figures": figures}))
    print(f"input: {V4_RANGES:,} IPv4 + {V6_RANGES:,} IPv6 ranges; output: {lines:,} lines; best of {args.repeat}")
    print(f"{'RouteOwl load of the output':32s} {load * 1000:8.1f} ms")
    for name, seconds in figures:
        print(f"{name:32s} {seconds * 1000:8.1f} ms  {seconds / load:5.1f}x the load")
    return 0


if __name__ == "__main__":
    sys.exit(main())
