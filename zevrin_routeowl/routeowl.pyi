# Type information for the native routeowl module: the RouteOwl class and its result forms.

from typing import NoReturn, Self

from typing_extensions import disjoint_base

from zevrin_routeowl import Loaded

# Empty; kept for doctest's module scan.
__test__: dict[str, object]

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
    def lookup(self, ip: bytes | bytearray) -> tuple[bytes, bytes] | tuple[None, str]: ...
    # Instances cannot be pickled or copied: both always raise TypeError.
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...
