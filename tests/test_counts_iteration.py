"""Iteration, text form and pickling of count vectors."""
import copy
import gc
import pickle
import sys

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import (MEMBERS, MEMBER_IDS, cls_of, collector_clear, model_compact, random_records, raises_exact,
                            vec_fields)


@pytest.fixture
def unsorted_vec():
    """A VecI2 filled with (3, 1, 2), (0, 5, 1), (3, 1, 4), not yet compact."""
    v = nubrel.VecI2()
    for rec in [(3, 1, 2), (0, 5, 1), (3, 1, 4)]:
        v.add_count(*rec)
    return v


def test_direct_iterator_reads_stored_order(unsorted_vec):
    assert list(nubrel.IVecI2_iter(unsorted_vec)) == [(3, 1, 2), (0, 5, 1), (3, 1, 4)]
    assert list(nubrel.IVecI2_iter(vec=unsorted_vec)) == [(3, 1, 2), (0, 5, 1), (3, 1, 4)]


def test_iteration_and_repr_compact(unsorted_vec):
    assert repr(unsorted_vec) == "VecI2([(0, 5, 1), (3, 1, 6)])"
    assert unsorted_vec.get_size(False) == 2
    assert list(unsorted_vec) == [(0, 5, 1), (3, 1, 6)]


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_repr_and_items_of_every_member(name, n, letter):
    v = cls_of(name)()
    assert repr(v) == f"{name}([])"
    v.add_count(*([2**32 - 1] * n), 1)
    v.add_count(*([0] * n), 0.1 if letter != "I" else 7)
    expected = [(0,) * n + ({"I": 7, "F": float(np.float32(0.1)), "D": 0.1}[letter],), (-1,) * n + (1 if letter == "I" else 1.0,)]
    assert list(v) == expected
    assert repr(v) == f"{name}({expected!r})"

    class Sub(cls_of(name)):
        pass

    assert repr(Sub()) == f"{name}([])"


def test_iterator_protocol_details(unsorted_vec):
    it = nubrel.IVecI2_iter(unsorted_vec)
    assert iter(it) is it
    assert it.__next__() == (3, 1, 2)
    for _ in range(2):
        next(it)
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.value is None
    with pytest.raises(StopIteration):
        next(it)
    unsorted_vec.add_count(9, 9, 9)
    assert next(it) == (9, 9, 9)


def test_compaction_during_iteration_stays_inside(unsorted_vec):
    it = nubrel.IVecI2_iter(unsorted_vec)
    next(it)
    next(it)
    unsorted_vec.get_size()  # shortens the records to two
    assert list(it) == []


@pytest.mark.parametrize("arg, kwargs, exc, text", [
    ((), {}, TypeError, "__init__() takes exactly 1 positional argument (0 given)"),
    ((1, 2), {}, TypeError, "__init__() takes exactly 1 positional argument (2 given)"),
    ((None,), {}, TypeError, "Cannot convert NoneType to pallum.nubrel.VecI2"),
    ((nubrel.VecI1(),), {}, TypeError, "Cannot convert pallum.nubrel.VecI1 to pallum.nubrel.VecI2"),
    ((), {"v": 1}, TypeError, "__init__() got an unexpected keyword argument 'v'"),
])
def test_iterator_construction_errors(arg, kwargs, exc, text):
    raises_exact(exc, text, nubrel.IVecI2_iter, *arg, **kwargs, tb_name="pallum.nubrel.IVecI2_iter.__init__")


def test_failed_reinit_keeps_state(unsorted_vec):
    it = nubrel.IVecI2_iter(unsorted_vec)
    next(it)
    raises_exact(TypeError, None, it.__init__, None)
    assert next(it) == (0, 5, 1)
    other = nubrel.VecI2()
    other.add_count(1, 1)
    it.__init__(other)
    assert list(it) == [(1, 1, 1)]


def test_uninitialised_and_cleared_iterators_read_nothing(unsorted_vec):
    bare = nubrel.IVecI2_iter.__new__(nubrel.IVecI2_iter)
    assert list(bare) == []

    before = sys.getrefcount(unsorted_vec)
    it = nubrel.IVecI2_iter(unsorted_vec)
    next(it)
    collector_clear(it)
    assert list(it) == []
    assert sys.getrefcount(unsorted_vec) == before  # the iterator let go of it


def test_iterator_in_a_garbage_cycle_is_collected():
    died = []

    class Holder(nubrel.VecI2):
        def __del__(self):
            died.append(True)

    v = Holder()
    v.add_count(1, 2)
    v.it = nubrel.IVecI2_iter(v)
    del v
    gc.collect()
    assert died == [True]


def test_item_iter_and_subclass_override():
    class Sub(nubrel.VecI1):
        def item_iter(self):
            return iter([(42, 1)])

    s = Sub()
    s.add_count(1)
    assert list(s) == [(42, 1)]
    assert repr(s) == "VecI1([(42, 1)])"
    assert isinstance(nubrel.VecI1.item_iter(s), nubrel.IVecI1_iter)

    class Broken(nubrel.VecI1):
        def item_iter(self):
            raise KeyError("no")

    for op in (iter, repr, lambda b: b.__reduce__()):
        raises_exact(KeyError, "'no'", op, Broken())


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip(name, n, letter, protocol):
    rng = np.random.default_rng(n)
    records = random_records(rng, 500, n, letter, id_range=100)
    v = cls_of(name)()
    v.extend(records)
    back = pickle.loads(pickle.dumps(v, protocol))
    assert type(back) is cls_of(name)
    assert list(back) == list(v) == model_compact(records, letter)


def test_reduce_value_and_copy(unsorted_vec):
    class Sub(nubrel.VecI2):
        pass

    s = Sub()
    s.extend(unsorted_vec)
    cls, args, state, it = s.__reduce__()
    assert (cls, args, state) == (nubrel.VecI2, (), ()) and isinstance(it, nubrel.IVecI2_iter)
    assert list(it) == [(0, 5, 1), (3, 1, 6)]
    back = pickle.loads(pickle.dumps(s))
    assert type(back) is nubrel.VecI2 and list(back) == [(0, 5, 1), (3, 1, 6)]
    assert list(copy.deepcopy(unsorted_vec)) == [(0, 5, 1), (3, 1, 6)]
    empty = pickle.loads(pickle.dumps(nubrel.VecD2()))
    assert list(empty) == [] and empty.get_size(False) == 0


def test_unpickled_vector_is_marked_not_compact():
    v = nubrel.VecD2()
    v.extend([(2, 1, 0.5), (0, 3, 1.5)])
    v.get_size()
    back = pickle.loads(pickle.dumps(v))
    assert vec_fields(v).compact == 1 and vec_fields(back).compact == 0
    assert list(nubrel.IVecD2_iter(back)) == [(0, 3, 1.5), (2, 1, 0.5)]
    empty = pickle.loads(pickle.dumps(nubrel.VecD2()))
    assert (vec_fields(empty).size, vec_fields(empty).compact) == (0, 1)


def test_setstate_ignores_its_argument(unsorted_vec):
    assert unsorted_vec.__setstate__({"x": 1}) is None
    assert unsorted_vec.get_size(False) == 3
    raises_exact(TypeError, "__setstate__() takes exactly 1 positional argument (0 given)", unsorted_vec.__setstate__,
                 tb_name="pallum.nubrel.VecI2.__setstate__")


class _SignedReduce:
    """Stands in for a vector in a pickle with the reduce value it had while
    its records were pickled as iteration shows them (signed ids)."""

    def __init__(self, v):
        self.v = v

    def __reduce__(self):
        return type(self.v), (), (), iter(list(self.v.item_iter()))


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_high_ids_round_trip_and_low_ids_pickle_as_before(name, n, letter, protocol):
    rng = np.random.default_rng(7 * n + protocol)
    low = random_records(rng, 50, n, letter, id_range=2 ** 31)
    v = cls_of(name)()
    v.extend(low)
    # Ids below 2^31: the same bytes as when ids were pickled signed.
    assert pickle.dumps(v, protocol) == pickle.dumps(_SignedReduce(v), protocol)
    v.extend([(2 ** 31,) * n + (1,), (2 ** 32 - 1,) * n + (2,), (5,) + (2 ** 31 + 7,) * (n - 1) + (3,)])
    back = pickle.loads(pickle.dumps(v, protocol))
    assert type(back) is cls_of(name) and list(back) == list(v)
    assert list(copy.copy(v)) == list(copy.deepcopy(v)) == list(v)


def test_high_ids_keep_their_signed_form_outside_pickles():
    v = nubrel.VecI2()
    v.add_count(2 ** 31, 2 ** 32 - 1, 5)
    assert list(v) == [(-2 ** 31, -1, 5)] and repr(v) == "VecI2([(-2147483648, -1, 5)])"
    cls, args, state, records = v.__reduce__()
    assert type(records) is nubrel.IVecI2_iter and list(records) == [(2 ** 31, 2 ** 32 - 1, 5)]
    assert list(v.item_iter()) == list(nubrel.IVecI2_iter(v)) == [(-2 ** 31, -1, 5)]
    assert pickle.loads(pickle.dumps(v)).get_count(2 ** 31, 2 ** 32 - 1) == 5


def test_reduce_passes_a_subclass_iterator_through():
    own = []

    class Own(nubrel.VecI1):
        def item_iter(self):
            own.append(nubrel.VecI1.item_iter(self))
            return own[-1]

    class Foreign(nubrel.VecI1):
        def item_iter(self):
            return foreign

    foreign = iter([(2 ** 31 - 2 ** 32, 1)])
    o, f = Own(), Foreign()
    o.add_count(2 ** 31, 3)
    assert o.__reduce__()[3] is own[-1] and list(own[-1]) == [(2 ** 31, 3)]
    assert f.__reduce__()[3] is foreign and list(foreign) == [(-2 ** 31, 1)]
