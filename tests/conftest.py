"""Shared helpers: child interpreters that use the installed package, the load report's bytes, dataset files."""

from __future__ import annotations

import __future__
import ast
import inspect
import os
import re
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from zevrin_routeowl import RouteOwl, report_to, sample_paths

ESC = b"\x1b"


def green_report(v4_size: int, v6_size: int) -> bytes:
    """The exact bytes of the green load report for the given start-table sizes."""
    return (
        ESC + b"[32m" + ESC + b"[1m" + b"rangedex: init(): ipv4 and ipv6 file loaded\n"
        + b"rangedex: init(): ipv4 size: " + ESC + b"[4m" + str(v4_size).encode() + ESC + b"[0m\n"
        + ESC + b"[32m" + ESC + b"[1m" + b"rangedex: init(): ipv6 size: " + ESC + b"[4m"
        + str(v6_size).encode() + ESC + b"[0m\n"
    )


def red_report(site: bytes) -> bytes:
    """The exact bytes of the red load report for the dataset site the module was built with."""
    return (
        ESC + b"[31m" + b"Error: rangedex: init(): ipv4 or ipv6 file is empty, Please go to " + site
        + b" and download the latest files.\n"
        + b"ipv4 file: Please download the latest version file from " + site
        + b"data/routeowl-v4.tsv.gz and unzip it.\n"
        + b"ipv6 file: Please download the latest version file from " + site
        + b"data/routeowl-v6.tsv.gz and unzip it." + ESC + b"[0m\n"
    )


def run_child(
    code: str,
    *args: str,
    cwd: str | os.PathLike[str] | None = None,
    env: dict[str, str] | None = None,
    timeout: float = 120,
) -> subprocess.CompletedProcess[bytes]:
    """Run code in a fresh interpreter and capture fd 1 and fd 2 as bytes.

    -P keeps the source tree off sys.path, so the child always imports the installed package.
    """
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code), *args],
        capture_output=True,
        cwd=cwd,
        env=env,
        timeout=timeout,
        check=False,
    )


@dataclass(frozen=True)
class Child:
    """What a child interpreter left: fd 1 (where the load reports go), fd 2, and what the function returned."""

    stdout: bytes
    stderr: bytes
    result: Any


# Runs in the child before the function: nothing of the package is imported until the function imports it.
_CALL = """
import ast, sys
source_path, filename, flags, name, result_path = sys.argv[1:]
with open(source_path, encoding="utf-8") as f:
    source = f.read()
namespace = {"__name__": "__child__"}
exec(compile(source, filename, "exec", flags=int(flags), dont_inherit=True), namespace)
result = namespace[name](*ast.literal_eval(sys.stdin.buffer.read().decode("ascii")))
with open(result_path, "w", encoding="ascii") as f:
    f.write(ascii(result))
"""


def in_child(function: Callable[..., Any], *args: Any, env: dict[str, str] | None = None,
             timeout: float = 120) -> Child:
    """Call function(*args) in a fresh interpreter, which must exit with status 0, and return what it left.

    Only the function's source goes to the child, so it imports what it uses and defines its helpers inside.
    The arguments and the returned value travel as Python literals (bytes, str, numbers, None and containers
    of them); a function that never returns (os._exit) leaves None. Tracebacks name the test file's lines.
    """
    lines, first = inspect.getsourcelines(function)
    source = "\n" * (first - 1) + textwrap.dedent("".join(lines))
    # Compiled as the test module is, so that annotations stay unevaluated there too.
    flags = function.__code__.co_flags & __future__.annotations.compiler_flag
    with tempfile.TemporaryDirectory() as directory:
        source_path, result_path = Path(directory) / "source.py", Path(directory) / "result"
        source_path.write_text(source, encoding="utf-8")
        out = subprocess.run(
            [sys.executable, "-P", "-c", _CALL, str(source_path), inspect.getsourcefile(function) or "<child>",
             str(flags), function.__name__, str(result_path)],
            capture_output=True,
            env=env,
            input=ascii(args).encode(),
            timeout=timeout,
            check=False,
        )
        if out.returncode != 0:
            pytest.fail(f"{function.__name__} failed in a child, status {out.returncode}:\n"
                        + out.stderr.decode(errors="replace"))
        result = ast.literal_eval(result_path.read_text(encoding="ascii")) if result_path.exists() else None
    return Child(out.stdout, out.stderr, result)


def tsv_line(start: str, end: str, asn: str = "64496", cc: str = "ZZ", desc: str = "EXAMPLE") -> bytes:
    return "\t".join((start, end, asn, cc, desc)).encode() + b"\n"


@pytest.fixture
def write_file(tmp_path: Path) -> Callable[[str, bytes | Iterable[bytes]], str]:
    """Write raw bytes (or an iterable of lines, joined as they are) to tmp_path/name; return the path."""

    def write(name: str, content: bytes | Iterable[bytes]) -> str:
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else b"".join(content))
        return str(path)

    return write


@pytest.fixture(scope="session")
def sample() -> Sequence[str]:
    """Paths of the bundled sample dataset, as the installed package reports them."""
    return sample_paths()


@pytest.fixture(scope="session")
def site() -> bytes:
    """The dataset site the installed module was built with, read off its red report."""
    with tempfile.TemporaryFile() as report:
        with report_to(report.fileno()):
            RouteOwl("", "")
        report.seek(0)
        printed = report.read()
    found = re.search(rb"Please go to (\S+) and download", printed)
    assert found, printed
    return found.group(1)


@pytest.fixture(scope="module")
def owl(tmp_path_factory: pytest.TempPathFactory) -> RouteOwl:
    """An instance for what needs no table contents: over missing files, so its red report goes to fd 1."""
    missing = str(tmp_path_factory.mktemp("none") / "missing.tsv")
    return RouteOwl(missing, missing)
