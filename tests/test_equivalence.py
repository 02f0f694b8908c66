"""Lookups of many addresses against a pure-Python model of the lookup: ipaddress and bisect over the same files."""

from __future__ import annotations

import bisect
import ipaddress
import random
from collections.abc import Callable, Iterable

import zevrin_routeowl
from zevrin_routeowl import RouteOwl, report_to

NOT_FOUND = (None, zevrin_routeowl.NOT_FOUND)

# The model follows the lookup step by step: the text up to its first NUL, the family's tables, "IP not found"
# outside [first start, final end], then the upper bound.
Tables = dict[int, tuple[list[int], list[tuple[bytes, bytes]]]]


def model_tables(path: str) -> tuple[list[int], list[tuple[bytes, bytes]]]:
    starts, info = [], []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    for line in lines:
        fields = line.split(b"\t")
        starts.append(int(ipaddress.ip_address(fields[0].decode())))
        info.append((fields[2], fields[4]))
    if lines:
        starts.append(int(ipaddress.ip_address(lines[-1].split(b"\t")[1].decode())))
    return starts, info


def model_lookup(tables: Tables, text: bytes, unparsable: object) -> object:
    try:
        address = ipaddress.ip_address(text.split(b"\0", 1)[0].decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        return unparsable
    starts, info = tables[address.version]
    x, m = int(address), len(starts)
    if m < 2 or x < starts[0] or x > starts[-1]:
        return NOT_FOUND
    u = bisect.bisect_right(starts, x)
    return info[m - 2 if u == m else u - 1]


def v4_text(value: int) -> str:
    return str(ipaddress.IPv4Address(value))


def v6_text(value: int) -> str:
    return str(ipaddress.IPv6Address(value))


def make_ranges(rng: random.Random, count: int, first: int, top: int, unit: int) -> list[tuple[int, int]]:
    """Sorted, non-overlapping ranges with gaps, from first on, never past top."""
    ranges, at = [], first
    for _ in range(count):
        if rng.random() < 0.3:
            at += unit * rng.randint(1, 16)
        end = min(at + unit * rng.randint(1, 48) - 1, top)
        ranges.append((at, end))
        if end == top:
            break
        at = end + 1
    return ranges


def dataset_lines(rng: random.Random, ranges: list[tuple[int, int]], text: Callable[[int], str]) -> list[bytes]:
    descriptions = [b"EXAMPLE", b"Soci\xc3\xa9t\xc3\xa9 R\xc3\xa9seau Exemple", b"\xe4\xb8\xad\xe5\x9b\xbd", b"", b"x" * 60]
    return [
        b"\t".join((text(s).encode(), text(e).encode(), str(rng.randint(1, 4_199_999_999)).encode(), b"ZZ",
                    rng.choice(descriptions) + str(i).encode())) + b"\n"
        for i, (s, e) in enumerate(ranges)
    ]


def boundary_texts(ranges: list[tuple[int, int]], text: Callable[[int], str], top: int) -> Iterable[bytes]:
    for start, _ in ranges:
        for value in (start - 1, start, start + 1):
            if 0 <= value <= top:
                yield text(value).encode()
    final = ranges[-1][1]
    for value in (final - 1, final, final + 1, 0, top):
        if 0 <= value <= top:
            yield text(value).encode()


def lookup_texts(rng: random.Random, v4: list[tuple[int, int]], v6: list[tuple[int, int]]) -> list[bytes]:
    texts = [*boundary_texts(v4, v4_text, 2**32 - 1), *boundary_texts(v6, v6_text, 2**128 - 1)]
    for _ in range(8000):
        s, e = rng.choice(v4)
        texts.append(v4_text(rng.randint(s, e)).encode())
        s, e = rng.choice(v6)
        texts.append(v6_text(rng.randint(s, e)).encode())
        texts.append(v4_text(rng.getrandbits(32)).encode())
        texts.append(v6_text(rng.getrandbits(128)).encode())
    samples = rng.sample(texts, 500)
    texts += [t + b"\0" + b"junk" for t in samples[:100]]
    texts += [t.upper() for t in samples[100:200] if b":" in t]
    texts += [ipaddress.IPv6Address(t.decode()).exploded.encode() for t in samples[200:300] if b":" in t]
    texts += [b"::ffff:" + t for t in samples[300:400] if b":" not in t]
    texts += [b"", b"no address", b"1.2.3", b"1.2.3.256", b"01.2.3.4", b"1.2.3.4 ", b" 1.2.3.4", b"1::2::3",
              b"::ffff:1.2.3", b"12345::", b"1:2:3:4:5:6:7:8:9", b"\xff\xfe", b"\0" + b"1.2.3.4"]
    return texts


def test_lookup_answers_as_the_model_of_the_same_files(write_file: Callable[[str, bytes], str]) -> None:
    rng = random.Random(20240611)
    # The second construction replaces the first tables, so its own files are the model.
    for name, v4_first, v4_top in (("a", 0x01000000, 0xDFFFFFFF), ("b", 0xF0000000, 2**32 - 1)):
        v4 = make_ranges(rng, 3000, v4_first, v4_top, 256)
        v6 = make_ranges(rng, 1000, 0x20010DB8 << 96, 2**128 - 1, 1 << 80)
        v4_file = write_file(f"v4-{name}.tsv", b"".join(dataset_lines(rng, v4, v4_text)))
        v6_file = write_file(f"v6-{name}.tsv", b"".join(dataset_lines(rng, v6, v6_text)))
        with report_to(None):
            owl = RouteOwl(v4_file, v6_file)
        tables = {4: model_tables(v4_file), 6: model_tables(v6_file)}
        unparsable = owl.lookup(b"no address")
        checked, differ = 0, []
        for text in lookup_texts(rng, v4, v6):
            want = model_lookup(tables, text, unparsable)
            for arg in (text, bytearray(text)):
                got = owl.lookup(arg)
                checked += 1
                if got != want or type(got[0]) is not type(want[0]):
                    differ.append((text, got, want))
        assert checked > 60_000
        assert len(differ) == 0, differ[:20]
