"""Measures routeowl and the libraries users pick today side by side on one generated dataset; writes bench/results/."""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from pathlib import Path

import derive
import machine
import make_dataset
import report
import rows
from measure import BENCH, say
from systems import SYSTEMS


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data", type=Path, default=BENCH / "data", help="dataset directory (default bench/data)")
    parser.add_argument("--out", type=Path, default=BENCH / "results", help="results directory (default bench/results)")
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full-size dataset, for trial runs")
    parser.add_argument("--lookups", type=int, default=make_dataset.DEFAULT_LOOKUPS)
    parser.add_argument("--systems", default=",".join(SYSTEMS), help="comma-separated subset to run")
    args = parser.parse_args(argv)
    chosen = [n.strip() for n in args.systems.split(",") if n.strip()]
    unknown = sorted(set(chosen) - set(SYSTEMS))
    if unknown:
        parser.error(f"unknown systems: {', '.join(unknown)} (known: {', '.join(SYSTEMS)})")
    if "routeowl" not in chosen:
        parser.error("routeowl is the reference for every comparison; keep it in --systems")
    if importlib.util.find_spec("zevrin_routeowl") is None:
        parser.error(f"zevrin_routeowl is not installed for {sys.executable}; run bench/setup and use "
                     "bench/.venv/bin/python")

    started = time.monotonic()
    load_at_start = machine.load_average()
    stale = machine.stale_build()
    if stale:
        say(f"warning: {stale} changed after the installed routeowl was built; rerun bench/setup to measure it")
    data = args.data.resolve()
    manifest = derive.dataset(data, args.scale, args.lookups)
    derived = derive.derived(data, manifest)
    failures = machine.install_status()

    results = {}
    for name in chosen:
        system = SYSTEMS[name]
        row = {"label": system.label, "takes": system.takes, "version": machine.version_of(system.distribution)}
        missing = [derived["unavailable"][f] for f in system.needs if f in derived["unavailable"]]
        if system.module and importlib.util.find_spec(system.module) is None:
            reason = failures.get((system.distribution or "").lower(), "not importable in this environment")
            row["error"] = f"not installed ({reason})"
        elif missing:
            row["error"] = missing[0]
        else:
            say(f"measuring {system.label}")
            try:
                row.update(rows.measure_system(system, data, manifest))
            except RuntimeError as error:
                if name == "routeowl":
                    raise SystemExit(f"bench: routeowl could not be measured: {error}")
                row["error"] = str(error)
        results[name] = row
    if "error" in results["routeowl"]:
        raise SystemExit(f"bench: routeowl could not be measured: {results['routeowl']['error']}")

    figures = {
        "dataset": {k: v for k, v in manifest.items() if k != "files"},
        "prefixes": derived["prefixes"],
        "file_bytes": derive.file_bytes(data),
        "systems": results,
        "stale_build": stale,
        "mmdb_writer": machine.version_of(derive.MMDB_WRITER[0]),
    }
    for row in rows.ROWS:
        figures.update(row.measure(figures, data))
    figures = {"machine": {**machine.machine_info(), "load_average_start": load_at_start}, **figures,
               "seconds": round(time.monotonic() - started)}
    figures["targets"] = [t for row in rows.ROWS for t in row.targets(figures)]

    report.write(figures, args.out)
    report.print_summary(figures)
    say(f"done in {figures['seconds']} s; wrote {args.out / 'latest.md'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
