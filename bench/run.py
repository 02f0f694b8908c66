"""Measures routeowl and the libraries users pick today side by side on one generated dataset; writes bench/results/."""

from __future__ import annotations

import argparse
import bisect
import datetime
import gc
import hashlib
import importlib.metadata
import importlib.util
import json
import os
import platform
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
import make_dataset  # noqa: E402

DERIVED_VERSION = 1
PASSES = 3
LOAD_RUNS = 3
WORKERS = 8
ANSWER_SAMPLE = 10_000
MIB = 1 << 20

# The distribution and module of the writer that only prepares maxminddb's file.
MMDB_WRITER = ("mmdb-writer", "mmdb_writer")

# routeowl answers a text that is no address with an error tuple where the peers raise ValueError.
REJECTED = "rejected"
NOT_FOUND = "错误: IP not found"
RESERVED = "保留地址"
# The description slot of an answer from a system that keeps no descriptions.
NOT_KEPT = False


# Each loader returns (lookup, answer): the one call a user makes per address, and a function that turns its
# result into (AS number or None, description bytes or None or NOT_KEPT).
class System:
    name = ""
    label = ""
    takes = "str"
    distribution: str | None = None
    module: str | None = None

    def native(self, texts: list[bytes]) -> list:
        return [t.decode() for t in texts] if self.takes == "str" else texts

    def load(self, data: Path):
        raise NotImplementedError


class RouteOwl(System):
    name, label, takes, module = "routeowl", "routeowl", "bytes", "zevrin_routeowl"
    distribution = "zevrin-routeowl"

    def load(self, data: Path):
        from zevrin_routeowl import RouteOwl as Owl

        owl, report = capture_fd1(lambda: Owl(str(data / "v4.tsv"), str(data / "v6.tsv")))
        self.report = report

        def answer(result):
            if result[0] is not None:
                return int(result[0]), result[1]
            return (None, None) if result[1] in (NOT_FOUND, RESERVED) else (REJECTED, None)

        return owl.lookup, answer


class BisectRecipe(System):
    name, label = "bisect", "ipaddress + bisect"

    def load(self, data: Path):
        from ipaddress import ip_address

        tables = {}
        for version, path in ((4, data / "v4.tsv"), (6, data / "v6.tsv")):
            starts, ends, infos = [], [], []
            with open(path, "rb") as f:
                for line in f:
                    fields = line.rstrip(b"\n").split(b"\t")
                    starts.append(int(ip_address(fields[0].decode())))
                    ends.append(int(ip_address(fields[1].decode())))
                    infos.append((fields[2], fields[4]))
            tables[version] = (starts, ends, infos)

        def lookup(text):
            address = ip_address(text)
            starts, ends, infos = tables[address.version]
            value = int(address)
            i = bisect.bisect_right(starts, value) - 1
            if i >= 0 and value <= ends[i]:
                return infos[i]
            return None

        def answer(result):
            return (None, None) if result is None else (int(result[0]), result[1])

        return lookup, answer


class Pyasn(System):
    name = label = distribution = module = "pyasn"

    def load(self, data: Path):
        import pyasn

        db = pyasn.pyasn(str(data / "ipasn.dat"))
        return db.lookup, lambda result: (result[0], NOT_KEPT)


class MaxMindDB(System):
    name = label = distribution = module = "maxminddb"

    def load(self, data: Path):
        import maxminddb

        reader = maxminddb.open_database(str(data / "ranges.mmdb"), maxminddb.MODE_MMAP_EXT)
        if type(reader).__module__ != "maxminddb.extension":
            raise RuntimeError("maxminddb's C extension is not in use")
        self.keep = reader

        def answer(result):
            if result is None:
                return None, None
            return result["autonomous_system_number"], result["autonomous_system_organization"].encode()

        return reader.get, answer


def read_prefixes(data: Path):
    """(prefix text, shared (AS number, description) record) per line of the derived prefix file."""
    records = {}
    with open(data / "prefixes.tsv", "rb") as f:
        for line in f:
            prefix, asn, desc = line.rstrip(b"\n").split(b"\t")
            record = records.get((asn, desc))
            if record is None:
                record = records[asn, desc] = (int(asn), desc)
            yield prefix.decode(), record


class Pytricia(System):
    name = label = distribution = module = "pytricia"

    def load(self, data: Path):
        import pytricia

        tree = pytricia.PyTricia(128)
        for prefix, record in read_prefixes(data):
            tree[prefix] = record
        self.keep = tree
        return tree.get, lambda result: (None, None) if result is None else result


class PyRadix(System):
    name = label = distribution = "py-radix"
    module = "radix"

    def load(self, data: Path):
        import radix

        tree = radix.Radix()
        for prefix, record in read_prefixes(data):
            tree.add(prefix).data["record"] = record
        self.keep = tree
        return tree.search_best, lambda node: (None, None) if node is None else node.data["record"]


SYSTEMS = {s.name: s for s in (RouteOwl(), BisectRecipe(), Pyasn(), MaxMindDB(), Pytricia(), PyRadix())}


def capture_fd1(make):
    """Runs make() with file descriptor 1 sent to a temporary file; returns its result and the bytes written."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            result = make()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        tmp.seek(0)
        return result, tmp.read()


def status_kib(field: str, pid: str = "self") -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def pss_kib(pid: str | int = "self") -> int:
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise KeyError("Pss")


def read_lines(path: Path) -> list[bytes]:
    return path.read_bytes().split(b"\n")[:-1]


def plain_pass(f, xs) -> int:
    start = time.perf_counter_ns()
    for x in xs:
        f(x)
    return time.perf_counter_ns() - start


def guarded_pass(f, xs) -> int:
    start = time.perf_counter_ns()
    for x in xs:
        try:
            f(x)
        except Exception:
            pass
    return time.perf_counter_ns() - start


def passes_ns(run, f, xs) -> list[float]:
    """ns per call of each pass; the tables report the best."""
    out = []
    for _ in range(PASSES):
        gc.collect()
        out.append(run(f, xs) / len(xs))
    return out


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


def pin_to_one_cpu() -> None:
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[-1]})


def child_load(system: System, data: Path) -> dict:
    gc.collect()
    before = status_kib("VmRSS")
    start = time.perf_counter_ns()
    lookup, answer = system.load(data)
    elapsed = time.perf_counter_ns() - start
    gc.collect()
    out = {"load_ms": elapsed / 1e6, "rss_growth_kib": status_kib("VmRSS") - before}
    if system.name == "routeowl":
        out["report"] = system.report.decode("utf-8", "replace")
    return out


def child_workers(system: System, data: Path) -> dict:
    """Total PSS of forked workers that each hold the loaded tables and use them, against one process."""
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


def child_time(system: System, data: Path) -> dict:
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


def child_main(mode: str, name: str, data: Path, result: Path) -> int:
    pin_to_one_cpu()
    system = SYSTEMS[name]
    run = {"load": child_load, "workers": child_workers, "time": child_time}[mode]
    result.write_text(json.dumps(run(system, data)))
    return 0


def cidrs(start: int, end: int, bits: int):
    """The fewest prefixes (value, length) that cover start..end exactly."""
    while start <= end:
        k = min((start & -start).bit_length() - 1 if start else bits, (end - start + 1).bit_length() - 1)
        yield start, bits - k
        start += 1 << k


def dataset_ranges(data: Path):
    """(bits, start, end, AS number, description) per line of both dataset files."""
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


def build_mmdb(data: Path) -> int:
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
    return 0


def sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def prepare_dataset(data: Path, scale: float, lookups: int) -> dict:
    manifest_path = data / "manifest.json"
    want = {"generator_version": make_dataset.GENERATOR_VERSION, "seed": make_dataset.DEFAULT_SEED,
            "scale": scale, "lookups": lookups}
    if manifest_path.exists():
        manifest = json.loads(manifest_path.read_text())
        if (all(manifest.get(k) == v for k, v in want.items())
                and all((data / n).exists() and sha256(data / n) == h for n, h in manifest["files"].items())):
            return manifest
    say(f"generating the dataset in {data}")
    started = time.monotonic()
    manifest = make_dataset.generate(data, scale, make_dataset.DEFAULT_SEED, lookups)
    say(f"dataset written in {time.monotonic() - started:.1f} s")
    return manifest


def prepare_derived(data: Path, manifest: dict) -> dict:
    stamp_path = data / "derived.json"
    key = {"version": DERIVED_VERSION, "v4": manifest["files"]["v4.tsv"], "v6": manifest["files"]["v6.tsv"]}
    stamp = json.loads(stamp_path.read_text()) if stamp_path.exists() else {}
    if stamp.get("key") != key or not (data / "prefixes.tsv").exists() or not (data / "ipasn.dat").exists():
        say("splitting the ranges into prefixes for the prefix-based peers")
        stamp = {"key": key, "prefixes": write_prefix_files(data)}
        (data / "ranges.mmdb").unlink(missing_ok=True)
        stamp_path.write_text(json.dumps(stamp))
    stamp["mmdb_error"] = None
    if not (data / "ranges.mmdb").exists():
        if importlib.util.find_spec(MMDB_WRITER[1]) is None:
            stamp["mmdb_error"] = f"{MMDB_WRITER[0]} is not installed, so no .mmdb file could be written"
        else:
            say("writing ranges.mmdb with mmdb-writer (pure Python: about a minute and a half, done once)")
            started = time.monotonic()
            done = subprocess.run([sys.executable, __file__, "--build-mmdb", str(data)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode != 0:
                stamp["mmdb_error"] = "mmdb-writer failed: " + last_line(done.stderr)
            else:
                say(f"ranges.mmdb written in {time.monotonic() - started:.0f} s")
    return stamp


def say(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr, flush=True)


def last_line(data: bytes) -> str:
    lines = [line for line in data.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no message"


def install_status() -> dict[str, str]:
    """Why bench/setup could not install a requirement, by distribution name."""
    path = BENCH / ".venv" / "install-status.tsv"
    failures = {}
    if path.exists():
        for line in path.read_text().splitlines():
            requirement, state, message = (line.split("\t") + ["", ""])[:3]
            if state == "failed":
                failures[re.split(r"[<>=!~ \[;]", requirement, maxsplit=1)[0].lower()] = message
    return failures


def run_child(mode: str, system: System, data: Path) -> dict:
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        done = subprocess.run([sys.executable, __file__, "--child", mode, system.name, str(data), result.name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise RuntimeError(f"{mode} run failed: {last_line(done.stderr)}")
        return json.loads(Path(result.name).read_text())


def measure_system(system: System, data: Path, expected_report: bytes) -> dict:
    loads = [run_child("load", system, data) for _ in range(LOAD_RUNS)]
    out = {
        "load_ms": min(run["load_ms"] for run in loads),
        "load_ms_all": [run["load_ms"] for run in loads],
        "rss_growth_kib": statistics.median(run["rss_growth_kib"] for run in loads),
    }
    if system.name == "routeowl":
        reports = {run["report"] for run in loads}
        out["report_ok"] = reports == {expected_report.decode()}
        if not out["report_ok"]:
            raise RuntimeError("the load report is not the expected green report: " + repr(sorted(reports)))
    out.update(run_child("workers", system, data))
    out.update(run_child("time", system, data))
    return out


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


def machine_info() -> dict:
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    compiler = "unknown"
    for found in sorted(ROOT.glob("build/*/CMakeFiles/*/CMakeCXXCompiler.cmake")):
        text = found.read_text()
        ident = re.search(r'CMAKE_CXX_COMPILER_ID "([^"]*)"', text)
        version = re.search(r'CMAKE_CXX_COMPILER_VERSION "([^"]*)"', text)
        if ident and version:
            compiler = f"{ident.group(1)} {version.group(1)} (build directory {found.parents[2].name})"
    commit = git("rev-parse", "--short", "HEAD")
    dirty = git("status", "--porcelain", "--", ".", ":!bench/results", ":!bench/README.md")
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30), 1),
        "kernel": platform.release(),
        "python": sys.version.split()[0] + " " + platform.python_implementation(),
        "compiler": compiler,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": (commit or "unknown") + (" (with uncommitted changes)" if dirty else ""),
        "load_average": " ".join(f"{x:.1f}" for x in os.getloadavg()),
    }


def git(*args: str) -> str:
    try:
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


def stale_build() -> str | None:
    """Names the sources that changed after the installed extension module was built, if any."""
    spec = importlib.util.find_spec("zevrin_routeowl.routeowl")
    if spec is None or spec.origin is None:
        return None
    built = os.path.getmtime(spec.origin)
    newer = [str(p.relative_to(ROOT)) for pattern in ("rangedex/*.hpp", "zevrin_routeowl/*.cpp",
                                                       "zevrin_routeowl/*.py", "CMakeLists.txt")
             for p in ROOT.glob(pattern) if os.path.getmtime(p) > built]
    return ", ".join(sorted(newer)) or None


def version_of(distribution: str | None) -> str:
    if distribution is None:
        return "Python " + platform.python_version()
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "-"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data", type=Path, default=BENCH / "data", help="dataset directory (default bench/data)")
    parser.add_argument("--out", type=Path, default=BENCH / "results", help="results directory (default bench/results)")
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full-size dataset, for trial runs")
    parser.add_argument("--lookups", type=int, default=make_dataset.DEFAULT_LOOKUPS)
    parser.add_argument("--systems", default=",".join(SYSTEMS), help="comma-separated subset to run")
    parser.add_argument("--child", nargs=4, metavar=("MODE", "SYSTEM", "DATA", "RESULT"), help=argparse.SUPPRESS)
    parser.add_argument("--build-mmdb", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        mode, name, data, result = args.child
        return child_main(mode, name, Path(data), Path(result))
    if args.build_mmdb:
        return build_mmdb(args.build_mmdb)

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
    load_at_start = " ".join(f"{x:.1f}" for x in os.getloadavg())
    stale = stale_build()
    if stale:
        say(f"warning: {stale} changed after the installed routeowl was built; rerun bench/setup to measure it")
    data = args.data.resolve()
    manifest = prepare_dataset(data, args.scale, args.lookups)
    derived = prepare_derived(data, manifest)
    expected_report = make_report(manifest["ipv4_ranges"] + 1, manifest["ipv6_ranges"] + 1)
    failures = install_status()

    results = {}
    for name in chosen:
        system = SYSTEMS[name]
        row = {"label": system.label, "takes": system.takes, "version": version_of(system.distribution)}
        if system.module and importlib.util.find_spec(system.module) is None:
            reason = failures.get((system.distribution or "").lower(), "not importable in this environment")
            row["error"] = f"not installed ({reason})"
        elif name == "maxminddb" and derived["mmdb_error"]:
            row["error"] = derived["mmdb_error"]
        else:
            say(f"measuring {system.label}")
            try:
                row.update(measure_system(system, data, expected_report))
            except RuntimeError as error:
                if name == "routeowl":
                    raise SystemExit(f"bench: routeowl could not be measured: {error}")
                row["error"] = str(error)
        results[name] = row
    if "error" in results["routeowl"]:
        raise SystemExit(f"bench: routeowl could not be measured: {results['routeowl']['error']}")

    say("measuring the command line")
    cli = measure_cli(data, manifest["lookups"])
    report = {
        "machine": {**machine_info(), "load_average_start": load_at_start},
        "dataset": {k: v for k, v in manifest.items() if k != "files"},
        "prefixes": derived.get("prefixes"),
        "file_bytes": {n: (data / n).stat().st_size for n in ("v4.tsv", "v6.tsv", "ipasn.dat", "ranges.mmdb")
                       if (data / n).exists()},
        "read_baseline_ms": read_baseline_ms(data),
        "systems": results,
        "cli": cli,
        "stale_build": stale,
        "mmdb_writer": version_of(MMDB_WRITER[0]),
        "seconds": round(time.monotonic() - started),
    }
    report["agreement"] = agreement(results, [line.split(b"\t")[0].decode()
                                              for line in read_lines(data / "check.tsv")])
    report["targets"] = targets(report)

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "latest.json").write_text(json.dumps(strip_answers(report), indent=1) + "\n")
    (args.out / "latest.md").write_text(markdown(report))
    if args.out.resolve() == (BENCH / "results").resolve():
        update_readme(report)
    chart_error = chart(report, args.out / "latest.png")
    if chart_error:
        say(f"no chart: {chart_error}")
    print_summary(report)
    say(f"done in {report['seconds']} s; wrote {args.out / 'latest.md'}")
    return 0


def make_report(v4: int, v6: int) -> bytes:
    esc = b"\x1b"
    return (esc + b"[32m" + esc + b"[1mrangedex: init(): ipv4 and ipv6 file loaded\n"
            b"rangedex: init(): ipv4 size: " + esc + b"[4m" + str(v4).encode() + esc + b"[0m\n"
            + esc + b"[32m" + esc + b"[1mrangedex: init(): ipv6 size: " + esc + b"[4m" + str(v6).encode()
            + esc + b"[0m\n")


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


def strip_answers(report: dict) -> dict:
    out = dict(report)
    out["systems"] = {n: {k: v for k, v in row.items() if k not in ("answers", "expected_asn")}
                      for n, row in report["systems"].items()}
    return out


def targets(report: dict) -> list[dict]:
    systems = report["systems"]
    owl = systems["routeowl"]
    peers = {n: r for n, r in systems.items() if n != "routeowl" and "random_ns" in r}
    ranges = report["dataset"]["ipv4_ranges"] + report["dataset"]["ipv6_ranges"]
    rows = []

    def add(target, measured, ratio, bound, met):
        rows.append({"target": target, "measured": measured, "ratio": ratio, "bound": bound, "met": met})

    if peers:
        fastest = min(peers, key=lambda n: peers[n]["random_ns"])
        ratio = peers[fastest]["random_ns"] / owl["random_ns"]
        add("Random lookup at least 2.5x faster than the fastest peer",
            f"{owl['random_ns']:.0f} ns vs {peers[fastest]['random_ns']:.0f} ns ({systems[fastest]['label']})",
            f"{ratio:.2f}x faster", ">= 2.5x", ratio >= 2.5)
        hottest = min(peers, key=lambda n: peers[n]["hot_ns"])
        ratio = peers[hottest]["hot_ns"] / owl["hot_ns"]
        add("Hot lookup at least 4x faster than every peer",
            f"{owl['hot_ns']:.0f} ns vs {peers[hottest]['hot_ns']:.0f} ns ({systems[hottest]['label']})",
            f"{ratio:.2f}x faster", ">= 4x", ratio >= 4)
    else:
        add("Random and hot lookup against the peers", "no peer could be measured", "-", "-", False)
    for key, what in (("notfound_ns", "Not-found address"), ("unparsable_ns", "Unparsable address")):
        ratio = owl[key] / owl["random_ns"]
        add(f"{what} within 1.5x of a found lookup", f"{owl[key]:.0f} ns vs {owl['random_ns']:.0f} ns",
            f"{ratio:.2f}x", "<= 1.5x", ratio <= 1.5)
    ratio = owl["load_ms"] / report["read_baseline_ms"]
    add("Load at most 12x the time to read both files into memory",
        f"{owl['load_ms']:.0f} ms vs {report['read_baseline_ms']:.1f} ms", f"{ratio:.1f}x", "<= 12x", ratio <= 12)
    per_range = owl["rss_growth_kib"] * 1024 / ranges
    add("RSS at most 130 bytes per range", f"{owl['rss_growth_kib'] / 1024:.1f} MiB for {ranges:,} ranges",
        f"{per_range:.0f} B/range", "<= 130 B", per_range <= 130)
    cli = report["cli"]
    if "error" in cli:
        add("CLI at least 1M addresses per second, end to end", f"not available: {cli['error']}", "-",
            ">= 1,000,000/s", False)
    else:
        add("CLI at least 1M addresses per second, end to end",
            f"{cli['addresses']:,} addresses in {cli['seconds']:.2f} s", f"{cli['per_second']:,.0f}/s",
            ">= 1,000,000/s", cli["per_second"] >= 1e6)
    ratio = owl["workers_pss_kib"] / owl["single_pss_kib"]
    add(f"{WORKERS} forked workers: total PSS at most 1.2x that of one process",
        f"{owl['workers_pss_kib'] / 1024:.1f} MiB vs {owl['single_pss_kib'] / 1024:.1f} MiB",
        f"{ratio:.2f}x", "<= 1.2x", ratio <= 1.2)
    return rows


def table(header: list[str], rows: list[list], numeric: bool = True) -> str:
    """A Markdown table; the first column is left-aligned, the others right-aligned when numeric."""
    rule = ["---"] + ["---:" if numeric else "---"] * (len(header) - 1)
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(rule) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def ns(value) -> str:
    return "-" if value is None else f"{value:,.0f}"


def markdown(report: dict) -> str:
    m = report["machine"]
    d = report["dataset"]
    systems = report["systems"]
    owl = systems["routeowl"]
    out = ["# routeowl benchmark: latest results\n\n",
           "Made by `bench/setup && bench/.venv/bin/python bench/run.py` (see bench/README.md). "
           "Every figure comes from the same run, data and machine; compare the ratios, not the absolute numbers.\n"]
    if report["stale_build"]:
        out.append(f"**Warning:** {report['stale_build']} changed after the measured routeowl was built.\n")
    out.append("\n## Machine\n\n")
    out.append(table(["", ""], [["CPU", m["cpu"]], ["Cores", m["cores"]], ["Memory", f"{m['memory_gib']} GiB"],
                                ["Kernel", m["kernel"]], ["Python", m["python"]], ["Compiler", m["compiler"]],
                                ["Date", m["date"]], ["Commit", m["commit"]],
                                ["Load average (1, 5, 15 min) at start / end",
                                 f"{m['load_average_start']} / {m['load_average']}"],
                                ["Run time", f"{report['seconds']} s"]], numeric=False))
    prefixes = report["prefixes"] or {}
    sizes = report["file_bytes"]
    out.append("\n## Dataset\n\n")
    out.append(
        f"`bench/make_dataset.py`, seed {d['seed']}: {d['ipv4_ranges']:,} IPv4 and {d['ipv6_ranges']:,} IPv6 ranges "
        f"(sorted, no overlaps, with gaps; {sizes.get('v4.tsv', 0) / MIB:.1f} MiB + {sizes.get('v6.tsv', 0) / MIB:.1f} "
        f"MiB of TSV), {d['distinct_as']:,} distinct AS numbers, descriptions of {d['description_bytes'][0]}-"
        f"{d['description_bytes'][1]} bytes ({d['descriptions_over_15_bytes']:.0%} longer than 15 bytes, "
        f"{d['descriptions_non_ascii']:.1%} with non-ASCII UTF-8). The prefix-based peers get the same ranges "
        f"split into {prefixes.get('4', prefixes.get(4, 0)):,} IPv4 and {prefixes.get('6', prefixes.get(6, 0)):,} "
        f"IPv6 CIDR prefixes; maxminddb gets a {sizes.get('ranges.mmdb', 0) / MIB:.1f} MiB .mmdb written by "
        f"mmdb-writer {report['mmdb_writer']}.\n")
    out.append(
        f"\nLookup sets: {d['lookups']:,} random addresses inside the ranges (80% IPv4, 20% IPv6, fixed seed); "
        f"a hot set of {make_dataset.HOT_ADDRESSES:,} addresses repeated to the same length; "
        f"{owl.get('miss_count', 0):,} addresses outside the tables (multicast and reserved IPv4, ULA, link-local, "
        f"IPv4-mapped IPv6); {owl.get('miss_count', 0):,} unparsable texts (host names, ports, bad octets, "
        f"\"-\", empty). Inputs are converted to each system's own type (bytes for routeowl, str for the others) "
        "before any timing.\n")

    out.append("\n## Lookup time (ns per call, best of 3 passes of a plain `for` loop)\n\n")
    rows = []
    for name, row in systems.items():
        if "random_ns" in row:
            rows.append([row["label"], row["version"], row["takes"], ns(row["random_ns"]), ns(row["hot_ns"]),
                         ns(row["notfound_ns"]), ns(row["unparsable_ns"]), ns(row["floor_ns"])])
        else:
            rows.append([row["label"], row["version"], row["takes"], *[row["error"]] + ["-"] * 4])
    out.append(table(["System", "Version", "Input", "Random", "Hot", "Not found", "Unparsable", "Loop floor (len)"],
                     rows))
    out.append("\nThe loop floor is `len(x)` over the same inputs in the same loop. The unparsable loop wraps each "
               "call in `try`/`except Exception`, as a caller of a raising peer must; routeowl returns an error "
               "tuple and raises nothing.\n")

    out.append("\n## Load and memory\n\n")
    rows = []
    ranges = d["ipv4_ranges"] + d["ipv6_ranges"]
    for name, row in systems.items():
        if "load_ms" in row:
            rows.append([row["label"], f"{row['load_ms']:,.0f}", f"{row['rss_growth_kib'] / 1024:,.1f}",
                         f"{row['rss_growth_kib'] * 1024 / ranges:,.0f}",
                         f"{row['rss_after_lookups_kib'] / 1024:,.1f}"])
        else:
            rows.append([row["label"], row["error"], "-", "-", "-"])
    out.append(table(["System", "Load ms (best of 3)", "RSS growth MiB", "Bytes per range",
                      "RSS growth after all lookups MiB"], rows))
    out.append(f"\nReading both files into memory takes {report['read_baseline_ms']:.1f} ms (best of 5, page cache "
               "warm). Load and RSS come from fresh processes that load nothing else; RSS growth is VmRSS after "
               "the load minus VmRSS before it (median of 3). maxminddb maps its file, so its pages count only "
               "once lookups touch them.\n")

    out.append(f"\n## Exactness on {ANSWER_SAMPLE:,} addresses\n\n")
    rows = []
    for name, row in systems.items():
        a = report["agreement"].get(name)
        if a is None:
            rows.append([row["label"], row.get("error", "-"), "-", "-", "-", "-"])
            continue
        nf = row["notfound_classes"]
        bad = row["unparsable_classes"]
        rows.append([row["label"], a["asn_vs_routeowl"], a["asn_vs_dataset"],
                     "not kept" if a["desc_vs_routeowl"] is None else a["desc_vs_routeowl"],
                     f"{nf['answered']:,}", f"{bad['answered'] + bad['not found']:,}"])
    out.append(table(["System", "AS disagreements with routeowl", "AS wrong against the dataset",
                      "Description disagreements", "Misses answered with an AS",
                      "Unparsable texts taken as addresses"], rows))
    examples = [f"{systems[name]['label']} gave AS {got} for {address} (routeowl: AS {want})"
                for name, a in report["agreement"].items() for address, got, want in a["examples"]]
    if examples:
        out.append("\nDisagreements, first few: " + "; ".join(examples) + ".\n")
    out.append("\nThe sample mixes range starts, range ends and inner addresses, 80% IPv4. \"Taken as addresses\" "
               "counts unparsable texts that a system looked up instead of rejecting: maxminddb and py-radix "
               "parse with getaddrinfo, which reads \"1.2.3\" as 1.2.0.3 and \"0\" as 0.0.0.0; pytricia and "
               "py-radix take \"1.2.3.4/24\" as a prefix.\n")

    cli = report["cli"]
    out.append("\n## Command line\n\n")
    if "error" in cli:
        out.append(f"`routeowl --ipv4 F --ipv6 F < addresses > /dev/null`: not available ({cli['error']}).\n")
    else:
        out.append(table(["Addresses", "End to end s (best of 3)", "Addresses/s end to end",
                          "Start-up and load s", "Addresses/s after start-up", "Output lines"],
                         [[f"{cli['addresses']:,}", f"{cli['seconds']:.2f}", f"{cli['per_second']:,.0f}",
                           f"{cli['startup_seconds']:.2f}", f"{cli['per_second_after_startup']:,.0f}",
                           f"{cli['lines_out']:,}"]]))
        out.append("\n`routeowl --ipv4 F --ipv6 F < addresses > /dev/null`, timed from outside; start-up and "
                   "load is the same command with empty input.\n")

    out.append(f"\n## {WORKERS} forked workers\n\n")
    rows = []
    for name, row in systems.items():
        if "single_pss_kib" in row:
            rows.append([row["label"], f"{row['single_pss_kib'] / 1024:,.1f}",
                         f"{row['workers_pss_kib'] / 1024:,.1f}",
                         f"{row['workers_pss_kib'] / row['single_pss_kib']:.2f}",
                         f"{(row['workers_pss_kib'] + row['parent_pss_kib']) / row['single_pss_kib']:.2f}"])
        else:
            rows.append([row["label"], row.get("error", "-"), "-", "-", "-"])
    out.append(table(["System", "One process PSS MiB", f"{WORKERS} workers PSS MiB", "Ratio",
                      "Ratio with the parent"], rows))
    out.append(f"\nA process loads the tables, then forks {WORKERS} workers that each run 30,000 lookups and wait; "
               "the figure is the sum of `Pss:` from /proc/PID/smaps_rollup of the workers, against the loaded "
               "process alone before the fork. The parent stays alive and keeps its share of the pages; the last "
               "column adds it.\n")

    out.append("\n## Targets\n\n")
    out.append(table(["Target", "Measured", "Ratio", "Bound", "Met"],
                     [[t["target"], t["measured"], t["ratio"], t["bound"], "met" if t["met"] else "**not met**"]
                      for t in report["targets"]], numeric=False))
    missing = [f"{row['label']} ({row['error']})" for name, row in systems.items() if "error" in row]
    compared = [row["label"] for name, row in systems.items() if name != "routeowl" and "random_ns" in row]
    out.append(f"\nPeers compared: {', '.join(compared) or 'none'}."
               + (f" Not measured: {'; '.join(missing)}." if missing else "") + "\n")
    out.append("\n![ns per lookup](latest.png)\n")
    return "".join(out)


def update_readme(report: dict) -> None:
    """Rewrites the summary between the results markers of bench/README.md from this run."""
    path = BENCH / "README.md"
    text = path.read_text()
    start, end = "<!-- results:start -->\n", "<!-- results:end -->"
    if start not in text or end not in text:
        return
    m = report["machine"]
    summary = (f"From `bench/results/latest.md`: commit {m['commit']}, {m['date']} ({m['cpu']}, {m['cores']} cores, "
               f"Python {m['python'].split()[0]}).\n\n"
               + table(["Target", "Measured", "Ratio", "Bound", "Met"],
                       [[t["target"], t["measured"], t["ratio"], t["bound"], "met" if t["met"] else "**not met**"]
                        for t in report["targets"]], numeric=False))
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


if __name__ == "__main__":
    sys.exit(main())
