"""Bad dataset files, odd paths and odd address texts: each gives its specified result or a clear error."""

from __future__ import annotations

import hashlib
import os
import random
import shutil
import socket
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import zevrin_routeowl
from conftest import green_report, in_child, red_report, tsv_line
from zevrin_routeowl import ERROR_PREFIX

ALPHA = (b"64496", b"EXAMPLE-ALPHA Documentation Transit")
CHARLIE = (b"64498", "EXAMPLE-CHARLIE Société Réseau Exemple".encode())
LIMA = (b"64507", b"EXAMPLE-LIMA")
GOLF = (b"64502", b"EXAMPLE-GOLF Documentation Access")
NOT_FOUND = (None, zevrin_routeowl.NOT_FOUND)
PARSE_ERROR = (None, ERROR_PREFIX + "Invalid argument [system:22]")

FIELD_1 = "field 1 is not an IPv4 or IPv6 address: "
FIELD_2 = "field 2 is not an IPv4 or IPv6 address: "


def too_few(n: int) -> str:
    return f"expected at least 5 tab-separated fields, found {n}"


MB = 1024 * 1024
SAMPLE_V4_LINES = 12
SAMPLE_V6_LINES = 7


class Begins(str):
    """A fault of which only the start is fixed (the field it shows is random bytes)."""


@dataclass(frozen=True)
class Fails:
    """Construction raises exc; a ValueError's message is '<path of which>, line <line>: <fault>', or without a
    line '<path of which>: <fault>'."""

    which: str = "v4"
    line: int = 0
    fault: str = ""
    exc: str = "ValueError"


@dataclass(frozen=True)
class Loads:
    """Construction succeeds with this report ("red", or the two start-table sizes) and these answers."""

    report: str | tuple[int, int]
    answers: dict[bytes, tuple] = field(default_factory=dict)


# Stand-ins for file contents that the fixture turns into real paths. A tuple of contents is their concatenation.
SAMPLE_V4 = "sample-v4"
SAMPLE_V6 = "sample-v6"
DIRECTORY = "directory"
EMPTY_PATH = "empty path"


@dataclass(frozen=True)
class Named:
    """A file with a chosen name (the path itself is what the row is about)."""

    name: str
    content: bytes | str


@dataclass(frozen=True)
class Sparse:
    """A file of `size` zero bytes that takes no room on disk."""

    size: int


@dataclass(frozen=True)
class Special:
    """A path that is no regular file, or one that cannot be opened: made by the fixture, or an existing one."""

    kind: str


FIFO = Special("fifo")
SOCKET = Special("socket")
DANGLING_LINK = Special("dangling-link")
LINK_LOOP = Special("link-loop")
THROUGH_A_FILE = Special("through-a-file")
NAME_TOO_LONG = Special("name-too-long")
NOT_REGULAR = "not a regular file "


RANDOM = random.Random(20240518).randbytes(64 * 1024)
TEN_MB = b"x" * (10 * MB)
TEN_MB_DESC = tsv_line("192.0.2.0", "192.0.2.255", desc="D" * (10 * MB))
HEADER = b"start\tend\tasn\tcc\tdescription\n"
FIRST = tsv_line("192.0.2.0", "192.0.2.31")


# Loaded beside a failing file: if the constructor took either file, the probes would show it.
OTHER_V4 = tsv_line("198.51.100.0", "198.51.100.255", asn="64510", desc="OTHER-V4")
OTHER_V6 = tsv_line("2001:db8::", "2001:db8:ffff::", asn="64511", desc="OTHER-V6")


def long_bytes(data: bytes) -> tuple:
    """How the child reports a byte string too long to send back whole."""
    return ("long", len(data), hashlib.sha256(data).hexdigest())


# id, ipv4 file, ipv6 file, expected result
LOAD_ROWS = [
    ("nul-in-description", tsv_line("192.0.2.0", "192.0.2.255", desc="NUL\0INSIDE"), SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.5": (b"64496", b"NUL\0INSIDE")})),
    ("nul-in-as-number", tsv_line("192.0.2.0", "192.0.2.255", asn="644\x0096"), SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.5": (b"644\x0096", b"EXAMPLE")})),
    ("nul-after-start-address", tsv_line("192.0.2.0\0junk", "192.0.2.255"), SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.0": (b"64496", b"EXAMPLE"), b"192.0.1.255": NOT_FOUND})),
    ("nul-after-end-address", tsv_line("192.0.2.0", "192.0.2.255\0junk"), SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.255": (b"64496", b"EXAMPLE"), b"192.0.3.0": NOT_FOUND})),
    ("10mb-description", TEN_MB_DESC, SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.5": (b"64496", long_bytes(b"D" * (10 * MB)))})),
    ("directory", DIRECTORY, SAMPLE_V6, Loads("red", {b"192.0.2.77": NOT_FOUND, b"2001:db8::1": ALPHA})),
    # Paths that cannot be opened for good are missing files, as a directory is; a transient failure never is.
    ("dangling-symlink", DANGLING_LINK, SAMPLE_V6, Loads("red", {b"192.0.2.77": NOT_FOUND, b"2001:db8::1": ALPHA})),
    ("symlink-loop", LINK_LOOP, SAMPLE_V6, Loads("red", {b"192.0.2.77": NOT_FOUND, b"2001:db8::1": ALPHA})),
    ("path-through-a-file", THROUGH_A_FILE, SAMPLE_V6,
     Loads("red", {b"192.0.2.77": NOT_FOUND, b"2001:db8::1": ALPHA})),
    ("name-too-long", SAMPLE_V4, NAME_TOO_LONG, Loads("red", {b"192.0.2.77": CHARLIE, b"2001:db8::1": NOT_FOUND})),
    # Anything else that is no regular file is refused by name, before it is opened: nothing blocks (a FIFO
    # without a writer), nothing is read without end (/dev/zero), and no pipe's contents are lost to a red report.
    ("fifo-without-writer", FIFO, OTHER_V6, Fails("v4", 0, NOT_REGULAR + "(a FIFO or pipe)")),
    ("fifo-as-ipv6-file", OTHER_V4, FIFO, Fails("v6", 0, NOT_REGULAR + "(a FIFO or pipe)")),
    ("pipe", Special("/dev/stdin"), OTHER_V6, Fails("v4", 0, NOT_REGULAR + "(a FIFO or pipe)")),
    ("character-device", Special("/dev/zero"), OTHER_V6, Fails("v4", 0, NOT_REGULAR + "(a character device)")),
    ("null-device", OTHER_V4, Special("/dev/null"), Fails("v6", 0, NOT_REGULAR + "(a character device)")),
    ("socket", SOCKET, OTHER_V6, Fails("v4", 0, NOT_REGULAR + "(a socket)")),
    ("empty-path", SAMPLE_V4, EMPTY_PATH, Loads("red", {b"192.0.2.77": CHARLIE, b"2001:db8::1": NOT_FOUND})),
    ("non-ascii-path", Named("données-ü-路由-v4.tsv", SAMPLE_V4), SAMPLE_V6,
     Loads((SAMPLE_V4_LINES + 1, SAMPLE_V6_LINES + 1), {b"192.0.2.77": CHARLIE})),
    ("non-ascii-path-in-error", Named("données-ü-路由-bad.tsv", HEADER), OTHER_V6,
     Fails("v4", 1, FIELD_1 + '"start"')),
    ("unencodable-path", Named("\udcff-v4.tsv", SAMPLE_V4), OTHER_V6, Fails(exc="UnicodeEncodeError")),
    ("crlf-line-ends", "sample-v4-crlf", SAMPLE_V6,
     Loads((SAMPLE_V4_LINES + 1, SAMPLE_V6_LINES + 1),
           {b"192.0.2.77": (CHARLIE[0], CHARLIE[1] + b"\r"), b"203.0.113.255": (LIMA[0], LIMA[1] + b"\r")})),
]

# id, contents, the line at fault and the fault. Each file is loaded once as the IPv4 file and once as the IPv6
# file, beside a good one: it must fail, print nothing and leave the tables as they were.
BAD_FILES = [
    ("header-line", (HEADER, SAMPLE_V4), 1, FIELD_1 + '"start"'),
    ("blank-line-inside", "sample-v4-blank-inside", 4, FIELD_1 + '""'),
    ("blank-last-line", (SAMPLE_V4, b"\n"), SAMPLE_V4_LINES + 1, FIELD_1 + '""'),
    ("only-a-blank-line", b"\n", 1, FIELD_1 + '""'),
    ("bad-end-on-last-line", "sample-v4-bad-end", SAMPLE_V4_LINES, FIELD_2 + '"not-an-end"'),
    ("two-fields-inside", "sample-v6-short-inside", 2, too_few(2)),
    ("three-fields-inside", (FIRST, b"192.0.2.32\t192.0.2.63\t64497\n", SAMPLE_V4), 2, too_few(3)),
    ("three-fields-last", (SAMPLE_V4, b"203.0.113.200\t203.0.113.255\t64507\n"), SAMPLE_V4_LINES + 1, too_few(3)),
    ("four-fields-last", (FIRST, b"192.0.2.32\t192.0.2.63\t64497\tDE\n"), 2, too_few(4)),
    ("one-field-without-lf", (SAMPLE_V4, b"203.0.114.0"), SAMPLE_V4_LINES + 1, too_few(1)),
    ("short-line-with-bad-start", b"no-address\t192.0.2.255\n", 1, FIELD_1 + '"no-address"'),
    ("long-field-cut", b"x" * 100 + tsv_line("", "192.0.2.31"), 1, FIELD_1 + '"' + "x" * 40 + '"...'),
    ("bytes-escaped", b'\xc3\xa9\x01"\\\t192.0.2.31\t64496\tUS\tALPHA\n', 1, FIELD_1 + r'"\xc3\xa9\x01\"\\"'),
    ("cr-in-address", b"192.0.2.0\r\n", 1, FIELD_1 + r'"192.0.2.0\x0d"'),
    ("random-bytes", RANDOM, 1, Begins(FIELD_1)),
    ("random-bytes-after-the-sample", (SAMPLE_V4, RANDOM), SAMPLE_V4_LINES + 1, Begins(FIELD_1)),
    ("nul-before-start-address", tsv_line("\x00192.0.2.0", "192.0.2.255"), 1, FIELD_1 + r'"\x00192.0.2.0"'),
    ("nul-bytes-only", b"\0" * 4096, 1, FIELD_1 + '"' + r"\x00" * 40 + '"...'),
    ("10mb-line-without-fields", TEN_MB, 1, FIELD_1 + '"' + "x" * 40 + '"...'),
    ("10mb-line-after-the-sample", (SAMPLE_V4, TEN_MB), SAMPLE_V4_LINES + 1, FIELD_1 + '"' + "x" * 40 + '"...'),
]
ROWS = LOAD_ROWS + [
    row
    for row_id, content, line, fault in BAD_FILES
    for row in ((f"{row_id}-as-ipv4-file", content, OTHER_V6, Fails("v4", line, fault)),
                (f"{row_id}-as-ipv6-file", OTHER_V4, content, Fails("v6", line, fault)))
]

# id, address text (bytes, or (head, filler, count, tail) for texts too long to spell out), answer
LOOKUP_ROWS = [
    ("huge-digits", (b"", b"1", 10 * MB, b""), PARSE_ERROR),
    ("huge-after-nul", (b"192.0.2.77\0", b"x", 10 * MB, b""), CHARLIE),
    ("huge-run-of-colons", (b"2001:db8::1", b":", 10 * MB, b""), PARSE_ERROR),
    ("nul-after-address", b"192.0.2.77\0junk", CHARLIE),
    ("nul-after-ipv6-address", b"2001:db8::1\0\0", ALPHA),
    ("nul-first", b"\x00192.0.2.77", PARSE_ERROR),
    ("nul-only", b"\0", PARSE_ERROR),
    ("empty", b"", PARSE_ERROR),
    ("scope-id", b"2001:db8::1%1", ALPHA),
    ("scope-id-orders-after-the-final-end", b"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff%1", NOT_FOUND),
    ("final-end-without-scope-id", b"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", GOLF),
    ("scope-id-on-ipv4", b"192.0.2.77%1", PARSE_ERROR),
    ("ipv4-mapped", b"::ffff:192.0.2.77", NOT_FOUND),
    ("ipv4-embedded-in-ipv6-range", b"2001:db8::192.0.2.77", ALPHA),
    ("leading-zeros-ipv4", b"192.0.2.077", PARSE_ERROR),
    ("leading-zero-octet-ipv4", b"192.0.02.77", PARSE_ERROR),
    ("leading-zeros-ipv6", b"2001:0db8:0000:0000:0000:0000:0000:0001", ALPHA),
    ("five-digit-group-ipv6", b"2001:00db8::1", PARSE_ERROR),
    ("short-ipv4", b"127.1", PARSE_ERROR),
    ("hex-ipv4", b"0x7f.0.0.1", PARSE_ERROR),
    ("leading-space", b" 192.0.2.77", PARSE_ERROR),
    ("trailing-space", b"192.0.2.77 ", PARSE_ERROR),
    ("inner-space", b"192.0.2. 77", PARSE_ERROR),
    ("trailing-newline", b"192.0.2.77\n", PARSE_ERROR),
    ("tab-separated-line", b"192.0.2.77\t192.0.2.78", PARSE_ERROR),
    ("not-utf-8", b"\xff\xfe192.0.2.77", PARSE_ERROR),
]

# Addresses in every sample range and around it: they show whether the tables are the sample's.
PROBES = [b"192.0.1.255", b"192.0.2.0", b"192.0.2.77", b"192.0.2.200", b"198.51.100.64", b"203.0.113.255",
          b"203.0.114.0", b"2001:db8::1", b"2001:db8:1::1", b"2001:db8:ffff::1", b"2001:db9::"]


def answer_rows(baseline, probes, loads, lookups):
    """In a child: each load row tried from the sample's tables, each lookup row asked; what each gave."""
    import hashlib
    import tempfile

    from zevrin_routeowl import RouteOwl, report_to

    def short(value):
        if isinstance(value, bytes) and len(value) > 4096:
            return ("long", len(value), hashlib.sha256(value).hexdigest())
        return value

    def text_of(text):
        if isinstance(text, tuple):
            head, filler, count, tail = text
            return head + filler * count + tail
        return text

    def answer(owl, text):
        try:
            return tuple(short(x) for x in owl.lookup(text))
        except Exception as e:
            return ("raised", type(e).__name__, str(e)[:1000])

    report = tempfile.TemporaryFile()

    def construct(v4, v6):
        report.seek(0)
        report.truncate()
        owl = error = None
        with report_to(report.fileno()):
            try:
                owl = RouteOwl(v4, v6)
            except Exception as e:
                error = (type(e).__name__, str(e)[:1000], len(str(e)))
        report.seek(0)
        return owl, error, report.read()

    owl, error, _ = construct(*baseline)
    assert error is None, error
    results = {"baseline": [answer(owl, p) for p in probes], "loads": {}, "lookups": {}}
    for row in loads:
        _, error, printed = construct(row["v4"], row["v6"])
        results["loads"][row["id"]] = {
            "error": error,
            "report": printed,
            "answers": {t: answer(owl, t) for t in row["ask"]},
            "probes": [answer(owl, p) for p in probes],
        }
        construct(*baseline)  # every row starts from the sample's tables
    for row in lookups:
        text = text_of(row["text"])
        results["lookups"][row["id"]] = {
            "bytes": answer(owl, text),
            "bytearray": answer(owl, bytearray(text)),
            "probes": [answer(owl, p) for p in probes],
        }
    return results


def content_of(entry, sample: tuple[bytes, bytes]) -> bytes:
    """The bytes of a row's file; sample holds the bundled sample's two files."""
    if isinstance(entry, bytes):
        return entry
    if isinstance(entry, tuple):
        return b"".join(content_of(part, sample) for part in entry)
    v4, v6 = sample
    v4_lines = v4.splitlines(keepends=True)
    bad_end = v4_lines[-1].split(b"\t")
    bad_end[1] = b"not-an-end"
    return {
        SAMPLE_V4: v4,
        SAMPLE_V6: v6,
        "sample-v4-crlf": v4.replace(b"\n", b"\r\n"),
        "sample-v4-blank-inside": b"".join(v4_lines[:3]) + b"\n" + b"".join(v4_lines[3:]),
        "sample-v6-short-inside": v6.splitlines(keepends=True)[0] + b"2001:db8:1::\t2001:db8:1::ffff\n" + v6,
        "sample-v4-bad-end": b"".join(v4_lines[:-1]) + b"\t".join(bad_end),
    }[entry]


def place_special(tmp: Path, row_id: str, which: str, kind: str) -> str:
    if kind.startswith("/"):
        return kind  # in the child, /dev/stdin is the pipe its arguments come through
    path = tmp / f"{row_id}-{which}"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(str(path))  # the socket file stays when it is closed
    elif kind == "dangling-link":
        path.symlink_to(tmp / "nowhere")
    elif kind == "link-loop":
        path.symlink_to(path)
    elif kind == "through-a-file":
        path.write_bytes(b"")
        path = path / "v4.tsv"
    else:
        assert kind == "name-too-long"
        path = tmp / ("n" * 300)
    return str(path)


def place(tmp: Path, row_id: str, which: str, entry, sample: tuple[bytes, bytes]) -> str:
    """Make the file (or directory) that a row names and return its path."""
    if isinstance(entry, Special):
        return place_special(tmp, row_id, which, entry.kind)
    if isinstance(entry, Sparse):
        path = tmp / f"{row_id}-{which}.tsv"
        with open(path, "wb") as f:
            f.truncate(entry.size)
        return str(path)
    if entry == DIRECTORY:
        path = tmp / f"{row_id}-{which}.d"
        path.mkdir()
        return str(path)
    if entry == EMPTY_PATH:
        return ""
    if isinstance(entry, Named):
        path = tmp / entry.name
        entry = entry.content
    else:
        path = tmp / f"{row_id}-{which}.tsv"
    path.write_bytes(content_of(entry, sample))
    return str(path)


def run_rows(tmp: Path, sample_paths: Sequence[str], load_rows, lookup_rows) -> dict:
    """Run the rows in one child process, each load row from the sample's tables; return what it saw."""
    sample = (Path(sample_paths[0]).read_bytes(), Path(sample_paths[1]).read_bytes())
    baseline = [place(tmp, "baseline", "v4", SAMPLE_V4, sample), place(tmp, "baseline", "v6", SAMPLE_V6, sample)]
    paths, loads = {}, []
    for row_id, v4, v6, expected in load_rows:
        paths[row_id] = {"v4": place(tmp, row_id, "v4", v4, sample), "v6": place(tmp, row_id, "v6", v6, sample)}
        ask = list(expected.answers) if isinstance(expected, Loads) else []
        loads.append({"id": row_id, **paths[row_id], "ask": ask})
    lookups = [{"id": row_id, "text": text} for row_id, text, _ in lookup_rows]
    results = in_child(answer_rows, baseline, PROBES, loads, lookups, timeout=600).result
    results["paths"] = paths
    return results


@pytest.fixture(scope="module")
def matrix(tmp_path_factory, sample):
    assert RANDOM[:1] != b"\n"  # so the random rows fail on the line the table says
    tmp = tmp_path_factory.mktemp("bad-input")
    try:
        return run_rows(tmp, sample, ROWS, LOOKUP_ROWS)
    finally:
        shutil.rmtree(tmp)  # some 100 MB of rows


def check_load_row(results: dict, row_id: str, expected: Fails | Loads, site: bytes) -> None:
    got = results["loads"][row_id]
    if isinstance(expected, Fails):
        assert got["error"] is not None, f"loaded: {got['report']!r}"
        exc, message, length = got["error"]
        assert exc == expected.exc, message
        if exc == "ValueError":
            path = results["paths"][row_id][expected.which]
            want = f"{path}, line {expected.line}: {expected.fault}" if expected.line else f"{path}: {expected.fault}"
            if isinstance(expected.fault, Begins):
                assert message.startswith(want), message
            else:
                assert message == want
            assert length < len(path) + 300, f"a message of {length} characters"
        assert got["report"] == b"", "a failed construction printed a report"
        assert got["probes"] == results["baseline"], "a failed construction changed the tables"
    else:
        assert got["error"] is None, got["error"]
        if expected.report == "red":
            assert got["report"] == red_report(site)
        else:
            assert got["report"] == green_report(*expected.report)
        assert got["answers"] == expected.answers


@pytest.mark.parametrize("row_id, v4, v6, expected", ROWS, ids=[row[0] for row in ROWS])
def test_dataset_row(matrix, site, row_id, v4, v6, expected):
    check_load_row(matrix, row_id, expected, site)


@pytest.mark.parametrize("row_id, text, expected", LOOKUP_ROWS, ids=[row[0] for row in LOOKUP_ROWS])
def test_address_row(matrix, row_id, text, expected):
    got = matrix["lookups"][row_id]
    assert got["bytes"] == expected
    assert got["bytearray"] == expected
    assert got["probes"] == matrix["baseline"], "a lookup changed the tables"


def test_probes_hit_the_sample(matrix):
    # "Answers as before" means something only if the probes land in the sample's ranges and around them.
    assert dict(zip(PROBES, matrix["baseline"])) == {
        b"192.0.1.255": NOT_FOUND,
        b"192.0.2.0": ALPHA,
        b"192.0.2.77": CHARLIE,
        b"192.0.2.200": (b"64499", b"EXAMPLE-DELTA"),
        b"198.51.100.64": (b"64501", b"EXAMPLE-FOXTROT"),
        b"203.0.113.255": LIMA,
        b"203.0.114.0": NOT_FOUND,
        b"2001:db8::1": ALPHA,
        b"2001:db8:1::1": (b"64508", "EXAMPLE-MIKE Zürich Beispielnetz".encode()),
        b"2001:db8:ffff::1": GOLF,
        b"2001:db9::": NOT_FOUND,
    }


GiB = 1024 * MB


def available_memory() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


@pytest.mark.skipif(os.environ.get("ROUTEOWL_BIG_INPUTS") != "1",
                    reason="reads a 2 GiB line of zeros (about 30 s, 4 GiB of memory); set ROUTEOWL_BIG_INPUTS=1")
def test_2gb_sparse_file(tmp_path, sample, site):
    if shutil.disk_usage(tmp_path).free < 3 * GiB:
        pytest.skip("the disk cannot hold a 2 GiB file should it not be sparse")
    if available_memory() < 6 * GiB:
        pytest.skip("loading a 2 GiB line needs about 4 GiB of memory")
    row = ("2gb-sparse", Sparse(2 * GiB), OTHER_V6, Fails("v4", 1, Begins(FIELD_1)))
    check_load_row(run_rows(tmp_path, sample, [row], []), row[0], row[3], site)
