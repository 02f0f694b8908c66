"""Bad dataset files, odd paths and odd address texts: each gives its specified result or a clear error."""

from __future__ import annotations

import ast
import errno
import functools
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import green_report, red_report, run_child, tsv_line

ALPHA = (b"64496", b"EXAMPLE-ALPHA Documentation Transit")
CHARLIE = (b"64498", "EXAMPLE-CHARLIE Société Réseau Exemple".encode())
LIMA = (b"64507", b"EXAMPLE-LIMA")
GOLF = (b"64502", b"EXAMPLE-GOLF Documentation Access")
NOT_FOUND = (None, "错误: IP not found")
PARSE_ERROR = (None, "错误: Invalid argument [system:22]")

FIELD_1 = "field 1 is not an IPv4 or IPv6 address: "
FIELD_2 = "field 2 is not an IPv4 or IPv6 address: "


def too_few(n: int) -> str:
    return f"expected at least 5 tab-separated fields, found {n}"


MB = 1024 * 1024
SAMPLE_V4_LINES = 12
SAMPLE_V6_LINES = 7


@dataclass(frozen=True)
class Fails:
    """Construction raises exc; for ValueError the message starts with '<path of which>, line <line>: <fault>'."""

    which: str = "v4"
    line: int = 0
    fault: str = ""
    exc: str = "ValueError"


@dataclass(frozen=True)
class Loads:
    """Construction succeeds with this report ("red", or the two start-table sizes) and these answers."""

    report: str | tuple[int, int]
    answers: dict[bytes, tuple] = field(default_factory=dict)


# Stand-ins for file contents that the fixture turns into real paths.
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


RANDOM = random.Random(20240518).randbytes(64 * 1024)
TEN_MB = b"x" * (10 * MB)
TEN_MB_DESC = tsv_line("192.0.2.0", "192.0.2.255", desc="D" * (10 * MB))


# Loaded beside a failing file: if the constructor took either file, the probes would show it.
OTHER_V4 = tsv_line("198.51.100.0", "198.51.100.255", asn="64510", desc="OTHER-V4")
OTHER_V6 = tsv_line("2001:db8::", "2001:db8:ffff::", asn="64511", desc="OTHER-V6")


def long_bytes(data: bytes) -> tuple:
    """How the child reports a byte string too long to send back whole."""
    return ("long", len(data), hashlib.sha256(data).hexdigest())


# id, ipv4 file, ipv6 file, expected result
LOAD_ROWS = [
    ("random-bytes", RANDOM, OTHER_V6, Fails("v4", 1, FIELD_1)),
    ("random-bytes-after-the-sample", "sample-v4+random", OTHER_V6, Fails("v4", SAMPLE_V4_LINES + 1, FIELD_1)),
    ("random-bytes-as-ipv6-file", OTHER_V4, RANDOM, Fails("v6", 1, FIELD_1)),
    ("nul-in-description", tsv_line("192.0.2.0", "192.0.2.255", desc="NUL\0INSIDE"), SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.5": (b"64496", b"NUL\0INSIDE")})),
    ("nul-in-as-number", tsv_line("192.0.2.0", "192.0.2.255", asn="644\x0096"), SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.5": (b"644\x0096", b"EXAMPLE")})),
    ("nul-after-start-address", tsv_line("192.0.2.0\0junk", "192.0.2.255"), SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.0": (b"64496", b"EXAMPLE"), b"192.0.1.255": NOT_FOUND})),
    ("nul-after-end-address", tsv_line("192.0.2.0", "192.0.2.255\0junk"), SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.255": (b"64496", b"EXAMPLE"), b"192.0.3.0": NOT_FOUND})),
    ("nul-before-start-address", tsv_line("\0192.0.2.0", "192.0.2.255"), OTHER_V6, Fails("v4", 1, FIELD_1)),
    ("nul-bytes-only", b"\0" * 4096, OTHER_V6, Fails("v4", 1, FIELD_1)),
    ("10mb-line-without-fields", TEN_MB, OTHER_V6, Fails("v4", 1, FIELD_1)),
    ("10mb-line-after-the-sample", "sample-v4+10mb", OTHER_V6, Fails("v4", SAMPLE_V4_LINES + 1, FIELD_1)),
    ("10mb-description", TEN_MB_DESC, SAMPLE_V6,
     Loads((2, SAMPLE_V6_LINES + 1), {b"192.0.2.5": (b"64496", long_bytes(b"D" * (10 * MB)))})),
    ("directory", DIRECTORY, SAMPLE_V6, Loads("red", {b"192.0.2.77": NOT_FOUND, b"2001:db8::1": ALPHA})),
    ("empty-path", SAMPLE_V4, EMPTY_PATH, Loads("red", {b"192.0.2.77": CHARLIE, b"2001:db8::1": NOT_FOUND})),
    ("non-ascii-path", Named("données-ü-路由-v4.tsv", SAMPLE_V4), SAMPLE_V6,
     Loads((SAMPLE_V4_LINES + 1, SAMPLE_V6_LINES + 1), {b"192.0.2.77": CHARLIE})),
    ("non-ascii-path-in-error", Named("données-ü-路由-bad.tsv", b"start\tend\tasn\tcc\tdescription\n"), OTHER_V6,
     Fails("v4", 1, FIELD_1)),
    ("unencodable-path", Named("\udcff-v4.tsv", SAMPLE_V4), OTHER_V6, Fails(exc="UnicodeEncodeError")),
    ("crlf-line-ends", "sample-v4-crlf", SAMPLE_V6,
     Loads((SAMPLE_V4_LINES + 1, SAMPLE_V6_LINES + 1),
           {b"192.0.2.77": (CHARLIE[0], CHARLIE[1] + b"\r"), b"203.0.113.255": (LIMA[0], LIMA[1] + b"\r")})),
    ("header-line", "header+sample-v4", OTHER_V6, Fails("v4", 1, FIELD_1)),
    ("blank-last-line", "sample-v4+blank", OTHER_V6, Fails("v4", SAMPLE_V4_LINES + 1, FIELD_1)),
    ("blank-line-inside", "sample-v4-blank-inside", OTHER_V6, Fails("v4", 4, FIELD_1)),
    ("only-a-blank-line", b"\n", OTHER_V6, Fails("v4", 1, FIELD_1)),
    ("short-last-line", "sample-v4+short", OTHER_V6, Fails("v4", SAMPLE_V4_LINES + 1, too_few(3))),
    ("short-line-inside", OTHER_V4, "sample-v6-short-inside", Fails("v6", 2, too_few(2))),
    ("short-line-with-bad-start", b"no-address\t192.0.2.255\n", OTHER_V6, Fails("v4", 1, FIELD_1)),
    ("bad-end-on-last-line", "sample-v4-bad-end", OTHER_V6, Fails("v4", SAMPLE_V4_LINES, FIELD_2)),
]

# id, address text (bytes, or (head, filler, count, tail) for texts too big to pass on a command line), answer
LOOKUP_ROWS = [
    ("huge-digits", (b"", b"1", 10 * MB, b""), PARSE_ERROR),
    ("huge-after-nul", (b"192.0.2.77\0", b"x", 10 * MB, b""), CHARLIE),
    ("huge-run-of-colons", (b"2001:db8::1", b":", 10 * MB, b""), PARSE_ERROR),
    ("nul-after-address", b"192.0.2.77\0junk", CHARLIE),
    ("nul-after-ipv6-address", b"2001:db8::1\0\0", ALPHA),
    ("nul-first", b"\0192.0.2.77", PARSE_ERROR),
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

def values(row):
    """The fields of a row, also of one wrapped in pytest.param."""
    return row.values if hasattr(row, "marks") else row


# Addresses in every sample range and around it: they show whether the tables are the sample's.
PROBES = [b"192.0.1.255", b"192.0.2.0", b"192.0.2.77", b"192.0.2.200", b"198.51.100.64", b"203.0.113.255",
          b"203.0.114.0", b"2001:db8::1", b"2001:db8:1::1", b"2001:db8:ffff::1", b"2001:db9::"]

CHILD = r"""
import ast, hashlib, os, sys, tempfile

spec = ast.literal_eval(open(sys.argv[1], encoding="utf-8").read())
from zevrin_routeowl import RouteOwl

def short(value):
    if isinstance(value, bytes) and len(value) > 4096:
        return ("long", len(value), hashlib.sha256(value).hexdigest())
    return value

def text_of(spec_text):
    if isinstance(spec_text, tuple):
        head, filler, count, tail = spec_text
        return head + filler * count + tail
    return spec_text

def answer(owl, text):
    try:
        return tuple(short(x) for x in owl.lookup(text))
    except Exception as e:
        return ("raised", type(e).__name__, str(e)[:1000])

report = tempfile.TemporaryFile()
def construct(v4, v6):
    # The load report goes to fd 1 from C++: catch it there.
    saved = os.dup(1)
    report.seek(0)
    report.truncate()
    os.dup2(report.fileno(), 1)
    owl = error = None
    try:
        owl = RouteOwl(v4, v6)
    except Exception as e:
        error = (type(e).__name__, str(e)[:1000], len(str(e)))
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    report.seek(0)
    return owl, error, report.read()

owl, error, _ = construct(*spec["baseline"])
assert error is None, error
baseline = [answer(owl, p) for p in spec["probes"]]
results = {"baseline": baseline, "loads": {}, "lookups": {}}
for row in spec["loads"]:
    _, error, printed = construct(row["v4"], row["v6"])
    results["loads"][row["id"]] = {
        "error": error,
        "report": printed,
        "answers": {t: answer(owl, t) for t in row["ask"]},
        "probes": [answer(owl, p) for p in spec["probes"]],
    }
    construct(*spec["baseline"])  # every row starts from the sample's tables
for row in spec["lookups"]:
    text = text_of(row["text"])
    results["lookups"][row["id"]] = {
        "bytes": answer(owl, text),
        "bytearray": answer(owl, bytearray(text)),
        "probes": [answer(owl, p) for p in spec["probes"]],
    }
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.write(repr(results))
"""


@functools.cache
def installed_sample() -> tuple[bytes, bytes]:
    out = run_child("import zevrin_routeowl as z; print('\\n'.join(z.sample_paths()))")
    assert out.returncode == 0, out.stderr
    v4, v6 = out.stdout.decode().split()
    return Path(v4).read_bytes(), Path(v6).read_bytes()


def content_of(spec: bytes | str) -> bytes:
    if isinstance(spec, bytes):
        return spec
    v4, v6 = installed_sample()
    v4_lines = v4.splitlines(keepends=True)
    bad_end = v4_lines[-1].split(b"\t")
    bad_end[1] = b"not-an-end"
    return {
        SAMPLE_V4: v4,
        SAMPLE_V6: v6,
        "sample-v4+random": v4 + RANDOM,
        "sample-v4+10mb": v4 + TEN_MB,
        "sample-v4-crlf": v4.replace(b"\n", b"\r\n"),
        "header+sample-v4": b"start\tend\tasn\tcc\tdescription\n" + v4,
        "sample-v4+blank": v4 + b"\n",
        "sample-v4-blank-inside": b"".join(v4_lines[:3]) + b"\n" + b"".join(v4_lines[3:]),
        "sample-v4+short": v4 + b"203.0.113.200\t203.0.113.255\t64507\n",
        "sample-v6-short-inside": v6.splitlines(keepends=True)[0] + b"2001:db8:1::\t2001:db8:1::ffff\n" + v6,
        "sample-v4-bad-end": b"".join(v4_lines[:-1]) + b"\t".join(bad_end),
    }[spec]


def place(tmp: Path, row_id: str, which: str, spec) -> str:
    """Make the file (or directory) that a row names and return its path."""
    if isinstance(spec, Sparse):
        path = tmp / f"{row_id}-{which}.tsv"
        with open(path, "wb") as f:
            f.truncate(spec.size)
        return str(path)
    if spec == DIRECTORY:
        path = tmp / f"{row_id}-{which}.d"
        path.mkdir()
        return str(path)
    if spec == EMPTY_PATH:
        return ""
    if isinstance(spec, Named):
        path = tmp / spec.name
        spec = spec.content
    else:
        path = tmp / f"{row_id}-{which}.tsv"
    path.write_bytes(content_of(spec))
    return str(path)


def run_rows(tmp: Path, load_rows, lookup_rows) -> dict:
    """Run the rows in one child process, each load row from the sample's tables; return what it saw."""
    baseline = [place(tmp, "baseline", "v4", SAMPLE_V4), place(tmp, "baseline", "v6", SAMPLE_V6)]
    paths, loads = {}, []
    for row_id, v4, v6, expected in map(values, load_rows):
        paths[row_id] = {"v4": place(tmp, row_id, "v4", v4), "v6": place(tmp, row_id, "v6", v6)}
        ask = list(expected.answers) if isinstance(expected, Loads) else []
        loads.append({"id": row_id, **paths[row_id], "ask": ask})
    lookups = [{"id": row_id, "text": text} for row_id, text, _ in lookup_rows]

    spec_file, results_file = tmp / "spec.txt", tmp / "results.txt"
    spec_file.write_text(repr({"baseline": baseline, "probes": PROBES, "loads": loads, "lookups": lookups}),
                         encoding="utf-8")
    out = run_child(CHILD, str(spec_file), str(results_file), timeout=600)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    results = ast.literal_eval(results_file.read_text(encoding="utf-8"))
    results["paths"] = paths
    return results


@pytest.fixture(scope="module")
def matrix(tmp_path_factory):
    assert RANDOM[:1] != b"\n"  # so the random rows fail on the line the table says
    tmp = tmp_path_factory.mktemp("bad-input")
    try:
        return run_rows(tmp, LOAD_ROWS, LOOKUP_ROWS)
    finally:
        shutil.rmtree(tmp)  # some 50 MB of rows


def assert_red(report: bytes) -> None:
    site = re.search(rb"Please go to (.*?) and download", report)
    assert site is not None, report
    assert report == red_report(site.group(1))


def check_load_row(results: dict, row_id: str, expected: Fails | Loads) -> None:
    got = results["loads"][row_id]
    if isinstance(expected, Fails):
        assert got["error"] is not None, f"loaded: {got['report']!r}"
        exc, message, length = got["error"]
        assert exc == expected.exc, message
        if exc == "ValueError":
            path = results["paths"][row_id][expected.which]
            assert message.startswith(f"{path}, line {expected.line}: {expected.fault}"), message
            assert length < len(path) + 300, f"a message of {length} characters"
        assert got["report"] == b"", "a failed construction printed a report"
        assert got["probes"] == results["baseline"], "a failed construction changed the tables"
    else:
        assert got["error"] is None, got["error"]
        if expected.report == "red":
            assert_red(got["report"])
        else:
            assert got["report"] == green_report(*expected.report)
        assert got["answers"] == expected.answers


@pytest.mark.parametrize("row_id, v4, v6, expected", LOAD_ROWS, ids=[values(row)[0] for row in LOAD_ROWS])
def test_dataset_row(matrix, row_id, v4, v6, expected):
    check_load_row(matrix, row_id, expected)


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
def test_2gb_sparse_file(tmp_path):
    if shutil.disk_usage(tmp_path).free < 3 * GiB:
        pytest.skip("the disk cannot hold a 2 GiB file should it not be sparse")
    if available_memory() < 6 * GiB:
        pytest.skip("loading a 2 GiB line needs about 4 GiB of memory")
    row = ("2gb-sparse", Sparse(2 * GiB), OTHER_V6, Fails("v4", 1, FIELD_1))
    check_load_row(run_rows(tmp_path, [row], []), row[0], row[3])


FIFO_CHILD = r"""
import sys
from zevrin_routeowl import RouteOwl

sys.stderr.write("opening\n")
sys.stderr.flush()
owl = RouteOwl(sys.argv[1], sys.argv[2])
print(ascii((owl.lookup(b"192.0.2.77"), owl.lookup(b"2001:db8::1"))), flush=True)
"""


def start_fifo_child(fifo: Path, v6: str) -> subprocess.Popen[bytes]:
    proc = subprocess.Popen([sys.executable, "-P", "-c", FIFO_CHILD, str(fifo), v6],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stderr is not None
    assert proc.stderr.readline() == b"opening\n"
    return proc


def test_fifo_without_writer_blocks_the_constructor(tmp_path, sample):
    """Opening a FIFO for reading waits for a writer, so the constructor blocks as long as none appears.

    Nothing is printed and nothing fails; the caller's thread simply waits (holding the interpreter lock).
    """
    fifo = tmp_path / "v4.fifo"
    os.mkfifo(fifo)
    proc = start_fifo_child(fifo, sample[1])
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=2)
    finally:
        proc.kill()
        out, _ = proc.communicate()
    assert out == b""


def open_writer(fifo: Path) -> int:
    # A non-blocking open for writing succeeds only once the reader has the FIFO open.
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return fd


def test_fifo_contents_are_lost_to_the_counting_pass(tmp_path, sample):
    """With a writer, the counting pass reads the FIFO to its end and the rewind to offset 0 fails.

    So no line is loaded: the IPv4 family ends up empty and the report is red, exactly as for an empty file,
    although the writer sent a whole dataset. The same holds for any pipe, such as /dev/stdin.
    """
    fifo = tmp_path / "v4.fifo"
    os.mkfifo(fifo)
    proc = start_fifo_child(fifo, sample[1])
    try:
        fd = open_writer(fifo)
        try:
            os.write(fd, installed_sample()[0])
        finally:
            os.close(fd)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    lines = out.splitlines(keepends=True)
    assert len(lines) == 4, out
    assert_red(b"".join(lines[:3]))
    assert lines[3].decode() == ascii((NOT_FOUND, ALPHA)) + "\n"
