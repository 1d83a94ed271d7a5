"""Column thresholds of the CSR matrices and their application:
thresholds_norm, thresholds_quantile, thresholds_nonzero, get_quantiles,
apply_threshold and apply_scaling, for the three members, against
plain-Python and numpy computations."""
import ctypes
import gc
import math
import struct
import traceback
import types
from fractions import Fraction

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import collections_run, native_slot
from matrix_helpers import MEMBERS, make, matrix_class, raises_exact, result_entries, vector_class

CODES = sorted(MEMBERS)
OOB = "Out of bounds on buffer access (axis 0)"
NUMPY_NAME = {"I": "int32_t", "F": "float32_t", "D": "float64_t"}


def qual(code, method):
    return f"pallum.nubrel.CSRMatrix{code}.{method}"


def random_rows(code, seed, n_rows=30, n_cols=12, density=0.4, pool=None):
    """Rows as {column: value} dicts; values drawn from a small pool so that
    columns hold repeated values (and, for floats, both zeros)."""
    rng = np.random.default_rng(seed)
    if pool is None:
        pool = list(range(-4, 6)) if code == "I" else [-2.5, -1.0, -0.0, 0.0, 0.5, 1.0, 1.75, 3.0]
    rows = []
    for _ in range(n_rows):
        cols = np.flatnonzero(rng.random(n_cols) < density)
        rows.append({int(c): pool[int(rng.integers(len(pool)))] for c in cols})
    return rows


def column_values(rows, c):
    """The stored values of column c in row order, as Python numbers."""
    return [r[c] for r in rows if c in r]


# --- plain-Python models of the methods ----------------------------------------

def ref_quantile(rows, q, n):
    k = int((1.0 - q) * n + 0.5) or 1
    out = []
    for c in range(n):
        vals = sorted(column_values(rows, c))
        out.append(vals[max(len(vals) - k, 0)])
    return out


def ref_nonzero(rows, q):
    n = max((c for r in rows for c in r), default=0) + 1
    out = []
    for c in range(n):
        vals = sorted(column_values(rows, c))
        out.append(vals[int(len(vals) * q)])
    return out


def ref_quantiles(rows, qs):
    vals = sorted(v for r in rows for v in r.values())
    return [vals[min(int(len(vals) * q), len(vals) - 1)] for q in qs]


def same_numbers(a, b):
    """Equal lists of numbers, NaN equal to NaN and the sign of zero kept."""
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, float) and math.isnan(x):
            assert math.isnan(y)
        else:
            assert x == y and math.copysign(1, x) == math.copysign(1, y), (a, b)


def inverse_erf():
    lib = ctypes.CDLL(nubrel.__file__)
    f = lib.inverse_erf
    f.restype, f.argtypes = ctypes.c_double, [ctypes.c_double]
    return f


# --- thresholds_norm --------------------------------------------------------------

def test_norm_example():
    m = make("D", [{0: 1, 1: 2}, {0: 3}])
    r = m.thresholds_norm(0.5)
    assert type(r) is np.ndarray and r.dtype == np.float64 and r.tolist() == [2.0, 1.0]
    z = inverse_erf()(0.5)
    assert m.thresholds_norm(0.75).tolist() == pytest.approx([2 + z * math.sqrt(2), 1 + z * math.sqrt(2)])


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("q", [0.0, 0.25, 0.5, 0.9, 1.0, Fraction(3, 4)])
def test_norm_matches_numpy(code, q):
    rows = random_rows(code, 7, pool=[1, 2, 3, 5, 8] if code == "I" else [0.5, 1.25, 2.0, -1.5, 4.0])
    m = make(code, rows)
    n = max(c for r in rows for c in r) + 1
    dtype = np.float32 if code == "F" else np.float64
    sums = np.zeros(n, dtype=MEMBERS[code])
    squares = np.zeros(n, dtype=MEMBERS[code])
    for r in rows:
        for c, v in r.items():
            sums[c] += v
            squares[c] += v * v
    mean = sums / len(rows) if code == "I" else sums.astype(dtype)
    sq = squares / len(rows) if code == "I" else squares.astype(dtype)
    if code != "I":
        mean /= len(rows)
        sq /= len(rows)
    with np.errstate(invalid="ignore"):
        want = mean + inverse_erf()(2.0 * q - 1.0) * np.sqrt(n / (n - 1.0) * (sq - mean * mean))
    got = m.thresholds_norm(q)
    assert got.dtype == dtype  # CSRMatrixI computes in float64
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("rows", [[{0: 1}, {0: 3}], [{}, {}], []])
def test_norm_single_column_divides_by_zero(code, rows):
    raises_exact(ZeroDivisionError, "float division", make(code, rows).thresholds_norm, 0.5,
                 entry=qual(code, "thresholds_norm"))


def test_norm_calls_overrides_by_name():
    class Sub(nubrel.CSRMatrixD):
        def right_marginals(self):
            return np.array([4.0, 8.0])

        def right_squared_marginals(self):
            return np.array([4.0, 16.0])

        def __len__(self):
            return 4
    m = Sub([nubrel.SparseVectorD([(0, 1.0), (1, 1.0)])])
    # means [1, 2], mean squares [4, 16]: no spread at all
    assert m.thresholds_norm(0.8).tolist() == [1.0, 2.0]


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method", ["right_marginals", "right_squared_marginals"])
def test_norm_bad_marginals(code, method):
    def check(result, exc, text):
        cls = type("Bad", (matrix_class(code),), {method: lambda self: result})
        m = cls([vector_class(code)([(0, 1), (1, 2)])])
        raises_exact(exc, text, m.thresholds_norm, 0.5, entry=qual(code, "thresholds_norm"))
    check(None, TypeError, "Cannot convert NoneType to numpy.ndarray")
    check([1, 2], TypeError, "Cannot convert list to numpy.ndarray")
    wrong = np.int16 if code != "I" else np.float64
    got = {np.int16: "short", np.float64: "double"}[wrong]
    check(np.ones(2, dtype=wrong), ValueError,
          f"Buffer dtype mismatch, expected '{NUMPY_NAME[code]}' but got '{got}'")
    check(np.ones((2, 1), dtype=MEMBERS[code]), ValueError,
          "Buffer has wrong number of dimensions (expected 1, got 2)")


def test_norm_tests_the_result_of_the_division():
    class Odd(np.ndarray):
        def __itruediv__(self, other):
            return [1.0]

    class Sub(nubrel.CSRMatrixD):
        def right_marginals(self):
            return np.ones(2).view(Odd)
    m = Sub([nubrel.SparseVectorD([(0, 1.0), (1, 2.0)])])
    raises_exact(TypeError, "Cannot convert list to numpy.ndarray", m.thresholds_norm, 0.5)


def test_norm_bad_q():
    m = make("D", [{0: 1, 1: 2}])
    with pytest.raises(TypeError):
        m.thresholds_norm("x")
    # inverse_erf of NaN is the largest double, as beyond 1
    spread = make("D", [{0: 1.0, 1: 2.0}, {0: 3.0}])
    with np.errstate(over="ignore"):
        np.testing.assert_array_equal(spread.thresholds_norm(float("nan")), spread.thresholds_norm(2.0))


def test_norm_get_maxcol_override_sets_the_column_count(unraisables):
    class Sub(nubrel.CSRMatrixD):
        def get_maxcol(self):
            raise KeyError("x")
    m = Sub([nubrel.SparseVectorD([(0, 1.0), (1, 2.0)])])
    # the failing override counts as 0: a single column
    raises_exact(ZeroDivisionError, "float division", m.thresholds_norm, 0.5)
    assert unraisables.names() == ["pallum.nubrel.CSRMatrixD.get_maxcol"]


def test_norm_without_numpy(monkeypatch):
    m = make("D", [{0: 1, 1: 2}])
    monkeypatch.delattr(nubrel, "numpy")
    raises_exact(NameError, "name 'numpy' is not defined", m.thresholds_norm, 0.5)


# --- thresholds_quantile and thresholds_nonzero ------------------------------------

RANK_ROWS = [{0: 3, 1: 5}, {0: 1}, {0: 2}]


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method, q, want", [
    ("thresholds_quantile", 0.5, [3, 5]),
    ("thresholds_quantile", 0.0, [2, 5]),
    ("thresholds_quantile", 1.0, [3, 5]),
    ("thresholds_nonzero", 0.5, [2, 5]),
    ("thresholds_nonzero", 0.0, [1, 5]),
    ("thresholds_nonzero", -0.5, [3, 5]),
])
def test_rank_examples(code, method, q, want):
    r = getattr(make(code, RANK_ROWS), method)(q)
    assert type(r) is np.ndarray and r.dtype == MEMBERS[code] and r.tolist() == want


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("q", [0.0, 0.1, 0.5, 0.75, 0.99, -0.3, -1.0, -7.0])
def test_rank_methods_match_sorted_lists(code, seed, q):
    # dense columns so that every column holds entries
    rows = random_rows(code, seed, n_rows=25, n_cols=6, density=0.9)
    m = make(code, rows)
    n = len(m.transpose())
    try:
        want = ref_quantile(rows, q, n)
    except IndexError:
        with pytest.raises(IndexError):
            m.thresholds_quantile(q)
    else:
        same_numbers(m.thresholds_quantile(q).tolist(), want)
    try:
        want = ref_nonzero(rows, q)
    except IndexError:
        with pytest.raises(IndexError):
            m.thresholds_nonzero(q)
    else:
        same_numbers(m.thresholds_nonzero(q).tolist(), want)


@pytest.mark.parametrize("method", ["thresholds_quantile", "thresholds_nonzero"])
@pytest.mark.parametrize("column", [[0.0, -0.0], [-0.0, 0.0], [0.0, -0.0, -0.0, 0.0, 1.0, -1.0],
                                    [-0.0, 2.0, 0.0, -3.0, -0.0]])
def test_rank_methods_pick_the_zero_a_stable_sort_gives(code_f_d, method, column):
    rows = [{0: v} for v in column]
    m = make(code_f_d, rows)
    for q in [i / 10 for i in range(-10, 10)]:
        want = (ref_quantile(rows, q, 1) if method == "thresholds_quantile" else ref_nonzero(rows, q))
        same_numbers(getattr(m, method)(q).tolist(), want)


@pytest.fixture(params=["F", "D"])
def code_f_d(request):
    return request.param


@pytest.mark.parametrize("column", [[float("nan"), 1.0, 3.0, 2.0], [2.0, float("nan"), 1.0],
                                    [1.0, 0.5, float("nan"), float("nan"), -1.0]])
def test_rank_methods_sort_nan_columns_as_lists(code_f_d, column):
    rows = [{0: v, 1: float(i)} for i, v in enumerate(column)]
    m = make(code_f_d, rows)
    for q in [0.0, 0.3, 0.5, 0.8]:
        same_numbers(m.thresholds_quantile(q).tolist(), ref_quantile(rows, q, 2))
        same_numbers(m.thresholds_nonzero(q).tolist(), ref_nonzero(rows, q))


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method", ["thresholds_quantile", "thresholds_nonzero"])
@pytest.mark.parametrize("rows", [[{0: 1, 2: 3}], [{}, {}]])
def test_rank_methods_raise_for_a_column_without_entries(code, method, rows):
    raises_exact(IndexError, "list index out of range", getattr(make(code, rows), method), 0.5,
                 entry=qual(code, method))


@pytest.mark.parametrize("code", CODES)
def test_rank_methods_on_matrices_without_rows(code):
    for m in (matrix_class(code)(), matrix_class(code)([])):
        r = m.thresholds_quantile(0.5)
        assert r.tolist() == [] and r.dtype == MEMBERS[code]
        # the transposed matrix has no row 0: its row lookup fails
        e = raises_exact(IndexError, "", m.thresholds_nonzero, 0.5, entry=qual(code, "__getitem__"))
        assert e.args == ()
        assert qual(code, "thresholds_nonzero") in [f.name for f in traceback.extract_tb(e.__traceback__)]


@pytest.mark.parametrize("code", CODES)
def test_nonzero_q_one_raises(code):
    raises_exact(IndexError, "list index out of range", make(code, RANK_ROWS).thresholds_nonzero, 1.0)


def test_one_column_matrices():
    m = make("I", [{0: 4}, {0: -2}, {}, {0: 7}])
    assert m.thresholds_quantile(0.5).tolist() == [7]      # k = int(1.0) = 1: the largest
    assert m.thresholds_quantile(-1.0).tolist() == [4]     # k = 2: the second largest
    assert m.thresholds_quantile(-5.0).tolist() == [-2]    # k = 6 reaches below the bottom: the smallest
    assert m.thresholds_nonzero(0.5).tolist() == [4]
    raises_exact(ZeroDivisionError, "float division", m.thresholds_norm, 0.5)


@pytest.mark.parametrize("method, q, exc, text", [
    ("thresholds_quantile", float("nan"), ValueError, "cannot convert float NaN to integer"),
    ("thresholds_quantile", float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ("thresholds_quantile", -float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ("thresholds_quantile", -1e10, OverflowError, "value too large to convert to int"),
    # k = -2^31: L - k must not wrap around to a valid rank
    ("thresholds_quantile", 1.5 + 2 ** 30, IndexError, "list index out of range"),
    ("thresholds_quantile", 2.0, IndexError, "list index out of range"),      # k = -1
    ("thresholds_nonzero", float("nan"), ValueError, "cannot convert float NaN to integer"),
    ("thresholds_nonzero", float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ("thresholds_nonzero", 1e300, IndexError, "cannot fit 'int' into an index-sized integer"),
    ("thresholds_nonzero", 2 ** 70, IndexError, "cannot fit 'int' into an index-sized integer"),
    ("thresholds_nonzero", 1.0, IndexError, "list index out of range"),
    ("thresholds_nonzero", -1.6, IndexError, "list index out of range"),      # int(-3.2) + 2 < 0
])
def test_rank_methods_bad_q(method, q, exc, text):
    m = make("D", [{0: 3.0, 1: 5.0}, {0: 1.0}])   # two columns
    raises_exact(exc, text, getattr(m, method), q, entry=qual("D", method))


def test_quantile_k_of_minus_two_to_the_31():
    # one column: k = (1 - q) * 1 + 0.5 = -2^31 exactly
    m = make("D", [{0: 1.0}, {0: 2.0}])
    q = 2 ** 31 + 1.5
    assert int((1.0 - q) * 1 + 0.5) == -2 ** 31
    raises_exact(IndexError, "list index out of range", m.thresholds_quantile, q)


@pytest.mark.parametrize("q", [Fraction(1, 2), np.float64(0.5), np.float32(0.25), 0, -1, False])
def test_nonzero_takes_any_number(q):
    rows = [{0: 3, 1: 5}, {0: 1, 1: 2}, {0: 2}]
    assert make("I", rows).thresholds_nonzero(q).tolist() == ref_nonzero(rows, q)


def test_rank_methods_empty_column_with_nan_q_reads_no_further():
    # column 1 is empty: 0 * nan is nan, so the int() fails before the index
    m = make("D", [{0: 1.0, 2: 1.0}])
    raises_exact(ValueError, "cannot convert float NaN to integer", m.thresholds_nonzero, float("nan"))


def test_quantile_does_not_ask_for_the_column_count(unraisables):
    calls = []

    class Sub(nubrel.CSRMatrixD):
        def get_maxcol(self):
            calls.append(1)
            return 99
    m = Sub([nubrel.SparseVectorD([(0, 1.0), (1, 2.0)])])
    assert m.thresholds_quantile(0.5).tolist() == [1.0, 2.0]
    assert calls == []
    # thresholds_nonzero asks, through the native table: 100 columns, but the
    # transposed matrix has 2 rows
    raises_exact(IndexError, "", m.thresholds_nonzero, 0.0)
    assert calls == [1]


# --- the transposed matrix ---------------------------------------------------------

@pytest.mark.parametrize("code", CODES)
def test_transpose_is_called_by_name(code):
    other = make(code, [{0: 9}, {0: 8, 1: 7}])

    class Sub(matrix_class(code)):
        def transpose(self):
            return other          # an exact-class matrix: read in place

    m = Sub([vector_class(code)([(0, 1)])])
    assert m.thresholds_quantile(0.5).tolist() == [9, 8]   # rows of `other` are its columns
    assert m.thresholds_nonzero(0.0).tolist() == [9]        # get_maxcol() of m itself is 0


@pytest.mark.parametrize("code", CODES)
def test_subclass_transpose_reads_through_rows(code):
    rows = random_rows(code, 3, n_rows=20, n_cols=5, density=0.9)
    vec = vector_class(code)

    class Rows(matrix_class(code)):
        def __getitem__(self, i):
            # every value doubled, through the row lookup
            return [(c, v * 2) for c, v in super().__getitem__(i)]

    class Sub(matrix_class(code)):
        def transpose(self):
            return Rows(list(super().transpose()))

    m = Sub([vec(sorted(r.items())) for r in rows])
    doubled = [{c: v * 2 for c, v in r.items()} for r in rows]
    for q in [0.0, 0.5, 0.9]:
        same_numbers(m.thresholds_quantile(q).tolist(), ref_quantile(doubled, q, len(m.transpose())))
        same_numbers(m.thresholds_nonzero(q).tolist(), ref_nonzero(doubled, q))


@pytest.mark.parametrize("method", ["thresholds_quantile", "thresholds_nonzero"])
def test_bad_transpose(method):
    def check(result, exc, text):
        cls = type("Bad", (nubrel.CSRMatrixD,), {"transpose": lambda self: result})
        m = cls([nubrel.SparseVectorD([(0, 1.0)])])
        raises_exact(exc, text, getattr(m, method), 0.5, entry=qual("D", method))
    check(None, TypeError, "Cannot convert NoneType to pallum.nubrel.CSRMatrixD")
    check(nubrel.CSRMatrixF(), TypeError, "Cannot convert pallum.nubrel.CSRMatrixF to pallum.nubrel.CSRMatrixD")

    class Rows(nubrel.CSRMatrixD):
        def __getitem__(self, i):
            return self.pairs

    def with_pairs(pairs):
        t = Rows([nubrel.SparseVectorD([(0, 1.0)])])
        t.pairs = pairs
        return t
    check(with_pairs([(0, 1.0, 2.0)]), ValueError, "too many values to unpack (expected 2)")
    check(with_pairs([(0,)]), ValueError, "need more than 1 value to unpack")
    check(with_pairs([(0, "a"), (1, 2.0)]), TypeError, "'<' not supported between instances of 'float' and 'str'")


# --- get_quantiles -------------------------------------------------------------------

@pytest.mark.parametrize("code", CODES)
def test_get_quantiles_example(code):
    m = make(code, RANK_ROWS)
    r = m.get_quantiles([0.0, 0.5, 1.0, 2.0])
    assert r == [1, 3, 5, 5] and all(type(v) is (int if code == "I" else float) for v in r)
    assert m.get_quantiles([-0.1]) == [1]
    assert m.get_quantiles(x for x in (0.5, 0.25)) == [3, 2]
    assert m.get_quantiles(()) == []
    raises_exact(OverflowError, "can't convert negative value to coordinate_t", m.get_quantiles, [-0.5],
                 entry=qual(code, "get_quantiles"))


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("qs", [[0.5], [0.0, 1.0], [0.9, 0.1, 0.5, 0.1, 0.33],
                                [i / 40 for i in range(41)],             # more ranks than a selection takes
                                [i / 7 for i in range(7)] * 3])
def test_get_quantiles_matches_sorted_values(code, qs):
    rows = random_rows(code, 11, n_rows=60, n_cols=30, density=0.5)
    got = make(code, rows).get_quantiles(qs)
    want = ref_quantiles(rows, qs)
    # a sort of all values may put 0.0 and -0.0 in any order
    assert got == want


def value_rows(code, values, width=7):
    """The values, in order, spread over rows of `width` columns."""
    rows = []
    for k, v in enumerate(values):
        if k % width == 0:
            rows.append({})
        rows[-1][k % width] = v
    return rows


QUANTILE_VALUES = {
    "clustered with an outlier": lambda code, rng: [1e30 if code != "I" else 2 ** 31 - 1] + [
        (1 + float(x) * 1e-9 if code != "I" else 5) for x in rng.random(300)],
    "wide": lambda code, rng: [v.item() for v in rng.integers(-2 ** 31, 2 ** 31, 300).astype(MEMBERS[code])],
    "tiny ints": lambda code, rng: [int(x) for x in rng.integers(0, 3, 300)],
    "zeros of both signs": lambda code, rng: [float(x) for x in rng.choice([-0.0, 0.0, 1.5, -2.0], 300)],
    "nans": lambda code, rng: [float(x) for x in rng.choice([float("nan"), -1.0, 2.0, 1e-300], 300)],
    # every other value lies off the grid of whole numbers (multiples of 4)
    # on which a sample of every second one lies
    "off the sampled grid": lambda code, rng: [
        (4 * int(a) + k if code == "I" else float(a) + k / 4) for a, b in zip(rng.integers(0, 1000, 4100),
                                                                              rng.integers(0, 1000, 4100))
        for a, k in ((a, 0), (b, 1))],
    # whole numbers, and a few off their grid (odd sums beyond the sampled
    # span, a half) among them: only the buckets of those hold more than one key
    "whole numbers with a few off the grid": lambda code, rng: [
        (int(x) if code == "I" else float(x)) for x in rng.integers(1, 50, 9000)] + [
        (65 if code == "I" else 65.0), (67 if code == "I" else 67.5), (93 if code == "I" else 93.0),
        (20 if code == "I" else 20.5)] * 40,
    # every other value lies in a narrow cluster, which a sample of every
    # second one misses
    "clustered between samples": lambda code, rng: [
        (int(x) if code == "I" else float(x)) for pair in zip(rng.integers(0, 10 ** 6, 4100),
                                                              500_000 + rng.integers(0, 16, 4100)) for x in pair],
}


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("kind", sorted(QUANTILE_VALUES))
@pytest.mark.parametrize("qs", [[0.5], [0.0, 0.3, 0.31, 0.99, 1.0], [i / 50 for i in range(51)]])
def test_get_quantiles_value_distributions(code, kind, qs):
    if code == "I" and kind in ("zeros of both signs", "nans"):
        pytest.skip("float values")
    values = QUANTILE_VALUES[kind](code, np.random.default_rng(len(qs)))
    m = make(code, value_rows(code, values))
    ordered = np.sort(np.array(values, dtype=MEMBERS[code]))   # NaN last
    want = [ordered[min(int(len(ordered) * q), len(ordered) - 1)].item() for q in qs]
    got = m.get_quantiles(qs)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g == w or (math.isnan(g) and math.isnan(w))


def test_get_quantiles_puts_nan_last():
    nan = float("nan")
    m = make("D", [{0: nan, 1: 2.0}, {0: 1.0, 1: nan, 2: 3.0}])
    got = m.get_quantiles([0.0, 0.2, 0.4, 0.6, 0.8, 1.0])
    assert got[:3] == [1.0, 2.0, 3.0] and all(math.isnan(v) for v in got[3:])


@pytest.mark.parametrize("code", CODES)
def test_get_quantiles_without_entries(code):
    for m in (matrix_class(code)(), make(code, [{}, {}])):
        assert m.get_quantiles([]) == []
        raises_exact(IndexError, OOB, m.get_quantiles, [0.5], entry=qual(code, "get_quantiles"))
        raises_exact(IndexError, OOB, m.get_quantiles, [0.0])


@pytest.mark.parametrize("q, exc, text", [
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (1e10, OverflowError, "value too large to convert to coordinate_t"),
    ("x", TypeError, "an integer is required"),
])
def test_get_quantiles_bad_q(q, exc, text):
    m = make("D", RANK_ROWS)
    raises_exact(exc, text, m.get_quantiles, [0.5, q], entry=qual("D", "get_quantiles"))


def test_get_quantiles_not_iterable():
    raises_exact(TypeError, "'float' object is not iterable", make("D", RANK_ROWS).get_quantiles, 0.5)


def test_get_quantiles_sorts_a_subclass_array_before_reading_qs(monkeypatch):
    events = []

    class Tracked(np.ndarray):
        def sort(self):
            events.append("sort")
            super().sort()

    def qs():
        events.append("qs")
        yield 0.5

    fake = types.SimpleNamespace(**{k: getattr(np, k) for k in ("zeros", "float64", "float32", "int32")})
    fake.empty = lambda n, dtype: np.empty(n, dtype).view(Tracked)
    monkeypatch.setattr(nubrel, "numpy", fake)
    assert make("D", RANK_ROWS).get_quantiles(qs()) == [3.0]
    assert events == ["sort", "qs"]


def bits(x):
    """The bits of a Python float (the sign of zero and a NaN's payload)."""
    return struct.pack("<d", x)


# Values that compare equal with other bits: both zeros, and NaNs of either
# sign and of several payloads, as bit patterns of the member's type.
EQUAL_OTHER_BITS = {
    "F": (np.uint32, [0x00000000, 0x80000000, 0x7FC00000, 0xFFC00000, 0x7FC00123, 0xFFE0BEEF]),
    "D": (np.uint64, [0x0, 0x8000000000000000, 0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000123,
                      0xFFFC00000000BEEF]),
}


@pytest.mark.parametrize("code", ["F", "D"])
@pytest.mark.parametrize("kind", ["zeros of both signs", "nans", "zeros and nans", "minus zeros only",
                                  "plus zeros only"])
def test_get_quantiles_gives_the_bits_of_the_array_sort(code, kind):
    # The fraction list (which may take a selection instead of the sort) and
    # an iterator of the same fractions (always the sort) agree bit for bit
    # with numpy's sort of the values in storage order.
    utype, patterns = EQUAL_OTHER_BITS[code]
    tied = np.array(patterns, utype).view(MEMBERS[code])
    pick = {"zeros of both signs": tied[:2], "nans": tied[2:], "zeros and nans": tied,
            "minus zeros only": tied[1:2], "plus zeros only": tied[:1]}[kind]
    rng = np.random.default_rng(len(kind))
    for trial in range(40):
        n = int(rng.choice([5, 60, 3000, 20000]))
        numbers = (rng.integers(-3, 4, n) if trial % 2 else rng.normal(size=n)).astype(MEMBERS[code])
        share = 1.0 if trial % 4 == 0 else rng.random()  # at times nothing but those values
        values = np.where(rng.random(n) < share, rng.choice(pick, n), numbers)
        m = make(code, value_rows(code, values.tolist()))
        ordered = m.to_scipy()[0]       # the values in storage order
        assert ordered.view(utype).tolist() == values.view(utype).tolist()
        ordered.sort()
        qs = rng.random(int(rng.integers(1, 9))).tolist() + ([0.0, 0.9999] if trial % 3 == 0 else [])
        want = [bits(ordered[min(int(n * q), n - 1)].item()) for q in qs]
        assert [bits(x) for x in m.get_quantiles(qs)] == want
        assert [bits(x) for x in m.get_quantiles(tuple(qs))] == want
        assert [bits(x) for x in m.get_quantiles(iter(qs))] == want


def refilled_text(asked, holds, array):
    return (f"the matrix was refilled, or numpy.empty gave an array of another length, while get_quantiles made "
            f"its work array: {asked} values asked for, the matrix holds {holds}, the array {array}")


def numpy_with_empty(empty):
    """A stand-in for the module's numpy whose empty is the given function."""
    fake = types.SimpleNamespace(**{k: getattr(np, k) for k in ("zeros", "float64", "float32", "int32")})
    fake.empty = empty
    return fake


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("empty", ["numpy's", "collecting"])
@pytest.mark.parametrize("as_iterator", [False, True])
def test_get_quantiles_under_a_collection_that_refills_the_matrix(code, empty, as_iterator, monkeypatch):
    # A gc callback refills the matrix with one entry more each time.  A
    # refill between the entry count and the work array leaves an array too
    # short for the values (the bounds test's IndexError); any other leaves
    # a result that some record of the matrix gives.  The collecting
    # empty runs a collection before numpy's own, so that one runs inside
    # every call, whenever the interpreter would start its own.
    def collecting_empty(n, dtype):
        gc.collect(0)
        return np.empty(n, dtype)

    if empty == "collecting":
        monkeypatch.setattr(nubrel, "numpy", numpy_with_empty(collecting_empty))
    held = [RANK_ROWS]
    m = make(code, RANK_ROWS)

    def refill():
        k = len(held) + 4
        held.append([{c: c - 2 * len(held) for c in range(k)}])
        m.fromVectors([vector_class(code)(sorted(held[-1][0].items()))])

    qs = [0.0, 0.3, 0.5, 0.99, 1.0]
    outcomes = []
    with collections_run(refill):
        for _ in range(30):
            try:
                outcomes.append(m.get_quantiles(iter(qs) if as_iterator else qs))
            except IndexError as e:
                outcomes.append(e)
    assert len(held) > 10
    wants = [ref_quantiles(rows, qs) for rows in held]
    for got in outcomes:
        if isinstance(got, IndexError):
            assert str(got) == "Out of bounds on buffer access (axis 0)"
            assert traceback.extract_tb(got.__traceback__)[-1].name == qual(code, "get_quantiles")
        else:
            assert got in wants
    if empty == "collecting":
        assert all(isinstance(got, IndexError) for got in outcomes)


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("as_iterator", [False, True])
@pytest.mark.parametrize("empty, holds, length, outcome", [
    ("one longer", 4, 5, RuntimeError),
    ("one shorter", 4, 3, IndexError),  # the fill would write past the array's end
    ("refills with more", 6, 4, IndexError),
    ("refills with fewer", 1, 4, RuntimeError),
    ("refills with none", 0, 4, RuntimeError),
])
def test_get_quantiles_with_a_replaced_empty(code, as_iterator, empty, holds, length, outcome, monkeypatch):
    m = make(code, RANK_ROWS)
    vec = vector_class(code)

    def replaced(n, dtype):
        if empty.startswith("refills"):
            m.fromVectors([vec([(c, 9) for c in range(holds)])])
        return np.empty(length, dtype)

    monkeypatch.setattr(nubrel, "numpy", numpy_with_empty(replaced))
    qs = [0.0, 0.5]
    text = refilled_text(4, holds, length) if outcome is RuntimeError else "Out of bounds on buffer access (axis 0)"
    raises_exact(outcome, text, m.get_quantiles, iter(qs) if as_iterator else qs, entry=qual(code, "get_quantiles"))


@pytest.mark.parametrize("code", CODES)
def test_get_quantiles_after_a_refill_of_the_same_size(code, monkeypatch):
    # A refill that keeps the entry count leaves every element of the array
    # filled: the values are those of the matrix as it is afterwards.
    m = make(code, RANK_ROWS)
    new_rows = [{0: 40, 5: 10}, {2: 30, 3: 20}]

    def replaced(n, dtype):
        m.fromVectors([vector_class(code)(sorted(r.items())) for r in new_rows])
        return np.empty(n, dtype)

    monkeypatch.setattr(nubrel, "numpy", numpy_with_empty(replaced))
    qs = [0.0, 0.3, 0.5, 1.0]
    assert m.get_quantiles(qs) == m.get_quantiles(iter(qs)) == ref_quantiles(new_rows, qs) == [10, 20, 30, 40]


# --- apply_threshold and apply_scaling -----------------------------------------------

def ref_apply(code, rows, thr, method):
    out = {}
    t = np.asarray(thr)
    for i, r in enumerate(rows):
        for c in sorted(r):
            v = np.array(r[c], dtype=MEMBERS[code])[()]
            u = t[c]
            if method == "apply_threshold":
                if v >= u:
                    out[(i, c)] = 1.0
            else:
                x = float(int(v) // int(u)) if code == "I" else float(v / u)
                out[(i, c)] = 1.0 if x >= 1.0 else x
    return out


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method", ["apply_threshold", "apply_scaling"])
@pytest.mark.parametrize("seed", range(3))
def test_apply_matches_entry_rule(code, method, seed):
    rows = random_rows(code, seed)
    rng = np.random.default_rng(seed + 100)
    choices = [-3, -1, 1, 2, 5] if code == "I" else [-1.5, -0.5, 0.25, 1.0, 2.0]
    thr = np.array(rng.choice(choices, 12), dtype=MEMBERS[code])
    m = make(code, rows)
    r = getattr(m, method)(thr)
    assert type(r) is nubrel.CSRMatrixD
    want = ref_apply(code, rows, thr, method)
    assert result_entries(r) == want
    assert len(r) == (max(i for i, _ in want) + 1 if want else 0)


@pytest.mark.parametrize("code", CODES)
def test_apply_examples(code):
    m = make(code, [{0: 1, 1: 2, 2: 3}, {0: 0, 1: -1}])
    two = np.full(3, 2, dtype=MEMBERS[code])
    assert result_entries(m.apply_threshold(two)) == {(0, 1): 1.0, (0, 2): 1.0}
    scaled = result_entries(m.apply_scaling(two))
    if code == "I":
        assert scaled == {(0, 0): 0.0, (0, 1): 1.0, (0, 2): 1.0, (1, 0): 0.0, (1, 1): -1.0}
    else:
        assert scaled == {(0, 0): 0.5, (0, 1): 1.0, (0, 2): 1.0, (1, 0): 0.0, (1, 1): -0.5}


def test_apply_nan():
    nan = float("nan")
    m = make("D", [{0: nan, 1: 3.0}])
    assert result_entries(m.apply_threshold(np.array([1.0, nan]))) == {}
    r = result_entries(m.apply_scaling(np.array([2.0, nan])))
    assert set(r) == {(0, 0), (0, 1)} and all(math.isnan(v) for v in r.values())


def test_int_scaling_of_the_most_negative_value():
    m = make("I", [{0: -2 ** 31, 1: -2 ** 31, 2: 7}])
    r = m.apply_scaling(np.array([-1, 2, -2], dtype=np.int32))
    assert result_entries(r) == {(0, 0): 1.0, (0, 1): float(-2 ** 30), (0, 2): -4.0}


@pytest.mark.parametrize("code, text", [("I", "integer division or modulo by zero"), ("F", "float division"),
                                        ("D", "float division")])
def test_apply_scaling_zero_threshold(code, text):
    m = make(code, [{0: 1, 1: 2}, {1: 3}])
    for zero in (0, -0.0):
        thr = np.array([1, zero], dtype=MEMBERS[code])
        raises_exact(ZeroDivisionError, text, m.apply_scaling, thr, entry=qual(code, "apply_scaling"))
    # a zero threshold of a column without entries is never divided by
    assert len(make(code, [{0: 1}]).apply_scaling(np.array([1, 0], dtype=MEMBERS[code]))) == 1


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method", ["apply_threshold", "apply_scaling"])
def test_apply_short_threshold_array(code, method):
    # the entry in the last column would be dropped by apply_threshold
    m = make(code, [{0: 5}, {0: 5, 3: -9}])
    raises_exact(IndexError, OOB, getattr(m, method), np.ones(3, dtype=MEMBERS[code]), entry=qual(code, method))


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method", ["apply_threshold", "apply_scaling"])
def test_apply_argument_errors(code, method):
    m = make(code, [{0: 1}])
    f = getattr(m, method)
    for bad, name in [(None, "NoneType"), ([1.0], "list"), (memoryview(b"x"), "memoryview")]:
        raises_exact(TypeError, f"Argument 'thr' has incorrect type (expected numpy.ndarray, got {name})", f, bad)
    wrong, got = (np.float64, "double") if code == "I" else (np.int32, "int")
    raises_exact(ValueError, f"Buffer dtype mismatch, expected '{NUMPY_NAME[code]}' but got '{got}'", f,
                 np.ones(2, dtype=wrong), entry=qual(code, method))
    raises_exact(ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)", f,
                 np.ones((2, 2), dtype=MEMBERS[code]), entry=qual(code, method))
    raises_exact(TypeError, f"{method}() takes exactly 1 positional argument (0 given)", f)


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method", ["apply_threshold", "apply_scaling"])
def test_apply_read_only_and_strided_arrays(code, method):
    rows = random_rows(code, 5)
    m = make(code, rows)
    base = np.arange(24, dtype=MEMBERS[code]) % 4 + 1
    strided = base[::2]
    ro = strided.copy()
    ro.flags.writeable = False
    want = result_entries(getattr(m, method)(strided.copy()))
    assert want
    assert result_entries(getattr(m, method)(strided)) == want
    assert result_entries(getattr(m, method)(ro)) == want


@pytest.mark.parametrize("code", CODES)
def test_apply_on_matrices_without_rows(code):
    for m in (matrix_class(code)(), matrix_class(code)([])):
        for method in ("apply_threshold", "apply_scaling"):
            r = getattr(m, method)(np.zeros(0, dtype=MEMBERS[code]))
            assert type(r) is nubrel.CSRMatrixD and len(r) == 0


@pytest.mark.parametrize("code", CODES)
def test_rank_thresholds_feed_apply_threshold(code):
    rows = random_rows(code, 9, n_rows=20, n_cols=5, density=0.9)
    m = make(code, rows)
    thr = m.thresholds_quantile(0.5)
    assert result_entries(m.apply_threshold(thr)) == ref_apply(code, rows, thr, "apply_threshold")


def test_apply_result_trims_trailing_rows_and_source_stays():
    m = make("D", [{0: 5.0}, {0: 1.0}, {}])
    before = m.to_scipy()
    r = m.apply_threshold(np.array([2.0]))
    assert len(r) == 1 and result_entries(r) == {(0, 0): 1.0}
    assert len(m.apply_threshold(np.array([9.0]))) == 0
    for a, b in zip(before, m.to_scipy()):
        assert np.array_equal(a, b)


def test_apply_on_a_subclass_source_gives_the_base_result_class():
    class Sub(nubrel.CSRMatrixF):
        pass
    r = Sub([nubrel.SparseVectorF([(0, 1.0)])]).apply_scaling(np.ones(1, dtype=np.float32))
    assert type(r) is nubrel.CSRMatrixD


# --- native slots 7 and 8 ---------------------------------------------------------------

SLOTS = {"apply_threshold": 7, "apply_scaling": 8}


def native_apply(cls, method):
    return native_slot(cls, SLOTS[method], ctypes.py_object, ctypes.py_object, ctypes.c_int)


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method", ["apply_threshold", "apply_scaling"])
def test_native_slots_run_the_method(code, method):
    rows = random_rows(code, 2)
    m = make(code, rows)
    thr = np.full(12, 1, dtype=MEMBERS[code])
    slot = native_apply(type(m), method)
    assert result_entries(slot(m, thr, 0)) == result_entries(getattr(m, method)(thr))
    with pytest.raises(ValueError) as info:
        slot(m, np.ones(12, dtype=np.int16), 1)
    assert str(info.value) == f"Buffer dtype mismatch, expected '{NUMPY_NAME[code]}' but got 'short'"


@pytest.mark.parametrize("method", ["apply_threshold", "apply_scaling"])
def test_native_dispatch_honours_overrides(method):
    marker = nubrel.CSRMatrixD()
    seen = []

    class Over(nubrel.CSRMatrixI):
        pass

    def override(self, thr):
        seen.append(thr)
        return marker
    setattr(Over, method, override)
    m = Over([nubrel.SparseVectorI([(0, 1)])])
    thr = np.ones(1, dtype=np.int32)
    slot = native_apply(nubrel.CSRMatrixI, method)
    assert slot(m, thr, 0) is marker and seen == [thr]      # dispatch on: the override, given thr
    assert slot(m, thr, 1) is not marker                    # dispatch off: the body
    assert getattr(nubrel.CSRMatrixI, method)(m, thr) is not marker

    setattr(Over, method, lambda self, thr: None)
    assert slot(m, thr, 0) is None
    setattr(Over, method, lambda self, thr: nubrel.CSRMatrixI())
    with pytest.raises(TypeError) as info:
        slot(m, thr, 0)
    assert str(info.value) == "Cannot convert pallum.nubrel.CSRMatrixI to pallum.nubrel.CSRMatrixD"


# --- the methods' shape ---------------------------------------------------------------------

@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("method, param", [("thresholds_norm", "q"), ("thresholds_quantile", "q"),
                                           ("thresholds_nonzero", "q"), ("get_quantiles", "qs"),
                                           ("apply_threshold", "thr"), ("apply_scaling", "thr")])
def test_signatures(code, method, param):
    import inspect
    f = getattr(matrix_class(code), method)
    assert f.__doc__ is None
    assert str(inspect.signature(f)) == f"(self, {param}, /)"
    m = make(code, [{0: 1}])
    raises_exact(TypeError, f"{method}() takes exactly 1 positional argument (2 given)", getattr(m, method), 1, 2)
