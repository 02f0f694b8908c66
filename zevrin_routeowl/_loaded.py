"""The types of RouteOwl.loaded(): what the process-wide tables hold, and the load that filled them."""

from __future__ import annotations

from typing import TypedDict


class LoadedFamily(TypedDict):
    """One family's tables: its range count, first and last address, and the file they came from."""

    #: The number of ranges (lines) loaded.
    ranges: int
    #: The first address of the first range and the last address of the last one; None without ranges.
    first: str | None
    last: str | None
    #: The file's path as the load was given it (a .gz file's own path), and the bytes loaded from it; None
    #: before any load in this process.
    path: str | None
    size: int | None


class Loaded(TypedDict):
    """Both families, and when the load that filled them finished and how long it took."""

    ipv4: LoadedFamily
    ipv6: LoadedFamily
    #: Seconds since the epoch (time.time()) when the load finished; None before any load in this process.
    loaded_at: float | None
    #: How long the load took, in seconds; None before any load in this process.
    load_seconds: float | None
