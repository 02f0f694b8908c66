"""Loading the two dataset files: the exact load report, the counts it shows, replacement and failed loads."""

from __future__ import annotations

import gc
import gzip
import os

import pytest

import zevrin_routeowl
from conftest import green_report, in_child, red_report, tsv_line
from zevrin_routeowl import RouteOwl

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
NOT_FOUND = (None, zevrin_routeowl.NOT_FOUND)


def take_steps(steps):
    """In a child: each (ipv4file, ipv6file) step constructs, each bytes step looks up on the last instance."""
    from zevrin_routeowl import RouteOwl

    owl, outcomes = None, []
    for step in steps:
        if isinstance(step, bytes):
            outcomes.append(owl.lookup(step))
            continue
        try:
            owl = RouteOwl(*step)
            outcomes.append("ok")
        except Exception as e:
            outcomes.append((type(e).__name__, str(e)))
    return outcomes


def run_steps(*taken: tuple[str, str] | bytes) -> tuple[bytes, list[object]]:
    """fd 1 of the child that took the steps (the reports), and the outcome of each step."""
    child = in_child(take_steps, taken)
    assert child.stderr == b""
    return child.stdout, child.result


@pytest.fixture
def v4(write_file) -> str:
    return write_file("v4.tsv", V4_LINES)


@pytest.fixture
def v6(write_file) -> str:
    return write_file("v6.tsv", V6_LINES)


def write_around_a_load(ipv4file, ipv6file):
    """In a child: "<", a load with sys.stdout replaced, ">", and an exit that flushes no C stdio buffer."""
    import io
    import os
    import sys

    from zevrin_routeowl import RouteOwl

    os.write(1, b"<")
    sys.stdout = io.StringIO()
    RouteOwl(ipv4file, ipv6file)
    os.write(1, b">")
    os._exit(0)


class TestReport:
    def test_green_report_is_exact_and_alone_on_fd1(self, v4, v6):
        stdout, outcomes = run_steps((v4, v6))
        assert outcomes == ["ok"]
        assert stdout == green_report(4, 3)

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
        child = in_child(write_around_a_load, ipv4file, v6, env=env)
        assert child.stdout == b"<" + (green_report(4, 3) if report == "green" else red_report(site)) + b">"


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
    owl = RouteOwl(write_file("v4.tsv", [line.replace(b"\n", b"\r\n") for line in V4_LINES]), v6)
    assert [owl.lookup(ip) for ip in V4_ANSWERS] == [(b"64496", b"ALPHA\r"), (b"64498", b"CHARLIE\r")]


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
        first = RouteOwl(v4, v6)
        second = RouteOwl(write_file("other-v4.tsv", [OTHER_V4_LINE]), v6)
        del second
        gc.collect()
        assert [first.lookup(b"198.51.100.1"), first.lookup(b"192.0.2.0")] == [(b"64502", b"GOLF"), NOT_FOUND]


def test_ipv4_failure_stops_before_ipv6(write_file):
    bad_v4 = write_file("bad-v4.tsv", [b"\n"])
    bad_v6 = write_file("bad-v6.tsv", [b"header\n"])
    stdout, outcomes = run_steps((bad_v4, bad_v6))
    assert stdout == b""
    assert outcomes == [("ValueError", f'{bad_v4}, line 1: field 1 is not an IPv4 or IPv6 address: ""')]


def test_gzip_compressed_file_is_named_as_such(write_file, v6):
    good = tsv_line("192.0.2.0", "192.0.2.255")
    # With no time in the header: a time byte that is a TAB or an LF would end the field early.
    packed_line = gzip.compress(good, mtime=0)
    packed = write_file("v4.tsv.gz", packed_line)
    hint = r"\(the file is gzip-compressed: decompress it first\)$"
    with pytest.raises(ValueError, match=r"line 1: field 1 is not .*" + hint):
        RouteOwl(packed, v6)
    # The same bytes past the first line are an ordinary bad field.
    with pytest.raises(ValueError) as caught:
        RouteOwl(write_file("v4.tsv", good + packed_line), v6)
    assert str(caught.value).endswith('"...')


def test_failed_load_message_survives_nul_in_path(write_file, v6):
    bad = write_file("bad.tsv", [b"start\tend\tasn\tcc\tdescription\n"])
    with pytest.raises(ValueError) as caught:
        RouteOwl(bad + "\0.old", v6)
    assert 'line 1: field 1 is not an IPv4 or IPv6 address: "start"' in str(caught.value)


def load_under_address_space_limit(v4, v6, big, ips):
    """In a child: load big under an address-space limit just above what is mapped, then answer from the first load.

    The soft limit is lifted again before the lookups.
    """
    import os
    import resource

    from zevrin_routeowl import RouteOwl

    owl = RouteOwl(v4, v6)
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (8 << 20), hard))
    try:
        RouteOwl(big, v6)
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return [outcome] + [owl.lookup(ip) for ip in ips]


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


@pytest.mark.rlimit
@pytest.mark.parametrize("kind", list(BIG_FILES))
def test_memory_exhaustion_raises_and_keeps_tables(kind, v4, v6, write_file):
    big = write_file("big.tsv", BIG_FILES[kind]())
    child = in_child(load_under_address_space_limit, v4, v6, big, [*V4_ANSWERS, *V6_ANSWERS])
    assert child.result == ["MemoryError", *V4_ANSWERS.values(), *V6_ANSWERS.values()]
    assert child.stdout == green_report(4, 3)
