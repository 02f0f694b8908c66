"""routeowl: map IPv4 and IPv6 addresses to the autonomous system that holds them."""

from importlib import resources as _resources

from .routeowl import RouteOwl

__all__ = ["RouteOwl", "sample_paths", "__version__"]
__version__ = "0.1.0"


def sample_paths() -> tuple[str, str]:
    """Return the paths of the bundled sample dataset (documentation ranges only): (ipv4file, ipv6file)."""
    data = _resources.files(__name__) / "data"
    return str(data / "sample-v4.tsv"), str(data / "sample-v6.tsv")
