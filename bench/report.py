"""Writes a run's results: latest.md (the rows' tables in one frame), latest.json, latest.png, the README summary."""

from __future__ import annotations

import json
from pathlib import Path

import make_dataset
from measure import BENCH, MIB, PASSES, say
from rows import ROWS, table


def write(report: dict, out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    (out / "latest.json").write_text(json.dumps(strip_answers(report), indent=1) + "\n")
    (out / "latest.md").write_text(markdown(report))
    if out.resolve() == (BENCH / "results").resolve():
        update_readme(report)
    chart_error = chart(report, out / "latest.png")
    if chart_error:
        say(f"no chart: {chart_error}")


def strip_answers(report: dict) -> dict:
    out = dict(report)
    out["systems"] = {n: {k: v for k, v in row.items() if k not in ("answers", "expected_asn")}
                      for n, row in report["systems"].items()}
    return out


def targets_table(report: dict) -> str:
    return table(["Target", "Measured", "Ratio", "Bound", "Met"],
                 [[t["target"], t["measured"], t["ratio"], t["bound"], "met" if t["met"] else "**not met**"]
                  for t in report["targets"]], numeric=False)


def markdown(report: dict) -> str:
    systems = report["systems"]
    out = ["# routeowl benchmark: latest results\n\n",
           "Made by `bench/setup && bench/.venv/bin/python bench/run.py` (see bench/README.md). "
           "Every figure comes from the same run, data and machine; compare the ratios, not the absolute numbers.\n"]
    if report["stale_build"]:
        out.append(f"**Warning:** {report['stale_build']} changed after the measured routeowl was built.\n")
    out.append(machine_section(report))
    out.append(dataset_section(report))
    out += [row.section(report) for row in ROWS]
    out.append("\n## Targets\n\n")
    out.append(targets_table(report))
    missing = [f"{row['label']} ({row['error']})" for row in systems.values() if "error" in row]
    compared = [row["label"] for name, row in systems.items() if name != "routeowl" and "random_ns" in row]
    out.append(f"\nPeers compared: {', '.join(compared) or 'none'}."
               + (f" Not measured: {'; '.join(missing)}." if missing else "") + "\n")
    out.append("\n![ns per lookup](latest.png)\n")
    return "".join(out)


def machine_section(report: dict) -> str:
    m = report["machine"]
    return "\n## Machine\n\n" + table(
        ["", ""], [["CPU", m["cpu"]], ["Cores", m["cores"]], ["Memory", f"{m['memory_gib']} GiB"],
                   ["Kernel", m["kernel"]], ["Python", m["python"]], ["Compiler", m["compiler"]],
                   ["Date", m["date"]], ["Commit", m["commit"]],
                   ["Load average (1, 5, 15 min) at start / end", f"{m['load_average_start']} / {m['load_average']}"],
                   ["Run time", f"{report['seconds']} s"]], numeric=False)


def dataset_section(report: dict) -> str:
    d = report["dataset"]
    misses = report["systems"]["routeowl"].get("miss_count", 0)
    prefixes = report["prefixes"] or {}
    sizes = report["file_bytes"]
    return (
        "\n## Dataset\n\n"
        f"`bench/make_dataset.py`, seed {d['seed']}: {d['ipv4_ranges']:,} IPv4 and {d['ipv6_ranges']:,} IPv6 ranges "
        f"(sorted, no overlaps, with gaps; {sizes.get('v4.tsv', 0) / MIB:.1f} MiB + {sizes.get('v6.tsv', 0) / MIB:.1f} "
        f"MiB of TSV), {d['distinct_as']:,} distinct AS numbers, descriptions of {d['description_bytes'][0]}-"
        f"{d['description_bytes'][1]} bytes ({d['descriptions_over_15_bytes']:.0%} longer than 15 bytes, "
        f"{d['descriptions_non_ascii']:.1%} with non-ASCII UTF-8). The prefix-based peers get the same ranges "
        f"split into {prefixes.get('4', prefixes.get(4, 0)):,} IPv4 and {prefixes.get('6', prefixes.get(6, 0)):,} "
        f"IPv6 CIDR prefixes; maxminddb gets a {sizes.get('ranges.mmdb', 0) / MIB:.1f} MiB .mmdb written by "
        f"mmdb-writer {report['mmdb_writer']}.\n"
        f"\nLookup sets: {d['lookups']:,} random addresses inside the ranges (80% IPv4, 20% IPv6, fixed seed); "
        f"a hot set of {make_dataset.HOT_ADDRESSES:,} addresses repeated to the same length; "
        f"{misses:,} addresses outside the tables (multicast and reserved IPv4, ULA, link-local, "
        f"IPv4-mapped IPv6); {misses:,} unparsable texts (host names, ports, bad octets, "
        f"\"-\", empty). Inputs are converted to each system's own type (bytes for routeowl, str for the others) "
        "before any timing.\n")


def update_readme(report: dict) -> None:
    """Rewrites the summary between the results markers of bench/README.md from this run."""
    path = BENCH / "README.md"
    text = path.read_text()
    start, end = "<!-- results:start -->\n", "<!-- results:end -->"
    if start not in text or end not in text:
        return
    m = report["machine"]
    summary = (f"From `bench/results/latest.md`: commit {m['commit']}, {m['date']} ({m['cpu']}, {m['cores']} cores, "
               f"Python {m['python'].split()[0]}).\n\n" + targets_table(report))
    head, rest = text.split(start, 1)
    path.write_text(head + start + summary + end + rest.split(end, 1)[1])


def chart(report: dict, path: Path) -> str | None:
    try:
        import matplotlib
    except ImportError:
        return "matplotlib is not installed"
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [r for r in report["systems"].values() if "random_ns" in r]
    kinds = [("random_ns", "random"), ("hot_ns", "hot"), ("notfound_ns", "not found"), ("unparsable_ns", "unparsable")]
    width = 0.8 / len(kinds)
    fig, ax = plt.subplots(figsize=(11, 5.5), dpi=110)
    for i, (key, label) in enumerate(kinds):
        xs = [j + (i - (len(kinds) - 1) / 2) * width for j in range(len(rows))]
        values = [r[key] for r in rows]
        bars = ax.bar(xs, values, width, label=label)
        for bar, value in zip(bars, values):
            ax.annotate(f"{value:,.0f}", (bar.get_x() + bar.get_width() / 2, value), ha="center", va="bottom",
                        fontsize=7, rotation=90, xytext=(0, 2), textcoords="offset points")
    floor = min(r["floor_ns"] for r in rows)
    ax.axhline(floor, color="grey", linestyle="--", linewidth=1, label=f"loop floor, len(x): {floor:.0f} ns")
    ax.set_yscale("log")
    ax.set_xticks(range(len(rows)), [r["label"] for r in rows])
    ax.set_ylabel("ns per lookup (log scale, lower is better)")
    m = report["machine"]
    ax.set_title(f"ns per call, best of {PASSES} passes ({report['dataset']['lookups']:,} random and as many hot "
                 f"addresses, {rows[0]['miss_count']:,} of each miss kind)\n{m['cpu']}, Python {m['python'].split()[0]}, "
                 f"{m['commit']}, {m['date']}", fontsize=9)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.07), ncol=len(kinds) + 1, frameon=False)
    ax.set_ylim(floor / 2, max(r[k] for r in rows for k, _ in kinds) * 4)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return None


def print_summary(report: dict) -> None:
    print("system               random      hot  notfound  unparsable  load ms  RSS MiB")
    for row in report["systems"].values():
        if "random_ns" in row:
            print(f"{row['label']:<20}{row['random_ns']:>7.0f}{row['hot_ns']:>9.0f}{row['notfound_ns']:>10.0f}"
                  f"{row['unparsable_ns']:>12.0f}{row['load_ms']:>9.0f}{row['rss_growth_kib'] / 1024:>9.1f}")
        else:
            print(f"{row['label']:<20}{row['error']}")
    print()
    for t in report["targets"]:
        print(f"[{'met' if t['met'] else 'NOT MET'}] {t['target']}: {t['ratio']} (bound {t['bound']}; {t['measured']})")
