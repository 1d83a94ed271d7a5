"""Large count vector access and conversion: iteration, get_type_counts,
remap and to_csr, each through the one part."""
import numpy as np
import pytest
import scipy.sparse

import pallum.nubrel as nubrel
from counts_helpers import raises_exact
from helpers import check_refcounts, tb_names
from large_helpers import (CSR_CLASS, FLUSH, as_tuple, MEMBER_IDS, MEMBERS, TABLE_MEMBERS, cls_of, cycle_counts,
                           expected_items, feed, key, native_to_csr, raw_sizes)

TABLE_IDS = [m[0] for m in TABLE_MEMBERS]


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_empty_vector(name, part, n, letter):
    lv = cls_of(name)()
    assert list(lv) == []
    counts = lv.get_type_counts()
    assert counts.dtype == np.int32 and counts.shape == (0,)
    r = lv.remap(0, np.array([1, 0, 1]))
    assert type(r) is cls_of(part) and r.get_size() == 0
    if n == 2 and letter != "V":
        raises_exact(IndexError, "list index out of range", lv.to_csr, tb_name=f"pallum.nubrel.{name}.to_csr")
    else:
        assert not hasattr(lv, "to_csr")


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_records_still_loose(name, part, n, letter):
    lv = cls_of(name)()
    rng = np.random.default_rng(len(name) * n)
    numbers = rng.integers(0, 30, 200).tolist()
    item = () if letter == "V" else (2,)
    for i in numbers:
        lv.add_count(*key(i, n), *item)
    loose = lv.loose
    expected = expected_items({key(i, n): 2 * numbers.count(i) for i in set(numbers)}, letter)
    assert list(lv) == expected
    if letter == "V" and n == 1:
        assert type(expected[0]) is int
    else:
        assert [type(c) for c in expected[0]] == [int] * n + {"I": [int], "V": []}.get(letter, [float])
    assert len(lv.compact) == 1 and lv.compact[0] is loose and lv.loose is not loose
    assert lv.loose.get_size(False) == 0


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_flushed_and_loose_records_meet_in_one_part(name, part, n, letter):
    lv = cls_of(name)()
    feed(lv, n, range(0, 40, 3), FLUSH)
    feed(lv, n, range(1, 9), 17)
    expected = cycle_counts(n, range(0, 40, 3), FLUSH, letter)
    for k, c in cycle_counts(n, range(1, 9), 17, letter).items():
        expected[k] = expected.get(k, 0) + c
    first = list(lv)
    assert first == expected_items(expected, letter)
    part_obj = lv.compact[0]
    assert list(lv) == first and lv.compact[0] is part_obj and len(lv.compact) == 1  # nothing merged again

    # get_type_counts: records (not counts) per id at position k
    for k in range(n):
        ids = np.array([key_[k] for key_ in expected])  # one per record, not per count
        np.testing.assert_array_equal(lv.get_type_counts(k), np.bincount(ids).astype(np.int32))
    np.testing.assert_array_equal(lv.get_type_counts(k=0), lv.get_type_counts())

    # remap: keep odd ids at position 0, renumbered by the cumulative sum
    filt = np.zeros(64, dtype=np.int64)
    filt[1::2] = 1
    renumber = np.cumsum(filt) - 1
    r = lv.remap(0, filt)
    assert type(r) is cls_of(part)
    assert [as_tuple(t) for t in r] == [(int(renumber[t[0]]),) + t[1:] for t in map(as_tuple, first) if filt[t[0]]]
    assert list(lv) == first


@pytest.mark.parametrize("name, part, n, letter", TABLE_MEMBERS, ids=TABLE_IDS)
def test_to_csr_matches_a_dense_count(name, part, n, letter):
    lv = cls_of(name)()
    rng = np.random.default_rng(3)
    rows, cols = rng.integers(0, 50, 3000), rng.integers(0, 70, 3000)
    for a, b in zip(rows.tolist(), cols.tolist()):
        lv.add_count(a, b)
    m = lv.to_csr()
    assert type(m) is cls_of(CSR_CLASS[letter])
    data, indices, indptr = m.to_scipy()
    got = scipy.sparse.csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, 70)).toarray()
    dense = np.zeros((rows.max() + 1, 70))
    np.add.at(dense, (rows, cols), 1)
    np.testing.assert_array_equal(got, dense)
    assert len(lv.compact) == 1 and lv.loose.get_size(False) == 0


@pytest.mark.parametrize("method, args, kwargs, text", [
    ("get_type_counts", (0, 1), {}, "get_type_counts() takes at most 1 positional argument (2 given)"),
    ("get_type_counts", (), {"j": 1}, "get_type_counts() got an unexpected keyword argument 'j'"),
    ("remap", (0,), {}, "remap() takes exactly 2 positional arguments (1 given)"),
    ("remap", (0, None, 1), {}, "remap() takes exactly 2 positional arguments (3 given)"),
    ("to_csr", (1,), {}, "LargeVecI2.to_csr() takes no arguments (1 given)"),
])
def test_refused_calls_leave_the_vector_alone(method, args, kwargs, text):
    lv = nubrel.LargeVecI2()
    feed(lv, 2, range(3), 10)
    lv.compact.append(nubrel.VecI2())
    compact, loose = list(lv.compact), lv.loose
    raises_exact(TypeError, text, getattr(lv, method), *args, **kwargs)
    assert lv.compact == compact and lv.loose is loose


def test_arguments_are_handed_on_unconverted():
    seen = []

    class Recorder:
        def get_type_counts(self, *args):
            seen.append(("get_type_counts", args))
            return "counts"

        def remap(self, *args):
            seen.append(("remap", args))
            return "remapped"

    class Sub(nubrel.LargeVecD2):
        def get_compact(self):
            seen.append("get_compact")
            return Recorder()

    lv = Sub()
    filt = object()
    assert lv.get_type_counts() == "counts"
    assert lv.get_type_counts(k=1) == "counts"
    assert lv.get_type_counts("x") == "counts"
    assert lv.remap(filt=filt, k=2.5) == "remapped"
    assert seen == ["get_compact", ("get_type_counts", (0,)), "get_compact", ("get_type_counts", (1,)),
                    "get_compact", ("get_type_counts", ("x",)), "get_compact", ("remap", (2.5, filt))]
    assert type(seen[1][1][0]) is int


def test_part_errors_propagate_with_both_entries():
    lv = nubrel.LargeVecI2()
    lv.add_count(9, 1)
    e = raises_exact(AssertionError, None, lv.get_type_counts, 5)
    assert tb_names(e)[-2:] == ["pallum.nubrel.LargeVecI2.get_type_counts", "pallum.nubrel.VecI2.get_type_counts"]
    e = raises_exact(TypeError, "Argument 'filt' has incorrect type (expected numpy.ndarray, got list)", lv.remap, 0,
                     [1])
    assert tb_names(e)[-2:] == ["pallum.nubrel.LargeVecI2.remap", "pallum.nubrel.VecI2.remap"]
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", lv.remap, 0, np.ones(5, dtype=np.int32))


def test_lazy_ensure_compact_override():
    class Lazy(nubrel.LargeVecI2):
        def ensure_compact(self):
            pass

    lv = Lazy()
    lv.add_count(1, 1)
    assert list(lv) == []
    raises_exact(IndexError, "list index out of range", lv.to_csr, tb_name="pallum.nubrel.LargeVecI2.to_csr")
    part = nubrel.VecI2()
    part.add_count(5, 5)
    part.add_count(4, 4)
    lv.compact.append(part)
    assert list(lv) == [(4, 4, 1), (5, 5, 1)]  # the part compacts itself when it iterates
    assert lv.loose.get_size(False) == 1  # never seen


def test_ensure_compact_failure_is_not_turned_into_an_empty_iteration():
    class Broken(nubrel.LargeVecI1):
        def ensure_compact(self):
            raise IndexError("broken")

    e = raises_exact(IndexError, "broken", iter, Broken())
    assert "pallum.nubrel.LargeVecI1.__iter__" in tb_names(e)


@pytest.mark.parametrize("exc, empty", [(IndexError, True), (type("Sub", (IndexError,), {}), True),
                                         (TypeError, False), (KeyError, False)])
def test_part_iteration_failures(exc, empty):
    class Part(nubrel.VecI2):
        def __iter__(self):
            raise exc("from the part")

    lv = nubrel.LargeVecI2()
    lv.compact = [Part()]
    lv.loose = nubrel.VecI2()
    if empty:
        assert list(lv) == []
    else:
        e = raises_exact(exc, None, iter, lv)
        assert tb_names(e)[-2] == "pallum.nubrel.LargeVecI2.__iter__"


def test_compact_item_failures_in_iteration():
    lv = nubrel.LargeVecI2()
    lv.compact = {}  # len 0: nothing merged; {}[0] raises KeyError
    raises_exact(KeyError, "0", iter, lv)


def test_iterator_keeps_walking_its_own_part():
    lv = nubrel.LargeVecI2()
    feed(lv, 2, range(5), 10)
    it = iter(lv)
    made_on = lv.compact[0]
    assert next(it) == (0, 1, 2)
    feed(lv, 2, range(100, 110), FLUSH)
    lv.ensure_compact()
    assert lv.compact[0] is not made_on
    assert list(it) == [(i, i + 1, 2) for i in range(1, 5)]


@pytest.mark.parametrize("name, part, n, letter", TABLE_MEMBERS, ids=TABLE_IDS)
def test_to_csr_result_test(name, part, n, letter):
    lv = cls_of(name)()
    other = "F" if letter != "F" else "D"
    foreign = cls_of(f"Vec{other}2")()
    foreign.add_count(1, 1)
    lv.compact = [foreign]
    e = raises_exact(TypeError, f"Cannot convert pallum.nubrel.CSRMatrix{other} to pallum.nubrel.CSRMatrix{letter}",
                     lv.to_csr)
    assert tb_names(e)[-1] == f"pallum.nubrel.{name}.to_csr"

    class NonePart(cls_of(part)):
        def to_csr(self):
            return None

    lv.compact = [NonePart()]
    assert lv.to_csr() is None

    class SubMatrix(cls_of(CSR_CLASS[letter])):
        pass

    class SubPart(cls_of(part)):
        def to_csr(self):
            return SubMatrix()

    lv.compact = [SubPart()]
    assert type(lv.to_csr()) is SubMatrix


@pytest.mark.parametrize("name, part, n, letter", TABLE_MEMBERS, ids=TABLE_IDS)
def test_native_to_csr_honours_overrides(name, part, n, letter):
    slot = native_to_csr(name)
    csr = cls_of(CSR_CLASS[letter])

    class Sub(cls_of(name)):
        result = None

        def to_csr(self):
            return self.result

    lv = Sub()
    lv.add_count(2, 3, 4)
    assert slot(lv, 0) is None
    lv.result = 7
    raises_exact(TypeError, f"Cannot convert int to pallum.nubrel.{CSR_CLASS[letter]}", slot, lv, 0)
    lv.result = csr()
    assert slot(lv, 0) is lv.result
    m = slot(lv, 1)  # dispatch off: the built-in body
    assert type(m) is csr and m.get_count(2, 3) == 4
    m = cls_of(name).to_csr(lv)
    assert type(m) is csr and m.get_count(2, 3) == 4
    plain = cls_of(name)()
    plain.add_count(1, 0, 2)
    assert slot(plain, 0).get_count(1, 0) == 2
    raises_exact(IndexError, "list index out of range", slot, cls_of(name)(), 0)

    class Slotted(cls_of(name)):  # no instance dict: no lookup
        __slots__ = ()

        def to_csr(self):
            return None

    s = Slotted()
    s.add_count(0, 0)
    assert type(slot(s, 0)) is csr and s.to_csr() is None


def test_reference_counts_of_access():
    lv = nubrel.LargeVecI2()
    feed(lv, 2, range(5), 20)
    filt = np.ones(10, dtype=np.int32)
    check_refcounts(lambda: list(lv), watch=[lv.compact[0]] if lv.compact else [])
    check_refcounts(lv.get_type_counts, 1)
    check_refcounts(lv.remap, 1, filt)
    check_refcounts(lv.to_csr)
    check_refcounts(nubrel.LargeVecI2().to_csr)
    check_refcounts(lambda: list(nubrel.LargeVecI2()))
