"""Each result form of lookup and construction, repeated 100,000 times, leaves no objects or memory behind."""

from __future__ import annotations

import pytest

from conftest import in_child, tsv_line


def repeat_form(form, v4, v6, header, bad_end, bad_v6, short, repeat):
    """In a child: one form, its outcome checked in a warm-up, then repeated; returns what grew meanwhile.

    Python memory is counted in pymalloc blocks, or in bytes traced by tracemalloc when pymalloc is off (as
    under the sanitizer run); the native heap through glibc's mallinfo2.
    """
    import ctypes
    import gc
    import os
    import sys
    import tracemalloc

    import zevrin_routeowl
    from zevrin_routeowl import RouteOwl, report_to

    class Sub(RouteOwl):
        pass

    class Over(RouteOwl):
        def lookup(self, ip):
            return super().lookup(ip)

    def raises(exc, fn):
        def run():
            try:
                fn()
            except exc:
                return exc
            return None
        return run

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

    batch = [b"192.0.2.77", bytearray(b"192.0.2.77"), "8.8.8.8"] * 2 + ["é", b"no address"]

    def arrow(texts):
        import pyarrow
        return pyarrow.array([bytes(t) if not isinstance(t, str) else t.encode() for t in texts], pyarrow.binary())

    def arrow_chunked(texts):
        import pyarrow
        return pyarrow.chunked_array([arrow(texts[:2]), arrow(texts[2:])])

    # Successful constructions print the load report: nowhere, here.
    with report_to(None):
        owl = RouteOwl(v4, v6)
        sub = Sub(v4, v6)
        over = Over(v4, v6)

        found = (b"64498", "EXAMPLE-CHARLIE Société Réseau Exemple".encode())
        forms = {
            "found": (lambda: owl.lookup(b"192.0.2.77"), found),
            "found-bytearray-keyword": (lambda: owl.lookup(ip=bytearray(b"192.0.2.77")), found),
            "found-ipv6-bytearray-keyword": (lambda: owl.lookup(ip=bytearray(b"2001:db8:1::1")),
                                             (b"64508", "EXAMPLE-MIKE Zürich Beispielnetz".encode())),
            "found-nul-tail": (lambda: owl.lookup(b"192.0.2.77\0tail"), found),
            "not-found": (lambda: owl.lookup(b"8.8.8.8"), (None, zevrin_routeowl.NOT_FOUND)),
            "unparsable": (lambda: owl.lookup(b"not an address")[1].startswith(zevrin_routeowl.ERROR_PREFIX), True),
            "lookup-type-error": (raises(TypeError, lambda: owl.lookup("192.0.2.77")), TypeError),
            "lookup-binding-error": (raises(TypeError, lambda: owl.lookup(b"192.0.2.77", ip=b"x")), TypeError),
            "lookup-unexpected-keyword": (raises(TypeError, lambda: owl.lookup(b"192.0.2.77", addr=1)), TypeError),
            "subclass": (lambda: sub.lookup(b"192.0.2.77"), found),
            "subclass-override": (lambda: over.lookup(b"192.0.2.77"), found),
            "lookup-many": (lambda: owl.lookup_many(batch), [found, found, (None, zevrin_routeowl.NOT_FOUND)] * 2
                            + [owl.lookup(b"")] * 2),
            "lookup-many-type-error": (raises(TypeError, lambda: owl.lookup_many([b"192.0.2.77", 1])), TypeError),
            "lookup-arrow": (lambda: owl.lookup_arrow(arrow(batch[:6])).num_rows, 6),
            "lookup-arrow-chunked": (lambda: owl.lookup_arrow(arrow_chunked(batch[:6])).num_rows, 6),
            "lookup-arrow-type-error": (raises(TypeError, lambda: owl.lookup_arrow(batch)), TypeError),
            "ranges": (lambda: owl.ranges().num_rows, 19),
            "tsv": (lambda: owl._tsv([b"192.0.2.77", b"8.8.8.8", b"no", b"1.2.3.4\0"])[1], True),
            "construct-binding-error": (raises(TypeError, lambda: RouteOwl(v4, v6, x=1)), TypeError),
            "construct-type-error": (raises(TypeError, lambda: RouteOwl(v4, b"v6")), TypeError),
            "construct-none": (raises(AttributeError, lambda: RouteOwl(v4, None)), AttributeError),
            "construct-encoding-error": (raises(UnicodeEncodeError, lambda: RouteOwl(v4, "\ud800")),
                                         UnicodeEncodeError),
            "construct-header-line": (raises(ValueError, lambda: RouteOwl(header, v6)), ValueError),
            "construct-bad-last-line": (raises(ValueError, lambda: RouteOwl(bad_end, v6)), ValueError),
            "construct-bad-ipv6-file": (raises(ValueError, lambda: RouteOwl(v4, bad_v6)), ValueError),
            "construct-short-line": (raises(ValueError, lambda: RouteOwl(short, v6)), ValueError),
            "construct-success": (lambda: type(RouteOwl(v4, v6)), RouteOwl),
        }
        fn, expected = forms[form]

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
    return {"pymalloc": pymalloc, "sanitized": sanitized, "growth": [a - b for a, b in zip(after, before)]}


LOOKUP_FORMS = [
    "found",
    "found-bytearray-keyword",
    "found-ipv6-bytearray-keyword",
    "found-nul-tail",
    "not-found",
    "unparsable",
    "lookup-type-error",
    "lookup-binding-error",
    "lookup-unexpected-keyword",
    "subclass",
    "subclass-override",
    "lookup-many",
    "lookup-many-type-error",
    "lookup-arrow",
    "lookup-arrow-chunked",
    "lookup-arrow-type-error",
    "ranges",
    "tsv",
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
ARROW_FORMS = {"lookup-arrow", "lookup-arrow-chunked", "ranges"}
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
    repeat = LOADING_REPEAT if form in LOADING_FORMS | ARROW_FORMS else REPEAT
    report = in_child(repeat_form, form, *datasets, repeat).result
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
