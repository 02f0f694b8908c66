"""lookup_many, lookup_arrow, ranges and enrich: item for item what lookup answers, then their errors."""

from __future__ import annotations

import random
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

import pytest

import zevrin_routeowl
from conftest import in_child, tsv_line
from test_equivalence import dataset_lines, lookup_texts, make_ranges, v4_text, v6_text
from zevrin_routeowl import NOT_FOUND, RESERVED, RouteOwl, report_to

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

Answer = tuple[bytes, bytes] | tuple[None, str]


def generated_files() -> tuple[bytes, bytes, list[bytes]]:
    """Real-shaped ranges with gaps, both families, and the texts of test_equivalence to look up."""
    rng = random.Random(20250101)
    v4 = make_ranges(rng, 3000, 0x01000000, 0xDFFFFFFF, 256)
    v6 = make_ranges(rng, 1000, 0x20010DB8 << 96, 2**128 - 1, 1 << 80)
    texts = lookup_texts(rng, v4, v6)
    texts += [b"fe80::1%1", b"2001:db8::1%2", b"::ffff:" + texts[0], bytes(range(1, 40))]
    rng.shuffle(texts)  # both families and every form mixed in each batch
    return b"".join(dataset_lines(rng, v4, v4_text)), b"".join(dataset_lines(rng, v6, v6_text)), texts


GENERATED = generated_files()
# AS texts that are and are not decimal uint32 numbers; descriptions with NUL, non-UTF-8 and no bytes at all.
EDGE_V4 = [
    tsv_line("10.0.0.0", "10.0.0.255", "64496", desc="PLAIN"),
    tsv_line("10.0.1.0", "10.0.1.255", "0064497", desc="Société"),
    b"10.0.2.0\t10.0.2.255\tAS64498\tZZ\tNUL\x00inside\n",
    b"10.0.3.0\t10.0.3.255\t\tZZ\tnot UTF-8 \xff\xfe\n",
    tsv_line("10.0.4.0", "10.0.4.255", "4294967295", desc=""),
    tsv_line("10.0.5.0", "10.0.5.255", "4294967296", desc="PLAIN"),
    tsv_line("10.0.6.0", "10.0.6.255", "-1", desc="PLAIN"),
]
EDGE_V6 = [tsv_line("2001:db8::", "2001:db8::ffff", " 64499", desc="V6"),
           tsv_line("8000::", "8000::ff", "7", desc="V6")]
EDGE_TEXTS = [f"10.0.{i}.{j}".encode() for i in range(8) for j in (0, 7, 255)] + [
    b"2001:db8::", b"2001:db8::1%3", b"8000::ff", b"8000::ff%1", b"9000::", b"9.9.9.9", b"", b"\x00", b"10.0.0.1\x00x"]
# Lines out of order, and an IPv6 start with a scope id: the engine searches such tables without its shadow.
UNSORTED_V4 = [tsv_line("10.0.5.0", "10.0.5.255", "1"), tsv_line("10.0.0.0", "10.0.0.255", "2"),
               tsv_line("10.0.9.0", "10.0.9.255", "3")]
SCOPED_V6 = [tsv_line("fe80::%1", "fe80::ff", "4"), tsv_line("fe80::1:0", "fe80::1:ff", "5")]
UNSORTED_TEXTS = [b"10.0.0.1", b"10.0.5.1", b"10.0.9.255", b"10.0.3.3", b"fe80::5%1", b"fe80::5", b"fe80::1:1",
                  b"fe80::1:ff", b"fe80::1:ff%2", b"1.1.1.1"]

# name: (ipv4 file, ipv6 file, texts); None stands for a file that does not exist.
DATASETS: dict[str, tuple[bytes | None, bytes | None, list[bytes]]] = {
    "generated": GENERATED,
    "edges": (b"".join(EDGE_V4), b"".join(EDGE_V6), EDGE_TEXTS),
    "unindexed": (b"".join(UNSORTED_V4), b"".join(SCOPED_V6), UNSORTED_TEXTS),
    "v6-only": (None, GENERATED[1], GENERATED[2][:3000]),
    "empty": (None, None, EDGE_TEXTS + UNSORTED_TEXTS),
}


@pytest.fixture(params=DATASETS)
def loaded(request: pytest.FixtureRequest, write_file: Callable[[str, bytes], str],
           tmp_path: Any) -> tuple[RouteOwl, list[bytes]]:
    """The dataset's tables, loaded now, and its texts."""
    v4, v6, texts = DATASETS[request.param]
    paths = [str(tmp_path / "missing") if data is None else write_file(name, data)
             for name, data in (("v4.tsv", v4), ("v6.tsv", v6))]
    with report_to(None):
        return RouteOwl(*paths), texts


def as_str(text: bytes) -> str | None:
    try:
        return text.decode("ascii")
    except UnicodeDecodeError:
        return None


def is_utf8(text: bytes) -> bool:
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def row_of(answer: Answer) -> tuple[int | None, bytes | None, str]:
    """lookup_arrow's (asn, description, status) for an address that lookup answers so."""
    first, second = answer
    if first is None:
        return None, None, {zevrin_routeowl.NOT_FOUND: "not_found", RESERVED: "reserved"}.get(second, "bad_address")
    asn = int(first) if first.isdigit() and int(first) < 2**32 else None
    return asn, second, "found"


def rows_of(table: Any) -> list[tuple[Any, Any, Any]]:
    columns = table.to_pydict()
    return list(zip(columns["asn"], columns["description"], columns["status"]))


class TestLookupMany:
    # Each item form, by what lookup answers for the text: bytes and bytearray as they are, ASCII str as its
    # bytes, other str as text that is no address.
    FORMS: dict[str, Callable[[bytes], object]] = {
        "bytes": bytes,
        "bytearray": bytearray,
        "bytes-subclass": type("Bytes", (bytes,), {}),
        "str": lambda t: as_str(t) if as_str(t) is not None else t.decode("latin-1"),
    }

    @staticmethod
    def wanted(owl: RouteOwl, form: str, text: bytes) -> Answer:
        if form == "str" and as_str(text) is None:
            return owl.lookup(b"")
        return owl.lookup(text)

    @pytest.mark.parametrize("form", FORMS)
    def test_answers_as_lookup(self, loaded: tuple[RouteOwl, list[bytes]], form: str) -> None:
        owl, texts = loaded
        got = owl.lookup_many(map(self.FORMS[form], texts))
        want = [self.wanted(owl, form, t) for t in texts]
        assert got == want
        assert [tuple(map(type, answer)) for answer in got] == [tuple(map(type, answer)) for answer in want]
        # A call of few items keeps its answers in a small table of its own: the same answers.
        assert owl.lookup_many(map(self.FORMS[form], texts[:40])) == want[:40]

    def test_mixed_forms_and_containers(self, loaded: tuple[RouteOwl, list[bytes]]) -> None:
        owl, texts = loaded
        forms = list(self.FORMS)
        items = [self.FORMS[forms[i % len(forms)]](t) for i, t in enumerate(texts)]
        want = [self.wanted(owl, forms[i % len(forms)], t) for i, t in enumerate(texts)]
        for container in (list, tuple, iter, lambda xs: (x for x in xs)):
            assert owl.lookup_many(container(items)) == want

    def test_reserved_and_found_forms(self, sample: Any) -> None:
        with report_to(None):
            owl = RouteOwl(*sample)
        found, missing = owl.lookup_many([b"192.0.2.70", b"10.0.0.1"])
        assert found == (b"64498", "EXAMPLE-CHARLIE Société Réseau Exemple".encode())
        assert missing == (None, NOT_FOUND)
        assert owl.lookup_many([]) == []

    @pytest.mark.parametrize(
        ("addresses", "message"),
        [
            ([b"192.0.2.1", 7], "lookup_many() item 1 has incorrect type (expected bytes, bytearray or str, got int)"),
            ((b"1", b"2", None),
             "lookup_many() item 2 has incorrect type (expected bytes, bytearray or str, got NoneType)"),
            ([memoryview(b"192.0.2.1")],
             "lookup_many() item 0 has incorrect type (expected bytes, bytearray or str, got memoryview)"),
            ("192.0.2.1", "lookup_many() takes an iterable of addresses, not a single str"),
            (b"192.0.2.1", "lookup_many() takes an iterable of addresses, not a single bytes"),
            (bytearray(b"1"), "lookup_many() takes an iterable of addresses, not a single bytearray"),
            (5, "lookup_many() takes an iterable of addresses, not int"),
        ],
    )
    def test_refuses_what_holds_no_addresses(self, owl: RouteOwl, addresses: Any, message: str) -> None:
        with pytest.raises(TypeError) as raised:
            owl.lookup_many(addresses)
        assert str(raised.value) == message

    @pytest.mark.parametrize(
        ("call", "message"),
        [
            (lambda owl: owl.lookup_many(), "lookup_many() takes exactly 1 positional argument (0 given)"),
            (lambda owl: owl.lookup_many([], []), "lookup_many() takes exactly 1 positional argument (2 given)"),
            (lambda owl: owl.lookup_many([], addresses=[]),
             "lookup_many() got multiple values for keyword argument 'addresses'"),
            (lambda owl: owl.lookup_many(ips=[]), "lookup_many() takes exactly 1 positional argument (0 given)"),
            (lambda owl: owl.lookup_many(addresses=[], x=1), "lookup_many() got an unexpected keyword argument 'x'"),
        ],
    )
    def test_argument_binding(self, owl: RouteOwl, call: Callable[[RouteOwl], object], message: str) -> None:
        with pytest.raises(TypeError) as raised:
            call(owl)
        assert str(raised.value) == message
        assert owl.lookup_many(addresses=[b"x"]) == [owl.lookup(b"x")]

    def test_an_iterable_that_fails_passes_its_exception(self, owl: RouteOwl) -> None:
        def failing() -> Iterable[bytes]:
            yield b"192.0.2.1"
            raise LookupError("from the iterable")

        with pytest.raises(LookupError, match="from the iterable"):
            owl.lookup_many(failing())


def unaligned(array: Any) -> Any:
    """The array with its offsets and data at odd addresses, as buffers that came through a pickle may be."""
    validity, offsets, data = array.buffers()
    odd = [pa.py_buffer(b"\0" + buffer.to_pybytes()).slice(1) for buffer in (offsets, data)]
    return pa.Array.from_buffers(array.type, len(array), [validity, *odd], array.null_count, array.offset)


def arrow_inputs(texts: list[bytes]) -> dict[str, Any]:
    """The texts, with nulls between them, as every kind of Arrow input that lookup_arrow takes."""
    values: list[bytes | None] = []
    for i, t in enumerate(texts):
        values += [None, t] if i % 7 == 3 else [t]
    utf8 = [v for v in values if v is None or is_utf8(v)]
    binary = pa.array(values, pa.binary())
    strings = pa.array(utf8, pa.binary()).cast(pa.string())
    half = len(values) // 2
    return {
        "binary": (values, binary),
        "large_binary": (values, binary.cast(pa.large_binary())),
        "binary_view": (values, binary.cast(pa.binary_view())),
        "string": (utf8, strings),
        "large_string": (utf8, strings.cast(pa.large_string())),
        "string_view": (utf8, strings.cast(pa.string_view())),
        "sliced": (values[5:-5], binary.slice(5, len(values) - 10)),
        "unaligned-binary": (values, unaligned(binary)),
        "unaligned-large_binary": (values, unaligned(binary.cast(pa.large_binary()))),
        "chunked": (values, pa.chunked_array([binary.slice(0, half), binary.slice(half, 0), binary.slice(half)])),
        "polars-str": (utf8, pl.Series([None if v is None else v.decode() for v in utf8], dtype=pl.String)),
        "polars-binary": (values, pl.Series(values, dtype=pl.Binary)),
        "null-type": ([None] * len(texts), pa.nulls(len(texts))),
    }


INPUT_KINDS = list(arrow_inputs([b"x"] * 20))


class TestLookupArrow:
    @pytest.mark.parametrize("kind", INPUT_KINDS)
    def test_answers_as_lookup(self, loaded: tuple[RouteOwl, list[bytes]], kind: str) -> None:
        owl, texts = loaded
        values, array = arrow_inputs(texts)[kind]
        table = owl.lookup_arrow(array)
        assert table.schema == pa.schema([
            ("asn", pa.uint32()),
            ("description", pa.dictionary(pa.int32(), pa.binary())),
            ("status", pa.dictionary(pa.int8(), pa.string())),
        ])
        want = [(None, None, None) if v is None else row_of(owl.lookup(v)) for v in values]
        assert rows_of(table) == want
        assert rows_of(owl.lookup_arrow(array[:40])) == want[:40]
        descriptions = table.column("description").combine_chunks().dictionary.to_pylist()
        assert len(descriptions) == len(set(descriptions))

    def test_no_python_object_per_address(self, sample: Any) -> None:
        import gc
        import sys

        with report_to(None):
            owl = RouteOwl(*sample)
        array = pa.array([b"192.0.2.70", b"2001:db8:1::5", b"10.0.0.1", b"x"] * 50_000, pa.binary())
        owl.lookup_arrow(array)
        gc.collect()
        blocks, objects = sys.getallocatedblocks(), len(gc.get_objects())
        table = owl.lookup_arrow(array)
        gc.collect()
        assert table.num_rows == 200_000
        assert sys.getallocatedblocks() - blocks < 2_000 and len(gc.get_objects()) - objects < 200

    @pytest.mark.parametrize(
        ("addresses", "error", "message"),
        [
            ([b"192.0.2.1"], TypeError,
             "lookup_arrow() takes an Arrow array or chunked array of strings or binary (an object with "
             "__arrow_c_array__ or __arrow_c_stream__), not list"),
            (lambda: pa.array([1, 2]), TypeError,
             "lookup_arrow() takes Arrow strings or binary (string, large_string, string_view, binary, "
             "large_binary or binary_view), not int64"),
            (lambda: pa.table({"ip": ["192.0.2.1"]}), TypeError,
             "lookup_arrow() takes Arrow strings or binary (string, large_string, string_view, binary, "
             "large_binary or binary_view), not struct"),
            (lambda: pa.array(["a"]).dictionary_encode(), TypeError,
             "lookup_arrow() takes Arrow strings or binary (string, large_string, string_view, binary, "
             "large_binary or binary_view), not dictionary of string"),
        ],
    )
    def test_refuses_what_is_no_arrow_string_array(self, owl: RouteOwl, addresses: Any, error: type[Exception],
                                                   message: str) -> None:
        with pytest.raises(error) as raised:
            owl.lookup_arrow(addresses() if callable(addresses) else addresses)
        assert str(raised.value) == message

    @pytest.mark.parametrize(
        ("call", "message"),
        [
            (lambda owl, a: owl.lookup_arrow(), "lookup_arrow() takes exactly 1 positional argument (0 given)"),
            (lambda owl, a: owl.lookup_arrow(a, False), "lookup_arrow() takes exactly 1 positional argument (2 given)"),
            (lambda owl, a: owl.lookup_arrow(a, rangez=True),
             "lookup_arrow() got an unexpected keyword argument 'rangez'"),
            (lambda owl, a: owl.lookup_arrow(ranges=True),
             "lookup_arrow() takes exactly 1 positional argument (0 given)"),
        ],
    )
    def test_argument_binding(self, owl: RouteOwl, call: Callable[[RouteOwl, Any], object], message: str) -> None:
        with pytest.raises(TypeError) as raised:
            call(owl, pa.array(["192.0.2.1"]))
        assert str(raised.value) == message


def test_ranges_gives_every_range_in_table_order(write_file: Callable[[str, bytes], str]) -> None:
    v4, v6 = b"".join(EDGE_V4), b"".join(EDGE_V6)
    with report_to(None):
        owl = RouteOwl(write_file("v4.tsv", v4), write_file("v6.tsv", v6))
    table = owl.ranges()
    lines = [(family, line.split(b"\t")) for family, data in ((4, v4), (6, v6)) for line in data.splitlines()]
    assert table.to_pydict() == {
        "family": [family for family, _ in lines],
        "first": [f[0].decode() for _, f in lines],
        "last": [f[1].decode() for _, f in lines],
        "asn": [row_of((f[2], f[4]))[0] for _, f in lines],
        "description": [f[4] for _, f in lines],
    }


# Ranges with gaps between them, in both families; the last line's end is the final end.
GAPPED_V4 = [tsv_line("10.0.0.0", "10.0.0.255", "1"), tsv_line("10.0.2.0", "10.0.2.255", "2"),
             tsv_line("10.0.4.0", "10.0.4.10", "3")]
GAPPED_V6 = [tsv_line("2001:db8::", "2001:db8::ff", "4"), tsv_line("2001:db8::1000", "2001:db8::1fff", "5")]
# address: (default answer, strict answer, the matched line's first and last address); None: not found.
GAPPED = {
    "10.0.0.5": (1, 1, "10.0.0.0", "10.0.0.255"),
    "10.0.0.255": (1, 1, "10.0.0.0", "10.0.0.255"),
    "10.0.1.7": (1, None, "10.0.0.0", "10.0.0.255"),
    "10.0.2.0": (2, 2, "10.0.2.0", "10.0.2.255"),
    "10.0.3.255": (2, None, "10.0.2.0", "10.0.2.255"),
    "10.0.4.10": (3, 3, "10.0.4.0", "10.0.4.10"),
    "10.0.4.11": (None, None, None, None),
    "9.255.255.255": (None, None, None, None),
    "2001:db8::ff": (4, 4, "2001:db8::", "2001:db8::ff"),
    "2001:db8::ff%1": (4, None, "2001:db8::", "2001:db8::ff"),
    "2001:db8::100": (4, None, "2001:db8::", "2001:db8::ff"),
    "2001:db8::1fff": (5, 5, "2001:db8::1000", "2001:db8::1fff"),
    "2001:db8::2000": (None, None, None, None),
}


@pytest.mark.parametrize("strict", [False, True])
def test_strict_and_ranges_on_a_file_with_gaps(write_file: Callable[[str, bytes], str], strict: bool) -> None:
    with report_to(None):
        owl = RouteOwl(write_file("v4.tsv", b"".join(GAPPED_V4)), write_file("v6.tsv", b"".join(GAPPED_V6)))
    table = owl.lookup_arrow(pa.array(list(GAPPED)), ranges=True, strict=strict)
    assert table.column_names == ["asn", "description", "status", "range_first", "range_last"]
    assert table.schema.field("range_first").type == table.schema.field("range_last").type == pa.large_string()
    want = {a: (s if strict else d, f, l) for a, (d, s, f, l) in GAPPED.items()}
    got = dict(zip(GAPPED, zip(*(table.column(n).to_pylist() for n in ("asn", "range_first", "range_last")))))
    assert got == {a: (asn, f, l) if asn is not None else (None, None, None) for a, (asn, f, l) in want.items()}
    assert table.column("status").to_pylist() == ["found" if v[0] is not None else "not_found" for v in want.values()]
    # Without strict, the answers are lookup's.
    if not strict:
        assert rows_of(table) == [row_of(owl.lookup(a.encode())) for a in GAPPED]
    frame = zevrin_routeowl.enrich(pl.DataFrame({"ip": list(GAPPED)}), "ip", owl=owl, ranges=True, strict=strict)
    assert frame.get_column("as_range_last").to_list() == table.column("range_last").to_pylist()


class TestEnrich:
    ADDRESSES = ["192.0.2.70", None, "2001:db8:1::5", "no address", "10.0.0.1"]

    def expected(self, owl: RouteOwl) -> list[tuple[Any, Any, Any]]:
        return [(None, None, None) if a is None else row_of(owl.lookup(a.encode())) for a in self.ADDRESSES]

    @pytest.mark.parametrize("dtype", [object, "string[pyarrow]", "str"])
    def test_pandas(self, sample: Any, dtype: Any) -> None:
        with report_to(None):
            owl = RouteOwl(*sample)
        index = list("abcde")
        frame = pd.DataFrame({"ip": pd.Series(self.ADDRESSES, dtype=dtype, index=index), "n": range(5)}, index=index)
        out = zevrin_routeowl.enrich(frame, "ip", owl=owl)
        assert list(out.columns) == ["ip", "n", "as_asn", "as_description", "as_status"]
        assert list(frame.columns) == ["ip", "n"]
        assert (out.index == frame.index).all()
        assert all(isinstance(out[c].dtype, pd.ArrowDtype) for c in ("as_asn", "as_description", "as_status"))
        rows = [tuple(None if pd.isna(v) else v for v in row)
                for row in out[["as_asn", "as_description", "as_status"]].itertuples(index=False)]
        assert rows == self.expected(owl)

    def test_polars(self, sample: Any) -> None:
        with report_to(None):
            owl = RouteOwl(*sample)
        out = zevrin_routeowl.enrich(pl.DataFrame({"ip": self.ADDRESSES}), "ip", prefix="x_", owl=owl)
        assert out.columns == ["ip", "x_asn", "x_description", "x_status"]
        assert out.schema["x_asn"] == pl.UInt32
        assert list(out.select(["x_asn", "x_description", "x_status"]).iter_rows()) == self.expected(owl)

    def test_bytes_column_and_the_tables_loaded_now(self, sample: Any) -> None:
        with report_to(None):
            owl = RouteOwl(*sample)
        frame = pd.DataFrame({"ip": [a.encode() if a else a for a in self.ADDRESSES]})
        out = zevrin_routeowl.enrich(frame, "ip")  # owl=None: the tables loaded by the last construction
        assert list(out["as_status"].astype(object).where(out["as_status"].notna(), None)) == [
            r[2] for r in self.expected(owl)]

    @pytest.mark.parametrize(
        ("frame", "column", "error", "message"),
        [
            (lambda: [1, 2], "ip", TypeError, "enrich() takes a pandas or polars DataFrame, not list"),
            (lambda: pd.DataFrame({"a": ["1"]}), "ip", KeyError, "\"enrich(): the frame has no column 'ip'\""),
            (lambda: pl.DataFrame({"a": ["1"]}), "ip", KeyError, "\"enrich(): the frame has no column 'ip'\""),
            (lambda: pd.DataFrame({"ip": [1]}), "ip", TypeError, "not int64"),
            (lambda: pd.DataFrame({"ip": ["192.0.2.70", 5, None]}), "ip", TypeError,
             "enrich(): column 'ip' holds a value that is not str, bytes or None"),
        ],
    )
    def test_errors(self, owl: RouteOwl, frame: Callable[[], Any], column: str, error: type[Exception],
                    message: str) -> None:
        with pytest.raises(error) as raised:
            zevrin_routeowl.enrich(frame(), column, owl=owl)
        assert str(raised.value).endswith(message)


def without_pyarrow(sample_paths):
    """In a child where pyarrow cannot be imported: what the package and each Arrow call do."""
    import sys

    class Hide:
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] == "pyarrow":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, Hide())
    import zevrin_routeowl
    from zevrin_routeowl import RouteOwl, report_to

    with report_to(None):
        owl = RouteOwl(*sample_paths)
    out = {"lookup_many": owl.lookup_many([b"192.0.2.70"]), "pyarrow": "pyarrow" in sys.modules}
    calls = {
        "lookup_arrow": lambda: owl.lookup_arrow([b"192.0.2.70"]),
        "ranges": owl.ranges,
        "enrich": lambda: zevrin_routeowl.enrich(None, "ip"),
    }
    for name, call in calls.items():
        try:
            call()
        except ImportError as e:
            out[name] = (type(e).__name__, str(e), type(e.__cause__).__name__)
    return out


def test_without_pyarrow_the_arrow_calls_name_the_extra(sample: Any) -> None:
    got = in_child(without_pyarrow, list(sample)).result
    assert got.pop("lookup_many") == [(b"64498", "EXAMPLE-CHARLIE Société Réseau Exemple".encode())]
    assert got.pop("pyarrow") is False
    assert got == {name: ("ImportError", f"{name}() needs pyarrow: install the extra, pip install "
                          "'zevrin-routeowl[arrow]'", "ModuleNotFoundError") for name in ("lookup_arrow", "ranges",
                                                                                          "enrich")}


def readme_bulk_example(code):
    """In a child: the README's bulk example, each `expression  # value` line turned into an assertion."""
    lines = []
    for line in code.splitlines():
        statement, _, value = line.partition("  # ")
        lines.append(f"assert ({statement}) == {value}, {line!r}" if value else line)
    exec("\n".join(lines), {})
    return sum(1 for line in code.splitlines() if "  # " in line)


def test_readme_bulk_example_runs() -> None:
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    section = readme.split("### Bulk and columnar lookups", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    assert in_child(readme_bulk_example, code).result == 5


def batches_during_swaps(files_one, files_two, seconds):
    """In a child: batch calls in one thread while another constructs over two datasets in turn. Returns the AS
    numbers each batch answered with, how many constructions finished while a batch ran, and how many ran."""
    import threading
    import time

    import pyarrow as pa

    from zevrin_routeowl import RouteOwl, report_to

    with report_to(None):
        owl = RouteOwl(*files_one)
    addresses = [f"10.{i // 256 % 256}.{i % 256}.1".encode() for i in range(50_000)] + [b"2001:db8::1"] * 1000
    array = pa.array(addresses, pa.binary())
    stop = threading.Event()
    swaps = []

    def swap():
        with report_to(None):
            while not stop.is_set():
                RouteOwl(*(files_two if len(swaps) % 2 else files_one))
                swaps.append(time.monotonic())

    swapper = threading.Thread(target=swap)
    swapper.start()
    seen, overlapped, end = [], 0, time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            start = time.monotonic()
            answers = (sorted({asn for asn, _ in owl.lookup_many(addresses)}),
                       sorted(set(owl.lookup_arrow(array).column("asn").to_pylist())),
                       sorted(set(owl.ranges().column("asn").to_pylist())))
            finish = time.monotonic()
            seen.append(answers)
            overlapped += any(start < s < finish for s in swaps)
    finally:
        stop.set()
        swapper.join()
    return seen, overlapped, len(swaps)


def test_a_construction_never_swaps_the_tables_under_a_batch(write_file: Callable[[str, bytes], str]) -> None:
    # The same ranges with AS 1 in one dataset and AS 2 in the other: a call answers all of one or all of the other.
    def files(asn: str) -> tuple[str, str]:
        v4 = b"".join(tsv_line(f"10.{i}.0.0", f"10.{i}.255.255", asn) for i in range(256))
        return write_file(f"v4-{asn}.tsv", v4), write_file(f"v6-{asn}.tsv", tsv_line("2001:db8::", "2001:db8::ff", asn))

    seen, overlapped, swaps = in_child(batches_during_swaps, files("1"), files("2"), 3.0).result
    assert swaps > 10 and overlapped > 0, (swaps, overlapped)
    # Each call is a batch of its own: the three may answer from different tables, each one from one only.
    many, arrow, ranges = zip(*seen)
    assert set(map(tuple, many)) <= {(b"1",), (b"2",)} and set(map(tuple, arrow + ranges)) <= {(1,), (2,)}, seen
