"""Id selection and renumbering (remap) of every count vector, against a
plain-Python selection over the compacted records and numpy's cumsum."""
import struct

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import (MEMBERS, MEMBER_IDS, Native, cls_of, model_compact, random_records, raises_exact,
                            to_signed, vec_fields)


def expected_remap(records, letter, k, mask):
    """Compacted records whose id at k the mask selects (int8 cast nonzero),
    that id renumbered to the low 32 bits of cumsum(mask) - 1."""
    sel = np.asarray(mask).astype("b")
    nid = np.cumsum(mask) - 1
    out = []
    for rec in model_compact(records, letter):
        i = rec[k] % 2**32
        if sel[i]:
            rec = rec[:k] + (to_signed(int(nid[i]) % 2**32),) + rec[k + 1:]
            out.append(rec)
    return out


def ascending(records, n):
    """Whether the records' keys (ids read unsigned) strictly ascend."""
    keys = [tuple(x % 2**32 for x in rec[:n]) for rec in records]
    return all(a < b for a, b in zip(keys, keys[1:]))


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_matches_selection_and_running_sum(name, n, letter):
    rng = np.random.default_rng(3 * n + ord(letter))
    records = random_records(rng, 1500, n, letter, id_range=60)
    v = cls_of(name)()
    v.extend(records)
    for k in range(n):
        for mask in (rng.random(60) < 0.5, rng.integers(-3, 4, 61), rng.integers(0, 2, 80).astype(np.int8)):
            r = v.remap(k, mask)
            want = expected_remap(records, letter, k, mask)
            assert type(r) is cls_of(name) and vec_fields(r).compact == ascending(want, n)
            assert list(getattr(nubrel, f"I{name}_iter")(r)) == want
    assert vec_fields(v).compact == 1 and list(v) == model_compact(records, letter)


def test_examples():
    v = nubrel.VecI1()
    v.extend([(0, 5), (1, 6), (2, 7)])
    assert list(v.remap(0, np.array([True, False, True]))) == [(0, 5), (1, 7)]
    w = nubrel.VecI2()
    w.extend([(3, 0, 1), (3, 2, 4), (5, 2, 2)])
    assert list(w.remap(1, np.array([False, True, True]))) == [(3, 1, 4), (5, 1, 2)]
    assert list(w.remap(k=0, filt=np.array([0, 0, 0, 0, 0, 1]))) == [(0, 2, 2)]
    u = nubrel.VecI1()
    u.extend([(0, 1), (1, 1)])
    assert list(u.remap(0, np.array([2, 2]))) == [(1, 1), (3, 1)]
    t = nubrel.VecI1()
    t.extend([(0, 1), (1, 2), (2, 3)])
    odd = t.remap(0, np.array([1, -1, 1]))  # a running sum that falls: records out of order
    assert list(nubrel.IVecI1_iter(odd)) == [(0, 1), (-1, 2), (0, 3)] and vec_fields(odd).compact == 0
    assert odd.get_count(0) == 4 and list(odd) == [(0, 4), (-1, 2)]
    # 256 selects nothing (its int8 form is 0) but moves the later numbers
    assert list(t.remap(0, np.array([1, 256, 1]))) == [(0, 1), (257, 3)]
    assert list(t.remap(0, np.array([1, 0, 1]))) == [(0, 1), (1, 3)]


def test_empty_vector_and_masks():
    v = nubrel.VecF3()
    for mask in (np.zeros(0, bool), np.ones(5, np.int64)):
        r = v.remap(2, mask)
        assert type(r) is nubrel.VecF3 and r.get_size(False) == 0
    raises_exact(ValueError, "Buffer dtype mismatch, expected 'int_t' but got 'double'", v.remap, 0, np.zeros(0))


@pytest.mark.parametrize("filt, exc, text", [
    (np.ones(4), ValueError, "Buffer dtype mismatch, expected 'int_t' but got 'double'"),
    (np.ones(4, np.uint8), ValueError, "Buffer dtype mismatch, expected 'int_t' but got 'unsigned long'"),
    (np.ones((2, 4), bool), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ([1, 1, 1, 1], TypeError, "Argument 'filt' has incorrect type (expected numpy.ndarray, got list)"),
    (None, AttributeError, "'NoneType' object has no attribute 'astype'"),
    (np.ones(2, bool), IndexError, "Out of bounds on buffer access (axis 0)"),
])
def test_mask_errors(filt, exc, text):
    v = nubrel.VecD2()
    v.extend([(3, 1, 0.5), (0, 1, 0.5), (3, 1, 0.25)])
    raises_exact(exc, text, v.remap, 0, filt, tb_name="pallum.nubrel.VecD2.remap")
    # a short mask fails after the compaction; the others before
    assert vec_fields(v).compact == (1 if exc is IndexError else 0)


def test_unselected_ids_beyond_the_mask_raise():
    v = nubrel.VecI1()
    v.extend([(0, 1), (9, 1)])
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.remap, 0, np.array([True]))


@pytest.mark.parametrize("k", [-1, 3, 2**31 - 1])
def test_k_out_of_range(k):
    v = nubrel.VecI3()
    v.extend([(2, 1, 1, 1), (1, 1, 1, 1)])
    raises_exact(AssertionError, "", v.remap, k, np.ones(3, bool), tb_name="pallum.nubrel.VecI3.remap")
    assert vec_fields(v).compact == 0
    raises_exact(OverflowError, "value too large to convert to int", v.remap, 2**31, [1])
    raises_exact(TypeError, "an integer is required", v.remap, None, [1])
    raises_exact(TypeError, "remap() takes exactly 2 positional arguments (1 given)", v.remap, 0)


def test_mask_types_accepted():
    v = nubrel.VecI1()
    v.extend([(0, 1), (2, 2), (4, 3)])
    want = [(0, 1), (1, 3)]
    base = np.array([1, 0, 0, 0, 1, 0])
    for filt in (base.astype(bool), base.astype(np.int8), base.astype(np.int32), base.astype(np.longlong),
                 np.repeat(base, 2)[::2], base.view(type("Sub", (np.ndarray,), {}))):
        assert list(v.remap(0, filt)) == want, filt.dtype


class _LessOne:
    """What `cumsum() - 1` of a CutMask gives: its renumbering array as set."""

    def __init__(self, array):
        self.array = array

    def __sub__(self, one):
        return self.array


class CutMask(np.ndarray):
    """A mask whose selection and renumbering arrays are the ones set on it,
    each a cut of a longer array: a walk that read one element past a cut
    would find there a selecting or a new number without fault."""

    def astype(self, code):
        return self.sel

    def cumsum(self):
        return _LessOne(self.nid)


def ids_at(record, k):
    """The id at k of a record as iteration gives it (VecV1: the bare id)."""
    return record if isinstance(record, int) else record[k]


# The set vectors walk their records the same way.
@pytest.mark.parametrize("name, k", [("VecI1", 0), ("VecF2", 1), ("VecD3", 2), ("VecV1", 0), ("VecV2", 1),
                                     ("VecV3", 2)])
def test_id_equal_to_the_mask_length_raises(name, k):
    v = getattr(nubrel, name)()
    n = int(name[-1])
    for i in (0, 2, 4):
        ids = tuple(i if j == k else 1 for j in range(n))
        v.append(i if name == "VecV1" else ids if name.startswith("VecV") else ids + (1,))
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.remap, k, np.ones(4, bool),
                 tb_name=f"pallum.nubrel.{name}.remap")
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.remap, k, np.zeros(4, np.int64))
    assert [ids_at(r, k) for r in v.remap(k, np.ones(5, bool))] == [0, 2, 4]

    mask = np.ones(4, bool).view(CutMask)
    mask.sel, mask.nid = np.array([1, 1, 1, 1, 0], np.int8)[:4], np.arange(5)[:4]
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.remap, k, mask)
    mask.sel, mask.nid = np.ones(5, np.int8), np.array([0, 1, 2, 3, 77])[:4]
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.remap, k, mask)
    mask.nid = np.array([0, 1, 2, 3, 77])
    assert [ids_at(r, k) for r in v.remap(k, mask)] == [0, 2, 77]


def test_renumbering_array_shorter_than_the_selection():
    class Wide(np.ndarray):
        def astype(self, code):
            return np.ones(10, np.int8)

    v = nubrel.VecI1()
    v.extend([(1, 1), (6, 1)])
    mask = np.array([1, 1, 1]).view(Wide)
    raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", v.remap, 0, mask)

    class Listy(np.ndarray):
        def astype(self, code):
            return [1, 1]

    raises_exact(TypeError, "Cannot convert list to numpy.ndarray", v.remap, 0, np.ones(7).view(Listy))


def test_counts_travel_bit_for_bit():
    v = nubrel.VecF2()
    nan_bits = struct.unpack("<f", struct.pack("<I", 0x7FC01234))[0]
    v.extend([(0, 0, -0.0), (1, 2, 0.1), (2, 2, nan_bits)])
    r = v.remap(0, np.ones(3, bool))
    got = [struct.pack("<f", c) for *_, c in r]
    assert got == [struct.pack("<f", c) for *_, c in v]


def test_subclass_gets_a_plain_result_and_native_overrides():
    class Sub(nubrel.VecI2):
        pass

    s = Sub()
    s.add_count(1, 1)
    assert type(s.remap(0, np.ones(2, bool))) is nubrel.VecI2

    class Over(nubrel.VecI2):
        def remap(self, k, filt):
            self.seen = (k, filt)
            return self.result

    nat = Native("VecI2")
    o = Over()
    mask = np.ones(3, bool)
    o.result = Sub()
    assert nat.remap(o, 1, mask) is o.result and o.seen[0] == 1 and o.seen[1] is mask
    o.result = None
    assert nat.remap(o, 0, mask) is None
    o.result = "x"
    raises_exact(TypeError, "Cannot convert str to pallum.nubrel.VecI2", nat.remap, o, 0, mask,
                 tb_name="pallum.nubrel.VecI2.remap")
    o.add_count(2, 0)
    assert list(nat.remap(o, 0, mask, skip=1)) == [(2, 0, 1)]
    assert list(nubrel.VecI2.remap(o, 0, mask)) == [(2, 0, 1)]
    plain = nubrel.VecI2()
    plain.add_count(0, 2)
    assert list(nat.remap(plain, 1, mask)) == [(0, 2, 1)]
    raises_exact(AssertionError, "", nat.remap, plain, 2, mask, tb_name="pallum.nubrel.VecI2.remap")
