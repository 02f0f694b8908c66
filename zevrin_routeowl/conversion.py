"""Build the two dataset files from public sources: range CSVs, or routing-table prefix lists with AS names.

Every output file covers its whole family: the ranges the sources give, and between them (and before
the first, after the last) a line for AS 0, "Not routed". The loader keeps only each line's first
address, so without those lines an address the sources leave out would be answered with the AS of
the range before it.

Where source ranges overlap, the narrower one holds the addresses they share, as the more specific
of two routes does; of two equally wide ones, the one read later (later file, later line) wins, so
that a file of corrections can be given last.
"""

from __future__ import annotations

import contextlib
import csv
import gc
import heapq
import operator
import os
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from socket import AF_INET, AF_INET6, inet_ntop, inet_pton
from typing import TYPE_CHECKING, Literal

from . import _GZIP_MAGIC

if TYPE_CHECKING:
    import argparse

__all__ = ["COUNTRY", "NOT_ROUTED", "Conversion", "ConvertError", "FamilyCounts", "convert", "main"]

Source = Literal["csv", "prefixes"]
StrPath = str | os.PathLike[str]

#: The country field of every line: the sources carry no country, and "ZZ" is the usual code for an unknown one.
COUNTRY = "ZZ"
#: The AS number and description of the lines that fill the space no source range covers.
NOT_ROUTED_ASN = "0"
NOT_ROUTED = "Not routed"
MAX_ASN = (1 << 32) - 1
STDIN_NAME = "<stdin>"

_BOM = "\ufeff"

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_IO_ERROR = 74  # sysexits' EX_IOERR
EXIT_INTERRUPTED = 128 + 2


class ConvertError(ValueError):
    """Input that cannot be converted: the message names the file, the line when there is one, and the fault."""

    def __init__(self, path: str, line: int | None, reason: str) -> None:
        super().__init__(f"{path}: {reason}" if line is None else f"{path}, line {line}: {reason}")
        self.path = path
        self.line = line
        self.reason = reason


class _BadLine(Exception):
    """A fault in one line; the caller adds the file and the line number."""


@dataclass(frozen=True, slots=True)
class FamilyCounts:
    """The lines written for one family: ranges taken from the sources, and "Not routed" lines between them."""

    path: str
    ranges: int
    not_routed: int


@dataclass(frozen=True, slots=True)
class Conversion:
    """What convert wrote."""

    ipv4: FamilyCounts
    ipv6: FamilyCounts


# A range as read: first and last address, their texts as given (None: to be formatted), AS number, description.
Row = tuple[int, int, str | None, str | None, str, str]


class _Family:
    """An address family: its width and its text form."""

    def __init__(self, name: str, af: int, bits: int) -> None:
        self.name = name
        self.af = af
        self.bits = bits
        self.top = (1 << bits) - 1
        self.width = bits // 8

    def text(self, value: int) -> str:
        return inet_ntop(self.af, value.to_bytes(self.width))


IPV4 = _Family("IPv4", AF_INET, 32)
IPV6 = _Family("IPv6", AF_INET6, 128)


# Reading


def read_input(path: StrPath) -> tuple[str, bytes]:
    """The display name and the bytes of an input ("-" is standard input), decompressed when it is gzip data."""
    if path == "-":
        name = STDIN_NAME
        if sys.stdin is None:
            raise ConvertError(name, None, "standard input is closed")
        try:
            data = sys.stdin.buffer.read()
        except OSError as e:
            raise ConvertError(name, None, f"cannot read it: {e.strerror or e}") from None
    else:
        name = os.fsdecode(path)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise ConvertError(name, None, f"cannot read it: {e.strerror or e}") from None
    if data[:2] == _GZIP_MAGIC:
        import gzip
        import zlib

        try:
            data = gzip.decompress(data)
        except (OSError, EOFError, zlib.error) as e:
            raise ConvertError(name, None, f"broken gzip data ({e})") from None
    return name, data


def decode(data: bytes) -> str:
    """The text of an input: UTF-8, a leading byte order mark dropped; bytes that are not UTF-8 become U+FFFD."""
    text = data.decode("utf-8", "replace")
    return text[1:] if text.startswith(_BOM) else text


def one_line(text: str) -> str:
    """text with each TAB, LF and CR made a space: they would break a dataset line."""
    if "\t" in text or "\n" in text or "\r" in text:
        return text.replace("\t", " ").replace("\n", " ").replace("\r", " ")
    return text


def parse_asn(text: str) -> str:
    """The AS number in its plain decimal form."""
    if text.isdigit() and text.isascii() and len(text) <= 10 and int(text) <= MAX_ASN:
        return str(int(text))
    raise _BadLine(f"{text!r} is not an AS number (0 to {MAX_ASN})")


def parse_address(text: str) -> tuple[_Family, int]:
    family = IPV6 if ":" in text else IPV4
    try:
        return family, int.from_bytes(inet_pton(family.af, text))
    except (OSError, ValueError):
        raise _BadLine(f"{text!r} is not an IPv4 or IPv6 address") from None


def csv_header(text: str) -> bool:
    """Whether the first line of a range CSV names its columns instead of holding a range."""
    line = text.partition("\n")[0].removesuffix("\r").replace("\r", " ")  # as the lines are read below
    try:
        fields = next(csv.reader([line]), [])
    except csv.Error:  # not a header either; reading the line says what is wrong with it
        return False
    if len(fields) < 3:
        return False
    try:
        parse_address(fields[0])
    except _BadLine:
        return not fields[2].strip().isdigit()
    return False


def _quoted_record(line: str, rest: Iterator[tuple[int, str]]) -> list[str]:
    """The fields of a record with CSV quotes; a quoted field may go on over the following lines."""

    def lines() -> Iterator[str]:
        yield line + "\n"
        for _, more in rest:
            yield more.removesuffix("\r").replace("\r", " ") + "\n"

    try:
        # strict: a quote left open is an error, where otherwise it would swallow the rest of the file
        fields = next(csv.reader(lines(), strict=True))
    except csv.Error as e:
        raise _BadLine(f"bad CSV quoting ({e})") from None
    if len(fields) > 4:
        fields[3:] = [",".join(fields[3:])]
    if len(fields) == 4:
        fields[3] = one_line(fields[3])  # a quoted field may hold line ends
    return fields


def csv_row(fields: list[str]) -> tuple[bool, Row]:
    """The range of one CSV record, and whether it is IPv6; raises _BadLine with what is wrong."""
    if len(fields) < 4:
        raise _BadLine(f"expected 4 fields (first,last,asn,organisation), found {len(fields)}")
    first_text, last_text, asn_text, organisation = fields
    family, first = parse_address(first_text)
    last_family, last = parse_address(last_text)
    if last_family is not family:
        raise _BadLine(f"{first_text!r} and {last_text!r} are of different families")
    if first > last:
        raise _BadLine(f"the first address {first_text!r} is above the last {last_text!r}")
    return family is IPV6, (first, last, first_text, last_text, parse_asn(asn_text), one_line(organisation))


def read_csv(text: str, name: str, families: tuple[list[Row], list[Row]]) -> None:
    """Add the ranges of a CSV of first,last,asn,organisation lines to the ranges of their families."""
    crs, quotes, tabs = "\r" in text, '"' in text, "\t" in text
    appends = (families[0].append, families[1].append)
    numbered = enumerate(text.split("\n"), 1)
    if csv_header(text):
        next(numbered)
    number = int.from_bytes
    lineno = 0
    try:
        for lineno, line in numbered:
            if crs:
                line = line.removesuffix("\r").replace("\r", " ")
            if not line:
                continue
            if quotes and '"' in line:
                fields = _quoted_record(line, numbered)
            else:
                fields = line.split(",", 3)
            # The usual line takes the quick way; anything else is checked, and explained, by csv_row.
            try:
                first_text, last_text, asn_text, organisation = fields
                v6 = ":" in first_text
                af = AF_INET6 if v6 else AF_INET
                first = number(inet_pton(af, first_text))
                last = number(inet_pton(af, last_text))
                usual = (
                    first <= last and asn_text.isdigit() and asn_text.isascii()
                    and len(asn_text) < 10 and (asn_text[0] != "0" or asn_text == "0")
                )
            except (ValueError, OSError):
                usual = False
            if not usual:
                v6, row = csv_row(fields)
                appends[v6](row)
                continue
            if tabs and "\t" in organisation:
                organisation = organisation.replace("\t", " ")
            appends[v6]((first, last, first_text, last_text, asn_text, organisation))
    except _BadLine as e:
        raise ConvertError(name, lineno, str(e)) from None


# The text after the slash of a prefix, to the number of host bits, for each family.
_HOST_BITS = ({str(n): 32 - n for n in range(33)}, {str(n): 128 - n for n in range(129)})


def prefix_row(fields: list[str], names: dict[str, str]) -> tuple[bool, Row]:
    """The range of one prefix line, and whether it is IPv6; raises _BadLine with what is wrong."""
    if len(fields) != 2:
        raise _BadLine(f"expected 2 fields (prefix<TAB>asn), found {len(fields)}")
    prefix, asn_text = fields
    address, slash, length_text = prefix.partition("/")
    family, first = parse_address(address)
    host_bits = _HOST_BITS[family is IPV6].get(length_text)
    if not slash or host_bits is None:
        raise _BadLine(f"{prefix!r} is not an {family.name} prefix (address/length, length 0 to {family.bits})")
    size = 1 << host_bits
    if first & (size - 1):
        network = f"{family.text(first & ~(size - 1))}/{length_text}"
        raise _BadLine(f"{prefix!r} has host bits set (the prefix would be {network})")
    asn = parse_asn(asn_text)
    return family is IPV6, (first, first + size - 1, address, None, asn, names.get(asn, ""))


def read_prefixes(text: str, name: str, families: tuple[list[Row], list[Row]], names: dict[str, str]) -> None:
    """Add the prefixes of a list of prefix<TAB>asn lines (';' starts a comment) as ranges."""
    appends = (families[0].append, families[1].append)
    number = int.from_bytes
    lineno = 0
    try:
        for lineno, line in enumerate(text.split("\n"), 1):
            if not line or line[0] == ";":
                continue
            fields = line.split()
            if not fields:
                continue
            # The usual line takes the quick way; anything else is checked, and explained, by prefix_row.
            try:
                prefix, asn_text = fields
                address, _, length_text = prefix.partition("/")
                v6 = ":" in address
                first = number(inet_pton(AF_INET6 if v6 else AF_INET, address))
                size = 1 << _HOST_BITS[v6][length_text]
                usual = (
                    not first & (size - 1) and asn_text.isdigit() and asn_text.isascii()
                    and len(asn_text) < 10 and (asn_text[0] != "0" or asn_text == "0")
                )
            except (ValueError, OSError, KeyError):
                usual = False
            if usual:
                appends[v6]((first, first + size - 1, address, None, asn_text, names.get(asn_text, "")))
            else:
                v6, row = prefix_row(fields, names)
                appends[v6](row)
    except _BadLine as e:
        raise ConvertError(name, lineno, str(e)) from None


def read_names(path: StrPath) -> dict[str, str]:
    """AS names from a JSON object of AS number to name, or from lines of asn<TAB>name ('#' starts a comment)."""
    name, data = read_input(path)
    text = decode(data)
    names: dict[str, str] = {}
    if text.lstrip().startswith("{"):
        import json

        try:
            table = json.loads(text)
        except json.JSONDecodeError as e:
            raise ConvertError(name, e.lineno, f"not valid JSON ({e.msg})") from None
        for key, value in table.items():
            try:
                asn = parse_asn(key.removeprefix("AS").removeprefix("as"))
            except _BadLine as e:
                raise ConvertError(name, None, f"key {e}") from None
            if value is None:
                continue
            if not isinstance(value, str):
                raise ConvertError(name, None, f"the name of AS {asn} is not a string")
            names[asn] = one_line(value)
        return names
    lineno = 0
    try:
        for lineno, line in enumerate(text.split("\n"), 1):
            line = line.removesuffix("\r")
            if not line or line[0] == "#" or line.isspace():
                continue
            asn_text, tab, value = line.partition("\t")
            if not tab:
                asn_text, _, value = line.partition(" ")
                value = value.lstrip(" ")
            names[parse_asn(asn_text.removeprefix("AS").removeprefix("as"))] = one_line(value)
    except _BadLine as e:
        raise ConvertError(name, lineno, str(e)) from None
    return names


# Resolving overlaps and writing lines


def flatten(rows: list[Row]) -> tuple[list[int], list[int], list[int]]:
    """Disjoint, ascending pieces (first, last, index of the source row) in which every address has its winner.

    The winner of an address is the narrowest range that holds it, and of equally narrow ones the latest.
    """
    firsts = [row[0] for row in rows]
    lasts = [row[1] for row in rows]
    if all(map(operator.lt, lasts, firsts[1:])):
        return firsts, lasts, list(range(len(rows)))
    # By first address, the wider of two first, ties in reading order: a range comes after those that hold it.
    top = max(lasts)
    keys = [first * (top + 1) + top - last for first, last in zip(firsts, lasts)]
    order = sorted(range(len(rows)), key=keys.__getitem__)
    if all(lasts[a] < firsts[b] for a, b in zip(order, order[1:])):
        return [firsts[i] for i in order], [lasts[i] for i in order], order
    return _nested(firsts, lasts, order) or _sweep(firsts, lasts, order)


def _nested(firsts: list[int], lasts: list[int], order: list[int]) -> tuple[list[int], list[int], list[int]] | None:
    """flatten for ranges that nest (as prefixes do), with a stack of the open ones; None if two only overlap."""
    out_first: list[int] = []
    out_last: list[int] = []
    out_index: list[int] = []
    stack: list[int] = []  # the open ranges, each inside the one below it
    covered = 0  # the lowest address not yet given to a piece

    def close(before: int) -> None:
        """Give out the rest of each open range that ends before the address before."""
        nonlocal covered
        while stack and lasts[stack[-1]] < before:
            closed = stack.pop()
            if covered <= lasts[closed]:
                out_first.append(covered)
                out_last.append(lasts[closed])
                out_index.append(closed)
                covered = lasts[closed] + 1

    for i in order:
        first = firsts[i]
        close(first)
        if stack:
            holder = stack[-1]
            if lasts[i] > lasts[holder]:
                return None
            if covered < first:
                out_first.append(covered)
                out_last.append(first - 1)
                out_index.append(holder)
        covered = first
        stack.append(i)
    close(1 << 129)  # above every address
    return out_first, out_last, out_index


def _sweep(firsts: list[int], lasts: list[int], order: list[int]) -> tuple[list[int], list[int], list[int]]:
    """flatten for any ranges: a sweep over the points where one starts or ends, with the open ranges in a
    heap whose top is the winner; ranges that ended are dropped from the top only when they come up."""
    bounds = sorted({*firsts, *(last + 1 for last in lasts)})
    heap: list[tuple[int, int]] = []
    out_first: list[int] = []
    out_last: list[int] = []
    out_index: list[int] = []
    j, n = 0, len(order)
    for k, point in enumerate(bounds):
        while j < n and firsts[order[j]] == point:
            i = order[j]
            heapq.heappush(heap, (lasts[i] - firsts[i], -i))
            j += 1
        while heap and lasts[-heap[0][1]] < point:
            heapq.heappop(heap)
        if not heap:
            continue
        winner = -heap[0][1]
        end = bounds[k + 1] - 1  # a range is open here, so a later bound exists
        if out_index and out_index[-1] == winner:
            out_last[-1] = end
        else:
            out_first.append(point)
            out_last.append(end)
            out_index.append(winner)
    return out_first, out_last, out_index


def render(family: _Family, rows: list[Row]) -> tuple[bytes, int, int]:
    """The dataset file of one family: its bytes, the number of range lines and of "Not routed" lines."""
    af, width = family.af, family.width
    tail = f"\t{NOT_ROUTED_ASN}\t{COUNTRY}\t{NOT_ROUTED}\n"
    lines: list[str] = []
    append = lines.append
    gaps = 0
    covered = 0  # the lowest address not yet written
    for first, last, i in zip(*flatten(rows)):
        if first > covered:
            append(f"{inet_ntop(af, covered.to_bytes(width))}\t{inet_ntop(af, (first - 1).to_bytes(width))}{tail}")
            gaps += 1
        row_first, row_last, first_text, last_text, asn, description = rows[i]
        if first != row_first or first_text is None:
            first_text = inet_ntop(af, first.to_bytes(width))
        if last != row_last or last_text is None:
            last_text = inet_ntop(af, last.to_bytes(width))
        append(f"{first_text}\t{last_text}\t{asn}\t{COUNTRY}\t{description}\n")
        covered = last + 1
    if covered <= family.top:
        append(f"{inet_ntop(af, covered.to_bytes(width))}\t{inet_ntop(af, family.top.to_bytes(width))}{tail}")
        gaps += 1
    return "".join(lines).encode(), len(lines) - gaps, gaps


# Writing


def _temporary(target: str) -> tuple[str, int]:
    """A new file beside target, created with the usual permissions (those of target when it exists)."""
    directory, base = os.path.split(target)
    try:
        mode = os.stat(target).st_mode & 0o7777
    except OSError:
        mode = None
    while True:
        path = os.path.join(directory, f".{base}.{os.urandom(4).hex()}.tmp")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        except OSError as e:
            raise OSError(e.errno, e.strerror, target) from None
        if mode is not None:
            os.fchmod(fd, mode)
        return path, fd


def write_files(files: list[tuple[str, bytes]]) -> None:
    """Write every file in full beside its target, then rename them all into place: all are replaced, or none.

    A reader that opens a target meanwhile sees either the old file or the new one, never part of one.
    """
    temporaries: list[str] = []
    try:
        for target, data in files:
            path, fd = _temporary(target)
            temporaries.append(path)
            with open(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        # The files a failed rename leaves replaced get their old contents back, from links made first
        # (None: there was no old file; "": a file system without links, where the new one stays).
        previous: list[str | None] = []
        for (target, _), path in zip(files, list(temporaries)):
            old: str | None = None
            if os.path.lexists(target):
                old = path + ".old"
                try:
                    os.link(target, old)
                    temporaries.append(old)
                except OSError:
                    old = ""
            previous.append(old)
        done: list[tuple[str, str | None]] = []
        try:
            for (target, _), path, old in zip(files, temporaries, previous):
                os.replace(path, target)
                done.append((target, old))
        except BaseException:
            for target, old in done:
                with contextlib.suppress(OSError):
                    if old is None:
                        os.unlink(target)
                    elif old:
                        os.replace(old, target)
            raise
    finally:
        for path in temporaries:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


@contextlib.contextmanager
def _no_gc() -> Iterator[None]:
    """Collection paused: the inputs make millions of objects, none of them in a cycle."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def convert(
    inputs: StrPath | Iterable[StrPath],
    *,
    source: Source,
    ipv4_out: StrPath,
    ipv6_out: StrPath,
    names: StrPath | None = None,
) -> Conversion:
    """Write the IPv4 and the IPv6 dataset file from range CSVs (source="csv") or prefix lists ("prefixes").

    inputs: one path or several, each holding either family or both; "-" reads standard input; gzip data
    is decompressed. names: an AS-name file for prefix lists. Bad input raises ConvertError naming the
    file and the line, and then no output is touched.
    """
    if source not in ("csv", "prefixes"):
        raise ValueError(f"source must be 'csv' or 'prefixes', not {source!r}")
    if names is not None and source != "prefixes":
        raise ValueError("names go with source='prefixes': a range CSV names its organisations itself")
    paths = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
    if not paths:
        raise ValueError("no input given")
    targets = [os.fsdecode(ipv4_out), os.fsdecode(ipv6_out)]
    if os.path.realpath(targets[0]) == os.path.realpath(targets[1]):
        raise ValueError(f"the IPv4 and the IPv6 output are the same file: {targets[0]!r}")
    for target in targets:
        if os.path.isdir(target):
            raise ConvertError(target, None, "the output is a directory")

    with _no_gc():
        table = read_names(names) if names is not None else {}
        families: tuple[list[Row], list[Row]] = ([], [])
        for path in paths:
            name, data = read_input(path)
            text = decode(data)
            del data
            if source == "csv":
                read_csv(text, name, families)
            else:
                read_prefixes(text, name, families, table)
        if not families[0] and not families[1]:
            raise ConvertError(", ".join(os.fsdecode(p) for p in paths), None, "no ranges in the input")
        outputs = [render(family, rows) for family, rows in zip((IPV4, IPV6), families)]
        write_files([(target, data) for target, (data, _, _) in zip(targets, outputs)])
    counts = [FamilyCounts(target, n, gaps) for target, (_, n, gaps) in zip(targets, outputs)]
    return Conversion(counts[0], counts[1])


# Command line


def build_parser() -> argparse.ArgumentParser:
    import argparse

    parser = argparse.ArgumentParser(
        prog="routeowl convert",
        description=(
            "Write the IPv4 and IPv6 dataset files from range CSVs (first,last,asn,organisation) or from "
            "prefix lists (prefix<TAB>asn), sorted, overlaps resolved, and every gap filled with AS 0 "
            f'"{NOT_ROUTED}". Both files are replaced together, and only when the whole input is good.'
        ),
        epilog=(
            "Inputs may hold either family or both; gzip input is decompressed; - reads standard input. "
            "Where ranges overlap, the narrower wins, and of two equally wide the one read later. "
            "Exit status: 0 on success, 2 for a usage error or bad input, 74 when an output cannot be written."
        ),
    )
    parser.add_argument("--from", dest="source", required=True, choices=("csv", "prefixes"), metavar="csv|prefixes",
                        help="the input form")
    parser.add_argument("--names", metavar="FILE",
                        help="AS names for prefix lists: a JSON object of AS number to name, or asn<TAB>name lines")
    parser.add_argument("--ipv4-out", required=True, metavar="PATH", help="the IPv4 dataset file to write")
    parser.add_argument("--ipv6-out", required=True, metavar="PATH", help="the IPv6 dataset file to write")
    parser.add_argument("input", nargs="+", metavar="INPUT", help="an input file, or - for standard input")
    return parser


def main(argv: list[str] | None = None) -> int:
    """Run routeowl convert with argv (default: sys.argv[1:]); returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.names is not None and args.source != "prefixes":
        parser.error("--names goes with --from prefixes")
    try:
        done = convert(
            args.input,
            source=args.source,
            ipv4_out=args.ipv4_out,
            ipv6_out=args.ipv6_out,
            names=args.names,
        )
    except ConvertError as e:
        print(f"routeowl convert: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except ValueError as e:
        parser.error(str(e))
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except MemoryError:
        print("routeowl convert: error: out of memory; nothing was written", file=sys.stderr)
        return EXIT_IO_ERROR
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"routeowl convert: error: {where}{e.strerror or e}; nothing was written", file=sys.stderr)
        return EXIT_IO_ERROR
    for family, counts in (("IPv4", done.ipv4), ("IPv6", done.ipv6)):
        note = "" if counts.ranges else " (no range in the input: every address answers AS 0)"
        print(
            f"routeowl convert: {counts.path}: {counts.ranges} {family} ranges, {counts.not_routed} not routed{note}",
            file=sys.stderr,
        )
    return EXIT_OK
