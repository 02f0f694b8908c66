"""atheris target: RouteOwl.lookup on arbitrary bytes, bytearray, their subclasses and objects of other types."""

import os
import shlex
import sys

import atheris

with atheris.instrument_imports():
    from zevrin_routeowl import ERROR_PREFIX, RouteOwl, report_to, sample_paths


class Bytes(bytes):
    pass


class ByteArray(bytearray):
    pass


class Sub(RouteOwl):
    pass


class HasBytes:
    def __init__(self, data):
        self.data = data

    def __bytes__(self):
        return self.data


# Each maker turns the payload into the argument; byte objects are looked up, everything else is refused.
BYTE_MAKERS = (bytes, bytearray, Bytes, ByteArray)
OTHER_MAKERS = (
    lambda p: p.decode("latin-1"),
    memoryview,
    lambda p: int.from_bytes(p[:64], "little"),
    lambda p: None,
    lambda p: float(len(p)),
    list,
    HasBytes,
    lambda p: (p,),
)
MAKERS = BYTE_MAKERS + OTHER_MAKERS


def quietly(cls):
    """Construct cls on the bundled sample with the load report sent nowhere."""
    with report_to(None):
        return cls(*sample_paths())


def sample_rows():
    rows = set()
    for path in sample_paths():
        with open(path, "rb") as f:
            for line in f.read().splitlines():
                fields = line.split(b"\t")
                rows.add((fields[2], fields[4]))
    return rows


OWL = quietly(RouteOwl)
SUB_OWL = quietly(Sub)
ROWS = sample_rows()


def call(style, owner, arg):
    if style == 0:
        return owner.lookup(arg)
    if style == 1:
        return owner.lookup(ip=arg)
    return RouteOwl.lookup(owner, arg)


def check_form(result, payload):
    if type(result) is not tuple or len(result) != 2:
        raise AssertionError(f"not a pair: {result!r} for {payload!r}")
    first, second = result
    if first is None:
        # One complete load never yields the reserved form, so every None is the error form.
        if type(second) is not str or not second.startswith(ERROR_PREFIX):
            raise AssertionError(f"bad error form {result!r} for {payload!r}")
    elif type(first) is not bytes or type(second) is not bytes or result not in ROWS:
        raise AssertionError(f"found {result!r}, which is no row of the sample, for {payload!r}")


# First byte: bits 0-3 pick the argument's type, bits 4-5 the call form, bit 6 the subclass; the rest is the text.
def test_one_input(data):
    if not data:
        return
    selector, payload = data[0], data[1:]
    maker = MAKERS[(selector & 0x0F) % len(MAKERS)]
    style = (selector >> 4 & 0x03) % 3
    owner = SUB_OWL if selector & 0x40 else OWL
    arg = maker(payload)

    handled = KeyError("marker")
    try:
        raise handled
    except KeyError:
        try:
            result = call(style, owner, arg)
        except TypeError:
            if maker in BYTE_MAKERS:
                raise
            result = None
        else:
            if maker not in BYTE_MAKERS:
                raise AssertionError(f"{type(arg).__name__} argument accepted: {result!r}")
        if sys.exception() is not handled:
            raise AssertionError("lookup replaced the exception being handled")
    if result is None:
        return

    check_form(result, payload)
    if result != OWL.lookup(bytes(payload)):
        raise AssertionError(f"{type(arg).__name__} answers differently from bytes for {payload!r}")
    head = payload.split(b"\0", 1)[0]
    if head != payload and result != OWL.lookup(head):
        raise AssertionError(f"bytes after a NUL changed the answer for {payload!r}")


if __name__ == "__main__":
    # With -jobs/-fork libFuzzer reruns argv[0] through the shell: make that this interpreter and this file.
    argv0 = shlex.join([sys.executable, "-P", os.path.abspath(__file__)])
    atheris.Setup([argv0, *sys.argv[1:]], test_one_input)
    atheris.Fuzz()
