"""Association transforms of the CSR matrices: transform_mi,
transform_mi_discount, transform_ll and transform_l1, for the three members,
against plain-Python formulas."""
import ctypes
import math
import pickle
import struct
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import native_slot
from matrix_helpers import make, matrix_class, raises_exact, result_entries

CODES = ["I", "F", "D"]
TRANSFORMS = ["transform_mi", "transform_mi_discount", "transform_ll", "transform_l1"]
SLOTS = {"transform_mi": 3, "transform_mi_discount": 4, "transform_ll": 5, "transform_l1": 6}


# --- the formulas, written independently of the implementation ---------------

def marginals(rows):
    left = [sum(r.values()) for r in rows]
    ncols = max((c for r in rows for c in r), default=0) + 1
    right = [0] * ncols
    for r in rows:
        for c, v in r.items():
            right[c] += v
    return left, right, sum(left)


def log0(x):
    return -math.inf if x == 0 else math.log(x)


def expected(name, rows):
    """{(row, column): score} of the retained entries."""
    left, right, n = marginals(rows)
    out = {}
    for i, row in enumerate(rows):
        for c, v in sorted(row.items()):
            if not v > 0:
                continue
            L, R = left[i], right[c]
            if name == "transform_mi":
                s = (math.log(v) - log0(R)) - (log0(L) - log0(n))
                keep = s > 0
            elif name == "transform_mi_discount":
                m = min(L, R)
                s = (math.log(v / (v + 1)) + (math.log(v) - log0(R)) - (log0(L) - log0(n))
                     + math.log(m / (m + 1)))
                keep = s > 0
            elif name == "transform_ll":
                p, p1 = R / n, v / L
                keep = p1 > p
                if keep:
                    k2, n2 = R - v, n - L
                    p2 = k2 / n2

                    def b(q, k, total):
                        return 0 if q in (0, 1) else k * math.log(q) + (total - k) * math.log1p(-q)
                    s = -b(p, v, L) - b(p, k2, n2) + b(p1, v, L) + b(p2, k2, n2)
            else:
                s, keep = v / L, True
            if keep:
                out[(i, c)] = s
    return out


COUNT_MATRICES = [
    [{0: 1, 1: 1}, {0: 2}],                                  # the worked example
    [{0: 10, 1: 1}, {0: 1, 1: 10}],
    [{0: 1, 1: 1}, {0: 1, 1: 1}],                            # all ones
    [{0: 3, 2: 1, 5: 4}, {1: 2, 2: 2}, {}, {0: 1, 5: 9}, {3: 7}],
    [{0: 5, 1: 1}, {1: 1}],                                  # an entry holding its whole column / row
    [{0: 3, 1: -1, 2: 2}, {0: 2, 1: 4, 3: 0}, {1: 1, 2: 5, 3: 6}],  # entries not positive count in L, R and N
]


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("name", TRANSFORMS)
@pytest.mark.parametrize("rows", COUNT_MATRICES)
def test_scores_match_the_formulas(code, name, rows):
    m = make(code, rows)
    r = getattr(m, name)()
    assert type(r) is nubrel.CSRMatrixD
    want = expected(name, rows)
    got = result_entries(r)
    assert got.keys() == want.keys()
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=1e-12, abs=1e-12)
    assert len(r) == (max(i for i, _ in want) + 1 if want else 0)


@pytest.mark.parametrize("name, entries", [
    ("transform_mi", {(0, 1): math.log(2), (1, 0): math.log(4 / 3)}),
    ("transform_mi_discount", {}),
    ("transform_ll", {(0, 1): 3 * math.log(4 / 3), (1, 0): 3 * math.log(4 / 3)}),
    ("transform_l1", {(0, 0): 0.5, (0, 1): 0.5, (1, 0): 1.0}),
])
def test_worked_example(name, entries):
    got = result_entries(getattr(make("D", [{0: 1, 1: 1}, {0: 2}]), name)())
    assert got == pytest.approx(entries)


def test_diagonal_example():
    m = make("I", [{0: 10, 1: 1}, {0: 1, 1: 10}])
    ll = 22 * math.log(2) + 20 * math.log(10) - 22 * math.log(11)
    assert result_entries(m.transform_mi()) == pytest.approx({(0, 0): math.log(20 / 11), (1, 1): math.log(20 / 11)})
    assert result_entries(m.transform_mi_discount()) == pytest.approx({(0, 0): math.log(50 / 33),
                                                                       (1, 1): math.log(50 / 33)})
    assert result_entries(m.transform_ll()) == pytest.approx({(0, 0): ll, (1, 1): ll})


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("name", TRANSFORMS)
def test_empty_matrices_give_zero_rows(code, name):
    for m in (matrix_class(code)(), matrix_class(code)([])):
        r = getattr(m, name)()
        assert type(r) is nubrel.CSRMatrixD and len(r) == 0


def test_result_drops_trailing_rows_and_keeps_source():
    rows = [{0: 1, 1: 1}, {0: 2}, {1: 0}]
    m = make("D", rows)
    before = m.to_scipy()
    r = m.transform_mi()
    assert len(r) == 2
    for a, b in zip(before, m.to_scipy()):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("name", ["transform_mi", "transform_mi_discount"])
def test_int_members_score_exactly_as_their_widened_values(name):
    # counts on both sides of 4096, where small ints take their logarithm
    # from a table
    rows = [{0: 1, 1: 4095, 2: 4096, 3: 70000}, {0: 2, 2: 4097, 4: 3}, {1: 5, 3: 1}]
    got = result_entries(getattr(make("I", rows), name)())
    want = result_entries(getattr(make("D", [{c: float(v) for c, v in r.items()} for r in rows]), name)())
    assert got == want and got


def test_int_l1_is_a_true_division():
    r = make("I", [{0: 1, 1: 2}]).transform_l1()
    assert result_entries(r) == pytest.approx({(0, 0): 1 / 3, (0, 1): 2 / 3})


@pytest.mark.parametrize("code", ["F", "D"])
def test_nan_and_non_positive_entries_are_passed_over(code):
    m = make(code, [{0: float("nan"), 1: 2.0, 2: -1.0, 3: 0.0}])
    for name in TRANSFORMS:
        assert all(c == 1 for _, c in result_entries(getattr(m, name)()))


def test_non_positive_entries_never_read_the_column_marginals():
    class Short(nubrel.CSRMatrixD):
        def right_marginals(self):
            return np.array([5.0])
    m = Short([nubrel.SparseVectorD([(0, 5.0), (7, -1.0), (9, 0.0)])])
    assert len(m.transform_mi()) == 0
    assert len(m.transform_ll()) == 0


@pytest.mark.parametrize("name", ["transform_mi", "transform_mi_discount", "transform_ll"])
def test_column_marginals_far_longer_than_the_matrix(name):
    """A broadcast view of 2^40 elements scores as a short array of the
    same values does."""
    def with_right(array):
        return type("Sub", (nubrel.CSRMatrixD,), {"right_marginals": lambda self: array})
    rows = [{0: 10.0, 1: 30.0}, {0: 20.0}]
    vecs = [nubrel.SparseVectorD(sorted(r.items())) for r in rows]
    broad = with_right(np.broadcast_to(np.float64(40.0), (2 ** 40,)))(vecs)
    short = with_right(np.full(2, 40.0))(vecs)
    want = result_entries(getattr(short, name)())
    assert want
    assert result_entries(getattr(broad, name)()) == want


# --- errors --------------------------------------------------------------------

@pytest.mark.parametrize("code, text", [("D", "float division"), ("F", "float division by zero"),
                                        ("I", "float division by zero")])
@pytest.mark.parametrize("rows, left, right", [
    ([{0: 1}, {0: 1}], [0, 2], None),      # N1 = 0 in row 0
    ([{0: 2}], None, [1]),                 # row 0 holds all of N (N2 = 0) and p1 > p
])
def test_ll_zero_row_or_rest_divides_by_zero(code, text, rows, left, right):
    cls = matrix_class(code)
    dtype = cls().left_marginals().dtype
    overrides = {}
    if left is not None:
        overrides["left_marginals"] = lambda self: np.array(left, dtype=dtype)
    if right is not None:
        overrides["right_marginals"] = lambda self: np.array(right, dtype=dtype)
    sub = type("Sub", (cls,), overrides)
    vec = getattr(nubrel, "SparseVector" + code)
    m = sub([vec(sorted(r.items())) for r in rows])
    raises_exact(ZeroDivisionError, text, m.transform_ll, entry=f"pallum.nubrel.CSRMatrix{code}.transform_ll")


@pytest.mark.parametrize("code", CODES)
def test_ll_with_zero_total_is_float_division(code):
    cls = matrix_class(code)

    class ZeroTotal(cls):
        def left_marginals(self):
            return np.zeros(len(self), dtype=super().left_marginals().dtype)
    m = ZeroTotal([getattr(nubrel, "SparseVector" + code)([(0, 1)])])
    raises_exact(ZeroDivisionError, "float division", m.transform_ll)


def test_l1_zero_row_sum_with_positive_value():
    m = make("D", [{0: 2.0, 1: -2.0}, {0: -1.0, 1: 1.0}])
    raises_exact(ZeroDivisionError, "float division", m.transform_l1,
                 entry="pallum.nubrel.CSRMatrixD.transform_l1")
    # a row without positive values raises nothing, whatever its sum
    assert len(make("D", [{0: -2.0, 1: 2.0 - 2.0}]).transform_l1()) == 0


def test_mi_discount_smaller_marginal_of_minus_one():
    class Negative(nubrel.CSRMatrixD):
        def left_marginals(self):
            return np.array([-1.0])
    m = Negative([nubrel.SparseVectorD([(0, 3.0)])])
    raises_exact(ZeroDivisionError, "float division", m.transform_mi_discount,
                 entry="pallum.nubrel.CSRMatrixD.transform_mi_discount")


# The sums come from the entries, those not positive included, so entries
# alone lead each transform to its division by zero.  The text is the
# interpreter's own for a float division and differs by case and member.
ZERO_DIVISIONS = {
    "ll, a row sum L of 0": ("transform_ll", [{0: 1, 1: -1}, {0: 2, 1: 3}]),
    "ll, a total N of 0": ("transform_ll", [{0: 1, 1: 2}, {0: -1, 1: -2}]),
    # the last row holds all of N, and p1 = 1/3 > p = 0 at its column 0
    "ll, N - L of 0 at a kept entry": ("transform_ll", [{0: -1}, {1: 1}, {0: 1, 1: 2}]),
    "mi_discount, L = -1 the smaller": ("transform_mi_discount", [{0: 1, 1: -2}, {0: 2, 1: 3}]),
    "mi_discount, R = -1 the smaller": ("transform_mi_discount", [{0: 1, 1: 2}, {0: -2, 1: 3}]),
    "l1, a row sum of 0": ("transform_l1", [{0: 2, 1: 3}, {0: 1, 1: -1}]),
}


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("name, rows", ZERO_DIVISIONS.values(), ids=ZERO_DIVISIONS.keys())
def test_entries_lead_to_zero_division(code, name, rows):
    with pytest.raises(ZeroDivisionError) as info:
        getattr(make(code, rows), name)()
    assert type(info.value) is ZeroDivisionError
    assert str(info.value) in ("float division", "float division by zero")
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"pallum.nubrel.CSRMatrix{code}.{name}"


# Beside each border: the same zero or -1 where the transform does not divide by it.
NO_ZERO_DIVISIONS = {
    "ll, N - L of 0 but no entry with p1 > p": ("transform_ll", [{0: 1, 1: 2}], {}),
    "ll, a row sum of 0 without a positive entry": ("transform_ll", [{0: 2, 1: 3}, {0: 0, 1: 0}, {1: 1}], None),
    "mi_discount, L = -1 but R = -2 the smaller": ("transform_mi_discount", [{0: 1, 1: -2}, {0: -3}], {}),
    "l1, a row sum of 0 without a positive entry": ("transform_l1", [{0: 2}, {0: 0, 2: 0}, {1: 5}], None),
}


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("name, rows, entries", NO_ZERO_DIVISIONS.values(), ids=NO_ZERO_DIVISIONS.keys())
def test_no_zero_division_where_nothing_divides(code, name, rows, entries):
    got = result_entries(getattr(make(code, rows), name)())
    assert got == (expected(name, rows) if entries is None else entries)


# A positive entry (0, 0) whose row sum L or column sum R is 0: ln 0 = -inf
# is subtracted, so transform_mi scores it +inf where the rest of its score
# is a number (N > 0, neither sum negative), and NaN (dropped) elsewhere;
# transform_mi_discount adds ln(m / (m + 1)) = -inf for m = min(L, R) = 0
# and drops it, or divides by zero where m is -1.
ZERO_SUMS = {
    "L = 0, N > 0": ([{0: 1, 1: -1}, {0: 2, 1: 3}], True, None),
    "R = 0, N > 0": ([{0: 1}, {0: -1, 1: 3}], True, None),
    "L = R = 0, N > 0": ([{0: 1, 1: -1}, {0: -1, 2: 5}], True, None),
    "L = 0, N = 0": ([{0: 1, 1: -1}], False, None),
    "L = 0, N < 0": ([{0: 1, 1: -1}, {2: -1}], False, None),
    "L = 0, R < 0": ([{0: 1, 1: -1}, {0: -3, 2: 5}], False, None),
    "R = 0, L < 0": ([{0: 1, 1: -3}, {0: -1, 2: 5}], False, None),
    "L = 0, R = -1": ([{0: 1, 1: -1}, {0: -2, 2: 5}], False, ZeroDivisionError),
}


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("rows, mi_keeps, discount_raises", ZERO_SUMS.values(), ids=ZERO_SUMS.keys())
def test_an_entry_with_a_zero_row_or_column_sum(code, rows, mi_keeps, discount_raises):
    m = make(code, rows)
    assert result_entries(m.transform_mi()).get((0, 0)) == (math.inf if mi_keeps else None)
    if discount_raises:
        with pytest.raises(discount_raises):
            m.transform_mi_discount()
    else:
        assert (0, 0) not in result_entries(m.transform_mi_discount())


def ll_probabilities(rows, i, c):
    """p, p1 and p2 of transform_ll at entry (i, c)."""
    left, right, n = marginals(rows)
    v, L, R = rows[i][c], left[i], right[c]
    return R / n, v / L, (R - v) / (n - L)


def test_a_kept_ll_score_is_nan_exactly_where_a_probability_leaves_0_to_1():
    rows = [{0: 1, 1: 2}, {0: -1, 1: 3}]  # p1 = 1.5 at (1, 1); R = 0 and p2 = -0.5 at (0, 0)
    got = result_entries(make("I", rows).transform_ll())
    assert got.keys() == {(0, 0), (1, 1)} and all(math.isnan(s) for s in got.values())
    rng = np.random.default_rng(17)
    seen = {True: 0, False: 0}
    for _ in range(400):
        dense = rng.integers(-3, 8, size=(3, 4)) * (rng.random((3, 4)) < 0.7)
        rows = [{c: int(v) for c, v in enumerate(row) if v} for row in dense]
        for code in CODES:
            try:
                got = result_entries(make(code, rows).transform_ll())
            except ZeroDivisionError:
                continue
            for (i, c), score in got.items():
                outside = any(not 0 <= q <= 1 for q in ll_probabilities(rows, i, c))
                assert math.isnan(score) == outside, (rows, i, c)
                seen[outside] += 1
    assert min(seen.values()) > 100


@pytest.mark.parametrize("code", ["F", "D"])
def test_one_nan_entry_empties_all_but_l1(code):
    rows = [{0: 40.0, 1: 2.0}, {0: 3.0, 2: math.nan}, {1: 30.0, 2: 10.0}]
    m = make(code, rows)
    plain = make(code, [rows[0], {0: 3.0, 2: 5.0}, rows[2]])
    for name in ["transform_mi", "transform_mi_discount", "transform_ll"]:
        assert len(getattr(plain, name)()) == 3  # each keeps an entry in rows 0 and 2
        assert len(getattr(m, name)()) == 0
    l1 = result_entries(m.transform_l1())  # NaN in the NaN's row only
    assert l1.keys() == {(0, 0), (0, 1), (1, 0), (2, 1), (2, 2)} and math.isnan(l1.pop((1, 0)))
    assert l1 == pytest.approx({(0, 0): 40 / 42, (0, 1): 2 / 42, (2, 1): 0.75, (2, 2): 0.25}, rel=1e-15)


@pytest.mark.parametrize("result, exc, text", [
    (None, TypeError, "Cannot convert NoneType to numpy.ndarray"),
    ([1.0, 2.0], TypeError, "Cannot convert list to numpy.ndarray"),
    (np.zeros(2, dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (np.zeros((2, 1)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(1), IndexError, "Out of bounds on buffer access (axis 0)"),
])
@pytest.mark.parametrize("which", ["left_marginals", "right_marginals"])
def test_bad_marginals(which, result, exc, text):
    cls = type("Bad", (nubrel.CSRMatrixD,), {which: lambda self: result})
    m = cls([nubrel.SparseVectorD([(0, 1.0)]), nubrel.SparseVectorD([(1, 2.0)])])
    raises_exact(exc, text, m.transform_mi, entry="pallum.nubrel.CSRMatrixD.transform_mi")


def test_marginal_method_errors_propagate():
    class Failing(nubrel.CSRMatrixD):
        def left_marginals(self):
            raise KeyError("boom")
    m = Failing([nubrel.SparseVectorD([(0, 1.0)])])
    with pytest.raises(KeyError):
        m.transform_l1()


def test_int_marginals_must_be_int32():
    class Wide(nubrel.CSRMatrixI):
        def left_marginals(self):
            return np.array([1, 1], dtype=np.int64)
    m = Wide([nubrel.SparseVectorI([(0, 1)]), nubrel.SparseVectorI([(0, 1)])])
    raises_exact(ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'", m.transform_l1)


# --- overrides -------------------------------------------------------------------

def test_marginal_overrides_change_the_scores():
    class Doubled(nubrel.CSRMatrixD):
        def left_marginals(self):
            return super().left_marginals() * 2
    rows = [{0: 1.0, 1: 1.0}, {0: 2.0}]
    plain = result_entries(make("D", rows).transform_l1())
    vecs = [nubrel.SparseVectorD(sorted(r.items())) for r in rows]
    halved = result_entries(Doubled(vecs).transform_l1())
    assert halved == pytest.approx({k: v / 2 for k, v in plain.items()})


@pytest.mark.parametrize("code", CODES)
def test_strided_marginals_read_through_their_strides(code):
    rows = [{0: 1, 1: 1}, {0: 2}]
    cls = matrix_class(code)
    plain = make(code, rows)

    class Strided(cls):
        def left_marginals(self):
            return np.repeat(super().left_marginals(), 3)[::3]

        def right_marginals(self):
            return np.repeat(super().right_marginals(), 2)[::2]
    vec = getattr(nubrel, "SparseVector" + code)
    m = Strided([vec(sorted(r.items())) for r in rows])
    assert not m.left_marginals().flags.c_contiguous
    for name in TRANSFORMS:
        assert result_entries(getattr(m, name)()) == result_entries(getattr(plain, name)())


def test_subclass_source_gives_the_base_result_class():
    class Sub(nubrel.CSRMatrixF):
        pass
    r = Sub([nubrel.SparseVectorF([(0, 1.0)])]).transform_l1()
    assert type(r) is nubrel.CSRMatrixD


def native_transform(cls, name):
    return native_slot(cls, SLOTS[name], ctypes.py_object, ctypes.c_int)


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("name", TRANSFORMS)
def test_native_slots_run_the_transform(code, name):
    m = make(code, COUNT_MATRICES[3])
    r = native_transform(type(m), name)(m, 0)
    assert result_entries(r) == pytest.approx(result_entries(getattr(m, name)()))


@pytest.mark.parametrize("name", TRANSFORMS)
def test_native_dispatch_honours_overrides(name):
    marker = nubrel.CSRMatrixD()

    class Over(nubrel.CSRMatrixD):
        pass
    setattr(Over, name, lambda self: marker)
    m = Over([nubrel.SparseVectorD([(0, 1.0)])])
    slot = native_transform(nubrel.CSRMatrixD, name)
    assert slot(m, 0) is marker                          # dispatch on: the override
    assert slot(m, 1) is not marker                      # dispatch off: the body
    assert type(getattr(nubrel.CSRMatrixD, name)(m)) is nubrel.CSRMatrixD

    setattr(Over, name, lambda self: None)
    assert slot(m, 0) is None
    setattr(Over, name, lambda self: 7)
    with pytest.raises(TypeError) as info:
        slot(m, 0)
    assert str(info.value) == "Cannot convert int to pallum.nubrel.CSRMatrixD"


@pytest.mark.parametrize("flag", [0, 1])
@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("name", TRANSFORMS)
def test_native_slot_failure_names_the_method(code, name, flag):
    # A native caller sees the same traceback entry as a Python caller, with
    # dispatch on and off alike.
    class Broken(matrix_class(code)):
        def left_marginals(self):
            return None
    m = Broken()
    slot = native_transform(matrix_class(code), name)
    raises_exact(TypeError, "Cannot convert NoneType to numpy.ndarray", slot, m, flag,
                 entry=f"pallum.nubrel.CSRMatrix{code}.{name}")


def test_native_dispatch_ignores_slotted_subclasses():
    class Slotted(nubrel.CSRMatrixD):
        __slots__ = ()

        def transform_l1(self):
            return None
    m = Slotted([nubrel.SparseVectorD([(0, 1.0)])])
    assert native_transform(nubrel.CSRMatrixD, "transform_l1")(m, 0) is not None
    assert m.transform_l1() is None


def test_many_rows_use_the_large_reserve_and_still_agree():
    rng = np.random.default_rng(5)
    rows = [{int(c): int(v) for c, v in zip(rng.integers(0, 50, 3), rng.integers(1, 9, 3))} for _ in range(100_001)]
    m = make("I", rows)
    r = m.transform_l1()
    data, indices, indptr = r.to_scipy()
    assert len(indptr) - 1 == len(rows)
    assert indptr[-1] == sum(len(x) for x in rows)


# --- bounds, exactly at the edge ----------------------------------------------------

@pytest.mark.parametrize("short", ["left_marginals", "right_marginals"])
@pytest.mark.parametrize("name", TRANSFORMS)
def test_marginals_one_short_are_refused(name, short):
    # The last row and the largest column hold positive entries, so every
    # transform reads both marginals up to their last element.
    class Short(nubrel.CSRMatrixD):
        pass

    def one_short(self):
        return getattr(nubrel.CSRMatrixD, short)(self)[:-1]

    setattr(Short, short, one_short)
    rows = [{0: 2.0, 3: 1.0}, {1: 1.0, 4: 3.0}]
    m = Short([nubrel.SparseVectorD(sorted(r.items())) for r in rows])
    full = getattr(make("D", rows), name)()
    if short == "right_marginals" and name == "transform_l1":
        assert result_entries(getattr(m, name)()) == result_entries(full)  # it reads no column marginal
    else:
        raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", getattr(m, name),
                     entry="pallum.nubrel.CSRMatrixD." + name)


@pytest.mark.parametrize("name", TRANSFORMS)
def test_int_counts_at_the_edge_of_the_logarithm_table(name):
    # One entry per row and column: every entry is retained, and its score
    # depends on the logarithm of its own count (4095 is the table's last
    # element, 4096 the first count past it).
    counts = [4094, 4095, 4096, 4097, 1]
    rows = [{c: v} for c, v in enumerate(counts)]
    got = result_entries(getattr(make("I", rows), name)())
    want = result_entries(getattr(make("D", rows), name)())
    assert got == want and len(got) == len(counts)
    if name == "transform_mi":
        total = sum(counts)
        assert got == pytest.approx({(c, c): math.log(total / v) for c, v in enumerate(counts)})


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("name", TRANSFORMS)
def test_larger_random_matrix_matches_the_formulas(code, name):
    # Wide columns and rows long and short, some values 0 (passed over); the
    # last rows keep nothing, so the result is shorter.
    rng = np.random.default_rng(len(name) + ord(code))
    rows = []
    for i in range(400):
        width = int(rng.integers(0, 40))
        cols = rng.choice(5000, size=width, replace=False)
        vals = rng.integers(0, 30, size=width)
        rows.append({int(c): int(v) for c, v in zip(cols, vals)})
    rows += [{} for _ in range(3)] + [{7: 0}]
    m = make(code, rows)
    r = getattr(m, name)()
    want = expected(name, rows)
    got = result_entries(r)
    assert got.keys() == want.keys()
    assert all(got[k] == pytest.approx(want[k], rel=1e-12, abs=1e-12) for k in want)
    assert len(r) == max(i for i, _ in want) + 1


def test_int_logarithms_of_large_and_zero_marginals():
    # ln of int marginals: from a table for small ones, std::log beyond it,
    # and ln 0 = -inf for a row that sums to 0 (its positive entry scores +inf).
    rows = [{0: 5000, 1: 3}, {0: 2, 2: 4100}, {0: 5, 3: -5}]
    got = result_entries(make("I", rows).transform_mi())
    want = expected("transform_mi", rows)
    assert got.keys() == want.keys() and (2, 0) in got
    assert all(got[k] == pytest.approx(want[k], rel=1e-12) for k in want)


# --- the scores bit for bit, in the order their formulas are written -----------

def bits(x):
    return struct.pack("<d", x)


def scores_as_written(name, m):
    """{(row, column): score} of the retained entries, each formula evaluated
    in the order it is written, from the matrix's stored values and from the
    arrays its marginal methods return (N their left sum), in doubles."""
    data, indices, indptr = m.to_scipy()
    left = [float(x) for x in m.left_marginals()]
    if name != "transform_l1":
        right = [float(x) for x in m.right_marginals()]
        n = float(m.left_marginals().sum())
        ln_n = math.log(n)

    def b(q, k, total):
        return 0.0 if q == 0 or q == 1 else k * math.log(q) + (total - k) * math.log1p(-q)

    out = {}
    for i in range(len(indptr) - 1):
        n1 = left[i]
        for j in range(indptr[i], indptr[i + 1]):
            v, c = float(data[j]), int(indices[j])
            if name == "transform_mi":
                a = math.log(n1) - ln_n
                s = (math.log(v) - math.log(right[c])) - a
                keep = s > 0
            elif name == "transform_mi_discount":
                a, r = math.log(n1) - ln_n, right[c]
                t1 = math.log1p(-1 / (v + 1))
                small = n1 if r > n1 else r
                t2 = math.log1p(-1 / (small + 1))
                s = (t1 + ((math.log(v) - math.log(r)) - a)) + t2
                keep = s > 0
            elif name == "transform_ll":
                n2, r = n - n1, right[c]
                p, p1 = r / n, v / n1
                keep = p1 > p
                if keep:
                    k2 = r - v
                    p2 = k2 / n2
                    s = ((-b(p, v, n1) - b(p, k2, n2)) + b(p1, v, n1)) + b(p2, k2, n2)
            else:
                s, keep = v / n1, True
            if keep:
                out[(i, c)] = s
    return out


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("name", TRANSFORMS)
def test_scores_bit_for_bit_in_the_written_order(code, name):
    # Positive values of every size, in rows and columns of many entries:
    # another grouping of any formula changes the last bits of some scores.
    rng = np.random.default_rng(7 * len(name) + ord(code))
    rows = []
    for _ in range(120):
        cols = rng.choice(90, size=int(rng.integers(1, 30)), replace=False)
        vals = rng.integers(1, 500, cols.size) if code == "I" else rng.random(cols.size) * 10.0 ** rng.integers(-3, 4)
        rows.append({int(c): v.item() for c, v in zip(cols, vals)})
    m = make(code, rows)
    want = scores_as_written(name, m)
    got = result_entries(getattr(m, name)())
    assert len(want) > 200
    assert {k: bits(v) for k, v in got.items()} == {k: bits(v) for k, v in want.items()}


# --- results that keep a share of the entries --------------------------------
# A result keeping at least a quarter of the source's entries takes over the
# arrays it was written into, their unused ends given back to the system; one
# keeping fewer is copied to arrays of its size.  Both sides of the quarter,
# with ends of many pages, must hold exactly the entries kept and behave as
# any matrix afterwards.

@pytest.mark.parametrize("kept", [9_999, 10_000, 10_001, 39_999, 40_000, 1])
def test_results_keeping_a_share_of_the_entries(kept):
    rng = np.random.default_rng(kept)
    rows, width = 400, 100
    values = np.zeros(rows * width)
    chosen = np.sort(rng.choice(rows * width - 1, size=kept - 1, replace=False))
    values[chosen] = rng.integers(1, 10, size=kept - 1)
    values[-1] = 3.0  # the last row keeps an entry: the result has every row
    records = np.column_stack([np.repeat(np.arange(rows), width), np.tile(np.arange(width), rows), values])
    v = nubrel.VecD2()
    v.extend(records)
    m = v.to_csr()
    r = m.transform_l1()
    dense = values.reshape(rows, width)
    sums = dense.sum(axis=1)
    want_rows, want_cols = np.nonzero(dense > 0)
    want = dense[want_rows, want_cols] / sums[want_rows]
    data, indices, indptr = r.to_scipy()
    assert len(data) == kept and len(indptr) == rows + 1
    assert np.array_equal(np.repeat(np.arange(rows), np.diff(indptr)), want_rows)
    assert np.array_equal(indices, want_cols) and np.array_equal(data, want)
    again = pickle.loads(pickle.dumps(r))
    assert result_entries(again) == result_entries(r)
    r.scale_rows(np.full(rows, 2.0))
    assert np.array_equal(r.to_scipy()[0], want * 2.0)
    assert np.array_equal(r.transpose().transpose().to_scipy()[0], want * 2.0)
