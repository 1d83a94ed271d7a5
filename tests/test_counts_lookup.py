"""Point lookup (get_count) and largest id (get_maxcol), from Python and
through the native method table with override dispatch."""
import io
import pickle

import numpy as np
import pytest

import pallum.nubrel as nubrel
import sets_helpers
from counts_helpers import (MEMBERS, MEMBER_IDS, TWELVE, Native, cls_of, encode, model_compact, raises_exact,  # noqa: F401
                            to_signed, unraisable, vec_fields, wrap32)


@pytest.fixture
def filled_vec2():
    """A compact VecI2 over a small grid, with the model of its counts."""
    v = nubrel.VecI2()
    model = {}
    rng = np.random.default_rng(5)
    for a, b, c in rng.integers(0, 30, size=(500, 3)).tolist():
        v.add_count(a, b, c)
        model[(a, b)] = model.get((a, b), 0) + c
    v.get_size()
    return v, model


def test_get_count_matches_model(filled_vec2):
    v, model = filled_vec2
    for a in range(-0, 32):
        for b in range(32):
            assert v.get_count(a, b) == model.get((a, b), 0)
    assert v.get_count(k1=3, k0=4) == model.get((4, 3), 0)


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_empty_and_cleared_vectors(name, n, letter):
    v = cls_of(name)()
    ids = (2**32 - 1,) * n
    assert v.get_count(*ids) == 0 and type(v.get_count(*ids)) is (int if letter == "I" else float)
    v.add_count(*ids, 3)
    v.get_size()
    assert v.get_count(*ids) == 3
    v.clear()
    assert v.get_count(*ids) == 0
    assert v.get_maxcol() == -1


def test_get_count_sums_the_records_as_they_stand():
    v = nubrel.VecI1()
    v.add_count(5)
    v.add_count(5)
    assert v.get_count(5) == 2 and v.get_size(False) == 2
    v.get_size()
    assert v.get_count(5) == 2
    assert v.get_count(6) == 0

    f = nubrel.VecF1()
    f.add_count(1, 0.1)
    assert f.get_count(1) == 0.10000000149011612


def test_get_count_unsigned_ids():
    v = nubrel.VecI2()
    v.add_count(2**32 - 1, 5)
    v.add_count(3, 2**31)
    v.get_size()
    assert v.get_count(2**32 - 1, 5) == 1 and v.get_count(3, 2**31) == 1
    assert v.get_maxcol(0) == -1
    assert v.get_maxcol(1) == 5


@pytest.mark.parametrize("name, args, kwargs, exc, text", [
    ("VecI2", (-1, 0), {}, OverflowError, "can't convert negative value to coordinate_t"),
    ("VecI2", (0, 2**32), {}, OverflowError, "value too large to convert to coordinate_t"),
    ("VecI2", (1,), {}, TypeError, "get_count() takes exactly 2 positional arguments (1 given)"),
    ("VecI3", (1, 2, 3, 4), {}, TypeError, "get_count() takes exactly 3 positional arguments (4 given)"),
    ("VecI1", (1, 2), {}, TypeError, "get_count() takes exactly 1 positional argument (2 given)"),
    ("VecI1", (), {"k0": 1}, TypeError, None),
])
def test_get_count_argument_errors(name, args, kwargs, exc, text):
    v = cls_of(name)()
    e = raises_exact(exc, text, v.get_count, *args, **kwargs)
    if not kwargs:
        import traceback
        assert traceback.extract_tb(e.__traceback__)[-1].name == f"pallum.nubrel.{name}.get_count"


def test_get_maxcol_reads_records_as_they_stand():
    v = nubrel.VecI2()
    v.add_count(7, 1)
    v.add_count(3, 2)
    assert v.get_maxcol() == 7 and v.get_maxcol(1) == 2 and v.get_maxcol(k=0) == 7
    assert list(nubrel.IVecI2_iter(v)) == [(7, 1, 1), (3, 2, 1)]
    v.get_size()
    assert v.get_maxcol(0) == 7

    w = nubrel.VecI3()
    w.add_count(1, 2, 9)
    assert w.get_maxcol(2) == 9


@pytest.mark.parametrize("name, k", [("VecI2", 2), ("VecI1", -1), ("VecD3", 3), ("VecF1", 1)])
@pytest.mark.parametrize("empty", [True, False])
def test_get_maxcol_invalid_k_is_reported(unraisable, name, k, empty):
    v = cls_of(name)()
    if not empty:
        v.add_count(*([1] * int(name[-1])))
    assert v.get_maxcol(k) == 0
    assert len(unraisable) == 1
    context, exc = unraisable[0]
    assert context == f"pallum.nubrel.{name}.get_maxcol" and type(exc) is AssertionError and str(exc) == ""


def test_get_maxcol_argument_errors():
    v = nubrel.VecI2()
    raises_exact(OverflowError, "value too large to convert to int", v.get_maxcol, 2**31,
                 tb_name="pallum.nubrel.VecI2.get_maxcol")
    raises_exact(TypeError, "get_maxcol() takes at most 1 positional argument (2 given)", v.get_maxcol, 0, 1)


class Overriding(nubrel.VecI2):
    def get_count(self, k0, k1):
        return k0 * 100 + k1

    def get_maxcol(self, k=0):
        return 9 + k


def test_native_calls_honour_overrides(unraisable):
    nat = Native("VecI2")
    v = Overriding()
    v.add_count(1, 2, 3)
    assert nat.get_count(v, 4, 2**32 - 1, skip=0) == 0  # 2^32+399 does not fit an int
    assert unraisable[-1][0] == "pallum.nubrel.VecI2.get_count" and type(unraisable[-1][1]) is OverflowError
    assert nat.get_count(v, 4, 5) == 405
    assert nat.get_count(v, 1, 2, skip=1) == 3
    assert nat.get_maxcol(v, 1) == 10
    assert nat.get_maxcol(v, 1, skip=1) == 2
    assert v.get_count(4, 5) == 405  # Python lookup finds the override itself
    assert nubrel.VecI2.get_count(v, 1, 2) == 3


def test_native_overrides_that_fail(unraisable):
    class Bad(nubrel.VecF2):
        def get_count(self, k0, k1):
            return "x"

        def get_maxcol(self, k=0):
            raise KeyError(k)

    nat = Native("VecF2")
    v = Bad()
    assert nat.get_count(v, 1, 2) == 0.0
    assert nat.get_maxcol(v, 1) == 0
    assert [(c, type(e)) for c, e in unraisable] == [("pallum.nubrel.VecF2.get_count", TypeError),
                                                    ("pallum.nubrel.VecF2.get_maxcol", KeyError)]


def test_no_override_lookup_without_instance_dict():
    class Slotted(nubrel.VecI2):
        __slots__ = ()

        def get_count(self, k0, k1):
            return 77

    class Same(nubrel.VecI2):
        get_count = nubrel.VecI2.get_count

    nat = Native("VecI2")
    for cls in (Slotted, Same):
        v = cls()
        v.add_count(1, 1, 4)
        assert nat.get_count(v, 1, 1) == 4
    assert Slotted().get_count(1, 1) == 77


# ---------------------------------------------------------------------------
# Lookups on a vector whose compact flag is clear: right answers, from the
# records as they lie, which stay as they are

# Keys out of order and repeated, with ids of 2^31 and more (so that the
# largest first id differs between unsigned and signed order).  Counts sum
# exactly in each count type (F below 2^24, D below 2^53); the int sums of
# the key (1, 1, 1) wrap past 2^31 - 1.
KEYS = [(5, 5, 5), (1, 1, 1), (3, 3, 3), (1, 1, 1), (2**32 - 2, 0, 7), (0, 2**31, 1), (5, 5, 5), (2**31, 4, 4)]
COUNTS = {"I": [1, 2**31 - 1, 7, 1, -3, 9, -2**31, 4],
          "F": [3.0, 2.0**23, -7.0, 5.0, 1.0, 2.0, 11.0, 6.0],
          "D": [3.0, 2.0**52, -7.0, 5.0, 1.0, 2.0, 11.0, 6.0]}
# remap(0, RENUMBER) of keys whose first ids lie in 0..5: a running sum
# that falls, so the ids 1 and 4 both become 2^32 - 1 and 0, 2 and 5 all 0.
RENUMBER = np.array([1, -1, 1, 2, -3, 1])


def records_of(n, letter, keys):
    if letter == "V":
        return [k[:n] for k in keys]
    return [k[:n] + (c,) for k, c in zip(keys, COUNTS[letter])]


def fill(name, n, letter, records, way):
    """A vector of the class holding the records in the order given."""
    v = cls_of(name)()
    bare = letter == "V" and n == 1  # VecV1 takes bare ids
    if way == "extend list":
        v.extend([r[0] for r in records] if bare else records)
    elif way == "extend array":
        dtype = np.float64 if letter in "FD" else np.int64
        arr = np.array(records, dtype=dtype)
        v.extend(arr[:, 0] if bare else arr)
    elif way == "add_count":
        for r in records:
            v.add_count(*r)
    elif way == "append":
        for r in records:
            v.append(r[0] if bare else r)
    elif way == "fromfile":
        data = sets_helpers.encode(n, records) if letter == "V" else encode(name, records)
        v.fromfile(io.BytesIO(data))
    return v


def built(name, n, letter, way):
    """(vector, the records it holds in record order, ids unsigned)."""
    def compacted(records):
        held = sorted(model_unsigned(records, n, letter).items())
        return [k + (() if letter == "V" else (c,)) for k, c in held]

    if way == "unpickled":  # compact records with the flag clear
        v = pickle.loads(pickle.dumps(fill(name, n, letter, records_of(n, letter, KEYS), "extend list")))
        assert vec_fields(v).compact == 0
        return v, compacted(records_of(n, letter, KEYS))
    if way == "remap":  # of the compacted records
        small = records_of(n, letter, [(k[0] % 6,) + k[1:] for k in KEYS])
        v = fill(name, n, letter, small, "extend list").remap(0, RENUMBER)
        nid = np.cumsum(RENUMBER) - 1
        return v, [(int(nid[r[0]]) % 2**32,) + r[1:] for r in compacted(small)]
    records = records_of(n, letter, KEYS)
    return fill(name, n, letter, records, way), records


def model_unsigned(records, n, letter):
    """{key: total} over records in any order, in the count type (sets: True)."""
    out = {}
    for r in records:
        key = tuple(r[:n])
        out[key] = True if letter == "V" else out.get(key, 0) + r[n]
    if letter == "I":
        out = {k: wrap32(c) for k, c in out.items()}
    elif letter == "F":
        out = {k: float(np.float32(c)) for k, c in out.items()}
    return out


def lookups(v, n, keys):
    """Every lookup's answer, with its type."""
    answers = [v.get_count(*key) for key in keys] + [v.get_maxcol()] + [v.get_maxcol(k) for k in range(n)]
    return [(a, type(a)) for a in answers]


def stored(v, name):
    """The records as they lie (the iterator class does not compact)."""
    return v.get_size(False), list(getattr(nubrel, f"I{name}_iter")(v))


WAYS = ["extend list", "extend array", "add_count", "append", "unpickled", "fromfile", "remap"]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name, n, letter", TWELVE, ids=[m[0] for m in TWELVE])
def test_lookups_on_a_vector_not_compact(name, n, letter, way):
    v, records = built(name, n, letter, way)
    totals = model_unsigned(records, n, letter)
    keys = list(totals) + [(4,) * n, (2**32 - 1,) * n]
    zero = False if letter == "V" else (0 if letter == "I" else 0.0)
    first_ids = [r[0] for r in records]
    want = [(totals.get(key, zero), type(zero)) for key in keys] + [(to_signed(max(first_ids)), int)] * 2
    want += [(max([-1] + [r[k] for r in records if r[k] < 2**31]), int) for k in range(1, n)]

    before = stored(v, name)
    assert len(before[1]) == len(records)
    ascending = all(a[:n] < b[:n] for a, b in zip(records, records[1:]))
    assert lookups(v, n, keys) == want
    assert stored(v, name) == before  # neither compacted nor reordered
    assert vec_fields(v).compact == ascending  # set only where the records already were compact
    assert lookups(v, n, keys) == want
    v.get_size()
    assert lookups(v, n, keys) == want


@pytest.mark.parametrize("name", ["VecI2", "VecV2"])
def test_lookups_read_the_records_after_converting_their_arguments(name):
    """An id's __index__ may change the vector: the lookup answers from the
    records it holds afterwards (here moved to larger storage)."""
    def compact_vec():
        v = cls_of(name)()
        v.add_count(1, 1)
        v.get_size()
        return v

    class Grows:
        def __init__(self, v, records, value):
            self.v, self.records, self.value = v, records, value

        def __index__(self):
            self.v.extend(self.records)
            return self.value

        __int__ = __index__

    sets = name == "VecV2"
    v = compact_vec()
    assert v.get_count(Grows(v, [(1, 1) if sets else (1, 1, 5)] * 1000 + [(0, 0)] * (2 if sets else 0), 1), 1) == \
        (True if sets else 5001)
    w = compact_vec()
    assert w.get_maxcol(Grows(w, [(9, 0), (2, 2)] * 500 if sets else [(9, 0, 1), (2, 2, 1)] * 500, 0)) == 9
    assert w.get_size(False) == 1001


def test_lookups_before_and_after_compaction_example():
    v = nubrel.VecI2()
    v.extend([(5, 5, 1), (1, 1, 1), (3, 3, 1), (1, 1, 1)])
    assert (v.get_count(1, 1), v.get_count(5, 5), v.get_maxcol(0)) == (2, 1, 5)
    v.get_size()
    assert (v.get_count(1, 1), v.get_count(5, 5), v.get_maxcol(0)) == (2, 1, 5)
    s = nubrel.VecV1()
    s.extend([9, 2, 7])
    assert s.get_count(2) is True
    t = nubrel.VecI1()
    t.extend([(0, 1), (1, 1), (2, 1)])
    assert t.remap(0, np.array([1, -1, 1])).get_count(0) == 2


@pytest.mark.parametrize("name, n, letter", TWELVE, ids=[m[0] for m in TWELVE])
def test_sum_with_a_vector_read_from_a_disordered_file(name, n, letter):
    """+ compacts an operand whose flag is clear: the file's order is not
    taken for compact."""
    records = records_of(n, letter, KEYS)
    a = fill(name, n, letter, records, "fromfile")
    b = fill(name, n, letter, records[:3], "extend list")
    got = list(getattr(nubrel, f"I{name}_iter")(a + b))
    if letter == "V":
        want = sets_helpers.model_items(list(records), n)
    else:
        want = model_compact(records + records[:3], letter)
    assert got == want
