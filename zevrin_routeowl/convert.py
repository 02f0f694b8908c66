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
import functools
import gc
import heapq
import operator
import os
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from socket import AF_INET, AF_INET6, inet_ntop, inet_pton
from typing import TYPE_CHECKING, Any, Literal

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

_GZIP_MAGIC = b"\x1f\x8b"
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
    accelerated: bool  # whether the numpy path made the files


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
        name, data = STDIN_NAME, sys.stdin.buffer.read()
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
    fields = next(csv.reader([text.partition("\n")[0]]), [])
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
        fields = next(csv.reader(lines()))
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


def read_prefixes(text: str, name: str, families: tuple[list[Row], list[Row]], names: dict[int, str]) -> None:
    """Add the prefixes of a list of prefix<TAB>asn lines (';' starts a comment) as ranges."""
    lineno = 0
    try:
        for lineno, line in enumerate(text.split("\n"), 1):
            if not line or line[0] == ";" or line.isspace():
                continue
            fields = line.split()
            if len(fields) != 2:
                raise _BadLine(f"expected 2 fields (prefix<TAB>asn), found {len(fields)}")
            prefix, asn_text = fields
            address, slash, length_text = prefix.partition("/")
            family, first = parse_address(address)
            if not (slash and length_text.isdigit() and length_text.isascii() and int(length_text) <= family.bits):
                raise _BadLine(f"{prefix!r} is not an {family.name} prefix (address/length, length 0 to {family.bits})")
            size = 1 << (family.bits - int(length_text))
            if first & (size - 1):
                network = f"{family.text(first & ~(size - 1))}/{length_text}"
                raise _BadLine(f"{prefix!r} has host bits set (the prefix would be {network})")
            asn = parse_asn(asn_text)
            families[family is IPV6].append((first, first + size - 1, None, None, asn, names.get(int(asn), "")))
    except _BadLine as e:
        raise ConvertError(name, lineno, str(e)) from None


def read_names(path: StrPath) -> dict[int, str]:
    """AS names from a JSON object of AS number to name, or from lines of asn<TAB>name ('#' starts a comment)."""
    name, data = read_input(path)
    text = decode(data)
    names: dict[int, str] = {}
    if text.lstrip().startswith("{"):
        import json

        try:
            table = json.loads(text)
        except json.JSONDecodeError as e:
            raise ConvertError(name, e.lineno, f"not valid JSON ({e.msg})") from None
        for key, value in table.items():
            try:
                asn = int(parse_asn(key.removeprefix("AS").removeprefix("as")))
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
            names[int(parse_asn(asn_text.removeprefix("AS").removeprefix("as")))] = one_line(value)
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
    n = len(rows)
    if all(map(operator.lt, lasts, firsts[1:])):
        return firsts, lasts, list(range(n))
    order = sorted(range(n), key=firsts.__getitem__)  # stable: ties keep reading order
    if all(lasts[a] < firsts[b] for a, b in zip(order, order[1:])):
        return [firsts[i] for i in order], [lasts[i] for i in order], order

    # A sweep over the points where some range starts or ends, with the open ranges in a heap whose top is
    # the winner; ranges that ended are dropped from the top only when they come up.
    bounds = sorted({*firsts, *(last + 1 for last in lasts)})
    heap: list[tuple[int, int]] = []
    out_first: list[int] = []
    out_last: list[int] = []
    out_index: list[int] = []
    j = 0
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


# The numpy path: range CSVs in the usual shape (each family's lines in order, not overlapping, the
# organisation the only field that may be quoted) are turned into the dataset files by array operations
# over the bytes, and give exactly what the pure-Python path gives. Anything else returns None, and the
# pure-Python path, which also explains every fault, decides.

_TAIL = f"\t{NOT_ROUTED_ASN}\t{COUNTRY}\t{NOT_ROUTED}\n".encode()


def _numpy(required: bool) -> Any:
    try:
        import numpy
    except ImportError:
        if required:
            raise ImportError("accelerate=True needs numpy: pip install 'zevrin-routeowl[fast]'") from None
        return None
    return numpy


@contextlib.contextmanager
def _small_pages(np: Any) -> Iterator[None]:
    """numpy's huge-page hint off: where huge pages are made on demand, first touching a large array then
    costs several times more, and the arrays here live for a moment only."""
    toggle = getattr(getattr(getattr(np, "_core", None), "multiarray", None), "_set_madvise_hugepage", None)
    if toggle is None:
        yield
        return
    previous = toggle(False)
    try:
        yield
    finally:
        toggle(previous)


def csv_bytes(data: bytes) -> bytes:
    """The bytes of a range CSV as read_csv sees its text: valid UTF-8, no byte order mark, no header line."""
    if not data.isascii():
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            data = data.decode("utf-8", "replace").encode()
        data = data.removeprefix(_BOM.encode())
    head, lf, rest = data.partition(b"\n")
    return rest if csv_header(head.decode()) else data


def _ipv4_pairs(np: Any, words: Any, dots: Any, s: Any, c1: Any, c2: Any) -> tuple[Any, Any] | None:
    """The first and last addresses of IPv4 lines, from the texts between s and c1 and between c1 and c2;
    None unless each is dotted decimal as inet_pton takes it. words: the little-endian 4-byte word at each
    position of the data; dots: the positions of its dots, then eight past its end."""
    i = np.searchsorted(dots, s)
    d = dots[i + np.arange(7)[:, None]]
    bad = (d[2] >= c1) | (d[3] <= c1) | (d[5] >= c2) | (d[6] < c2)  # three dots in each text
    starts = np.stack((s, d[0] + 1, d[1] + 1, d[2] + 1, c1 + 1, d[3] + 1, d[4] + 1, d[5] + 1))
    lengths = np.stack((d[0], d[1], d[2], c1, d[3], d[4], d[5], c2)) - starts
    w = words[starts]
    # A digit is below 10 after the subtraction; every other byte wraps above.
    x0, x1, x2 = (((w >> shift) & 255).astype(np.uint8) - np.uint8(48) for shift in (0, 8, 16))
    bad |= ((lengths < 1) | (lengths > 3) | (x0 > 9) | ((x0 == 0) & (lengths > 1))
            | ((x1 > 9) & (lengths > 1)) | ((x2 > 9) & (lengths > 2))).any(0)
    if bad.any():
        return None
    x0, x1, x2 = (x.astype(np.uint16) for x in (x0, x1, x2))
    octets = np.where(lengths == 1, x0, np.where(lengths == 2, x0 * 10 + x1, x0 * 100 + x1 * 10 + x2))
    if (octets > 255).any():
        return None
    octets = octets.astype(np.uint32)
    first = (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]
    last = (octets[4] << 24) | (octets[5] << 16) | (octets[6] << 8) | octets[7]
    return first.astype(np.int64), last.astype(np.int64)


def _ipv4_lines(np: Any, firsts: Any, lasts: Any, end: int) -> list[bytes]:
    """LF and then a "Not routed" line, from firsts to lasts; end: a free byte used to split them apart."""
    count = len(firsts)
    width = 35 + len(_TAIL)
    chars = np.empty((count, width), np.uint8)
    shown = np.ones((count, width), bool)
    for column, values in ((1, firsts), (18, lasts)):
        for k, shift in enumerate((24, 16, 8, 0)):
            octet = ((values >> shift) & 255).astype(np.uint8)
            at = column + 4 * k
            chars[:, at] = octet // 100 + 48
            chars[:, at + 1] = octet // 10 % 10 + 48
            chars[:, at + 2] = octet % 10 + 48
            chars[:, at + 3] = 46
            shown[:, at] = octet >= 100
            shown[:, at + 1] = octet >= 10
        shown[:, column + 15] = False  # no dot after the last octet
    chars[:, 0] = 10
    chars[:, 17] = 9
    chars[:, 34:-1] = np.frombuffer(_TAIL, np.uint8)
    chars[:, -1] = end
    return chars[shown].tobytes().split(bytes((end,)))[:-1]


def _ipv4_gaps(np: Any, words: Any, dots: Any, s: Any, c1: Any, c2: Any, end: int) -> tuple[Any, list[bytes]] | None:
    """Which lines a gap comes before, and for each gap LF and its line (the last one after all lines, if
    any is left); None unless the lines are in order and do not overlap."""
    pairs = _ipv4_pairs(np, words, dots, s, c1, c2)
    if pairs is None:
        return None
    firsts, lasts = pairs
    if (firsts > lasts).any() or (lasts[:-1] >= firsts[1:]).any():
        return None
    covered = np.concatenate(([0], lasts + 1))  # the first address after each line, and before the first
    before = firsts > covered[:-1]
    gap_firsts, gap_lasts = covered[:-1][before], firsts[before] - 1
    if covered[-1] <= IPV4.top:
        gap_firsts, gap_lasts = np.append(gap_firsts, covered[-1]), np.append(gap_lasts, IPV4.top)
    return before, _ipv4_lines(np, gap_firsts, gap_lasts, end)


def _ipv6_gaps(np: Any, data: bytearray, s: Any, c2: Any) -> tuple[Any, list[bytes]] | None:
    """As _ipv4_gaps, for IPv6 lines whose first two commas are TABs by now; inet_pton reads the addresses."""
    pieces = [data[a:b] for a, b in zip(s.tolist(), (c2 + 1).tolist())]
    try:
        texts = b"".join(pieces).decode("ascii").split("\t")[:-1]  # each piece ends with its second TAB
        packed = b"".join(map(functools.partial(inet_pton, AF_INET6), texts))
    except (UnicodeDecodeError, OSError, ValueError):
        return None
    if len(texts) != 2 * len(pieces):
        return None
    halves = np.frombuffer(packed, ">u8").astype(np.uint64).reshape(-1, 2, 2)
    fh, fl, lh, ll = halves[:, 0, 0], halves[:, 0, 1], halves[:, 1, 0], halves[:, 1, 1]
    if ((fh > lh) | ((fh == lh) & (fl > ll))).any():
        return None
    ph, pl, nh, nl = lh[:-1], ll[:-1], fh[1:], fl[1:]
    if ((ph > nh) | ((ph == nh) & (pl >= nl))).any():
        return None
    adjacent = (nl == pl + np.uint64(1)) & (nh == ph + (pl == np.uint64(2**64 - 1)))
    before = np.concatenate(([(fh[0] != 0) | (fl[0] != 0)], ~adjacent))
    number, text = int.from_bytes, IPV6.text
    lines = []
    for r in np.flatnonzero(before).tolist():
        covered = number(packed[32 * r - 16 : 32 * r]) + 1 if r else 0
        lines.append(f"\n{text(covered)}\t{text(number(packed[32 * r : 32 * r + 16]) - 1)}".encode() + _TAIL)
    covered = number(packed[-16:]) + 1
    if covered <= IPV6.top:
        lines.append(f"\n{text(covered)}\t{text(IPV6.top)}".encode() + _TAIL)
    return before, lines


def _csv_numpy(np: Any, buffers: list[bytes]) -> list[tuple[bytes, int, int]] | None:
    size = sum(len(b) + (not b.endswith(b"\n")) for b in buffers if b)
    # The data, LF-ended, and a few bytes more, so that reads a little past a field stay inside.
    data = bytearray().join([*(b if b.endswith(b"\n") else b + b"\n" for b in buffers if b), bytes(16)])
    free = []
    for byte in range(1, 32):
        if byte not in b"\t\n\r" and bytes((byte,)) not in data:
            free.append(byte)
            if len(free) == 4:
                break
    if size == 0 or len(free) < 4 or size >= 1 << 31:
        return None
    mark, drop, glue, end = free  # stand-ins: the third comma (TAB ZZ TAB), bytes to drop, where gaps go
    padded = np.frombuffer(data, np.uint8)
    buf = padded[:size]
    words = np.lib.stride_tricks.as_strided(padded, (len(padded) - 3, 4), (1, 1)).view("<u4")[:, 0]
    line_ends = np.flatnonzero(buf == 10).astype(np.int32)
    starts = np.concatenate(([0], line_ends[:-1] + 1)).astype(np.int32)
    ends = line_ends.copy()
    end_cr = (ends > starts) & (padded[ends - 1] == 13)
    ends[end_cr] -= 1
    deleted = [ends[end_cr], line_ends[ends == starts]]  # line-end CRs, and the LFs of blank lines
    rows = ends > starts
    s, e, lf = starts[rows], ends[rows], line_ends[rows]
    if len(s) == 0:
        return None
    commas = np.flatnonzero(buf == 44).astype(np.int32)
    k = np.searchsorted(commas, s)
    if k[-1] + 3 > len(commas):
        return None
    c1, c2, c3 = commas[k], commas[k + 1], commas[k + 2]
    if (c3 >= e).any():
        return None

    # Bytes that only the organisation may hold: TAB and CR become spaces, quotes must quote it whole.
    for byte in b"\t\r":
        if bytes((byte,)) not in data or (byte == 13 and data.count(b"\r") == len(deleted[0])):
            continue
        where = np.flatnonzero(buf == byte)
        if byte == 13:
            where = where[~np.isin(where, deleted[0])]
        row = np.searchsorted(s, where, "right") - 1
        if ((row < 0) | (where <= c3[row]) | (where >= e[row])).any():
            return None
        padded[where] = 32
    if b'"' in data:
        quotes = np.flatnonzero(buf == 34)
        row = np.searchsorted(s, quotes, "right") - 1
        if ((row < 0) | (quotes <= c3[row]) | (quotes >= e[row])).any():
            return None
        quoted, first, count = np.unique(row, return_index=True, return_counts=True)
        last = first + count - 1
        if ((quotes[first] != c3[quoted] + 1) | (quotes[last] != e[quoted] - 1) | (count % 2 == 1)).any():
            return None
        rank = np.arange(len(quotes)) - np.repeat(first, count)
        pair = np.flatnonzero((rank % 2 == 1) & (rank < np.repeat(count, count) - 1))
        if (quotes[pair + 1] != quotes[pair] + 1).any():
            return None
        deleted += [quotes[first], quotes[last], quotes[pair + 1]]

    # The AS number: 1 to 9 digits, no leading zero (the pure path writes others in their plain form).
    asn_length = c3 - c2 - 1
    bad = (asn_length < 1) | (asn_length > 9)
    ones = np.array([0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF], np.uint32)  # a mask of the first m bytes of a word
    for k in (0, 4, 8):
        w = words[c2 + 1 + k]
        mask = ones[np.clip(asn_length - k, 0, 4)]
        threes = np.uint32(0x30303030) & mask
        # Digits are the bytes 0x30 to 0x39: high nibble 3, and still 3 once 6 is added.
        bad |= ((w & np.uint32(0xF0F0F0F0) & mask) != threes)
        bad |= (((w + np.uint32(0x06060606)) & np.uint32(0xF0F0F0F0) & mask) != threes)
        if k == 0:
            bad |= ((w & np.uint32(0xFF)) == 0x30) & (asn_length > 1)
    if bad.any():
        return None

    # An IPv6 text has a colon among its first five bytes, an IPv4 text none. Each family's lines must
    # come in one run: the IPv4 file and the IPv6 file, in either order.
    is6 = (padded[s] == 58) | (padded[s + 1] == 58) | (padded[s + 2] == 58) | (padded[s + 3] == 58) | (padded[s + 4] == 58)
    if np.count_nonzero(is6[1:] != is6[:-1]) > 1:
        return None
    padded[c1] = padded[c2] = 9
    padded[c3] = mark
    padded[np.concatenate(deleted)] = drop
    outputs: list[tuple[bytes, int, int]] = []
    for v6 in (False, True):
        members = np.flatnonzero(is6 == v6)
        if len(members) == 0:
            outputs.append(render(IPV6 if v6 else IPV4, []))
            continue
        r0, r1 = members[0], members[-1] + 1
        lo, hi = int(s[r0]), int(lf[r1 - 1]) + 1
        if v6:
            gaps = _ipv6_gaps(np, data, s[r0:r1], c2[r0:r1])
        else:
            dots = np.flatnonzero(buf[lo:hi] == 46).astype(np.int32) + lo
            dots = np.append(dots, np.full(8, size, np.int32))
            gaps = _ipv4_gaps(np, words, dots, s[r0:r1], c1[r0:r1], c2[r0:r1], end)
        if gaps is None:
            return None
        before, lines = gaps
        # A gap line goes in place of the LF that ends the line before it, which it begins with.
        follows = np.flatnonzero(before[1:])
        padded[lf[r0:r1][follows]] = glue
        text = data[lo:hi]
        if drop in text:
            text = text.replace(bytes((drop,)), b"")
        chunks = text.replace(bytes((mark,)), b"\tZZ\t").split(bytes((glue,)))
        leading = [lines[0][1:]] if before[0] else []
        trailing = [lines[-1][1:]] if len(lines) > len(leading) + len(follows) else []
        joined: list[Any] = [None] * (2 * len(chunks) - 1)
        joined[0::2] = chunks
        joined[1::2] = lines[len(leading) : len(leading) + len(follows)]
        outputs.append((b"".join(leading + joined + trailing), r1 - r0, len(lines)))
    return outputs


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
    accelerate: bool | None = None,
) -> Conversion:
    """Write the IPv4 and the IPv6 dataset file from range CSVs (source="csv") or prefix lists ("prefixes").

    inputs: one path or several, each holding either family or both; "-" reads standard input; gzip data
    is decompressed. names: an AS-name file for prefix lists. accelerate: None uses numpy when it is
    installed, False never, True requires it. Bad input raises ConvertError naming the file and line,
    and then no output is touched.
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
        read = [read_input(path) for path in paths]
        outputs = None
        if source == "csv" and accelerate is not False:
            np = _numpy(required=accelerate is True)
            if np is not None:
                with _small_pages(np):
                    outputs = _csv_numpy(np, [csv_bytes(data) for _, data in read])
        accelerated = outputs is not None
        if outputs is None:
            families: tuple[list[Row], list[Row]] = ([], [])
            while read:
                name, data = read.pop(0)
                text = decode(data)
                del data
                if source == "csv":
                    read_csv(text, name, families)
                else:
                    read_prefixes(text, name, families, table)
            if not families[0] and not families[1]:
                raise ConvertError(", ".join(os.fsdecode(p) for p in paths), None, "no ranges in the input")
            outputs = [render(family, ranges) for family, ranges in zip((IPV4, IPV6), families)]
        write_files([(target, data) for target, (data, _, _) in zip(targets, outputs)])
    counts = [FamilyCounts(target, n, gaps) for target, (_, n, gaps) in zip(targets, outputs)]
    return Conversion(counts[0], counts[1], accelerated)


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
            "Inputs may hold either family or both; gzip input is read as it is; - reads standard input. "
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
    parser.add_argument("--no-numpy", action="store_true", help="use the pure-Python converter even when numpy is installed")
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
            accelerate=False if args.no_numpy else None,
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
