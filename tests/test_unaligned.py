"""Arrays at addresses that are not aligned for their elements: numpy
arguments over buffers at odd offsets and fields of packed structured arrays
(odd address and odd stride), arrays that overridable calls return, and
matrices read in place from binary files whose values (a "FLT8" file with
n + nnz odd) or whole arrays (a buffer that starts at an odd address) sit at
odd addresses.  Every result equals the one the aligned path gives; in the
sanitizer build an access that is not unaligned-safe stops the run."""
import ctypes
import io
import os
import pickle
import struct
import types

import numpy as np
import pytest
import scipy.sparse as sp

import pallum.learn as learn
import pallum.nubrel as nubrel
from helpers import fields, native_slot
from learn_helpers import Summed
from matrix_helpers import MEMBERS, file_bytes, make, matrix_class, rows_of, vector_class


@pytest.fixture(params=sorted(MEMBERS))
def code(request):
    return request.param


def odd_offset(a):
    """A writable copy of a one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    out = np.frombuffer(bytearray(a.nbytes + 1), a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert out.ctypes.data % a.dtype.alignment == 1
    return out


def packed_field(a):
    """A writable copy of a as the field of a packed structured array: each
    element one byte past the previous record's end (odd address, odd stride)."""
    s = np.zeros(a.shape, np.dtype([("pad", "u1"), ("x", a.dtype)]))
    s["x"] = a
    out = s["x"]
    assert out.strides[-1] == a.itemsize + 1 and out.ctypes.data % a.dtype.alignment == 1
    return out


LAYOUTS = {"odd_offset": odd_offset, "packed_field": packed_field}


@pytest.fixture(params=sorted(LAYOUTS))
def layout(request):
    return LAYOUTS[request.param]


def same(a, b):
    """Equal results, NaNs and the sign of zeros included (reprs compared)."""
    norm = lambda x: x.tolist() if isinstance(x, np.ndarray) else x  # noqa: E731
    assert repr(norm(a)) == repr(norm(b))


# --- array arguments of the sparse vectors ------------------------------------------------

ENTRIES = [(0, 3), (2, -1), (5, 2), (6, 7)]
C_TYPES = {"I": ctypes.c_int, "F": ctypes.c_float, "D": ctypes.c_double}


def test_vector_array_arguments(code, layout):
    cls, dt = vector_class(code), MEMBERS[code]
    v = cls(ENTRIES)
    a = np.arange(1, 9).astype(dt)
    u = layout(a)
    same(v.dotFull(u), v.dotFull(a))
    same(v.dotFull(u[:6]), v.dotFull(a[:6]))
    same(v.dotFull_check(u), v.dotFull_check(a))
    same(list(v.scale_array(u)), list(v.scale_array(a)))
    x = a.copy()
    y = layout(a)
    assert v.axpy(y, 2) is None and v.axpy(x, 2) is None
    same(y, x)
    w1, w2 = cls(), cls()
    w1.from_dense(a - 4)
    w2.from_dense(layout(a - 4))
    same(list(w2), list(w1))
    m = np.arange(8 * 3).reshape(8, 3).astype(dt)
    same(v.dotMatrix(layout(m)), v.dotMatrix(m))


def test_vector_native_slots_on_misaligned_arrays(code):
    cls, dt, ct = vector_class(code), MEMBERS[code], C_TYPES[code]
    v = cls(ENTRIES)
    a = np.arange(1, 9).astype(dt)
    u = odd_offset(a)
    dot_full = native_slot(cls, 2, ct, ctypes.c_void_p)
    dot_partial = native_slot(cls, 3, ct, ctypes.c_void_p, ctypes.c_int)
    axpy = native_slot(cls, 5, None, ctypes.c_void_p, ct)
    same(dot_full(v, u.ctypes.data), v.dotFull(a))
    same(dot_partial(v, u.ctypes.data, 2), v.dotFull(a[:3]))
    x = a.copy()
    v.axpy(x, 3)
    axpy(v, u.ctypes.data, 3)
    same(u, x)
    # The list's _dotFull reads its members and the dense values the same way.
    lst = getattr(nubrel, "SparseVectors" + code)()
    lst.add(v, 2)
    lst.add(cls([(1, 5)]), 1)
    list_dot = native_slot(type(lst), 2, ct, ctypes.c_void_p)
    u = odd_offset(a)
    same(list_dot(lst, u.ctypes.data), list_dot(lst, a.ctypes.data))


# --- array arguments of the matrices --------------------------------------------------------

MATRIX_ROWS = [{0: 2, 3: 5}, {}, {1: 4, 3: 1, 4: 6}]


@pytest.mark.parametrize("method, arg", [
    ("scale_columns", [1, 2, 3, 4, 5]),
    ("scale_rows", [2, 3, 4]),
])
def test_matrix_scalings(code, layout, method, arg):
    a = np.array(arg, MEMBERS[code])
    m1, m2 = make(code, MATRIX_ROWS), make(code, MATRIX_ROWS)
    assert getattr(m1, method)(a) is None and getattr(m2, method)(layout(a)) is None
    same(rows_of(m2), rows_of(m1))


@pytest.mark.parametrize("method", ["apply_threshold", "apply_scaling"])
def test_matrix_thresholds_applied(code, layout, method):
    thr = np.array([1, 3, 2, 4, 5], MEMBERS[code])
    m = make(code, MATRIX_ROWS)
    same(rows_of(getattr(m, method)(layout(thr))), rows_of(getattr(m, method)(thr)))


class OddMarginals:
    """Marginal methods that return their arrays at odd addresses."""

    def left_marginals(self):
        return odd_offset(super().left_marginals())

    def right_marginals(self):
        return odd_offset(super().right_marginals())


@pytest.mark.parametrize("transform", ["transform_mi", "transform_mi_discount", "transform_ll", "transform_l1"])
def test_transforms_read_overridden_marginals_at_odd_addresses(code, transform):
    rows = [{0: 2, 3: 5}, {1: 4, 3: 1}, {0: 1, 1: 2, 4: 6}]
    sub = type("Odd", (OddMarginals, matrix_class(code)), {})
    same(rows_of(getattr(make(code, rows), transform)()),
         rows_of(getattr(sub([vector_class(code)(sorted(r.items())) for r in rows]), transform)()))


class OddNumpy(types.ModuleType):
    """numpy, but zeros and empty give their arrays one byte off alignment."""

    def __init__(self):
        super().__init__("numpy")
        self.zeros = lambda n, dtype=float: odd_offset(np.zeros(n, dtype))
        self.empty = lambda n, dtype=float: odd_offset(np.zeros(n, dtype))

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.mark.parametrize("op", [
    lambda m: m.left_marginals(),
    lambda m: m.right_marginals(),
    lambda m: m.right_squared_marginals(),
    lambda m: m.to_scipy(),
    lambda m: m.get_quantiles([0.0, 0.5, 0.9]),
    lambda m: m.thresholds_norm(0.5),
    lambda m: outcome(lambda: m.thresholds_quantile(0.5)),
    lambda m: m[2].to_scipy(),
    lambda m: m[2].dotMatrix(np.ones((5, 2), m.left_marginals().dtype)),
], ids=["left", "right", "right_squared", "to_scipy", "get_quantiles", "thresholds_norm", "thresholds_quantile",
        "vector_to_scipy", "dotMatrix"])
def test_arrays_from_a_replaced_numpy(code, op, monkeypatch):
    expected = op(make(code, MATRIX_ROWS))
    monkeypatch.setattr(nubrel, "numpy", OddNumpy())
    same(op(make(code, MATRIX_ROWS)), expected)


@pytest.mark.parametrize("cls", ["VecI2", "VecV1"])
def test_count_arrays_from_a_replaced_numpy(cls, monkeypatch):
    def filled():
        v = getattr(nubrel, cls)()
        for i in (3, 1, 3, 0):
            v.add_count(*([i, i + 1][:int(cls[-1])]))
        return v
    expected = filled().get_type_counts(0)
    monkeypatch.setattr(nubrel, "numpy", OddNumpy())
    same(filled().get_type_counts(0), expected)


def test_count_vector_intake(layout):
    rows = np.array([[1, 2, 3], [0, 5, 1], [1, 2, 4], [7, 0, 2]], np.int64)
    a, b = nubrel.VecI2(), nubrel.VecI2()
    a.extend(rows)
    b.extend(layout(rows))
    same(list(b), list(a))


# --- the learners' weights --------------------------------------------------------------

@pytest.mark.parametrize("cls", [learn.AdaGrad, learn.AvgPer, learn.AvgMira])
def test_learner_on_misaligned_weights(cls, layout):
    rng = np.random.default_rng(5)
    base = rng.normal(size=20)
    plain, odd = cls(20), cls(20)
    plain.set_weights(base.copy())
    w = layout(base)
    odd.set_weights(w)
    for _ in range(4):
        v = nubrel.SparseVectorD(sorted(zip(rng.choice(20, 6, replace=False).tolist(), rng.normal(size=6))))
        same(odd.score(v, False), plain.score(v, False))
        if cls is learn.AvgMira:
            loss = 1.0 + abs(plain.score(v, False))
            plain.update(Summed(v), loss)
            odd.update(Summed(v), loss)
        else:
            plain.update([(1.0, v), (-0.5, v)])
            odd.update([(1.0, v), (-0.5, v)])
        same(odd.score(v), plain.score(v))
    same(np.asarray(odd.weights), np.asarray(plain.weights))
    same(w, np.asarray(plain.weights))  # the learner wrote into the caller's array


# --- matrices read in place at odd addresses ------------------------------------------------

def random_rows(code, n_rows, parity, seed=11):
    """Rows whose n + nnz has the given parity (a "FLT8" file's values then
    lie 4 bytes off an 8-byte boundary when it is odd)."""
    rng = np.random.default_rng(seed)
    while True:
        rows = []
        for _ in range(n_rows):
            cols = sorted(rng.choice(12, int(rng.integers(0, 7)), replace=False).tolist())
            vals = rng.integers(-3, 9, len(cols))
            rows.append({c: (int(x) if code == "I" else float(x) + (0.25 if code == "D" else 0.5) * (x % 2))
                         for c, x in zip(cols, vals)})
        if (n_rows + sum(map(len, rows))) % 2 == parity:
            return rows


# (member, parity of n + nnz, bytes before the file in the buffer)
BORROWED = {
    "D_odd": ("D", 1, 0),
    "D_even": ("D", 0, 0),
    "D_shifted": ("D", 1, 1),
    "F_shifted": ("F", 0, 1),
    "I_shifted": ("I", 1, 3),
}


@pytest.fixture(params=sorted(BORROWED))
def borrowed(request):
    """(matrix read in place from a writable bytearray, the same matrix
    owning aligned arrays, the bytearray, where the file starts in it)."""
    code, parity, shift = BORROWED[request.param]
    rows = random_rows(code, 9, parity)
    owned = make(code, rows)
    data = bytearray(b"\xee" * shift + file_bytes(owned))
    m = nubrel.csrFromBuffer(memoryview(data)[shift:])
    n, nnz = len(rows), owned.get_size()
    base = ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data)) + shift
    row = next(i for i, r in enumerate(rows) if r)
    first = sum(map(len, rows[:row]))
    # The arrays are the buffer's own, at the addresses the layout gives.
    assert fields(m[row]).idx_ptr == base + 16 + 4 * n + 4 * first
    assert fields(m[row]).vals_ptr == base + 16 + 4 * n + 4 * nnz + m.left_marginals().itemsize * first
    if request.param == "D_odd":
        assert fields(m[row]).vals_ptr % 8 == 4
    return m, owned, data, shift


MATRIX_OPS = {
    "rows": rows_of,
    "items": lambda m: list(m.item_iter()),
    "get_count": lambda m: [m.get_count(r, c) for r in range(len(m)) for c in range(13)],
    "get_maxcol": lambda m: (m.get_maxcol(), m.get_size(), len(m)),
    "left": lambda m: m.left_marginals(),
    "right": lambda m: m.right_marginals(),
    "right_squared": lambda m: m.right_squared_marginals(),
    "transform_mi": lambda m: rows_of(m.transform_mi()),
    "transform_mi_discount": lambda m: rows_of(m.transform_mi_discount()),
    "transform_ll": lambda m: outcome(lambda: rows_of(m.transform_ll())),
    "transform_l1": lambda m: outcome(lambda: rows_of(m.transform_l1())),
    "thresholds": lambda m: [m.thresholds_norm(0.7), outcome(lambda: m.thresholds_quantile(0.5)),
                             outcome(lambda: m.thresholds_nonzero(0.5))],
    "get_quantiles": lambda m: [m.get_quantiles([0.0, 0.3, 0.5, 0.99]), m.get_quantiles((q for q in [0.5]))],
    "apply": lambda m: [rows_of(m.apply_threshold(np.full(13, 2, m.left_marginals().dtype))),
                        rows_of(m.apply_scaling(np.full(13, 2, m.left_marginals().dtype)))],
    "transpose": lambda m: rows_of(m.transpose()),
    "add": lambda m: [rows_of(m + m), rows_of(m + make_like(m, [{1: 1, 20: 2}] * 12))],
    "lshift": lambda m: rows_of(m << 3),
    "to_scipy": lambda m: m.to_scipy(),
    "pickle": lambda m: rows_of(pickle.loads(pickle.dumps(m))),
    "write_binary": file_bytes,
    "from_row_views": lambda m: rows_of(type(m)(list(m))),
}


def outcome(fn):
    try:
        return fn()
    except (ArithmeticError, IndexError) as e:
        return (type(e).__name__, str(e))


def make_like(m, rows):
    code = type(m).__name__[-1]
    return make(code, rows)


@pytest.mark.parametrize("op", sorted(MATRIX_OPS))
def test_borrowed_matrix_operations(borrowed, op):
    m, owned, data, shift = borrowed
    same(MATRIX_OPS[op](m), MATRIX_OPS[op](owned))


def dense_of(m, shape):
    data, indices, indptr = m.to_scipy()
    return sp.csr_matrix((data, indices, indptr), shape=shape).toarray()


def test_borrowed_matrix_against_scipy(borrowed):
    m, owned, data, shift = borrowed
    shape = (len(m), m.get_maxcol() + 1)
    ref = sp.csr_matrix(dense_of(owned, shape))
    assert np.array_equal(dense_of(m, shape), ref.toarray())
    assert m.left_marginals().tolist() == np.asarray(ref.sum(axis=1)).ravel().tolist()
    assert m.right_marginals().tolist() == np.asarray(ref.sum(axis=0)).ravel().tolist()
    assert np.array_equal(dense_of(m.transpose(), shape[::-1]), ref.T.toarray())
    assert np.array_equal(dense_of(m + m, shape), (ref + ref).toarray())


def test_borrowed_matrix_print(borrowed, capfd):
    m, owned, data, shift = borrowed
    capfd.readouterr()
    m.print_csr()
    printed = capfd.readouterr().out
    owned.print_csr()
    assert printed == capfd.readouterr().out


class Sink:
    def __init__(self):
        self.parts = []

    def write(self, s):
        self.parts.append(s)


def vector_ops(v, w):
    """Everything a row view offers, against another row view w."""
    dt = np.dtype(MEMBERS[type(v).__name__[-1]])
    dense = np.arange(1, 14).astype(dt)
    sink = Sink()
    v.write_pairs(sink)
    x = dense.copy()
    v.axpy(x, 2)
    lst = getattr(nubrel, "SparseVectors" + type(v).__name__[-1])()
    lst.add(v, 2)
    lst.add(w, 1)
    return [list(v), repr(v), len(v), v[0], sink.parts, pickle.loads(pickle.dumps(v)), list(v.to_scipy()[0]),
            v.dotSelf(), v.dotSparse(w), v.sqdist(w), v.jaccard(w), v.cosine(w), v.min_sum(w), v.jsd_unnorm(w),
            v.skew_unnorm(w, 0.9), v.norm_l1(), v.norm_l2(), v.norm_lp(3.0), v.count_intersection(w),
            list(v.min_vals(w)), list(v + w), list(v - w), list(v | w), list(v << 2), list(v.scale_array(dense)),
            v.dotFull(dense), v.dotFull_check(dense), v.dotMatrix(np.ones((13, 2), dt)).tolist(), x.tolist(),
            list(lst.to_vec())]


def test_borrowed_row_views(borrowed, unraisables):
    m, owned, data, shift = borrowed
    rows = [r for r in range(len(m)) if len(owned[r])]
    for r, s in zip(rows, rows[1:] + rows[:1]):
        same(repr(vector_ops(m[r], m[s])), repr(vector_ops(owned[r], owned[s])))
        same(repr(vector_ops(m[r], owned[s])), repr(vector_ops(owned[r], m[s])))


def test_borrowed_row_views_in_learners(borrowed):
    m, owned, data, shift = borrowed
    if type(m) is not nubrel.CSRMatrixD:
        return  # the learners take SparseVectorD only
    rows = [r for r in range(len(m)) if len(owned[r])]
    for cls in (learn.AdaGrad, learn.AvgPer, learn.SgdMomentum):
        a, b = cls(13), cls(13)
        for r in rows:
            same(a.score(m[r]), b.score(owned[r]))
            a.update([(1.0, m[r]), (-0.5, m[rows[0]])])
            b.update([(1.0, owned[r]), (-0.5, owned[rows[0]])])
        same(list(a.weights), list(b.weights))


def test_borrowed_writers_change_the_buffer_in_place(borrowed):
    m, owned, data, shift = borrowed
    dt = m.left_marginals().dtype
    rows = [r for r in range(len(m)) if len(owned[r])]
    for x in (m, owned):
        x.scale_rows(np.arange(2, 2 + len(m)).astype(dt))
        x.scale_columns(np.arange(1, 14).astype(dt))
        v = x[rows[0]]
        v *= 3
        v = x[rows[1]]
        v <<= 1
        x <<= 2
    same(rows_of(m), rows_of(owned))
    # Columns and values were written where they lie: the buffer now holds
    # the file of the matrix the owned one became.
    assert bytes(data[shift:]) == file_bytes(owned)


def test_buffer_value_changes_are_seen(borrowed):
    m, owned, data, shift = borrowed
    code = type(m).__name__[-1]
    fmt = {"I": "<i", "F": "<f", "D": "<d"}[code]
    n, nnz = len(m), m.get_size()
    r = next(i for i in range(n) if len(owned[i]))
    first = sum(len(owned[i]) for i in range(r))
    col = owned[r][0][0]
    view = m[r]
    at = shift + 16 + 4 * n + 4 * nnz + struct.calcsize(fmt) * first
    struct.pack_into(fmt, data, at, 42)
    assert m.get_count(r, col) == 42 and view[0] == (col, 42)
    assert dict(rows_of(m)[r])[col] == 42 and m.left_marginals()[r] == sum(v for _, v in view)
