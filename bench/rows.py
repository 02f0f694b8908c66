"""The rows of the results: what each one measures, the table it adds to latest.md and the targets it checks.

A row measures in one or both of two ways. child(system, data) runs in `runs` fresh processes for every system
(or those named in `only`) through bench/child.py, and combine() turns those runs into figures of that system.
measure(report, data) runs once in the bench process, after all systems, and returns figures of the whole run.
section(report) is the row's part of latest.md and targets(report) its lines of the Targets table. ROWS is the
order of all of these.
"""

from __future__ import annotations

import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import make_dataset
from measure import (JSON_OUT, MIB, PASSES, guarded_pass, in_child, last_line, lookup_gaps, passes_ns, plain_pass,
                     pss_kib, read_lines, say, script_figures, status_kib)
from systems import NOT_KEPT, REJECTED, System

LOAD_RUNS = 3
WORKERS = 8


def table(header: list[str], rows: list[list], numeric: bool = True) -> str:
    """A Markdown table; the first column is left-aligned, the others right-aligned when numeric."""
    rule = ["---"] + ["---:" if numeric else "---"] * (len(header) - 1)
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(rule) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def per_system(report: dict, header: list[str], has: str, cells, shown: tuple[str, ...] = ()) -> str:
    """A table of a line per system: its label and `shown` fields, then cells(name, row) where its figures
    include `has`, else why it has none."""
    rows = []
    for name, row in report["systems"].items():
        first = [row["label"], *(row[k] for k in shown)]
        rest = cells(name, row) if has in row else [row.get("error", "-")] + ["-"] * (len(header) - len(first) - 1)
        rows.append(first + rest)
    return table(header, rows)


def ns(value) -> str:
    return "-" if value is None else f"{value:,.0f}"


def target(text: str, measured: str, ratio: str, bound: str, met: bool) -> dict:
    """One line of the Targets table."""
    return {"target": text, "measured": measured, "ratio": ratio, "bound": bound, "met": met}


class Row:
    name = ""  # the row's name on bench/child.py's command line
    runs = 0  # fresh processes per system; 0: the row has no child
    only: tuple[str, ...] = ()  # the systems its child measures, by name; empty: all of them
    pinned = True  # its child runs on one CPU; a row that measures work spread over threads is not pinned

    def child(self, system: System, data: Path) -> dict:
        raise NotImplementedError

    def combine(self, system: System, runs: list[dict], dataset: dict) -> dict:
        return runs[0]

    def measure(self, report: dict, data: Path) -> dict:
        return {}

    def section(self, report: dict) -> str:
        return ""

    def targets(self, report: dict) -> list[dict]:
        return []


def classify(lookup, answer, xs) -> dict:
    """How a system answers a set: with an AS, with its not-found form, or by rejecting the text."""
    counts = {"answered": 0, "not found": 0, REJECTED: 0}
    for x in xs:
        try:
            asn = answer(lookup(x))[0]
        except ValueError:
            asn = REJECTED
        counts[REJECTED if asn == REJECTED else "answered" if asn is not None else "not found"] += 1
    return counts


class Lookups(Row):
    """ns per lookup over each address set, and the answers and miss classes that Exactness compares.

    All of it comes from one process, so its RSS after all the lookups (shown by Load and memory) covers them all.
    """

    name, runs = "lookups", 1

    def child(self, system: System, data: Path) -> dict:
        random_set = system.native(read_lines(data / "addresses.txt"))
        hot_set = system.native(read_lines(data / "hot.txt")) * (len(random_set) // make_dataset.HOT_ADDRESSES)
        missing = system.native(read_lines(data / "notfound.txt"))
        bad = system.native(read_lines(data / "unparsable.txt"))
        check = [line.split(b"\t") for line in read_lines(data / "check.tsv")]
        check_set = system.native([address for address, _ in check])
        gc.collect()
        before = status_kib("VmRSS")
        lookup, answer = system.load(data)

        answers = []
        for x in check_set:
            asn, desc = answer(lookup(x))
            answers.append([asn, desc.decode("utf-8", "backslashreplace") if isinstance(desc, bytes) else desc])
        out = {
            "answers": answers,
            "expected_asn": [int(asn) for _, asn in check],
            "notfound_classes": classify(lookup, answer, missing),
            "unparsable_classes": classify(lookup, answer, bad),
            "random_count": len(random_set),
            "miss_count": len(missing),
        }
        for key, run, f, xs in (("random", plain_pass, lookup, random_set), ("hot", plain_pass, lookup, hot_set),
                                ("notfound", plain_pass, lookup, missing), ("unparsable", guarded_pass, lookup, bad),
                                ("floor", plain_pass, len, random_set)):
            out[key + "_passes_ns"] = passes = passes_ns(run, f, xs)
            out[key + "_ns"] = min(passes)
        out["rss_after_lookups_kib"] = status_kib("VmRSS") - before
        return out

    def section(self, report: dict) -> str:
        return ("\n## Lookup time (ns per call, best of 3 passes of a plain `for` loop)\n\n"
                + per_system(report, ["System", "Version", "Input", "Random", "Hot", "Not found", "Unparsable",
                                      "Loop floor (len)"], "random_ns",
                             lambda _, row: [ns(row[k + "_ns"]) for k in ("random", "hot", "notfound", "unparsable",
                                                                          "floor")],
                             shown=("version", "takes"))
                + "\nThe loop floor is `len(x)` over the same inputs in the same loop. The unparsable loop wraps each "
                "call in `try`/`except Exception`, as a caller of a raising peer must; routeowl returns an error "
                "tuple and raises nothing.\n")

    # ns per call, set on the machine the bench runs on (an Intel Xeon VM, 16 cores); other machines move them.
    BOUNDS_NS = (("random_ns", "Random lookup", 450), ("hot_ns", "Hot lookup (1,000 addresses repeated)", 170),
                 ("notfound_ns", "Not-found address", 120), ("unparsable_ns", "Unparsable address", 200))

    def targets(self, report: dict) -> list[dict]:
        owl = report["systems"]["routeowl"]
        floor = owl["floor_ns"]
        return [target(f"{what} at most {bound} ns", f"{owl[key]:.0f} ns (loop floor {floor:.0f} ns)",
                       f"{owl[key] / bound:.2f}x the bound", f"<= {bound} ns", owl[key] <= bound)
                for key, what, bound in self.BOUNDS_NS]


def best_call_ns(f, xs) -> float:
    """ns per address of the best of PASSES calls of f over all of xs; each result is kept until it is timed."""
    best = None
    for _ in range(PASSES):
        gc.collect()
        start = time.perf_counter_ns()
        result = f(xs)
        elapsed = time.perf_counter_ns() - start
        del result
        best = elapsed if best is None else min(best, elapsed)
    return best / len(xs)


def peak_extra_bytes(f, xs) -> tuple[float, int]:
    """Peak RSS that f(xs) takes beyond the output it returns (its nbytes), per address; and that output size."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f_refs:
        f_refs.write("5")  # resets VmHWM to the current RSS
    before = status_kib("VmRSS")
    result = f(xs)
    peak = status_kib("VmHWM")
    output = result.nbytes
    del result
    return ((peak - before) * 1024 - output) / len(xs), output


class BulkLookups(Row):
    """lookup_many and lookup_arrow over the random and hot sets, against a loop of lookup over the same list."""

    name, runs, only = "bulk", 1, ("routeowl",)

    def child(self, system: System, data: Path) -> dict:
        import pyarrow

        random_set = read_lines(data / "addresses.txt")
        hot_set = read_lines(data / "hot.txt") * (len(random_set) // make_dataset.HOT_ADDRESSES)
        arrays = {key: pyarrow.array(xs, pyarrow.binary()).cast(pyarrow.string())
                  for key, xs in (("random", random_set), ("hot", hot_set))}
        lookup, _ = system.load(data)
        owl = lookup.__self__
        # First, while no freed memory of an earlier call lies resident for this one to reuse.
        out = dict(zip(("arrow_extra_bytes", "arrow_output_bytes"), peak_extra_bytes(owl.lookup_arrow,
                                                                                     arrays["random"])))
        for key, xs in (("random", random_set), ("hot", hot_set)):
            out[f"many_{key}_ns"] = best_call_ns(owl.lookup_many, xs)
            out[f"loop_{key}_ns"] = min(passes_ns(plain_pass, lookup, xs))
            out[f"arrow_{key}_ns"] = best_call_ns(owl.lookup_arrow, arrays[key])
        return out

    def section(self, report: dict) -> str:
        owl = report["systems"]["routeowl"]
        rows = [[what, ns(owl[f"{kind}_random_ns"]), ns(owl[f"{kind}_hot_ns"])]
                for what, kind in (("loop of `lookup` over a list of bytes", "loop"),
                                   ("`lookup_many` of the same list", "many"),
                                   ("`lookup_arrow` of a pyarrow string array", "arrow"))]
        ratios = [f"{owl[f'loop_{k}_ns'] / owl[f'many_{k}_ns']:.1f}x" for k in ("random", "hot")]
        return ("\n## Bulk lookups (ns per address, best of 3 calls over 1,000,000 addresses)\n\n"
                + table(["Call", "Random", "Hot"], rows)
                + f"\n`lookup_many` against the loop: {ratios[0]} faster on random addresses, {ratios[1]} on hot "
                f"ones. The Arrow call's peak memory beyond its output "
                f"({owl['arrow_output_bytes'] / MIB:.1f} MiB for the random set): "
                f"{owl['arrow_extra_bytes']:.1f} bytes per address (VmHWM after the call, reset before it).\n")

    def targets(self, report: dict) -> list[dict]:
        owl = report["systems"]["routeowl"]
        out = []
        for key, call, bound in (("many_random_ns", "lookup_many random", 250), ("many_hot_ns", "lookup_many hot", 80),
                                 ("arrow_random_ns", "lookup_arrow random", 120),
                                 ("arrow_hot_ns", "lookup_arrow hot", 40)):
            out.append(target(f"{call} at most {bound} ns per address", f"{owl[key]:.0f} ns", "-", f"<= {bound} ns",
                              owl[key] <= bound))
        ratio = owl["loop_random_ns"] / owl["many_random_ns"]
        out.append(target("lookup_many at least 3x faster per address than a loop of lookup (random)",
                          f"{owl['many_random_ns']:.0f} ns vs {owl['loop_random_ns']:.0f} ns", f"{ratio:.2f}x faster",
                          ">= 3x", ratio >= 3))
        extra = owl["arrow_extra_bytes"]
        out.append(target("lookup_arrow peak memory at most 24 bytes per address beyond the output",
                          f"{extra:.1f} B/address", "-", "<= 24 B", extra <= 24))
        return out


class Enrich(Row):
    """A 1M-row pandas frame enriched with AS number and description: enrich() against maxminddb in a loop."""

    name, runs, only = "enrich", 1, ("routeowl", "maxminddb")

    def child(self, system: System, data: Path) -> dict:
        import pandas

        frame = pandas.DataFrame({"ip": [x.decode() for x in read_lines(data / "addresses.txt")]})
        lookup, _ = system.load(data)
        if system.name == "routeowl":
            import zevrin_routeowl

            def enrich(f):
                return zevrin_routeowl.enrich(f, "ip", owl=lookup.__self__)
        else:
            def enrich(f):
                records = [lookup(ip) for ip in f["ip"]]
                return f.assign(
                    as_asn=pandas.array([r and r["autonomous_system_number"] for r in records], dtype="UInt32"),
                    as_description=[r and r["autonomous_system_organization"] for r in records])

        best = None
        for _ in range(PASSES):
            gc.collect()
            start = time.perf_counter_ns()
            enrich(frame)
            elapsed = time.perf_counter_ns() - start
            best = elapsed if best is None else min(best, elapsed)
        return {"enrich_seconds": best / 1e9, "enrich_rows": len(frame)}

    def section(self, report: dict) -> str:
        return ("\n## Enriching a pandas frame (1,000,000 rows, best of 3)\n\n"
                + per_system(report, ["System", "Seconds", "ns per row"], "enrich_seconds",
                             lambda _, row: [f"{row['enrich_seconds']:.3f}",
                                             ns(row["enrich_seconds"] * 1e9 / row["enrich_rows"])])
                + "\nrouteowl: `zevrin_routeowl.enrich(frame, \"ip\")`, which adds as_asn, as_description and "
                "as_status as Arrow-backed columns. maxminddb: `reader.get` for each address, then the AS number "
                "and organisation as two new columns.\n")

    def targets(self, report: dict) -> list[dict]:
        systems = report["systems"]
        text = "enrich on a 1M-row pandas frame at least 10x faster than maxminddb's reader in a loop"
        peer = systems.get("maxminddb", {})
        if "enrich_seconds" not in peer:
            return [target(text, "maxminddb could not be measured", "-", ">= 10x", False)]
        ours, theirs = systems["routeowl"]["enrich_seconds"], peer["enrich_seconds"]
        return [target(text, f"{ours:.2f} s vs {theirs:.2f} s", f"{theirs / ours:.1f}x faster", ">= 10x",
                       theirs / ours >= 10)]


def green_report(v4: int, v6: int) -> bytes:
    """The load report routeowl writes to file descriptor 1 after loading v4 and v6 entries."""
    esc = b"\x1b"
    return (esc + b"[32m" + esc + b"[1mrangedex: init(): ipv4 and ipv6 file loaded\n"
            b"rangedex: init(): ipv4 size: " + esc + b"[4m" + str(v4).encode() + esc + b"[0m\n"
            + esc + b"[32m" + esc + b"[1mrangedex: init(): ipv6 size: " + esc + b"[4m" + str(v6).encode()
            + esc + b"[0m\n")


def read_baseline_ms(data: Path) -> float:
    """Best of a few reads of both dataset files into memory, page cache warm."""
    best = None
    for _ in range(5):
        start = time.perf_counter_ns()
        for name in ("v4.tsv", "v6.tsv"):
            with open(data / name, "rb") as f:
                f.read()
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e6


class LoadAndMemory(Row):
    """Load time and RSS growth from fresh processes that load nothing else, against reading the files.

    Not pinned: routeowl reads the files on several threads.
    """

    name, runs, pinned = "load", LOAD_RUNS, False

    def child(self, system: System, data: Path) -> dict:
        gc.collect()
        before = status_kib("VmRSS")
        start = time.perf_counter_ns()
        loaded = system.load(data)  # held until the RSS is read
        elapsed = time.perf_counter_ns() - start
        gc.collect()
        out = {"load_ms": elapsed / 1e6, "rss_growth_kib": status_kib("VmRSS") - before}
        if system.name == "routeowl":
            out["report"] = system.report.decode("utf-8", "replace")
        return out

    def combine(self, system: System, runs: list[dict], dataset: dict) -> dict:
        out = {
            "load_ms": min(run["load_ms"] for run in runs),
            "load_ms_all": [run["load_ms"] for run in runs],
            "rss_growth_kib": statistics.median(run["rss_growth_kib"] for run in runs),
        }
        if system.name == "routeowl":
            expected = green_report(dataset["ipv4_ranges"] + 1, dataset["ipv6_ranges"] + 1).decode()
            reports = {run["report"] for run in runs}
            out["report_ok"] = reports == {expected}
            if not out["report_ok"]:
                raise RuntimeError("the load report is not the expected green report: " + repr(sorted(reports)))
        return out

    def measure(self, report: dict, data: Path) -> dict:
        return {"read_baseline_ms": read_baseline_ms(data)}

    def section(self, report: dict) -> str:
        d = report["dataset"]
        ranges = d["ipv4_ranges"] + d["ipv6_ranges"]
        return ("\n## Load and memory\n\n"
                + per_system(report, ["System", "Load ms (best of 3)", "RSS growth MiB", "Bytes per range",
                                      "RSS growth after all lookups MiB"], "load_ms",
                             lambda _, row: [f"{row['load_ms']:,.0f}", f"{row['rss_growth_kib'] / 1024:,.1f}",
                                             f"{row['rss_growth_kib'] * 1024 / ranges:,.0f}",
                                             f"{row['rss_after_lookups_kib'] / 1024:,.1f}"])
                + f"\nReading both files into memory takes {report['read_baseline_ms']:.1f} ms (best of 5, page "
                "cache warm). Load and RSS come from fresh processes that load nothing else; RSS growth is VmRSS "
                "after the load minus VmRSS before it (median of 3). maxminddb maps its file, so its pages count "
                "only once lookups touch them.\n")

    def targets(self, report: dict) -> list[dict]:
        owl = report["systems"]["routeowl"]
        ranges = report["dataset"]["ipv4_ranges"] + report["dataset"]["ipv6_ranges"]
        ratio = owl["load_ms"] / report["read_baseline_ms"]
        per_range = owl["rss_growth_kib"] * 1024 / ranges
        return [target("Load at most 5x the time to read both files into memory",
                       f"{owl['load_ms']:.0f} ms vs {report['read_baseline_ms']:.1f} ms", f"{ratio:.1f}x", "<= 5x",
                       ratio <= 5),
                target("RSS at most 150 bytes per range",
                       f"{owl['rss_growth_kib'] / 1024:.1f} MiB for {ranges:,} ranges", f"{per_range:.0f} B/range",
                       "<= 150 B", per_range <= 150)]


RELOADS = 10


class ReloadStall(Row):
    """The longest time a lookup thread waits while the main thread reloads the tables, against the same thread
    while the main thread only sleeps. Not pinned: the reload runs on several threads, the lookups on another.
    """

    name, runs, only, pinned = "reload", 1, ("routeowl",), False

    def child(self, system: System, data: Path) -> dict:
        from zevrin_routeowl import RouteOwl

        paths = str(data / "v4.tsv"), str(data / "v6.tsv")
        owl = RouteOwl._load(*paths)
        addresses = read_lines(data / "addresses.txt")[:10_000]
        took = []

        def reload():
            for _ in range(RELOADS):
                start = time.perf_counter_ns()
                RouteOwl._load(*paths)
                took.append((time.perf_counter_ns() - start) / 1e6)

        during = lookup_gaps(owl, addresses, reload)
        idle = lookup_gaps(owl, addresses, lambda: time.sleep(sum(took) / 1e3))
        return {"reload_ms": statistics.median(took), "stall_ms": during["worst_ms"],
                "answered_during_reloads": during["answered"], "idle_gap_ms": idle["worst_ms"]}

    def section(self, report: dict) -> str:
        owl = report["systems"]["routeowl"]
        return ("\n## Lookups during reloads\n\n"
                + table(["Reloads", "Reload ms (median)", "Longest lookup gap during reloads ms",
                         "Longest gap while the main thread sleeps ms", "Lookups answered during reloads"],
                        [[RELOADS, f"{owl['reload_ms']:.0f}", f"{owl['stall_ms']:.2f}", f"{owl['idle_gap_ms']:.2f}",
                          f"{owl['answered_during_reloads']:,}"]])
                + f"\nA thread looks up random addresses without pause while the main thread reloads the full-size "
                f"dataset {RELOADS} times (`RouteOwl._load`, report dropped); the figure is the longest time between "
                "two of its answers. A reload parses without the interpreter lock and holds it only to put the new "
                "tables in place.\n")

    def targets(self, report: dict) -> list[dict]:
        stall = report["systems"]["routeowl"]["stall_ms"]
        return [target("Longest lookup stall during a reload under 5 ms", f"{stall:.2f} ms over {RELOADS} reloads",
                       "-", "< 5 ms", stall < 5)]


def agreement(results: dict, addresses: list[str]) -> dict:
    # AS 0 marks a range as not routed, so it and a not-found answer count as the same answer.
    def routed(answers):
        return [[None if a[0] == 0 else a[0], a[1]] for a in answers]

    reference = routed(results["routeowl"]["answers"])
    expected = [None if e == 0 else e for e in results["routeowl"]["expected_asn"]]
    out = {}
    for name, row in results.items():
        if "answers" not in row:
            continue
        answers = routed(row["answers"])
        out[name] = {
            "sample": len(answers),
            "asn_vs_routeowl": sum(a[0] != r[0] for a, r in zip(answers, reference)),
            "asn_vs_dataset": sum(a[0] != e for a, e in zip(answers, expected)),
            "desc_vs_routeowl": None if all(a[1] is NOT_KEPT for a in answers)
            else sum(a[1] != r[1] for a, r in zip(answers, reference)),
            "examples": [[address, a[0], r[0]] for address, a, r in zip(addresses, answers, reference)
                         if a[0] != r[0]][:3],
        }
    return out


class Exactness(Row):
    """Every system's answers on the check sample against routeowl's and the dataset's (from Lookups' child)."""

    name = "exactness"

    def measure(self, report: dict, data: Path) -> dict:
        addresses = [line.split(b"\t")[0].decode() for line in read_lines(data / "check.tsv")]
        return {"agreement": agreement(report["systems"], addresses)}

    def section(self, report: dict) -> str:
        systems = report["systems"]

        def cells(name, row):
            a = report["agreement"][name]
            nf = row["notfound_classes"]
            bad = row["unparsable_classes"]
            return [a["asn_vs_routeowl"], a["asn_vs_dataset"],
                    "not kept" if a["desc_vs_routeowl"] is None else a["desc_vs_routeowl"],
                    f"{nf['answered']:,}", f"{bad['answered'] + bad['not found']:,}"]

        out = [f"\n## Exactness on {make_dataset.CHECK_ADDRESSES:,} addresses\n\n",
               per_system(report, ["System", "AS disagreements with routeowl", "AS wrong against the dataset",
                                   "Description disagreements", "Misses answered with an AS",
                                   "Unparsable texts taken as addresses"], "answers", cells)]
        examples = [f"{systems[name]['label']} gave AS {got} for {address} (routeowl: AS {want})"
                    for name, a in report["agreement"].items() for address, got, want in a["examples"]]
        if examples:
            out.append("\nDisagreements, first few: " + "; ".join(examples) + ".\n")
        out.append("\nThe sample mixes range starts, range ends and inner addresses, 80% IPv4. \"Taken as addresses\" "
                   "counts unparsable texts that a system looked up instead of rejecting: maxminddb and py-radix "
                   "parse with getaddrinfo, which reads \"1.2.3\" as 1.2.0.3 and \"0\" as 0.0.0.0; pytricia and "
                   "py-radix take \"1.2.3.4/24\" as a prefix.\n")
        return "".join(out)


def measure_cli(data: Path, lookups: int) -> dict:
    command = Path(sys.executable).parent / "routeowl"
    if not command.exists():
        return {"error": f"{command} does not exist"}
    argv = [str(command), "--ipv4", str(data / "v4.tsv"), "--ipv6", str(data / "v6.tsv")]

    def run(stdin_path, stdout):
        with open(stdin_path, "rb") as stdin:
            start = time.perf_counter_ns()
            done = subprocess.run(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
            return (time.perf_counter_ns() - start) / 1e9, done

    with tempfile.TemporaryFile() as out:
        _, done = run(data / "addresses.txt", out)
        if done.returncode != 0:
            return {"error": f"exit status {done.returncode}: {last_line(done.stderr)}"}
        out.seek(0)
        lines_out = sum(chunk.count(b"\n") for chunk in iter(lambda: out.read(1 << 20), b""))
    full = min(run(data / "addresses.txt", subprocess.DEVNULL)[0] for _ in range(PASSES))
    empty = min(run(os.devnull, subprocess.DEVNULL)[0] for _ in range(PASSES))
    return {"seconds": full, "startup_seconds": empty, "addresses": lookups, "lines_out": lines_out,
            "per_second": lookups / full, "per_second_after_startup": lookups / max(full - empty, 1e-9)}


class CommandLine(Row):
    """The routeowl command over all the random addresses, timed from outside, start-up and load included."""

    name = "cli"

    def measure(self, report: dict, data: Path) -> dict:
        say("measuring the command line")
        return {"cli": measure_cli(data, report["dataset"]["lookups"])}

    def section(self, report: dict) -> str:
        cli = report["cli"]
        if "error" in cli:
            return (f"\n## Command line\n\n`routeowl --ipv4 F --ipv6 F < addresses > /dev/null`: not available "
                    f"({cli['error']}).\n")
        return ("\n## Command line\n\n"
                + table(["Addresses", "End to end s (best of 3)", "Addresses/s end to end",
                         "Start-up and load s", "Addresses/s after start-up", "Output lines"],
                        [[f"{cli['addresses']:,}", f"{cli['seconds']:.2f}", f"{cli['per_second']:,.0f}",
                          f"{cli['startup_seconds']:.2f}", f"{cli['per_second_after_startup']:,.0f}",
                          f"{cli['lines_out']:,}"]])
                + "\n`routeowl --ipv4 F --ipv6 F < addresses > /dev/null`, timed from outside; start-up and "
                "load is the same command with empty input.\n")

    def targets(self, report: dict) -> list[dict]:
        cli = report["cli"]
        text, bound = "CLI at least 2M random addresses per second, end to end, TSV", ">= 2,000,000/s"
        if "error" in cli:
            return [target(text, f"not available: {cli['error']}", "-", bound, False)]
        return [target(text, f"{cli['addresses']:,} addresses in {cli['seconds']:.2f} s",
                       f"{cli['per_second']:,.0f}/s", bound, cli["per_second"] >= 2e6)]


class Convert(Row):
    """routeowl convert on a full-size range CSV pair (bench/convert_speed.py in a child), against the time
    RouteOwl takes to load what it wrote."""

    name = "convert"

    def measure(self, report: dict, data: Path) -> dict:
        say("measuring routeowl convert (bench/convert_speed.py)")
        return {"convert": script_figures("convert_speed.py", "--repeat", str(PASSES), "--json", JSON_OUT)}

    def section(self, report: dict) -> str:
        c = report["convert"]
        if "error" in c:
            return f"\n## Convert\n\nNot measured: {c['error']}.\n"
        load = c["load_seconds"]
        rows = [[name, f"{seconds:.2f}", f"{seconds / load:.1f}x"] for name, seconds in c["figures"]]
        return ("\n## Convert\n\n"
                + table(["Job", f"s (best of {c['repeat']})", "Against the load of its result"],
                        [["RouteOwl load of the result", f"{load:.3f}", "1.0x"], *rows])
                + f"\nA generated CSV pair in the shape of the public ones: {c['ipv4_ranges']:,} IPv4 and "
                f"{c['ipv6_ranges']:,} IPv6 ranges, a tenth of the organisations quoted, gaps between many ranges; "
                f"{c['lines']:,} lines written, the gaps included. Each figure is a fresh process.\n")

    def targets(self, report: dict) -> list[dict]:
        c = report["convert"]
        text = "routeowl convert on a 500k-range CSV pair within 3x the time RouteOwl takes to load the result"
        if "error" in c:
            return [target(text, f"not measured: {c['error']}", "-", "<= 3x", False)]
        seconds = dict(c["figures"])["routeowl convert --from csv"]
        ratio = seconds / c["load_seconds"]
        return [target(text, f"{seconds:.2f} s vs {c['load_seconds'] * 1000:.0f} ms", f"{ratio:.1f}x", "<= 3x",
                       ratio <= 3)]


class ForkedWorkers(Row):
    """Total PSS of forked workers that each hold the loaded tables and use them, against one process."""

    name, runs = "workers", 1

    def child(self, system: System, data: Path) -> dict:
        sample = system.native([line.split(b"\t")[0] for line in read_lines(data / "check.tsv")])
        lookup, answer = system.load(data)
        for x in sample:
            lookup(x)
        gc.collect()
        single = pss_kib()
        ready_r, ready_w = os.pipe()
        release_r, release_w = os.pipe()
        pids = []
        for _ in range(WORKERS):
            pid = os.fork()
            if pid == 0:
                # A worker never returns into the parent's code, whatever happens in it.
                try:
                    os.close(ready_r)
                    os.close(release_w)
                    for _ in range(3):
                        for x in sample:
                            lookup(x)
                    os.write(ready_w, b"r")
                    os.read(release_r, 1)
                finally:
                    os._exit(0)
            pids.append(pid)
        os.close(ready_w)
        os.close(release_r)
        got = 0
        while got < WORKERS:
            chunk = os.read(ready_r, WORKERS)
            if not chunk:
                raise RuntimeError("a worker died before it was ready")
            got += len(chunk)
        workers = [pss_kib(pid) for pid in pids]
        parent = pss_kib()
        os.close(release_w)
        for pid in pids:
            os.waitpid(pid, 0)
        return {"single_pss_kib": single, "workers_pss_kib": sum(workers), "parent_pss_kib": parent}

    def section(self, report: dict) -> str:
        def cells(_, row):
            single, workers = row["single_pss_kib"], row["workers_pss_kib"]
            return [f"{single / 1024:,.1f}", f"{workers / 1024:,.1f}", f"{workers / single:.2f}",
                    f"{(workers + row['parent_pss_kib']) / single:.2f}"]

        return (f"\n## {WORKERS} forked workers\n\n"
                + per_system(report, ["System", "One process PSS MiB", f"{WORKERS} workers PSS MiB", "Ratio",
                                      "Ratio with the parent"], "single_pss_kib", cells)
                + f"\nA process loads the tables, then forks {WORKERS} workers that each run 30,000 lookups and "
                "wait; the figure is the sum of `Pss:` from /proc/PID/smaps_rollup of the workers, against the "
                "loaded process alone before the fork. The parent stays alive and keeps its share of the pages; "
                "the last column adds it.\n")

    def targets(self, report: dict) -> list[dict]:
        owl = report["systems"]["routeowl"]
        ratio = owl["workers_pss_kib"] / owl["single_pss_kib"]
        return [target(f"{WORKERS} forked workers: total PSS at most 1.2x that of one process",
                       f"{owl['workers_pss_kib'] / 1024:.1f} MiB vs {owl['single_pss_kib'] / 1024:.1f} MiB",
                       f"{ratio:.2f}x", "<= 1.2x", ratio <= 1.2)]


class Cluster(Row):
    """Enrichment in local mode (bench/cluster.py in a child): Spark against its two usual ways, Dask scaling."""

    name = "cluster"
    ROWS = 10_000_000

    def measure(self, report: dict, data: Path) -> dict:
        if "error" in report["systems"].get("maxminddb", {"error": "not run"}):
            return {"cluster": {"error": "needs maxminddb and ranges.mmdb"}}
        say(f"measuring Spark and Dask over {self.ROWS:,} rows (bench/cluster.py)")
        return {"cluster": script_figures("cluster.py", str(data), JSON_OUT, "--rows", str(self.ROWS))}

    def section(self, report: dict) -> str:
        c = report["cluster"]
        if "error" in c:
            return f"\n## At cluster scale\n\nNot measured: {c['error']}.\n"
        spark, runs = c["spark"], c["dask"]["runs"]
        labels = {"routeowl": "routeowl `spark.enrich` (mapInArrow)", "maxminddb": "maxminddb in a `pandas_udf`",
                  "range_join": "range join, broadcast, bucketed by /16 (IPv4) and /32 (IPv6)"}
        spark_rows = [[labels[k], f"{spark[k]['seconds']:.1f}", f"{spark[k]['rows_per_second']:,.0f}",
                       f"{spark[k]['answered']:,}"] for k in labels]
        base = runs[0]["rows_per_second"]
        dask_rows = [[r["workers"], f"{r['cold_seconds']:.1f}", f"{r['seconds']:.1f}", f"{r['rows_per_second']:,.0f}",
                      f"{r['rows_per_second'] / base:.2f}x", ", ".join(map(str, r["loads_per_worker"]))]
                     for r in runs]
        return (f"\n## At cluster scale\n\n{c['rows']:,} addresses (the random lookups repeated) in {c['files']} "
                f"parquet files; every job ends in a count and a sum over the added columns, so all of them are made.\n\n"
                f"### Spark `local[{spark['cores']}]` ({spark['partitions']} partitions)\n\n"
                + table(["Job", "s", "Rows/s", "Answered"], spark_rows)
                + f"\nLoads of the tables per Python worker: {', '.join(map(str, spark['routeowl']['loads_per_worker']))} "
                f"(on the driver: {spark['driver_loads']}). routeowl runs with `strict=True`, which answers "
                "gaps as the join and maxminddb do. Each job ran once on one file first, to start the workers; best of 2 "
                "passes.\n"
                "\n### Dask, distributed scheduler, worker processes of one thread\n\n"
                + table(["Workers", "First job s", "s", "Rows/s", "Against 1 worker", "Loads per worker"], dask_rows)
                + "\nThe first job on fresh workers also imports pandas, pyarrow and routeowl in each and loads the "
                "tables; the figures are those of the same job run again.\n")

    def targets(self, report: dict) -> list[dict]:
        c = report["cluster"]
        texts = ["Spark enrich at least 5x faster than the faster of a maxminddb pandas_udf and a range join",
                 "Dask: 8 worker processes at least 6x the rows/s of 1", "Exactly one load per worker process"]
        if "error" in c:
            return [target(t, f"not measured: {c['error']}", "-", "-", False) for t in texts]
        spark, runs = c["spark"], c["dask"]["runs"]
        ours = spark["routeowl"]["rows_per_second"]
        peer = max(("maxminddb", "range_join"), key=lambda k: spark[k]["rows_per_second"])
        by_workers = {r["workers"]: r for r in runs}
        scaling = by_workers[max(by_workers)]["rows_per_second"] / by_workers[1]["rows_per_second"]
        loads = spark["routeowl"]["loads_per_worker"] + [n for r in runs for n in r["loads_per_worker"]]
        return [
            target(texts[0], f"{ours:,.0f} vs {spark[peer]['rows_per_second']:,.0f} rows/s ({peer})",
                   f"{ours / spark[peer]['rows_per_second']:.2f}x", ">= 5x", ours >= 5 * spark[peer]["rows_per_second"]),
            target(texts[1].replace("8", str(max(by_workers)), 1),
                   f"{by_workers[max(by_workers)]['rows_per_second']:,.0f} vs {by_workers[1]['rows_per_second']:,.0f} rows/s",
                   f"{scaling:.2f}x", ">= 6x", scaling >= 6),
            target(texts[2], f"{len(loads)} worker processes, loads {min(loads)} to {max(loads)}", "-", "== 1",
                   set(loads) == {1}),
        ]


# The rows in the order they are measured and shown.
ROWS = [Lookups(), BulkLookups(), Enrich(), LoadAndMemory(), ReloadStall(), Exactness(), CommandLine(), Convert(),
        ForkedWorkers(), Cluster()]
CHILDREN = {row.name: row for row in ROWS if row.runs}


def measure_system(system: System, data: Path, dataset: dict) -> dict:
    """The figures of every row's child for one system; RuntimeError when one of them fails."""
    figures = {}
    for row in ROWS:
        if row.runs and (not row.only or system.name in row.only):
            runs = [in_child(row.name, system.name, data) for _ in range(row.runs)]
            figures.update(row.combine(system, runs, dataset))
    return figures
