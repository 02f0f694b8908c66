"""routeowl convert: dataset files from range CSVs and prefix lists, loaded and looked up by the installed RouteOwl."""

from __future__ import annotations

import bisect
import functools
import gzip
import ipaddress
import json
import operator
import os
import random
import socket
import stat
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

import pytest

from conftest import green_report, in_child
from zevrin_routeowl import ConvertError as exported_error, convert as exported_convert
from zevrin_routeowl.conversion import Conversion, ConvertError, FamilyCounts, Row, convert, flatten

NR = ("0", "Not routed")
V4_TOP, V6_TOP = "255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"

def lines_of(data: bytes) -> list[list[str]]:
    return [line.split("\t") for line in data.decode("utf-8").split("\n")[:-1]]


def check_dataset(data: bytes, family: int) -> int:
    """Assert the form every converted file has: ascending, gapless, whole family; returns its number of lines."""
    assert data.endswith(b"\n") and b"\r" not in data
    rows = lines_of(data)
    assert {len(row) for row in rows} == {5}
    assert {row[3] for row in rows} == {"ZZ"} and all(row[2].isdigit() for row in rows)
    parse = functools.partial(socket.inet_pton, socket.AF_INET if family == 4 else socket.AF_INET6)
    firsts = list(map(int.from_bytes, map(parse, [row[0] for row in rows])))
    lasts = list(map(int.from_bytes, map(parse, [row[1] for row in rows])))
    assert all(map(operator.le, firsts, lasts))
    assert firsts == [0] + [last + 1 for last in lasts[:-1]]
    assert lasts[-1] == (1 << (32 if family == 4 else 128)) - 1
    return len(rows)


def answers_of(v4: str, v6: str, addresses: list[bytes]) -> list[tuple[bytes | None, bytes | str]]:
    from zevrin_routeowl import RouteOwl

    owl = RouteOwl(v4, v6)
    return [owl.lookup(address) for address in addresses]


def lookup_all(v4: Path, v6: Path, addresses: Sequence[str]) -> list[tuple[str | None, str]]:
    """The installed RouteOwl's answers for addresses, from a child that loads v4 and v6 (checking its report)."""
    child = in_child(answers_of, str(v4), str(v6), [address.encode() for address in addresses])
    report = green_report(len(v4.read_bytes().split(b"\n")), len(v6.read_bytes().split(b"\n")))
    assert child.stdout == report, child.stdout[:300]
    return [tuple(x if isinstance(x, str) or x is None else x.decode("utf-8", "surrogateescape") for x in answer)
            for answer in child.result]


def run_convert(
    tmp_path: Path, files: Sequence[bytes], source: str, *, names: bytes | None = None
) -> tuple[Path, Path]:
    paths = []
    for n, content in enumerate(files):
        path = tmp_path / f"input-{n}"  # no .gz: compression is told by the bytes
        path.write_bytes(content)
        paths.append(path)
    names_path = None
    if names is not None:
        names_path = tmp_path / "names"
        names_path.write_bytes(names)
    v4, v6 = tmp_path / "v4.tsv", tmp_path / "v6.tsv"
    convert(paths, source=source, ipv4_out=v4, ipv6_out=v6, names=names_path)  # type: ignore[arg-type]
    return v4, v6


CSV_BASIC = [
    b'1.0.0.0,1.0.0.255,13335,"Cloudflare, Inc."\n'
    b'1.0.4.0,1.0.7.255,38803,"Gtelecom ""GTN"" Pty"\n'
    b"2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,2500,WIDE Project\n"
    b"8.8.8.0,8.8.8.255,15169,Google LLC\n"
]
CSV_BASIC_V4 = (
    "0.0.0.0\t0.255.255.255\t0\tZZ\tNot routed\n"
    "1.0.0.0\t1.0.0.255\t13335\tZZ\tCloudflare, Inc.\n"
    "1.0.1.0\t1.0.3.255\t0\tZZ\tNot routed\n"
    '1.0.4.0\t1.0.7.255\t38803\tZZ\tGtelecom "GTN" Pty\n'
    "1.0.8.0\t8.8.7.255\t0\tZZ\tNot routed\n"
    "8.8.8.0\t8.8.8.255\t15169\tZZ\tGoogle LLC\n"
    "8.8.9.0\t255.255.255.255\t0\tZZ\tNot routed\n"
)
CSV_BASIC_V6 = (
    "::\t2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff\t0\tZZ\tNot routed\n"
    "2001:200::\t2001:200:ffff:ffff:ffff:ffff:ffff:ffff\t2500\tZZ\tWIDE Project\n"
    f"2001:201::\t{V6_TOP}\t0\tZZ\tNot routed\n"
)

# Each case: source, input files, names file, and (address, answer) probes.
CASES = {
    "csv gaps and both families": ("csv", CSV_BASIC, None, [
        ("0.0.0.0", NR), ("1.0.0.0", ("13335", "Cloudflare, Inc.")), ("1.0.0.255", ("13335", "Cloudflare, Inc.")),
        ("1.0.1.0", NR), ("1.0.3.255", NR), ("1.0.4.0", ("38803", 'Gtelecom "GTN" Pty')),
        ("8.8.8.8", ("15169", "Google LLC")),
        ("8.8.9.0", NR), (V4_TOP, NR), ("::", NR), ("2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", NR),
        ("2001:200::1", ("2500", "WIDE Project")), ("2001:201::", NR), (V6_TOP, NR),
    ]),
    "csv overlaps, unsorted, later file wins a tie": ("csv", [
        b"10.0.0.0,10.255.255.255,100,Wide\n"
        b"10.1.0.0,10.1.255.255,200,Narrow\n"
        b"10.250.0.0,11.0.0.255,400,Partial\n"
        b"9.0.0.0,9.0.0.255,500,Unsorted\n",
        b"10.1.0.0,10.1.255.255,300,Same width read later\n",
    ], None, [
        ("8.255.255.255", NR), ("9.0.0.128", ("500", "Unsorted")), ("9.0.1.0", NR), ("10.0.0.0", ("100", "Wide")),
        ("10.0.255.255", ("100", "Wide")), ("10.1.0.0", ("300", "Same width read later")),
        ("10.1.255.255", ("300", "Same width read later")), ("10.2.0.0", ("100", "Wide")),
        ("10.249.255.255", ("100", "Wide")), ("10.250.0.0", ("400", "Partial")), ("10.255.255.255", ("400", "Partial")),
        ("11.0.0.255", ("400", "Partial")), ("11.0.1.0", NR),
    ]),
    "csv header, CRLF, BOM, TAB, quoted line end, bad UTF-8": ("csv", [
        "\ufeffip_start,ip_end,asn,org\r\n".encode()
        + b"192.0.2.0,192.0.2.127,64496,Tab\there\r\n"
        b"\r\n"
        b'192.0.2.128,192.0.2.255,064497,"Two\r\nlines"\r\n'
        b"198.51.100.0,198.51.100.255,64498,Bad \xff byte\r\n"
        b"2001:0DB8::,2001:db8:0:0:0:0:0:ffff,64499,Long forms kept\r\n"
    ], None, [
        ("192.0.2.5", ("64496", "Tab here")), ("192.0.2.200", ("64497", "Two lines")),
        ("198.51.100.1", ("64498", "Bad \ufffd byte")), ("198.51.101.0", NR), ("::1", NR),
        ("2001:db8::ffff", ("64499", "Long forms kept")), ("2001:db8::1:0", NR),
    ]),
    "prefixes nested, duplicate, names as JSON": ("prefixes", [
        b"; IP-ASN32-DAT file\n; Original source:\trib.20240101.0000.bz2\n"
        b"10.0.0.0/8\t100\n10.1.0.0/16\t200\n10.1.2.0/24\t300\n10.1.2.0/24\t301\n10.1.2.128/25\t400\n"
        b"2001:db8::/32\t500\n2001:db8:1::/48\t600\n"
    ], json.dumps({"100": "HUNDRED", "200": "TWO\tHUNDRED", "301": "THREE-O-ONE", "400": "FOUR", "500": "FIVE"})
    .encode(), [
        ("9.255.255.255", NR), ("10.0.0.0", ("100", "HUNDRED")), ("10.1.0.0", ("200", "TWO HUNDRED")),
        ("10.1.2.0", ("301", "THREE-O-ONE")), ("10.1.2.127", ("301", "THREE-O-ONE")), ("10.1.2.128", ("400", "FOUR")),
        ("10.1.2.255", ("400", "FOUR")), ("10.1.3.0", ("200", "TWO HUNDRED")), ("10.2.0.0", ("100", "HUNDRED")),
        ("10.255.255.255", ("100", "HUNDRED")), ("11.0.0.0", NR), ("2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", NR),
        ("2001:db8::1", ("500", "FIVE")), ("2001:db8:1::1", ("600", "")), ("2001:db8:2::", ("500", "FIVE")),
        ("2001:db9::", NR),
    ]),
    "prefixes of one family, names as TSV": ("prefixes", [
        b"2001:db8::/32 500\r\n", b"192.0.2.0/24\t64496\n192.0.2.0/25\t64497\n",
    ], b"# AS names\n64496\tEXAMPLE-A\nAS64497 EXAMPLE B, Inc.\n500\t\n", [
        ("192.0.2.0", ("64497", "EXAMPLE B, Inc.")), ("192.0.2.128", ("64496", "EXAMPLE-A")), ("192.0.3.0", NR),
        ("2001:db8::", ("500", "")), ("2001:db9::", NR),
    ]),
}


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("case", CASES)
def test_converted_files_answer_what_the_sources_say(tmp_path: Path, case: str, compress: bool) -> None:
    source, files, names, probes = CASES[case]
    pack = gzip.compress if compress else bytes
    v4, v6 = run_convert(tmp_path, [pack(f) for f in files], source, names=None if names is None else pack(names))
    check_dataset(v4.read_bytes(), 4)
    check_dataset(v6.read_bytes(), 6)
    answers = lookup_all(v4, v6, [address for address, _ in probes])
    assert dict(zip([a for a, _ in probes], answers)) == dict(probes)


def test_exact_lines(tmp_path: Path) -> None:
    v4, v6 = run_convert(tmp_path, CSV_BASIC, "csv")
    assert v4.read_text() == CSV_BASIC_V4
    assert v6.read_text() == CSV_BASIC_V6


def test_returns_the_counts_of_what_it_wrote(tmp_path: Path) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(b"".join(CSV_BASIC))
    v4, v6 = tmp_path / "v4.tsv", tmp_path / "v6.tsv"
    done = convert(source, source="csv", ipv4_out=v4, ipv6_out=str(v6))
    written = [text.count("\n") for text in (v4.read_text(), v6.read_text())]
    not_routed = [text.count("\tNot routed\n") for text in (v4.read_text(), v6.read_text())]
    assert done == Conversion(FamilyCounts(str(v4), 3, not_routed[0]), FamilyCounts(str(v6), 1, not_routed[1]))
    assert [done.ipv4.ranges + done.ipv4.not_routed, done.ipv6.ranges + done.ipv6.not_routed] == written


def test_a_family_without_ranges_is_one_not_routed_line(tmp_path: Path) -> None:
    v4, v6 = run_convert(tmp_path, [b"192.0.2.0/24\t64496\n"], "prefixes")
    assert v6.read_text() == f"::\t{V6_TOP}\t0\tZZ\tNot routed\n"
    assert lookup_all(v4, v6, ["192.0.2.1", "2001:db8::"]) == [("64496", ""), NR]


def test_package_exports_convert() -> None:
    assert (exported_convert, exported_error) == (convert, ConvertError)


@pytest.mark.parametrize("nested", [True, False], ids=["prefixes", "any ranges"])
def test_flatten_gives_each_address_its_narrowest_then_latest_range(nested: bool) -> None:
    rng = random.Random(7)
    for _ in range(400):
        rows: list[Row] = []
        for n in range(rng.randint(2, 12)):
            if nested:
                size = 1 << rng.randint(0, 6)
                first = rng.randrange(0, 64, size)
            else:
                first = rng.randrange(64)
                size = rng.randint(1, 64 - first)
            rows.append((first, first + size - 1, None, None, str(n), ""))
        firsts, lasts, indexes = flatten(rows)
        assert all(map(operator.le, firsts, lasts)) and all(map(operator.lt, lasts, firsts[1:]))
        assert all(a != b or lasts[k] + 1 != firsts[k + 1] for k, (a, b) in enumerate(zip(indexes, indexes[1:])))
        got = {address: i for first, last, i in zip(firsts, lasts, indexes) for address in range(first, last + 1)}
        expected = {}
        for address in range(64):
            holders = [i for i, row in enumerate(rows) if row[0] <= address <= row[1]]
            if holders:
                expected[address] = min(holders, key=lambda i: (rows[i][1] - rows[i][0], -i))
        assert got == expected, rows


GOOD = b"192.0.2.0,192.0.2.255,64496,Good\n"

# source, input, expected message after "<input>, " (or after "<input>: " for faults of the whole file)
BAD_INPUT = [
    ("csv", GOOD + b"not-an-ip,192.0.3.255,1,B\n", "line 2: 'not-an-ip' is not an IPv4 or IPv6 address"),
    ("csv", b"192.0.2.0,2001:db8::,1,A\n", "line 1: '192.0.2.0' and '2001:db8::' are of different families"),
    ("csv", b"192.0.2.9,192.0.2.1,1,A\n", "line 1: the first address '192.0.2.9' is above the last '192.0.2.1'"),
    ("csv", GOOD + b"192.0.3.0,192.0.3.1,AS1,A\n", "line 2: 'AS1' is not an AS number (0 to 4294967295)"),
    ("csv", b"192.0.2.0,192.0.2.1,4294967296,A\n", "line 1: '4294967296' is not an AS number (0 to 4294967295)"),
    ("csv", b"192.0.2.0,192.0.2.1,1\n", "line 1: expected 4 fields (first,last,asn,organisation), found 3"),
    ("csv", b'192.0.2.0,192.0.2.1,1,"two\nlines"\n \n',
     "line 3: expected 4 fields (first,last,asn,organisation), found 1"),
    ("csv", b"192.0.2.1 ,192.0.2.1,1,A\n", "line 1: '192.0.2.1 ' is not an IPv4 or IPv6 address"),
    ("csv", GOOD + b'192.0.3.0,192.0.3.1,1,"open\n192.0.4.0,192.0.4.1,1,A\n',
     "line 2: bad CSV quoting (unexpected end of data)"),
    ("csv", b'192.0.3.0,192.0.3.1,1,"A"B\n', "line 1: bad CSV quoting (',' expected after '\"')"),
    ("csv", b"first,last,asn,org\n", "no ranges in the input"),
    ("csv", b"not\ra range\n", "line 1: expected 4 fields (first,last,asn,organisation), found 1"),  # CR: a stray byte
    ("prefixes", b"; comment\n10.0.0.0/33\t1\n",
     "line 2: '10.0.0.0/33' is not an IPv4 prefix (address/length, length 0 to 32)"),
    ("prefixes", b"2001:db8::\t1\n", "line 1: '2001:db8::' is not an IPv6 prefix (address/length, length 0 to 128)"),
    ("prefixes", b"10.0.0.1/24\t1\n", "line 1: '10.0.0.1/24' has host bits set (the prefix would be 10.0.0.0/24)"),
    ("prefixes", b"10.0.0.0/8\n", "line 1: expected 2 fields (prefix<TAB>asn), found 1"),
    ("prefixes", b"10.0.0.0/8\t-1\n", "line 1: '-1' is not an AS number (0 to 4294967295)"),
    ("csv", b"\x1f\x8bnot gzip at all", "broken gzip data (Unknown compression method)"),
    ("csv", gzip.compress(GOOD * 100)[:-12],
     "broken gzip data (Compressed file ended before the end-of-stream marker was reached)"),
]

BAD_NAMES = [
    (b'{"1": "A",\n "2": }', "line 2: not valid JSON (Expecting value)"),
    (b'{"1": 5}', "the name of AS 1 is not a string"),
    (b'{"x": "A"}', "key 'x' is not an AS number (0 to 4294967295)"),
    (b"1\tA\nASX\tB\n", "line 2: 'X' is not an AS number (0 to 4294967295)"),
]


@pytest.fixture
def old_outputs(tmp_path: Path) -> tuple[Path, Path]:
    out = tmp_path / "out"
    out.mkdir()
    v4, v6 = out / "v4.tsv", out / "v6.tsv"
    v4.write_bytes(b"old v4\n")
    v6.write_bytes(b"old v6\n")
    return v4, v6


def assert_untouched(v4: Path, v6: Path) -> None:
    assert (v4.read_bytes(), v6.read_bytes()) == (b"old v4\n", b"old v6\n")
    assert sorted(p.name for p in v4.parent.iterdir()) == ["v4.tsv", "v6.tsv"]  # no temporary left


@pytest.mark.parametrize(("source", "content", "message"), BAD_INPUT, ids=[m for _, _, m in BAD_INPUT])
def test_bad_input_names_file_and_line_and_writes_nothing(
    tmp_path: Path, old_outputs: tuple[Path, Path], source: str, content: bytes, message: str
) -> None:
    path = tmp_path / "input"
    path.write_bytes(content)
    v4, v6 = old_outputs
    with pytest.raises(ConvertError) as caught:
        convert(path, source=source, ipv4_out=v4, ipv6_out=v6)  # type: ignore[arg-type]
    separator = ", " if message.startswith("line ") else ": "
    assert str(caught.value) == f"{path}{separator}{message}"
    assert caught.value.path == str(path)
    assert_untouched(v4, v6)


@pytest.mark.parametrize(("content", "message"), BAD_NAMES, ids=[m for _, m in BAD_NAMES])
def test_bad_names_file(tmp_path: Path, old_outputs: tuple[Path, Path], content: bytes, message: str) -> None:
    prefixes, names = tmp_path / "prefixes", tmp_path / "names"
    prefixes.write_bytes(b"10.0.0.0/8\t1\n")
    names.write_bytes(content)
    v4, v6 = old_outputs
    with pytest.raises(ConvertError) as caught:
        convert(prefixes, source="prefixes", ipv4_out=v4, ipv6_out=v6, names=names)
    separator = ", " if message.startswith("line ") else ": "
    assert str(caught.value) == f"{names}{separator}{message}"
    assert_untouched(v4, v6)


def test_missing_input(tmp_path: Path, old_outputs: tuple[Path, Path]) -> None:
    v4, v6 = old_outputs
    with pytest.raises(ConvertError, match=r"/absent.csv: cannot read it: No such file or directory$"):
        convert(tmp_path / "absent.csv", source="csv", ipv4_out=v4, ipv6_out=v6)
    assert_untouched(v4, v6)


def test_outputs_are_replaced_with_their_mode_and_open_readers_keep_the_old_file(
    tmp_path: Path, old_outputs: tuple[Path, Path]
) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(CSV_BASIC[0])
    v4, v6 = old_outputs
    v4.chmod(0o640)
    with open(v4, "rb") as reader:
        convert(source, source="csv", ipv4_out=v4, ipv6_out=str(v6))
        assert reader.read() == b"old v4\n"
    assert v4.read_text() == CSV_BASIC_V4 and v6.read_text() == CSV_BASIC_V6
    assert stat.S_IMODE(v4.stat().st_mode) == 0o640
    assert sorted(p.name for p in v4.parent.iterdir()) == ["v4.tsv", "v6.tsv"]


@pytest.mark.parametrize("existing", [True, False], ids=["old files", "no old files"])
def test_a_failed_rename_puts_back_what_was_replaced(
    tmp_path: Path, old_outputs: tuple[Path, Path], monkeypatch: pytest.MonkeyPatch, existing: bool
) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(CSV_BASIC[0])
    v4, v6 = old_outputs
    if not existing:
        v4.unlink()
        v6.unlink()
    real_replace = os.replace

    def replace(src: str, dst: str) -> None:
        if dst == str(v6):
            raise OSError(28, "No space left on device", dst)
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(OSError, match="No space left on device"):
        convert(source, source="csv", ipv4_out=v4, ipv6_out=v6)
    monkeypatch.undo()
    if existing:
        assert_untouched(v4, v6)
    else:
        assert list(v4.parent.iterdir()) == []


def routeowl(*args: str, stdin: bytes = b"", cwd: Path) -> subprocess.CompletedProcess[bytes]:
    """The installed command line, run as python -m from outside the source tree."""
    return subprocess.run(
        [sys.executable, "-P", "-m", "zevrin_routeowl", *args],
        input=stdin, capture_output=True, cwd=cwd, timeout=120, check=False,
    )


def test_command_line_converts_from_stdin_and_files(tmp_path: Path) -> None:
    (tmp_path / "v6.txt").write_bytes(b"2001:db8::/32\t500\n")
    stdin = gzip.compress(b"192.0.2.0/24\t64496\n")
    out = routeowl("convert", "--from", "prefixes", "--ipv4-out", "a.tsv", "--ipv6-out", "b.tsv", "-", "v6.txt",
                   stdin=stdin, cwd=tmp_path)
    assert (out.returncode, out.stdout) == (0, b""), out.stderr
    assert out.stderr == (
        b"routeowl convert: a.tsv: 1 IPv4 ranges, 2 not routed\n"
        b"routeowl convert: b.tsv: 1 IPv6 ranges, 2 not routed\n"
    )
    assert (tmp_path / "a.tsv").read_text().split("\n")[1] == "192.0.2.0\t192.0.2.255\t64496\tZZ\t"


@pytest.mark.parametrize(("args", "status", "message"), [
    (["--from", "csv", "in.csv"], 2, b"the following arguments are required: --ipv4-out, --ipv6-out"),
    (["--from", "csv", "--names", "n", "--ipv4-out", "a", "--ipv6-out", "b", "in.csv"], 2,
     b"error: --names goes with --from prefixes"),
    (["--from", "csv", "--ipv4-out", "a", "--ipv6-out", "./a", "in.csv"], 2,
     b"error: the IPv4 and the IPv6 output are the same file: 'a'"),
    (["--from", "csv", "--ipv4-out", "a", "--ipv6-out", "b", "in.csv", "bad.csv"], 2,
     b"routeowl convert: error: bad.csv, line 1: 'x' is not an IPv4 or IPv6 address\n"),
    (["--from", "csv", "--ipv4-out", "no/such/dir/a", "--ipv6-out", "b", "in.csv"], 74,
     b"routeowl convert: error: no/such/dir/a: No such file or directory; nothing was written\n"),
])
def test_command_line_errors(tmp_path: Path, args: list[str], status: int, message: bytes) -> None:
    (tmp_path / "in.csv").write_bytes(GOOD)
    (tmp_path / "bad.csv").write_bytes(b"x,y,1,A\n")
    out = routeowl("convert", *args, cwd=tmp_path)
    assert out.returncode == status
    assert message in out.stderr, out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.csv", "in.csv"]


def generate(rng: random.Random, n: int, family: int) -> list[tuple[int, int, str, str]]:
    """n ascending ranges (first, last, AS number, organisation) with gaps, in routed-table-like sizes."""
    v6 = family == 6
    unit = 1 << 80 if v6 else 1
    address = (0x2001 << 112) if v6 else 1 << 24
    ranges = []
    for i in range(n):
        if rng.random() < 0.4:
            address += rng.choice((256, 1024, 65536)) * unit
        size = rng.choice((8, 256, 256, 512, 1024, 4096)) * unit
        asn = rng.randrange(1, 400_000)
        organisation = rng.choice(("Networks", "Telecom, Inc.", 'The "Net" Co', "Société Réseau", "Ltd"))
        ranges.append((address, address + size - 1, str(asn), f"AS{asn} {organisation} {i % 97}"))
        address += size
    return ranges


def csv_file(ranges: list[tuple[int, int, str, str]], family: int) -> bytes:
    af, width = (socket.AF_INET, 4) if family == 4 else (socket.AF_INET6, 16)
    text = socket.inet_ntop
    lines = []
    for first, last, asn, organisation in ranges:
        if "," in organisation or '"' in organisation:
            organisation = '"' + organisation.replace('"', '""') + '"'
        lines.append(f"{text(af, first.to_bytes(width))},{text(af, last.to_bytes(width))},{asn},{organisation}\n")
    return "".join(lines).encode()


def test_full_size_pair_answers_what_the_source_says(tmp_path: Path) -> None:
    rng = random.Random(20240613)
    truth = {4: generate(rng, 400_000, 4), 6: generate(rng, 100_000, 6)}
    v4, v6 = run_convert(tmp_path, [csv_file(truth[4], 4), csv_file(truth[6], 6)], "csv")
    assert check_dataset(v4.read_bytes(), 4) > 400_000
    assert check_dataset(v6.read_bytes(), 6) > 100_000

    probes: list[str] = []
    expected: list[tuple[str, str]] = []
    for family, ranges in truth.items():
        firsts = [r[0] for r in ranges]
        top = (1 << (32 if family == 4 else 128)) - 1
        sample = [0, top]
        sample += [v for r in rng.sample(ranges, 5_000) for v in (r[0], r[1], r[1] + 1, rng.randint(r[0], r[1]))]
        for value in sample:
            i = bisect.bisect_right(firsts, value) - 1
            inside = i >= 0 and value <= ranges[i][1]
            probes.append(str(ipaddress.IPv4Address(value) if family == 4 else ipaddress.IPv6Address(value)))
            expected.append((ranges[i][2], ranges[i][3]) if inside else NR)
    assert lookup_all(v4, v6, probes) == expected
