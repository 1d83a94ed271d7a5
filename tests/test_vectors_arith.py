"""Sparse vector arithmetic: +, -, |, min_vals, <<, *= and <<=, on owning
vectors and on row views."""
import ctypes
import math
import mmap
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import TESTS_DIR, check_raises, fields, last_tb_name, make_view, native_slot
from matrix_helpers import MatrixFields, rows_of

I, F, D = nubrel.SparseVectorI, nubrel.SparseVectorF, nubrel.SparseVectorD
CLASSES = [I, F, D]
DTYPE = {I: np.int32, F: np.float32, D: np.float64}
MATRIX = {I: nubrel.CSRMatrixI, F: nubrel.CSRMatrixF, D: nubrel.CSRMatrixD}


@pytest.fixture(params=CLASSES, ids=lambda c: c.__name__)
def cls(request):
    return request.param


def qual(cls, name):
    return f"pallum.nubrel.{cls.__name__}.{name}"


def entries(v):
    """(ids, values as an array of the member's dtype) of a vector."""
    pairs = list(v)
    return [i for i, _ in pairs], np.array([x for _, x in pairs], dtype=DTYPE[type(v)])


def same_entries(v, ids, values):
    got_ids, got_values = entries(v)
    want = np.array(values, dtype=DTYPE[type(v)])
    return got_ids == list(ids) and got_values.tobytes() == want.tobytes()  # bit for bit: NaN, -0.0


# The operators in the member's arithmetic (arrays wrap int32 silently):
# the value at a common id, and at an id found only on the right.
def _where(cond, a, b):
    return np.where(cond, a, b)


REFERENCE = {
    "+": (lambda x, y: x + y, lambda y: y),
    "-": (lambda x, y: x - y, lambda y: -y),
    "|": (lambda x, y: _where(x > y, x, y), lambda y: y),
    "min_vals": (lambda x, y: _where(x < y, x, y), None),  # common ids only
}


def apply(op, x, y):
    return x.min_vals(y) if op == "min_vals" else {"+": x + y, "-": x - y, "|": x | y}[op]


def reference(op, cls, x, y):
    both, right = REFERENCE[op]
    dt = DTYPE[cls]
    xd, yd = dict(x), dict(y)
    ids, values = [], []
    for k in sorted(set(xd) | set(yd)):
        a, b = np.array([xd.get(k, 0)], dt), np.array([yd.get(k, 0)], dt)
        if k in xd and k in yd:
            v = both(a, b)
        elif op == "min_vals":
            continue
        else:
            v = a if k in xd else right(b)
        ids.append(k)
        values.append(v[0])
    return ids, np.array(values, dtype=dt)


def random_pairs(rng, cls, n, universe):
    ids = np.sort(rng.choice(universe, size=n, replace=False))
    if cls is I:
        vals = rng.integers(-2**31, 2**31, size=n)  # wraps on every side
    else:
        vals = rng.choice([-2.5, 0.0, 1.0, 3.25, 1e30, -7.0], size=n) * rng.uniform(0.5, 2, size=n)
    return list(zip(ids.tolist(), vals.tolist()))


# --- the union operators and min_vals -----------------------------------------

@pytest.mark.parametrize("op", ["+", "-", "|", "min_vals"])
@pytest.mark.parametrize("seed", range(4))
def test_operators_match_reference(cls, op, seed):
    rng = np.random.default_rng(seed)
    n, m = [(0, 5), (7, 0), (40, 60), (300, 200)][seed]
    xp, yp = random_pairs(rng, cls, n, 500), random_pairs(rng, cls, m, 500)
    x, y = cls(xp), cls(yp)
    r = apply(op, x, y)
    ids, values = reference(op, cls, xp, yp)
    assert type(r) is cls and fields(r).owner == id(None)
    assert same_entries(r, ids, values)
    assert list(x) == list(cls(xp))  # operands unchanged
    assert list(y) == list(cls(yp))


def walk(op, x, y):
    """The union merge as a plain walk over the ids in their given order:
    the smaller id first, equal ids together, then the rest of each side."""
    both, right = REFERENCE[op]
    a = b = 0
    out = []
    while a < len(x) and b < len(y):
        (ix, vx), (iy, vy) = x[a], y[b]
        if ix < iy:
            out.append((ix, vx))
            a += 1
        elif iy < ix:
            out.append((iy, right(np.array([vy]))[0].item()))
            b += 1
        else:
            out.append((ix, both(np.array([vx]), np.array([vy]))[0].item()))
            a += 1
            b += 1
    out += x[a:] + [(i, right(np.array([v]))[0].item()) for i, v in y[b:]]
    return out


@pytest.mark.parametrize("op", ["+", "-", "|"])
def test_unordered_operands_follow_the_walk(op):
    rng = np.random.default_rng(11)
    for _ in range(20):
        x = [(int(i), float(v)) for i, v in zip(rng.integers(0, 8, 6), rng.integers(-3, 4, 6))]
        y = [(int(i), float(v)) for i, v in zip(rng.integers(0, 8, 5), rng.integers(-3, 4, 5))]
        assert list(apply(op, D(x), D(y))) == walk(op, x, y)


@pytest.mark.parametrize("op, want", [
    ("+", [(1, 1.0), (3, 7.0), (7, 1.0)]),
    ("-", [(1, 1.0), (3, -3.0), (7, -1.0)]),
    ("|", [(1, 1.0), (3, 5.0), (7, 1.0)]),
    ("min_vals", [(3, 2.0)]),
])
def test_small_example(op, want):
    x, y = D([(1, 1.0), (3, 2.0)]), D([(3, 5.0), (7, 1.0)])
    assert list(apply(op, x, y)) == want


def test_zero_sums_and_stored_zeros_stay(cls):
    x = cls([(1, 3), (4, 0), (9, -2)])
    neg = cls([(1, -3), (9, 2)])
    assert list(x + neg) == [(1, 0), (4, 0), (9, 0)]
    assert len(x - x) == 3


def test_empty_operands(cls):
    x = cls([(2, 5), (6, -1)])
    for empty in (cls(), cls([]), MATRIX[cls]([cls([])])[0]):
        r = x + empty
        assert list(r) == list(x) and r is not x and fields(r).owner == id(None)
        assert list(empty - x) == [(2, -5), (6, 1)]
        assert len(x.min_vals(empty)) == 0 and len(empty.min_vals(x)) == 0
        assert list(empty | empty) == []
    assert len(MATRIX[cls]([cls([])])[0]) == 0  # the shared empty vector stays empty


@pytest.mark.parametrize("op, a, b, want", [
    ("+", 2**31 - 1, 1, -2**31),
    ("-", -2**31, 1, 2**31 - 1),
    ("-", 0, -2**31, -2**31),    # only on the right: negation wraps too
])
def test_int_arithmetic_wraps(op, a, b, want):
    x = I([(0, a)]) if op == "+" or a else I()
    y = I([(0, b)])
    assert list(apply(op, x, y)) == [(0, want)]


@pytest.mark.parametrize("klass", [F, D])
@pytest.mark.parametrize("xv, yv", [(math.nan, 1.0), (1.0, math.nan), (2.0, 2.0), (-0.0, 0.0), (0.0, -0.0)])
def test_ties_and_nan_take_right_value(klass, xv, yv):
    x, y = klass([(5, xv)]), klass([(5, yv)])
    assert same_entries(x | y, [5], [yv])
    assert same_entries(x.min_vals(y), [5], [yv])


def test_float_results_rounded_to_float32():
    x, y = F([(0, 0.1)]), F([(0, 0.2)])
    assert (x + y)[0][1] == float(np.float32(0.1) + np.float32(0.2))


def test_subtraction_negates_zero_on_the_right():
    assert same_entries(D() - D([(3, 0.0)]), [3], [-0.0])


def test_subclass_operands_give_base_class_results(cls):
    class Sub(cls):
        pass

    x, y = Sub([(1, 2), (3, 4)]), Sub([(3, 1)])
    for r in (x + y, x - y, x | y, x.min_vals(y), x << 1):
        assert type(r) is cls and fields(r).owner == id(None)
    r = x + y
    r *= 3
    r <<= 1
    assert list(x) == [(1, 2), (3, 4)] and list(y) == [(3, 1)]


@pytest.mark.parametrize("op, name", [("+", "__add__"), ("-", "__sub__"), ("|", "__or__")])
def test_operand_type_errors(op, name):
    x = D([(1, 1.0)])
    fn = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "|": lambda a, b: a | b}[op]
    msg = "Argument '%s' has incorrect type (expected pallum.nubrel.SparseVectorD, got %s)"
    e = check_raises(TypeError, msg % ("other", "pallum.nubrel.SparseVectorF"), fn, x, F([(1, 1.0)]))
    assert last_tb_name(e) == qual(D, name)
    check_raises(TypeError, msg % ("other", "NoneType"), fn, x, None)
    check_raises(TypeError, msg % ("self", "int"), fn, 3, x)      # 3 + x reaches the vector's slot
    check_raises(TypeError, msg % ("self", "NoneType"), fn, None, x)


def test_min_vals_checks_other_only():
    x = D([(1, 1.0)])
    e = check_raises(TypeError, "Argument 'other' has incorrect type (expected pallum.nubrel.SparseVectorD, got "
                     "NoneType)", x.min_vals, None)
    assert last_tb_name(e) == qual(D, "min_vals")
    check_raises(TypeError, "min_vals() takes exactly 1 positional argument (0 given)", x.min_vals)


def test_no_other_number_operations():
    x = D([(1, 1.0)])
    for fn in (lambda: x * 2, lambda: 2 * x, lambda: x / 2, lambda: -x, lambda: x >> 1, lambda: x & x):
        with pytest.raises(TypeError, match="unsupported operand|bad operand"):
            fn()


# x claims 2^32 - 1 entries over untouched zero pages whose first id is
# given; y's single id 0 comes first (first id 1) or meets x's (first id 0),
# so the walks end after one step (reading no value) with a total of 2^32
# or exactly 2^32 - 1 entries.  x is a view, whose ids the sums copy before
# their filling pass: a result too long is refused before that copy
# (16 GiB), so the sums run with the address space capped at what is in use
# plus 1 GiB (not under the sanitizers, whose shadow memory the cap would
# break), and a result of 2^32 - 1 entries, which a vector can hold, gets as
# far as that copy and runs out of memory there.  The subprocess prints,
# per sum, the exception's type, text and innermost traceback entry, then
# the length of min_vals.
UNIONS_OF_A_HUGE_VIEW = """
import ctypes, os, sys
sys.path.insert(0, sys.argv[1])
import pallum.nubrel as nubrel
from helpers import cap_address_space, fields, last_tb_name, make_view
from matrix_helpers import zero_pages

D = nubrel.SparseVectorD
n = 2**32 - 1
with zero_pages(4 * n, writable=True) as ids:
    ctypes.c_uint32.from_address(ids).value = int(sys.argv[2])
    holder = D([(1, 1.0)])
    x = make_view(holder, holder, D)
    fx = fields(x)
    fx.idx_ptr, fx.my_len = ids, n
    y = D([(0, 1.0)])
    if not os.environ.get("PALLUM_SANITIZE"):
        cap_address_space(1 << 30)
    try:
        for fn in (lambda: x + y, lambda: y - x, lambda: x | y):
            try:
                fn()
                print("no error")
            except BaseException as e:
                print(repr((type(e).__name__, str(e), last_tb_name(e))))
        print(len(x.min_vals(y)))
    finally:
        fx.idx_ptr, fx.my_len = fields(holder).idx_ptr, 1
"""


def unions_of_a_huge_view(first_id):
    proc = subprocess.run([sys.executable, "-c", UNIONS_OF_A_HUGE_VIEW, TESTS_DIR, str(first_id)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_union_of_more_than_2_32_minus_1_entries_is_refused():
    text = "the result would hold more than 4294967295 entries"
    assert unions_of_a_huge_view(1) == [repr(("OverflowError", text, qual(D, name)))
                                        for name in ("__add__", "__sub__", "__or__")] + ["0"]


# Without the cap the copy would take 16 GiB: not run under the sanitizers.
@pytest.mark.skipif(bool(os.environ.get("PALLUM_SANITIZE")), reason="needs the address-space cap")
def test_union_of_exactly_2_32_minus_1_entries_is_not_refused():
    assert unions_of_a_huge_view(0) == [repr(("MemoryError", "std::bad_alloc", qual(D, name)))
                                        for name in ("__add__", "__sub__", "__or__")] + ["1"]


# Sums with a view whose ids another process flips while the sums run: the
# passes of a sum read the view's ids once, so every result is the union of
# y with one reading of them.  Position k of the view holds 2k or 2k + 1 (the
# writer flips all of them between the two) and y holds every 2k + 1, so a
# result holds every odd id once, the even ids of the positions read as
# even, and at 2k + 1 y's value alone where 2k is present, both values
# combined where it is not.  A count and a fill that read different ids
# would leave slots unwritten or lose y's last ids.  The loop runs until
# enough sums have seen the writer finish a flip while they ran, however
# busy the machine; writer and reader run on separate processors where
# there are two.
FLIPPED_SUMS = 100
SUMS_UNDER_FLIPS = [  # (the sum, its value at 2k (view only), at 2k + 1 with y only, with both)
    (lambda x, y: x + y, 2.0, 1.0, 3.0),
    (lambda x, y: y - x, -2.0, 1.0, -1.0),
    (lambda x, y: x | y, 2.0, 1.0, 2.0),
]


def check_sum_of_flipped_ids(r, n, only_x, only_y, both):
    data, indices, _ = r.to_scipy()
    ids = indices.view(np.uint32).astype(np.int64)
    assert np.all(np.diff(ids) > 0) and np.all(ids < 2 * n)
    odd = ids % 2 == 1
    assert np.array_equal(ids[odd], np.arange(1, 2 * n, 2))
    even_present = np.zeros(n, bool)
    even_present[ids[~odd] // 2] = True
    want = np.where(odd, np.where(even_present[ids // 2], only_y, both), only_x)
    assert np.array_equal(data, want)


def test_sums_with_a_view_whose_ids_another_process_flips():
    n = 1 << 14
    shared = mmap.mmap(-1, 4 * n + 16)
    ids = np.frombuffer(shared, np.uint32, count=n)
    control = np.frombuffer(shared, np.uint64, count=2, offset=4 * n)
    flips, stop = control[:1], control[1:]  # views into the shared map
    even, odd = np.arange(0, 2 * n, 2, dtype=np.uint32), np.arange(1, 2 * n, 2, dtype=np.uint32)
    ids[:] = even
    holder = D([(k, 2.0) for k in range(n)])
    x = make_view(holder, holder, D)
    fields(x).idx_ptr = ids.ctypes.data
    y = D([(2 * k + 1, 1.0) for k in range(n)])
    cpus = sorted(os.sched_getaffinity(0))
    reader = os.getpid()
    child = os.fork()
    if child == 0:  # the writer: flips until told to stop or the reader is gone, then leaves at once
        try:
            if len(cpus) > 1:
                os.sched_setaffinity(0, {cpus[1]})
            end = time.monotonic() + 300
            while not stop[0] and os.getppid() == reader and time.monotonic() < end:
                ids[:] = odd
                flips[0] += 1
                ids[:] = even
                flips[0] += 1
        finally:
            os._exit(0)
    flipped, deadline = 0, time.monotonic() + 240
    try:
        if len(cpus) > 1:
            os.sched_setaffinity(0, {cpus[0]})
        while flipped < FLIPPED_SUMS:
            assert time.monotonic() < deadline, f"only {flipped} sums saw a flip"
            for op, only_x, only_y, both in SUMS_UNDER_FLIPS:
                before = flips[0]
                r = op(x, y)
                flipped += int(flips[0] != before)
                check_sum_of_flipped_ids(r, n, only_x, only_y, both)
    finally:
        os.sched_setaffinity(0, cpus)
        stop[0] = 1
        os.waitpid(child, 0)
        fields(x).idx_ptr = fields(holder).idx_ptr


# --- min_vals as native slot 12, with override dispatch -----------------------

def min_vals_slot(cls):
    return native_slot(cls, 12, ctypes.py_object, ctypes.py_object, ctypes.c_int)


def test_min_vals_slot_runs_body_and_honours_overrides(cls):
    slot = min_vals_slot(cls)
    x, y = cls([(1, 5), (2, 3)]), cls([(2, 4)])
    assert list(slot(x, y, 0)) == [(2, 3)] and list(slot(x, y, 1)) == [(2, 3)]

    class Over(cls):
        def min_vals(self, other):
            return self.result

    o = Over([(2, 1)])
    o.result = None
    assert slot(o, y, 0) is None
    o.result = cls([(9, 9)])
    assert slot(o, y, 0) is o.result
    assert list(slot(o, y, 1)) == [(2, 1)]          # dispatch off: the built-in body
    assert list(cls.min_vals(o, y)) == [(2, 1)]
    o.result = 7
    e = check_raises(TypeError, f"Cannot convert int to pallum.nubrel.{cls.__name__}", slot, o, y, 0)
    assert last_tb_name(e) == qual(cls, "min_vals")

    class Silent(cls):
        __slots__ = ()

        def min_vals(self, other):
            return 7

    assert list(slot(Silent([(2, 1)]), y, 0)) == [(2, 1)]  # no instance dict: no lookup


# --- the shifted copy ----------------------------------------------------------

@pytest.mark.parametrize("n, ids, want", [
    (2, [0, 5], [2, 7]),
    (-1, [0, 5], [4294967295, 4]),
    (2.9, [1], [3]),                    # a float is truncated toward zero
    (-2**31, [2**31], [0]),
    (2**31 - 1, [2**32 - 1], [2**31 - 2]),
    (True, [4], [5]),
])
def test_left_shift(cls, n, ids, want):
    x = cls([(i, k + 1) for k, i in enumerate(ids)])
    r = x << n
    assert type(r) is cls and fields(r).owner == id(None)
    assert list(r) == [(w, k + 1) for k, w in enumerate(want)]
    assert [i for i, _ in x] == ids


def test_left_shift_errors(cls):
    x = cls([(0, 1)])
    e = check_raises(OverflowError, "value too large to convert to int", lambda: x << 2**31)
    assert last_tb_name(e) == qual(cls, "__lshift__")
    check_raises(OverflowError, "value too large to convert to int", lambda: x << -2**31 - 1)
    check_raises(TypeError, "an integer is required", lambda: x << "1")
    check_raises(TypeError, "an integer is required", lambda: x << None)
    # 3 << x reaches the vector's slot with the vector as the amount
    check_raises(TypeError, "an integer is required", lambda: 3 << x)

    class Convertible(cls):
        def __int__(self):
            return 2

    # 3 << v with a vector that converts: the amount passes, then the left
    # operand is tested
    msg = f"Argument 'self' has incorrect type (expected pallum.nubrel.{cls.__name__}, got int)"
    check_raises(TypeError, msg, lambda: 3 << Convertible())


def test_shift_of_empty_vectors(cls):
    assert list(cls() << 5) == [] and list(cls([]) << 5) == []


# --- in place ------------------------------------------------------------------

@pytest.mark.parametrize("klass, values, s, want", [
    (D, [1.0, -3.0], 0.5, [0.5, -1.5]),
    (D, [1.0], True, [1.0]),
    (F, [0.1, 3.0], 0.1, [np.float32(0.1) * np.float32(0.1), np.float32(3.0) * np.float32(0.1)]),
    (I, [3, -5], 2.7, [6, -10]),                    # the factor is converted to int: 2
    (I, [2**30, 3], 4, [0, 12]),                    # wraps
])
def test_imul(klass, values, s, want):
    x = klass(list(enumerate(values)))
    y = x
    y *= s
    assert y is x
    assert same_entries(x, range(len(values)), want)


def test_imul_conversion_errors_leave_vector_unchanged(cls):
    x = cls([(1, 2), (5, 3)])
    y = x

    def imul(s):
        nonlocal y
        y *= s

    if cls is I:
        e = check_raises(OverflowError, "value too large to convert to int", imul, 2**31)
        check_raises(TypeError, "an integer is required", imul, "2")
    else:
        e = check_raises(TypeError, None, imul, "2")
    assert last_tb_name(e) == qual(cls, "__imul__")
    assert list(x) == [(1, 2), (5, 3)] and y is x


def test_ilshift(cls):
    x = cls([(0, 1), (7, 2)])
    y = x
    y <<= 3
    assert y is x and list(x) == [(3, 1), (10, 2)]
    y <<= -4
    assert [i for i, _ in x] == [4294967295, 6]

    def ishift(n):
        nonlocal y
        y <<= n

    e = check_raises(OverflowError, "value too large to convert to int", ishift, 2**31)
    assert last_tb_name(e) == qual(cls, "__ilshift__")
    check_raises(TypeError, "an integer is required", ishift, 1j)
    assert [i for i, _ in x] == [4294967295, 6]


def test_in_place_on_empty_vectors_changes_nothing(cls):
    shared = MATRIX[cls]([cls([])])[0]
    for v in (cls(), cls([]), shared):
        w = v
        w *= 3
        w <<= 2
        assert w is v and len(v) == 0
    assert len(MATRIX[cls]([cls([])])[0]) == 0


# --- through row views -----------------------------------------------------------

def matrix(cls):
    return MATRIX[cls]([cls([(0, 1), (2, 3)]), cls([(1, 5)])])


def test_in_place_through_row_views_changes_the_matrix(cls):
    m = matrix(cls)
    row = m[0]
    other_view = m[0]
    row *= 2
    assert rows_of(m) == [{0: 2, 2: 6}, {1: 5}]
    assert list(other_view) == [(0, 2), (2, 6)]
    row <<= 1
    assert rows_of(m) == [{1: 2, 3: 6}, {1: 5}]
    with pytest.raises(TypeError):   # the row changes, then the item assignment fails
        m[1] *= 3
    assert rows_of(m) == [{1: 2, 3: 6}, {1: 15}]


def test_shift_through_a_row_view_resets_the_matrix_largest_column(cls):
    """The matrix caches its largest column; a row view's in-place shift
    moves that row's columns, and what reads the largest column afterwards
    sees the matrix as it now is."""
    m = MATRIX[cls]([cls([(0, 1), (1, 3)]), cls([(0, 5)])])
    assert m.get_maxcol() == 1
    row = m[1]
    row <<= 2
    assert rows_of(m) == [{0: 1, 1: 3}, {2: 5}]
    assert m.get_maxcol() == 2
    np.testing.assert_array_equal(m.right_marginals(), [1, 3, 5])
    np.testing.assert_array_equal(m.right_squared_marginals(), [1, 9, 25])
    np.testing.assert_array_equal(m.thresholds_nonzero(0.5), [1, 3, 5])
    assert m.transform_l1().get_size() == 3
    row <<= -2
    assert m.get_maxcol() == 1 and len(m.right_marginals()) == 2


def test_non_in_place_operations_on_views_copy(cls):
    m = matrix(cls)
    row = m[0]
    row += cls([(0, 1)])              # rebinds row to a new vector
    assert fields(row).owner == id(None) and list(row) == [(0, 2), (2, 3)]
    shifted = m[0] << 4
    assert fields(shifted).owner == id(None)
    assert rows_of(m) == [{0: 1, 2: 3}, {1: 5}]


def test_in_place_writes_refused_on_read_only_matrix_memory(cls):
    m = matrix(cls)
    row = m[0]
    empty = MATRIX[cls]([cls([])])
    MatrixFields.from_address(id(m)).readonly = 1
    MatrixFields.from_address(id(empty)).readonly = 1
    text = "the matrix's arrays are read-only"
    y = row

    def imul():
        nonlocal y
        y *= 2

    def ishift():
        nonlocal y
        y <<= 2

    e = check_raises(ValueError, text, imul)
    assert last_tb_name(e) == qual(cls, "__imul__")
    e = check_raises(ValueError, text, ishift)
    assert last_tb_name(e) == qual(cls, "__ilshift__")
    assert y is row and rows_of(m) == [{0: 1, 2: 3}, {1: 5}]
    # reading and copying stay allowed; an empty row has nothing to write
    assert list((row << 1) + row) == [(0, 1), (1, 1), (2, 3), (3, 3)]
    e_row = empty[0]
    e_row *= 2
    e_row <<= 1
    assert len(e_row) == 0
    MatrixFields.from_address(id(m)).readonly = 0
    y *= 2
    assert rows_of(m) == [{0: 2, 2: 6}, {1: 5}]


def test_in_place_on_views_of_other_owners(cls):
    base = cls([(1, 2)])
    owner = bytearray(b"x")
    v = make_view(base, owner, cls)
    v *= 3
    v <<= 1
    assert list(base) == [(2, 6)]
