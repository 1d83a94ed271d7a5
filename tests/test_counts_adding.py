"""Adding records: add_count, append, extend and the native c_add."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import MEMBERS, MEMBER_IDS, Native, cls_of, raises_exact, unraisable  # noqa: F401


def raw(v):
    """Records as stored, without compacting."""
    return list(getattr(nubrel, f"I{type(v).__name__}_iter")(v))


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_add_count_default_item_and_no_merging(name, n, letter):
    v = cls_of(name)()
    ids = tuple(range(3, 3 + n))
    assert v.add_count(*ids) is None
    v.add_count(*ids)
    one = 1 if letter == "I" else 1.0
    assert raw(v) == [ids + (one,), ids + (one,)]
    assert type(raw(v)[0][-1]) is type(one)
    assert v.get_size() == 1 and list(v) == [ids + (2 * one,)]


def test_add_count_keywords():
    v = nubrel.VecD3()
    v.add_count(k2=3, k0=1, k1=2, item=0.5)
    v.add_count(4, 5, k2=6)
    assert raw(v) == [(1, 2, 3, 0.5), (4, 5, 6, 1.0)]


@pytest.mark.parametrize("name, item, stored", [
    ("VecI2", 2.9, 2), ("VecI2", -2.9, -2), ("VecI2", -2**31, -2**31), ("VecI2", True, 1),
    ("VecI2", 2**31 - 1, 2**31 - 1),
    ("VecF2", 0.1, float(np.float32(0.1))), ("VecF2", 1e39, float("inf")), ("VecF2", -1e39, float("-inf")),
    ("VecF2", 3, 3.0), ("VecD2", 0.1, 0.1), ("VecD2", 2**60, float(2**60)),
])
def test_item_conversion(name, item, stored):
    v = cls_of(name)()
    v.add_count(1, 2, item)
    assert raw(v) == [(1, 2, stored)]


@pytest.mark.parametrize("name, item, exc, text", [
    ("VecI2", 2**31, OverflowError, "value too large to convert to int"),
    ("VecI2", -2**31 - 1, OverflowError, "value too large to convert to int"),
    ("VecI2", 2**64, OverflowError, None),
    ("VecI2", "3", TypeError, "an integer is required"),
    ("VecF2", "3", TypeError, None),
    ("VecD2", "x", TypeError, None),
])
def test_item_conversion_errors(name, item, exc, text):
    v = cls_of(name)()
    e = raises_exact(exc, text, v.add_count, 1, 2, item, tb_name=f"pallum.nubrel.{name}.add_count")
    if text is None and exc is OverflowError:
        assert str(e) != "value too large to convert to int"
    assert raw(v) == []


@pytest.mark.parametrize("bad_id, exc, text", [
    (-1, OverflowError, "can't convert negative value to coordinate_t"),
    (2**32, OverflowError, "value too large to convert to coordinate_t"),
    (2**64 - 1, OverflowError, "value too large to convert to coordinate_t"),
    (2**64, OverflowError, None),
    ("a", TypeError, "an integer is required"),
])
@pytest.mark.parametrize("position", [0, 1])
def test_id_conversion_errors(bad_id, exc, text, position):
    v = nubrel.VecI2()
    ids = [1, 2]
    ids[position] = bad_id
    e = raises_exact(exc, text, v.add_count, *ids, tb_name="pallum.nubrel.VecI2.add_count")
    if bad_id == 2**64:
        assert "coordinate_t" not in str(e)
    assert raw(v) == []


def test_id_extremes_and_float_ids():
    v = nubrel.VecI2()
    v.add_count(4294967295, 3.7)
    assert raw(v) == [(-1, 3, 1)]
    assert v.get_count(4294967295, 3) == 1


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "add_count() takes at least 2 positional arguments (0 given)"),
    ((1,), {}, "add_count() takes at least 2 positional arguments (1 given)"),
    ((1, 2, 3, 4), {}, "add_count() takes at most 3 positional arguments (4 given)"),
    ((1, 2), {"k3": 1}, "add_count() got an unexpected keyword argument 'k3'"),
    ((1, 2), {"k0": 1}, "add_count() got multiple values for keyword argument 'k0'"),
])
def test_add_count_argument_errors(args, kwargs, text):
    v = nubrel.VecI2()
    raises_exact(TypeError, text, v.add_count, *args, **kwargs, tb_name="pallum.nubrel.VecI2.add_count")


@pytest.mark.parametrize("name, value, text", [
    ("VecI2", (1, 2), "need more than 2 values to unpack"),
    ("VecI2", [1, 2, 3, 4], "too many values to unpack (expected 3)"),
    ("VecI2", (), "need more than 0 values to unpack"),
    ("VecI1", [5], "need more than 1 value to unpack"),
    ("VecI2", iter([1, 2]), "need more than 2 values to unpack"),
    ("VecI2", iter([1, 2, 3, 4]), "too many values to unpack (expected 3)"),
    ("VecD3", (1, 2, 3, 4, 5), "too many values to unpack (expected 4)"),
])
def test_append_unpacking_errors(name, value, text):
    v = cls_of(name)()
    raises_exact(ValueError, text, v.append, value, tb_name=f"pallum.nubrel.{name}.append")
    assert raw(v) == []


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("value", [(1, 2, 3), [1, 2, 3], iter([1, 2, 3]), range(1, 4), TupleSub((1, 2, 3)),
                                   np.array([1, 2, 3])])
def test_append_accepts_sequences_and_iterables(value):
    v = nubrel.VecI2()
    assert v.append(value) is None
    assert raw(v) == [(1, 2, 3)]


def test_append_errors_from_the_value():
    v = nubrel.VecI2()
    raises_exact(TypeError, None, v.append, 5, tb_name="pallum.nubrel.VecI2.append")
    raises_exact(TypeError, None, v.append)
    raises_exact(TypeError, None, v.append, (1, 2, 3), (1, 2, 3))
    raises_exact(TypeError, None, v.append, values=(1, 2, 3))

    def gen():
        yield 1
        raise KeyError("inner")

    raises_exact(KeyError, "'inner'", v.append, gen())
    raises_exact(OverflowError, "can't convert negative value to coordinate_t", v.append, (1, -2, 3))
    raises_exact(TypeError, "an integer is required", v.append, (1, 2, "3"))
    assert raw(v) == []


def test_extend_stops_at_the_first_bad_record():
    v = nubrel.VecI2()
    v.__init__()
    raises_exact(ValueError, "need more than 2 values to unpack", v.extend, [(1, 2, 3), [4, 5, 6], (7, 8)],
                 tb_name="pallum.nubrel.VecI2.extend")
    assert raw(v) == [(1, 2, 3), (4, 5, 6)]
    assert list(v) == [(1, 2, 3), (4, 5, 6)]


def test_extend_walks_iterables_lazily():
    fetched = []

    def gen():
        for i in range(3):
            fetched.append(i)
            yield (i, i + 1, i * 10)
        raise RuntimeError("late")

    v = nubrel.VecI2()
    raises_exact(RuntimeError, "late", v.extend, gen())
    assert raw(v) == [(0, 1, 0), (1, 2, 10), (2, 3, 20)] and fetched == [0, 1, 2]

    w = nubrel.VecI2()
    w.extend(([1, 2, 3], (4, 5, 6)))
    w.extend(iter([(7, 8, 9)]))
    w.extend(v)
    assert raw(w) == [(1, 2, 3), (4, 5, 6), (7, 8, 9), (0, 1, 0), (1, 2, 10), (2, 3, 20)]
    raises_exact(TypeError, None, w.extend, 5, tb_name="pallum.nubrel.VecI2.extend")


def test_extend_with_nothing_keeps_the_flag():
    v = nubrel.VecI1()
    for i in (3, 1):
        v.add_count(i)
    v.__init__()  # marked compact without sorting
    v.extend([])
    v.extend(iter(()))
    assert list(v) == [(3, 1), (1, 1)]


def test_extend_with_a_list_that_grows_while_walked():
    class Grow:
        def __init__(self, lst):
            self.lst = lst

        def __index__(self):
            if len(self.lst) < 4:
                self.lst.append((9, 9, 9))
            return 1

        __int__ = __index__

    lst = []
    lst.append((Grow(lst), 0, 1))
    v = nubrel.VecI2()
    v.extend(lst)
    assert raw(v) == [(1, 0, 1), (9, 9, 9)]


@pytest.mark.parametrize("make_arg", [lambda v: v, lambda v: iter(v), lambda v: v.item_iter()])
def test_extend_with_itself_ends(make_arg):
    v = nubrel.VecI2()
    v.extend([(2, 1, 5), (0, 0, 1), (2, 1, 1)])
    v.extend(make_arg(v))
    assert v.get_size(False) == 4
    assert list(v) == [(0, 0, 2), (2, 1, 12)]


def test_extend_with_a_partly_used_own_iterator():
    v = nubrel.VecI1()
    v.extend([(1, 1), (2, 1), (3, 1)])
    it = iter(v)
    next(it)
    v.extend(it)
    assert list(v) == [(1, 1), (2, 2), (3, 2)]
    assert list(it) == []  # the snapshot used it up


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_native_c_add(name, n, letter):
    nat = Native(name)
    v = cls_of(name)()
    ids = tuple(range(7, 7 + n))
    nat.c_add(v, *ids, 5)
    nat.c_add(v, *ids, 2)
    assert raw(v) == [ids + (5,), ids + (2,)]
    assert list(v) == [ids + (7,)]


@pytest.mark.skipif(os.environ.get("PALLUM_SANITIZE") is not None, reason="address-space limit breaks ASan")
def test_failed_growth_is_reported_not_raised():
    code = textwrap.dedent("""
        import ctypes, resource, sys
        import pallum.nubrel as nubrel
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.object, type(u.exc_value).__name__))
        v = nubrel.VecD3()
        for i in range(1 << 16):
            v.add_count(i, 0, 0)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (usage + (64 << 20), hard))
        results = set()
        while not seen:
            results.add(v.add_count(1, 2, 3, 4.0))
        before = v.get_size(False)
        results.add(v.append((1, 2, 3, 4.0)))
        v.extend([(1, 2, 3, 4.0)] * 2)
        v.__init__()  # flag set, storage still full: the failed append keeps the flag
        v.add_count(1, 2, 3)
        flag = ctypes.c_int.from_address(id(v) + 6 * ctypes.sizeof(ctypes.c_void_p)).value
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(results, seen[0], len(seen), v.get_size(False) == before, flag)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["{None}", "('pallum.nubrel.VecD3.c_add',", "'MemoryError')", "5", "True", "1"]
