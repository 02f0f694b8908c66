"""The answers lookup gives for addresses it cannot resolve: their objects, and the handler clauses that choose
them, which test against the IndexError and RuntimeError that the builtins module held at import."""

from __future__ import annotations

import ast
import json

import pytest

from conftest import run_child, tsv_line

# The child replaces builtins named on its command line before the import, loads one range, and reports what
# each miss gives: the answer, or the exception with the last entry of its traceback.
CHILD = r"""
import builtins, json, os, sys, traceback

v4, v6, replacements = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
for name, value in replacements.items():
    setattr(builtins, name, eval(value))
null = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(null, 1)
from zevrin_routeowl import RouteOwl
owl = RouteOwl(v4, v6)
os.dup2(saved, 1)

def outcome(ip):
    try:
        return ["returned", list(owl.lookup(ip))]
    except BaseException as e:
        return ["raised", type(e).__name__, str(e), traceback.extract_tb(e.__traceback__)[-1].name]

def text(ip):
    try:
        return owl.lookup(ip)[1]
    except Exception:  # the name RuntimeError may stand for another class here
        return None

first, second, bad, again = text(b"9.9.9.9"), text(b"9.9.9.9"), text(b"no address"), text(b"no address")
print(repr({
    "not found": outcome(b"9.9.9.9"),
    "unparsable": outcome(b"no address"),
    "found": outcome(b"192.0.2.1"),
    "new texts": [first is not second, bad is not again],
}))
"""

NOT_FOUND = ["returned", [None, "错误: IP not found"]]
PARSE_ERROR = ["returned", [None, "错误: Invalid argument [system:22]"]]
RESERVED = ["returned", [None, "保留地址"]]
TRACEBACK_NAME = "zevrin_routeowl.routeowl.RouteOwl.lookup"


@pytest.mark.parametrize(
    ("replacements", "not_found", "unparsable"),
    [
        pytest.param({}, NOT_FOUND, PARSE_ERROR, id="the builtins themselves"),
        pytest.param({"RuntimeError": "(KeyError, RuntimeError)"}, NOT_FOUND, PARSE_ERROR, id="a tuple with the class"),
        # The translated RuntimeError is no LookupError: no clause takes it, and it leaves lookup.
        pytest.param({"RuntimeError": "LookupError"}, ["raised", "RuntimeError", "IP not found", TRACEBACK_NAME],
                     ["raised", "RuntimeError", "Invalid argument [system:22]", TRACEBACK_NAME], id="another class"),
        # The first clause takes every Exception, a RuntimeError too.
        pytest.param({"IndexError": "Exception"}, RESERVED, RESERVED, id="a base of RuntimeError first"),
    ],
)
def test_misses_go_to_the_clause_of_the_builtins_at_import(write_file, replacements, not_found, unparsable):
    out = run_child(CHILD, write_file("v4.tsv", tsv_line("192.0.2.0", "192.0.2.255")),
                    write_file("v6.tsv", tsv_line("2001:db8::", "2001:db8::ffff")), json.dumps(replacements))
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    answers = ast.literal_eval(out.stdout.decode())
    assert answers["not found"] == not_found
    assert answers["unparsable"] == unparsable
    assert answers["found"] == ["returned", [b"64496", b"EXAMPLE"]]
    if not_found == NOT_FOUND:
        # Each error form holds a new text, also where the text is made from prepared pieces.
        assert answers["new texts"] == [True, True]
