"""Importing zevrin_routeowl.routeowl: registry entries, other names, sub-interpreters, module and class shape."""

from __future__ import annotations

import builtins
import gc
import os
import shutil
import struct
import subprocess
import sys
import types
import weakref

import pytest

import zevrin_routeowl
from zevrin_routeowl import routeowl
from zevrin_routeowl.routeowl import RouteOwl

from conftest import in_child

TYPE_NAME = "zevrin_routeowl.routeowl.RouteOwl"
MODULE_DIR = os.path.dirname(routeowl.__file__)

Py_TPFLAGS_IMMUTABLETYPE = 1 << 8
Py_TPFLAGS_HEAPTYPE = 1 << 9
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


def reimport_after_removal():
    import importlib
    import sys

    import zevrin_routeowl.routeowl as first
    cls, test = first.RouteOwl, first.__test__
    del sys.modules["zevrin_routeowl.routeowl"]
    again = importlib.import_module("zevrin_routeowl.routeowl")
    return again is first, again.RouteOwl is cls, again.__test__ is test


def import_other_name_first(module_dir):
    import sys

    sys.path.insert(0, module_dir)
    import routeowl
    entered = sys.modules.get("zevrin_routeowl.routeowl") is routeowl
    import zevrin_routeowl.routeowl as qualified
    return (routeowl.__name__, entered, qualified is routeowl, sys.modules["routeowl"] is routeowl,
            qualified.RouteOwl is routeowl.RouteOwl)


def import_other_name_over_existing_entry(module_dir):
    import sys
    import types

    placeholder = types.ModuleType("placeholder")
    sys.modules["zevrin_routeowl.routeowl"] = placeholder
    sys.path.insert(0, module_dir)
    import routeowl
    return sys.modules["zevrin_routeowl.routeowl"] is placeholder, routeowl.RouteOwl.__name__


def load_other_name_after_import():
    import importlib.util
    import sys

    import zevrin_routeowl.routeowl as first
    spec = importlib.util.spec_from_file_location("routeowl", first.__file__)
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    return other is first, sys.modules["zevrin_routeowl.routeowl"] is first


def import_in_sub_interpreter():
    import _interpreters

    import zevrin_routeowl.routeowl
    interp = _interpreters.create(_interpreters.new_config("legacy"))
    try:
        failure = _interpreters.run_string(interp, "import zevrin_routeowl.routeowl")
    finally:
        _interpreters.destroy(interp)
    return failure.type.__name__, failure.msg, zevrin_routeowl.routeowl.RouteOwl.__name__


def import_without_builtin(name):
    import builtins
    import sys

    saved = getattr(builtins, name)
    delattr(builtins, name)
    error = None
    try:
        import zevrin_routeowl.routeowl
    except NameError as e:
        error = f"{type(e).__name__} {e}"
    finally:
        setattr(builtins, name, saved)
    imported = "zevrin_routeowl.routeowl" in sys.modules
    from zevrin_routeowl.routeowl import RouteOwl
    return error, imported, RouteOwl.__name__


def import_other_name_without_builtin(module_dir):
    import builtins
    import sys

    sys.path.insert(0, module_dir)
    saved = builtins.IndexError
    del builtins.IndexError
    try:
        import routeowl
    except NameError:
        pass
    finally:
        builtins.IndexError = saved
    from zevrin_routeowl.routeowl import RouteOwl
    return RouteOwl.__name__


class TestImport:
    def test_sys_modules_entry(self):
        assert sys.modules["zevrin_routeowl.routeowl"] is routeowl
        assert zevrin_routeowl.RouteOwl is RouteOwl

    def test_reimport_after_removal_gives_same_module_and_class(self):
        assert in_child(reimport_after_removal).result == (True, True, True)

    def test_other_name_first_enters_both_names(self):
        assert in_child(import_other_name_first, MODULE_DIR).result == ("routeowl", True, True, True, True)

    def test_other_name_keeps_existing_entry(self):
        assert in_child(import_other_name_over_existing_entry, MODULE_DIR).result == (True, "RouteOwl")

    def test_other_name_after_import_is_the_same_module(self):
        assert in_child(load_other_name_after_import).result == (True, True)

    def test_sub_interpreter_refused(self):
        assert in_child(import_in_sub_interpreter).result == (
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one interpreter per process.",
            "RouteOwl",
        )

    @pytest.mark.parametrize("name", ["IndexError", "RuntimeError", "TypeError"])
    def test_missing_builtin_fails_then_retry_succeeds(self, name):
        assert in_child(import_without_builtin, name).result == (
            f"NameError name '{name}' is not defined", False, "RouteOwl"
        )

    def test_missing_builtin_under_other_name_then_retry_succeeds(self):
        assert in_child(import_other_name_without_builtin, MODULE_DIR).result == "RouteOwl"


class TestModuleAttributes:
    def test_spec_attributes(self):
        spec = routeowl.__spec__
        assert routeowl.__name__ == "zevrin_routeowl.routeowl"
        assert routeowl.__loader__ is spec.loader
        assert routeowl.__file__ == spec.origin
        assert routeowl.__package__ == spec.parent == "zevrin_routeowl"
        assert not hasattr(routeowl, "__path__")

    def test_module_sets_only_its_own_attributes(self):
        assert routeowl.__doc__ is None
        assert routeowl.__builtins__ is builtins
        assert type(routeowl.__test__) is dict and routeowl.__test__ == {}
        assert [name for name in vars(routeowl) if not name.startswith("__")] == ["RouteOwl"]

    def test_no_functions(self):
        assert not [v for v in vars(routeowl).values() if isinstance(v, types.BuiltinFunctionType)]

    @pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
    def test_only_export_is_the_init_symbol(self):
        out = subprocess.run(["nm", "-D", "--defined-only", routeowl.__file__], capture_output=True, check=True)
        symbols = [line.split()[-1] for line in out.stdout.decode().splitlines() if line.strip()]
        assert symbols == ["PyInit_routeowl"]

    @pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf from binutils")
    def test_a_gcc_build_loads_no_shared_cxx_runtime(self):
        def readelf(*args: str) -> str:
            out = subprocess.run(["readelf", *args, routeowl.__file__], capture_output=True, check=True)
            return out.stdout.decode()

        if "clang" in readelf("-p", ".comment"):
            pytest.skip("built with clang, which keeps the shared C++ runtime")
        needed = [line.split("[")[-1].rstrip("]") for line in readelf("-d").splitlines() if "(NEEDED)" in line]
        assert needed and not [name for name in needed if name.startswith(("libstdc++", "libgcc_s"))], needed


class TestClassShape:
    def test_names(self):
        assert (RouteOwl.__module__, RouteOwl.__name__, RouteOwl.__qualname__) == (
            "zevrin_routeowl.routeowl",
            "RouteOwl",
            "RouteOwl",
        )
        assert RouteOwl.__doc__ is None
        assert RouteOwl.__bases__ == (object,)

    def test_static_immutable_subclassable_not_collected(self, owl):
        flags = RouteOwl.__flags__
        assert flags & Py_TPFLAGS_IMMUTABLETYPE
        assert flags & Py_TPFLAGS_BASETYPE
        assert not flags & Py_TPFLAGS_HEAPTYPE
        assert not flags & Py_TPFLAGS_HAVE_GC
        assert not gc.is_tracked(owl)

    def test_instance_record_is_header_and_one_pointer(self):
        assert RouteOwl.__basicsize__ == object.__basicsize__ + struct.calcsize("P")
        assert RouteOwl.__itemsize__ == 0
        assert RouteOwl.__dictoffset__ == 0
        assert RouteOwl.__weakrefoffset__ == 0

    def test_class_dictionary(self):
        # The specified names, then the loading and bulk methods and the package's private helpers.
        assert sorted(vars(RouteOwl)) == ["__doc__", "__new__", "__reduce__", "__setstate__", "_current", "_load",
                                          "_tsv", "loaded", "lookup", "lookup_arrow", "lookup_many", "ranges"]
        for name in ("__init__", "__repr__", "__hash__", "__eq__", "__reduce_ex__"):
            assert getattr(RouteOwl, name) is getattr(object, name), name

    def test_methods(self):
        assert RouteOwl.lookup.__qualname__ == "RouteOwl.lookup"
        assert RouteOwl.lookup.__doc__ is None
        assert RouteOwl.__reduce__.__qualname__ == "RouteOwl.__reduce__"
        assert RouteOwl.__setstate__.__qualname__ == "RouteOwl.__setstate__"

    @pytest.mark.parametrize(
        ("change", "exception", "message"),
        [
            (lambda: setattr(RouteOwl, "x", 1), TypeError, f"cannot set 'x' attribute of immutable type '{TYPE_NAME}'"),
            (lambda: setattr(RouteOwl, "lookup", None), TypeError,
             f"cannot set 'lookup' attribute of immutable type '{TYPE_NAME}'"),
            (lambda: delattr(RouteOwl, "lookup"), TypeError,
             f"cannot set 'lookup' attribute of immutable type '{TYPE_NAME}'"),
        ],
        ids=["set-new", "replace-method", "delete-method"],
    )
    def test_class_is_immutable(self, change, exception, message):
        with pytest.raises(exception) as info:
            change()
        assert str(info.value) == message
        assert RouteOwl.lookup.__qualname__ == "RouteOwl.lookup"

    def test_instance_has_no_dict(self, owl):
        with pytest.raises(AttributeError) as info:
            owl.x = 1
        assert str(info.value) == (
            f"'{TYPE_NAME}' object has no attribute 'x' and no __dict__ for setting new attributes"
        )
        assert not hasattr(owl, "__dict__")

    def test_no_weak_references(self, owl):
        with pytest.raises(TypeError) as info:
            weakref.ref(owl)
        assert str(info.value) == f"cannot create weak reference to '{TYPE_NAME}' object"
