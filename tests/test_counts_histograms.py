"""Id histograms (get_type_counts) of every count vector, from Python and
through the native method table with override dispatch, against numpy."""
import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import (MEMBERS, MEMBER_IDS, Native, cls_of, random_records, raises_exact, unraisable,  # noqa: F401
                            vec_fields)


def expected_histogram(records, n, k):
    """Distinct keys per id at position k, as numpy counts them."""
    keys = np.unique(np.array([r[:n] for r in records], dtype=np.int64).reshape(-1, n), axis=0)
    return np.bincount(keys[:, k]).astype(np.int32)


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_matches_bincount_of_distinct_keys(name, n, letter):
    rng = np.random.default_rng(n + ord(letter))
    records = random_records(rng, 2000, n, letter, id_range=40)
    v = cls_of(name)()
    v.extend(records)
    for k in range(n):
        got = v.get_type_counts(k)
        assert type(got) is np.ndarray and got.dtype == np.int32 and got.ndim == 1
        np.testing.assert_array_equal(got, expected_histogram(records, n, k))
        assert vec_fields(v).compact == 1
    np.testing.assert_array_equal(v.get_type_counts(), v.get_type_counts(k=0))


def test_examples_and_counts_play_no_part():
    v = nubrel.VecI1()
    for i in (3, 1, 3):
        v.add_count(i)
    assert v.get_type_counts().tolist() == [0, 1, 0, 1] and v.get_size(False) == 2
    pairs = [(0, 5), (0, 7), (2, 5), (0, 5)]
    a, d = nubrel.VecI2(), nubrel.VecD2()
    for (x, y), c in zip(pairs, (1, -1, 0, 1)):
        a.add_count(x, y, c)
        d.add_count(x, y, c * 2.5)
    assert a.get_type_counts(0).tolist() == [2, 0, 1]
    assert a.get_type_counts(1).tolist() == [0, 0, 0, 0, 0, 2, 0, 1]
    for k in (0, 1):
        np.testing.assert_array_equal(a.get_type_counts(k), d.get_type_counts(k))


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_empty_vector(name, n, letter):
    v = cls_of(name).__new__(cls_of(name))  # compact flag 0
    for k in range(n):
        got = v.get_type_counts(k)
        assert got.dtype == np.int32 and got.shape == (0,)
    assert vec_fields(v).compact == 0
    raises_exact(AssertionError, "", v.get_type_counts, n, tb_name=f"pallum.nubrel.{name}.get_type_counts")


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((-1,), {}, AssertionError, ""),
    ((2,), {}, AssertionError, ""),
    ((2**31,), {}, OverflowError, "value too large to convert to int"),
    (("1",), {}, TypeError, "an integer is required"),
    ((0, 1), {}, TypeError, "get_type_counts() takes at most 1 positional argument (2 given)"),
    ((), {"j": 0}, TypeError, "get_type_counts() got an unexpected keyword argument 'j'"),
    ((0,), {"k": 0}, TypeError, "get_type_counts() got multiple values for keyword argument 'k'"),
])
def test_argument_errors(args, kwargs, exc, text):
    v = nubrel.VecF2()
    v.add_count(1, 2)
    raises_exact(exc, text, v.get_type_counts, *args, **kwargs, tb_name="pallum.nubrel.VecF2.get_type_counts")
    assert v.get_type_counts(1.9).tolist() == [0, 0, 1]  # a float is truncated


BIG_IDS = [2**31, 2**32 - 2, 2**32 - 1]


def key_with(n, k, big):
    """Keys of n ids: one whose id at position k is `big`, and another whose
    id there is 7, so that the array has 8 entries."""
    low = [0] * n
    low[k] = 7
    high = [1] * n
    high[k] = big
    return [tuple(low), tuple(high)]


@pytest.mark.parametrize("name, n, k", [("VecI2", 2, 1), ("VecI3", 3, 1), ("VecV2", 2, 1), ("LargeVecI2", 2, 1),
                                        ("VecI3", 3, 2)])
@pytest.mark.parametrize("big", BIG_IDS)
def test_ids_from_2_to_the_31_are_refused_past_position_0(name, n, k, big):
    # k > 0: an id of 2^31 or more reads as negative, which lies outside the
    # array; it is never counted at another entry
    v = getattr(nubrel, name)()
    for ids in key_with(n, k, big):
        v.add_count(*ids)
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.get_type_counts, k,
                 tb_name=f"pallum.nubrel.{name[5:] if name.startswith('Large') else name}.get_type_counts")
    if not name.startswith("Large"):
        assert vec_fields(v).compact == 1
    assert sorted(tuple(i & 0xFFFFFFFF for i in r[:n]) for r in v) == sorted(key_with(n, k, big))
    lower = getattr(nubrel, name)()
    for ids in key_with(n, k, 2**31 - 1)[:1]:
        lower.add_count(*ids)
    assert lower.get_type_counts(k).tolist() == [0] * 7 + [1]


@pytest.mark.parametrize("name", ["VecI1", "VecI2", "VecV2"])
@pytest.mark.parametrize("big, exc", [(2**31, ValueError), (2**32 - 2, ValueError), (2**32 - 1, IndexError)])
def test_ids_from_2_to_the_31_at_position_0(name, big, exc):
    # k = 0: the largest first id decides the length: negative (numpy
    # refuses it), or 0 for 2^32 - 1
    v = getattr(nubrel, name)()
    n = int(name[-1])
    v.add_count(*([big] + [0] * (n - 1)))
    v.add_count(*([3] * n))
    text = "negative dimensions are not allowed" if exc is ValueError else "Out of bounds on buffer access (axis 0)"
    raises_exact(exc, text, v.get_type_counts)
    assert vec_fields(v).compact == 1 and [r[0] & 0xFFFFFFFF for r in v] == [3, big]


@pytest.mark.parametrize("name, k", [("VecV1", 0), ("VecV2", 0), ("VecV2", 1), ("VecV3", 2), ("LargeVecV3", 1)])
@pytest.mark.parametrize("beside", [None, 2**31], ids=["alone", "beside 2^31"])
def test_set_vectors_refuse_the_id_2_to_the_31_minus_1(name, k, beside):
    # get_maxcol + 1 = 2^31 wraps to -2^31 in 32 bits, a length numpy
    # refuses; at k > 0 an id of 2^31 or more beside it reads as negative and
    # leaves 2^31 - 1 the largest (the count vectors make 2^31 entries here)
    v = getattr(nubrel, name)()
    n = int(name[-1])
    for big in filter(None, [2**31 - 1, beside]):
        v.add_count(*[big if j == k else 3 for j in range(n)])
    raises_exact(ValueError, "negative dimensions are not allowed", v.get_type_counts, k,
                 tb_name=f"pallum.nubrel.{name[5:] if name.startswith('Large') else name}.get_type_counts")


class MaxcolOverride(nubrel.VecI2):
    maxcol = None

    def get_maxcol(self, k=0):
        if isinstance(self.maxcol, Exception):
            raise self.maxcol
        return self.maxcol


def test_get_maxcol_override_sets_the_length(unraisable):
    v = MaxcolOverride()
    v.extend([(0, 4, 1), (1, 0, 1), (1, 4, 1)])
    v.maxcol = 6
    assert v.get_type_counts(1).tolist() == [1, 0, 0, 0, 2, 0, 0]
    v.maxcol = 3
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.get_type_counts, 1)
    v.add_count(0, 0)
    v.maxcol = KeyError("m")
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.get_type_counts, 1)
    assert vec_fields(v).compact == 1
    assert [(ctx, type(e)) for ctx, e in unraisable] == [("pallum.nubrel.VecI2.get_maxcol", KeyError)]
    z = MaxcolOverride()
    z.extend([(0, 0, 1), (0, 0, 2)])
    z.maxcol = KeyError("m")
    assert z.get_type_counts(1).tolist() == [1]
    big = MaxcolOverride()
    big.extend([(0, 4, 1), (1, 2**32 - 1, 1)])
    big.maxcol = 9  # room for the id read as -1 counted from the end, which it is not
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", big.get_type_counts, 1)


class HistOverride(nubrel.VecD3):
    def __init__(self, result):
        self.result = result

    def get_type_counts(self, k=0):
        self.seen = k
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def test_native_slot_honours_overrides():
    nat = Native("VecD3")
    arr = np.arange(3)
    o = HistOverride(arr)
    assert nat.get_type_counts(o, 2) is arr and o.seen == 2
    assert nat.get_type_counts(HistOverride(None), 1) is None
    raises_exact(TypeError, "Cannot convert list to numpy.ndarray", nat.get_type_counts, HistOverride([1]),
                 tb_name="pallum.nubrel.VecD3.get_type_counts")
    raises_exact(KeyError, "'x'", nat.get_type_counts, HistOverride(KeyError("x")))
    # with dispatch skipped, and from Python, the class's own code runs
    o.add_count(1, 2, 3, 4.0)
    assert nat.get_type_counts(o, 2, skip=1).tolist() == [0, 0, 0, 1]
    assert nubrel.VecD3.get_type_counts(o, 1).tolist() == [0, 0, 1]
    raises_exact(AssertionError, "", nat.get_type_counts, nubrel.VecD3(), 3,
                 tb_name="pallum.nubrel.VecD3.get_type_counts")
    plain = nubrel.VecD3()
    plain.add_count(0, 0, 5)
    assert nat.get_type_counts(plain, 2).tolist() == [0, 0, 0, 0, 0, 1]


def test_numpy_missing(monkeypatch):
    v = nubrel.VecI1()
    v.add_count(1)
    monkeypatch.delattr(nubrel, "numpy")
    raises_exact(NameError, "name 'numpy' is not defined", v.get_type_counts,
                 tb_name="pallum.nubrel.VecI1.get_type_counts")
