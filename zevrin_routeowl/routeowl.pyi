# Type information for the native routeowl module: the RouteOwl class and its result forms.

from collections.abc import Iterable
from typing import NoReturn, Protocol, Self

import pyarrow  # type: ignore[import-untyped, import-not-found, unused-ignore]
from typing_extensions import disjoint_base

from zevrin_routeowl import Loaded

# Empty; kept for doctest's module scan.
__test__: dict[str, object]

# What lookup answers for one address.
_Answer = tuple[bytes, bytes] | tuple[None, str]

# Arrow arrays and chunked arrays, as the Arrow PyCapsule interface exports them (pyarrow, polars, ...).
class _ArrowArray(Protocol):
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...

class _ArrowStream(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

# A native instance layout: subclassable, but it cannot share a subclass with another such base.
@disjoint_base
class RouteOwl:
    # Construction loads both dataset files into the process-wide tables and prints the load report.
    def __new__(cls, ipv4file: str, ipv6file: str) -> Self: ...
    # A construction whose report goes to report_fd (-1: nowhere); zevrin_routeowl.load() is built on it.
    @classmethod
    def _load(
        cls,
        ipv4file: str | bytes,
        ipv6file: str | bytes,
        report_fd: int = -1,
        *,
        require: bool = False,
        names: tuple[str, str] | None = None,
    ) -> Self: ...
    # What the process-wide tables hold now, and the load that filled them.
    @classmethod
    def loaded(cls) -> Loaded: ...
    # (AS number, AS description) as bytes; (None, message) when the address cannot be resolved.
    def lookup(self, ip: bytes | bytearray) -> _Answer: ...
    # lookup's answer for each address, in order; str is read as its ASCII text.
    def lookup_many(self, addresses: Iterable[bytes | bytearray | str]) -> list[_Answer]: ...
    # A pyarrow.Table: asn, description, status (and range_first, range_last) for each address.
    def lookup_arrow(
        self, addresses: _ArrowArray | _ArrowStream, *, ranges: bool = False, strict: bool = False
    ) -> pyarrow.Table: ...
    # A pyarrow.Table of every loaded range: family, first, last, asn, description.
    def ranges(self) -> pyarrow.Table: ...
    # An instance for the tables loaded now, made without loading anything.
    @classmethod
    def _current(cls) -> Self: ...
    # The command line's TSV rows for a block of lines, and whether one of them was no address.
    def _tsv(self, lines: list[bytes], /) -> tuple[bytes, bool]: ...
    # Instances cannot be pickled or copied: both always raise TypeError.
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...
