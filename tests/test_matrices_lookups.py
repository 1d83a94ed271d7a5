"""CSR matrix lookups, marginals, scalings and export: get_count,
get_maxcol (with its cache and override dispatch), the marginals,
scale_columns, scale_rows and to_scipy."""
import ctypes
import json
import subprocess
import sys
import textwrap
import types
import weakref

import numpy as np
import pytest
import scipy.sparse as sp

import pallum.nubrel as nubrel
from helpers import TESTS_DIR, OneShortZeros, check_raises, last_tb_name, native_slot, tb_names
from matrix_helpers import (INT_ROWS, MEMBERS, SMALL_ROWS, RecordFields, borrowed_record, file_bytes, make,
                            matrix_class, raises_exact, rows_of, vector_class)

OOB = "Out of bounds on buffer access (axis 0)"


@pytest.fixture(params=sorted(MEMBERS))
def code(request):
    return request.param


@pytest.fixture
def int_matrix(code):
    """INT_ROWS as a matrix of the member."""
    return make(code, INT_ROWS)


def random_rows(seed, n_rows=40, n_cols=60, density=0.1, code="D"):
    rng = np.random.default_rng(seed)
    rows = []
    for _ in range(n_rows):
        cols = np.flatnonzero(rng.random(n_cols) < density)
        vals = rng.integers(-9, 10, len(cols)) if code == "I" else rng.standard_normal(len(cols))
        vals = vals.astype(MEMBERS[code])
        rows.append({int(c): v.item() for c, v in zip(cols, vals)})
    return rows


def scipy_of(code, rows, n_cols):
    dense = np.zeros((len(rows), n_cols), dtype=MEMBERS[code])
    for i, r in enumerate(rows):
        for c, v in r.items():
            dense[i, c] = v
    return sp.csr_matrix(dense)


# --- get_count ----------------------------------------------------------------

@pytest.mark.parametrize("k, k2, expected", [(0, 12, 2412), (0, 3, 0), (1, 13, 1312), (5, 0, 0), (2, 1, 12),
                                              (2, 2, 0), (0, 0, 23), (1, 2 ** 32 - 1, 0)])
def test_get_count(code, int_matrix, k, k2, expected):
    r = int_matrix.get_count(k, k2)
    assert r == expected and type(r) is (int if code == "I" else float)
    assert int_matrix.get_count(k=k, k2=k2) == expected


def test_get_count_stays_within_row():
    m = make("D", [{0: 1.0, 1: 2.0}, {5: 7.0}, {}])
    assert m.get_count(0, 5) == 0.0
    assert m.get_count(1, 6) == 0.0
    assert m.get_count(2, 5) == 0.0
    assert matrix_class("D")().get_count(0, 0) == 0.0


def test_get_count_argument_errors(code, int_matrix):
    entry = "pallum.nubrel.CSRMatrix%s.get_count" % code
    raises_exact(TypeError, "get_count() takes exactly 2 positional arguments (1 given)", int_matrix.get_count, 1,
                 entry=entry)
    raises_exact(OverflowError, "can't convert negative value to coordinate_t", int_matrix.get_count, -1, 0,
                 entry=entry)
    raises_exact(OverflowError, "value too large to convert to coordinate_t", int_matrix.get_count, 0, 2 ** 32)
    raises_exact(TypeError, "get_count() got an unexpected keyword argument 'x'", int_matrix.get_count, 0, x=1)


# --- get_maxcol ---------------------------------------------------------------

@pytest.mark.parametrize("rows, expected", [(INT_ROWS, 13), ([], 0), ([{}, {}], 0), ([{0: 1}], 0),
                                            ([{2 ** 31 + 5: 1}], 0), ([{3: 1, 2 ** 31: 1}, {7: 1}], 7)])
def test_get_maxcol(code, rows, expected):
    assert make(code, rows).get_maxcol() == expected


def test_get_maxcol_cache_survives_scaling():
    m = make("D", [{4: 1.0}])
    assert m.get_maxcol() == 4
    m.scale_rows([2.0])
    m.scale_columns(np.ones(5))
    assert m.get_maxcol() == 4


def test_get_maxcol_override_sizes_right_marginals(code):
    calls = []

    class Wide(matrix_class(code)):
        def get_maxcol(self):
            calls.append(1)
            return 20

    m = Wide([nubrel.__dict__["SparseVector" + code]([(3, 2)])])
    r = m.right_marginals()
    assert len(r) == 21 and r[3] == 2 and calls == [1]
    assert len(m.right_squared_marginals()) == 21
    # The base method called on the instance runs the built-in body.
    assert matrix_class(code).get_maxcol(m) == 3


@pytest.mark.parametrize("result, exc", [("x", TypeError), (2 ** 40, OverflowError), (None, TypeError),
                                         ("raise", KeyError)])
def test_get_maxcol_bad_override_is_unraisable(unraisables, code, result, exc):
    class Bad(matrix_class(code)):
        def get_maxcol(self):
            if result == "raise":
                raise KeyError("x")
            return result

    m = Bad([nubrel.__dict__["SparseVector" + code]([(0, 2)])])
    assert m.right_marginals().tolist() == [2]  # treated as 0
    assert [(t, o) for t, _, o in unraisables] == [(exc, "pallum.nubrel.CSRMatrix%s.get_maxcol" % code)]


def test_get_maxcol_unraisable_notice_on_stderr():
    import subprocess
    import sys
    code = ("import pallum.nubrel as n\n"
            "class S(n.CSRMatrixD):\n"
            "    def get_maxcol(self): return 'x'\n"
            "print(S().right_marginals())\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0
    assert "pallum.nubrel.CSRMatrixD.get_maxcol" in proc.stderr
    assert "TypeError" in proc.stderr
    assert proc.stdout.strip() == "[0.]"


def test_get_maxcol_override_too_small_raises(code):
    class Narrow(matrix_class(code)):
        def get_maxcol(self):
            return 1

    m = Narrow([nubrel.__dict__["SparseVector" + code]([(0, 1), (5, 1)])])
    raises_exact(IndexError, OOB, m.right_marginals, entry="pallum.nubrel.CSRMatrix%s.right_marginals" % code)


def test_get_maxcol_negative_override_fails_in_numpy():
    class Negative(nubrel.CSRMatrixD):
        def get_maxcol(self):
            return -5

    with pytest.raises(ValueError):
        Negative().right_marginals()


def test_get_maxcol_override_ignored_with_empty_slots(unraisables):
    class Slotted(nubrel.CSRMatrixD):
        __slots__ = ()

        def get_maxcol(self):
            return 50

    m = Slotted([nubrel.SparseVectorD([(2, 1.0)])])
    assert len(m.right_marginals()) == 3
    assert m.get_maxcol() == 50
    assert unraisables == []


def test_get_maxcol_bound_to_base_method_is_not_override(unraisables):
    class Same(nubrel.CSRMatrixD):
        get_maxcol = nubrel.CSRMatrixD.get_maxcol

    m = Same([nubrel.SparseVectorD([(2, 1.0)])])
    assert len(m.right_marginals()) == 3
    assert unraisables == []


# --- marginals ----------------------------------------------------------------

def test_marginals_of_int_example(int_matrix, code):
    dtype = MEMBERS[code]
    left = int_matrix.left_marginals()
    assert left.dtype == dtype and left.tolist() == [3806, 1344, 12]
    right = int_matrix.right_marginals()
    assert right.dtype == dtype and len(right) == 14
    assert right.tolist() == [55, 48, 23] + [0] * 9 + [2412, 2624]
    squared = int_matrix.right_squared_marginals()
    assert squared[13] == 2 * 1312 ** 2 and squared[0] == 23 ** 2 + 32 ** 2


def test_marginals_of_small_example():
    m = make("F", SMALL_ROWS)
    assert m.left_marginals().tolist() == [0.5, 0, 3.0]
    assert m.right_marginals().tolist() == [2.0, 0.5, 0, 0, 0, 0, 0, 1.0]
    assert m.right_squared_marginals().tolist() == [4.0, 0.25, 0, 0, 0, 0, 0, 1.0]


@pytest.mark.parametrize("seed", [1, 2])
def test_marginals_against_scipy(code, seed):
    rows = random_rows(seed, code=code)
    m = make(code, rows)
    ref = scipy_of(code, rows, m.get_maxcol() + 1)
    np.testing.assert_allclose(m.left_marginals(), np.asarray(ref.sum(axis=1)).ravel(), rtol=1e-5)
    np.testing.assert_allclose(m.right_marginals(), np.asarray(ref.sum(axis=0)).ravel(), rtol=1e-5)
    np.testing.assert_allclose(m.right_squared_marginals(), np.asarray(ref.multiply(ref).sum(axis=0)).ravel(),
                               rtol=1e-5)


@pytest.mark.parametrize("rows", [[], [{}, {}, {}]])
def test_marginals_without_entries(code, rows):
    m = make(code, rows)
    assert m.left_marginals().tolist() == [0] * len(rows)
    assert m.right_marginals().tolist() == [0]
    assert m.right_squared_marginals().tolist() == [0]


# --- int32 marginals: a sum outside int32 is refused --------------------------

M = 2 ** 31 - 1  # the largest int32
USE_DOUBLE = "; a CSRMatrixD holds such sums"

# Values summed in one row, or in one column; None: the exact sum is taken.
SUM_BORDERS = [
    ([2 ** 30, 2 ** 30 - 1], None),          # 2^31 - 1
    ([-2 ** 30, -2 ** 30], None),            # -2^31
    ([2 ** 30, 2 ** 30], 2 ** 31),
    ([-2 ** 30, -2 ** 30, -1], -2 ** 31 - 1),
    ([M, 1, -1], None),                      # passes 2^31 - 1 on the way only
    ([-2 ** 31, -1, 1], None),
    ([M, M, 2], 2 ** 32),                    # wraps all the way round to 0
    ([M, M, M], 3 * M),
    ([-2 ** 31] * 4, -2 ** 33),
]


# Per axis: the rows that hold values in row 1 (one per column) or in
# column 2 (one per row), the marginal that sums them, its array when
# taken, and the other marginal, which gives the values back.
SUM_AXES = {
    "row": (lambda values: [{}, dict(enumerate(values))], "left_marginals", lambda t: [0, t], "right_marginals"),
    "column": (lambda values: [{2: v} for v in values], "right_marginals", lambda t: [0, 0, t], "left_marginals"),
}


@pytest.mark.parametrize("axis", SUM_AXES)
@pytest.mark.parametrize("values, refused", SUM_BORDERS)
def test_int_sums_outside_int32_are_refused(axis, values, refused):
    rows_of_values, method, taken, other = SUM_AXES[axis]
    m = make("I", rows_of_values(values))
    if refused is None:
        got = getattr(m, method)()
        assert got.dtype == np.int32 and got.tolist() == taken(sum(values))
    else:
        raises_exact(OverflowError, "%s %d sums to %d, outside int32%s" % (axis, len(taken(0)) - 1, refused, USE_DOUBLE),
                     getattr(m, method), entry="pallum.nubrel.CSRMatrixI." + method)
    assert getattr(m, other)().tolist() == values  # one entry per column or row


def balanced_row(rng, n, target):
    """n int32 values summing to target: runs of x, y, -x, -y (x and y from
    2^30 to 2^31 - 1, all four negated in some runs), whose partial sums
    pass 2^31 - 1 or -2^31 and come back, then zeros, then target."""
    if n == 0:
        return []
    runs = (n - 1) // 4
    xy = rng.integers(2 ** 30, 2 ** 31, size=(runs, 2)) * rng.choice([-1, 1], size=(runs, 1))
    values = np.concatenate([xy, -xy], axis=1).ravel().tolist()
    return values + [0] * (n - 1 - 4 * runs) + [target]


@pytest.mark.parametrize("where", ["owned", "in place at an odd address"])
def test_int_row_sums_of_every_length_are_exact(monkeypatch, where):
    rng = np.random.default_rng(31)
    lengths = list(range(0, 34)) + [63, 64, 65, 2 ** 16 - 1, 2 ** 16, 2 ** 16 + 1, 2 ** 17 + 5] + list(range(9, -1, -1))
    rows, sums = [], []
    for n in lengths:
        values = balanced_row(rng, n, int(rng.choice([M, -2 ** 31, 0, int(rng.integers(-2 ** 31, 2 ** 31))])))
        rows.append(dict(enumerate(values)))
        sums.append(sum(values))
    assert all(-2 ** 31 <= t <= M for t in sums)
    m, image = placed(monkeypatch, where, rows)
    left = m.left_marginals()
    assert left.dtype == np.int32 and left.tolist() == sums


@pytest.mark.parametrize("n", [3, 7, 8, 9, 10, 15, 16, 17, 2 ** 16, 2 ** 16 + 3])
@pytest.mark.parametrize("tail, exact", [([1], M + 1), ([-1], -2 ** 31 - 1), ([M, M, 2], 2 ** 32)],
                         ids=["one past 2^31 - 1", "one below -2^31", "round to 0 in int32"])
def test_int_row_sums_of_every_length_refuse_a_row_outside(n, tail, exact):
    rng = np.random.default_rng(n)
    head = balanced_row(rng, n - len(tail), 0 if len(tail) > 1 else M if exact > 0 else -2 ** 31)
    values = head + tail
    assert len(values) == n and sum(values) == exact
    m = make("I", [{0: 1}, dict(enumerate(values)), {0: M}, dict(enumerate([M] * 20))])
    raises_exact(OverflowError, "row 1 sums to %d, outside int32%s" % (exact, USE_DOUBLE), m.left_marginals)


def test_int_column_sums_report_the_smallest_column_outside():
    m = make("I", [{1: 5, 4: M, 6: -2 ** 31}, {4: 1, 6: -1, 9: M}, {1: M}, {9: 1}])
    raises_exact(OverflowError, "column 1 sums to %d, outside int32%s" % (M + 5, USE_DOUBLE), m.right_marginals)


# Values squared and summed in column 3; None: taken.
SQUARE_BORDERS = [
    ([46340], None),                          # 46340^2 = 2147395600
    ([-46340], None),
    ([46341], "past"),                        # the square alone passes 2^31 - 1
    ([-2 ** 31], "past"),
    ([46340, 296, 20, 5, 2, 1, 1], None),     # squares summing to 2^31 - 1 exactly
    ([46340, 296, 20, 5, 2, 1, 1, 1], "past"),
    ([32768, 32768], "past"),                 # 2^31: the sum passes, not a square
]


@pytest.mark.parametrize("values, refused", SQUARE_BORDERS)
def test_int_squared_column_sums_past_int32_are_refused(values, refused):
    m = make("I", [{0: 1, 3: v} for v in values])
    if refused is None:
        squared = m.right_squared_marginals()
        assert squared.dtype == np.int32 and squared.tolist() == [len(values), 0, 0, sum(v * v for v in values)]
        assert sum(v * v for v in values) <= M
    else:
        raises_exact(OverflowError, "column 3's squares sum past 2^31 - 1" + USE_DOUBLE, m.right_squared_marginals,
                     entry="pallum.nubrel.CSRMatrixI.right_squared_marginals")
    assert m.right_marginals().tolist() == [len(values), 0, 0, sum(values)]


def zeros_strided(n, dtype):
    """numpy.zeros as a strided view (every other element of a longer array)."""
    return np.zeros(2 * n, dtype)[::2]


def placed(monkeypatch, where, rows):
    """A CSRMatrixI of rows: owned, with its marginals made by a numpy.zeros
    that gives strided arrays, or read in place from an image at an odd
    address (returned with the image, which must stay alive)."""
    m = make("I", rows)
    if where == "strided result":
        monkeypatch.setattr(nubrel, "numpy", types.SimpleNamespace(zeros=zeros_strided, int32=np.int32))
    elif where == "in place at an odd address":
        image = bytearray(b"\0") + file_bytes(m)
        return nubrel.csrFromBuffer(memoryview(image)[1:]), image
    return m, None


@pytest.mark.parametrize("where", ["owned", "strided result", "in place at an odd address"])
@pytest.mark.parametrize("method, rows, text", [
    ("left_marginals", [{0: 1}, {0: M, 1: 1, 2: -1}, {0: 1, 1: M}], "row 2 sums to %d, outside int32" % (M + 1)),
    ("right_marginals", [{0: M, 1: M}, {0: 1, 1: -1}, {0: -1, 1: 2}], "column 1 sums to %d, outside int32" % (M + 1)),
    ("right_squared_marginals", [{0: 3, 2: 46340}, {0: 4, 2: 297}], "column 2's squares sum past 2^31 - 1"),
])
def test_int_marginals_refuse_whatever_the_arrays(monkeypatch, where, method, rows, text):
    m, image = placed(monkeypatch, where, rows)
    raises_exact(OverflowError, text + USE_DOUBLE, getattr(m, method))
    # the same rows without their last entry: every sum inside int32
    m, image = placed(monkeypatch, where, rows[:-1] + [dict(list(rows[-1].items())[:-1])])
    assert getattr(m, method)().dtype == np.int32


@pytest.mark.parametrize("where", ["owned", "strided result", "in place at an odd address"])
def test_int_column_sums_that_wrap_on_the_way_come_out_exact(monkeypatch, where):
    m, image = placed(monkeypatch, where, [{0: M, 1: -2 ** 31, 3: 7}, {0: 1, 1: -1, 3: M}, {0: -1, 1: 1, 3: -M}])
    right = m.right_marginals()
    assert right.dtype == np.int32 and right.tolist() == [M, -2 ** 31, 0, 7]


@pytest.mark.parametrize("method, rows", [
    ("left_marginals", [{0: M, 1: 1}]),
    ("right_marginals", [{0: M}, {0: M}]),
    ("right_squared_marginals", [{0: 46341}]),
])
def test_refused_int_marginals_keep_no_array(monkeypatch, method, rows):
    made = []

    def zeros(n, dtype):
        a = np.zeros(n, dtype)
        made.append(weakref.ref(a))
        return a

    monkeypatch.setattr(nubrel, "numpy", types.SimpleNamespace(zeros=zeros, int32=np.int32))
    m = make("I", rows)
    check_raises(OverflowError, None, getattr(m, method))
    assert len(made) == 1 and made[0]() is None


ROW_OUTSIDE = [{}, {c: 46340 for c in range(46342)}]  # row 1 sums past 2^31 - 1; no square does
COLUMN_OUTSIDE = [{0: 46340, 1: 1}] + [{0: 46340}] * 46341  # column 0 likewise
SQUARE_PAST = [{0: 46341, 1: 1}, {1: 2}]  # column 0's square passes 2^31 - 1; no sum does
ROW_TEXT = "row 1 sums to %d, outside int32" % (46342 * 46340)
COLUMN_TEXT = "column 0 sums to %d, outside int32" % (46342 * 46340)
SQUARE_TEXT = "column 0's squares sum past 2^31 - 1"
CALLS = ["left_marginals", "right_marginals", "right_squared_marginals", "transform_mi", "transform_mi_discount",
         "transform_ll", "transform_l1", "thresholds_norm"]


@pytest.mark.parametrize("rows, refusing", [
    (ROW_OUTSIDE, {"left_marginals": ROW_TEXT, "transform_mi": ROW_TEXT, "transform_mi_discount": ROW_TEXT,
                   "transform_ll": ROW_TEXT, "transform_l1": ROW_TEXT}),
    (COLUMN_OUTSIDE, {"right_marginals": COLUMN_TEXT, "transform_mi": COLUMN_TEXT,
                      "transform_mi_discount": COLUMN_TEXT, "transform_ll": COLUMN_TEXT,
                      "thresholds_norm": COLUMN_TEXT, "right_squared_marginals": SQUARE_TEXT}),
    (SQUARE_PAST, {"right_squared_marginals": SQUARE_TEXT, "thresholds_norm": SQUARE_TEXT}),
], ids=["row sum", "column sum", "square"])
def test_which_calls_refuse_sums_outside_int32(rows, refusing):
    m = make("I", rows)
    double = make("D", rows)
    for call in CALLS:
        args = (0.75,) if call == "thresholds_norm" else ()
        if call in refusing:
            e = raises_exact(OverflowError, refusing[call] + USE_DOUBLE, getattr(m, call), *args)
            assert "pallum.nubrel.CSRMatrixI." + call in tb_names(e)
        else:  # what a CSRMatrixD of the same counts gives
            got, want = getattr(m, call)(*args), getattr(double, call)(*args)
            if call.startswith("transform"):
                got, want = got.to_scipy(), want.to_scipy()
                for g, w in zip(got, want):
                    np.testing.assert_array_equal(g, w)
            else:
                np.testing.assert_array_equal(got, want)


def test_right_marginals_column_beyond_signed_range(code):
    m = make(code, [{2 ** 31 + 5: 1}])
    raises_exact(IndexError, OOB, m.right_marginals)
    raises_exact(IndexError, OOB, m.right_squared_marginals)


# --- scale_columns ------------------------------------------------------------

def test_scale_columns(code):
    rows = random_rows(3, code=code)
    m = make(code, rows)
    factors = np.arange(61).astype(MEMBERS[code])
    assert m.scale_columns(factors) is None
    assert rows_of(m) == [{c: (factors.dtype.type(v) * factors[c]).item() for c, v in r.items()} for r in rows]


def test_scale_columns_strided():
    m = make("D", [{0: 1.0, 2: 1.0}])
    m.scale_columns(np.array([2.0, 0, 3.0, 0, 4.0, 0])[::2])
    assert rows_of(m) == [{0: 2.0, 2: 4.0}]


def test_scale_columns_partial_then_index_error():
    m = make("D", [{0: 1.0, 1: 1.0}, {0: 1.0}])
    raises_exact(IndexError, OOB, m.scale_columns, np.array([2.0]), entry="pallum.nubrel.CSRMatrixD.scale_columns")
    assert rows_of(m) == [{0: 2.0, 1: 1.0}, {0: 1.0}]


def test_scale_columns_none(code):
    raises_exact(IndexError, OOB, make(code, [{0: 1}]).scale_columns, None)
    assert make(code, [{}, {}]).scale_columns(None) is None


@pytest.mark.parametrize("code, arr, text", [
    ("D", np.ones(3, np.float32), "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ("F", np.ones(3), "Buffer dtype mismatch, expected 'float' but got 'double'"),
    ("I", np.ones(3), "Buffer dtype mismatch, expected 'int' but got 'double'"),
    ("D", np.ones((2, 2)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
])
def test_scale_columns_buffer_errors(code, arr, text):
    raises_exact(ValueError, text, make(code, [{0: 1}]).scale_columns, arr)


@pytest.mark.parametrize("arg, name", [([1.0], "list"), (1.0, "float")])
def test_scale_columns_type_error(arg, name):
    raises_exact(TypeError, "Cannot convert %s to numpy.ndarray" % name, make("D", [{0: 1}]).scale_columns, arg)


# --- scale_rows ---------------------------------------------------------------

@pytest.mark.parametrize("kind", ["list", "tuple", "float64", "float32", "int32", "int64", "strided"])
def test_scale_rows_kinds(code, kind):
    rows = random_rows(4, n_rows=5, code=code)
    m = make(code, rows)
    raw = [2, 3, 1, 5, 4]
    if kind == "list":
        factors = raw
    elif kind == "tuple":
        factors = tuple(raw)
    elif kind == "strided":
        factors = np.repeat(np.array(raw, dtype=MEMBERS[code]), 2)[::2]
    else:
        factors = np.array(raw, dtype=kind)
    assert m.scale_rows(factors) is None
    t = np.dtype(MEMBERS[code]).type
    assert rows_of(m) == [{c: (t(v) * t(f)).item() for c, v in r.items()} for r, f in zip(rows, raw)]


def test_scale_rows_short_list_partial():
    m = make("D", [{0: 1.0}, {0: 1.0}])
    with pytest.raises(IndexError) as info:
        m.scale_rows([2])
    assert str(info.value) == "list index out of range"
    assert rows_of(m) == [{0: 2.0}, {0: 1.0}]


def test_scale_rows_short_array_partial():
    m = make("D", [{0: 1.0}, {}, {0: 1.0}])
    with pytest.raises(IndexError):
        m.scale_rows(np.array([2.0, 3.0]))
    assert rows_of(m) == [{0: 2.0}, {}, {0: 1.0}]


@pytest.mark.parametrize("code, factor, expected", [("I", 2.9, 2), ("I", -2.9, -2), ("F", 0.1, np.float32(0.1).item()),
                                                    ("D", 0.1, 0.1)])
def test_scale_rows_conversion(code, factor, expected):
    m = make(code, [{0: 1}])
    m.scale_rows([factor])
    assert rows_of(m) == [{0: expected}]


def test_scale_rows_errors():
    raises_exact(TypeError, "must be real number, not str", make("D", [{0: 1}]).scale_rows, ["x"])
    raises_exact(OverflowError, "value too large to convert to int", make("I", [{0: 1}]).scale_rows, [2 ** 31])
    raises_exact(TypeError, "an integer is required", make("I", [{0: 1}]).scale_rows, ["x"],
                 entry="pallum.nubrel.CSRMatrixI.scale_rows")
    assert matrix_class("D")().scale_rows(None) is None
    assert make("D", []).scale_rows([]) is None


def test_scale_rows_factor_fetched_for_empty_rows():
    seen = []

    class Factors:
        def __getitem__(self, i):
            seen.append(i)
            return 2

    m = make("I", [{}, {0: 1}, {}])
    m.scale_rows(Factors())
    assert seen == [0, 1, 2] and rows_of(m) == [{}, {0: 2}, {}]


def test_scale_rows_record_replaced_midway():
    m = make("D", [{0: 1.0}, {0: 1.0}, {0: 1.0}])
    old_view = m[2]

    class Factors:
        def __getitem__(self, i):
            if i == 1:
                m.fromVectors([nubrel.SparseVectorD([(0, 5.0)])] * 2)
            return 2.0

    m.scale_rows(Factors())
    assert rows_of(m) == [{0: 5.0}, {0: 10.0}]
    assert list(old_view) == [(0, 1.0)]


# --- to_scipy -----------------------------------------------------------------

def test_to_scipy_small(code):
    rows = [{c: (int(v * 2) if code == "I" else v) for c, v in r.items()} for r in SMALL_ROWS]
    data, indices, indptr = make(code, rows).to_scipy()
    assert data.dtype == MEMBERS[code] and indices.dtype == np.int32 and indptr.dtype == np.int32
    assert data.tolist() == [v for r in rows for v in r.values()]
    assert indices.tolist() == [1, 0, 7] and indptr.tolist() == [0, 1, 1, 3]


def test_to_scipy_empty(code):
    data, indices, indptr = matrix_class(code)().to_scipy()
    assert data.dtype == MEMBERS[code] and len(data) == 0 and len(indices) == 0 and indptr.tolist() == [0]


def test_to_scipy_copies_and_round_trips(code):
    rows = random_rows(5, code=code)
    m = make(code, rows)
    data, indices, indptr = m.to_scipy()
    ref = scipy_of(code, rows, 61)
    got = sp.csr_matrix((data, indices, indptr), shape=(len(rows), 61))
    assert (got != ref).nnz == 0
    data[:] = 0
    indices[:] = 0
    assert rows_of(m) == rows


def test_to_scipy_large_column_is_negative():
    assert make("D", [{2 ** 31 + 5: 1.0}]).to_scipy()[1].tolist() == [-(2 ** 31) + 5]


@pytest.mark.parametrize("guarded", [False, True], ids=["own array", "guarded"])
@pytest.mark.parametrize("short", [0, 1, 2], ids=["indptr", "indices", "data"])
@pytest.mark.parametrize("rows", [[{}, {4: 7}], [{0: 1, 2: 3}, {1: 5}]], ids=["one entry", "three entries"])
def test_to_scipy_refuses_one_array_one_element_short(code, monkeypatch, rows, short, guarded):
    # Exactly one of the three arrays from numpy.zeros is one element short:
    # the bounds test refuses it before anything is written.
    zeros = OneShortZeros(short, guarded)
    m = make(code, rows)
    monkeypatch.setattr(nubrel, "numpy", zeros.module())
    raises_exact(IndexError, OOB, m.to_scipy, entry="pallum.nubrel.CSRMatrix%s.to_scipy" % code)
    assert zeros.calls == 3 and zeros.intact()


def refilled_text(rows, nnz, now_rows, now_nnz):
    return ("the matrix was refilled while to_scipy made its arrays: %d rows and %d entries asked for, "
            "the matrix holds %d and %d" % (rows, nnz, now_rows, now_nnz))


@pytest.mark.parametrize("call", [1, 2, 3])
@pytest.mark.parametrize("refill, outcome", [
    ([{0: 7}], RuntimeError),                              # fewer rows, fewer entries
    ([{0: 1, 2: 3}, {1: 5}, {4: 6}], IndexError),          # more rows, more entries
    ([{0: 9, 1: 9}, {2: 9}], None),                        # the same counts
    ([{0: 1}, {1: 5}], RuntimeError),                      # the same rows, fewer entries
    ([{0: 1, 2: 3, 4: 4}, {1: 5}], IndexError),            # the same rows, more entries
    ([{0: 1, 2: 3, 4: 4}], RuntimeError),                  # fewer rows, the same entries
    ([{0: 1}, {1: 5}, {2: 6}], IndexError),                # more rows, the same entries
])
def test_to_scipy_refilled_while_numpy_makes_its_arrays(code, monkeypatch, call, refill, outcome):
    # A numpy.zeros that refills the matrix at one of its three calls: a
    # refill to more rows or entries than the arrays hold would be written
    # past their ends (the bounds test's IndexError); one to fewer rows or
    # entries raises RuntimeError; one of the same sizes gives the new
    # record's arrays whole.
    m = make(code, [{0: 1, 2: 3}, {1: 5}])
    calls = []

    def zeros(n, dtype):
        calls.append(n)
        if len(calls) == call:
            m.fromVectors([vector_class(code)(sorted(r.items())) for r in refill])
        return np.zeros(n, dtype)

    monkeypatch.setattr(nubrel, "numpy", types.SimpleNamespace(zeros=zeros, int32=np.int32, float32=np.float32,
                                                             float64=np.float64))
    now_rows, now_nnz = len(refill), sum(map(len, refill))
    entry = "pallum.nubrel.CSRMatrix%s.to_scipy" % code
    if outcome is IndexError:
        raises_exact(IndexError, "Out of bounds on buffer access (axis 0)", m.to_scipy, entry=entry)
    elif outcome is RuntimeError:
        raises_exact(RuntimeError, refilled_text(2, 3, now_rows, now_nnz), m.to_scipy, entry=entry)
    else:
        data, indices, indptr = m.to_scipy()
        assert [data.tolist(), indices.tolist(), indptr.tolist()] == [[9, 9, 9], [0, 1, 2], [0, 2, 3]]


# One rule for the arrays that numpy makes while Python code may change what
# is to be written: where the arrays are shorter than what is now to be
# written, the bounds test's IndexError; where the counts changed otherwise
# (fewer rows or entries, a longer work array), RuntimeError.
# (operation, change made while numpy makes the first array, outcome):
# the matrix holds rows [{0: 1, 2: 3}, {1: 5}] and the vector 3 entries.
REFILL_RULE = [
    ("get_quantiles", "empty one shorter", IndexError),
    ("get_quantiles", "empty one longer", RuntimeError),
    ("get_quantiles", [{0: 1, 2: 3, 4: 4}, {1: 5}], IndexError),
    ("get_quantiles", [{0: 1}, {1: 5}], RuntimeError),
    ("matrix to_scipy", [{0: 1}, {1: 1}, {2: 1}], IndexError),      # a row more
    ("matrix to_scipy", [{0: 1, 2: 3, 4: 4}, {1: 5}], IndexError),  # an entry more
    ("matrix to_scipy", [{0: 1, 1: 1, 2: 1}], RuntimeError),        # a row fewer
    ("matrix to_scipy", [{0: 1}, {1: 5}], RuntimeError),            # an entry fewer
    ("vector to_scipy", [(0, 1), (1, 1), (2, 1), (3, 1)], IndexError),
    ("vector to_scipy", [(0, 1), (1, 1)], RuntimeError),
]


@pytest.mark.parametrize("operation, change, outcome", REFILL_RULE, ids=str)
def test_arrays_that_no_longer_fit_raise_the_bounds_error(code, monkeypatch, operation, change, outcome):
    m = make(code, [{0: 1, 2: 3}, {1: 5}])
    v = vector_class(code)([(1, 2), (3, 4), (5, 6)])
    calls = []

    def make_array(make_fn, n, dtype):
        calls.append(n)
        if len(calls) == 1 and isinstance(change, list):
            if operation == "vector to_scipy":
                v.__init__(change)
            else:
                m.fromVectors([vector_class(code)(sorted(r.items())) for r in change])
        if change == "empty one shorter":
            n -= 1
        elif change == "empty one longer":
            n += 1
        return make_fn(n, dtype)

    monkeypatch.setattr(nubrel, "numpy", types.SimpleNamespace(
        zeros=lambda n, dtype: make_array(np.zeros, n, dtype), empty=lambda n, dtype: make_array(np.empty, n, dtype),
        int32=np.int32, float32=np.float32, float64=np.float64))
    call = {"get_quantiles": lambda: m.get_quantiles([0.5]), "matrix to_scipy": m.to_scipy,
            "vector to_scipy": v.to_scipy}[operation]
    with pytest.raises(outcome) as info:
        call()
    if outcome is IndexError:
        assert str(info.value) == OOB
    else:
        assert "was refilled" in str(info.value)
    obj = v if operation == "vector to_scipy" else m
    assert last_tb_name(info.value) == "%s.%s" % (type(obj).__module__ + "." + type(obj).__name__,
                                                  operation.split()[-1])


# --- native slots 1 and 2 with dispatch on ------------------------------------

NATIVE_VALUE = {"I": ctypes.c_int, "F": ctypes.c_float, "D": ctypes.c_double}


def test_native_get_count_and_get_maxcol_dispatch(code, unraisables):
    value = NATIVE_VALUE[code]
    get_count = native_slot(matrix_class(code), 1, value, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_int)
    get_maxcol = native_slot(matrix_class(code), 2, ctypes.c_int, ctypes.c_int)
    seen = []

    class Sub(matrix_class(code)):
        def get_count(self, k, k2):
            seen.append((k, k2))
            return 7

        def get_maxcol(self):
            return 99

    m = Sub(make(code, [{3: 2}]))
    assert get_count(m, 0, 2 ** 32 - 1, 0) == 7 and seen == [(0, 2 ** 32 - 1)]
    assert get_count(m, 0, 3, 1) == 2  # dispatch off: the built-in body
    assert get_maxcol(m, 0) == 99 and get_maxcol(m, 1) == 3
    assert unraisables == []

    class Broken(matrix_class(code)):
        def get_count(self, k, k2):
            return "x"

    b = Broken(make(code, [{3: 2}]))
    assert get_count(b, 0, 3, 0) == 0
    assert unraisables.names() == ["pallum.nubrel.CSRMatrix%s.get_count" % code]


# --- bounds, exactly at the edge ----------------------------------------------------

CTYPE = {"I": ctypes.c_int, "F": ctypes.c_float, "D": ctypes.c_double}


def test_get_count_at_the_row_count_reads_nothing_beyond(code):
    # A record of 2 rows whose offsets array goes on: offsets[3] would make
    # a third row holding (7: 9).  Row 2 is past the end and gives 0.
    offsets = (ctypes.c_int * 4)(0, 1, 2, 3)
    columns = (ctypes.c_uint32 * 3)(0, 1, 7)
    values = (CTYPE[code] * 3)(1, 2, 9)
    record = RecordFields(num_rows=2, offsets=ctypes.addressof(offsets), columns=ctypes.addressof(columns),
                          values=ctypes.addressof(values))
    with borrowed_record(make(code, [{0: 1}]), record) as m:
        assert m.get_count(1, 1) == 2 and m.get_count(1, 7) == 0
        assert m.get_count(2, 7) == 0 and m.get_count(3, 7) == 0
        assert native_slot(matrix_class(code), 1, CTYPE[code], ctypes.c_uint32, ctypes.c_uint32, ctypes.c_int)(m, 2, 7, 1) == 0


@pytest.mark.parametrize("method, square", [("right_marginals", False), ("right_squared_marginals", True)])
@pytest.mark.parametrize("maxcol", [4, 5])
def test_column_sums_with_get_maxcol_override_at_the_bound(code, method, square, maxcol):
    class Sized(matrix_class(code)):
        def get_maxcol(self):
            return maxcol

    m = Sized([nubrel.__dict__["SparseVector" + code](sorted(r.items())) for r in [{0: 1, 5: 2}, {3: 4}]])
    if maxcol < 5:  # one short of the largest column
        raises_exact(IndexError, OOB, getattr(m, method), entry="pallum.nubrel.CSRMatrix%s.%s" % (code, method))
    else:
        f = (lambda x: x * x) if square else (lambda x: x)
        assert getattr(m, method)().tolist() == [f(1), 0, 0, f(4), 0, f(2)]


# The column sums fetch the sums of the entries a little ahead: the last
# fetch reads the last column, not the one past it.  Columns that end
# exactly at the end of a readable page, the next page unreadable (in a
# fresh process, which a read past the end ends).
_COLUMNS_TO_A_PAGE_END = textwrap.dedent("""
    import ctypes, json, mmap, sys
    sys.path.insert(0, sys.argv[2])
    from matrix_helpers import RecordFields, borrowed_record, make, zero_pages
    code, method, (offsets, columns, values) = sys.argv[1], sys.argv[3], json.loads(sys.argv[4])
    libc = ctypes.CDLL(None)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    value_type = {"I": ctypes.c_int, "F": ctypes.c_float, "D": ctypes.c_double}[code]
    offsets = (ctypes.c_int * len(offsets))(*offsets)
    values = (value_type * len(values))(*values)
    with zero_pages(2 * mmap.PAGESIZE, writable=True) as pages:
        assert libc.mprotect(pages + mmap.PAGESIZE, mmap.PAGESIZE, 0) == 0  # PROT_NONE
        at = pages + mmap.PAGESIZE - 4 * len(columns)
        (ctypes.c_uint32 * len(columns)).from_address(at)[:] = columns
        record = RecordFields(num_rows=len(offsets) - 1, offsets=ctypes.addressof(offsets), columns=at,
                              values=ctypes.addressof(values))
        with borrowed_record(make(code, [{0: 1}]), record) as m:
            print(json.dumps(getattr(m, method)().tolist()))
""")


@pytest.mark.parametrize("method, square", [("right_marginals", False), ("right_squared_marginals", True)])
@pytest.mark.parametrize("nnz", [16, 40])  # 16: the fewest that a fetch one too far reads past
def test_column_sums_read_no_column_past_the_last(code, method, square, nnz):
    rng = np.random.default_rng(nnz)
    offsets = [0, nnz // 2, nnz // 2, nnz]
    columns = [int(c) for lo, hi in zip(offsets, offsets[1:]) for c in np.sort(rng.choice(60, hi - lo, replace=False))]
    values = rng.integers(-9, 10, nnz).tolist()
    proc = subprocess.run([sys.executable, "-c", _COLUMNS_TO_A_PAGE_END, code, TESTS_DIR, method,
                           json.dumps([offsets, columns, values])], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    want = np.zeros(max(columns) + 1)
    np.add.at(want, columns, np.square(values) if square else values)
    assert json.loads(proc.stdout) == want.tolist()


@pytest.mark.parametrize("length", [5, 6])
def test_scale_columns_factors_at_the_bound(code, length):
    m = make(code, [{0: 1, 5: 2}, {3: 4}])
    factors = np.full(length, 3, dtype=MEMBERS[code])
    if length == 5:  # one short of the largest column: entries before it stay scaled
        raises_exact(IndexError, OOB, m.scale_columns, factors)
        assert rows_of(m) == [{0: 3, 5: 2}, {3: 4}]
    else:
        m.scale_columns(factors)
        assert rows_of(m) == [{0: 3, 5: 6}, {3: 12}]


def test_scale_rows_array_at_the_bound(code):
    m = make(code, [{0: 1}, {}, {0: 1}])
    raises_exact(IndexError, "index 2 is out of bounds for axis 0 with size 2", m.scale_rows,
                 np.full(2, 3, dtype=MEMBERS[code]))
    assert rows_of(m) == [{0: 3}, {}, {0: 1}]
    m.scale_rows(np.full(3, 2, dtype=MEMBERS[code]))
    assert rows_of(m) == [{0: 6}, {}, {0: 2}]


@pytest.mark.parametrize("method", ["left_marginals", "right_marginals", "to_scipy"])
def test_arrays_one_short_from_numpy_are_refused(code, monkeypatch, method):
    # numpy.zeros is looked up in the module at each call; here it returns
    # one element fewer than asked for.
    def zeros(n, dtype):
        return np.zeros(max(n - 1, 0), dtype)

    m = make(code, [{0: 1, 2: 3}, {1: 5}])
    monkeypatch.setattr(nubrel, "numpy", types.SimpleNamespace(zeros=zeros, int32=np.int32, float32=np.float32,
                                                             float64=np.float64))
    raises_exact(IndexError, OOB, getattr(m, method), entry="pallum.nubrel.CSRMatrix%s.%s" % (code, method))
