"""Point lookup (get_count) and largest id (get_maxcol), from Python and
through the native method table with override dispatch."""
import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import MEMBERS, MEMBER_IDS, Native, cls_of, raises_exact, unraisable  # noqa: F401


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


def test_get_count_reads_records_as_they_stand():
    v = nubrel.VecI1()
    v.add_count(5)
    v.add_count(5)
    assert v.get_count(5) == 1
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
    assert v.get_maxcol() == 3 and v.get_maxcol(1) == 2 and v.get_maxcol(k=0) == 3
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
