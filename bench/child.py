"""Measures one row of one system in this fresh process, pinned to one CPU unless the row runs on several, and
writes its figures as JSON.

bench/run.py starts it for every row and system; by hand it shows one figure, for example:
bench/.venv/bin/python bench/child.py lookups pytricia bench/data /tmp/pytricia.json
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import measure
import run  # noqa: F401
from rows import CHILDREN
from systems import SYSTEMS

# A load is timed together with the import of its library, whose cost depends on the modules the process
# already holds: importing run gives every child those of the bench process itself (typing, inspect,
# importlib.metadata and others).


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("row", choices=CHILDREN)
    parser.add_argument("system", choices=SYSTEMS)
    parser.add_argument("data", type=Path, help="the dataset directory")
    parser.add_argument("result", type=Path, help="the JSON file to write")
    args = parser.parse_args(argv)
    row = CHILDREN[args.row]
    if row.pinned:
        measure.pin_to_one_cpu()
    args.result.write_text(json.dumps(row.child(SYSTEMS[args.system], args.data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
