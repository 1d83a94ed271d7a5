"""Set vectors: intake (add_count, append, extend), size, length and truth,
clearing, iteration and the iterators IVecV1_iter .. IVecV3_iter, the
printed form and pickling."""
import copy
import pickle
import sys

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import check_failed_extend_resident, collector_clear, raises_exact, vec_fields
from sets_helpers import SETS, SET_IDS, cls_of, filled, model_items, random_keys, raw_records


@pytest.fixture
def loose_v2():
    """A VecV2 to which (3, 4), (1, 2), (3, 4) were appended."""
    return filled("VecV2", [(3, 4), (1, 2), (3, 4)])


# ---------------------------------------------------------------------------
# Intake, size, length

def test_vecv1_size_and_length():
    v = nubrel.VecV1()
    for i in (5, 5, 1):
        assert v.add_count(i) is None
    assert v.get_size(False) == 3 and vec_fields(v).compact == 0
    assert len(v) == 2 and v.get_size(False) == 2
    assert list(v) == [1, 5]


@pytest.mark.parametrize("arg, compacts", [(0, False), (None, False), ([], False), ([0], True), (1.5, True)])
def test_get_size_judges_its_argument_by_truth(loose_v2, arg, compacts):
    assert loose_v2.get_size(arg) == (2 if compacts else 3)
    assert loose_v2.get_size(compactify=False) == (2 if compacts else 3)
    assert vec_fields(loose_v2).compact == int(compacts)


def test_get_size_with_a_failing_truth_test(loose_v2):
    class Bad:
        def __bool__(self):
            raise KeyError("truth")

    raises_exact(KeyError, "'truth'", loose_v2.get_size, Bad())
    assert loose_v2.get_size(False) == 3 and vec_fields(loose_v2).compact == 0


def test_truth_value_and_clear():
    v = nubrel.VecV2()
    assert not v
    v.add_count(1, 2)
    assert vec_fields(v).compact == 0 and v and vec_fields(v).compact == 1
    capacity = vec_fields(v).capacity
    assert v.clear() is None
    assert not v and vec_fields(v).capacity == capacity and vec_fields(v).compact == 1


def test_length_goes_through_get_size_by_name():
    class Sub(nubrel.VecV3):
        answer = 7

        def get_size(self, compactify=True):
            return self.answer

    s = Sub()
    assert len(s) == 7 and s
    s.answer = 0
    assert not s
    s.answer = -1
    raises_exact(ValueError, "__len__() should return >= 0", len, s, tb_name="pallum.nubrel.VecV3.__len__")
    s.answer = "x"
    raises_exact(TypeError, None, len, s, tb_name="pallum.nubrel.VecV3.__len__")


@pytest.mark.parametrize("arg, exc, text", [
    ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "need more than 1 value to unpack"),
    ([], ValueError, "need more than 0 values to unpack"),
    (iter([7]), ValueError, "need more than 1 value to unpack"),
    (iter([7, 8, 9]), ValueError, "too many values to unpack (expected 2)"),
    (5, TypeError, "'int' object is not iterable"),
    ((1, -2), OverflowError, "can't convert negative value to coordinate_t"),
    ([2**32, 0], OverflowError, "value too large to convert to coordinate_t"),
    ((1, "2"), TypeError, "an integer is required"),
])
def test_append_refusals_add_nothing(arg, exc, text):
    v = nubrel.VecV2()
    raises_exact(exc, text, v.append, arg, tb_name="pallum.nubrel.VecV2.append")
    assert v.get_size(False) == 0


def test_append_forms():
    v = nubrel.VecV2()
    v.append(iter([7, 8]))
    v.append([2**32 - 1, 0])
    v.append(range(3, 5))

    def broken():
        yield 1
        raise KeyError("gen")

    raises_exact(KeyError, "'gen'", v.append, broken())
    assert raw_records(v) == [(7, 8), (2**32 - 1, 0), (3, 4)]
    w = nubrel.VecV1()
    w.append(3)
    w.append(np.int64(2**32 - 1))
    raises_exact(TypeError, "an integer is required", w.append, (1,))
    raises_exact(TypeError, "append() takes exactly 1 positional argument (2 given)", w.append, 1, 2)
    assert list(w) == [3, -1]


def test_extend_stops_at_the_first_failing_element():
    v = nubrel.VecV2()
    raises_exact(ValueError, "need more than 1 value to unpack", v.extend, [(1, 2), (3,)],
                 tb_name="pallum.nubrel.VecV2.extend")
    assert raw_records(v) == [(1, 2)]
    w = nubrel.VecV1()
    w.extend(range(3))
    raises_exact(TypeError, "'int' object is not iterable", w.extend, 5)
    raises_exact(OverflowError, "can't convert negative value to coordinate_t", w.extend, (4, -1, 6))
    assert raw_records(w) == [(0,), (1,), (2,), (4,)]


def test_extend_reads_a_list_length_before_every_step():
    seq = []

    class Grows:
        def __int__(self):
            if len(seq) < 4:
                seq.append(Grows())
            return len(seq)

    seq.append(Grows())
    v = nubrel.VecV1()
    v.extend(seq)
    assert raw_records(v) == [(2,), (3,), (4,), (4,)]


@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
@pytest.mark.parametrize("source", ["list", "tuple", "generator", "array"])
def test_extend_sources_match_the_model(name, n, source):
    rng = np.random.default_rng(n)
    keys = random_keys(rng, 400, n, high=True)
    items = [k[0] for k in keys] if n == 1 else keys
    seq = {"list": list, "tuple": tuple, "generator": lambda x: (i for i in x),
           "array": lambda x: np.array(x, dtype=np.uint32)}[source](items)
    v = cls_of(name)()
    v.extend(seq)
    assert raw_records(v) == keys
    assert list(v) == model_items(keys, n)


# A refused row ends the bulk intake of an array: the pages mapped in for
# the rows after it are given back, so the call leaves resident only the
# records it keeps (measured in a fresh process, over 8 to 24 MiB of records).
BIG_ROWS = 2_000_000


@pytest.mark.parametrize("name, dtype, refused, err", [
    ("VecV2", "int32", None, None),
    ("VecV1", "int64", (5, None, -1), ("OverflowError", "can't convert negative value to coordinate_t")),
    ("VecV2", "int32", (BIG_ROWS // 2, 1, -7), ("OverflowError", "can't convert negative value to coordinate_t")),
    ("VecV3", "float32", (5, 2, float("inf")), ("OverflowError", "cannot convert float infinity to integer")),
])
def test_failed_array_intake_keeps_resident_only_the_kept_records(name, dtype, refused, err):
    n = int(name[-1])
    check_failed_extend_resident(name, (BIG_ROWS,) if n == 1 else (BIG_ROWS, n), dtype, 4 * n, refused, err)


@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_extend_with_itself_takes_a_snapshot(name, n):
    v = filled(name, [(2,) * n, (1,) * n, (2,) * n])
    v.extend(v)  # compacts through item_iter first, then appends the two
    assert v.get_size(False) == 4
    it = iter(v)
    next(it)
    v.extend(it)  # the rest of the records as they stand
    assert v.get_size(False) == 3
    assert len(v) == 2


def test_add_count_argument_forms():
    v = nubrel.VecV3()
    v.add_count(1, 2, 3)
    v.add_count(k2=6, k1=5, k0=4)
    raises_exact(TypeError, "add_count() takes exactly 3 positional arguments (2 given)", v.add_count, 1, 2,
                 tb_name="pallum.nubrel.VecV3.add_count")
    raises_exact(TypeError, "add_count() got an unexpected keyword argument 'item'", v.add_count, 1, 2, 3, item=1)
    raises_exact(TypeError, "add_count() got multiple values for keyword argument 'k0'", v.add_count, 1, 2, 3, k0=1)
    raises_exact(TypeError, None, nubrel.VecV1().add_count, k0=1)  # the interpreter's refusal of keywords
    assert raw_records(v) == [(1, 2, 3), (4, 5, 6)]


# ---------------------------------------------------------------------------
# Iteration

def test_iterator_made_from_its_class_walks_the_stored_records(loose_v2):
    assert list(nubrel.IVecV2_iter(loose_v2)) == [(3, 4), (1, 2), (3, 4)]
    assert list(nubrel.IVecV2_iter(vec=loose_v2)) == [(3, 4), (1, 2), (3, 4)]
    assert vec_fields(loose_v2).compact == 0
    assert list(loose_v2) == [(1, 2), (3, 4)] and vec_fields(loose_v2).compact == 1


@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_items_and_repr(name, n):
    v = cls_of(name)()
    assert repr(v) == f"{name}([])"
    v.extend([(2**32 - 1,) * n, (5,) * n, (2**31,) * n] if n > 1 else [2**32 - 1, 5, 2**31])
    expected = [(5,) * n, (-2**31,) * n, (-1,) * n] if n > 1 else [5, -2**31, -1]
    assert list(v) == expected and repr(v) == f"{name}({expected})"
    assert repr(filled("VecV1", [(5,), (1,), (5,)])) == "VecV1([1, 5])"


def test_iterator_follows_the_live_vector(loose_v2):
    it = nubrel.IVecV2_iter(loose_v2)
    assert it.__next__() == (3, 4) and iter(it) is it
    loose_v2.get_size()  # compaction under the iterator: it goes on at index 1 of the new order
    assert list(it) == [(3, 4)]
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.value is None
    loose_v2.add_count(9, 9)
    assert next(it) == (9, 9)
    loose_v2.clear()
    assert list(it) == []


@pytest.mark.parametrize("args, kwargs, text", [
    ((nubrel.VecV1(),), {}, "Cannot convert pallum.nubrel.VecV1 to pallum.nubrel.VecV2"),
    ((None,), {}, "Cannot convert NoneType to pallum.nubrel.VecV2"),
    ((1,), {}, "Cannot convert int to pallum.nubrel.VecV2"),
    ((), {}, "__init__() takes exactly 1 positional argument (0 given)"),
    ((), {"v": nubrel.VecV2()}, "__init__() got an unexpected keyword argument 'v'"),
])
def test_iterator_construction_errors(args, kwargs, text):
    raises_exact(TypeError, text, nubrel.IVecV2_iter, *args, **kwargs, tb_name="pallum.nubrel.IVecV2_iter.__init__")


def test_iterator_rebinding(loose_v2):
    it = nubrel.IVecV2_iter(loose_v2)
    next(it)
    raises_exact(TypeError, None, it.__init__, nubrel.VecV3())
    assert next(it) == (1, 2)  # still bound as before
    other = filled("VecV2", [(8, 8)])
    it.__init__(other)
    assert list(it) == [(8, 8)]


def test_unbound_and_cleared_iterators_read_nothing(loose_v2):
    assert list(nubrel.IVecV3_iter.__new__(nubrel.IVecV3_iter)) == []
    before = sys.getrefcount(loose_v2)
    it = nubrel.IVecV2_iter(loose_v2)
    collector_clear(it)
    assert list(it) == [] and sys.getrefcount(loose_v2) == before


def test_subclass_item_iter_decides_iteration_repr_and_pickles():
    class Sub(nubrel.VecV2):
        def item_iter(self):
            return iter([(4, 2)])

    s = Sub()
    s.add_count(1, 1)
    assert list(s) == [(4, 2)] and repr(s) == "VecV2([(4, 2)])"
    back = pickle.loads(pickle.dumps(s))
    assert type(back) is nubrel.VecV2 and list(back) == [(4, 2)]

    class Broken(nubrel.VecV2):
        def item_iter(self):
            raise KeyError("no")

    for op in (iter, repr, lambda b: b.__reduce__()):
        raises_exact(KeyError, "'no'", op, Broken())


# ---------------------------------------------------------------------------
# Pickling

@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickles_load_whatever_the_ids(name, n, protocol):
    rng = np.random.default_rng(80 + n)
    keys = random_keys(rng, 700, n, high=True) + [(2**32 - 1,) * n, (0,) * n]

    class Sub(cls_of(name)):
        pass

    for cls in (cls_of(name), Sub):
        v = cls()
        for key in keys:
            v.append(key if n > 1 else key[0])
        back = pickle.loads(pickle.dumps(v, protocol))
        assert type(back) is cls_of(name)
        assert raw_records(back) == sorted(set(keys)) and vec_fields(back).compact == 0
        assert list(back) == list(v) == model_items(keys, n)


def test_reduce_value():
    v = filled("VecV1", [(2**32 - 1,), (3,), (3,)])
    cls, args, state, it = v.__reduce__()
    assert (cls, args, state) == (nubrel.VecV1, (), ()) and type(it) is nubrel.IVecV1_iter
    assert list(it) == [3, 2**32 - 1]  # the pickle carries the ids unsigned
    assert list(v) == [3, -1] and repr(v) == "VecV1([3, -1])"  # iteration keeps them signed
    assert list(copy.copy(v)) == [3, -1] and list(copy.deepcopy(v)) == [3, -1]
    w = filled("VecV2", [(2**31, 1)])
    assert list(w.__reduce__()[3]) == [(2**31, 1)]


def test_reduce_passes_a_subclass_iterator_through():
    class OwnIter(nubrel.IVecV2_iter):
        pass

    class Sub(nubrel.VecV2):
        def item_iter(self):
            return OwnIter(self)

    s = Sub()
    s.add_count(2**32 - 1, 1)
    it = s.__reduce__()[3]
    assert type(it) is OwnIter and list(it) == [(-1, 1)]  # not switched: passed through as it is


def test_setstate_ignores_its_argument(loose_v2):
    assert loose_v2.__setstate__({"x": 1}) is None and loose_v2.get_size(False) == 3
    raises_exact(TypeError, "__setstate__() takes exactly 1 positional argument (0 given)", loose_v2.__setstate__,
                 tb_name="pallum.nubrel.VecV2.__setstate__")
