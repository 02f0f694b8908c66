"""Reloads: what a failed, interrupted or starved load leaves (the tables as they were), lookups in other threads
during a reload, the report of every load, and the front door load() with RouteOwl.loaded()."""

from __future__ import annotations

import gzip
import os
import random
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

import zevrin_routeowl
from conftest import green_report, in_child, red_report, run_child, tsv_line
from zevrin_routeowl import RouteOwl

V4_LINES = (
    tsv_line("192.0.2.0", "192.0.2.31", "64496", "US", "ALPHA"),
    tsv_line("192.0.2.32", "192.0.2.127", "64497", "DE", "BRAVO"),
)
V6_LINES = (tsv_line("2001:db8::", "2001:db8::ffff", "64500", "GB", "ECHO"),)
# What the small pair answers; the large pair answers none of these addresses.
SMALL_ANSWERS = {b"192.0.2.40": (b"64497", b"BRAVO"), b"2001:db8::1": (b"64500", b"ECHO")}
SMALL_REPORT = green_report(3, 2)
NOT_FOUND = (None, zevrin_routeowl.NOT_FOUND)

FULL_V4_RANGES = 412_000
FULL_V6_RANGES = 103_000


@pytest.fixture
def small(write_file) -> tuple[str, str]:
    return write_file("small-v4.tsv", V4_LINES), write_file("small-v6.tsv", V6_LINES)


def descriptions(rng: random.Random, n: int) -> list[str]:
    """Names as long as real AS descriptions: 5 to 60 bytes, two in three too long for a string's own buffer."""
    words = ["Telecom", "Networks", "Data", "Center", "Fiber", "Cloud", "Transit", "Mobile", "Regional", "Access"]
    return [f"AS{i}-{'-'.join(rng.choices(words, k=rng.randrange(0, 6)))}"[: rng.randrange(5, 61)] for i in range(n)]


@pytest.fixture(scope="session")
def full_size(tmp_path_factory) -> tuple[str, str]:
    """A pair with as many ranges as the real dataset (412,000 IPv4 and 103,000 IPv6), none of them in the
    documentation blocks that the small pair uses."""
    rng = random.Random(20240613)
    directory = tmp_path_factory.mktemp("full-size")
    v4, v6 = directory / "v4.tsv", directory / "v6.tsv"
    start = 1 << 24
    with open(v4, "w", encoding="ascii") as f:
        for desc in descriptions(rng, FULL_V4_RANGES):
            size = 256 * rng.choice((1, 1, 1, 2, 4, 16))
            f.write(f"{ip4(start)}\t{ip4(start + size - 1)}\t{rng.randrange(1, 400000)}\tZZ\t{desc}\n")
            start += size
    with open(v6, "w", encoding="ascii") as f:
        high = 0x2400 << 48
        for desc in descriptions(rng, FULL_V6_RANGES):
            last = ip6(high + 0xFFFF, 0xFFFF_FFFF_FFFF_FFFF)
            f.write(f"{ip6(high)}\t{last}\t{rng.randrange(1, 400000)}\tZZ\t{desc}\n")
            high += 0x10000
    return str(v4), str(v6)


def ip4(value: int) -> str:
    return ".".join(str(value >> shift & 255) for shift in (24, 16, 8, 0))


def ip6(high: int, low: int = 0) -> str:
    return ":".join(f"{half >> shift & 0xFFFF:x}" for half in (high, low) for shift in (48, 32, 16, 0))


# --- Memory exhaustion: MemoryError at any limit, never an abort ---------------------------------------------------


def sweep_memory_limit(v4, v6, big_v4, big_v6, limit, margins, in_thread, probes):
    """In a child: for each margin, a fork whose memory limit (RLIMIT_AS on its address space, or RLIMIT_DATA on
    its data) is what it uses plus margin MiB tries to load the big pair, from its main thread or a new one.
    Returns how each fork ended. The child loads the small pair first; a fork that runs out of memory must still
    answer as it does.
    """
    import os
    import resource
    import threading

    from zevrin_routeowl import RouteOwl, report_to

    with report_to(None):
        owl = RouteOwl(v4, v6)
    baseline = [owl.lookup(ip) for ip in probes]
    codes = {0: "ok", 3: "MemoryError", 4: "other exception", 5: "tables changed"}

    def used():
        if limit == "RLIMIT_AS":
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmData:"))

    def attempt(margin):
        outcome = []
        capped = threading.Event()

        def load():
            capped.wait()
            try:
                RouteOwl(big_v4, big_v6)
                outcome.append(0)
            except MemoryError:
                outcome.append(3 if [owl.lookup(ip) for ip in probes] == baseline else 5)
            except BaseException:
                outcome.append(4)

        # A thread of its own has not loaded before; it starts before the cap, which Python's start cannot take.
        thread = threading.Thread(target=load) if in_thread else None
        if thread is not None:
            thread.start()
        with report_to(None):
            resource.setrlimit(getattr(resource, limit), (used() + (margin << 20), resource.RLIM_INFINITY))
            capped.set()
            if thread is not None:
                thread.join()
            else:
                load()
        return outcome[0]

    results = {}
    for margin in margins:
        pid = os.fork()
        if pid == 0:
            os._exit(attempt(margin))
        _, status = os.waitpid(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        results[margin] = codes.get(code, f"status {code}")
    return results


@pytest.mark.rlimit
@pytest.mark.parametrize(("limit", "in_thread"), [
    ("RLIMIT_AS", False),
    ("RLIMIT_DATA", False),
    # A thread that exists before an address-space cap keeps the arena it reserved, so only a data cap starves it.
    ("RLIMIT_DATA", True),
], ids=["address-space", "data", "data-new-thread"])
def test_exhausted_memory_raises_at_every_limit(small, full_size, limit, in_thread):
    # The load fits within 300 MiB more; below that, every part of it runs out first in one fork or another.
    results = in_child(sweep_memory_limit, *small, *full_size, limit, list(range(0, 301, 6)), in_thread,
                       list(SMALL_ANSWERS), timeout=600).result
    assert set(results.values()) == {"ok", "MemoryError"}, results


@pytest.mark.rlimit
def test_command_line_out_of_memory_exits_2(full_size, tmp_path):
    """`routeowl` under `ulimit -v`: the out-of-memory message and status 2, or the answer, at every limit."""
    command = Path(sys.executable).parent / "routeowl"
    out_of_memory = b"routeowl: error: cannot load the dataset: out of memory\n"
    outcomes = {}
    for limit in range(40_000, 200_001, 5_000):
        done = run_child(
            "import os, sys; os.execv(sys.argv[1], sys.argv[1:])", "/bin/bash", "-c",
            f'ulimit -v {limit}; exec "$@"', "bash", str(command), "--ipv4", full_size[0], "--ipv6", full_size[1],
            "1.0.0.1", cwd=tmp_path,
        )
        if done.returncode == 0:
            outcomes[limit] = "answered" if done.stdout.startswith(b"1.0.0.1\t") else done.stdout
        elif done.returncode == 2 and done.stderr.endswith(out_of_memory):
            outcomes[limit] = "out of memory"
        elif b"MemoryError" in done.stderr and b"rangedex" not in done.stderr and done.returncode == 1:
            outcomes[limit] = "no room to start"  # Python itself, before the command line runs
        else:
            outcomes[limit] = (done.returncode, done.stderr[-200:])
    assert set(outcomes.values()) - {"no room to start"} == {"answered", "out of memory"}, outcomes


# --- Interrupted, starved and refused loads keep the tables --------------------------------------------------------


def interrupt_a_load(v4, v6, big_v4, signal_name, probes):
    """In a child: a helper thread sends the signal once big_v4 is open (the load is under way), while the main
    thread loads it. SIGINT has Python's own handler, SIGALRM one that raises, SIGHUP one that loads the small pair
    itself. Returns what the load raised and what the probes answer afterwards."""
    import os
    import signal
    import threading

    from zevrin_routeowl import RouteOwl

    owl = RouteOwl(v4, v6)
    number = getattr(signal, signal_name)

    def alarm(signum, frame):
        raise TimeoutError("the alarm went off")

    def reload(signum, frame):
        RouteOwl(v4, v6)

    if number != signal.SIGINT:
        signal.signal(number, alarm if number == signal.SIGALRM else reload)
    loading = threading.Event()

    def send_when_open():
        while not loading.is_set():
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink(f"/proc/self/fd/{fd}") == big_v4:
                        os.kill(os.getpid(), number)
                        return
                except OSError:
                    pass

    helper = threading.Thread(target=send_when_open)
    helper.start()
    try:
        RouteOwl(big_v4, v6)
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    finally:
        loading.set()
        helper.join()
    return raised, [owl.lookup(ip) for ip in probes]


@pytest.mark.parametrize(("signal_name", "raised"), [
    ("SIGINT", "KeyboardInterrupt"),
    ("SIGALRM", "TimeoutError"),
    # A handler that loads runs while the interrupted load holds the load lock: it fails instead of waiting for it.
    ("SIGHUP", "RuntimeError"),
])
def test_signal_during_a_load_keeps_the_tables(small, full_size, signal_name, raised):
    child = in_child(interrupt_a_load, *small, full_size[0], signal_name, list(SMALL_ANSWERS))
    assert child.result == (raised, list(SMALL_ANSWERS.values()))
    assert child.stdout == SMALL_REPORT  # the interrupted load reports nothing


def load_at_the_file_limit(v4, v6, other_v4, other_v6, extra, probes):
    """In a child: a reload with the open-file limit just above the open files (extra more may open)."""
    import os
    import resource

    from zevrin_routeowl import RouteOwl

    owl = RouteOwl(v4, v6)
    free = os.open(os.devnull, os.O_RDONLY)
    os.close(free)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (free + extra, hard))
    try:
        RouteOwl(other_v4, other_v6)
        raised = None
    except OSError as e:
        raised = (type(e).__name__, e.errno, e.filename)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return raised, [owl.lookup(ip) for ip in probes]


@pytest.mark.rlimit
@pytest.mark.parametrize("failing", ["ipv4", "ipv6"])
def test_open_file_limit_raises_and_keeps_the_tables(small, write_file, failing):
    import errno

    other = write_file("other-v4.tsv", [tsv_line("198.51.100.0", "198.51.100.255")]), small[1]
    child = in_child(load_at_the_file_limit, *small, *other, 0 if failing == "ipv4" else 1, list(SMALL_ANSWERS))
    assert child.result == (("OSError", errno.EMFILE, other[0 if failing == "ipv4" else 1]),
                            list(SMALL_ANSWERS.values()))
    assert child.stdout == SMALL_REPORT


def load_unreadable(unreadable, v6, probes):
    """In a child that may not read files it has no permission for, root included: load unreadable beside v6."""
    import ctypes
    import os

    from zevrin_routeowl import RouteOwl

    if os.geteuid() == 0:
        # Root reads every file through two capabilities; without them it obeys the mode bits as anyone does.
        class Header(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

        class Data(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]

        libc = ctypes.CDLL(None, use_errno=True)
        header, data = Header(0x20080522, 0), (Data * 2)()
        assert libc.capget(ctypes.byref(header), data) == 0
        cap_dac_override, cap_dac_read_search = 1, 2
        data[0].effective &= ~(1 << cap_dac_override | 1 << cap_dac_read_search)
        assert libc.capset(ctypes.byref(header), data) == 0, os.strerror(ctypes.get_errno())
    owl = RouteOwl(unreadable, v6)
    return [owl.lookup(ip) for ip in probes]


def test_unreadable_file_is_a_missing_file(small, tmp_path, site):
    unreadable = tmp_path / "unreadable.tsv"
    unreadable.write_bytes(V4_LINES[0])
    unreadable.chmod(0)
    child = in_child(load_unreadable, str(unreadable), small[1], list(SMALL_ANSWERS))
    assert child.result == [NOT_FOUND, SMALL_ANSWERS[b"2001:db8::1"]]
    assert child.stdout == red_report(site)


# --- The report ------------------------------------------------------------------------------------------------------


def reports_after_a_failed_write(v4, v6):
    """In a child: a load with fd 1 on /dev/full, then two with fd 1 on a file; returns what the file got."""
    import os
    import tempfile

    from zevrin_routeowl import RouteOwl

    saved = os.dup(1)
    full = os.open("/dev/full", os.O_WRONLY)
    os.dup2(full, 1)
    RouteOwl(v4, v6)
    with tempfile.TemporaryFile() as out:
        os.dup2(out.fileno(), 1)
        RouteOwl(v4, v6)
        RouteOwl(v4, v6)
        os.dup2(saved, 1)
        out.seek(0)
        return out.read()


def test_a_failed_report_write_does_not_silence_later_reports(small):
    assert in_child(reports_after_a_failed_write, *small).result == SMALL_REPORT * 2


# --- Lookups in other threads during reloads -----------------------------------------------------------------------


def look_up_during_reloads(small, big, probes, reloads):
    """In a child: a thread looks the probes up without pause while the main thread reloads the big and the small
    pair in turn. Returns every distinct answer per probe, and per big reload the lookups answered while its IPv4
    file was open, which it is only while the load reads it."""
    import os
    import threading

    from zevrin_routeowl import RouteOwl

    owl = RouteOwl(*small)
    seen = {ip: set() for ip in probes}
    during = [0] * reloads
    current = 0
    stop = threading.Event()

    def loading():
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}") == big[0]:
                    return True
            except OSError:
                pass
        return False

    def look_up():
        while not stop.is_set():
            for ip in probes:
                seen[ip].add(owl.lookup(ip))
            if loading():
                during[current] += 1

    thread = threading.Thread(target=look_up)
    thread.start()
    try:
        for current in range(reloads):
            RouteOwl(*big)
            RouteOwl(*small)
    finally:
        stop.set()
        thread.join()
    return {ip: sorted(answers, key=repr) for ip, answers in seen.items()}, during


def first_answer(path: str) -> tuple[bytes, bytes]:
    """What the first range of a dataset file answers."""
    with open(path, "rb") as f:
        fields = f.readline().rstrip(b"\n").split(b"\t")
    return fields[2], fields[4]


def test_lookups_go_on_during_a_reload_and_see_whole_tables(small, full_size):
    # Each probe answers as the small pair or as the large one does: never from a mixture of the two.
    probes = {
        **{ip: {answer, NOT_FOUND} for ip, answer in SMALL_ANSWERS.items()},
        b"1.0.0.1": {NOT_FOUND, first_answer(full_size[0])},
        b"2400::1": {NOT_FOUND, first_answer(full_size[1])},
    }
    child = in_child(look_up_during_reloads, small, full_size, list(probes), 4)
    seen, during = child.result
    assert {ip: set(answers) for ip, answers in seen.items()} == probes
    assert all(count > 0 for count in during), during  # the lookup thread was answered within every reload
    assert child.stdout == (SMALL_REPORT + green_report(FULL_V4_RANGES + 1, FULL_V6_RANGES + 1)) * 4 + SMALL_REPORT


def construct_from_threads(small, big, threads, probes):
    """In a child: threads construct from the small and the big pair at once; returns what the tables that are
    installed at the end answer."""
    import threading

    from zevrin_routeowl import RouteOwl

    owls = []

    def construct(pair):
        for _ in range(3):
            owls.append(RouteOwl(*pair))

    workers = [threading.Thread(target=construct, args=(small if i % 2 else big,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return [owls[0].lookup(ip) for ip in probes]


def test_constructions_from_several_threads_install_one_at_a_time(small, full_size):
    probes = {**SMALL_ANSWERS, b"1.0.0.1": first_answer(full_size[0]), b"2400::1": first_answer(full_size[1])}
    child = in_child(construct_from_threads, small, full_size, 4, list(probes))
    # The tables of one pair, whole: both families of the same construction.
    small_tables = [*SMALL_ANSWERS.values(), NOT_FOUND, NOT_FOUND]
    big_tables = [NOT_FOUND, NOT_FOUND, *list(probes.values())[2:]]
    assert child.result in (small_tables, big_tables)
    big_report = green_report(FULL_V4_RANGES + 1, FULL_V6_RANGES + 1)
    reports, rest = [], child.stdout
    while rest:
        report = next((r for r in (SMALL_REPORT, big_report) if rest.startswith(r)), None)
        assert report is not None, rest[:200]  # whole reports, one after the other
        reports.append(report)
        rest = rest[len(report):]
    assert sorted(reports) == sorted([SMALL_REPORT, big_report] * 6)


# --- load() and loaded() ----------------------------------------------------------------------------------------------


def load_with_report(v4, v6, report):
    import zevrin_routeowl

    owl = zevrin_routeowl.load(v4, v6, report=report)
    return owl.lookup(b"192.0.2.40")


@pytest.mark.parametrize(("report", "on_fd1", "on_fd2"), [
    ("stderr", b"", SMALL_REPORT),
    ("stdout", SMALL_REPORT, b""),
    ("quiet", b"", b""),
])
def test_load_sends_the_report_where_asked(small, report, on_fd1, on_fd2):
    child = in_child(load_with_report, *small, report)
    assert (child.stdout, child.stderr, child.result) == (on_fd1, on_fd2, SMALL_ANSWERS[b"192.0.2.40"])


def print_while_loading(v4, v6):
    """In a child: a thread writes to stdout without pause while load() loads to stderr; returns how many lines
    it wrote in all and while v4 was open, which it is only while the load reads it."""
    import os
    import threading

    import zevrin_routeowl

    stop = threading.Event()
    written = during = 0

    def loading():
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}") == v4:
                    return True
            except OSError:
                pass
        return False

    def chatter():
        nonlocal written, during
        while not stop.is_set():
            print("chatter", flush=True)
            written += 1
            during += loading()

    thread = threading.Thread(target=chatter)
    thread.start()
    try:
        zevrin_routeowl.load(v4, v6)
    finally:
        stop.set()
        thread.join()
    return during, written


def test_load_leaves_stdout_to_other_threads(full_size):
    child = in_child(print_while_loading, *full_size)
    during, written = child.result
    assert during > 0  # the other thread printed while the load ran
    assert child.stdout == b"chatter\n" * written
    assert child.stderr == green_report(FULL_V4_RANGES + 1, FULL_V6_RANGES + 1)


def load_and_probe(v4, v6, then, require, probes):
    """In a child: load() the small pair, then (then_v4, then_v6) with require; what it raised and answers."""
    import zevrin_routeowl

    owl = zevrin_routeowl.load(v4, v6, report="quiet")
    try:
        zevrin_routeowl.load(*then, report="stdout", require=require)
        raised = None
    except Exception as e:
        raised = (type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None), str(e))
    return raised, [owl.lookup(ip) for ip in probes]


@pytest.fixture
def unusable(write_file, tmp_path) -> Callable[[str], str]:
    return {"missing": str(tmp_path / "missing.tsv"), "empty": write_file("empty.tsv", b""),
            "directory": str(tmp_path)}.__getitem__


@pytest.mark.parametrize("which", [0, 1], ids=["ipv4", "ipv6"])
@pytest.mark.parametrize(("kind", "raised"), [
    ("missing", ("FileNotFoundError", 2, "{path}", "[Errno 2] No such file or directory: '{path}'")),
    ("directory", ("IsADirectoryError", 21, "{path}", "[Errno 21] Is a directory: '{path}'")),
    ("empty", ("ValueError", None, None, "{path}: the file is empty")),
])
def test_load_requires_both_families(small, unusable, which, kind, raised):
    then = list(small)
    then[which] = path = unusable(kind)
    child = in_child(load_and_probe, *small, then, True, list(SMALL_ANSWERS))
    expected = tuple(part.format(path=path) if isinstance(part, str) else part for part in raised)
    assert child.result == (expected, list(SMALL_ANSWERS.values()))
    assert child.stdout == b""


def test_load_without_require_loads_an_empty_family(small, unusable, site):
    child = in_child(load_and_probe, *small, [unusable("missing"), small[1]], False, list(SMALL_ANSWERS))
    assert child.result == (None, [NOT_FOUND, SMALL_ANSWERS[b"2001:db8::1"]])
    assert child.stdout == red_report(site)


def load_compressed(v4, v6, tmp):
    """In a child with its temporary files in tmp: load() a pair; what loaded() says and what is left in tmp."""
    import os
    import pathlib
    import tempfile

    import zevrin_routeowl

    tempfile.tempdir = tmp
    try:
        owl = zevrin_routeowl.load(pathlib.Path(v4), os.fsencode(v6), report="quiet")
        outcome = owl.lookup(b"192.0.2.40")
    except Exception as e:
        outcome = (type(e).__name__, str(e))
    loaded = zevrin_routeowl.RouteOwl.loaded()
    return outcome, [loaded["ipv4"]["path"], loaded["ipv4"]["size"]], os.listdir(tmp)


@pytest.mark.parametrize(("content", "outcome"), [
    (b"".join(V4_LINES), SMALL_ANSWERS[b"192.0.2.40"]),
    (V4_LINES[0] + b"\n", ("ValueError", "{path}, line 2: field 1 is not an IPv4 or IPv6 address: \"\"")),
])
def test_load_decompresses_gzip_into_a_file_it_removes(small, tmp_path, content, outcome):
    compressed = tmp_path / "v4.tsv.gz"
    compressed.write_bytes(gzip.compress(content))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    result, (path, size), left = in_child(load_compressed, str(compressed), small[1], str(scratch)).result
    if outcome[0] == "ValueError":
        assert (result, path, size) == ((outcome[0], outcome[1].format(path=compressed)), None, None)
    else:
        assert (result, path, size) == (outcome, str(compressed), len(content))
    assert left == []


def test_load_refuses_a_corrupt_gzip_file_by_name(small, tmp_path):
    broken = tmp_path / "v4.tsv.gz"
    broken.write_bytes(gzip.compress(b"".join(V4_LINES))[:-12])
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    result, _, left = in_child(load_compressed, str(broken), small[1], str(scratch)).result
    assert result[0] == "ValueError" and result[1].startswith(f"{broken}: cannot decompress: ")
    assert left == []


def test_load_refuses_an_unknown_report(small):
    with pytest.raises(ValueError, match="report must be 'stderr', 'stdout' or 'quiet', not 'file'"):
        zevrin_routeowl.load(*small, report="file")


def loaded_through_reloads(small, other_v4, missing):
    """In a child: loaded() before any load, after a load, after a failed one, and with an empty family."""
    import time

    from zevrin_routeowl import RouteOwl

    states = [RouteOwl.loaded()]
    before = time.time()
    RouteOwl._load(*small)
    states.append(RouteOwl.loaded())
    try:
        RouteOwl._load(other_v4, small[1], require=True)
    except ValueError:
        pass
    states.append(RouteOwl.loaded())
    RouteOwl._load(missing, small[1])
    states.append(RouteOwl.loaded())
    after = time.time()
    for state in states[1:]:
        assert before <= state.pop("loaded_at") <= after
        assert 0 <= state.pop("load_seconds") <= after - before
    return states


def test_loaded_tells_what_the_tables_hold(small, write_file, tmp_path):
    bad = write_file("bad-v4.tsv", [V4_LINES[0], b"\n"])
    missing = str(tmp_path / "missing.tsv")
    nothing = {"ranges": 0, "first": None, "last": None, "path": None, "size": None}
    v4 = {"ranges": 2, "first": "192.0.2.0", "last": "192.0.2.127", "path": small[0], "size": len(b"".join(V4_LINES))}
    v6 = {"ranges": 1, "first": "2001:db8::", "last": "2001:db8::ffff", "path": small[1], "size": len(V6_LINES[0])}
    states = in_child(loaded_through_reloads, small, bad, missing).result
    assert states == [
        {"ipv4": nothing, "ipv6": nothing, "loaded_at": None, "load_seconds": None},
        {"ipv4": v4, "ipv6": v6},
        {"ipv4": v4, "ipv6": v6},  # the failed load changed nothing
        {"ipv4": {**nothing, "path": missing, "size": 0}, "ipv6": v6},
    ]


@pytest.mark.parametrize(("call", "exception", "message"), [
    (lambda p: RouteOwl._load(p, p, -2), ValueError,
     "_load() argument 'report_fd' must be a file descriptor or -1, not -2"),
    (lambda p: RouteOwl._load(1, p), TypeError, "_load() argument 'ipv4file' must be str or bytes, not int"),
    (lambda p: RouteOwl._load(p, None), TypeError, "_load() argument 'ipv6file' must be str or bytes, not NoneType"),
    (lambda p: RouteOwl._load(p, p, names=(p,)), TypeError,
     "_load() argument 'names' must be a tuple of two str or None, not tuple"),
    (lambda p: RouteOwl._load(p, p, -1, True), TypeError, "_load() takes at most 3 positional arguments (4 given)"),
])
def test_load_arguments(tmp_path, call, exception, message):
    with pytest.raises(exception) as caught:
        call(str(tmp_path / "never-read.tsv"))
    assert str(caught.value) == message


def answers_across_reloads(first, second):
    """Looks up the same addresses, each twice, after each of two loads whose pairs are numbered alike."""
    from zevrin_routeowl import RouteOwl, report_to

    probes = [b"192.0.2.40", b"192.0.2.1", b"2001:db8::1"]
    out = []
    for v4, v6 in (first, second, first):
        with report_to(None):
            owl = RouteOwl(v4, v6)
        out.append([owl.lookup(p) for p in probes for _ in range(2)])
    return out


def test_answers_come_from_the_tables_of_the_latest_load(small, write_file):
    # The same layout with other texts: each pair has the number it had in the small pair.
    other = (write_file("other-v4.tsv", [line.replace(b"ALPHA", b"ZULU").replace(b"64497", b"64510")
                                         for line in V4_LINES]),
             write_file("other-v6.tsv", [line.replace(b"ECHO", b"YANKEE") for line in V6_LINES]))
    first, second, again = in_child(answers_across_reloads, small, other).result
    assert first == again == [(b"64497", b"BRAVO")] * 2 + [(b"64496", b"ALPHA")] * 2 + [(b"64500", b"ECHO")] * 2
    assert second == [(b"64510", b"BRAVO")] * 2 + [(b"64496", b"ZULU")] * 2 + [(b"64500", b"YANKEE")] * 2


def references_across_reloads(tables):
    """How many references the description of one answer has while its tables are installed, and after each of
    three reloads followed by lookups of another address."""
    import sys

    from zevrin_routeowl import RouteOwl, report_to

    with report_to(None):
        owl = RouteOwl(*tables)
    description = owl.lookup(b"192.0.2.40")[1]
    held = sys.getrefcount(description)
    after = []
    for _ in range(3):
        with report_to(None):
            owl = RouteOwl(*tables)
        for _ in range(100):
            owl.lookup(b"192.0.2.1")
        after.append(sys.getrefcount(description))
    return held, after


def test_answers_of_earlier_tables_are_released_by_the_lookups_that_follow(small):
    held, after = in_child(references_across_reloads, small).result
    # While its tables are installed the module holds the description too; after each reload and the lookups
    # that follow, only the child's own name and getrefcount's argument do.
    assert held > 2
    assert after == [2] * 3


def references_of_many_pairs_across_reloads(tables, ranges):
    """How many references the description of the last of many pairs has while its tables are installed, and after
    each of two reloads followed by lookups of one address, all but the first of them of a range already found."""
    import sys

    from zevrin_routeowl import RouteOwl, report_to

    with report_to(None):
        owl = RouteOwl(*tables)
    answers = [owl.lookup(f"10.{i // 256}.{i % 256}.1".encode()) for i in range(ranges)]
    description = answers[-1][1]
    del answers
    held = sys.getrefcount(description)
    after = []
    for _ in range(2):
        with report_to(None):
            owl = RouteOwl(*tables)
        for _ in range(ranges):
            owl.lookup(b"10.0.0.1")
        after.append(sys.getrefcount(description))
    return held, after


def test_answers_of_earlier_tables_are_released_by_repeated_lookups_too(write_file, small):
    # Each range has a pair of its own, and the lookups after each reload, two pairs released by each, are all of
    # one range: all but the first are answered without going through the pairs.
    ranges = 300
    v4 = write_file("many-v4.tsv", [tsv_line(f"10.{i // 256}.{i % 256}.0", f"10.{i // 256}.{i % 256}.255",
                                             str(64512 + i), "US", f"NET-{i}") for i in range(ranges)])
    held, after = in_child(references_of_many_pairs_across_reloads, (v4, small[1]), ranges).result
    assert held > 2
    assert after == [2] * 2


def tsv_rows_across_reloads(pairs, addresses):
    from zevrin_routeowl import RouteOwl

    rows = []
    for v4, v6 in pairs:
        rows.append(RouteOwl._load(v4, v6)._tsv(addresses)[0])
    return rows


def test_command_line_rows_follow_each_reload(small, write_file):
    # The other pair has as many distinct pairs of texts as the small one, under other texts.
    other = (write_file("other-v4.tsv", (tsv_line("192.0.2.0", "192.0.2.31", "64510", "US", "GOLF"),
                                         tsv_line("192.0.2.32", "192.0.2.127", "64511", "DE", "HOTEL-" * 4))),
             write_file("other-v6.tsv", (tsv_line("2001:db8::", "2001:db8::ffff", "64512", "GB", "INDIA"),)))
    addresses = [b"192.0.2.40", b"2001:db8::1", b"192.0.2.1", b"192.0.2.40"]
    small_rows = (b"192.0.2.40\t64497\tBRAVO\n2001:db8::1\t64500\tECHO\n192.0.2.1\t64496\tALPHA\n"
                  b"192.0.2.40\t64497\tBRAVO\n")
    other_rows = (b"192.0.2.40\t64511\t" + b"HOTEL-" * 4 + b"\n2001:db8::1\t64512\tINDIA\n192.0.2.1\t64510\tGOLF\n"
                  b"192.0.2.40\t64511\t" + b"HOTEL-" * 4 + b"\n")
    assert in_child(tsv_rows_across_reloads, [small, other, small], addresses).result == [small_rows, other_rows,
                                                                                          small_rows]
