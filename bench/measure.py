"""Measuring tools: timed loops, memory figures from /proc, CPU pinning, and the bench's child processes."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
PASSES = 3
MIB = 1 << 20


def say(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr, flush=True)


def last_line(data: bytes) -> str:
    lines = [line for line in data.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no message"


def python(script: str, *args: str, stdout=subprocess.PIPE) -> subprocess.CompletedProcess:
    """Runs one of the bench's scripts in a fresh interpreter of this environment; stderr is captured."""
    return subprocess.run([sys.executable, str(BENCH / script), *args], stdout=stdout, stderr=subprocess.PIPE)


JSON_OUT = "{json}"


def script_figures(script: str, *args: str) -> dict:
    """The figures a bench script writes as JSON to the file named where JSON_OUT stands among its arguments; its
    stdout is dropped. {"error": the last line of its stderr} when it fails."""
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        done = python(script, *(result.name if a == JSON_OUT else a for a in args), stdout=subprocess.DEVNULL)
        if done.returncode != 0:
            return {"error": last_line(done.stderr)}
        return json.loads(Path(result.name).read_text())


def in_child(row: str, system: str, data: Path) -> dict:
    """The figures of one row for one system, measured in a fresh process by bench/child.py."""
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        done = python("child.py", row, system, str(data), result.name)
        if done.returncode != 0:
            raise RuntimeError(f"{row} run failed: {last_line(done.stderr)}")
        return json.loads(Path(result.name).read_text())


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


def lookup_gaps(owl, addresses: list[bytes], work) -> dict:
    """Runs work() while another thread looks addresses up without pause; the longest time between two of its
    answers, in ms, and how many it gave."""
    stop = threading.Event()
    worst = answered = 0

    def look_up():
        nonlocal worst, answered
        lookup, clock = owl.lookup, time.perf_counter_ns
        last = clock()
        while not stop.is_set():
            for x in addresses:
                lookup(x)
                now = clock()
                worst = max(worst, now - last)
                last = now
            answered += len(addresses)

    thread = threading.Thread(target=look_up)
    thread.start()
    try:
        work()
    finally:
        stop.set()
        thread.join()
    return {"worst_ms": worst / 1e6, "answered": answered}


def pin_to_one_cpu() -> None:
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[-1]})
