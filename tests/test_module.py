"""Start-up of pallum.nubrel: module attributes, imports, size checks and the
failure path."""
import sys

import pytest

import pallum.nubrel as nubrel
from helpers import run_python


def test_module_attributes():
    assert nubrel.__test__ == {}
    import builtins, mmap, numpy
    assert nubrel.__builtins__ is builtins
    assert nubrel.mmap is mmap and nubrel.numpy is numpy and nubrel.sys is sys
    assert nubrel.__name__ == "pallum.nubrel"
    assert sys.modules["pallum.nubrel"] is nubrel
    for name in ["emptyvec_I", "emptyvec_F", "emptyvec_D"]:
        assert not hasattr(nubrel, name)


def test_package_local_module_preferred():
    rc, out, err = run_python("""
        import sys, types
        fake = types.ModuleType("pallum.mmap")
        sys.modules["pallum.mmap"] = fake
        import pallum.nubrel
        print(pallum.nubrel.mmap is fake)
    """)
    assert rc == 0, err
    assert out.strip() == "True"


@pytest.mark.parametrize("replacement, exc_text", [
    ("class Small: pass\nnumpy.ndarray = Small",
     "ValueError: numpy.ndarray has the wrong size, try recompiling. Expected {small}, got {built}"),
    ("numpy.ndarray = 5", "TypeError: numpy.ndarray is not a type object"),
])
def test_size_check_failures(replacement, exc_text):
    import numpy
    rc, out, err = run_python(f"""
        import numpy, traceback
        {replacement.splitlines()[0]}
        {replacement.splitlines()[1] if len(replacement.splitlines()) > 1 else ''}
        try:
            import pallum.nubrel
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
            print([f.name for f in traceback.extract_tb(e.__traceback__)])
            print("Small" in dir() and Small.__basicsize__)
    """)
    assert rc == 0, err
    lines = out.splitlines()
    small = lines[2]
    assert lines[0] == exc_text.format(small=small, built=numpy.ndarray.__basicsize__)
    assert "init pallum.nubrel" in lines[1]


def test_failed_start_up_leaves_no_half_built_module():
    rc, out, err = run_python("""
        import sys, numpy
        real = numpy.ndarray
        class Small: pass
        numpy.ndarray = Small
        try:
            import pallum.nubrel
        except ValueError:
            pass
        print("pallum.nubrel" in sys.modules)
        numpy.ndarray = real
        import pallum.nubrel as n
        print(n.numpy is numpy, n.__test__ == {})
        m = n.CSRMatrixD([n.SparseVectorD([]), n.SparseVectorD([(1, 2.0)])])
        print(type(m[0]).__name__, len(m[0]), len(m.transform_l1()))
    """)
    assert rc == 0, err
    assert out.splitlines() == ["False", "True True", "SparseVectorD 0 2"]


def test_larger_size_only_warns():
    import numpy
    rc, out, err = run_python("""
        import warnings, numpy
        class Big(numpy.ndarray):
            __slots__ = ("a", "b")
        real = numpy.ndarray
        numpy.ndarray = Big
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            import pallum.nubrel
        print([str(x.message) for x in w if x.category is RuntimeWarning])
        print(Big.__basicsize__)
    """)
    assert rc == 0, err
    msgs, big = out.splitlines()
    expected = ("numpy.ndarray size changed, may indicate binary incompatibility. "
                f"Expected {big}, got {numpy.ndarray.__basicsize__}")
    assert expected in msgs


def test_size_warning_as_error_fails_import():
    rc, out, err = run_python("""
        import warnings, numpy
        class Big(numpy.ndarray):
            __slots__ = ("a", "b")
        numpy.ndarray = Big
        warnings.simplefilter("error")
        try:
            import pallum.nubrel
        except RuntimeWarning as e:
            print("RuntimeWarning", "size changed" in str(e))
    """)
    assert rc == 0, err
    assert out.strip() == "RuntimeWarning True"


# The module's types in registration order (families not yet part of the
# module are absent; the order among those present is kept).
TYPE_ORDER = [
    "CSRMatrixD", "CSRMatrixI", "SparseVectorI", "VecI1", "VecI2", "VecI3", "SparseVectorsI",
    "CSRMatrixF", "SparseVectorF", "VecF1", "VecF2", "VecF3", "SparseVectorsF",
    "SparseVectorD", "VecD1", "VecD2", "VecD3", "SparseVectorsD", "VecV1", "VecV2", "VecV3",
    "CSRMatrixI_item_iter", "CSRMatrixF_item_iter", "CSRMatrixD_item_iter",
]
ITERS_AND_LARGE = [name for t in "IFDV" for n in (1, 2, 3)
                   for name in (f"IVec{t}{n}_iter", f"LargeVec{t}{n}")]
TABLE_TYPES = {"CSRMatrixD", "CSRMatrixI", "CSRMatrixF", "SparseVectorI", "SparseVectorF", "SparseVectorD",
               "SparseVectorsI", "SparseVectorsF", "SparseVectorsD", "LargeVecI2", "LargeVecF2", "LargeVecD2",
               *[f"Vec{t}{n}" for t in "IFDV" for n in (1, 2, 3)]}


def test_types_registered_in_order_with_capsules():
    expected = [name for name in TYPE_ORDER + ITERS_AND_LARGE if hasattr(nubrel, name)]
    present = [name for name, value in vars(nubrel).items() if isinstance(value, type)]
    assert present == expected
    assert {"CSRMatrixD", "SparseVectorD", "VecI2", "CSRMatrixI_item_iter", "IVecD3_iter"} <= set(present)
    for name in present:
        cls = getattr(nubrel, name)
        assert cls.__name__ == name and cls.__module__ == "pallum.nubrel"
        assert cls.__flags__ & (1 << 10), name          # subclassable
        assert ("__pallum_methods__" in cls.__dict__) == (name in TABLE_TYPES), name
    assert nubrel.CSRMatrixD.__qualname__ == "CSRMatrixD"
    assert repr(nubrel.CSRMatrixD) == "<class 'pallum.nubrel.CSRMatrixD'>"


def test_empty_rows_share_one_vector_per_value_type():
    for code in "IFD":
        vec = getattr(nubrel, "SparseVector" + code)
        mat = getattr(nubrel, "CSRMatrix" + code)
        a = mat([vec([]), vec([(1, 1)])])
        b = mat([vec([])])
        assert a[0] is b[0] and len(a[0]) == 0 and type(a[0]) is vec


def test_version_mismatch_only_warns():
    rc, out, err = run_python("""
        import sys, warnings
        built = "%d.%d" % sys.version_info[:2]
        sys.version = "2.7.18 (default) [GCC]"
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            import pallum.nubrel
        print(built)
        print([str(x.message) for x in w if x.category is RuntimeWarning])
    """)
    assert rc == 0, err
    built, msgs = out.splitlines()
    assert msgs == str([f"compiletime version {built} of module 'pallum.nubrel' does not match runtime version 2.7"])


def test_version_warning_as_error_fails_import_without_entry():
    rc, out, err = run_python("""
        import sys, traceback, warnings
        sys.version = "2.7.18 (default) [GCC]"
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import pallum.nubrel
        except RuntimeWarning as e:
            print("compiletime version" in str(e))
            print([f.name for f in traceback.extract_tb(e.__traceback__)])
        print("pallum.nubrel" in sys.modules)
    """)
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[0] == "True"
    assert "init pallum.nubrel" not in lines[1]
    assert lines[2] == "False"


def test_matching_version_gives_no_warning():
    rc, out, err = run_python("""
        import warnings
        warnings.simplefilter("error")
        import pallum.nubrel
        print("ok")
    """)
    assert rc == 0, err
    assert out.strip() == "ok"


@pytest.mark.parametrize("name", ["IndexError", "enumerate", "id", "print"])
def test_missing_builtin_fails_import(name):
    rc, out, err = run_python(f"""
        import builtins, sys, traceback
        kept = builtins.{name}
        del builtins.{name}
        try:
            import pallum.nubrel
        except NameError as e:
            builtins.{name} = kept
            print(str(e))
            print([f.name for f in traceback.extract_tb(e.__traceback__)][-1])
        builtins.{name} = kept
        print("pallum.nubrel" in sys.modules)
    """)
    assert rc == 0, err
    assert out.splitlines() == [f"name '{name}' is not defined", "init pallum.nubrel", "False"]
