"""Dataset: a picklable description of the two dataset files, opened at most once per process (Spark, Dask)."""

from __future__ import annotations

import errno
import hashlib
import os
import stat
import threading
from collections import Counter
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, NamedTuple

from .routeowl import RouteOwl

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped, import-not-found, unused-ignore]

__all__ = ["Dataset", "DatasetChangedError", "FileStamp", "process_loads"]

FAMILIES = ("ipv4", "ipv6")


class DatasetChangedError(ValueError):
    """A dataset file differs from the one its Dataset was made from (on a worker: from what the driver saw)."""


class FileStamp(NamedTuple):
    """What a Dataset knows of one of its files: its size in bytes and the SHA-256 of its content."""

    size: int
    sha256: str


class _Identity(NamedTuple):
    """The file a stamp was read from, to tell whether the path still names the same, unchanged file."""

    device: int
    inode: int
    size: int
    mtime_ns: int


def _identity(st: os.stat_result) -> _Identity:
    return _Identity(st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


_NOT_REGULAR = ((stat.S_ISFIFO, " (a FIFO or pipe)"), (stat.S_ISCHR, " (a character device)"),
                (stat.S_ISBLK, " (a block device)"), (stat.S_ISSOCK, " (a socket)"))


def _regular(family: str, path: str, mode: int) -> None:
    """Raise unless mode is a regular file's: what is not one could block the open or never end."""
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, f"the {family} dataset file is a directory", path)
    if not stat.S_ISREG(mode):
        kind = next((text for test, text in _NOT_REGULAR if test(mode)), "")
        raise ValueError(f"the {family} dataset file {path!r} is not a regular file{kind}")


def _stamp(family: str, path: str) -> tuple[FileStamp, _Identity]:
    """The stamp of the file at path and the identity of the file it was read from."""
    try:
        _regular(family, path, os.stat(path).st_mode)
        # Non-blocking, in case a FIFO took the file's place since the stat.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, f"no {family} dataset file", path) from None
    with open(fd, "rb") as f:
        st = os.fstat(fd)
        _regular(family, path, st.st_mode)
        digest = hashlib.file_digest(f, "sha256").hexdigest()
    return FileStamp(st.st_size, digest), _identity(st)


def _same_file(path: str, identity: _Identity) -> bool:
    try:
        return _identity(os.stat(path)) == identity
    except OSError:
        return False


def _differs(family: str, path: str, seen: FileStamp, expected: FileStamp) -> DatasetChangedError:
    return DatasetChangedError(
        f"the {family} dataset file {path!r} is not the one the Dataset was made from: here {seen.size} bytes, "
        f"sha256 {seen.sha256[:16]}...; then {expected.size} bytes, sha256 {expected.sha256[:16]}...")


class _Tables:
    """The dataset the process-wide tables hold, and the blocks using them: a switch waits until none is."""

    def __init__(self) -> None:
        self.condition = threading.Condition()
        self.stamps: tuple[FileStamp, FileStamp] | None = None
        self.loaded_at: float | None = None
        self.owl: RouteOwl | None = None
        self.users = 0
        self.loads: Counter[tuple[FileStamp, FileStamp]] = Counter()

    def after_fork(self) -> None:
        # The child has the parent's tables but none of its threads: nothing uses them, and it loaded nothing.
        self.condition = threading.Condition()
        self.users = 0
        self.loads.clear()


_tables = _Tables()
os.register_at_fork(after_in_child=_tables.after_fork)


def process_loads(dataset: Dataset | None = None) -> int:
    """How many times a Dataset loaded the tables in this process (only dataset's contents, when given).

    A forked child starts at 0: it has its parent's tables without loading them.
    """
    if dataset is None:
        return sum(_tables.loads.values())
    return _tables.loads[dataset.ipv4stamp, dataset.ipv6stamp]


def _load_quietly(ipv4file: str, ipv6file: str) -> RouteOwl:
    from . import load

    return load(ipv4file, ipv6file, report="quiet")


def _last_load() -> float | None:
    """When the load that filled the tables finished: a construction elsewhere in the process changes it."""
    return RouteOwl.loaded()["loaded_at"]


@dataclass(frozen=True)
class Dataset:
    """The two dataset files, by path, with the size and SHA-256 of each taken when the Dataset is made.

    Pickles as those few fields, so it travels to Spark and Dask workers, where open() loads the files at
    most once per process after checking that they are the files the Dataset was made from.
    """

    ipv4file: str
    ipv6file: str
    ipv4stamp: FileStamp
    ipv6stamp: FileStamp

    def __init__(self, ipv4file: str | os.PathLike[str], ipv6file: str | os.PathLike[str]) -> None:
        paths = [os.path.abspath(os.fspath(p)) for p in (ipv4file, ipv6file)]
        for name, path in zip(("ipv4file", "ipv6file"), paths):
            object.__setattr__(self, name, path)
        for family, path in zip(FAMILIES, paths):
            stamp = _stamp(family, path)[0]
            if stamp.size == 0:  # it would load as an empty family, which answers nothing
                raise ValueError(f"the {family} dataset file {path!r} is empty")
            object.__setattr__(self, f"{family}stamp", stamp)

    def local_paths(self) -> tuple[str, str]:
        """Where this process finds the two files: the paths the Dataset was made with."""
        return self.ipv4file, self.ipv6file

    def check(self) -> None:
        """Raise unless both files are still at the Dataset's paths, unchanged (FileNotFoundError or
        DatasetChangedError naming the file). The Spark and Dask helpers call it on the driver first."""
        self._verified((self.ipv4file, self.ipv6file))

    def _verified(self, paths: tuple[str, str]) -> list[tuple[str, _Identity]]:
        checked = []
        for family, path, expected in zip(FAMILIES, paths, (self.ipv4stamp, self.ipv6stamp)):
            seen, identity = _stamp(family, path)
            if seen != expected:
                raise _differs(family, path, seen, expected)
            checked.append((path, identity))
        return checked

    def open(self) -> RouteOwl:
        """A RouteOwl whose tables hold this dataset, loaded at most once per process, its load report dropped.

        The tables belong to the process: opening another dataset (other contents) loads that one in their
        place, and every RouteOwl of the process then answers from it, this one's included.
        """
        with self._using() as owl:
            return owl

    @contextmanager
    def _using(self) -> Iterator[RouteOwl]:
        """open() whose tables stay this dataset's for the block: another dataset's open waits until it ends."""
        stamps = (self.ipv4stamp, self.ipv6stamp)
        tables = _tables
        with tables.condition:
            while tables.stamps != stamps and tables.users:
                tables.condition.wait()
            if tables.stamps == stamps and tables.loaded_at != _last_load():
                tables.stamps = None  # a RouteOwl constructed since then replaced the tables
            if tables.stamps != stamps:
                tables.stamps, tables.owl = None, None
                paths = self.local_paths()
                checked = self._verified(paths)
                loaded = _load_quietly(*paths)
                for family, (path, identity) in zip(FAMILIES, checked):
                    if not _same_file(path, identity):
                        raise DatasetChangedError(f"the {family} dataset file {path!r} changed while it was loaded")
                tables.stamps, tables.owl, tables.loaded_at = stamps, loaded, _last_load()
                tables.loads[stamps] += 1
            owl = tables.owl
            assert owl is not None
            tables.users += 1
        try:
            yield owl
        finally:
            with tables.condition:
                tables.users -= 1
                tables.condition.notify_all()


def result_schema(ranges: bool) -> pa.Schema:
    """The schema of lookup_arrow's table, taken without loading anything (the helpers declare it up front)."""
    import pyarrow as pa

    return RouteOwl._current().lookup_arrow(pa.array([], pa.string()), ranges=ranges).schema


def added_names(dataset: object, column: str, columns: list[str], prefix: str, ranges: bool) -> list[str]:
    """The names of the columns that enrich adds (or replaces), after checking its arguments as enrich does."""
    if not isinstance(dataset, Dataset):
        raise TypeError(f"dataset must be a zevrin_routeowl.Dataset, not {type(dataset).__name__}")
    if column not in columns:
        raise KeyError(f"enrich(): the frame has no column {column!r}")
    return [prefix + field.name for field in result_schema(ranges)]
