"""Writes a deterministic, full-size routeowl dataset and the address sets that bench/run.py looks up."""

from __future__ import annotations

import argparse
import hashlib
import itertools
import json
import random
import socket
import sys
from pathlib import Path

GENERATOR_VERSION = 3
FULL_V4_RANGES = 412_000
FULL_V6_RANGES = 103_000
DEFAULT_SEED = 20240613
DEFAULT_LOOKUPS = 1_000_000
HOT_ADDRESSES = 1_000
MISS_ADDRESSES = 200_000
CHECK_ADDRESSES = 10_000
V4_SHARE = 0.8

# Space a real table leaves out: private, shared, loopback, link-local and documentation blocks.
V4_FIRST, V4_LIMIT = 1 << 24, 224 << 24
V4_HOLES = [
    (10 << 24, 8), (100 << 24 | 64 << 16, 10), (127 << 24, 8), (169 << 24 | 254 << 16, 16),
    (172 << 24 | 16 << 16, 12), (192 << 24, 24), (192 << 24 | 2 << 8, 24), (192 << 24 | 168 << 16, 16),
    (198 << 24 | 18 << 16, 15), (198 << 24 | 51 << 16 | 100 << 8, 24), (203 << 24 | 113 << 8, 24),
]
V6_FIRST, V6_LIMIT = 0x2001_0200 << 96, 0x2C10 << 112
V6_HOLES = [(0x2001_0DB8 << 96, 32)]

# Range sizes: IPv4 mostly in /24 units, IPv6 mostly in /48 units, as in routed tables.
V4_SIZES = [  # (weight, /24 units, a (low, high) span of them, or "small": 4 to 128 addresses, aligned)
    (4, "small"), (41, 1), (12, 2), (4, 3), (10, 4), (3, (5, 7)), (7, 8), (3, (9, 200)), (6, 16), (4, 32),
    (3, 64), (1.5, 128), (2.5, 256), (0.5, 512), (0.3, 1024), (0.1, 4096),
]
V6_SIZES = [  # (weight, /48 units, a (low, high) span of them, or "small": a /72 to a /64, aligned)
    (1, "small"), (34, 1), (5, (2, 15)), (10, 16), (8, 256), (30, 65536), (3, 131072), (3, 524288),
    (1, 1 << 20), (5, (2, 4096)),
]

COUNTRIES = [
    ("US", 28), ("CN", 6), ("DE", 5), ("GB", 5), ("JP", 4), ("BR", 5), ("RU", 4), ("FR", 3), ("KR", 3),
    ("IN", 4), ("NL", 3), ("CA", 3), ("AU", 3), ("IT", 2), ("PL", 2), ("ES", 2), ("SE", 1), ("CH", 1),
    ("ID", 2), ("VN", 1), ("TR", 1), ("UA", 2), ("AR", 1), ("MX", 1), ("ZA", 1), ("HK", 1), ("SG", 1),
    ("TW", 1), ("CZ", 1), ("RO", 1), ("BG", 1), ("NO", 1), ("FI", 1), ("DK", 1), ("AT", 1), ("BE", 1),
    ("IR", 1), ("TH", 1), ("PH", 1), ("NG", 0.5), ("KE", 0.5), ("EG", 0.5), ("CL", 0.5), ("CO", 0.5),
]
SYLLABLES = [
    "tel", "net", "co", "link", "wave", "star", "glob", "data", "fib", "cloud", "nord", "volt", "sky",
    "mega", "city", "ax", "ion", "tra", "ver", "lu", "mi", "sat", "com", "hub", "core", "edge", "zen",
    "pro", "in", "on", "ka", "ro", "sun", "bit", "max", "tec", "vi", "dra", "lan", "kom", "nex", "sol",
]
WORDS = [
    "Telecom", "Networks", "Communications", "Internet", "Services", "Broadband", "Hosting", "Data",
    "Center", "Digital", "Solutions", "Systems", "Technologies", "Cable", "Wireless", "Online", "Media",
    "Group", "University", "Bank", "Cloud", "Fiber", "Mobile", "Infrastructure", "Research", "Regional",
    "National", "Transit", "Exchange", "Carrier", "Link", "Web", "Metro", "Global", "Access",
]
NON_ASCII_WORDS = [
    "Société", "Télécom", "Müller", "Straße", "Türk", "Telefônica", "Østfold", "Ålesund", "Łódź",
    "Ρέθυμνο", "Ростелеком", "Связь", "中国电信", "北京", "株式会社", "통신", "Việt", "İstanbul", "España",
    "Kraków", "Ürümqi", "Hà Nội", "Zürich", "Škoda",
]
SUFFIXES = ["Inc.", "LLC", "Ltd", "GmbH", "S.A.", "B.V.", "Co., Ltd.", "AB", "S.r.l.", "JSC", "Pty Ltd",
            "Corp.", "SAS", "AG", "Sp. z o.o.", "Limited", "s.r.o.", "Oy", "A/S"]
NOT_ROUTED = (b"0", b"None", b"Not routed")


def ip_text(value: int, v6: bool) -> str:
    if v6:
        return socket.inet_ntop(socket.AF_INET6, value.to_bytes(16, "big"))
    return socket.inet_ntoa(value.to_bytes(4, "big"))


def weighted(rng: random.Random, table: list[tuple[float, object]], k: int) -> list[object]:
    return rng.choices([v for _, v in table], weights=[w for w, _ in table], k=k)


def truncate_utf8(text: str, limit: int) -> bytes:
    """text cut at a word (or, for a single word, a character) so that its UTF-8 fits in limit bytes."""
    while len(text.encode()) > limit:
        text = text.rsplit(" ", 1)[0].rstrip(" ,-") if " " in text else text[:-1]
    return text.encode()


def make_as_pool(rng: random.Random, count: int) -> list[tuple[bytes, bytes, bytes]]:
    """(AS number, country, description) records; 16-bit and 32-bit public numbers, no reserved ones."""
    reserved = {23456}
    small = [n for n in rng.sample(range(1, 64496), int(count * 0.55)) if n not in reserved]
    large = rng.sample(range(131072, 402000), count - len(small))
    numbers = small + large
    rng.shuffle(numbers)
    countries = [c for c, _ in COUNTRIES]
    country_weights = [w for _, w in COUNTRIES]
    pool = []
    for number in numbers:
        handle = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3))).upper()
        if rng.random() < 0.3:
            handle += rng.choice(["-AS", "-NET", "NET", "-IX"])
        if rng.random() < 0.3:
            # Short records: the handle alone, 5 to 15 bytes.
            description = truncate_utf8(handle.ljust(5, "X"), 15)
        else:
            words = [rng.choice(WORDS) for _ in range(rng.randint(1, 4))]
            if rng.random() < 0.05:
                words.insert(rng.randrange(len(words) + 1), rng.choice(NON_ASCII_WORDS))
            name = handle.capitalize() + " " + " ".join(words) + " " + rng.choice(SUFFIXES)
            description = truncate_utf8(rng.choice(["{} - {}", "{} {}"]).format(handle, name), 60)
            if len(description) <= 15:
                description = truncate_utf8(handle + " - " + rng.choice(WORDS) + " Networks", 60)
        country = rng.choices(countries, weights=country_weights)[0]
        pool.append((str(number).encode(), country.encode(), description))
    return pool


def spans(rng: random.Random, n: int, sizes: list, unit: int, small: tuple[int, int],
          first: int, limit: int, holes: list[tuple[int, int]], max_align: int) -> list[tuple[int, int]]:
    """n sorted, non-overlapping (start, end) ranges in [first, limit) that avoid the holes and leave gaps."""
    raw_sizes = []
    for choice in weighted(rng, sizes, n):
        if choice == "small":
            raw_sizes.append(1 << rng.randint(*small))
        elif isinstance(choice, tuple):
            raw_sizes.append(rng.randint(*choice) * unit)
        else:
            raw_sizes.append(choice * unit)
    raw_gaps = [0 if rng.random() < 0.4 else rng.expovariate(1.0) for _ in range(n)]
    aligned = [rng.random() < 0.75 for _ in range(n)]
    hole_spans = sorted((start, start + (1 << ((128 if limit > 1 << 32 else 32) - bits)))
                        for start, bits in holes)

    def walk(factor: float) -> list[tuple[int, int]]:
        out = []
        cursor = first
        holes_left = iter(hole_spans + [(1 << 129, 1 << 129)])
        hole_start, hole_end = next(holes_left)
        for size, gap, align in zip(raw_sizes, raw_gaps, aligned):
            start = cursor + int(gap * factor) // unit * unit
            if align:
                step = min(1 << (size.bit_length() - 1), max_align)
                start = -(-start // step) * step
            while start >= hole_start:
                start = max(start, hole_end)
                hole_start, hole_end = next(holes_left)
            if start + size > hole_start:
                size = hole_start - start
            if start + size > limit:
                break
            out.append((start, start + size - 1))
            cursor = start + size
        return out

    # Sizes, alignment and holes alone take this much; the gaps share what is left.
    packed = walk(0.0)
    assert len(packed) == n, "the ranges do not fit even without gaps"
    factor = (limit - packed[-1][1]) * 0.95 / sum(raw_gaps)
    while len(out := walk(factor)) < n:
        factor *= 0.9
    return out


def assign(rng: random.Random, ranges: list[tuple[int, int]], pool: list, order: list[int]) -> list[tuple]:
    """An AS record per range: Zipf-like popularity, a few unrouted ranges, no AS twice in a row without a gap."""
    weights = list(itertools.accumulate(1.0 / (rank + 1) ** 0.7 for rank in range(len(order))))
    picks = rng.choices(order, cum_weights=weights, k=len(ranges))
    records = []
    previous_end = None
    previous = None
    for (start, end), pick in zip(ranges, picks):
        record = NOT_ROUTED if rng.random() < 0.02 else pool[pick]
        if record is previous and previous_end is not None and start == previous_end + 1:
            record = pool[(pick + 1) % len(pool)]
        records.append(record)
        previous, previous_end = record, end
    return records


def write_tsv(path: Path, ranges: list[tuple[int, int]], records: list[tuple], v6: bool) -> None:
    with open(path, "wb") as out:
        out.writelines(b"%s\t%s\t%s\t%s\t%s\n" % (ip_text(start, v6).encode(), ip_text(end, v6).encode(), asn,
                                                  cc, desc)
                       for (start, end), (asn, cc, desc) in zip(ranges, records))


def families(rng: random.Random, n: int) -> list[bool]:
    """Exactly the IPv4 share of False (IPv4) and the rest True (IPv6), in random order."""
    out = [i >= round(n * V4_SHARE) for i in range(n)]
    rng.shuffle(out)
    return out


def pick_inside(rng: random.Random, tables: dict[bool, list[tuple[int, int]]], v6: bool,
                mode: str = "any") -> tuple[bool, int, int]:
    ranges = tables[v6]
    index = int(rng.random() * len(ranges))
    start, end = ranges[index]
    if mode == "start":
        return v6, index, start
    if mode == "end":
        return v6, index, end
    span = end - start + 1
    offset = rng.getrandbits(span.bit_length() + 8) % span if v6 else int(rng.random() * span)
    return v6, index, start + offset


def not_found(rng: random.Random, tables: dict[bool, list[tuple[int, int]]], v6: bool) -> str:
    """An address outside the whole table of its family: multicast and reserved IPv4, ULA, link-local, mapped IPv6."""
    if not v6:
        low, high = rng.choice([(0, V4_FIRST - 1), (V4_LIMIT, (1 << 32) - 1)])
        value = rng.randint(low, high)
    else:
        prefix, bits = rng.choice([(0xFC << 120, 7), (0xFE80 << 112, 10), (0xFF02 << 112, 16), (0xFFFF << 32, 96)])
        value = prefix | rng.getrandbits(128 - bits)
        if rng.random() < 0.05:
            value = 1
    first, last = tables[v6][0][0], tables[v6][-1][1]
    assert not first <= value <= last
    return ip_text(value, v6)


def unparsable(rng: random.Random) -> str:
    """Texts that log fields hold in place of an address."""
    octets = lambda k: ".".join(str(rng.randint(0, 255)) for _ in range(k))
    kind = rng.randrange(12)
    if kind == 0:
        return rng.choice(["-", "unknown", "localhost", "n/a", "null", "", "*", "0"])
    if kind == 1:
        return "host-%d.%s.example.net" % (rng.randint(1, 99999), rng.choice(SYLLABLES))
    if kind == 2:
        return octets(3)
    if kind == 3:
        return octets(5)
    if kind == 4:
        return "%s.%d" % (octets(3), rng.randint(256, 999))
    if kind == 5:
        return "%s:%d" % (octets(4), rng.randint(1, 65535))
    if kind == 6:
        return "[2001:%x::%x]:443" % (rng.getrandbits(16), rng.getrandbits(16))
    if kind == 7:
        return "2a%02x:%x::g%x" % (rng.getrandbits(8), rng.getrandbits(16), rng.getrandbits(8))
    if kind == 8:
        return "%x::%x::%x" % (rng.getrandbits(16), rng.getrandbits(16), rng.getrandbits(16))
    if kind == 9:
        return " " + octets(4)
    if kind == 10:
        return octets(4) + "/24"
    return "%s-%s" % (octets(4), octets(4))


def write_lines(path: Path, lines: list[str]) -> None:
    path.write_bytes("".join(line + "\n" for line in lines).encode())


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def generate(out: Path, scale: float = 1.0, seed: int = DEFAULT_SEED, lookups: int = DEFAULT_LOOKUPS) -> dict:
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(seed)
    n4, n6 = max(2, round(FULL_V4_RANGES * scale)), max(2, round(FULL_V6_RANGES * scale))

    pool = make_as_pool(random.Random(rng.random()), max(100, round(75_000 * scale)))
    v4 = spans(random.Random(rng.random()), n4, V4_SIZES, 256, (2, 7), V4_FIRST, V4_LIMIT, V4_HOLES, 1 << 16)
    v6 = spans(random.Random(rng.random()), n6, V6_SIZES, 1 << 80, (64, 72), V6_FIRST, V6_LIMIT, V6_HOLES, 1 << 96)
    order4 = list(range(len(pool)))
    order6 = order4[:]
    random.Random(rng.random()).shuffle(order6)
    records4 = assign(random.Random(rng.random()), v4, pool, order4)
    records6 = assign(random.Random(rng.random()), v6, pool, order6)
    write_tsv(out / "v4.tsv", v4, records4, False)
    write_tsv(out / "v6.tsv", v6, records6, True)

    tables = {False: v4, True: v6}
    records = {False: records4, True: records6}
    pick = random.Random(rng.random())
    write_lines(out / "addresses.txt", [ip_text(value, v6) for v6, _, value in
                                        (pick_inside(pick, tables, v6) for v6 in families(pick, lookups))])
    hot = random.Random(rng.random())
    write_lines(out / "hot.txt", [ip_text(value, v6) for v6, _, value in
                                  (pick_inside(hot, tables, v6) for v6 in families(hot, HOT_ADDRESSES))])
    miss = random.Random(rng.random())
    write_lines(out / "notfound.txt", [not_found(miss, tables, v6) for v6 in families(miss, MISS_ADDRESSES)])
    bad = random.Random(rng.random())
    write_lines(out / "unparsable.txt", [unparsable(bad) for _ in range(MISS_ADDRESSES)])

    # Exactness sample: range starts and ends as well as inner addresses, with the AS number each must give.
    check = random.Random(rng.random())
    lines = []
    for i, v6 in enumerate(families(check, CHECK_ADDRESSES)):
        mode = ("start", "end", "any", "any", "any")[i % 5]
        v6, index, value = pick_inside(check, tables, v6, mode)
        lines.append("%s\t%s" % (ip_text(value, v6), records[v6][index][0].decode()))
    write_lines(out / "check.tsv", lines)

    descriptions = [desc for _, _, desc in records4 + records6]
    manifest = {
        "generator_version": GENERATOR_VERSION,
        "seed": seed,
        "scale": scale,
        "ipv4_ranges": n4,
        "ipv6_ranges": n6,
        "lookups": lookups,
        "distinct_as": len({asn for asn, _, _ in records4 + records6}),
        "description_bytes": [min(map(len, descriptions)), max(map(len, descriptions))],
        "descriptions_over_15_bytes": round(sum(len(d) > 15 for d in descriptions) / len(descriptions), 3),
        "descriptions_non_ascii": round(sum(not d.isascii() for d in descriptions) / len(descriptions), 4),
        "files": {name: sha256(out / name) for name in
                  ["v4.tsv", "v6.tsv", "addresses.txt", "hot.txt", "notfound.txt", "unparsable.txt", "check.tsv"]},
    }
    (out / "manifest.json").write_text(json.dumps(manifest, indent=1) + "\n")
    return manifest


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "data",
                        help="directory to write (default: bench/data)")
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full-size dataset (default 1)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--lookups", type=int, default=DEFAULT_LOOKUPS, help="random lookup addresses to write")
    args = parser.parse_args(argv)
    if not 0 < args.scale <= 1:
        parser.error("--scale must be in (0, 1]")
    manifest = generate(args.out, args.scale, args.seed, args.lookups)
    json.dump({k: v for k, v in manifest.items() if k != "files"}, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
