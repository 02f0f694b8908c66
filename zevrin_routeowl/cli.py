"""Command line: look up the autonomous system of addresses given as arguments or on standard input.

Every argument and every line of standard input gets exactly one row, in input order, so that the
rows line up with the input (``cut -f1 log | routeowl | paste log -``). Arguments are looked up
exactly as given. Lines are stripped of surrounding whitespace (the CR of a CR LF end included); a
line left empty, or one that holds a NUL byte, is no address. ``lookup`` answers "not found" with
the text "错误: IP not found" and an address that the tables cannot map with the reserved text
"保留地址"; both count as answered. Any other unresolved form (in practice the parser's message for
text that is no address) marks the input as not an address, and the exit status becomes 1.

Standard input is read in binary, in chunks as they arrive, and the rows of each chunk go to file
descriptor 1 in one write before the next read. A regular file or a busy pipe is so answered in large
writes, while an interactive or slow source sees every answer as soon as its line is complete. No
Python buffer sits in between, so nothing waits for a flush, whatever ``python -u`` does to sys.stdout.

Standard input or output that is closed or fails (``routeowl <&-``, a full disk) ends the run with a
one-line message on stderr and exit status 74; one that is non-blocking is waited on. Messages go to
stderr only: a closed or failing stderr loses them, and changes neither the rows nor the exit status.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import select
import stat
import sys
from collections.abc import Callable, Iterator
from json.encoder import encode_basestring as quote
from typing import NoReturn

from . import NOT_FOUND, RESERVED, RouteOwl, __version__, _closed_stdout_held, sample_paths
from . import load as load_dataset

ANSWERED = frozenset((NOT_FOUND, RESERVED))  # the unresolved forms that still answer an address
SAMPLE_NOTE = "using the bundled sample, which holds documentation ranges only"

EXIT_OK = 0
EXIT_NOT_AN_ADDRESS = 1
EXIT_USAGE = 2
EXIT_BROKEN_PIPE = 128 + 13  # what a shell reports for a writer ended by SIGPIPE
EXIT_INTERRUPTED = 128 + 2
EXIT_IO_ERROR = 74  # sysexits' EX_IOERR

STDIN, STDOUT, STDERR = 0, 1, 2
CLOSED = -1  # where rows go when fd 1 was closed at start: a write fails as it would on the closed fd
CHUNK = 1 << 18  # large enough to amortise a block's search, small enough that its buffers are reused
TAIL_CACHE = 1 << 16

Result = tuple[bytes, bytes] | tuple[None, str]
Answer = Callable[[list[bytes]], tuple[bytes, bool]]  # a block's rows, and whether some input was no address


class DatasetError(Exception):
    """A dataset that cannot be used; the message says which file and why."""


def warn(text: str) -> None:
    """Write text to fd 2. A closed or failing stderr loses it; it never reaches stdout."""
    if sys.stderr is None:
        return  # fd 2 was closed at start: whatever holds it now is not stderr
    with contextlib.suppress(OSError):
        write_all(STDERR, text.encode(getattr(sys.stderr, "encoding", None) or "utf-8", "backslashreplace"))


def jsonl_answerer(owl: RouteOwl) -> Answer:
    """A function that gives the JSON Lines rows of a block of addresses, and whether some input was no address.

    Bytes are decoded as UTF-8 with replacement and quoted as JSON strings. The TSV rows, with the same
    rules, come from RouteOwl._tsv.
    """
    lookup_many = owl.lookup_many
    # lookup reads its text up to a NUL byte, but a line that holds one is no address: it gets lookup's
    # answer for text that is none
    unparsed = owl.lookup(b"")
    # Rows are assembled as bytes (encoding a joined str is slow once it holds non-ASCII text), and
    # most rows repeat the AS number and description of a few ranges: those are quoted once.
    tails: dict[bytes, tuple[bytes, bytes]] = {}

    def answer_jsonl(addresses: list[bytes]) -> tuple[bytes, bool]:
        results: list[Result] = lookup_many(addresses)
        if b"\0" in b"".join(addresses):
            results = [unparsed if b"\0" in ip else result for ip, result in zip(addresses, results)]
        rows: list[bytes] = []
        append = rows.append
        failed = False
        for ip, result in zip(addresses, results):
            head = b'{"ip": ' + quote(ip.decode("utf-8", "replace")).encode()
            if result[0] is None:
                message = result[1]
                failed = failed or message not in ANSWERED
                append(head + b', "error": ' + quote(message).encode() + b"}")
                continue
            asn, text = result
            cached = tails.get(text)
            if cached is None or cached[0] != asn:
                if len(tails) >= TAIL_CACHE:
                    tails.clear()
                cached = tails[text] = (
                    asn,
                    f', "asn": {quote(asn.decode("utf-8", "replace"))}, '
                    f'"description": {quote(text.decode("utf-8", "replace"))}}}'.encode(),
                )
            append(head + cached[1])
        return (b"\n".join(rows) + b"\n" if rows else b""), failed

    return answer_jsonl


def wait_for(fd: int, event: int) -> None:
    """Wait until a non-blocking fd is ready; an error or hang-up on it ends the wait as well."""
    poller = select.poll()
    poller.register(fd, event)
    poller.poll()


def write_all(fd: int, data: bytes) -> None:
    """Write all of data to fd; one os.write may take only part of it."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view) :]
        except BlockingIOError:
            wait_for(fd, select.POLLOUT)


def read_chunk(fd: int) -> bytes:
    while True:
        try:
            return os.read(fd, CHUNK)
        except BlockingIOError:
            wait_for(fd, select.POLLIN)


def read_lines(fd: int) -> Iterator[list[bytes]]:
    """Yield the lines of each chunk as it arrives, stripped; text after the last LF is a line too.

    A line cut by a read waits for the rest of it, so memory stays within a chunk and the longest line.
    """
    pending: list[bytes] = []
    while chunk := read_chunk(fd):
        lines = chunk.split(b"\n")
        if len(lines) == 1:
            pending.append(chunk)
            continue
        if pending:
            pending.append(lines[0])
            lines[0] = b"".join(pending)
        pending = [lines.pop()]
        yield list(map(bytes.strip, lines))
    if last := b"".join(pending):
        yield [last.strip()]


class Parser(argparse.ArgumentParser):
    """argparse's parser, its usage errors written with warn."""

    def error(self, message: str) -> NoReturn:
        # argparse's own error() prints the usage to stdout when stderr is closed
        warn(f"{self.format_usage()}{self.prog}: error: {message}\n")
        raise SystemExit(EXIT_USAGE)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="routeowl",
        description="Print the autonomous system that holds each IPv4 or IPv6 address.",
        epilog=(
            "With no ADDRESS, or with -, addresses are read from standard input, one per line. "
            "The dataset files default to $ROUTEOWL_IPV4 and $ROUTEOWL_IPV6, else to a bundled sample. "
            "Exit status: 0 when every input was answered (not found included), 1 when some input "
            "was not an address, 2 for a usage or dataset error."
        ),
    )
    parser.add_argument("--ipv4", metavar="FILE", help="IPv4 dataset file (tab-separated)")
    parser.add_argument("--ipv6", metavar="FILE", help="IPv6 dataset file (tab-separated)")
    parser.add_argument(
        "--format", choices=("tsv", "jsonl"), default="tsv", metavar="tsv|jsonl", help="output format (default: tsv)"
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument("address", nargs="*", metavar="ADDRESS", help="address to look up, or - for standard input")
    return parser


def dataset_path(family: str, given: str | None) -> str | None:
    """The dataset path for one family from the option or the environment, checked; None if neither is set."""
    if given is not None:
        path, source = given, f"--{family}"
    else:
        source = f"ROUTEOWL_{family.upper()}"
        path = os.environ.get(source, "")
        if not path:
            return None
    try:
        path.encode()
    except UnicodeEncodeError:
        raise DatasetError(f"the {family} dataset path {path!r} (from {source}) is not valid UTF-8") from None
    try:
        # Looked at before it is opened: opening a FIFO would wait for a writer, and a device may do anything.
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if stat.S_ISREG(mode):
            os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
    except OSError as e:
        raise DatasetError(f"cannot open the {family} dataset {path!r} (from {source}): {e.strerror}") from None
    return path


def load(ipv4: str | None, ipv6: str | None) -> RouteOwl:
    """Load the dataset; the native load report goes to stderr so that stdout carries only rows."""
    chosen = [dataset_path("ipv4", ipv4), dataset_path("ipv6", ipv6)]
    defaulted = [family for family, path in zip(("ipv4", "ipv6"), chosen) if path is None]
    if defaulted:
        what = "dataset" if len(defaulted) == 2 else f"{defaulted[0]} dataset"
        options = "/".join(f"--{family}" for family in defaulted)
        variables = "/".join(f"ROUTEOWL_{family.upper()}" for family in defaulted)
        warn(f"routeowl: no {what} given ({options} or {variables}): {SAMPLE_NOTE}\n")
    paths = [path or sample for path, sample in zip(chosen, sample_paths())]

    try:
        return load_dataset(*paths, report="stderr", require=False)
    except (ValueError, RuntimeError) as e:
        raise DatasetError(f"cannot load the dataset: {e}") from None
    except MemoryError:
        raise DatasetError("cannot load the dataset: out of memory") from None
    except OSError as e:
        raise DatasetError(f"cannot load the dataset: {e.filename}: {e.strerror}") from None


def run(args: argparse.Namespace) -> int:
    try:
        owl = load(args.ipv4, args.ipv6)
    except DatasetError as e:
        warn(f"routeowl: error: {e}\n")
        return EXIT_USAGE

    # TSV rows are made natively over the batch search, with the rules of the JSON Lines rows (a NUL: no address).
    answer: Answer = owl._tsv if args.format == "tsv" else jsonl_answerer(owl)

    # the package put /dev/null on a closed fd 1, where rows would vanish
    stdout = CLOSED if _closed_stdout_held else STDOUT
    status = EXIT_OK

    def emit(addresses: list[bytes]) -> None:
        nonlocal status
        block, failed = answer(addresses)
        if failed:
            status = EXIT_NOT_AN_ADDRESS
        write_all(stdout, block)

    given: list[bytes] = []
    for address in args.address or ["-"]:
        if address != "-":
            # Arguments are looked up exactly as given; only lines read from stdin are stripped.
            given.append(os.fsencode(address))
            continue
        emit(given)
        given = []
        for lines in read_lines(STDIN):
            emit(lines)
    emit(given)
    return status


def main(argv: list[str] | None = None) -> int:
    """Run the command line with argv (default: sys.argv[1:]); returns the exit status."""
    given = sys.argv[1:] if argv is None else argv
    if given[:1] == ["convert"]:
        from .conversion import main as convert_main

        return convert_main(given[1:])
    try:
        return run(build_parser().parse_args(argv))
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (``routeowl ... | head``). Rows bypass sys.stdout, but point fd 1 at devnull
        # anyway, so that the interpreter's flush of sys.stdout at exit cannot fail on the pipe again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, STDOUT)
        os.close(devnull)
        return EXIT_BROKEN_PIPE
    except OSError as e:
        warn(f"routeowl: error: {e.strerror or e}\n")
        return EXIT_IO_ERROR
