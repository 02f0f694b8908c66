"""The package and the process's file descriptors: where the native load report may land, and import order."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from conftest import run_child

# Started with fd 1 closed: the file opened first would take fd 1, and the report would land in it.
CLOSED_STDOUT_CHILD = """
import subprocess, sys
import zevrin_routeowl as z

with open(sys.argv[1], "w") as f:
    f.write("mine\\n")
    f.flush()
    z.RouteOwl(*z.sample_paths())
    with z.report_to(None):
        z.RouteOwl(*z.sample_paths())
    f.write("end\\n")
# what the package put on fd 1 is its own: a child process still finds fd 1 closed
child = subprocess.run([sys.executable, "-c", "import os; os.fstat(1)"], stderr=subprocess.DEVNULL)
print(child.returncode, file=sys.stderr)
"""


@pytest.mark.parametrize("redirect", [">&-", "<&- >&-"], ids=["stdout-closed", "stdin-and-stdout-closed"])
def test_report_never_lands_in_a_file_opened_later(tmp_path: Path, redirect: str) -> None:
    mine = tmp_path / "mine.txt"
    out = subprocess.run(
        ["bash", "-c", f'exec "$@" {redirect}', "bash", sys.executable, "-P", "-c", CLOSED_STDOUT_CHILD, str(mine)],
        capture_output=True,
        cwd=tmp_path,
        timeout=120,
        check=False,
    )
    assert (out.returncode, out.stderr) == (0, b"1\n")
    assert mine.read_bytes() == b"mine\nend\n"


def test_extension_is_set_up_before_the_package_does_anything() -> None:
    """The extension's own set-up is the first thing to need RuntimeError, so its NameError names it."""
    out = run_child(
        """
        import builtins
        del builtins.RuntimeError, builtins.TypeError
        try:
            import zevrin_routeowl.routeowl
        except NameError as e:
            print(e)
        """
    )
    assert (out.stdout, out.stderr, out.returncode) == (b"name 'RuntimeError' is not defined\n", b"", 0)
