"""routeowl: map IPv4 and IPv6 addresses to the autonomous system that holds them."""

# The extension comes first: importing the package does nothing of its own before the module is set up.
from .routeowl import RouteOwl  # isort: skip

import contextlib
import fcntl
import importlib
import os
import sys
from collections.abc import Iterator
from typing import TYPE_CHECKING

__all__ = ["ERROR_PREFIX", "NOT_FOUND", "RESERVED", "RouteOwl", "report_to", "sample_paths", "__version__"]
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


# The converter and the frame helpers are imported when first asked for, so that importing the package stays quick.
_LAZY = {"convert": "conversion", "ConvertError": "conversion", "enrich": "frames"}
__all__ += list(_LAZY)

if TYPE_CHECKING:
    from .conversion import ConvertError as ConvertError, convert as convert
    from .frames import enrich as enrich


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value
