"""Count vector object: the family, creation, __init__, size, length,
clearing and compaction."""
import ctypes
import gc
import inspect
import io
import itertools
import math
import pickle
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import check_refcounts, run_python
from counts_helpers import (MEMBERS, MEMBER_IDS, TWELVE, CountVecFields, Native, cls_of, encode, model_compact,
                            random_records, raises_exact, table_address, to_signed, vec_fields)


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_family_member(name, n, letter):
    cls = cls_of(name)
    assert cls.__name__ == name
    assert cls.__module__ == "pallum.nubrel"
    assert cls.__doc__ == "mutable sparse int matrix based on item vector"
    assert "__pallum_methods__" in cls.__dict__
    it = getattr(nubrel, f"I{name}_iter")
    assert it.__module__ == "pallum.nubrel" and "__pallum_methods__" not in it.__dict__

    class Sub(cls):
        pass

    assert cls.__weakrefoffset__ == 0 and cls.__dictoffset__ == 0
    assert not gc.is_tracked(cls()) and isinstance(Sub(), cls)
    assert gc.is_tracked(it(cls()))


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_method_list(name, n, letter):
    cls = cls_of(name)
    methods = [m for m, f in vars(cls).items() if callable(f) and type(f).__name__ == "method_descriptor"]
    convert = {1: ["to_sparse"], 2: ["to_csr"], 3: []}[n]
    assert methods == ["item_iter", "get_size", "clear", "get_count", "add_count", *convert, "tofile", "fromfile",
                       "get_maxcol", "get_type_counts", "remap", "append", "extend", "__reduce__", "__setstate__"]
    assert all(getattr(cls, m).__doc__ is None for m in methods)
    signatures = {m: str(inspect.signature(getattr(cls, m))) for m in ("tofile", "fromfile", "get_type_counts", "remap")}
    assert signatures == {"tofile": "(self, f, /)", "fromfile": "(self, f, /)", "get_type_counts": "(self, /, k=0)",
                          "remap": "(self, /, k, filt)"}


@pytest.mark.parametrize("name", MEMBER_IDS)
def test_new_vector_is_empty_and_false(name):
    v = cls_of(name)()
    assert v.get_size() == 0 and v.get_size(False) == 0
    assert len(v) == 0 and not v
    assert list(v) == []


@pytest.mark.parametrize("args, kwargs, text", [
    ((1,), {}, "__init__() takes exactly 0 positional arguments (1 given)"),
    ((1, 2), {}, "__init__() takes exactly 0 positional arguments (2 given)"),
    ((), {"x": 1}, "__init__() got an unexpected keyword argument 'x'"),
])
def test_init_refuses_arguments(args, kwargs, text):
    raises_exact(TypeError, text, nubrel.VecI2, *args, **kwargs, tb_name="pallum.nubrel.VecI2.__init__")


def test_refused_init_releases_the_new_object():
    died = []

    class Watched(nubrel.VecI2):
        def __del__(self):
            died.append(True)

    raises_exact(TypeError, "__init__() takes exactly 0 positional arguments (1 given)", Watched, 1)
    assert died == [True]


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_instance_layout(name, n, letter):
    cls = cls_of(name)

    class Sub(cls):
        pass

    assert ctypes.sizeof(CountVecFields) == cls.__basicsize__
    for v in (cls(), Sub()):
        f = vec_fields(v)
        # Subclass instances point to the table of the member they derive from.
        assert f.vtab == table_address(cls)
        assert (f.data, f.size, f.capacity, f.compact) == (None, 0, 0, 1)
        v.add_count(*range(n))
        assert f.size == 1 and f.capacity >= 1 and f.compact == 0


def test_compact_flag_lifecycle():
    bare = nubrel.VecI2.__new__(nubrel.VecI2)
    f = vec_fields(bare)
    assert (f.size, f.capacity, f.compact) == (0, 0, 0)
    assert bare.get_size(False) == 0 and f.compact == 0
    assert bare.get_size() == 0 and f.compact == 1

    v = nubrel.VecI2()
    f = vec_fields(v)
    v.add_count(3, 4)  # a single record is in order, yet the flag drops
    assert f.compact == 0
    assert v.get_size(None) == 1 and f.compact == 0
    assert len(v) == 1 and f.compact == 1
    v.extend([])
    raises_exact(ValueError, "need more than 1 value to unpack", v.append, (1,))
    raises_exact(OverflowError, "can't convert negative value to coordinate_t", v.add_count, 1, -1)
    assert (f.size, f.compact) == (1, 1)  # failed or empty intake changes nothing
    v.append((0, 0, 1))
    assert f.compact == 0
    v.__init__()  # records out of order: the flag stays down, nothing moves
    assert (f.size, f.compact) == (2, 0) and v.get_size(False) == 2
    assert v.get_size() == 2 and f.compact == 1
    v.append((3, 5, 1))  # in order, yet the flag drops ...
    assert f.compact == 0
    v.__init__()  # ... and __init__ finds them strictly ascending
    assert (f.size, f.compact) == (3, 1)
    v.append((3, 5, 1))  # a repeated key is not strictly ascending
    v.__init__()
    assert (f.size, f.compact) == (4, 0)


def test_clear_keeps_capacity_and_marks_compact():
    v = nubrel.VecI1()
    v.extend(list(zip(range(10**6, 0, -1), itertools.repeat(1))))
    f = vec_fields(v)
    capacity = f.capacity
    assert f.size == 10**6 and capacity >= 10**6 and f.compact == 0
    assert v.clear() is None
    assert (f.size, f.capacity, f.compact) == (0, capacity, 1) and f.data is not None
    v.add_count(5)
    assert f.capacity == capacity and list(v) == [(5, 1)]


def test_size_and_compaction_keep_zero_sums():
    v = nubrel.VecI2()
    for rec in [(1, 2, 5), (0, 7, 1), (1, 2, -5)]:
        v.add_count(*rec)
    assert v.get_size(False) == 3
    assert list(nubrel.IVecI2_iter(v)) == [(1, 2, 5), (0, 7, 1), (1, 2, -5)]  # not compacted
    assert v.get_size() == 2
    assert list(nubrel.IVecI2_iter(v)) == [(0, 7, 1), (1, 2, 0)]


@pytest.mark.parametrize("arg, compacts", [
    ((None,), False), ((0,), False), ((False,), False), (("",), False),
    ((), True), ((True,), True), (([1],), True),
])
def test_get_size_argument_truth(arg, compacts):
    v = nubrel.VecI1()
    for i in (5, 3, 5):
        v.add_count(i)
    assert v.get_size(*arg) == (2 if compacts else 3)
    assert v.get_size(False) == (2 if compacts else 3)


def test_get_size_keyword_and_errors():
    v = nubrel.VecI1()
    v.add_count(2)
    v.add_count(2)
    assert v.get_size(compactify=0) == 2
    assert v.get_size(compactify=1) == 1
    raises_exact(TypeError, "get_size() takes at most 1 positional argument (2 given)", v.get_size, 1, 2,
                 tb_name="pallum.nubrel.VecI1.get_size")
    raises_exact(TypeError, "get_size() got an unexpected keyword argument 'k'", v.get_size, k=1)

    class BadTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    exc = raises_exact(ZeroDivisionError, "no truth", v.get_size, BadTruth())
    assert "pallum.nubrel.VecI1.get_size" in [f.name for f in traceback.extract_tb(exc.__traceback__)]


def test_unsigned_order_and_count_arithmetic():
    v = nubrel.VecI1()
    for i in (2**32 - 1, 2**31, 0):
        v.add_count(i)
    assert [r[0] for r in v] == [0, -2**31, -1]

    v = nubrel.VecI1()
    v.add_count(1, 2**31 - 1)
    v.add_count(1, 1)
    assert list(v) == [(1, -2**31)]

    f, d = nubrel.VecF1(), nubrel.VecD1()
    for vec in (f, d):
        vec.add_count(1, 2**24)
        vec.add_count(1, 1)
    assert list(f) == [(1, float(2**24))]
    assert list(d) == [(1, float(2**24 + 1))]


def test_clear_and_reinit_and_bare_allocation():
    v = nubrel.VecI2()
    for i in range(1000, 0, -1):
        v.add_count(i, 0)
    assert v.clear() is None
    assert v.get_size(False) == 0 and list(v) == []
    v.add_count(1, 1)
    assert list(v) == [(1, 1, 1)]

    # __init__ again keeps unsorted records as they lie and leaves them
    # marked loose: iteration compacts them.
    v = nubrel.VecI2()
    for rec in [(3, 1, 1), (0, 0, 1), (3, 1, 1)]:
        v.add_count(*rec)
    v.__init__()
    assert v.get_size(False) == 3 and vec_fields(v).compact == 0
    assert list(v) == [(0, 0, 1), (3, 1, 2)]

    bare = nubrel.VecI2.__new__(nubrel.VecI2)
    assert bare.get_size(False) == 0 and bare.get_size() == 0 and list(bare) == []


def test_len_goes_through_get_size():
    class Sized(nubrel.VecI2):
        def get_size(self, compactify=True):
            return 42 if compactify is True else -1

    assert len(Sized()) == 42 and bool(Sized())

    class Plain(nubrel.VecI2):
        pass

    p = Plain()
    p.get_size = lambda compactify: 3 if compactify is True else -1
    assert len(p) == 3

    class Bad(nubrel.VecI2):
        def __init__(self, result):
            self.result = result

        def get_size(self, compactify=True):
            return self.result

    raises_exact(TypeError, None, len, Bad("x"), tb_name="pallum.nubrel.VecI2.__len__")
    raises_exact(ValueError, "__len__() should return >= 0", len, Bad(-1), tb_name="pallum.nubrel.VecI2.__len__")
    assert not Bad(0)


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
@pytest.mark.parametrize("order", ["random", "sorted", "reversed", "one_key"])
def test_compaction_matches_model(name, n, letter, order):
    rng = np.random.default_rng(n * 7 + len(order))
    records = random_records(rng, 3000, n, letter, id_range=40 if order != "one_key" else 1, signed_ids=True)
    if order == "sorted":
        records.sort(key=lambda r: r[:n])
    elif order == "reversed":
        records.sort(key=lambda r: r[:n], reverse=True)
    v = cls_of(name)()
    v.extend(records)
    assert v.get_size(False) == len(records)
    assert list(v) == model_compact(records, letter)
    assert v.get_size(False) == len(model_compact(records, letter))


@pytest.mark.parametrize("n_records, id_range", [(200_000, 2**32), (200_000, 1000), (5000, 3)])
def test_large_compaction_matches_numpy(n_records, id_range):
    rng = np.random.default_rng(n_records + id_range)
    ids = rng.integers(0, id_range, size=(n_records, 3), dtype=np.int64)
    counts = rng.integers(-1000, 1000, size=n_records)
    v = nubrel.VecI3()
    nat = Native("VecI3")
    for (a, b, c), k in zip(ids.tolist(), counts.tolist()):
        nat.c_add(v, a, b, c, k)
    keys, inverse = np.unique(ids, axis=0, return_inverse=True)
    sums = np.zeros(len(keys), dtype=np.int64)
    np.add.at(sums, inverse.ravel(), counts)
    expected = [tuple(to_signed(x) for x in key) + (int(s),) for key, s in zip(keys.tolist(), sums.tolist())]
    assert list(v) == expected


def test_strictly_ascending_run_is_left_alone():
    # Records marked not compact but already strictly ascending stay as they are.
    records = [(i, i % 7, float(i)) for i in range(100)]
    v = nubrel.VecD2()
    v.extend(records)
    assert list(v) == records


# --- the order check that a lookup makes before the records are compacted ----------

@pytest.mark.parametrize("repeat", [False, True], ids=["swapped", "repeated"])
@pytest.mark.parametrize("at", [255, 256, 257, 511, 512, 513])
def test_order_check_sees_one_pair_out_of_order_at_block_borders(at, repeat):
    # The check compares a block of 256 neighbors at a time: two neighbors
    # swapped, or a key repeated, at the last comparison of a block, the
    # first of the next or the one after keeps the vector marked loose, so
    # every lookup reads all its records and get_size sorts them.
    ids = list(range(600))
    if repeat:
        ids[at + 1] = ids[at]
    else:
        ids[at], ids[at + 1] = ids[at + 1], ids[at]
    records = [(i, c) for c, i in enumerate(ids, 1)]
    v = nubrel.VecI1()
    v.extend(records)
    counts = dict(model_compact(records, "I"))
    assert [v.get_count(i) for i in range(600)] == [counts.get(i, 0) for i in range(600)]
    assert vec_fields(v).compact == 0
    assert list(v) == sorted(counts.items())


# Keys whose order a second id of 2^31 or more would upset if the packed
# ids overlapped: out of order by the first id, and ascending.
@pytest.mark.parametrize("name, keys, ascending", [
    ("VecI2", [(0, 5), (1, 0), (0, 2**31 + 1)], False),
    ("VecI3", [(0, 5, 5), (1, 0, 0), (0, 2**31 + 1, 0)], False),
    ("VecI3", [(0, 2**31 + 1, 0), (1, 0, 0), (1, 2**32 - 1, 2**32 - 1)], True),
])
def test_order_check_with_second_ids_past_2_31(name, keys, ascending):
    records = [k + (c,) for c, k in enumerate(keys, 1)]
    v = cls_of(name)()
    v.extend(records)
    assert [v.get_count(*k) for k in keys] == [1, 2, 3]
    assert vec_fields(v).compact == ascending
    assert v.get_size() == 3 and list(v) == model_compact(records, "I")


@pytest.mark.parametrize("name", ["VecF2", "VecD1", "VecD3"])
def test_lookup_before_compaction_keeps_negative_zero(name):
    # A lookup on records out of order sums a key's counts from its first
    # record's count, as compaction does: -0.0 stays -0.0, alone or summed.
    n = int(name[-1])
    records = [(5,) * n + (-0.0,), (1,) * n + (1.0,), (5,) * n + (-0.0,), (7,) * n + (-0.0,)]
    v = cls_of(name)()
    v.extend(records)

    def answers():  # each count with its sign, which == does not tell
        return [(x, math.copysign(1, x)) for x in (v.get_count(*k) for k in [(5,) * n, (1,) * n, (7,) * n])]

    want = [(-0.0, -1.0), (1.0, 1.0), (-0.0, -1.0)]
    assert answers() == want and vec_fields(v).compact == 0
    assert v.get_size() == 3 and answers() == want


def test_native_compaction_slots():
    nat = Native("VecF2")
    v = nubrel.VecF2()
    for rec in [(5, 1, 1.5), (0, 2, 2.0), (5, 1, 0.5)]:
        nat.c_add(v, *rec)
    assert v.get_size(False) == 3
    nat.ensure_compact(v)
    assert v.get_size(False) == 2
    nat.c_add(v, 0, 0, 1.0)
    v.__init__()  # records out of order: the flag stays down
    nat.ensure_compact(v)
    assert list(nubrel.IVecF2_iter(v)) == [(0, 0, 1.0), (0, 2, 2.0), (5, 1, 2.0)]
    # An item file of records out of order leaves the flag down, and
    # __init__ too ...
    v.fromfile(io.BytesIO(encode("VecF2", [(5, 1, 2.0), (0, 2, 2.0), (0, 0, 1.0)])))
    v.__init__()
    assert vec_fields(v).compact == 0
    # ... while a set flag is trusted: ensure_compact does nothing ...
    vec_fields(v).compact = 1
    nat.ensure_compact(v)
    assert vec_fields(v).compact == 1
    assert list(nubrel.IVecF2_iter(v)) == [(5, 1, 2.0), (0, 2, 2.0), (0, 0, 1.0)]
    nat.compactify(v)  # ... while compactify always sorts
    assert list(nubrel.IVecF2_iter(v)) == [(0, 0, 1.0), (0, 2, 2.0), (5, 1, 2.0)]


# --- __init__ again on records that are not yet compact ------------------------------

KEYS = [(3, 1, 2), (0, 5, 1), (3, 1, 2), (2, 0, 0), (0, 5, 1), (1, 1, 1)]  # repeated, unsorted


def held(name, n, letter, keys):
    """A vector of the class holding keys (with counts 1, 2, ...) in the
    order given, and the records as a compact vector holds them."""
    v = cls_of(name)()
    if letter == "V":
        for key in keys:
            v.add_count(*key[:n])
        model = sorted(set(key[:n] for key in keys))
        return v, [k[0] for k in model] if n == 1 else model
    records = [key[:n] + (c if letter == "I" else float(c),) for c, key in enumerate(keys, 1)]
    v.extend(records)
    return v, model_compact(records, letter)


def counts_of(model, n, letter):
    """{key: count} of a compact vector's items (sets: count True)."""
    if letter == "V":
        return {(k,) if n == 1 else k: True for k in model}
    return {tuple(r[:n]): r[n] for r in model}


def reinit_cases():
    """(class, ids, letter, operation): every class with every operation it has."""
    for name, n, letter in TWELVE:
        for op in ["get_size", "len", "get_count", "iteration", "+"]:
            yield name, n, letter, op
        if letter != "V" and n < 3:
            yield name, n, letter, "to_sparse" if n == 1 else "to_csr"


@pytest.mark.parametrize("name, n, letter, op", list(reinit_cases()), ids=lambda x: str(x))
def test_init_again_on_records_not_yet_compact(name, n, letter, op):
    """__init__ again keeps the records where they lie and marks the vector
    compact only when they are: repeated, unsorted keys are compacted by the
    first operation that needs order, whatever it is."""
    v, model = held(name, n, letter, KEYS)
    f = vec_fields(v)
    data, capacity = f.data, f.capacity
    v.__init__()
    assert (f.compact, f.size, f.data, f.capacity) == (0, len(KEYS), data, capacity)
    want = counts_of(model, n, letter)
    if op == "get_size":
        assert v.get_size() == len(model)
    elif op == "len":
        assert len(v) == len(model)
    elif op == "get_count":  # after get_size has compacted them
        assert v.get_size() == len(model)
        missing = (4,) * n
        assert [v.get_count(*k) for k in [*want, missing]] == [*want.values(), False if letter == "V" else 0]
    elif op == "iteration":
        assert list(v) == model
    elif op == "to_sparse":
        assert list(v.to_sparse()) == [(k[0], c) for k, c in want.items()]
    elif op == "+":
        total = v + held(name, n, letter, KEYS)[0]
        assert list(total) == (model if letter == "V" else [r[:n] + (2 * r[n],) for r in model])
        assert total.get_size() == len(model)
    elif op == "to_csr":
        m = v.to_csr()
        assert {(r, c): x for r, c, x in m.item_iter()} == want


@pytest.mark.parametrize("name, n, letter", TWELVE, ids=[m[0] for m in TWELVE])
def test_init_again_marks_strictly_ascending_records_compact(name, n, letter):
    """Records appended in strictly ascending order are compact as they lie:
    __init__ marks them so without moving them; a vector without records is
    compact too."""
    v, model = held(name, n, letter, sorted(set(KEYS)))
    f = vec_fields(v)
    data = f.data
    assert f.compact == 0
    v.__init__()
    assert (f.compact, f.size, f.data) == (1, len(model), data)
    assert list(v) == model and v.get_size() == len(model)
    v.clear()
    f.compact = 0
    v.__init__()
    assert (f.compact, f.size) == (1, 0)


# --- reference counts on the main and error paths ----------------------------------

def _filled(cls, records):
    v = cls()
    v.extend(records)
    return v


@pytest.mark.parametrize("fn", [
    lambda c, r: _filled(c, r),
    lambda c, r: _filled(c, iter(r)),
    lambda c, r: _filled(c, r + [r[0][:-1]]),
    lambda c, r: _filled(c, r + [None]),
    lambda c, r: [c().add_count(*rec) for rec in r],
    lambda c, r: c().add_count(*r[0][:-1], item="x"),
    lambda c, r: [c().append(rec) for rec in r],
    lambda c, r: c().append(list(r[0]) + [1]),
    lambda c, r: (len(_filled(c, r)), _filled(c, r).get_size(False), repr(_filled(c, r))),
    lambda c, r: [_filled(c, r).get_count(*rec[:-1]) for rec in r],
    lambda c, r: _filled(c, r).get_count(*([-1] * (len(r[0]) - 1))),
    lambda c, r: (_filled(c, r).get_maxcol(), _filled(c, r).get_maxcol(k=len(r[0]))),
    lambda c, r: _filled(c, r) + _filled(c, r),
    lambda c, r: _filled(c, r) + None,
    lambda c, r: list(_filled(c, r).item_iter()),
    lambda c, r: getattr(nubrel, "I%s_iter" % c.__name__).__new__(getattr(nubrel, "I%s_iter" % c.__name__)),
    lambda c, r: getattr(nubrel, "I%s_iter" % c.__name__)(None),
    lambda c, r: _filled(c, r).__reduce__(),
    lambda c, r: pickle.loads(pickle.dumps(_filled(c, r))),
    lambda c, r: _filled(c, r).clear(),
])
@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_reference_counts_balance(name, n, letter, fn, unraisables):
    records = random_records(np.random.default_rng(n), 8, n, letter, id_range=2 ** 32)
    check_refcounts(fn, cls_of(name), records, watch=[x for rec in records for x in rec])


@pytest.mark.parametrize("name", ["VecI1", "VecD2"])
def test_conversion_reference_counts_balance(name):
    records = random_records(np.random.default_rng(3), 20, int(name[-1]), name[3], id_range=100)
    convert = "to_sparse" if name.endswith("1") else "to_csr"
    check_refcounts(lambda c, r: getattr(_filled(c, r), convert)(), cls_of(name), records)


def numpy_compaction(ids, counts, letter):
    """Keys ascending (compared unsigned) with their counts summed in the
    count type, as arrays; an independent model of compaction."""
    keys, inverse = np.unique(ids, axis=0, return_inverse=True)
    kind = {"I": np.int64, "F": np.float64, "D": np.float64}[letter]
    sums = np.zeros(len(keys), dtype=kind)
    np.add.at(sums, inverse.ravel(), counts.astype(kind))
    if letter == "I":
        sums = ((sums + 2**31) % 2**32 - 2**31).astype(np.int64)
    return keys, sums


# The compaction takes different roads by the shape of its ids: few rows
# (one bucket per row, dense column sums for busy rows), many rows (two
# levels of buckets), rows far apart (in-place radix sort); each must give
# the model's result.  Counts are whole numbers, so that float sums are
# exact in any order.
ID_SHAPES = {
    "few_busy_rows": lambda rng, n, k: np.column_stack(
        [rng.zipf(1.4, n) % 300] + [rng.integers(0, 2000, n) for _ in range(k - 1)]),
    "many_rows": lambda rng, n, k: rng.integers(0, 3 * n, (n, k)),
    "rows_far_apart": lambda rng, n, k: rng.integers(0, 2**32, (n, k)),
    "one_busy_row": lambda rng, n, k: np.column_stack(
        [np.full(n, 7)] + [rng.integers(0, 50, n) for _ in range(k - 1)]),
}


def check_compaction_matches_numpy(name, ids, counts):
    """Compacts records of ids (an (n, N) array) and counts in a new vector
    of class `name` and compares the result with numpy_compaction."""
    n, letter = int(name[-1]), name[-2]
    ids = np.asarray(ids).astype(np.uint64)
    v = cls_of(name)()
    v.extend(np.column_stack([ids, counts]).astype(np.float64 if letter == "D" else np.int64))
    keys, sums = numpy_compaction(ids, counts, letter)
    got = np.array(list(v.item_iter()))
    assert np.array_equal(got[:, :n].astype(np.int64) % 2**32, keys.astype(np.int64))
    assert np.array_equal(got[:, n], sums)


@pytest.mark.parametrize("shape", sorted(ID_SHAPES))
@pytest.mark.parametrize("name", ["VecI1", "VecF2", "VecI2", "VecD2", "VecI3", "VecD3", "VecD1"])
def test_compaction_roads_match_numpy(shape, name):
    n = int(name[-1])
    rng = np.random.default_rng(len(shape) * 10 + n)
    records = 60_000
    check_compaction_matches_numpy(name, ID_SHAPES[shape](rng, records, n), rng.integers(-20, 20, records))


def _zipf_ids(rng, n, span, exponent=1.2):
    """n ids of [0, span), Zipf-distributed ranks scattered by a permutation."""
    return rng.permutation(span)[(rng.zipf(exponent, n) - 1) % span]


def _rows_and_ids(rows, rng, k, cols):
    return np.column_stack([rows] + [rng.integers(0, cols, len(rows)) for _ in range(k - 1)])


def _spanning(rng, n, lo, width):
    """n row ids of [lo, lo + width), both ends among them."""
    rows = lo + rng.integers(0, width, n)
    rows[:2] = lo, lo + width - 1
    return rng.permutation(rows)


def _hot_and_cold(rng, width, extra):
    """Row ids over [0, width): 2^15 hot rows of 15 records each and 2^15 +
    extra cold rows of one record (the hot rows then hold 15/16 of the
    records exactly, or just less), both ends of the range among them."""
    rows = rng.permutation(np.arange(1, width - 1))[:2**16 + extra]
    rows[:2] = 0, width - 1
    return rng.permutation(np.concatenate([np.repeat(rows[:2**15], 15), rows[2**15:]]))


# The roads of the row path and their edges, by the number of distinct
# rows and records: one bucket per row (up to 2^16 row ids, and up to 2^18
# and the number of records where the busiest 2^15 rows hold 15/16 of the
# records or more), two levels
# of buckets (more row ids, up to n + 2^20; busy rows, as the smallest ids are
# in real vocabularies, get buckets of their own; rows of a few records are
# sorted a bucket at a time, alone or in groups of rows where they are
# sparse, busy rows among sparse ones in place), and beyond that the
# in-place sort; the census that finds the row range grows up, down, and
# coarsens.  (The scatters that stage their writes, for scratch arrays of
# megabytes, are tested in tests/core.)  Each (rng, n ids) -> ids.
ROW_ROADS = {
    "one_bucket_per_row_many_records": lambda rng, k: _rows_and_ids(_zipf_ids(rng, 120_000, 2000), rng, k, 5000),
    "one_bucket_per_row_few_records": lambda rng, k: _rows_and_ids(_spanning(rng, 30_000, 5, 60_000), rng, k, 50),
    "widest_one_bucket_per_row": lambda rng, k: _rows_and_ids(_spanning(rng, 80_000, 2**31 - 100, 2**16), rng, k, 9),
    "narrowest_two_levels": lambda rng, k: _rows_and_ids(_spanning(rng, 80_000, 2**31 - 100, 2**16 + 1), rng, k, 9),
    "two_levels_many_records": lambda rng, k: _rows_and_ids(_zipf_ids(rng, 150_000, 10**6), rng, k, 3000),
    "two_levels_few_records": lambda rng, k: _rows_and_ids(_spanning(rng, 5000, 0, 10**6), rng, k, 4),
    "widest_two_levels": lambda rng, k: _rows_and_ids(_spanning(rng, 40_000, 7, 40_000 + 2**20), rng, k, 30),
    "beyond_two_levels": lambda rng, k: _rows_and_ids(_spanning(rng, 40_000, 7, 40_000 + 2**20 + 1), rng, k, 30),
    "rows_descending": lambda rng, k: _rows_and_ids(np.sort(_zipf_ids(rng, 60_000, 10**6))[::-1], rng, k, 300),
    "frequent_rows_first": lambda rng, k: _rows_and_ids((rng.zipf(1.1, 150_000) - 1) % 200_000, rng, k, 3000),
    "busy_rows_among_sparse": lambda rng, k: _rows_and_ids(
        rng.permutation(np.concatenate([_spanning(rng, 12_000, 0, 10**6), np.repeat(np.arange(40) * 24_000, 20)])),
        rng, k, 3000),
    "hot_rows_one_bucket_each": lambda rng, k: _rows_and_ids(_hot_and_cold(rng, 2**18, 0), rng, k, 400),
    "hot_rows_at_the_border": lambda rng, k: _rows_and_ids(_hot_and_cold(rng, 100_000, 0), rng, k, 400),
    "hot_rows_below_the_border": lambda rng, k: _rows_and_ids(_hot_and_cold(rng, 100_000, 1), rng, k, 400),
    "hot_rows_beyond_single_row_census": lambda rng, k: _rows_and_ids(_hot_and_cold(rng, 2**18 + 1, 0), rng, k, 400),
    "hot_rows_outnumbered_by_rows": lambda rng, k: _rows_and_ids(rng.permutation(np.concatenate([
        _spanning(rng, 2000, 0, 70_000), np.repeat(np.arange(10) * 7000, 5000)])), rng, k, 300),
    "busy_rows_sorted_in_place_across_2_24": lambda rng, k: _rows_and_ids(rng.permutation(np.concatenate([
        _spanning(rng, 12_800, 2**24 - 900_000, 700_000), _spanning(rng, 20, 2**24 - 200_000, 200_000 - 2),
        np.repeat([2**24 - 1, 2**24], 40)])), rng, k, 50),
}


@pytest.mark.parametrize("road", sorted(ROW_ROADS))
@pytest.mark.parametrize("name", ["VecI1", "VecF2", "VecI2", "VecD2", "VecI3", "VecD3", "VecD1"])
def test_compaction_row_roads_match_numpy(road, name):
    n = int(name[-1])
    rng = np.random.default_rng(len(road) * 10 + n)
    ids = ROW_ROADS[road](rng, n)
    check_compaction_matches_numpy(name, ids, rng.integers(-20, 20, len(ids)))


# Busy rows of two ids summed in dense arrays indexed by column: narrow
# column ranges (every word of marks read back) and wide ones (a mark per
# word of marks), with one bucket per row and with two levels; several
# busy rows share their columns (int sums go back to 0 between rows).
DENSE_ROWS = {
    "narrow_few_rows": (20, 1, 10_000),
    "wide_few_rows": (20, 1, 100_000),
    "wide_many_rows": (10**6, 1, 100_000),
    "wide_many_rows_high_columns": (10**6, 2**31, 100_000),
}


@pytest.mark.parametrize("shape", sorted(DENSE_ROWS))
@pytest.mark.parametrize("name", ["VecI2", "VecF2", "VecD2"])
def test_compaction_dense_rows_match_numpy(name, shape):
    rows, col0, cols = DENSE_ROWS[shape]
    rng = np.random.default_rng(len(shape))
    n = 150_000
    busy = rng.integers(0, rows, 8)
    row_ids = np.where(rng.random(n) < 0.7, busy[rng.integers(0, 8, n)], rng.integers(0, rows, n))
    col_ids = col0 + np.where(rng.random(n) < 0.5, _zipf_ids(rng, n, cols), rng.integers(0, cols, n))
    check_compaction_matches_numpy(name, np.column_stack([row_ids, col_ids]), rng.integers(-20, 20, n))


@pytest.mark.parametrize("name, record_bytes", [("VecI2", 12), ("VecD2", 16)])
def test_compaction_of_one_row_over_wide_columns_bounds_its_memory(name, record_bytes):
    # One row of 2^19 records whose columns spread over 2^27 ids: summing it
    # in arrays indexed by column would take hundreds of megabytes; the
    # compaction's scratch stays within a few times the records (measured
    # as the peak resident size of a fresh process before and after).
    code = f"""
        import resource
        import numpy as np
        import pallum.nubrel as nubrel
        n = 2**19
        rng = np.random.default_rng(5)
        v = nubrel.{name}()
        for part in range(8):  # in parts, so that the input arrays stay small
            cols = rng.integers(0, 2**27, n // 8)
            v.extend(np.column_stack([np.zeros(n // 8, np.int64), cols, np.ones(n // 8, np.int64)]))
        del cols
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        v.get_size()
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        first = [c for _, c, _ in list(v.item_iter())[:3]]
        print((after - before) * 1024, len(v), first)
    """
    code_, out, err = run_python(code)
    assert code_ == 0, err
    grown, size, first = out.split(maxsplit=2)
    assert int(grown) <= 3 * record_bytes * 2**19, (int(grown), record_bytes * 2**19)
    rng = np.random.default_rng(5)
    cols = np.unique(np.concatenate([rng.integers(0, 2**27, 2**16) for _ in range(8)]))
    assert int(size) == len(cols)
    assert first.strip() == repr(cols[:3].tolist())


# Busy rows whose columns span 16,320 to 16,385 ids: the border at which
# the dense arrays' marks, 256 words, gain a summary word per 64 of them.
# The span is the vector's column range, or (a few records far out on
# another row make that too wide) the row's own.
@pytest.mark.parametrize("width", [16_320, 16_321, 16_384, 16_385])
@pytest.mark.parametrize("own_span", [False, True])
@pytest.mark.parametrize("name", ["VecI2", "VecF2", "VecD2"])
def test_compaction_dense_rows_at_the_summary_border(name, width, own_span):
    rng = np.random.default_rng(width)
    n = 100_000
    rows = rng.integers(0, 100, n)
    cols = rng.integers(0, width, n)
    rows[:2], cols[:2] = 0, (0, width - 1)
    if own_span:
        rows[2:6], cols[2:6] = 100, 2**27 + np.arange(4)
    check_compaction_matches_numpy(name, np.column_stack([rows, cols]), rng.integers(-20, 20, n))


@pytest.mark.parametrize("busy_from", [0, 180_000])
@pytest.mark.parametrize("lo, hi", [(0, 2**32), (2**24 - 500, 2**24 + 500), (2**31 - 500, 2**31 + 500)])
@pytest.mark.parametrize("name", ["VecI2", "VecF2", "VecD2", "VecI3", "VecD3"])
def test_compaction_of_many_rows_with_high_ids(name, lo, hi, busy_from):
    # Many rows, a quarter of the records on 50 busy ones (the first rows or
    # the last), and the ids after the row drawn from [lo, hi): their high
    # byte varies (wholly, or in its lowest bit only), which ids below 2^24
    # never make it do.  Over [0, 2^32) every key is met once, so that the
    # merged records of the last rows reach the entries they are made from.
    n = int(name[-1])
    rng = np.random.default_rng(n + lo % 7)
    records = 60_000
    rows = rng.integers(0, 3 * records, records)
    rows[::4] = busy_from + rng.integers(0, 50, records // 4)
    ids = np.column_stack([rows] + [rng.integers(lo, hi, records) for _ in range(n - 1)])
    check_compaction_matches_numpy(name, ids, rng.integers(-20, 20, records))


@pytest.mark.parametrize("bit", [0, 8, 16, 24])
@pytest.mark.parametrize("row_span", [3, 2**32])
@pytest.mark.parametrize("name", ["VecI3", "VecD3", "VecI2"])
def test_compaction_of_ids_differing_in_one_bit(name, row_span, bit):
    # Rows of 64 records whose last ids alternate between 0 and 2^bit (the
    # lowest bit of one byte) and whose other ids are equal within the row:
    # the only byte that orders such a row varies in its lowest bit.  Rows
    # close together and rows far apart (the whole-array sort) both.
    n = int(name[-1])
    rng = np.random.default_rng(bit + n)
    rows = np.repeat(rng.integers(0, row_span, 40), 64)
    middle = [np.repeat(rng.integers(0, 5, 40), 64) for _ in range(n - 2)]
    last = np.tile([0, 1 << bit], 40 * 32)
    order = rng.permutation(len(rows))
    ids = np.column_stack([rows] + middle + [last])[order]
    check_compaction_matches_numpy(name, ids, rng.integers(-20, 20, len(rows)))


def test_lone_float_counts_keep_their_bits():
    # A key met once keeps its count as it is: -0.0 stays negative, a NaN
    # keeps its payload (also on the roads that sum busy rows in dense arrays).
    nan = np.frombuffer(np.array([0x7FF4000000000123], dtype=np.uint64).tobytes(), dtype=np.float64)[0]
    rows = np.repeat(np.arange(3), 40)
    cols = np.tile(np.arange(40), 3)
    counts = np.ones(120)
    counts[5], counts[50] = -0.0, nan
    order = np.random.default_rng(1).permutation(120)
    v = nubrel.VecD2()
    v.extend(np.column_stack([rows, cols, counts])[order])
    v.extend(np.array([[1, 3, 2.5], [1, 3, -2.5]]))
    out = {(r, c): x for r, c, x in v.item_iter()}
    assert len(out) == 120
    assert math.copysign(1, out[(0, 5)]) == -1
    assert np.array([out[(1, 10)]]).view(np.uint64)[0] == 0x7FF4000000000123
    assert out[(1, 3)] == 1.0
