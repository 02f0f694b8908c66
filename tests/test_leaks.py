"""Each result form of lookup and construction, repeated 100,000 times, leaves no objects or memory behind."""

from __future__ import annotations

import json

import pytest

from conftest import run_child, tsv_line

# The child runs one form: a warm-up that also checks the form gives its intended outcome, then the
# measured repetitions. Python memory is counted in pymalloc blocks, or in bytes traced by tracemalloc
# when pymalloc is off (as under the sanitizer run); the native heap through glibc's mallinfo2.
CHILD = r"""
import ctypes, gc, json, os, sys, tracemalloc

form, v4, v6, header, bad_end, bad_v6, short, repeat = sys.argv[1:]
repeat = int(repeat)

# Successful constructions print the load report: send fd 1 elsewhere, keep the original for the result.
out = os.fdopen(os.dup(1), "w")
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)

from zevrin_routeowl import RouteOwl

class Sub(RouteOwl):
    pass

class Over(RouteOwl):
    def lookup(self, ip):
        return super().lookup(ip)

owl = RouteOwl(v4, v6)
sub = Sub(v4, v6)
over = Over(v4, v6)

def raises(exc, fn):
    def run():
        try:
            fn()
        except exc:
            return exc
        return None
    return run

FOUND = (b"64498", "EXAMPLE-CHARLIE Société Réseau Exemple".encode())
FORMS = {
    "found": (lambda: owl.lookup(b"192.0.2.77"), FOUND),
    "found-bytearray-keyword": (lambda: owl.lookup(ip=bytearray(b"192.0.2.77")), FOUND),
    "found-nul-tail": (lambda: owl.lookup(b"192.0.2.77\0tail"), FOUND),
    "not-found": (lambda: owl.lookup(b"8.8.8.8"), (None, "错误: IP not found")),
    "unparsable": (lambda: owl.lookup(b"not an address")[1].startswith("错误: "), True),
    "lookup-type-error": (raises(TypeError, lambda: owl.lookup("192.0.2.77")), TypeError),
    "lookup-binding-error": (raises(TypeError, lambda: owl.lookup(b"192.0.2.77", ip=b"x")), TypeError),
    "subclass": (lambda: sub.lookup(b"192.0.2.77"), FOUND),
    "subclass-override": (lambda: over.lookup(b"192.0.2.77"), FOUND),
    "construct-binding-error": (raises(TypeError, lambda: RouteOwl(v4, v6, x=1)), TypeError),
    "construct-type-error": (raises(TypeError, lambda: RouteOwl(v4, b"v6")), TypeError),
    "construct-none": (raises(AttributeError, lambda: RouteOwl(v4, None)), AttributeError),
    "construct-encoding-error": (raises(UnicodeEncodeError, lambda: RouteOwl(v4, "\ud800")), UnicodeEncodeError),
    "construct-header-line": (raises(ValueError, lambda: RouteOwl(header, v6)), ValueError),
    "construct-bad-last-line": (raises(ValueError, lambda: RouteOwl(bad_end, v6)), ValueError),
    "construct-bad-ipv6-file": (raises(ValueError, lambda: RouteOwl(v4, bad_v6)), ValueError),
    "construct-short-line": (raises(ValueError, lambda: RouteOwl(short, v6)), ValueError),
    "construct-success": (lambda: type(RouteOwl(v4, v6)), RouteOwl),
}
fn, expected = FORMS[form]

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]

libc = ctypes.CDLL(None)
mallinfo2 = getattr(libc, "mallinfo2", None)
if mallinfo2 is not None:
    mallinfo2.restype = MallInfo2

def native_heap():
    if mallinfo2 is None:
        return 0
    info = mallinfo2()
    return info.uordblks + info.hblkhd

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

with open("/proc/self/maps") as f:
    sanitized = "asan" in f.read()
pymalloc = sys.getallocatedblocks() > 0
if not pymalloc:
    tracemalloc.start()

def python_memory():
    return sys.getallocatedblocks() if pymalloc else tracemalloc.get_traced_memory()[0]

outcome = fn()
assert outcome == expected, (form, outcome, expected)
for _ in range(2000):
    fn()
gc.collect()
before = (python_memory(), len(gc.get_objects()), native_heap(), rss())
for _ in range(repeat):
    fn()
gc.collect()
after = (python_memory(), len(gc.get_objects()), native_heap(), rss())
json.dump({"pymalloc": pymalloc, "sanitized": sanitized,
           "growth": [a - b for a, b in zip(after, before)]}, out)
out.close()
"""

LOOKUP_FORMS = [
    "found",
    "found-bytearray-keyword",
    "found-nul-tail",
    "not-found",
    "unparsable",
    "lookup-type-error",
    "lookup-binding-error",
    "subclass",
    "subclass-override",
]
CONSTRUCT_FORMS = [
    "construct-binding-error",
    "construct-type-error",
    "construct-none",
    "construct-encoding-error",
    "construct-header-line",
    "construct-bad-last-line",
    "construct-bad-ipv6-file",
    "construct-short-line",
    "construct-success",
]
# Forms that read dataset files run fewer times: each call loads a file, and one leak per load is large.
REPEAT = 100_000
LOADING_REPEAT = 20_000
LOADING_FORMS = {"construct-header-line", "construct-bad-last-line", "construct-bad-ipv6-file",
                 "construct-short-line", "construct-success"}


@pytest.fixture
def datasets(write_file, sample):
    v4, v6 = sample
    good = [tsv_line(f"192.0.2.{i * 16}", f"192.0.2.{i * 16 + 15}", desc=f"RANGE-{i}-LONG-ENOUGH-TO-LIVE-ON-THE-HEAP")
            for i in range(8)]
    return [
        v4,
        v6,
        write_file("header.tsv", [b"start\tend\tasn\tcc\tdescription\n", *good]),
        write_file("bad-end.tsv", [*good, b"192.0.2.128\tnot-an-end\t64496\tZZ\tLAST\n"]),
        write_file("bad-v6.tsv", [tsv_line("2001:db8::", "2001:db8::ffff"),
                                  b"2001:db8:1::\t2001:db8:1::ffff\t64496\n"]),
        write_file("short.tsv", [*good, b"192.0.2.128\t192.0.2.255\t64496\n"]),
    ]


@pytest.mark.parametrize("form", LOOKUP_FORMS + CONSTRUCT_FORMS)
def test_repeated_form_keeps_memory_flat(form, datasets):
    repeat = LOADING_REPEAT if form in LOADING_FORMS else REPEAT
    out = run_child(CHILD, form, *datasets, str(repeat))
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    report = json.loads(out.stdout)
    python, objects, heap, rss = report["growth"]

    # A leak of one object per call would grow by `repeat`; allow a little for caches filled on the way.
    if report["pymalloc"]:
        assert python < 200, f"{python} pymalloc blocks more after {repeat} calls"
    else:
        assert python < 16 * 1024, f"{python} traced bytes more after {repeat} calls"
    assert objects < 50, f"{objects} tracked objects more after {repeat} calls"
    # ASan keeps freed memory in quarantine and serves malloc itself: the heap figures mean nothing there.
    if not report["sanitized"]:
        assert heap < 64 * 1024, f"native heap grew by {heap} bytes after {repeat} calls"
        assert rss < 2 * 1024 * 1024, f"RSS grew by {rss} bytes after {repeat} calls"
