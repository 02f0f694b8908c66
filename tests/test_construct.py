"""Constructing RouteOwl: argument binding, type and encoding errors, subclasses, and the pickling refusals."""

from __future__ import annotations

import builtins
import copy
import os
import pathlib
import pickle

import pytest

from zevrin_routeowl.routeowl import RouteOwl

from conftest import green_report, in_child, tsv_line

NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"


def count_error(given: int) -> str:
    return f"__cinit__() takes exactly 2 positional arguments ({given} given)"


def type_error(name: str, got: str) -> str:
    return f"Argument '{name}' has incorrect type (expected str, got {got})"


class StrPath(str):
    pass


class ThreeArgs(RouteOwl):
    def __init__(self, a, b, c):
        pass


NONE_ENCODE = "'NoneType' object has no attribute 'encode'"
SURROGATE = "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"

# (call, exception, exact message). None of these reaches the engine, so none prints a report.
CONSTRUCTOR_ERRORS = [
    pytest.param(lambda: RouteOwl(), TypeError, count_error(0), id="no-args"),
    pytest.param(lambda: RouteOwl("a"), TypeError, count_error(1), id="one-arg"),
    pytest.param(lambda: RouteOwl("a", "b", "c"), TypeError, count_error(3), id="three-args"),
    pytest.param(lambda: RouteOwl("a", "b", "c", x=1), TypeError, count_error(3), id="three-args-and-keyword"),
    pytest.param(lambda: RouteOwl("a", "b", "c", **{}), TypeError, count_error(3), id="three-args-empty-keywords"),
    pytest.param(lambda: RouteOwl(ipv4file="a"), TypeError, count_error(1), id="ipv4file-only"),
    pytest.param(lambda: RouteOwl(ipv6file="b"), TypeError, count_error(0), id="ipv6file-only"),
    pytest.param(lambda: RouteOwl(x=1, y=2), TypeError, count_error(0), id="unknown-keywords-only"),
    pytest.param(lambda: RouteOwl("a", x=1), TypeError, count_error(1), id="missing-before-unexpected"),
    pytest.param(lambda: RouteOwl("a", ipv4file="c"), TypeError, count_error(1), id="missing-before-multiple"),
    pytest.param(lambda: RouteOwl("a", "b", ipv4file="c"), TypeError,
                 "__cinit__() got multiple values for keyword argument 'ipv4file'", id="multiple-ipv4file"),
    pytest.param(lambda: RouteOwl("a", ipv6file="b", ipv4file="c"), TypeError,
                 "__cinit__() got multiple values for keyword argument 'ipv4file'", id="multiple-by-keyword"),
    pytest.param(lambda: RouteOwl("a", "b", x=1), TypeError,
                 "__cinit__() got an unexpected keyword argument 'x'", id="unexpected"),
    pytest.param(lambda: RouteOwl("a", "b", x=1, ipv6file="d"), TypeError,
                 "__cinit__() got an unexpected keyword argument 'x'", id="first-further-unexpected"),
    pytest.param(lambda: RouteOwl("a", "b", ipv6file="d", x=1), TypeError,
                 "__cinit__() got multiple values for keyword argument 'ipv6file'", id="first-further-multiple"),
    pytest.param(lambda: RouteOwl(ipv4file="a", ipv6file="b", x=1), TypeError,
                 "__cinit__() got an unexpected keyword argument 'x'", id="unexpected-after-keywords"),
    pytest.param(lambda: RouteOwl(**{"ipv4file": "a", "ipv6file": "b", 1: 2}), TypeError,
                 "__cinit__() keywords must be strings", id="non-string-keyword"),
    pytest.param(lambda: RouteOwl(b"a", "b"), TypeError, type_error("ipv4file", "bytes"), id="bytes"),
    pytest.param(lambda: RouteOwl("a", b"b"), TypeError, type_error("ipv6file", "bytes"), id="bytes-ipv6file"),
    pytest.param(lambda: RouteOwl(1, 2), TypeError, type_error("ipv4file", "int"), id="ints-name-ipv4file"),
    pytest.param(lambda: RouteOwl(StrPath("a"), "b"), TypeError, type_error("ipv4file", "StrPath"), id="str-subclass"),
    pytest.param(lambda: RouteOwl("a", pathlib.PurePosixPath("b")), TypeError,
                 type_error("ipv6file", "PurePosixPath"), id="path-object"),
    pytest.param(lambda: RouteOwl(None, 1), TypeError, type_error("ipv6file", "int"), id="types-before-encoding"),
    pytest.param(lambda: RouteOwl(None, "b"), AttributeError, NONE_ENCODE, id="none-ipv4file"),
    pytest.param(lambda: RouteOwl("a", None), AttributeError, NONE_ENCODE, id="none-ipv6file"),
    pytest.param(lambda: RouteOwl(None, "\ud800"), AttributeError, NONE_ENCODE, id="none-encoded-first"),
    pytest.param(lambda: RouteOwl("\ud800", "b"), UnicodeEncodeError, SURROGATE, id="surrogate-ipv4file"),
    pytest.param(lambda: RouteOwl("a", "\ud800"), UnicodeEncodeError, SURROGATE, id="surrogate-ipv6file"),
    pytest.param(lambda: RouteOwl("\ud800", None), UnicodeEncodeError, SURROGATE, id="ipv4file-encoded-first"),
    pytest.param(lambda: RouteOwl.__new__(RouteOwl), TypeError, count_error(0), id="new-direct"),
    pytest.param(lambda: RouteOwl.__new__(RouteOwl, "a", "b", "c"), TypeError, count_error(3), id="new-direct-three"),
    pytest.param(lambda: ThreeArgs("a", "b", "c"), TypeError, count_error(3), id="subclass-init-takes-three"),
    pytest.param(lambda: ThreeArgs(1, "b"), TypeError, type_error("ipv4file", "int"), id="subclass-type-test"),
]


@pytest.mark.parametrize(("call", "exception", "message"), CONSTRUCTOR_ERRORS)
def test_constructor_errors(call, exception, message, capfd):
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert str(info.value) == message
    assert capfd.readouterr().out == ""


def construct_every_accepted_way(v4, v6):
    """In a child: every accepted form constructs and loads; the names of what each made."""
    from zevrin_routeowl.routeowl import RouteOwl

    class Plain(RouteOwl):
        pass

    class TwoArgs(RouteOwl):
        def __init__(self, ipv4file, ipv6file):
            self.seen = (ipv4file, ipv6file)

    made = [
        RouteOwl(v4, v6),
        RouteOwl(ipv6file=v6, ipv4file=v4),
        RouteOwl(v4, ipv6file=v6),
        RouteOwl(v4, v6, **{}),
        RouteOwl.__new__(RouteOwl, v4, v6),
        Plain(v4, v6),
        TwoArgs(v4, v6),
    ]
    return [type(o).__name__ for o in made] + [made[-1].seen == (v4, v6)]


def test_accepted_calls_load_ipv4_first(write_file):
    # Every accepted form loads, IPv4 file first: swapped paths would show 3 and 4.
    v4 = write_file("v4.tsv", [tsv_line(f"192.0.2.{i}", f"192.0.2.{i}") for i in range(3)])
    v6 = write_file("v6.tsv", [tsv_line("2001:db8::1", "2001:db8::1"), tsv_line("2001:db8::2", "2001:db8::2")])
    child = in_child(construct_every_accepted_way, v4, v6)
    assert child.stdout == green_report(4, 3) * 7
    assert child.result == [*["RouteOwl"] * 5, "Plain", "TwoArgs", True]


def construct(v4, v6):
    from zevrin_routeowl import RouteOwl

    RouteOwl(v4, v6)


def test_non_ascii_paths_reach_engine_as_utf8(tmp_path):
    # Files named by their UTF-8 bytes, so nothing depends on the file system encoding.
    files = {
        "donn\u00e9es-v4.tsv": tsv_line("192.0.2.0", "192.0.2.255"),
        "\u8def\u7531-v6.tsv": tsv_line("2001:db8::", "2001:db8::1"),
    }
    for name, line in files.items():
        with open(os.path.join(os.fsencode(tmp_path), name.encode("utf-8")), "wb") as f:
            f.write(line)
    assert in_child(construct, *(f"{tmp_path}/{name}" for name in files)).stdout == green_report(2, 2)


class Sub(RouteOwl):
    pass


# (call on an instance, exact TypeError message).
PICKLING = [
    pytest.param(lambda o: o.__reduce__(), NO_REDUCE, id="reduce"),
    pytest.param(lambda o: o.__reduce_ex__(2), NO_REDUCE, id="reduce-ex"),
    pytest.param(lambda o: o.__setstate__(None), NO_REDUCE, id="setstate-none"),
    pytest.param(lambda o: o.__setstate__({"any": "state"}), NO_REDUCE, id="setstate-dict"),
    pytest.param(lambda o: o.__setstate__(state=None), NO_REDUCE, id="setstate-keyword"),
    pytest.param(lambda o: copy.copy(o), NO_REDUCE, id="copy"),
    pytest.param(lambda o: copy.deepcopy(o), NO_REDUCE, id="deepcopy"),
    pytest.param(lambda o: copy.deepcopy([o]), NO_REDUCE, id="deepcopy-nested"),
    *(pytest.param(lambda o, p=p: pickle.dumps(o, protocol=p), NO_REDUCE, id=f"pickle-{p}")
      for p in range(pickle.HIGHEST_PROTOCOL + 1)),
    pytest.param(lambda o: o.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)",
                 id="reduce-positional"),
    pytest.param(lambda o: o.__reduce__(1, x=2), "__reduce__() takes exactly 0 positional arguments (1 given)",
                 id="reduce-positional-and-keyword"),
    pytest.param(lambda o: o.__reduce__(x=1), "__reduce__() got an unexpected keyword argument 'x'",
                 id="reduce-keyword"),
    pytest.param(lambda o: o.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)",
                 id="setstate-none-given"),
    pytest.param(lambda o: o.__setstate__(1, 2), "__setstate__() takes exactly 1 positional argument (2 given)",
                 id="setstate-two"),
    pytest.param(lambda o: o.__setstate__(x=1), "__setstate__() takes exactly 1 positional argument (0 given)",
                 id="setstate-other-keyword-only"),
    pytest.param(lambda o: o.__setstate__(None, x=1), "__setstate__() got an unexpected keyword argument 'x'",
                 id="setstate-unexpected"),
    pytest.param(lambda o: o.__setstate__(None, state=1),
                 "__setstate__() got multiple values for keyword argument 'state'", id="setstate-multiple"),
]


class TestPickling:
    @pytest.mark.parametrize(("call", "message"), PICKLING)
    def test_refused(self, owl, call, message):
        with pytest.raises(TypeError) as info:
            call(owl)
        assert type(info.value) is TypeError
        assert info.value.args == (message,)

    def test_subclass_instance_refused(self, capfd):
        sub = Sub("", "")
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            pickle.dumps(sub)
        capfd.readouterr()

    def test_each_refusal_is_a_new_exception(self, owl):
        raised = []
        for _ in range(2):
            with pytest.raises(TypeError) as info:
                owl.__reduce__()
            raised.append(info.value)
        assert raised[0] is not raised[1]

    def test_uses_type_error_found_at_import(self, owl):
        real, raised = TypeError, None
        builtins.TypeError = type("TypeError", (Exception,), {})
        try:
            owl.__reduce__()
        except BaseException as e:
            raised = e
        finally:
            builtins.TypeError = real
        assert type(raised) is real
