"""Set vectors VecV1 .. VecV3: the object, compaction and the queries
(get_count, get_maxcol, get_type_counts, remap, union, to_array), from
Python and through the native method table, against a Python set."""
import ctypes
import gc
import io
import inspect
import pickle

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import check_refcounts
from counts_helpers import CountVecFields, raises_exact, table_address, unraisable, vec_fields  # noqa: F401
from sets_helpers import SETS, SET_IDS, SetNative, cls_of, encode, filled, model_items, random_keys, raw_records


# ---------------------------------------------------------------------------
# The object

@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_family_member(name, n):
    cls = cls_of(name)
    assert cls.__module__ == "pallum.nubrel" and cls.__doc__ == "mutable sparse int matrix based on item vector"
    assert "__pallum_methods__" in cls.__dict__
    assert cls.__basicsize__ == ctypes.sizeof(CountVecFields)  # the layout pallum.learn is built against
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    v = cls()
    assert vec_fields(v).vtab == table_address(cls) and not gc.is_tracked(v)

    class Sub(cls):
        pass

    assert vec_fields(Sub()).vtab == table_address(cls)
    it = getattr(nubrel, f"IVecV{n}_iter")
    assert "__pallum_methods__" not in it.__dict__ and it.__doc__ is None and gc.is_tracked(it(v))


@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_method_list_and_signatures(name, n):
    cls = cls_of(name)
    methods = [m for m, f in vars(cls).items() if type(f).__name__ == "method_descriptor"]
    assert methods == ["item_iter", "get_size", "clear", "get_count", "add_count", *(["to_array"] if n == 1 else []),
                       "tofile", "fromfile", "get_maxcol", "get_type_counts", "remap", "append", "extend",
                       "__reduce__", "__setstate__"]
    assert all(getattr(cls, m).__doc__ is None for m in methods)
    ids = ", ".join(f"k{i}" for i in range(n))
    expected = "(self, k0, /)" if n == 1 else f"(self, /, {ids})"
    assert str(inspect.signature(cls.get_count)) == expected
    assert str(inspect.signature(cls.add_count)) == expected
    assert str(inspect.signature(cls.get_maxcol)) == "(self, /, k=0)"
    assert str(inspect.signature(cls)) == "()"


@pytest.mark.parametrize("args, kwargs, text", [
    ((1,), {}, "__init__() takes exactly 0 positional arguments (1 given)"),
    ((), {"vecs": 1}, "__init__() got an unexpected keyword argument 'vecs'"),
])
def test_init_refuses_arguments(args, kwargs, text):
    raises_exact(TypeError, text, nubrel.VecV2, *args, **kwargs, tb_name="pallum.nubrel.VecV2.__init__")


def test_loose_vector_is_searched_as_it_lies():
    v = filled("VecV1", [(9,), (5,), (1,)])
    assert v.get_count(5) is True and v.get_maxcol() == 9  # all the records, left as stored
    v.__init__()  # records out of order: kept as they lie, the flag stays down
    assert vec_fields(v).compact == 0 and raw_records(v) == [(9,), (5,), (1,)]
    # Read from an item file out of order, records leave the flag down too.
    v.fromfile(io.BytesIO(encode(1, [(9,), (5,), (1,)])))
    v.__init__()
    assert vec_fields(v).compact == 0 and v.get_count(5) is True and raw_records(v) == [(9,), (5,), (1,)]
    assert v.get_size() == 3
    w = filled("VecV1", [(9,), (5,), (1,)])
    assert w.get_size() == 3
    assert w.get_count(5) is True and w.get_maxcol() == 9 and raw_records(w) == [(1,), (5,), (9,)]


def test_fresh_object_made_by_creation_alone():
    v = nubrel.VecV2.__new__(nubrel.VecV2)
    assert vec_fields(v).compact == 0 and v.get_count(1, 2) is False and v.get_maxcol() == -1
    assert v.get_size() == 0 and vec_fields(v).compact == 1


@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
@pytest.mark.parametrize("high", [False, True])
def test_compaction_gives_the_sorted_set(name, n, high):
    rng = np.random.default_rng(n + 10 * high)
    keys = random_keys(rng, 3000, n, id_range=12 if n > 1 else 400, high=high)
    v = filled(name, keys)
    assert v.get_size(False) == len(keys)
    assert v.get_size() == len(set(keys)) and vec_fields(v).compact == 1
    assert raw_records(v) == sorted(set(keys))  # unsigned order, each key once
    assert list(v) == model_items(keys, n)
    for key in keys[:200] + random_keys(rng, 200, n, id_range=40):
        assert v.get_count(*key) is (key in set(keys))


@pytest.mark.parametrize("method, args, exc, text", [
    ("get_count", (-1,), OverflowError, "can't convert negative value to coordinate_t"),
    ("get_count", (2**32,), OverflowError, "value too large to convert to coordinate_t"),
    ("get_count", ("1",), TypeError, "an integer is required"),
    ("get_count", (1, 2), TypeError, "get_count() takes exactly 1 positional argument (2 given)"),
    ("add_count", (), TypeError, "add_count() takes exactly 1 positional argument (0 given)"),
    ("add_count", (-5,), OverflowError, "can't convert negative value to coordinate_t"),
])
def test_vecv1_argument_errors(method, args, exc, text):
    v = nubrel.VecV1()
    raises_exact(exc, text, getattr(v, method), *args, tb_name=f"pallum.nubrel.VecV1.{method}")
    assert v.get_size(False) == 0


def test_ids_convert_like_coordinates():
    v = nubrel.VecV2()
    v.add_count(3.9, True)
    v.add_count(k1=2**32 - 1, k0=0)
    assert list(v) == [(0, -1), (3, 1)]
    assert v.get_count(k0=0, k1=2**32 - 1) is True and v.get_count(3, 1.5) is True
    raises_exact(OverflowError, None, v.get_count, 2**64, 0, tb_name="pallum.nubrel.VecV2.get_count")
    raises_exact(TypeError, "add_count() takes exactly 2 positional arguments (1 given)", v.add_count, 1,
                 tb_name="pallum.nubrel.VecV2.add_count")


# ---------------------------------------------------------------------------
# get_maxcol

def test_get_maxcol_per_position(unraisable):
    for keys in ([(0, 7), (1, 3)], [(1, 3), (0, 7)]):
        v = filled("VecV2", keys)
        assert v.get_maxcol(1) == 7 and v.get_maxcol(k=1) == 7
        assert v.get_maxcol() == 1 and raw_records(v) == keys  # all records read, left as they lie
    assert unraisable == []
    assert v.get_maxcol(2) == 0 and v.get_maxcol(-1) == 0
    assert [(ctx, type(e)) for ctx, e in unraisable] == [("pallum.nubrel.VecV2.get_maxcol", AssertionError)] * 2
    raises_exact(OverflowError, "value too large to convert to int", v.get_maxcol, 2**31,
                 tb_name="pallum.nubrel.VecV2.get_maxcol")


def test_high_ids_read_signed():
    v = filled("VecV1", [(2**32 - 1,)])
    assert v.get_count(2**32 - 1) is True and v.get_maxcol() == -1
    assert v.to_array().tolist() == [-1]
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.get_type_counts,
                 tb_name="pallum.nubrel.VecV1.get_type_counts")
    w = filled("VecV3", [(0, 2**31, 5), (0, 4, 2**31 + 1)])
    assert w.get_maxcol(1) == 4 and w.get_maxcol(2) == 5  # ids of 2^31 and above never raise the maximum


# ---------------------------------------------------------------------------
# get_type_counts

@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_type_counts_match_bincount_of_the_set(name, n):
    rng = np.random.default_rng(20 + n)
    keys = random_keys(rng, 2000, n, id_range=9 if n > 1 else 60)
    v = filled(name, keys)
    distinct = np.array(sorted(set(keys)), dtype=np.int64).reshape(-1, n)
    for k in range(n):
        got = v.get_type_counts(k)
        assert type(got) is np.ndarray and got.dtype == np.int32
        np.testing.assert_array_equal(got, np.bincount(distinct[:, k]))
        assert vec_fields(v).compact == 1


def test_type_counts_examples_and_errors():
    assert filled("VecV2", [(0, 2), (1, 2), (1, 0)]).get_type_counts(1).tolist() == [1, 0, 2]
    assert filled("VecV1", [(4,)] * 3).get_type_counts().tolist() == [0, 0, 0, 0, 1]
    empty = nubrel.VecV2.__new__(nubrel.VecV2)
    got = empty.get_type_counts()
    assert got.dtype == np.int32 and got.shape == (0,) and vec_fields(empty).compact == 0
    v = filled("VecV2", [(0, 3), (1, 2**32 - 1), (2, 2**32 - 4)])
    # an id of 2^31 or more lies outside the array, never counted at another entry
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.get_type_counts, 1,
                 tb_name="pallum.nubrel.VecV2.get_type_counts")
    for k in (2, -1):
        raises_exact(AssertionError, "", v.get_type_counts, k, tb_name="pallum.nubrel.VecV2.get_type_counts")


def test_type_counts_length_comes_from_an_overridden_get_maxcol():
    class Sub(nubrel.VecV2):
        m = 6

        def get_maxcol(self, k=0):
            return self.m

    s = Sub()
    s.extend([(1, 1), (3, 2)])
    assert s.get_type_counts().tolist() == [0, 1, 0, 1, 0, 0, 0]
    s.m = 2**31 - 1  # m + 1 wraps to -2^31 in 32 bits: numpy refuses the length
    raises_exact(ValueError, None, s.get_type_counts, tb_name="pallum.nubrel.VecV2.get_type_counts")
    s.m = 1
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", s.get_type_counts)


# ---------------------------------------------------------------------------
# remap

def test_remap_examples():
    v = filled("VecV2", [(3, 5), (2, 1), (0, 1)])
    r = v.remap(0, np.array([1, 0, 1, 1]))
    assert type(r) is nubrel.VecV2 and list(nubrel.IVecV2_iter(r)) == [(0, 1), (1, 1), (2, 5)]
    assert vec_fields(r).compact == 1 and list(v) == [(0, 1), (2, 1), (3, 5)]
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.remap, 0, np.array([1, 0, 1]),
                 tb_name="pallum.nubrel.VecV2.remap")
    raises_exact(ValueError, "Buffer dtype mismatch, expected 'int_t' but got 'double'", v.remap, 0, np.ones(4))
    raises_exact(AssertionError, "", v.remap, 2, np.ones(4, int))
    raises_exact(AttributeError, "'NoneType' object has no attribute 'astype'", v.remap, 0, None)
    raises_exact(TypeError, "Argument 'filt' has incorrect type (expected numpy.ndarray, got list)", v.remap, 0,
                 [1, 1, 1, 1])
    assert list(v.remap(k=1, filt=np.array([0, 1, 0, 0, 0, 1]))) == [(0, 0), (2, 0), (3, 1)]


def test_vecv1_remap_takes_any_k():
    v = filled("VecV1", [(4,), (1,), (2,)])
    for k in (0, 7, -3):
        assert list(v.remap(k, np.array([0, 1, 1, 0, 1]))) == [0, 1, 2]
    raises_exact(OverflowError, "value too large to convert to int", v.remap, 2**31, np.ones(5, int))


@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_remap_against_numpy(name, n):
    rng = np.random.default_rng(40 + n)
    keys = random_keys(rng, 1500, n, id_range=25)
    v = filled(name, keys)
    mask = rng.random(25) < 0.5
    new_id = np.cumsum(mask) - 1
    for k in range(n):
        expected = [key[:k] + (int(new_id[key[k]]),) + key[k + 1:] for key in sorted(set(keys)) if mask[key[k]]]
        r = v.remap(k, mask)
        assert raw_records(r) == expected


def test_remap_and_union_of_a_subclass_give_the_class_itself():
    class Sub(nubrel.VecV2):
        pass

    s = Sub()
    s.extend([(0, 1), (1, 1)])
    assert type(s.remap(0, np.ones(2, int))) is nubrel.VecV2
    assert type(s + s) is nubrel.VecV2 and type(s + nubrel.VecV2()) is nubrel.VecV2


# ---------------------------------------------------------------------------
# Union

def test_union_example():
    a = filled("VecV2", [(2, 0), (1, 1)])
    b = filled("VecV2", [(1, 5), (1, 1)])
    r = a + b
    assert list(nubrel.IVecV2_iter(r)) == [(1, 1), (1, 5), (2, 0)] and vec_fields(r).compact == 1
    assert vec_fields(a).compact == 1 and vec_fields(b).compact == 1
    assert list(a) == [(1, 1), (2, 0)] and list(b) == [(1, 1), (1, 5)]
    c = filled("VecV2", [(3, 3), (0, 0), (3, 3)])
    assert list(c + c) == [(0, 0), (3, 3)] and c.get_size(False) == 2


def test_union_reserves_the_larger_operand():
    big = filled("VecV1", [(i,) for i in range(100)])
    small = filled("VecV1", [(5,), (7,)])
    r = small + big
    assert vec_fields(r).capacity == 100 and r.to_array().tolist() == list(range(100))


@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_union_against_python_sets(name, n):
    rng = np.random.default_rng(60 + n)
    ka = random_keys(rng, 800, n, id_range=8, high=True)
    kb = random_keys(rng, 500, n, id_range=8, high=True)
    r = filled(name, ka) + filled(name, kb)
    assert raw_records(r) == sorted(set(ka) | set(kb))
    assert list(r) == model_items(ka + kb, n)


@pytest.mark.parametrize("left, right, text", [
    (nubrel.VecV2(), nubrel.VecV3(), "Argument 'other' has incorrect type (expected pallum.nubrel.VecV2, got "
                                     "pallum.nubrel.VecV3)"),
    (5, nubrel.VecV2(), "Argument 'self' has incorrect type (expected pallum.nubrel.VecV2, got int)"),
    (None, nubrel.VecV2(), "Argument 'self' has incorrect type (expected pallum.nubrel.VecV2, got NoneType)"),
    (nubrel.VecV2(), None, "Argument 'other' has incorrect type (expected pallum.nubrel.VecV2, got NoneType)"),
    (nubrel.VecV1(), nubrel.VecI1(), "Argument 'other' has incorrect type (expected pallum.nubrel.VecV1, got "
                                     "pallum.nubrel.VecI1)"),
])
def test_union_operand_types(left, right, text):
    set_vec = left if type(left).__name__.startswith("VecV") else right
    raises_exact(TypeError, text, lambda: left + right, tb_name=f"pallum.nubrel.{type(set_vec).__name__}.__add__")


# ---------------------------------------------------------------------------
# to_array

def test_to_array():
    got = nubrel.VecV1().to_array()
    assert type(got) is np.ndarray and got.dtype == np.int32 and got.shape == (0,)
    v = filled("VecV1", [(7,), (2**31,), (0,), (7,)])
    got = v.to_array()
    assert got.tolist() == [0, 7, -2**31] and vec_fields(v).compact == 1
    assert not np.shares_memory(got, v.to_array())


def test_to_array_with_numpy_gone(monkeypatch):
    monkeypatch.delattr(nubrel, "numpy")
    v = filled("VecV1", [(3,)])
    raises_exact(NameError, "name 'numpy' is not defined", v.to_array, tb_name="pallum.nubrel.VecV1.to_array")
    assert vec_fields(v).compact == 1


# ---------------------------------------------------------------------------
# The native method table

@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_native_slots(name, n):
    nat = SetNative(name)
    v = cls_of(name)()
    ids = [(2 + i,) * n for i in range(3)]
    for key in (ids[2], ids[0], ids[2]):
        nat.c_add(v, *key)
    assert vec_fields(v).compact == 0 and v.get_size(False) == 3
    nat.ensure_compact(v)
    assert raw_records(v) == [ids[0], ids[2]] and vec_fields(v).compact == 1
    nat.c_add(v, *ids[1])
    nat.compactify(v)
    assert raw_records(v) == ids
    assert nat.get_count(v, *ids[1]) is True and nat.get_count(v, *((9,) * n)) is False
    assert nat.get_maxcol(v, k=n - 1) == 4 and nat.get_maxcol(v, k=0, skip=1) == 4
    assert nat.get_type_counts(v, k=n - 1).tolist() == [0, 0, 1, 1, 1]
    assert raw_records(nat.remap(v, n - 1, np.array([0, 0, 1, 0, 1]))) == [ids[0][:-1] + (0,), ids[2][:-1] + (1,)]


def test_native_slots_honour_overrides(unraisable):
    calls = []

    class Sub(nubrel.VecV2):
        def get_count(self, k0, k1):
            calls.append(("get_count", k0, k1))
            return [k0]  # its truth value is the answer

        def get_maxcol(self, k=0):
            calls.append(("get_maxcol", k))
            return 3

        def get_type_counts(self, k=0):
            calls.append(("get_type_counts", k))
            return None

        def remap(self, k, filt):
            calls.append(("remap", k))
            return Sub()

    nat = SetNative("VecV2")
    s = Sub()
    s.extend([(1, 2)])
    assert nat.get_count(s, 2**32 - 1, 5) is True and nat.get_count(s, 1, 2, skip=1) is True
    assert nat.get_maxcol(s, k=1) == 3 and nat.get_maxcol(s, k=1, skip=1) == 2
    assert nat.get_type_counts(s, k=1) is None
    assert type(nat.remap(s, 0, np.ones(2))) is Sub
    assert calls == [("get_count", 2**32 - 1, 5), ("get_maxcol", 1), ("get_type_counts", 1), ("remap", 0)]
    assert s.get_count(9, 9) == [9] and nubrel.VecV2.get_count(s, 9, 9) is False
    assert unraisable == []


def test_failing_native_overrides(unraisable):
    class Bad(nubrel.VecV2):
        def get_count(self, k0, k1):
            raise KeyError(k0)

        def get_maxcol(self, k=0):
            return "x"

        def get_type_counts(self, k=0):
            return [1]

        def remap(self, k, filt):
            return nubrel.VecV3()

    nat = SetNative("VecV2")
    b = Bad()
    assert nat.get_count(b, 1, 2) is False and nat.get_maxcol(b) == 0
    assert [ctx for ctx, _ in unraisable] == ["pallum.nubrel.VecV2.get_count", "pallum.nubrel.VecV2.get_maxcol"]
    raises_exact(TypeError, "Cannot convert list to numpy.ndarray", nat.get_type_counts, b)
    raises_exact(TypeError, "Cannot convert pallum.nubrel.VecV3 to pallum.nubrel.VecV2", nat.remap, b, 0,
                 np.ones(1))


# ---------------------------------------------------------------------------
# Reference counts on the main and error paths

def _items(keys, n):
    return [k[0] for k in keys] if n == 1 else [list(k) for k in keys]


def _vec(cls, items):
    v = cls()
    v.extend(items)
    return v


@pytest.mark.parametrize("fn", [
    lambda c, n, items: c().extend(items),
    lambda c, n, items: c().extend(iter(items + [None])),
    lambda c, n, items: [c().append(x) for x in items],
    lambda c, n, items: [c().add_count(*(x if n > 1 else [x])) for x in items],
    lambda c, n, items: c().add_count(*([-1] * n)),
    lambda c, n, items: (lambda v: (len(v), repr(v), list(v), v.__reduce__()))(_vec(c, items)),
    lambda c, n, items: pickle.loads(pickle.dumps(_vec(c, items))),
    lambda c, n, items: [_vec(c, items).get_count(*(x if n > 1 else [x])) for x in items],
    lambda c, n, items: (_vec(c, items).get_maxcol(), _vec(c, items).get_maxcol(n)),
    lambda c, n, items: [_vec(c, items).get_type_counts(k) for k in range(n + 1)],
    lambda c, n, items: [_vec(c, items).remap(k, f) for k in range(n) for f in (np.ones(5, int), None, [1])],
    lambda c, n, items: (_vec(c, items) + _vec(c, items), _vec(c, items) + None),
    lambda c, n, items: _vec(c, items).to_array() if n == 1 else None,
])
@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_reference_counts_balance(name, n, fn, unraisables):
    keys = random_keys(np.random.default_rng(n), 8, n, id_range=5, high=True)
    items = _items(keys, n)
    check_refcounts(fn, cls_of(name), n, items, watch=[x for item in items for x in (item if n > 1 else [item])])
