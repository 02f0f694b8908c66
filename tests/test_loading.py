"""Loading the two dataset files: the exact load report, the counts it shows, replacement and failed loads."""

from __future__ import annotations

import ast
import os
import re

import pytest

from conftest import green_report, red_report, run_child, tsv_line

V4_LINES = (
    tsv_line("192.0.2.0", "192.0.2.31", "64496", "US", "ALPHA"),
    tsv_line("192.0.2.32", "192.0.2.63", "64497", "DE", "BRAVO"),
    tsv_line("192.0.2.64", "192.0.2.127", "64498", "FR", "CHARLIE"),
)
V6_LINES = (
    tsv_line("2001:db8::", "2001:db8::ffff", "64500", "GB", "ECHO"),
    tsv_line("2001:db8:1::", "2001:db8:1::ffff", "64501", "NL", "FOXTROT"),
)
OTHER_V4_LINE = tsv_line("198.51.100.0", "198.51.100.255", "64502", "SE", "GOLF")

# What the three-line IPv4 file and the two-line IPv6 file answer.
V4_ANSWERS = {b"192.0.2.0": (b"64496", b"ALPHA"), b"192.0.2.127": (b"64498", b"CHARLIE")}
V6_ANSWERS = {b"2001:db8::": (b"64500", b"ECHO"), b"2001:db8:1::ffff": (b"64501", b"FOXTROT")}
NOT_FOUND = (None, "错误: IP not found")

# Runs steps in one child: a (ipv4file, ipv6file) tuple constructs RouteOwl, a bytes object is looked up
# on the last instance. Returns fd 1 (the reports) and the outcome of each step.
STEPS = """
import ast, sys
from zevrin_routeowl import RouteOwl
owl, outcomes = None, []
for step in ast.literal_eval(sys.argv[1]):
    if isinstance(step, bytes):
        outcomes.append(owl.lookup(step))
        continue
    try:
        owl = RouteOwl(*step)
        outcomes.append("ok")
    except Exception as e:
        outcomes.append((type(e).__name__, str(e)))
print(ascii(outcomes), file=sys.stderr)
"""


def run_steps(*steps: tuple[str, str] | bytes) -> tuple[bytes, list[object]]:
    out = run_child(STEPS, ascii(list(steps)))
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    return out.stdout, ast.literal_eval(out.stderr.decode())


@pytest.fixture
def v4(write_file) -> str:
    return write_file("v4.tsv", V4_LINES)


@pytest.fixture
def v6(write_file) -> str:
    return write_file("v6.tsv", V6_LINES)


@pytest.fixture(scope="session")
def site() -> bytes:
    """The dataset site the installed module was built with, read off its red report."""
    out = run_child("from zevrin_routeowl import RouteOwl; RouteOwl('', '')")
    found = re.search(rb"Please go to (\S+) and download", out.stdout)
    assert found, out.stdout
    return found.group(1)


class TestReport:
    def test_green_report_is_exact_and_alone_on_fd1(self, v4, v6):
        out = run_child("import sys; from zevrin_routeowl import RouteOwl; RouteOwl(sys.argv[1], sys.argv[2])", v4, v6)
        assert out.returncode == 0
        assert out.stdout == green_report(4, 3)
        assert out.stderr == b""

    def test_sample_dataset(self, sample):
        stdout, outcomes = run_steps(tuple(sample))
        assert outcomes == ["ok"]
        assert stdout == green_report(13, 8)

    @pytest.mark.parametrize(
        ("v4_name", "v6_name"),
        [
            ("missing", "v6"),
            ("v4", "missing"),
            ("missing", "missing"),
            ("empty", "empty"),
            ("v4", "empty"),
            ("empty-path", "v6"),
        ],
    )
    def test_red_report_when_either_start_table_is_empty(self, v4_name, v6_name, v4, v6, write_file, tmp_path, site):
        paths = {
            "v4": v4,
            "v6": v6,
            "empty": write_file("empty.tsv", b""),
            "missing": str(tmp_path / "missing.tsv"),
            "empty-path": "",
        }
        stdout, outcomes = run_steps((paths[v4_name], paths[v6_name]))
        assert outcomes == ["ok"]
        assert stdout == red_report(site)
        assert site.endswith(b"/")

    def test_directory_path_gives_red_report(self, v6, tmp_path, site):
        stdout, outcomes = run_steps((str(tmp_path), v6))
        assert outcomes == ["ok"]
        assert stdout == red_report(site)

    def test_missing_ipv4_file_still_loads_ipv6(self, v6, tmp_path, site):
        stdout, outcomes = run_steps((str(tmp_path / "missing.tsv"), v6), b"192.0.2.0", *V6_ANSWERS)
        assert stdout == red_report(site)
        assert outcomes == ["ok", NOT_FOUND, *V6_ANSWERS.values()]

    @pytest.mark.parametrize("report", ["green", "red"])
    def test_report_goes_to_fd1_in_order_and_flushed(self, report, v4, v6, tmp_path, site):
        # Buffered C stdio, so that a report line left unflushed would come after ">" or be lost at _exit.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        ipv4file = v4 if report == "green" else str(tmp_path / "missing.tsv")
        out = run_child(
            """
            import io, os, sys
            from zevrin_routeowl import RouteOwl
            os.write(1, b"<")
            sys.stdout = io.StringIO()
            RouteOwl(sys.argv[1], sys.argv[2])
            os.write(1, b">")
            os._exit(0)
            """,
            ipv4file,
            v6,
            env=env,
        )
        assert out.stdout == b"<" + (green_report(4, 3) if report == "green" else red_report(site)) + b">"


# The IPv4 file's contents and the start-table size its load shows; the IPv6 file is V6_LINES (3).
COUNTS = [
    pytest.param(V4_LINES, 4, id="three-lines"),
    pytest.param([*V4_LINES[:2], V4_LINES[2].rstrip(b"\n")], 4, id="no-final-lf"),
    pytest.param(V4_LINES[:1], 2, id="one-line"),
    pytest.param([line.replace(b"\n", b"\r\n") for line in V4_LINES], 4, id="crlf"),
    pytest.param([b"192.0.2.0\t192.0.2.31\t64496\tUS\t\n", b"192.0.2.32\t192.0.2.63\t64497\t\tBRAVO\n"], 3,
                 id="empty-fields"),
    pytest.param([b"192.0.2.0\t192.0.2.31\t64496\tUS\tALPHA\tmore\tfields\n"], 2, id="sixth-field"),
    pytest.param(
        [tsv_line("192.0.2.0", "192.0.2.31", desc="Soci\u00e9t\u00e9"), b"192.0.2.32\t192.0.2.63\t1\tZZ\t\xff\xfe\n"],
        3, id="high-bytes",
    ),
    pytest.param([V4_LINES[2], V6_LINES[0], V4_LINES[0]], 4, id="out-of-order-other-family"),
    pytest.param([b"192.0.2.0\tnot an end\t64496\tUS\tALPHA\n", V4_LINES[1]], 3, id="only-last-end-parsed"),
    pytest.param([b"192.0.2.0\x00junk\t192.0.2.31\t64496\tUS\tALPHA\n"], 2, id="nul-ends-address"),
]


@pytest.mark.parametrize(("v4_content", "v4_count"), COUNTS)
def test_counts(v4_content, v4_count, write_file, v6):
    stdout, outcomes = run_steps((write_file("v4.tsv", v4_content), v6))
    assert outcomes == ["ok"]
    assert stdout == green_report(v4_count, 3)


def test_crlf_keeps_cr_in_description_only(write_file, v6):
    v4 = write_file("v4.tsv", [line.replace(b"\n", b"\r\n") for line in V4_LINES])
    _, outcomes = run_steps((v4, v6), *V4_ANSWERS)
    assert outcomes == ["ok", (b"64496", b"ALPHA\r"), (b"64498", b"CHARLIE\r")]


class TestEveryConstructionReplaces:
    def test_same_files_twice_give_same_counts_and_answers(self, v4, v6):
        stdout, outcomes = run_steps((v4, v6), (v4, v6), *V4_ANSWERS, *V6_ANSWERS)
        assert stdout == green_report(4, 3) * 2
        assert outcomes == ["ok", "ok", *V4_ANSWERS.values(), *V6_ANSWERS.values()]

    def test_new_files_replace_old_ranges(self, v4, v6, write_file):
        other = write_file("other-v4.tsv", [OTHER_V4_LINE])
        stdout, outcomes = run_steps((v4, v6), (other, v6), b"192.0.2.0", b"198.51.100.255")
        assert stdout == green_report(4, 3) + green_report(2, 3)
        assert outcomes == ["ok", "ok", NOT_FOUND, (b"64502", b"GOLF")]

    @pytest.mark.parametrize("gone", ["missing", "empty"])
    def test_missing_or_empty_file_empties_its_family(self, gone, v4, v6, write_file, tmp_path, site):
        path = str(tmp_path / "missing.tsv") if gone == "missing" else write_file("empty.tsv", b"")
        stdout, outcomes = run_steps((v4, v6), (path, v6), *V4_ANSWERS, *V6_ANSWERS)
        assert stdout == green_report(4, 3) + red_report(site)
        assert outcomes == ["ok", "ok", NOT_FOUND, NOT_FOUND, *V6_ANSWERS.values()]

    def test_releasing_instances_keeps_the_tables(self, v4, v6, write_file):
        other = write_file("other-v4.tsv", [OTHER_V4_LINE])
        out = run_child(
            """
            import gc, sys
            from zevrin_routeowl import RouteOwl
            first = RouteOwl(sys.argv[1], sys.argv[3])
            second = RouteOwl(sys.argv[2], sys.argv[3])
            del second
            gc.collect()
            print(ascii([first.lookup(b"198.51.100.1"), first.lookup(b"192.0.2.0")]), file=sys.stderr)
            """,
            v4,
            other,
            v6,
        )
        assert ast.literal_eval(out.stderr.decode()) == [(b"64502", b"GOLF"), NOT_FOUND]


# A failed load: the file's contents, then the fault named after "<path>, line <n>: ".
BAD_FILES = [
    pytest.param(
        [b"start\tend\tasn\tcc\tdescription\n", *V4_LINES],
        1, 'field 1 is not an IPv4 or IPv6 address: "start"', id="header-line",
    ),
    pytest.param([V4_LINES[0], b"\n", *V4_LINES[1:]], 2, 'field 1 is not an IPv4 or IPv6 address: ""', id="blank-line"),
    pytest.param([*V4_LINES, b"\n"], 4, 'field 1 is not an IPv4 or IPv6 address: ""', id="blank-last-line"),
    pytest.param(
        [*V4_LINES[:2], b"192.0.2.64\tnope\t64498\tFR\tCHARLIE\n"],
        3, 'field 2 is not an IPv4 or IPv6 address: "nope"', id="last-end-not-address",
    ),
    pytest.param(
        [V4_LINES[0], b"192.0.2.32\t192.0.2.63\t64497\n", V4_LINES[2]],
        2, "expected at least 5 tab-separated fields, found 3", id="three-fields",
    ),
    pytest.param(
        [V4_LINES[0], b"192.0.2.32\t192.0.2.63\t64497\tDE\n"],
        2, "expected at least 5 tab-separated fields, found 4", id="four-fields-last",
    ),
    pytest.param([*V4_LINES, b"192.0.2.128"], 4, "expected at least 5 tab-separated fields, found 1", id="one-field"),
    pytest.param(
        [b"x" * 100 + tsv_line("", "192.0.2.31")],
        1, 'field 1 is not an IPv4 or IPv6 address: "' + "x" * 40 + '"...', id="long-field-cut",
    ),
    pytest.param(
        [b'\xc3\xa9\x01"\\\t192.0.2.31\t64496\tUS\tALPHA\n'],
        1, r'field 1 is not an IPv4 or IPv6 address: "\xc3\xa9\x01\"\\"', id="bytes-escaped",
    ),
    pytest.param(
        [b"192.0.2.0\r\n"], 1, r'field 1 is not an IPv4 or IPv6 address: "192.0.2.0\x0d"', id="cr-in-address",
    ),
]


class TestFailedLoadChangesNothing:
    @pytest.mark.parametrize("family", ["ipv4", "ipv6"])
    @pytest.mark.parametrize(("content", "line", "fault"), BAD_FILES)
    def test_value_error_names_path_line_and_fault(self, content, line, fault, family, v4, v6, write_file):
        bad = write_file("bad.tsv", content)
        # The good file of the failing pair differs from the loaded one, so a partial swap would show.
        paths = (bad, v6) if family == "ipv4" else (write_file("other-v4.tsv", [OTHER_V4_LINE]), bad)
        stdout, outcomes = run_steps((v4, v6), paths, *V4_ANSWERS, *V6_ANSWERS)
        assert outcomes == [
            "ok",
            ("ValueError", f"{bad}, line {line}: {fault}"),
            *V4_ANSWERS.values(),
            *V6_ANSWERS.values(),
        ]
        assert stdout == green_report(4, 3)

    def test_ipv4_failure_stops_before_ipv6(self, write_file):
        bad_v4 = write_file("bad-v4.tsv", [b"\n"])
        bad_v6 = write_file("bad-v6.tsv", [b"header\n"])
        stdout, outcomes = run_steps((bad_v4, bad_v6))
        assert stdout == b""
        assert outcomes == [("ValueError", f'{bad_v4}, line 1: field 1 is not an IPv4 or IPv6 address: ""')]


# Sets a soft address-space limit a little above what the child already maps, tries the load, lifts the limit
# again and looks up what the first construction loaded.
MEMORY = """
import ast, os, resource, sys
from zevrin_routeowl import RouteOwl
v4, v6, big, ips = sys.argv[1:]
owl = RouteOwl(v4, v6)
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped + (8 << 20), hard))
try:
    RouteOwl(big, v6)
    outcome = "ok"
except MemoryError:
    outcome = "MemoryError"
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(ascii([outcome] + [owl.lookup(ip) for ip in ast.literal_eval(ips)]), file=sys.stderr)
"""


BIG_FILES = {
    # the reservation for a million lines fails before any line is read
    "reserve": lambda: b"\n" * (1 << 20),
    # the reservation fits; the 4 KiB descriptions do not
    "append": lambda: b"".join(
        tsv_line(f"10.0.{i >> 8}.{i & 255}", f"10.0.{i >> 8}.{i & 255}", desc="d" * 4096) for i in range(4000)
    ),
    # one line longer than the limit allows, between two good ones
    "long-line": lambda: V4_LINES[0] + tsv_line("192.0.2.32", "192.0.2.63", desc="x" * (32 << 20)) + V4_LINES[2],
}


@pytest.mark.parametrize(
    "kind",
    [
        "reserve",
        "append",
        "long-line",
    ],
)
def test_memory_exhaustion_raises_and_keeps_tables(kind, v4, v6, write_file):
    big = write_file("big.tsv", BIG_FILES[kind]())
    out = run_child(MEMORY, v4, v6, big, repr([*V4_ANSWERS, *V6_ANSWERS]))
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    assert ast.literal_eval(out.stderr.decode()) == ["MemoryError", *V4_ANSWERS.values(), *V6_ANSWERS.values()]
    assert out.stdout == green_report(4, 3)


def test_failed_load_message_survives_nul_in_path(write_file, v4, v6):
    bad = write_file("bad.tsv", [b"start\tend\tasn\tcc\tdescription\n"])
    _, outcomes = run_steps((v4, v6), (bad + "\0.old", v6))
    kind, message = outcomes[1]
    assert kind == "ValueError"
    assert 'line 1: field 1 is not an IPv4 or IPv6 address: "start"' in message
