"""The systems compared: routeowl and the libraries people use for the same job today, each called as its users do."""

from __future__ import annotations

import bisect
import tempfile
from pathlib import Path

# routeowl answers a text that is no address with an error tuple where the peers raise ValueError.
REJECTED = "rejected"
# The description slot of an answer from a system that keeps no descriptions.
NOT_KEPT = False


class System:
    """One system as its users load and call it.

    load(data) returns (lookup, answer): the one call a user makes per address, and a function that turns its
    result into (AS number or None, description bytes or None or NOT_KEPT). It imports the library itself, so
    that the import counts as part of the load, for every system alike.
    """

    name = ""
    label = ""
    takes = "str"
    distribution: str | None = None  # None: part of Python
    module: str | None = None
    needs: tuple[str, ...] = ()  # files that bench/derive.py writes into the data directory for it

    def native(self, texts: list[bytes]) -> list:
        return [t.decode() for t in texts] if self.takes == "str" else texts

    def load(self, data: Path):
        raise NotImplementedError


class RouteOwl(System):
    name, label, takes, module = "routeowl", "routeowl", "bytes", "zevrin_routeowl"
    distribution = "zevrin-routeowl"
    report = b""  # what the last load wrote to file descriptor 1

    def load(self, data: Path):
        from zevrin_routeowl import NOT_FOUND, RESERVED, RouteOwl as Owl, report_to

        with tempfile.TemporaryFile() as out:
            with report_to(out.fileno()):
                owl = Owl(str(data / "v4.tsv"), str(data / "v6.tsv"))
            out.seek(0)
            self.report = out.read()

        def answer(result):
            if result[0] is not None:
                return int(result[0]), result[1]
            return (None, None) if result[1] in (NOT_FOUND, RESERVED) else (REJECTED, None)

        return owl.lookup, answer


class BisectRecipe(System):
    name, label = "bisect", "ipaddress + bisect"

    def load(self, data: Path):
        from ipaddress import ip_address

        tables = {}
        for version, path in ((4, data / "v4.tsv"), (6, data / "v6.tsv")):
            starts, ends, infos = [], [], []
            with open(path, "rb") as f:
                for line in f:
                    fields = line.rstrip(b"\n").split(b"\t")
                    starts.append(int(ip_address(fields[0].decode())))
                    ends.append(int(ip_address(fields[1].decode())))
                    infos.append((fields[2], fields[4]))
            tables[version] = (starts, ends, infos)

        def lookup(text):
            address = ip_address(text)
            starts, ends, infos = tables[address.version]
            value = int(address)
            i = bisect.bisect_right(starts, value) - 1
            if i >= 0 and value <= ends[i]:
                return infos[i]
            return None

        def answer(result):
            return (None, None) if result is None else (int(result[0]), result[1])

        return lookup, answer


class Pyasn(System):
    name = label = distribution = module = "pyasn"
    needs = ("ipasn.dat",)

    def load(self, data: Path):
        import pyasn

        db = pyasn.pyasn(str(data / "ipasn.dat"))
        return db.lookup, lambda result: (result[0], NOT_KEPT)


class MaxMindDB(System):
    name = label = distribution = module = "maxminddb"
    needs = ("ranges.mmdb",)

    def load(self, data: Path):
        import maxminddb

        reader = maxminddb.open_database(str(data / "ranges.mmdb"), maxminddb.MODE_MMAP_EXT)
        if type(reader).__module__ != "maxminddb.extension":
            raise RuntimeError("maxminddb's C extension is not in use")
        self.keep = reader

        def answer(result):
            if result is None:
                return None, None
            return result["autonomous_system_number"], result["autonomous_system_organization"].encode()

        return reader.get, answer


def read_prefixes(data: Path):
    """(prefix text, shared (AS number, description) record) per line of the derived prefix file."""
    records = {}
    with open(data / "prefixes.tsv", "rb") as f:
        for line in f:
            prefix, asn, desc = line.rstrip(b"\n").split(b"\t")
            record = records.get((asn, desc))
            if record is None:
                record = records[asn, desc] = (int(asn), desc)
            yield prefix.decode(), record


class Pytricia(System):
    name = label = distribution = module = "pytricia"
    needs = ("prefixes.tsv",)

    def load(self, data: Path):
        import pytricia

        tree = pytricia.PyTricia(128)
        for prefix, record in read_prefixes(data):
            tree[prefix] = record
        self.keep = tree
        return tree.get, lambda result: (None, None) if result is None else result


class PyRadix(System):
    name = label = distribution = "py-radix"
    module = "radix"
    needs = ("prefixes.tsv",)

    def load(self, data: Path):
        import radix

        tree = radix.Radix()
        for prefix, record in read_prefixes(data):
            tree.add(prefix).data["record"] = record
        self.keep = tree
        return tree.search_best, lambda node: (None, None) if node is None else node.data["record"]


# In the order of every table; routeowl first, as the reference.
SYSTEMS = {s.name: s for s in (RouteOwl(), BisectRecipe(), Pyasn(), MaxMindDB(), Pytricia(), PyRadix())}
