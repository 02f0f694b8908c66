"""What users install: scripts/wheel builds the sdist, a wheel from that sdist and its manylinux repair, and
the repaired wheel installs and answers in a fresh venv with no compiler in reach."""

from __future__ import annotations

import importlib.machinery
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
from packaging.utils import parse_wheel_filename

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "zevrin_routeowl"
MODULE = f"{PACKAGE}/routeowl{importlib.machinery.EXTENSION_SUFFIXES[0]}"
# What the build reads: without any of them the wheel cannot be built or lacks part of the package. The
# package's own files are every file of its folder in the source tree, so a new module cannot be left out.
BUILD_INPUTS = {"CMakeLists.txt", "pyproject.toml", "README.md", "rangedex/rangedex.hpp"} | {
    path.relative_to(ROOT).as_posix()
    for path in (ROOT / PACKAGE).rglob("*")
    if path.is_file() and "__pycache__" not in path.parts and not path.name.endswith(".so")
}
TOP_LEVEL = {"CMakeLists.txt", "pyproject.toml", "README.md", "PKG-INFO"}
BUILD_ONLY = (".cpp", ".hpp", ".map")  # sources the wheel does not ship
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")


def run(*args: str | Path, **kwargs) -> subprocess.CompletedProcess[str]:
    out = subprocess.run([str(a) for a in args], capture_output=True, encoding="utf-8", check=False, **kwargs)
    assert out.returncode == 0, f"{args}: exit {out.returncode}\n{out.stdout}\n{out.stderr}"
    return out


def only(directory: Path, pattern: str) -> Path:
    found = sorted(directory.glob(pattern))
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="module")
def dist(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("dist")
    run(ROOT / "scripts" / "wheel", "--outdir", out, timeout=900)
    return out


@pytest.fixture(scope="module")
def sdist_files(dist) -> set[str]:
    """The sdist's files, relative to its top directory, which is named after the sdist."""
    path = only(dist, "*.tar.gz")
    top = path.name.removesuffix(".tar.gz")
    with tarfile.open(path) as tar:
        members = [m for m in tar.getmembers() if not m.isdir()]
    assert all(m.name.startswith(top + "/") for m in members), [m.name for m in members]
    return {m.name.removeprefix(top + "/") for m in members}


def test_sdist_holds_what_the_build_needs_and_nothing_else(sdist_files):
    assert BUILD_INPUTS <= sdist_files
    strays = {
        name
        for name in sdist_files
        if not (name in TOP_LEVEL or name.startswith(("rangedex/", PACKAGE + "/")))
        or "__pycache__" in name
        or name.endswith(".so")
    }
    assert not strays


def test_wheel_is_manylinux_and_holds_the_package(dist, sdist_files):
    path = only(dist, "*.whl")
    _, _, _, tags = parse_wheel_filename(path.name)
    manylinux = re.compile(rf"manylinux(_\d+_\d+|1|2010|2014)_{platform.machine()}")
    assert tags and all(
        (tag.interpreter, tag.abi) == ("cp313", "cp313") and manylinux.fullmatch(tag.platform) for tag in tags
    ), tags

    with zipfile.ZipFile(path) as wheel:
        files = {name for name in wheel.namelist() if not name.endswith("/")}
    dist_info = next(name.split("/")[0] for name in files if ".dist-info/" in name)
    # Exactly the package as the sdist has it, less the build-only sources, plus the module; no grafted
    # libraries (auditwheel would put them in zevrin_routeowl.libs/).
    package = {n for n in sdist_files if n.startswith(PACKAGE + "/") and not n.endswith(BUILD_ONLY)}
    metadata = {f"{dist_info}/{n}" for n in ("METADATA", "WHEEL", "RECORD", "entry_points.txt")}
    assert files == package | {MODULE} | metadata


def test_wheel_installs_and_answers_without_a_compiler(dist, tmp_path):
    venv = tmp_path / "venv"
    run(sys._base_executable, "-m", "venv", venv)
    bin_dir = venv / "bin"
    # Nothing but the venv on PATH, and the compiler variables pointing at a program that fails.
    env = {"PATH": str(bin_dir), "CC": "/bin/false", "CXX": "/bin/false", "HOME": str(tmp_path)}
    assert not [c for c in COMPILERS if shutil.which(c, path=env["PATH"])]
    run(bin_dir / "python", "-m", "pip", "install", "--no-index", "--no-deps", "--disable-pip-version-check",
        only(dist, "*.whl"), env=env, cwd=tmp_path)

    where = run(bin_dir / "python", "-P", "-c", f"import {PACKAGE}.routeowl as m; print(m.__file__)",
                env=env, cwd=tmp_path)
    assert Path(where.stdout.strip()).is_relative_to(venv)
    # The console script over the bundled sample: a range in each family and an address outside them.
    answers = run(bin_dir / "routeowl", "192.0.2.70", "2001:db8:1::5", "10.0.0.1", env=env, cwd=tmp_path)
    assert answers.stdout == (
        "192.0.2.70\t64498\tEXAMPLE-CHARLIE Société Réseau Exemple\n"
        "2001:db8:1::5\t64508\tEXAMPLE-MIKE Zürich Beispielnetz\n"
        "10.0.0.1\t\t错误: IP not found\n"
    )
