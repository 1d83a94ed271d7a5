"""Sparse vector object: creation, __init__, from_dense, length, items, repr,
views, garbage collection and the shared empty vectors."""
import gc
import mmap
import os
import signal
import sys
import time
import ctypes

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import check_raises, check_refcounts, fields, last_tb_name, make_view, native_slot, run_python

CLASSES = [nubrel.SparseVectorI, nubrel.SparseVectorF, nubrel.SparseVectorD]
DTYPES = {nubrel.SparseVectorI: np.int32, nubrel.SparseVectorF: np.float32, nubrel.SparseVectorD: np.float64}
BUFNAMES = {nubrel.SparseVectorI: "int", nubrel.SparseVectorF: "float", nubrel.SparseVectorD: "double"}


def qual(cls, name):
    return f"pallum.nubrel.{cls.__name__}.{name}"


@pytest.fixture(params=CLASSES, ids=lambda c: c.__name__)
def cls(request):
    return request.param


# --- creation and the three array states ------------------------------------

@pytest.mark.parametrize("make, arrays", [
    (lambda c: c(), False), (lambda c: c(None), False), (lambda c: c(pairs=None), False),
    (lambda c: c([]), True), (lambda c: c(()), True)])
def test_empty_forms(cls, make, arrays):
    v = make(cls)
    assert len(v) == 0 and not v
    assert repr(v) == f"{cls.__name__}([])"
    assert list(v) == []
    check_raises(IndexError, "", lambda: v[0])
    f = fields(v)
    assert (f.idx_ptr is not None, f.vals_ptr is not None) == (arrays, arrays)
    assert f.owner == id(None)


def test_fields_are_not_attributes(cls):
    v = cls([(1, 2)])
    for name in ["my_len", "owner", "vals_ptr", "idx_ptr"]:
        with pytest.raises(AttributeError):
            getattr(v, name)


def test_pairs_kept_in_given_order():
    v = nubrel.SparseVectorD([(3, 1.5), (1, 2)])
    assert len(v) == 2 and v
    assert v[0] == (3, 1.5) and v[1] == (1, 2.0)
    assert type(v[1][1]) is float
    assert list(nubrel.SparseVectorD([(2, 0.0), (2, 1.0)])) == [(2, 0.0), (2, 1.0)]


@pytest.mark.parametrize("klass, value, stored", [
    (nubrel.SparseVectorI, 2.7, 2), (nubrel.SparseVectorI, -2.7, -2), (nubrel.SparseVectorI, 2**31 - 1, 2**31 - 1),
    (nubrel.SparseVectorF, 0.1, float(np.float32(0.1))), (nubrel.SparseVectorF, 1e40, float("inf")),
    (nubrel.SparseVectorD, 0.1, 0.1), (nubrel.SparseVectorD, 3, 3.0)])
def test_value_conversion(klass, value, stored):
    (idx, got), = list(klass([(7, value)]))
    assert idx == 7 and got == stored and type(got) is type(stored)


def test_pairs_any_sequence_of_iterables(cls):
    class Pair:
        def __init__(self, a, b): self.a, self.b = a, b
        def __iter__(self): return iter((self.a, self.b))

    v = cls(np.array([[1, 2], [4, 5]]))
    assert list(v) == [(1, 2), (4, 5)]
    assert list(cls([Pair(3, 4), [5, 6]])) == [(3, 4), (5, 6)]
    assert list(cls(pairs=[(0, 1)])) == [(0, 1)]
    assert list(cls([(2.9, 1)])) == [(2, 1)]
    assert list(cls([(4294967295, 1)]))[0][0] == 4294967295


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (([(1, 2, 3)],), {}, ValueError, "too many values to unpack (expected 2)"),
    (([(1,)],), {}, ValueError, "need more than 1 value to unpack"),
    (([()],), {}, ValueError, "need more than 0 values to unpack"),
    (([range(1, 2)],), {}, ValueError, "need more than 1 value to unpack"),
    (([(-1, 2)],), {}, OverflowError, "can't convert negative value to coordinate_t"),
    (([(2**32, 2)],), {}, OverflowError, "value too large to convert to coordinate_t"),
    (([("a", 2)],), {}, TypeError, "an integer is required"),
    (([5],), {}, TypeError, "'int' object is not iterable"),
    ((5,), {}, TypeError, "object of type 'int' has no len()"),
    (([], 1), {}, TypeError, "__init__() takes at most 1 positional argument (2 given)"),
    ((), {"pair": []}, TypeError, "__init__() got an unexpected keyword argument 'pair'"),
    (([],), {"pairs": []}, TypeError, "__init__() got multiple values for keyword argument 'pairs'"),
])
def test_init_errors(cls, args, kwargs, exc, text):
    e = check_raises(exc, text, cls, *args, **kwargs)
    assert last_tb_name(e) == qual(cls, "__init__")


@pytest.mark.parametrize("klass, value, exc, text", [
    (nubrel.SparseVectorI, 2**31, OverflowError, "value too large to convert to int"),
    (nubrel.SparseVectorI, "x", TypeError, "an integer is required"),
    (nubrel.SparseVectorD, "x", TypeError, "must be real number, not str"),
])
def test_init_value_errors(klass, value, exc, text):
    check_raises(exc, text, klass, [(1, value)])


def test_init_refuses_length_beyond_32_bits(cls):
    class Huge:
        def __len__(self): return 2**32
        def __getitem__(self, i): return (i, 1)

    e = check_raises(OverflowError, "too many pairs for a sparse vector (at most 4294967295)", cls, Huge())
    assert last_tb_name(e) == qual(cls, "__init__")


def test_reinit_replaces_entries_and_failure_keeps_old(cls):
    v = cls([(1, 1), (2, 2)])
    v.__init__([(5, 3)])
    assert list(v) == [(5, 3)]
    v.__init__(None)
    assert list(v) == [(5, 3)]
    with pytest.raises(ValueError):
        v.__init__([(6, 1), (7,)])
    assert list(v) == [(5, 3)]


def test_reinit_from_item_fetch_never_exposes_unwritten_entries():
    seen = []
    v = nubrel.SparseVectorD([(9, 9.0)])

    class Spy:
        def __len__(self): return 3
        def __getitem__(self, i):
            seen.append(list(v))
            return (i, float(i))

    v.__init__(Spy())
    assert seen == [[(9, 9.0)]] * 3
    assert list(v) == [(0, 0.0), (1, 1.0), (2, 2.0)]


# --- item access, iteration, repr --------------------------------------------

def test_item_access(cls):
    v = cls([(1, 5), (4, 7), (9, 11)])
    assert v[-1] == (9, 11) and v[-3] == (1, 5) and v[1.9] == (4, 7)
    for bad in [3, -4, 2**31 - 1, -2**31]:
        e = check_raises(IndexError, "", lambda: v[bad])
        assert last_tb_name(e) == qual(cls, "__getitem__")
    check_raises(OverflowError, "value too large to convert to int", lambda: v[2**31])
    e = check_raises(TypeError, "an integer is required", lambda: v["a"])
    assert last_tb_name(e) == qual(cls, "__getitem__")
    assert list(v) == [(1, 5), (4, 7), (9, 11)]
    assert [v[i] for i in range(len(v))] == list(iter(v))


@pytest.mark.parametrize("klass, pairs, text", [
    (nubrel.SparseVectorD, [(1, 0.5), (4, 2.0)], "SparseVectorD([(1,0.5),(4,2)])"),
    (nubrel.SparseVectorI, [(1, 5), (4, -2)], "SparseVectorI([(1,5),(4,-2)])"),
    (nubrel.SparseVectorD, [(0, 2.5e7)], "SparseVectorD([(0,2.5e+07)])"),
    (nubrel.SparseVectorD, [(4294967295, 1 / 3)], "SparseVectorD([(4294967295,0.33333)])"),
    (nubrel.SparseVectorF, [(2, 0.1), (3, float("-inf")), (4, float("nan")), (5, -0.0)],
     "SparseVectorF([(2,0.1),(3,-inf),(4,nan),(5,-0)])"),
])
def test_repr(klass, pairs, text):
    assert repr(klass(pairs)) == text
    # the item text is the interpreter's %-formatting
    fmt = "(%d,%s)" if klass is nubrel.SparseVectorI else "(%d,%.5g)"
    items = ",".join(fmt % p for p in klass(pairs))
    assert text == f"{klass.__name__}([{items}])"


def test_subclass_shows_base_name(cls):
    class Sub(cls):
        pass
    assert repr(Sub([(1, 2)])).startswith(cls.__name__ + "([")


# --- from_dense ---------------------------------------------------------------

@pytest.fixture
def dense_cases():
    return [np.array([0, 1.5, 0, -2]), np.array([0.0, 0.0]), np.array([]), np.array([3, 0, 0, 0, 0, 7.0])]


def test_from_dense_matches_numpy(cls, dense_cases):
    for arr in dense_cases:
        a = arr.astype(DTYPES[cls])
        v = cls()
        n = v.from_dense(a)
        nz = np.flatnonzero(a)
        assert n == len(nz) == len(v)
        assert [i for i, _ in v] == list(nz)
        assert [x for _, x in v] == [a[i].item() for i in nz]
        if n == 0:
            assert fields(v).idx_ptr is not None  # zero-length arrays


def test_from_dense_strided_and_special_values(cls):
    base = np.arange(12).astype(DTYPES[cls]) % 3
    v = cls()
    v.from_dense(base[::2])
    assert [i for i, _ in v] == list(np.flatnonzero(base[::2]))
    w = cls()
    w.from_dense(base[::-1])
    assert [i for i, _ in w] == list(np.flatnonzero(base[::-1]))
    if cls is not nubrel.SparseVectorI:
        f = cls()
        assert f.from_dense(np.array([np.nan, -0.0, 0.0, 1], dtype=DTYPES[cls])) == 2
        assert [i for i, _ in f] == [0, 3]


def test_from_dense_none_and_empty(cls):
    v = cls()
    assert v.from_dense(None) == 0 and len(v) == 0
    assert fields(v).idx_ptr is not None
    u = cls([])
    assert u.from_dense(np.array([0, 4], dtype=DTYPES[cls])) == 1 and list(u) == [(1, 4)]


def test_from_dense_over_bytes_another_process_changes():
    """The array's bytes may change between the pass that counts the
    entries and the one that fills them (here a child process flips every
    element of a shared map between 0 and 1): the vector holds whole,
    ascending entries of the array, never more than were counted, and
    nothing is written past its arrays."""
    n = 1 << 12
    shared = mmap.mmap(-1, 8 * n)
    a = np.frombuffer(shared, np.float64)
    child = os.fork()
    if child == 0:  # the writer: flips for a bounded time, then leaves at once
        try:
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                a[:] = 1.0
                a[:] = 0.0
        finally:
            os._exit(0)
    counts, done = set(), False
    try:
        while not done:
            done = os.waitpid(child, os.WNOHANG) != (0, 0)
            v = nubrel.SparseVectorD()
            count = v.from_dense(a)
            data, ids, _ = v.to_scipy()
            assert count == len(v) == len(ids) <= n
            assert np.all(np.diff(ids) > 0) and np.all((ids >= 0) & (ids < n)) and np.all(data == 1.0)
            counts.add(count)
    finally:
        if not done:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
    assert len(counts) > 2  # the flips were seen mid-pass


def test_from_dense_on_filled_vector_reports(cls, unraisables):
    v = cls([(1, 1)])
    assert v.from_dense(np.array([1, 2], dtype=DTYPES[cls])) == 0
    assert list(v) == [(1, 1)]
    assert [(t, m) for t, m, _ in unraisables] == [(AssertionError, "")]
    assert unraisables.names() == [qual(cls, "from_dense")]


def test_from_dense_refuses_the_vector_of_an_empty_row(cls, unraisables):
    matrix = {nubrel.SparseVectorI: nubrel.CSRMatrixI, nubrel.SparseVectorF: nubrel.CSRMatrixF,
              nubrel.SparseVectorD: nubrel.CSRMatrixD}[cls]
    m = matrix([cls([(0, 1)]), cls([])])
    row = m[1]
    assert row.from_dense(np.array([1, 2], dtype=DTYPES[cls])) == 0
    assert unraisables == [(AssertionError, "", qual(cls, "from_dense"))]
    check_raises(ValueError, "cannot fill the shared empty vector", row.__init__, [(1, 1)])
    assert m[1] is row and len(row) == 0
    assert len(matrix([cls([])])[0]) == 0


@pytest.mark.parametrize("arg, exc, text", [
    (np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(2, dtype=np.int64), ValueError, None),
    (5, TypeError, None),
])
def test_from_dense_argument_errors(cls, arg, exc, text):
    if exc is ValueError and text is None:
        text = f"Buffer dtype mismatch, expected '{BUFNAMES[cls]}' but got 'long'"
    if isinstance(arg, np.ndarray) and arg.ndim == 2:
        arg = arg.astype(DTYPES[cls])
    e = check_raises(exc, text, cls().from_dense, arg)
    assert last_tb_name(e) == qual(cls, "from_dense")


def test_from_dense_wrong_float_width():
    check_raises(ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'",
                 nubrel.SparseVectorD().from_dense, np.zeros(3, dtype=np.float32))


def test_from_dense_read_only_refused(cls):
    a = np.array([1, 2], dtype=DTYPES[cls])
    a.flags.writeable = False
    v = cls()
    with pytest.raises(ValueError):
        v.from_dense(a)
    assert len(v) == 0


def test_from_dense_refuses_2_31_elements(cls, unraisables):
    base = np.zeros(1, dtype=DTYPES[cls])
    huge = np.lib.stride_tricks.as_strided(base, shape=(2**31,), strides=(0,), writeable=True)
    v = cls()
    assert v.from_dense(huge) == 0
    assert len(v) == 0 and fields(v).idx_ptr is None
    assert [(t, n) for t, _, n in unraisables] == [(OverflowError, qual(cls, "from_dense"))]


def test_from_dense_argument_count(cls):
    check_raises(TypeError, "from_dense() takes exactly 1 positional argument (0 given)", cls().from_dense)


# --- the shared empty vectors, in both interpreter modes ------------------------

SHARED_SCRIPT = """
    import gc, sys, numpy as np
    import pallum.nubrel as n
    for cls, dt in [(n.SparseVectorI, np.int32), (n.SparseVectorF, np.float32), (n.SparseVectorD, np.float64)]:
        shared = [o for o in gc.get_objects() if type(o) is cls]
        assert len(shared) == 1, shared
        s = shared[0]
        try:
            s.__init__([(1, 2)])
        except ValueError as e:
            print("init", e)
        try:
            s.__init__([])
        except ValueError as e:
            print("init []", e)
        s.__init__(None)
        log = []
        sys.unraisablehook = lambda a: log.append(a.exc_type.__name__)
        print("from_dense", s.from_dense(np.array([1, 2], dtype=dt)), log)
        print("len", len(s))
        f = cls([(1, 1)])
        print("filled", f.from_dense(np.array([0, 3], dtype=dt)), [(i, int(x)) for i, x in f])
"""


@pytest.mark.parametrize("flags, refill", [((), "0 [(1, 1)]"), (("-O",), "1 [(1, 3)]")])
def test_shared_empty_vectors_never_gain_entries(flags, refill):
    rc, out, err = run_python(SHARED_SCRIPT, *flags)
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[0::5] == ["init cannot fill the shared empty vector"] * 3
    assert lines[1::5] == ["init [] cannot fill the shared empty vector"] * 3
    assert lines[2::5] == ["from_dense 0 ['AssertionError']"] * 3
    assert lines[3::5] == ["len 0"] * 3
    assert lines[4::5] == [f"filled {refill}"] * 3


# --- views, destruction, garbage collection -------------------------------------

def test_view_keeps_owner_and_releases_it_once(cls):
    src = cls([(1, 5), (3, 7)])
    holder = object()
    before = sys.getrefcount(holder)
    v = make_view(src, holder, cls)
    assert sys.getrefcount(holder) == before + 1
    assert list(v) == [(1, 5), (3, 7)]
    del v
    gc.collect()
    assert sys.getrefcount(holder) == before
    assert list(src) == [(1, 5), (3, 7)]


def test_view_refuses_refill(cls, unraisables):
    src = cls([(1, 5)])
    v = make_view(src, src, cls)
    e = check_raises(ValueError, "cannot refill a view of another object's memory", v.__init__, [(2, 2)])
    assert last_tb_name(e) == qual(cls, "__init__")
    assert list(v) == [(1, 5)] and list(src) == [(1, 5)]


def test_view_in_cycle_collected_leaves_source_intact(cls):
    src = cls([(1, 5), (3, 7)])
    ring = []
    v = make_view(src, ring, cls)
    ring.append(v)
    del v, ring
    gc.collect()
    assert list(src) == [(1, 5), (3, 7)]


def test_subclass_instances_collected(cls):
    class Sub(cls):
        pass
    s = Sub([(1, 2)])
    s.me = s
    del s
    gc.collect()


# --- native slot 0 and its override ------------------------------------------------

class Strided(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_ssize_t), ("stride", ctypes.c_ssize_t),
                ("obj", ctypes.py_object)]


def from_dense_slot(cls):
    return native_slot(cls, 0, ctypes.c_int, Strided, ctypes.c_int)


def strided(a):
    return Strided(a.ctypes.data, len(a), a.strides[0], a)


def test_native_from_dense_and_override(cls, unraisables):
    a = np.array([0, 3, 0, 4], dtype=DTYPES[cls])
    v = cls()
    assert from_dense_slot(cls)(v, strided(a), 0) == 2 and list(v) == [(1, 3), (3, 4)]
    seen = []

    class Sub(cls):
        def from_dense(self, dense):
            seen.append(dense)
            return 7.9

    s = Sub()
    assert from_dense_slot(cls)(s, strided(a), 0) == 7 and len(s) == 0
    assert seen[0] is a
    assert from_dense_slot(cls)(s, strided(a), 1) == 2 and len(s) == 2

    class Bad(cls):
        def from_dense(self, dense):
            return "x"

    assert from_dense_slot(cls)(Bad(), strided(a), 0) == 0
    assert [(t, n) for t, _, n in unraisables] == [(TypeError, qual(cls, "from_dense"))]


# --- reference counts on the main and error paths ----------------------------------

def _two(cls):
    return cls([(1, 2), (4, 3)]), cls([(0, 1), (4, 5)])


@pytest.mark.parametrize("fn", [
    lambda c, p: c(p),
    lambda c, p: c(p + [(1, "x")]),
    lambda c, p: c(p + [None]),
    lambda c, p: repr(c(p)),
    lambda c, p: list(c(p)),
    lambda c, p: c(p)[1],
    lambda c, p: c(p)[-1],
    lambda c, p: c(p)[5],
    lambda c, p: c(p)["x"],
    lambda c, p: c().from_dense(np.array([0, 2, 0, 3], dtype=DTYPES[c])),
    lambda c, p: c(p).from_dense(np.zeros(2, dtype=DTYPES[c])),
    lambda c, p: c(p).dotSelf(),
    lambda c, p: [getattr(c(p), name)(c(p)) for name in
                  ("jaccard", "dotSparse", "count_intersection", "min_sum", "cosine", "jsd_unnorm", "sqdist")],
    lambda c, p: c(p).skew_unnorm(c(p), alpha=0.5),
    lambda c, p: c(p).skew_unnorm(None, "x"),
    lambda c, p: (c(p).norm_l1(), c(p).norm_l2(), c(p).norm_lp(3.0), c(p).norm_lp("x")),
    lambda c, p: c(p).dotFull(np.ones(8, dtype=DTYPES[c])),
    lambda c, p: c(p).dotFull_check(np.ones(2, dtype=DTYPES[c])),
    lambda c, p: c(p).dotMatrix(np.ones((8, 3), dtype=DTYPES[c])),
    lambda c, p: c(p).axpy(np.zeros(8, dtype=DTYPES[c]), 2),
    lambda c, p: c(p).axpy(np.zeros(2, dtype=DTYPES[c])),
    lambda c, p: c(p).scale_array(np.ones(8, dtype=DTYPES[c])),
    lambda c, p: c(p).scale_array(np.ones(2, dtype=DTYPES[c])),
])
def test_reference_counts_balance(cls, fn, unraisables):
    pairs = [(2 ** 20 + 3, 7), (2 ** 31 + 5, 9)]
    check_refcounts(fn, cls, pairs, watch=pairs + [p for pair in pairs for p in pair])


def test_view_reference_counts_balance(cls):
    m = getattr(nubrel, "CSRMatrix" + cls.__name__[-1])([cls([(1, 2), (3, 4)])])
    check_refcounts(lambda m: list(m[0]), m)
    check_refcounts(lambda m: [v.dotSelf() for v in m], m)
