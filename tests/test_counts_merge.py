"""Merging two count vectors with +."""
import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import MEMBERS, MEMBER_IDS, cls_of, model_compact, random_records, raises_exact, vec_fields


def make(name, records):
    v = cls_of(name)()
    v.extend(records)
    return v


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_sum_matches_model(name, n, letter):
    rng = np.random.default_rng(n)
    ra = random_records(rng, 400, n, letter, id_range=12, signed_ids=True)
    rb = random_records(rng, 300, n, letter, id_range=12, signed_ids=True)
    a, b = make(name, ra), make(name, rb)
    r = a + b
    assert type(r) is cls_of(name)
    assert list(r) == model_compact(ra + rb, letter)
    assert list(a) == model_compact(ra, letter) and list(b) == model_compact(rb, letter)


def test_operands_are_compacted_in_place_and_result_is_compact():
    a = make("VecI2", [(0, 1, 1), (0, 1, 2)])
    b = make("VecI2", [(0, 1, 4)])
    r = a + b
    assert list(nubrel.IVecI2_iter(a)) == [(0, 1, 3)]
    assert list(nubrel.IVecI2_iter(r)) == [(0, 1, 7)]


def test_result_is_marked_compact_with_room_for_the_larger_operand():
    a = make("VecD1", [(i, 1.0) for i in range(40, 0, -1)])
    b = make("VecD1", [(i, 2.0) for i in range(1, 31)])
    for r in (a + a, a + b, b + a, a + nubrel.VecD1()):
        f = vec_fields(r)
        # Every key of b is in a: no append goes beyond the reserved room.
        assert (f.size, f.capacity, f.compact) == (40, 40, 1)
    assert vec_fields(a).compact == 1 and vec_fields(b).compact == 1


def test_edge_sums():
    a = make("VecI2", [(1, 1, 3), (2, 0, 5)])
    assert list(a + a) == [(1, 1, 6), (2, 0, 10)]
    empty = nubrel.VecI2()
    assert list(a + empty) == list(a) == list(empty + a)
    assert list(a + make("VecI2", [(1, 1, -3)])) == [(1, 1, 0), (2, 0, 5)]
    big = make("VecI1", [(4, 2**31 - 1)]) + make("VecI1", [(4, 1)])
    assert list(big) == [(4, -2**31)]
    unsigned = make("VecI1", [(2**31, 1)]) + make("VecI1", [(1, 1)])
    assert list(unsigned) == [(1, 1), (-2**31, 1)]


def test_subclass_operands_give_the_base_class():
    class Sub(nubrel.VecD2):
        pass

    a, b = Sub(), Sub()
    a.add_count(1, 1, 0.5)
    r = a + b
    assert type(r) is nubrel.VecD2 and list(r) == [(1, 1, 0.5)]
    a += b
    assert type(a) is nubrel.VecD2


@pytest.mark.parametrize("left, right, text", [
    (nubrel.VecI2(), None, "Argument 'other' has incorrect type (expected pallum.nubrel.VecI2, got NoneType)"),
    (None, nubrel.VecI2(), "Argument 'self' has incorrect type (expected pallum.nubrel.VecI2, got NoneType)"),
    (5, nubrel.VecI2(), "Argument 'self' has incorrect type (expected pallum.nubrel.VecI2, got int)"),
    (nubrel.VecI2(), nubrel.VecF2(),
     "Argument 'other' has incorrect type (expected pallum.nubrel.VecI2, got pallum.nubrel.VecF2)"),
])
def test_operand_checks(left, right, text):
    raises_exact(TypeError, text, lambda: left + right, tb_name="pallum.nubrel.VecI2.__add__")


def test_operand_check_changes_nothing():
    a = make("VecI1", [(3, 1), (1, 1)])
    raises_exact(TypeError, None, lambda: a + nubrel.VecI2())
    assert list(nubrel.IVecI1_iter(a)) == [(3, 1), (1, 1)]
