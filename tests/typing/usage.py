"""Typical typed use of zevrin_routeowl; the test suite checks it with mypy --strict and runs it."""

from __future__ import annotations

from typing import assert_type

from zevrin_routeowl import RouteOwl, sample_paths

Answer = tuple[bytes, bytes] | tuple[None, str]


def describe(owl: RouteOwl, ip: bytes | bytearray) -> str:
    """One line for a log: the AS number and description, or why there is none."""
    match owl.lookup(ip):
        case (None, reason):
            assert_type(reason, str)
            return f"{ip!r}: {reason}"
        case (asn, description):
            assert_type(asn, bytes)
            return f"{ip!r}: AS{asn.decode('ascii')} {description.decode('utf-8', 'replace')}"


def asn_or_none(owl: RouteOwl, ip: bytes) -> bytes | None:
    """The AS number alone; the message of an unresolved address is dropped."""
    answer = owl.lookup(ip=ip)
    assert_type(answer, Answer)
    return answer[0]


def found_share(owl: RouteOwl, ips: list[bytes | str]) -> float:
    """The share of addresses that a batch lookup finds."""
    answers = owl.lookup_many(ips)
    assert_type(answers, list[Answer])
    return sum(asn is not None for asn, _ in answers) / max(len(answers), 1)


class CountingRouteOwl(RouteOwl):
    """A subclass that counts its lookups and hands each one to the native method."""

    def __init__(self, ipv4file: str, ipv6file: str) -> None:
        self.calls = 0

    def lookup(self, ip: bytes | bytearray) -> Answer:
        self.calls += 1
        return super().lookup(ip)


def main() -> int:
    ipv4file, ipv6file = sample_paths()
    owl = CountingRouteOwl(ipv4file, ipv6file)
    for ip in (b"192.0.2.1", bytearray(b"2001:db8::1"), b"203.0.113.1", b"not an address"):
        print(describe(owl, ip))
    print(found_share(owl, [b"192.0.2.1", "10.0.0.1"]))
    print(asn_or_none(owl, b"198.51.100.7"), owl.calls)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
