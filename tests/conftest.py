"""Shared helpers: child interpreters that use the installed package, and small dataset files."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path

import pytest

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


@pytest.fixture
def sample() -> Sequence[str]:
    """Paths of the bundled sample dataset, as the installed package reports them."""
    out = run_child("import zevrin_routeowl as z; print('\\n'.join(z.sample_paths()))")
    assert out.returncode == 0, out.stderr
    return out.stdout.decode().split()
