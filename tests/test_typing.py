"""Type information of the installed package: mypy --strict on a sample and on misuse, stubtest on the module."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import run_child

USAGE = Path(__file__).parent / "typing" / "usage.py"


def mypy(cwd: Path, *args: str) -> subprocess.CompletedProcess[str]:
    """The venv's mypy, run from a directory outside the source tree so that it sees the installed package."""
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(cwd / ".mypy_cache"), *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
        check=False,
    )


def test_usage_sample_type_checks(tmp_path: Path) -> None:
    out = mypy(tmp_path, str(USAGE))
    assert out.returncode == 0, out.stdout + out.stderr


def test_usage_sample_runs(tmp_path: Path) -> None:
    out = run_child(USAGE.read_text(encoding="utf-8"), cwd=tmp_path)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    assert out.stdout.endswith(b"b'64500' 5\n")


def test_package_and_stubs_type_check(tmp_path: Path) -> None:
    out = mypy(tmp_path, "-m", "zevrin_routeowl", "-m", "zevrin_routeowl.routeowl", "-m", "zevrin_routeowl.dataset",
               "-m", "zevrin_routeowl.spark", "-m", "zevrin_routeowl.dask")
    assert out.returncode == 0, out.stdout + out.stderr


def test_stubs_match_the_runtime_module(tmp_path: Path) -> None:
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "zevrin_routeowl.routeowl"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
        check=False,
    )
    assert out.returncode == 0, out.stdout + out.stderr


# Each line must be refused by the stubs with the given error code.
MISUSE = [
    ('owl.lookup("192.0.2.1")', "arg-type"),
    ('owl.lookup(memoryview(b"192.0.2.1"))', "arg-type"),
    ("owl.lookup(None)", "arg-type"),
    ("owl.lookup()", "call-arg"),
    ('owl.lookup(b"192.0.2.1", b"x")', "call-arg"),
    ('owl.lookup(addr=b"192.0.2.1")', "call-arg"),
    ('owl.lookup(ip=b"192.0.2.1", addr=1)', "call-arg"),
    ('RouteOwl(b"v4.tsv", "v6.tsv")', "arg-type"),
    ('RouteOwl("v4.tsv", None)', "arg-type"),
    ('RouteOwl("v4.tsv")', "call-arg"),
    ('RouteOwl("v4.tsv", "v6.tsv", "extra")', "call-arg"),
    ('RouteOwl(ipv4file="v4.tsv", ipv6file="v6.tsv", x=1)', "call-arg"),
    ('asn: bytes = owl.lookup(b"192.0.2.1")[0]', "assignment"),
    ('owl.lookup(b"192.0.2.1")[1].decode()', "union-attr"),
    ('owl.lookup(b"192.0.2.1")[1].encode()', "union-attr"),
    ('owl.lookup(b"192.0.2.1")[2]', "misc"),
    ("owl.__setstate__()", "call-arg"),
    ("owl.lookup_many([1])", "list-item"),
    ('owl.lookup_many(b"192.0.2.1")', "arg-type"),
    ('owl.lookup_many([b"192.0.2.1"])[0][1].decode()', "union-attr"),
    ('owl.lookup_arrow([b"192.0.2.1"])', "arg-type"),
    ("owl.lookup_arrow(None, ranges=True)", "arg-type"),
    ("owl.ranges(1)", "call-arg"),
]


@pytest.fixture(scope="module")
def misuse_errors(tmp_path_factory: pytest.TempPathFactory) -> dict[int, list[str]]:
    """mypy's error codes by line of a module holding every misuse, each in its own function."""
    directory = tmp_path_factory.mktemp("misuse")
    lines = ["from zevrin_routeowl import RouteOwl", 'owl = RouteOwl("v4.tsv", "v6.tsv")']
    for number, (code, _) in enumerate(MISUSE):
        lines += [f"def case_{number}() -> None:", f"    {code}"]
    (directory / "misuse.py").write_text("\n".join(lines) + "\n", encoding="utf-8")
    out = mypy(directory, "misuse.py")
    errors: dict[int, list[str]] = {}
    for match in re.finditer(r"^misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", out.stdout, re.MULTILINE):
        errors.setdefault(int(match[1]), []).append(match[2])
    return errors


@pytest.mark.parametrize(
    ("index", "code", "error"), [(i, c, e) for i, (c, e) in enumerate(MISUSE)], ids=[c for c, _ in MISUSE]
)
def test_misuse_is_rejected(misuse_errors: dict[int, list[str]], index: int, code: str, error: str) -> None:
    assert misuse_errors.get(4 + 2 * index) == [error], code
