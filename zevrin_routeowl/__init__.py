"""routeowl: map IPv4 and IPv6 addresses to the autonomous system that holds them."""

# The extension comes first: importing the package does nothing of its own before the module is set up.
from .routeowl import RouteOwl  # isort: skip

import contextlib
import fcntl
import importlib
import os
import stat
import sys
from collections.abc import Iterator
from typing import TYPE_CHECKING

__all__ = ["ERROR_PREFIX", "NOT_FOUND", "RESERVED", "RouteOwl", "load", "report_to", "sample_paths", "__version__"]
__version__ = "0.1.0"

#: The text of lookup's shared reserved result, (None, RESERVED).
RESERVED = "保留地址"
#: The start of the text of every error result, (None, ERROR_PREFIX + message).
ERROR_PREFIX = "错误: "
#: The text of the error result for an address outside the loaded ranges.
NOT_FOUND = ERROR_PREFIX + "IP not found"

_STDOUT = 1


def _hold_closed_stdout() -> bool:
    """Put /dev/null on file descriptor 1 if it is closed; returns whether it was closed.

    The load report is written to fd 1 whatever it holds, and the next file the program opens would take a
    free fd 1 and receive it. The placeholder is close-on-exec, so child processes still find fd 1 closed.
    """
    try:
        fcntl.fcntl(_STDOUT, fcntl.F_GETFD)
        return False
    except OSError:
        pass
    with contextlib.suppress(OSError):
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        if null != _STDOUT:  # fd 0 was closed too
            os.dup2(null, _STDOUT, inheritable=False)
            os.close(null)
    return True


#: Whether fd 1 was closed when the package was imported; it then holds /dev/null.
_closed_stdout_held = _hold_closed_stdout()


def sample_paths() -> tuple[str, str]:
    """Return the paths of the bundled sample dataset (documentation ranges only): (ipv4file, ipv6file)."""
    from importlib import resources  # only here: it costs most of the package's import time

    data = resources.files(__name__) / "data"
    return str(data / "sample-v4.tsv"), str(data / "sample-v6.tsv")


def _fd_above_standard(fd: int) -> int:
    """fd itself when above 2, else a close-on-exec copy above 2 (and fd closed)."""
    if fd > 2:
        return fd
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
    os.close(fd)
    return copy


@contextlib.contextmanager
def report_to(fd: int | None) -> Iterator[None]:
    """Send the native load report, which is written to file descriptor 1, to fd (None: nowhere) in the block.

    sys.stdout is flushed first, so nothing it holds lands in fd. A closed fd sends the report nowhere; a
    closed file descriptor 1 is closed again afterwards. The copies it makes lie above the standard
    descriptors, so that none of them can take the place of a closed fd 0 or 2.
    """
    if sys.stdout is not None:
        with contextlib.suppress(OSError, ValueError):
            sys.stdout.flush()
    try:
        saved: int | None = fcntl.fcntl(_STDOUT, fcntl.F_DUPFD_CLOEXEC, 3)
        inheritable = os.get_inheritable(_STDOUT)
    except OSError:
        saved = None  # fd 1 is closed
    null = None
    try:
        try:
            if fd is None:
                raise OSError
            os.dup2(fd, _STDOUT)
        except OSError:
            null = _fd_above_standard(os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC))
            os.dup2(null, _STDOUT)
        yield
    finally:
        if saved is None:
            os.close(_STDOUT)
        else:
            os.dup2(saved, _STDOUT, inheritable=inheritable)
            os.close(saved)
        if null is not None:
            os.close(null)


#: Where load() sends the native load report: a file descriptor, or -1 for nowhere.
_REPORT_FDS = {"stderr": 2, "stdout": 1, "quiet": -1}
_GZIP_MAGIC = b"\x1f\x8b"


def _report_fd(report: str) -> int:
    """The file descriptor for report, after flushing the Python stream on it so that its text comes first."""
    try:
        fd = _REPORT_FDS[report]
    except (KeyError, TypeError):
        raise ValueError(f"report must be 'stderr', 'stdout' or 'quiet', not {report!r}") from None
    stream = {1: sys.stdout, 2: sys.stderr}.get(fd)
    if fd == 2 and stream is None:
        return -1  # fd 2 was closed at start: whatever holds it now is not stderr
    if stream is not None:
        with contextlib.suppress(OSError, ValueError):
            stream.flush()
    return fd


def _uncompressed(path: bytes, name: str, stack: contextlib.ExitStack) -> bytes:
    """path itself, or for a gzip-compressed regular file a private temporary copy of its contents.

    The copy is removed when stack closes. Anything that is not a regular file, or cannot be opened, is left to
    the load, which refuses or reports it without reading from it.
    """
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return path
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return path
    with open(fd, "rb") as compressed:
        if compressed.read(len(_GZIP_MAGIC)) != _GZIP_MAGIC:
            return path
        compressed.seek(0)
        import gzip
        import shutil
        import tempfile
        import zlib

        out, copy = tempfile.mkstemp(prefix="routeowl-", suffix=".tsv")
        stack.callback(os.unlink, copy)
        with open(out, "wb") as plain:
            try:
                with gzip.GzipFile(fileobj=compressed) as data:
                    shutil.copyfileobj(data, plain, 1 << 20)
            except (gzip.BadGzipFile, EOFError, zlib.error) as e:
                raise ValueError(f"{name}: cannot decompress: {e}") from None
        return os.fsencode(copy)


def load(
    ipv4file: str | os.PathLike[str] | bytes | os.PathLike[bytes],
    ipv6file: str | os.PathLike[str] | bytes | os.PathLike[bytes],
    *,
    report: str = "stderr",
    require: bool = True,
) -> RouteOwl:
    """Load both dataset files into the process-wide tables and return a RouteOwl that answers from them.

    The native load report goes to stderr ("stdout" as RouteOwl writes it, "quiet": nowhere), written to that file
    descriptor itself: fd 1 is never redirected, so another thread printing meanwhile is not affected. With
    require, a family left without ranges fails the load before anything is installed: FileNotFoundError (or
    another OSError) for a file that cannot be opened, ValueError for an empty one, naming the file. A file whose
    bytes start as gzip's do is decompressed once into a private temporary file, removed afterwards; messages and
    loaded() still name the file given. Every other failure is the constructor's, with the tables unchanged:
    ValueError for a bad line or a path that is no regular file (a FIFO, a device), OSError for a file that cannot
    be read now (EMFILE, EIO, ...), MemoryError.
    """
    fd = _report_fd(report)
    with contextlib.ExitStack() as stack:
        paths: list[bytes] = []
        names: list[str] = []
        for given in (ipv4file, ipv6file):
            path = os.fspath(given)
            names.append(path if isinstance(path, str) else os.fsdecode(path))
            paths.append(_uncompressed(os.fsencode(path), names[-1], stack))
        return RouteOwl._load(paths[0], paths[1], fd, require=require, names=(names[0], names[1]))


# The converter, the types of loaded(), the frame helpers and Dataset are imported when first asked for, so
# that importing the package stays quick.
_LAZY = {"convert": "conversion", "ConvertError": "conversion", "Loaded": "_loaded", "LoadedFamily": "_loaded",
         "enrich": "frames", "Dataset": "dataset", "DatasetChangedError": "dataset"}
__all__ += list(_LAZY)

if TYPE_CHECKING:
    from ._loaded import Loaded as Loaded, LoadedFamily as LoadedFamily
    from .conversion import ConvertError as ConvertError, convert as convert
    from .frames import enrich as enrich
    from .dataset import Dataset as Dataset, DatasetChangedError as DatasetChangedError


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value
