"""What a run ran on: the machine, the build of routeowl, and the versions installed by bench/setup."""

from __future__ import annotations

import datetime
import importlib.metadata
import importlib.util
import os
import platform
import re
import subprocess
import sys

from measure import BENCH

ROOT = BENCH.parent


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
        "load_average": load_average(),
    }


def load_average() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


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
    sources = ("rangedex/*.hpp", "zevrin_routeowl/*.hpp", "zevrin_routeowl/*.cpp", "zevrin_routeowl/*.py",
               "CMakeLists.txt")
    newer = [str(p.relative_to(ROOT)) for pattern in sources for p in ROOT.glob(pattern)
             if os.path.getmtime(p) > built]
    return ", ".join(sorted(newer)) or None


def version_of(distribution: str | None) -> str:
    if distribution is None:
        return "Python " + platform.python_version()
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "-"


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
