"""The answers lookup gives for addresses it cannot resolve: their objects, and the handler clauses that choose
them, which test against the IndexError and RuntimeError that the builtins module held at import."""

from __future__ import annotations

import pytest

import zevrin_routeowl
from conftest import in_child, tsv_line

NOT_FOUND = ("returned", (None, zevrin_routeowl.NOT_FOUND))
PARSE_ERROR = ("returned", (None, zevrin_routeowl.ERROR_PREFIX + "Invalid argument [system:22]"))
RESERVED = ("returned", (None, zevrin_routeowl.RESERVED))
TRACEBACK_NAME = "zevrin_routeowl.routeowl.RouteOwl.lookup"


def misses_after_replacing(v4, v6, replacements):
    """Replaces builtins before the import, then reports what each miss gives: the answer, or the exception with
    the function of its traceback's last entry; and whether two error forms in a row hold new texts."""
    import builtins
    import traceback

    for name, value in replacements.items():
        setattr(builtins, name, eval(value))
    from zevrin_routeowl import RouteOwl

    owl = RouteOwl(v4, v6)

    def outcome(ip):
        try:
            return ("returned", owl.lookup(ip))
        except BaseException as e:  # the name RuntimeError may stand for another class here
            return ("raised", type(e).__name__, str(e), traceback.extract_tb(e.__traceback__)[-1].name)

    def texts(ip):
        first, second = outcome(ip), outcome(ip)
        return first[0] == "returned" and first[1][1] is not second[1][1]

    return {"not found": outcome(b"9.9.9.9"), "unparsable": outcome(b"no address"),
            "found": outcome(b"192.0.2.1"), "new texts": (texts(b"9.9.9.9"), texts(b"no address"))}


@pytest.mark.parametrize(
    ("replacements", "not_found", "unparsable"),
    [
        pytest.param({}, NOT_FOUND, PARSE_ERROR, id="the builtins themselves"),
        pytest.param({"RuntimeError": "(KeyError, RuntimeError)"}, NOT_FOUND, PARSE_ERROR, id="a tuple with the class"),
        # The translated RuntimeError is no LookupError: no clause takes it, and it leaves lookup.
        pytest.param({"RuntimeError": "LookupError"}, ("raised", "RuntimeError", "IP not found", TRACEBACK_NAME),
                     ("raised", "RuntimeError", "Invalid argument [system:22]", TRACEBACK_NAME), id="another class"),
        # The first clause takes every Exception, a RuntimeError too.
        pytest.param({"IndexError": "Exception"}, RESERVED, RESERVED, id="a base of RuntimeError first"),
    ],
)
def test_misses_go_to_the_clause_of_the_builtins_at_import(write_file, replacements, not_found, unparsable):
    answers = in_child(misses_after_replacing, write_file("v4.tsv", tsv_line("192.0.2.0", "192.0.2.255")),
                       write_file("v6.tsv", tsv_line("2001:db8::", "2001:db8::ffff")), replacements).result
    assert answers["not found"] == not_found
    assert answers["unparsable"] == unparsable
    assert answers["found"] == ("returned", (b"64496", b"EXAMPLE"))
    # Each error form holds a new text, though it is made from prepared pieces.
    assert answers["new texts"] == ((not_found == NOT_FOUND), (unparsable == PARSE_ERROR))
