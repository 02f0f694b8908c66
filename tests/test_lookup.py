"""RouteOwl.lookup: range boundaries, result forms, argument binding and the mapping of engine failures."""

from __future__ import annotations

import ctypes
import itertools
from collections.abc import Callable
from typing import Any

import pytest

import zevrin_routeowl
from conftest import ESC, green_report, in_child
from zevrin_routeowl import ERROR_PREFIX, RouteOwl

NOT_FOUND = (None, zevrin_routeowl.NOT_FOUND)


def line(start: str, end: str, asn: bytes, description: bytes) -> bytes:
    return b"\t".join((start.encode(), end.encode(), asn, b"ZZ", description)) + b"\n"


# Each family's ranges leave gaps that belong to the earlier range, and cross 0x80 in their first byte.
V4_RANGES = [
    ("10.0.0.0", "10.0.0.255", b"64496", b"V4-FIRST"),
    ("10.0.1.0", "10.0.1.127", b"64497", b"V4-SECOND"),
    ("10.0.2.0", "10.0.2.255", b"0064498", "Société Réseau Exemple".encode()),
    ("10.0.3.0", "10.0.3.9", b"64499", b"Caf\xe9 \xff not UTF-8"),
    ("200.0.0.0", "200.0.0.255", b"64500", b"V4-LAST"),
]
V6_RANGES = [
    ("::ffff:10.0.0.0", "::ffff:10.0.0.255", b"64510", b"V6-MAPPED"),
    ("2001:db8::", "2001:db8::ffff", b"64511", b"V6-SECOND"),
    ("2001:db8:1::", "2001:db8:1::ff", b"64512", "Zürich Beispielnetz".encode()),
    ("2001:db8:2::", "2001:db8:2:ffff:ffff:ffff:ffff:ffff", b"64513", b"V6-FOURTH"),
    ("8000::", "8000::ff", b"64514", b"V6-LAST"),
]
A4 = [(asn, description) for _, _, asn, description in V4_RANGES]
A6 = [(asn, description) for _, _, asn, description in V6_RANGES]
V4_FILE = b"".join(line(*r) for r in V4_RANGES)
V6_FILE = b"".join(line(*r) for r in V6_RANGES)
ONE4 = (b"64496", b"ONE-V4")
ONE6 = (b"64511", b"ONE-V6")

# (ipv4 file, ipv6 file); None stands for a path that does not exist.
DATASETS: dict[str, tuple[bytes | None, bytes | None]] = {
    "both": (V4_FILE, V6_FILE),
    "v6_only": (None, V6_FILE),
    "v4_only": (V4_FILE, b""),
    "empty": (None, None),
    "single": (line("192.0.2.7", "192.0.2.7", *ONE4), line("2001:db8::7", "2001:db8::7", *ONE6)),
}
# Three constructions per child (RouteOwl and two subclasses), so three reports.
GREEN_REPORTS = {"both": green_report(6, 6) * 3, "single": green_report(2, 2) * 3}


def answer_calls(ipv4file, ipv6file, calls):
    """In a child: each call evaluated with owl, plain and over constructed, as what it returned or raised."""
    import sys

    from zevrin_routeowl import RouteOwl

    class BytesSub(bytes):
        pass

    class ByteArraySub(bytearray):
        pass

    class Plain(RouteOwl):
        pass

    class Override(RouteOwl):
        def lookup(self, ip):
            return ("overridden", super().lookup(ip))

    def inside_handler(ip):
        try:
            raise KeyError("the caller's own")
        except KeyError as own:
            answer = owl.lookup(ip)
            return answer, sys.exception() is own

    def results_apart(first, second):
        # Results held at once are distinct objects, and later calls leave them as they were; a result dropped
        # before the next call takes nothing of its own away with it.
        a = owl.lookup(first)
        items = tuple(a)
        b = owl.lookup(second)
        checks = {
            "two objects": a is not b,
            "two texts": a[0] is not None or b[0] is not None or a[1] is not b[1],
            "first unchanged": a == items and a[0] is items[0] and a[1] is items[1],
        }
        expected = (tuple(a), tuple(b))
        del a, b, items
        item = owl.lookup(first)[1]
        again = owl.lookup(first)
        checks["item kept"] = item == expected[0][1] and again == expected[0]
        checks["a new text while one is held"] = again[0] is not None or again[1] is not item
        del again
        checks["next answer"] = owl.lookup(second) == expected[1] and owl.lookup(first) == expected[0]
        return checks

    def shape(value):
        if type(value) is tuple:
            return ("tuple", tuple(shape(item) for item in value))
        return type(value).__name__

    owl = RouteOwl(ipv4file, ipv6file)
    plain = Plain(ipv4file, ipv6file)
    over = Override(ipv4file, ipv6file)
    answers = {}
    for call in calls:
        try:
            value = eval(call)
        except Exception as e:
            answers[call] = ("raised", type(e).__name__, str(e))
        else:
            answers[call] = ("returned", shape(value), value)
    return answers


def shape(value: object) -> object:
    """Exact types, nested: ("tuple", ("bytes", "bytes")) for a found result."""
    if type(value) is tuple:
        return ("tuple", tuple(shape(item) for item in value))
    return type(value).__name__


def returned(value: object) -> tuple[str, object, object]:
    return ("returned", shape(value), value)


def lookup_call(ip: bytes) -> str:
    return f"owl.lookup({ip!r})"


BOUNDARIES = [
    # IPv4, with both files loaded.
    pytest.param("both", b"0.0.0.0", NOT_FOUND, id="v4 lowest address"),
    pytest.param("both", b"9.255.255.255", NOT_FOUND, id="v4 one below the first start"),
    pytest.param("both", b"10.0.0.0", A4[0], id="v4 first start"),
    pytest.param("both", b"10.0.0.1", A4[0], id="v4 inside the first range"),
    pytest.param("both", b"10.0.1.0", A4[1], id="v4 start 1"),
    pytest.param("both", b"10.0.2.0", A4[2], id="v4 start 2"),
    pytest.param("both", b"10.0.2.3", A4[2], id="v4 inside range 2"),
    pytest.param("both", b"10.0.3.0", A4[3], id="v4 start 3"),
    pytest.param("both", b"200.0.0.0", A4[4], id="v4 last start"),
    pytest.param("both", b"10.0.0.255", A4[0], id="v4 one below start 1"),
    pytest.param("both", b"10.0.1.255", A4[1], id="v4 one below start 2, in a gap"),
    pytest.param("both", b"10.0.2.255", A4[2], id="v4 one below start 3"),
    pytest.param("both", b"199.255.255.255", A4[3], id="v4 one below the last start, in a gap"),
    pytest.param("both", b"10.0.1.128", A4[1], id="v4 just past a line's end"),
    pytest.param("both", b"100.0.0.1", A4[3], id="v4 inside a gap"),
    pytest.param("both", b"200.0.0.255", A4[4], id="v4 final end"),
    pytest.param("both", b"200.0.1.0", NOT_FOUND, id="v4 one above the final end"),
    pytest.param("both", b"255.255.255.255", NOT_FOUND, id="v4 highest address"),
    # IPv6, with both files loaded.
    pytest.param("both", b"::", NOT_FOUND, id="v6 lowest address"),
    pytest.param("both", b"::ffff:9.255.255.255", NOT_FOUND, id="v6 one below the first start"),
    pytest.param("both", b"::10.0.0.1", NOT_FOUND, id="v6 IPv4-compatible text, below the first start"),
    pytest.param("both", b"::ffff:10.0.0.0", A6[0], id="v6 first start"),
    pytest.param("both", b"::ffff:10.0.0.7", A6[0], id="v6 IPv4-mapped text uses the IPv6 tables"),
    pytest.param("both", b"::ffff:a00:7", A6[0], id="v6 IPv4-mapped address in hex"),
    pytest.param("both", b"10.0.0.7", A4[0], id="v4 the same address unmapped uses the IPv4 tables"),
    pytest.param("both", b"2001:db8::", A6[1], id="v6 start 1"),
    pytest.param("both", b"2001:0db8:0000:0000:0000:0000:0000:0000", A6[1], id="v6 start 1, long form"),
    pytest.param("both", b"2001:DB8:1::", A6[2], id="v6 start 2, upper case"),
    pytest.param("both", b"2001:db8:1::1", A6[2], id="v6 inside range 2"),
    pytest.param("both", b"2001:db8:2::", A6[3], id="v6 start 3"),
    pytest.param("both", b"8000::", A6[4], id="v6 last start"),
    pytest.param("both", b"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", A6[0], id="v6 one below start 1, in a gap"),
    pytest.param("both", b"2001:db8:0:ffff:ffff:ffff:ffff:ffff", A6[1], id="v6 one below start 2"),
    pytest.param("both", b"2001:db8:1:ffff:ffff:ffff:ffff:ffff", A6[2], id="v6 one below start 3"),
    pytest.param("both", b"7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", A6[3], id="v6 one below the last start"),
    pytest.param("both", b"2001:db8::1:0", A6[1], id="v6 just past a line's end"),
    pytest.param("both", b"8000::ff", A6[4], id="v6 final end"),
    pytest.param("both", b"8000::100", NOT_FOUND, id="v6 one above the final end"),
    # Addresses order by scope id after their bytes: the final end with a scope is above it.
    pytest.param("both", b"8000::ff%1", NOT_FOUND, id="v6 final end with a scope id"),
    pytest.param("both", b"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", NOT_FOUND, id="v6 highest address"),
    # The parser sees the text up to its first NUL byte.
    pytest.param("both", b"10.0.0.1\x00junk", A4[0], id="v4 text before a NUL"),
    pytest.param("both", b"200.0.0.1\x00", A4[4], id="v4 text with a trailing NUL"),
    pytest.param("both", b"2001:db8::1\x008000::", A6[1], id="v6 text before a NUL"),
    # One family loaded: the other family's addresses are never looked for in its tables.
    pytest.param("v6_only", b"10.0.0.7", NOT_FOUND, id="v6 only, v4 address"),
    pytest.param("v6_only", b"0.0.0.0", NOT_FOUND, id="v6 only, lowest v4 address"),
    pytest.param("v6_only", b"255.255.255.255", NOT_FOUND, id="v6 only, highest v4 address"),
    pytest.param("v6_only", b"::ffff:10.0.0.7", A6[0], id="v6 only, IPv4-mapped text"),
    pytest.param("v6_only", b"2001:db8::1", A6[1], id="v6 only, v6 address"),
    pytest.param("v4_only", b"10.0.0.7", A4[0], id="v4 only, v4 address"),
    pytest.param("v4_only", b"::ffff:10.0.0.7", NOT_FOUND, id="v4 only, IPv4-mapped text"),
    pytest.param("v4_only", b"::", NOT_FOUND, id="v4 only, lowest v6 address"),
    pytest.param("v4_only", b"2001:db8::1", NOT_FOUND, id="v4 only, v6 address"),
    # Nothing loaded.
    pytest.param("empty", b"0.0.0.0", NOT_FOUND, id="empty, lowest v4 address"),
    pytest.param("empty", b"10.0.0.7", NOT_FOUND, id="empty, v4 address"),
    pytest.param("empty", b"::", NOT_FOUND, id="empty, lowest v6 address"),
    pytest.param("empty", b"::ffff:10.0.0.7", NOT_FOUND, id="empty, IPv4-mapped text"),
    pytest.param("empty", b"2001:db8::1", NOT_FOUND, id="empty, v6 address"),
    # A one-line file whose range is one address: its start is also the final end.
    pytest.param("single", b"192.0.2.7", ONE4, id="single v4 address"),
    pytest.param("single", b"192.0.2.6", NOT_FOUND, id="single v4, one below"),
    pytest.param("single", b"192.0.2.8", NOT_FOUND, id="single v4, one above"),
    pytest.param("single", b"2001:db8::7", ONE6, id="single v6 address"),
    pytest.param("single", b"2001:db8::6", NOT_FOUND, id="single v6, one below"),
    pytest.param("single", b"2001:db8::8", NOT_FOUND, id="single v6, one above"),
]

# Every form must answer exactly as the plain bytes call does.
EQUIVALENT_FORMS = [
    "owl.lookup(bytearray({ip!r}))",
    "owl.lookup(ip={ip!r})",
    "owl.lookup(ip=bytearray({ip!r}))",
    "owl.lookup(BytesSub({ip!r}))",
    "owl.lookup(ByteArraySub({ip!r}))",
    "owl.lookup(ip=ByteArraySub({ip!r}))",
    "RouteOwl.lookup(owl, {ip!r})",
    "RouteOwl.lookup(owl, ip={ip!r})",
    "plain.lookup({ip!r})",
    "RouteOwl.lookup(plain, {ip!r})",
    "super(Override, over).lookup({ip!r})",
    "RouteOwl.lookup(over, {ip!r})",
]
EQUIVALENT_IPS = [b"10.0.2.3", b"2001:db8:1::1", b"9.9.9.9", b"no address", b"10.0.0.1\x00junk"]

UNPARSABLE = [
    b"",
    b"no address",
    b"example.com",
    b"192.0.2",
    b"192.0.2.256",
    b"1.2.3.4.5",
    b" 10.0.0.1",
    b"10.0.0.1\n",
    b"10.0.0.0/24",
    b"2001:db8:::1",
    b"[2001:db8::1]",
    b"\xff\xfe\xfd",
    b"\x0010.0.0.1",
]

RESULT_OBJECTS = [
    pytest.param("owl.lookup(b'9.9.9.9') is not owl.lookup(b'9.9.9.9')", True, id="not found: a new tuple each call"),
    pytest.param("owl.lookup(b'no address') is not owl.lookup(b'no address')", True, id="parse error: a new tuple"),
    pytest.param("owl.lookup(b'10.0.0.1') is not owl.lookup(b'10.0.0.1')", True, id="found: a new tuple each call"),
    *(
        pytest.param(f"[k for k, v in results_apart({first!r}, {second!r}).items() if not v]", [], id=label)
        for label, first, second in [
            ("found, found", b"10.0.0.1", b"10.0.2.3"),
            ("found twice", b"10.0.0.1", b"10.0.0.1"),
            ("found, not found", b"10.0.0.1", b"9.9.9.9"),
            ("not found twice", b"9.9.9.9", b"9.9.9.9"),
            ("not found, parse error", b"9.9.9.9", b"no address"),
            ("parse error twice", b"no address", b"no address"),
            ("parse error, found", b"no address", b"2001:db8:1::1"),
        ]
    ),
    pytest.param("inside_handler(b'9.9.9.9')", (NOT_FOUND, True), id="caller's exception kept: not found"),
    pytest.param("inside_handler(b'no address')[1]", True, id="caller's exception kept: parse error"),
    pytest.param("inside_handler(b'10.0.0.1')", (A4[0], True), id="caller's exception kept: found"),
    pytest.param("over.lookup(b'10.0.2.3')", ("overridden", A4[2]), id="a subclass override is called"),
    pytest.param("over.lookup(ip=b'9.9.9.9')", ("overridden", NOT_FOUND), id="the override reaches super()"),
]


def calls_by_dataset() -> dict[str, list[str]]:
    calls: dict[str, list[str]] = {name: [] for name in DATASETS}
    for dataset, ip, _ in (p.values for p in BOUNDARIES):
        calls[dataset].append(lookup_call(ip))
    for form, ip in itertools.product(["owl.lookup({ip!r})", "over.lookup({ip!r})", *EQUIVALENT_FORMS], EQUIVALENT_IPS):
        calls["both"].append(form.format(ip=ip))
    for dataset, text in itertools.product(("both", "empty"), UNPARSABLE):
        calls[dataset].append(lookup_call(text))
    calls["both"].extend(p.values[0] for p in RESULT_OBJECTS)
    return calls


@pytest.fixture(scope="module")
def answer(tmp_path_factory: pytest.TempPathFactory) -> Callable[[str, str], object]:
    """The child's answer to one call; one child per dataset evaluates every call of that dataset."""
    calls = calls_by_dataset()
    cache: dict[str, dict[str, object]] = {}

    def run(dataset: str) -> dict[str, object]:
        directory = tmp_path_factory.mktemp(dataset)
        paths = []
        for name, content in zip(("v4.tsv", "v6.tsv"), DATASETS[dataset]):
            path = directory / name
            if content is not None:
                path.write_bytes(content)
            paths.append(str(path))
        child = in_child(answer_calls, *paths, calls[dataset])
        if dataset in GREEN_REPORTS:
            assert child.stdout == GREEN_REPORTS[dataset]
        else:
            assert child.stdout.startswith(ESC + b"[31mError: ")
        answers: dict[str, object] = child.result
        return answers

    def get(dataset: str, call: str) -> object:
        if dataset not in cache:
            cache[dataset] = run(dataset)
        return cache[dataset][call]

    return get


@pytest.mark.parametrize(("dataset", "ip", "expected"), BOUNDARIES)
def test_range_boundaries(answer: Callable[[str, str], object], dataset: str, ip: bytes, expected: object) -> None:
    assert answer(dataset, lookup_call(ip)) == returned(expected)


@pytest.mark.parametrize("ip", EQUIVALENT_IPS)
@pytest.mark.parametrize("form", EQUIVALENT_FORMS)
def test_argument_forms_answer_alike(answer: Callable[[str, str], object], form: str, ip: bytes) -> None:
    assert answer("both", form.format(ip=ip)) == answer("both", lookup_call(ip))


@pytest.mark.parametrize("ip", EQUIVALENT_IPS)
def test_override_wraps_the_native_answer(answer: Callable[[str, str], object], ip: bytes) -> None:
    native = answer("both", lookup_call(ip))
    assert isinstance(native, tuple) and native[0] == "returned"
    assert answer("both", f"over.lookup({ip!r})") == returned(("overridden", native[2]))


@pytest.mark.parametrize("dataset", ["both", "empty"])
@pytest.mark.parametrize("text", UNPARSABLE)
def test_unparsable_text_gives_the_error_form(answer: Callable[[str, str], object], dataset: str, text: bytes) -> None:
    kind, types, value = answer(dataset, lookup_call(text))
    assert (kind, types) == ("returned", ("tuple", ("NoneType", "str")))
    first, message = value
    assert first is None
    assert message.startswith(ERROR_PREFIX)
    reason = message.removeprefix(ERROR_PREFIX)
    # The parser's own message: never empty, never the not-found text, and it does not echo the input.
    assert reason and message != zevrin_routeowl.NOT_FOUND
    if text:
        assert text.decode("latin-1") not in reason


@pytest.mark.parametrize(("call", "expected"), RESULT_OBJECTS)
def test_result_objects_and_handled_exception(
    answer: Callable[[str, str], object], call: str, expected: object
) -> None:
    assert answer("both", call) == returned(expected)


def test_result_texts() -> None:
    # Every table here compares against these names: their texts are pinned once.
    assert zevrin_routeowl.RESERVED == "保留地址"
    assert ERROR_PREFIX == "错误: "
    assert zevrin_routeowl.NOT_FOUND == "错误: IP not found"


# What needs no table contents runs here, on the shared instance.


_vectorcall = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object
)(("PyObject_Vectorcall", ctypes.pythonapi))


def vectorcall(func: object, args: list[object], keywords: dict[object, object]) -> object:
    """Call func as native code can, with keyword names that need not be str."""
    values = (ctypes.py_object * (len(args) + len(keywords)))(*args, *keywords.values())
    return _vectorcall(func, values, len(args), tuple(keywords))


def count_error(given: int) -> str:
    return f"lookup() takes exactly 1 positional argument ({given} given)"


MULTIPLE_IP = "lookup() got multiple values for keyword argument 'ip'"


def unexpected(name: str) -> str:
    return f"lookup() got an unexpected keyword argument '{name}'"


ARGUMENT_ERRORS = [
    # The positional count first.
    ("owl.lookup()", count_error(0)),
    ("RouteOwl.lookup(owl)", count_error(0)),
    ("owl.lookup(**{})", count_error(0)),
    ("owl.lookup(b'10.0.0.1', b'x')", count_error(2)),
    ("owl.lookup(b'1', b'2', b'3')", count_error(3)),
    ("RouteOwl.lookup(owl, b'10.0.0.1', b'x')", count_error(2)),
    ("owl.lookup(b'10.0.0.1', b'x', ip=b'10.0.0.1')", count_error(2)),
    ("owl.lookup(b'10.0.0.1', b'x', addr=1)", count_error(2)),
    # No positional argument: the keyword ip must be there, whatever else is.
    ("owl.lookup(addr=b'10.0.0.1')", count_error(0)),
    ("owl.lookup(addr=1, other=2)", count_error(0)),
    ("owl.lookup(IP=b'10.0.0.1')", count_error(0)),
    # Then the keywords in call order; the first one not taken decides.
    ("owl.lookup(b'10.0.0.1', ip=b'10.0.0.1')", MULTIPLE_IP),
    ("owl.lookup(b'10.0.0.1', ip=2, addr=1)", MULTIPLE_IP),
    ("owl.lookup(ip=b'10.0.0.1', addr=1)", unexpected("addr")),
    ("owl.lookup(addr=1, ip=b'10.0.0.1')", unexpected("addr")),
    ("owl.lookup(b'10.0.0.1', addr=1)", unexpected("addr")),
    ("owl.lookup(b'10.0.0.1', addr=1, ip=2)", unexpected("addr")),
    ("owl.lookup(b'10.0.0.1', IP=1)", unexpected("IP")),
    # Keyword names that are not str, which only native callers can pass.
    ("vectorcall(owl.lookup, [b'10.0.0.1'], {1: 2})", "lookup() keywords must be strings"),
    ("vectorcall(owl.lookup, [], {'ip': b'10.0.0.1', 1: 2})", "lookup() keywords must be strings"),
    ("vectorcall(owl.lookup, [b'10.0.0.1'], {1: 2, 'addr': 1})", "lookup() keywords must be strings"),
    ("vectorcall(owl.lookup, [b'10.0.0.1'], {'addr': 1, 1: 2})", unexpected("addr")),
    ("vectorcall(owl.lookup, [], {1: b'10.0.0.1'})", count_error(0)),
    # Binding succeeds; the argument's type is tested after it.
    ("owl.lookup(ip='10.0.0.1')", "expected bytes, str found"),
    ("owl.lookup('10.0.0.1', addr=1)", unexpected("addr")),
]

# Anything but bytes or bytearray (or their subclasses) meets the bytes accessor's TypeError. Had the
# engine been reached, the answer would be a tuple, whatever the tables hold.
REFUSED_ARGUMENTS = [
    ("owl.lookup('10.0.0.1')", "expected bytes, str found"),
    ("owl.lookup('')", "expected bytes, str found"),
    ("owl.lookup(memoryview(b'10.0.0.1'))", "expected bytes, memoryview found"),
    ("owl.lookup(None)", "expected bytes, NoneType found"),
    ("owl.lookup(167772161)", "expected bytes, int found"),
    ("owl.lookup([b'10.0.0.1'])", "expected bytes, list found"),
    ("owl.lookup(ip=memoryview(bytearray(b'10.0.0.1')))", "expected bytes, memoryview found"),
    ("RouteOwl.lookup(owl, '10.0.0.1')", "expected bytes, str found"),
]


def evaluate(call: str, owl: RouteOwl) -> Any:
    return eval(call, {"owl": owl, "RouteOwl": RouteOwl, "vectorcall": vectorcall})


@pytest.mark.parametrize(("call", "message"), ARGUMENT_ERRORS + REFUSED_ARGUMENTS)
def test_bad_arguments_raise_type_error(owl: RouteOwl, call: str, message: str) -> None:
    with pytest.raises(TypeError) as caught:
        evaluate(call, owl)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message
    # The innermost traceback entry is the method's own.
    tb = caught.value.__traceback__
    assert tb is not None
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == "zevrin_routeowl.routeowl.RouteOwl.lookup"


def test_method_identity(owl: RouteOwl) -> None:
    assert RouteOwl.lookup.__qualname__ == "RouteOwl.lookup"
    assert RouteOwl.lookup.__name__ == "lookup"
    assert RouteOwl.lookup.__doc__ is None
    assert owl.lookup.__self__ is owl
    assert owl.lookup.__qualname__ == "RouteOwl.lookup"
