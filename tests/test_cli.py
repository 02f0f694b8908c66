"""The routeowl command line, end to end: the installed console script and python -m, in child processes."""

from __future__ import annotations

import fcntl
import functools
import importlib.metadata
import json
import os
import select
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path

import pytest

import zevrin_routeowl
from conftest import ESC, green_report, run_child, tsv_line
from zevrin_routeowl import ERROR_PREFIX

SCRIPT = str(Path(sys.executable).with_name("routeowl"))
ENTRY_POINTS = {
    "script": [SCRIPT],
    "module": [sys.executable, "-P", "-m", "zevrin_routeowl"],
}


def parser_message() -> str:
    """What lookup answers for text that is no address; the parser's wording is the platform's, so ask."""
    out = run_child(
        """
        from zevrin_routeowl import RouteOwl, report_to, sample_paths
        with report_to(2):
            owl = RouteOwl(*sample_paths())
        print(owl.lookup(b"no-address")[1], end="")
        """
    )
    message = out.stdout.decode()
    assert out.returncode == 0 and message.startswith(ERROR_PREFIX) and message != zevrin_routeowl.NOT_FOUND, out
    return message


NOT_FOUND = zevrin_routeowl.NOT_FOUND.encode()
PARSER_MESSAGE = parser_message()
NOT_AN_ADDRESS = PARSER_MESSAGE.encode()
SAMPLE_NOTE = b"using the bundled sample, which holds documentation ranges only\n"

# A small dataset: quotes and a backslash, UTF-8, a byte that is not UTF-8, one description on two AS numbers.
V4_LINES = [
    tsv_line("192.0.2.0", "192.0.2.127", "64496", desc='ALPHA "quoted" back\\slash'),
    tsv_line("192.0.2.128", "192.0.2.255", "64497", desc="Zürich Beispielnetz"),
    b"198.51.100.0\t198.51.100.255\t64498\tZZ\tBR\xffVO\n",
    tsv_line("203.0.113.0", "203.0.113.255", "64500", desc="SIX"),
]
V6_LINES = [tsv_line("2001:db8::", "2001:db8::ffff", "64499", desc="SIX")]
REPORT = green_report(len(V4_LINES) + 1, len(V6_LINES) + 1)
SAMPLE_REPORT = green_report(13, 8)

ALPHA = b'\t64496\tALPHA "quoted" back\\slash\n'
ZURICH = "\t64497\tZürich Beispielnetz\n".encode()
BRAVO = b"\t64498\tBR\xffVO\n"
SIX = b"\t64499\tSIX\n"
SAMPLE_ALPHA = b"\t64496\tEXAMPLE-ALPHA Documentation Transit\n"
UNFOUND = b"\t\t" + NOT_FOUND + b"\n"
UNPARSED = b"\t\t" + NOT_AN_ADDRESS + b"\n"

Run = Callable[..., subprocess.CompletedProcess[bytes]]


def clean_env(**extra: str) -> dict[str, str]:
    """The parent's environment without dataset variables and with stdout buffered, as users usually have it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ROUTEOWL_") and k != "PYTHONUNBUFFERED"}
    env.update(extra)
    return env


def routeowl(
    *args: str | bytes,
    stdin: bytes = b"",
    env: dict[str, str] | None = None,
    entry: str = "script",
    cwd: str | os.PathLike[str] | None = None,
    redirect: str = "",
) -> subprocess.CompletedProcess[bytes]:
    """Run the command line; redirect is a shell's redirections of its standard streams (such as "2>&-")."""
    command = [*ENTRY_POINTS[entry], *args]
    if redirect:
        command = ["bash", "-c", f'exec "$@" {redirect}', "bash", *command]
    return subprocess.run(
        command,
        input=stdin,
        capture_output=True,
        env=clean_env() if env is None else env,
        cwd=cwd,
        timeout=120,
        check=False,
    )


def in_bash(script: str, *args: str | os.PathLike[str], cwd: Path) -> subprocess.CompletedProcess[bytes]:
    """Run a bash script with positional parameters args, in the environment users usually have."""
    return subprocess.run(
        ["bash", "-c", script, "bash", *map(str, args)],
        capture_output=True,
        env=clean_env(),
        cwd=cwd,
        timeout=120,
        check=False,
    )


@pytest.fixture
def dataset(write_file: Callable[[str, bytes | Sequence[bytes]], str]) -> tuple[str, str]:
    return write_file("v4.tsv", V4_LINES), write_file("v6.tsv", V6_LINES)


@pytest.fixture
def run(dataset: tuple[str, str], tmp_path: Path) -> Run:
    """routeowl on the small dataset above, from a directory outside the source tree."""
    return functools.partial(routeowl, "--ipv4", dataset[0], "--ipv6", dataset[1], cwd=tmp_path)


# (arguments, stdin, exact stdout, exit status)
TSV_CASES = [
    pytest.param(
        ["192.0.2.0", "192.0.2.200", "198.51.100.7", "2001:db8::1"],
        b"",
        b"192.0.2.0" + ALPHA + b"192.0.2.200" + ZURICH + b"198.51.100.7" + BRAVO + b"2001:db8::1" + SIX,
        0,
        id="found-both-families-bytes-unchanged",
    ),
    pytest.param(
        ["10.0.0.1", "2001:db8::1:0", "::ffff:192.0.2.1"],
        b"",
        b"10.0.0.1" + UNFOUND + b"2001:db8::1:0" + UNFOUND + b"::ffff:192.0.2.1" + UNFOUND,
        0,
        id="not-found-is-answered",
    ),
    pytest.param(
        ["192.0.2.1", "no-address", "2001:db8::2"],
        b"",
        b"192.0.2.1" + ALPHA + b"no-address" + UNPARSED + b"2001:db8::2" + SIX,
        1,
        id="bad-input-row-then-goes-on",
    ),
    pytest.param(["", " 192.0.2.1"], b"", UNPARSED + b" 192.0.2.1" + UNPARSED, 1, id="arguments-taken-exactly"),
    pytest.param(
        [],
        b"  192.0.2.1 \n\n \t \n2001:db8::3\r\n\r\n198.51.100.1",
        b"192.0.2.1" + ALPHA + UNPARSED + UNPARSED + b"2001:db8::3" + SIX + UNPARSED + b"198.51.100.1" + BRAVO,
        1,
        id="stdin-stripped-blank-answered-last-line-unterminated",
    ),
    pytest.param([], b"192.0.2.1\n \t", b"192.0.2.1" + ALPHA + UNPARSED, 1, id="unterminated-blank-last-line"),
    pytest.param(
        [],
        b"192.0.2.1\0DROP TABLE\n\0\n\x00192.0.2.2\n192.0.2.3\0\n2001:db8::1\n",
        b"192.0.2.1\0DROP TABLE" + UNPARSED + b"\0" + UNPARSED + b"\x00192.0.2.2" + UNPARSED
        + b"192.0.2.3\0" + UNPARSED + b"2001:db8::1" + SIX,
        1,
        id="nul-byte-is-no-address",
    ),
    pytest.param(
        ["192.0.2.1", "-", "10.1.1.1"],
        b"2001:db8::4\n",
        b"192.0.2.1" + ALPHA + b"2001:db8::4" + SIX + b"10.1.1.1" + UNFOUND,
        0,
        id="dash-reads-stdin-in-place",
    ),
    pytest.param([], b"", b"", 0, id="empty-stdin"),
    pytest.param([], b"\n\n   \n", UNPARSED * 3, 1, id="only-blank-lines"),
]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize(("args", "stdin", "stdout", "status"), TSV_CASES)
def test_tsv(run: Run, entry: str, args: list[str], stdin: bytes, stdout: bytes, status: int) -> None:
    out = run(*args, stdin=stdin, entry=entry)
    assert (out.stdout, out.returncode) == (stdout, status), out.stderr
    assert out.stderr == REPORT


# (arguments, exact stdout, exit status)
JSONL_CASES = [
    pytest.param(
        ["192.0.2.1"],
        b'{"ip": "192.0.2.1", "asn": "64496", "description": "ALPHA \\"quoted\\" back\\\\slash"}\n',
        0,
        id="escaped",
    ),
    pytest.param(
        ["192.0.2.129", "198.51.100.1", "192.0.2.130"],
        '{"ip": "192.0.2.129", "asn": "64497", "description": "Zürich Beispielnetz"}\n'
        '{"ip": "198.51.100.1", "asn": "64498", "description": "BR\ufffdVO"}\n'
        '{"ip": "192.0.2.130", "asn": "64497", "description": "Zürich Beispielnetz"}\n'.encode(),
        0,
        id="utf8-and-replacement-repeated-range",
    ),
    pytest.param(
        ["2001:db8::1", "203.0.113.1", "2001:db8::2"],
        b'{"ip": "2001:db8::1", "asn": "64499", "description": "SIX"}\n'
        b'{"ip": "203.0.113.1", "asn": "64500", "description": "SIX"}\n'
        b'{"ip": "2001:db8::2", "asn": "64499", "description": "SIX"}\n',
        0,
        id="same-description-other-asn",
    ),
    pytest.param(
        ["10.0.0.1", "bogus"],
        f'{{"ip": "10.0.0.1", "error": {json.dumps(zevrin_routeowl.NOT_FOUND, ensure_ascii=False)}}}\n'
        f'{{"ip": "bogus", "error": {json.dumps(PARSER_MESSAGE, ensure_ascii=False)}}}\n'.encode(),
        1,
        id="errors",
    ),
]


@pytest.mark.parametrize(("args", "stdout", "status"), JSONL_CASES)
def test_jsonl(run: Run, args: list[str], stdout: bytes, status: int) -> None:
    out = run("--format", "jsonl", *args)
    assert (out.stdout, out.returncode) == (stdout, status), out.stderr


def test_jsonl_from_stdin_decodes_address_bytes(run: Run) -> None:
    out = run("--format", "jsonl", stdin=b" 2001:db8::5\t\n\xff\n192.0.2.1\0x\n\n")
    error = json.dumps(PARSER_MESSAGE, ensure_ascii=False)
    assert out.stdout == (
        b'{"ip": "2001:db8::5", "asn": "64499", "description": "SIX"}\n'
        + f'{{"ip": "\ufffd", "error": {error}}}\n'.encode()
        + f'{{"ip": "192.0.2.1\\u0000x", "error": {error}}}\n'.encode()
        + f'{{"ip": "", "error": {error}}}\n'.encode()
    )
    assert out.returncode == 1


def test_lines_cut_across_reads(run: Run) -> None:
    # Far more than one read's worth, with a line longer than a read in the middle.
    addresses = [f"192.0.2.{i % 256}".encode() for i in range(30000)]
    junk = b"x" * 200_000
    out = run(stdin=b"\n".join(addresses[:15000] + [junk] + addresses[15000:]) + b"\n")
    rows = out.stdout.split(b"\n")
    assert rows.pop() == b""
    assert len(rows) == len(addresses) + 1
    assert rows[15000] + b"\n" == junk + UNPARSED
    del rows[15000]
    assert [row.split(b"\t")[:2] for row in rows] == [
        [a, b"64496" if int(a.rsplit(b".", 1)[1]) < 128 else b"64497"] for a in addresses
    ]
    assert out.returncode == 1


def test_rows_line_up_with_the_input(dataset: tuple[str, str], tmp_path: Path) -> None:
    """cut -f1 log | routeowl | paste log -: each log line is followed by the row of its own first field."""
    # blank, whitespace-only and CR LF lines, an empty first field, text that is no address; many reads long
    shapes = [b"192.0.2.N\tGET /\n", b"\n", b"  \t\n", b"2001:db8::N\r\n", b"\tno first field\n", b"no-address\n"]
    log = tmp_path / "log"
    log.write_bytes(b"".join(shapes[i % len(shapes)].replace(b"N", b"%d" % (i % 256)) for i in range(30000)))
    out = in_bash(
        'cut -f1 "$1" | "${@:2}" | paste "$1" -; echo "${PIPESTATUS[1]}"',
        log, SCRIPT, "--ipv4", dataset[0], "--ipv6", dataset[1],
        cwd=tmp_path,
    )
    lines = log.read_bytes().split(b"\n")[:-1]
    pasted = out.stdout.split(b"\n")
    assert pasted[-2:] == [b"1", b""], out.stderr
    assert len(pasted) - 2 == len(lines)
    for line, row in zip(lines, pasted):
        assert row.startswith(line + b"\t")
        assert row[len(line) + 1 :].split(b"\t")[0] == line.split(b"\t")[0].strip()


# (stderr's redirection, then other redirections, arguments, exact stdout, exit status); the bundled sample is used
FAILING_STDERR = ["2>&-", "2>/dev/full"]
WITH_FAILING_STDERR = [
    pytest.param("", ["192.0.2.1", "bogus"], b"192.0.2.1" + SAMPLE_ALPHA + b"bogus" + UNPARSED, 1, id="rows"),
    pytest.param("", ["--ipv4", "/nonexistent/v4.tsv", "192.0.2.1"], b"", 2, id="dataset-error"),
    pytest.param("", ["--colour"], b"", 2, id="usage-error"),
    pytest.param(">&-", ["192.0.2.1"], b"", 74, id="stdout-closed"),
    pytest.param("<&-", [], b"", 74, id="stdin-closed"),
]


@pytest.mark.parametrize("stderr", FAILING_STDERR)
@pytest.mark.parametrize(("redirect", "args", "stdout", "status"), WITH_FAILING_STDERR)
def test_failing_stderr_changes_nothing_else(
    tmp_path: Path, stderr: str, redirect: str, args: list[str], stdout: bytes, status: int
) -> None:
    """Messages and the load report are lost with stderr: none reaches stdout, and the status stays."""
    out = routeowl(*args, redirect=f"{redirect} {stderr}", cwd=tmp_path)
    assert (out.stdout, out.returncode) == (stdout, status)


@pytest.mark.parametrize("side", ["stdin", "stdout"])
def test_non_blocking_stream_is_waited_on(dataset: tuple[str, str], tmp_path: Path, side: str) -> None:
    """A non-blocking pipe that is empty (stdin) or full (stdout) is waited on; no line and no row is lost."""
    addresses = [b"192.0.2.%d" % (i % 256) for i in range(100_000)]
    lines = b"".join(ip + b"\n" for ip in addresses)
    rows = b"".join(ip + (ALPHA if int(ip.rsplit(b".", 1)[1]) < 128 else ZURICH) for ip in addresses)
    source, sink = tmp_path / "in", tmp_path / "out"
    source.write_bytes(lines)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    ours, theirs = (write_end, read_end) if side == "stdin" else (read_end, write_end)
    os.set_blocking(theirs, False)
    with source.open("rb") as stdin, sink.open("wb") as stdout:
        proc = subprocess.Popen(
            [SCRIPT, "--ipv4", dataset[0], "--ipv6", dataset[1]],
            stdin=theirs if side == "stdin" else stdin,
            stdout=theirs if side == "stdout" else stdout,
            stderr=subprocess.PIPE,
            env=clean_env(),
            cwd=tmp_path,
        )
    os.close(theirs)
    with proc, os.fdopen(ours, "wb" if side == "stdin" else "rb", buffering=0) as pipe:
        try:
            # A slow writer, or a reader that starts late: the child meets an empty or a full pipe.
            if side == "stdin":
                for start in range(0, len(lines), 65536):
                    time.sleep(0.01)
                    pipe.write(lines[start : start + 65536])
                pipe.close()
            else:
                time.sleep(0.5)
                sink.write_bytes(pipe.readall())
            _, stderr = proc.communicate(timeout=120)
        finally:
            proc.kill()
    assert (proc.returncode, stderr) == (0, REPORT)
    assert sink.read_bytes() == rows


def start(dataset: tuple[str, str], cwd: Path, env: dict[str, str]) -> subprocess.Popen[bytes]:
    return subprocess.Popen(
        [SCRIPT, "--ipv4", dataset[0], "--ipv6", dataset[1]],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        cwd=cwd,
    )


def ask(proc: subprocess.Popen[bytes], address: bytes) -> bytes:
    """Send one line and return its row, with the child's stdin left open."""
    assert proc.stdin is not None and proc.stdout is not None
    proc.stdin.write(address + b"\n")
    proc.stdin.flush()
    # A guard against hanging only: the answer has to come while the input stays open.
    assert select.select([proc.stdout], [], [], 60)[0], "no answer while the input stays open"
    return proc.stdout.readline()


@pytest.mark.parametrize("unbuffered", [{}, {"PYTHONUNBUFFERED": "1"}], ids=["buffered", "python-u"])
def test_answers_each_line_as_it_arrives(
    dataset: tuple[str, str], tmp_path: Path, unbuffered: dict[str, str]
) -> None:
    """Each answer comes before the input ends; Ctrl-C then ends the program quietly with 130."""
    with start(dataset, tmp_path, clean_env(**unbuffered)) as proc:
        try:
            assert ask(proc, b"2001:db8::9") == b"2001:db8::9" + SIX
            assert ask(proc, b" 192.0.2.9") == b"192.0.2.9" + ALPHA
            proc.send_signal(signal.SIGINT)
            _, stderr = proc.communicate(timeout=60)
        finally:
            proc.kill()
    assert (proc.returncode, stderr) == (130, REPORT)


def test_reader_gone_while_streaming(dataset: tuple[str, str], tmp_path: Path) -> None:
    """The reader closes the pipe between two answers: the next write ends the program quietly with 141."""
    with start(dataset, tmp_path, clean_env()) as proc:
        assert proc.stdin is not None and proc.stdout is not None
        try:
            assert ask(proc, b"2001:db8::9") == b"2001:db8::9" + SIX
            proc.stdout.close()
            proc.stdin.write(b"192.0.2.9\n")
            proc.stdin.close()
            assert proc.stderr is not None
            stderr = proc.stderr.read()
            proc.wait(timeout=60)
        finally:
            proc.kill()
    assert (proc.returncode, stderr) == (141, REPORT)


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_closed_pipe_ends_quietly(dataset: tuple[str, str], tmp_path: Path, entry: str) -> None:
    many = tmp_path / "many.txt"
    many.write_bytes(b"192.0.2.1\n2001:db8::1\n" * 200_000)
    out = in_bash(
        '"${@:2}" < "$1" | head -n1; echo "${PIPESTATUS[0]}"',
        many, *ENTRY_POINTS[entry], "--ipv4", dataset[0], "--ipv6", dataset[1],
        cwd=tmp_path,
    )
    assert out.stdout == b"192.0.2.1" + ALPHA + b"141\n"
    assert out.stderr == REPORT


@pytest.mark.parametrize(
    ("redirect", "loaded", "message"),
    [
        pytest.param("<&-", True, b"routeowl: error: Bad file descriptor\n", id="stdin-closed"),
        # the dataset loads (its report goes to stderr); the first row cannot be written
        pytest.param(">&-", True, b"routeowl: error: Bad file descriptor\n", id="stdout-closed"),
        pytest.param("> /dev/full", True, b"routeowl: error: No space left on device\n", id="stdout-full"),
    ],
)
def test_failing_standard_stream_ends_with_a_message(
    run: Run, redirect: str, loaded: bool, message: bytes
) -> None:
    out = run(*([] if redirect == "<&-" else ["192.0.2.1"]), redirect=redirect)
    assert (out.returncode, out.stderr) == (74, (REPORT if loaded else b"") + message)


def test_report_goes_to_stderr_and_sample_is_announced(tmp_path: Path) -> None:
    out = routeowl("192.0.2.1", cwd=tmp_path)
    assert out.stdout == b"192.0.2.1" + SAMPLE_ALPHA
    assert out.stderr == (
        b"routeowl: no dataset given (--ipv4/--ipv6 or ROUTEOWL_IPV4/ROUTEOWL_IPV6): " + SAMPLE_NOTE + SAMPLE_REPORT
    )
    assert out.returncode == 0


def test_empty_dataset_file_gives_red_report_and_not_found(
    dataset: tuple[str, str], write_file: Callable[[str, bytes], str], tmp_path: Path
) -> None:
    empty = write_file("empty.tsv", b"")
    out = routeowl("--ipv4", dataset[0], "--ipv6", empty, "2001:db8::1", "192.0.2.1", cwd=tmp_path)
    assert out.stdout == b"2001:db8::1" + UNFOUND + b"192.0.2.1" + ALPHA
    assert out.stderr.startswith(ESC + b"[31mError: rangedex: init(): ipv4 or ipv6 file is empty")
    assert out.stderr.endswith(b"data/routeowl-v6.tsv.gz and unzip it." + ESC + b"[0m\n")
    assert out.returncode == 0


def test_dataset_from_environment(dataset: tuple[str, str], tmp_path: Path) -> None:
    out = routeowl("2001:db8::1", env=clean_env(ROUTEOWL_IPV4=dataset[0], ROUTEOWL_IPV6=dataset[1]), cwd=tmp_path)
    assert (out.stdout, out.stderr, out.returncode) == (b"2001:db8::1" + SIX, REPORT, 0)


def test_options_win_over_environment(dataset: tuple[str, str], tmp_path: Path) -> None:
    env = clean_env(ROUTEOWL_IPV4=str(tmp_path / "missing-v4"), ROUTEOWL_IPV6=str(tmp_path / "missing-v6"))
    out = routeowl("--ipv4", dataset[0], "--ipv6", dataset[1], "198.51.100.1", env=env, cwd=tmp_path)
    assert (out.stdout, out.stderr, out.returncode) == (b"198.51.100.1" + BRAVO, REPORT, 0)


def note(family: str) -> bytes:
    return f"routeowl: no {family} dataset given (--{family} or ROUTEOWL_{family.upper()}): ".encode() + SAMPLE_NOTE


# (the family given by option, environment, exact stdout, exact stderr)
@pytest.mark.parametrize(
    ("given", "env", "stdout", "stderr"),
    [
        pytest.param(
            "ipv4", {}, b"192.0.2.1" + ALPHA + b"2001:db8::1" + SAMPLE_ALPHA,
            note("ipv6") + green_report(len(V4_LINES) + 1, 8),
            id="ipv6-unset",
        ),
        pytest.param(
            "ipv4", {"ROUTEOWL_IPV6": ""}, b"192.0.2.1" + ALPHA + b"2001:db8::1" + SAMPLE_ALPHA,
            note("ipv6") + green_report(len(V4_LINES) + 1, 8),
            id="ipv6-variable-empty",
        ),
        pytest.param(
            "ipv6", {}, b"192.0.2.1" + SAMPLE_ALPHA + b"2001:db8::1" + SIX,
            note("ipv4") + green_report(13, len(V6_LINES) + 1),
            id="ipv4-unset",
        ),
    ],
)
def test_one_family_falls_back_to_the_sample(
    dataset: tuple[str, str], tmp_path: Path, given: str, env: dict[str, str], stdout: bytes, stderr: bytes
) -> None:
    path = dataset[0] if given == "ipv4" else dataset[1]
    out = routeowl(f"--{given}", path, "192.0.2.1", "2001:db8::1", env=clean_env(**env), cwd=tmp_path)
    assert (out.stdout, out.stderr, out.returncode) == (stdout, stderr, 0)


# (how the bad dataset is given, exact stderr after "routeowl: error: ")
DATASET_ERRORS = [
    pytest.param(
        lambda good, tmp: (["--ipv4", str(tmp / "nope.tsv"), "--ipv6", good[1]], {}),
        "cannot open the ipv4 dataset '{tmp}/nope.tsv' (from --ipv4): No such file or directory",
        id="missing-option-file",
    ),
    pytest.param(
        lambda good, tmp: (["--ipv4", good[0]], {"ROUTEOWL_IPV6": str(tmp / "nope6.tsv")}),
        "cannot open the ipv6 dataset '{tmp}/nope6.tsv' (from ROUTEOWL_IPV6): No such file or directory",
        id="missing-environment-file",
    ),
    pytest.param(
        lambda good, tmp: (["--ipv4", str(tmp), "--ipv6", good[1]], {}),
        "cannot open the ipv4 dataset '{tmp}' (from --ipv4): Is a directory",
        id="directory",
    ),
    pytest.param(
        lambda good, tmp: (["--ipv4", "", "--ipv6", good[1]], {}),
        "cannot open the ipv4 dataset '' (from --ipv4): No such file or directory",
        id="empty-path",
    ),
    pytest.param(
        lambda good, tmp: ([b"--ipv6", os.fsencode(tmp) + b"/\xff.tsv", "--ipv4", good[0]], {}),
        "the ipv6 dataset path '{tmp}/\\udcff.tsv' (from --ipv6) is not valid UTF-8",
        id="path-not-utf8",
    ),
]


@pytest.mark.parametrize(("given", "message"), DATASET_ERRORS)
def test_unusable_dataset_exits_2(
    dataset: tuple[str, str],
    tmp_path: Path,
    given: Callable[[tuple[str, str], Path], tuple[list[str | bytes], dict[str, str]]],
    message: str,
) -> None:
    args, env = given(dataset, tmp_path)
    out = routeowl(*args, "192.0.2.1", env=clean_env(**env), cwd=tmp_path)
    expected = "routeowl: error: " + message.format(tmp=tmp_path) + "\n"
    assert (out.stdout, out.stderr.decode(errors="surrogateescape"), out.returncode) == (b"", expected, 2)


@pytest.mark.parametrize(
    ("make", "kind"),
    [
        pytest.param(lambda tmp: "/dev/zero", "a character device", id="dev-zero"),
        pytest.param(lambda tmp: "/dev/urandom", "a character device", id="dev-urandom"),
        pytest.param(lambda tmp: (os.mkfifo(tmp / "fifo"), str(tmp / "fifo"))[1], "a FIFO or pipe", id="fifo"),
    ],
)
def test_dataset_that_is_no_regular_file_exits_2(
    dataset: tuple[str, str], tmp_path: Path, make: Callable[[Path], str], kind: str
) -> None:
    path = make(tmp_path)  # none of these is read from: a FIFO without a writer would block, /dev/zero never ends
    out = routeowl("--ipv4", path, "--ipv6", dataset[1], "192.0.2.1", cwd=tmp_path)
    expected = f"routeowl: error: cannot load the dataset: {path}: not a regular file ({kind})\n".encode()
    assert (out.stdout, out.stderr, out.returncode) == (b"", expected, 2)


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize(
    ("bad_v4", "line"),
    [
        pytest.param(V4_LINES[:1] + [b"not-an-address\t192.0.2.255\t1\tZZ\tX\n"], 2, id="first-field"),
        pytest.param(V4_LINES[:2] + [b"\n"], 3, id="blank-line"),
        pytest.param([b"192.0.2.0\t192.0.2.255\t64496\n"], 1, id="short-line"),
    ],
)
def test_dataset_that_fails_to_load_exits_2(
    write_file: Callable[[str, bytes | Sequence[bytes]], str],
    tmp_path: Path,
    entry: str,
    bad_v4: list[bytes],
    line: int,
) -> None:
    v4 = write_file("bad-v4.tsv", bad_v4)
    v6 = write_file("v6.tsv", V6_LINES)
    out = routeowl("--ipv4", v4, "--ipv6", v6, "192.0.2.1", entry=entry, cwd=tmp_path)
    assert out.returncode == 2
    assert out.stdout == b""
    assert out.stderr.startswith(f"routeowl: error: cannot load the dataset: {v4}, line {line}: ".encode())
    assert out.stderr.endswith(b"\n") and out.stderr.count(b"\n") == 1
    assert b"Traceback" not in out.stderr and ESC not in out.stderr


@pytest.mark.parametrize(
    ("args", "message"),
    [
        # argparse's own wording of the choices differs between 3.13 releases: only its start is ours to check
        (["--format", "xml"], b"argument --format: invalid choice: 'xml' (choose from "),
        (["--ipv4"], b"argument --ipv4: expected one argument\n"),
        (["--colour"], b"unrecognized arguments: --colour\n"),
    ],
)
def test_usage_errors_exit_2(tmp_path: Path, args: list[str], message: bytes) -> None:
    out = routeowl(*args, cwd=tmp_path)
    assert out.returncode == 2
    assert out.stdout == b""
    assert out.stderr.startswith(b"usage: routeowl ")
    last_line = out.stderr[out.stderr.rindex(b"\nrouteowl: error: ") + 1 :]
    assert last_line.startswith(b"routeowl: error: " + message) and last_line.count(b"\n") == 1


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_help(tmp_path: Path, entry: str) -> None:
    out = routeowl("--help", entry=entry, cwd=tmp_path)
    assert (out.returncode, out.stderr) == (0, b"")
    assert out.stdout.startswith(b"usage: routeowl [-h] [--ipv4 FILE] [--ipv6 FILE] [--format tsv|jsonl]")
    for text in (b"[ADDRESS ...]", b"ROUTEOWL_IPV4", b"Exit status"):
        assert text in out.stdout


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_version(tmp_path: Path, entry: str) -> None:
    out = routeowl("--version", entry=entry, cwd=tmp_path)
    version = importlib.metadata.version("zevrin-routeowl")
    assert (out.stdout, out.stderr, out.returncode) == (f"routeowl {version}\n".encode(), b"", 0)
