"""Products of sparse vectors with dense numpy arrays: dotFull,
dotFull_check, dotMatrix, axpy, scale_array and the native-only slots."""
import ctypes
import mmap
import types

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import check_raises, fields, last_tb_name, make_view, native_slot

I, F, D = nubrel.SparseVectorI, nubrel.SparseVectorF, nubrel.SparseVectorD
CLASSES = [I, F, D]
DTYPE = {I: np.int32, F: np.float32, D: np.float64}
BUFNAME = {I: "int", F: "float", D: "double"}
CTYPE = {I: ctypes.c_int32, F: ctypes.c_float, D: ctypes.c_double}
OOB = "Out of bounds on buffer access (axis 0)"


def qual(cls, name):
    return f"pallum.nubrel.{cls.__name__}.{name}"


@pytest.fixture(params=CLASSES, ids=lambda c: c.__name__)
def cls(request):
    return request.param


@pytest.fixture
def sample(cls):
    """A vector with ascending ids, its dense form and a dense array."""
    rng = np.random.default_rng(11)
    ids = np.sort(rng.choice(50, size=12, replace=False))
    vals = rng.integers(-5, 6, size=12).astype(DTYPE[cls])
    dense = rng.integers(-5, 6, size=50).astype(DTYPE[cls])
    v = cls([(int(i), x.item()) for i, x in zip(ids, vals)])
    full = np.zeros(50, dtype=DTYPE[cls])
    full[ids] = vals
    return v, full, dense


def views(a):
    """Strided, reversed and broadcast layouts of the same elements as a."""
    doubled = np.repeat(a, 2)[::2]
    reversed_ = a[::-1].copy()[::-1]
    return [a, doubled, reversed_]


# --- dotFull, dotFull_check --------------------------------------------------------

def test_dot_full_matches_numpy(sample):
    v, full, dense = sample
    want = np.dot(full, dense).item()
    for d in views(dense):
        assert v.dotFull(d) == want and v.dotFull_check(d) == want
    assert type(v.dotFull(dense)) is type(want)
    flat = np.broadcast_to(dense[:1], dense.shape)  # stride 0, read-only
    assert v.dotFull(flat) == np.dot(full, flat).item() == v.dotFull_check(flat)
    np.testing.assert_array_equal([x for _, x in v.scale_array(flat)], [x * dense[0] for _, x in v])


def test_dot_full_drops_entries_beyond_the_end(cls):
    v = cls([(0, 2), (4, 3)])
    a4, a5 = np.array([1, 1, 1, 1], dtype=DTYPE[cls]), np.array([1, 1, 1, 1, 1], dtype=DTYPE[cls])
    assert v.dotFull(a4) == 2 and v.dotFull(a5) == 5
    e = check_raises(IndexError, OOB, v.dotFull_check, a4)
    assert last_tb_name(e) == qual(cls, "dotFull_check")
    assert v.dotFull_check(a5) == 5
    empty = np.array([], dtype=DTYPE[cls])
    assert v.dotFull(empty) == 0
    assert cls().dotFull(empty) == 0 and cls().dotFull_check(empty) == 0


def test_dot_full_unsorted_ids_checked(cls):
    v = cls([(3, 1), (1, 1)])
    a2 = np.array([5, 7], dtype=DTYPE[cls])
    e = check_raises(IndexError, OOB, v.dotFull, a2)
    assert last_tb_name(e) == qual(cls, "dotFull")
    check_raises(IndexError, OOB, cls([(4, 1), (0, 1)]).dotFull_check, np.ones(4, dtype=DTYPE[cls]))
    assert v.dotFull(np.arange(4, dtype=DTYPE[cls])) == 4


def test_value_arithmetic():
    assert I([(0, 65536)]).dotFull(np.array([65536], dtype=np.int32)) == 0
    assert F([(0, 1), (1, 1)]).dotFull(np.array([2**24, 1], dtype=np.float32)) == 2.0**24
    assert D([(0, 1), (1, 1)]).dotFull(np.array([2**24, 1], dtype=np.float64)) == 2.0**24 + 1


@pytest.mark.parametrize("method", ["dotFull", "dotFull_check", "scale_array"])
def test_one_dimensional_argument_errors(cls, method):
    v = cls([(1, 1)])
    arg = {"dotFull": "full", "dotFull_check": "full", "scale_array": "a"}[method]
    for bad, got in [(None, "NoneType"), ([1.0, 2.0], "list")]:
        e = check_raises(TypeError, f"Argument '{arg}' has incorrect type (expected numpy.ndarray, got {got})",
                         getattr(v, method), bad)
        assert last_tb_name(e) != qual(cls, method)  # the type test adds no entry
    e = check_raises(ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)", getattr(v, method),
                     np.zeros((2, 2), dtype=DTYPE[cls]))
    assert last_tb_name(e) == qual(cls, method)
    wrong = np.zeros(3, dtype=np.int16)
    check_raises(ValueError, f"Buffer dtype mismatch, expected '{BUFNAME[cls]}' but got 'short'",
                 getattr(v, method), wrong)
    check_raises(TypeError, f"{method}() takes exactly 1 positional argument (2 given)", getattr(v, method), 1, 2)


def test_numpy_subclass_accepted(cls):
    class Sub(np.ndarray):
        pass
    a = np.arange(3, dtype=DTYPE[cls]).view(Sub)
    assert cls([(2, 3)]).dotFull(a) == 6


# --- axpy ------------------------------------------------------------------------------

def test_axpy_matches_numpy(sample):
    v, full, dense = sample
    for x in views(dense.copy()):
        want = x + full * DTYPE[type(v)](3)
        before_base = x.base
        assert v.axpy(x, 3) is None
        np.testing.assert_array_equal(x, want)
        if before_base is not None:
            assert x.base is before_base


def test_axpy_writes_through_strided_view(cls):
    base = np.zeros(8, dtype=DTYPE[cls])
    cls([(1, 2), (3, 5)]).axpy(base[::2])
    np.testing.assert_array_equal(base, np.array([0, 0, 2, 0, 0, 0, 5, 0], dtype=DTYPE[cls]))
    rev = np.zeros(4, dtype=DTYPE[cls])
    cls([(0, 1)]).axpy(rev[::-1], a=2)
    assert rev[3] == 2


def test_axpy_factor_and_unsorted_ids():
    x = np.zeros(4, dtype=np.int32)
    I([(0, 1), (2, 3)]).axpy(x, 2.9)
    np.testing.assert_array_equal(x, [2, 0, 6, 0])
    y = np.zeros(4)
    D([(3, 1), (1, 1), (3, 2)]).axpy(y)
    np.testing.assert_array_equal(y, [0, 1, 0, 3])


def test_axpy_out_of_bounds_writes_nothing(cls):
    for pairs in ([(0, 1), (4, 1)], [(4, 1), (0, 1)], [(1, 1), (2**32 - 1, 1), (2, 1)]):
        x = np.zeros(4, dtype=DTYPE[cls])
        e = check_raises(IndexError, OOB, cls(pairs).axpy, x)
        assert last_tb_name(e) == qual(cls, "axpy")
        assert not x.any()
    x5 = np.zeros(5, dtype=DTYPE[cls])
    cls([(0, 1), (4, 1)]).axpy(x5)
    assert x5[0] == 1 and x5[4] == 1
    x0 = np.zeros(0, dtype=DTYPE[cls])
    assert cls().axpy(x0) is None


def test_axpy_arguments(cls):
    v = cls([(1, 1)])
    x = np.zeros(3, dtype=DTYPE[cls])
    check_raises(TypeError, "axpy() takes at least 1 positional argument (0 given)", v.axpy)
    check_raises(TypeError, "axpy() takes at most 2 positional arguments (3 given)", v.axpy, x, 1, 2)
    check_raises(TypeError, "axpy() got an unexpected keyword argument 'b'", v.axpy, x, b=1)
    bad_factor = "an integer is required" if cls is I else "must be real number, not str"
    # the factor is converted before x is examined
    check_raises(TypeError, bad_factor, v.axpy, None, "q")
    e = check_raises(TypeError, "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)", v.axpy, None)
    assert last_tb_name(e) != qual(cls, "axpy")
    if cls is I:
        check_raises(OverflowError, "value too large to convert to int", v.axpy, x, 2**31)
    ro = np.zeros(3, dtype=DTYPE[cls])
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        v.axpy(ro)
    assert not ro.any()
    v.axpy(a=2, x=x)
    assert x[1] == 2


# --- scale_array -------------------------------------------------------------------------

def test_scale_array_matches_numpy(sample):
    v, full, dense = sample
    cls = type(v)
    for d in views(dense):
        r = v.scale_array(d)
        assert type(r) is cls and r is not v
        assert [i for i, _ in r] == [i for i, _ in v]
        assert [x for _, x in r] == [(x * dense[i]).item() for i, x in v]


def test_scale_array_edges(cls):
    class Sub(cls):
        pass
    r = Sub([(1, 2), (2, 3)]).scale_array(np.array([5, 0, 2], dtype=DTYPE[cls]))
    assert type(r) is cls and list(r) == [(1, 0), (2, 6)]
    assert len(cls().scale_array(np.zeros(0, dtype=DTYPE[cls]))) == 0
    for pairs in ([(0, 1), (3, 1)], [(3, 1), (0, 1)]):
        e = check_raises(IndexError, OOB, cls(pairs).scale_array, np.ones(3, dtype=DTYPE[cls]))
        assert last_tb_name(e) == qual(cls, "scale_array")


def test_scale_array_of_view_is_independent(cls):
    src = cls([(0, 2), (2, 3)])
    view = make_view(src, src, cls)
    r = view.scale_array(np.array([2, 2, 2], dtype=DTYPE[cls]))
    del view, src
    assert list(r) == [(0, 4), (2, 6)]


# --- dotMatrix -------------------------------------------------------------------------------

def test_dot_matrix_matches_numpy(sample):
    v, full, _ = sample
    cls = type(v)
    m = np.arange(50 * 7).reshape(50, 7).astype(DTYPE[cls]) % 11
    for mat in [m, np.asfortranarray(m), m[:, ::-1].copy()[:, ::-1]]:
        r = v.dotMatrix(mat)
        assert r.dtype == DTYPE[cls] and r.shape == (7,)
        np.testing.assert_array_equal(r, full @ mat)


def test_dot_matrix_edges(cls):
    m = np.ones((3, 4), dtype=DTYPE[cls])
    r = cls().dotMatrix(m)
    assert r.dtype == DTYPE[cls] and list(r) == [0, 0, 0, 0]
    with pytest.raises(IndexError):
        cls([(3, 1)]).dotMatrix(m)
    e = check_raises(ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)", cls().dotMatrix,
                     np.zeros(3, dtype=DTYPE[cls]))
    assert last_tb_name(e) == qual(cls, "dotMatrix")
    check_raises(TypeError, "Argument 'full' has incorrect type (expected numpy.ndarray, got NoneType)",
                 cls().dotMatrix, None)


class OddSum(np.ndarray):
    """An array whose in-place addition gives something else."""
    def __iadd__(self, other):
        return "sum"


@pytest.mark.parametrize("zeros, exc, text", [
    (lambda w, dt: [0] * w, TypeError, "Cannot convert list to numpy.ndarray"),
    (lambda w, dt: np.zeros((w, 1), dt), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda w, dt: np.zeros(w, np.int16), ValueError, "Buffer dtype mismatch, expected '{}' but got 'short'"),
    (lambda w, dt: np.zeros(w, dt).view(OddSum), TypeError, "Cannot convert str to numpy.ndarray"),
])
def test_dot_matrix_result_must_stay_a_vector(cls, monkeypatch, zeros, exc, text):
    calls = []

    def record(*args):
        calls.append(args)
        return zeros(*args)

    dtype_name = np.dtype(DTYPE[cls]).name
    monkeypatch.setattr(nubrel, "numpy", types.SimpleNamespace(zeros=record, **{dtype_name: DTYPE[cls]}))
    e = check_raises(exc, text.format(BUFNAME[cls]), cls([(0, 1)]).dotMatrix, np.ones((2, 3), dtype=DTYPE[cls]))
    assert last_tb_name(e) == qual(cls, "dotMatrix")
    assert calls == [(3, DTYPE[cls])]


def test_dot_matrix_passes_numpy_index_error_on(cls):
    m = np.ones((3, 4), dtype=DTYPE[cls])
    e = check_raises(IndexError, "index 3 is out of bounds for axis 0 with size 3", cls([(0, 1), (3, 1)]).dotMatrix, m)
    assert last_tb_name(e) == qual(cls, "dotMatrix")


def test_dot_matrix_copes_with_vector_changed_meanwhile():
    v = D([(0, 1.0), (1, 2.0)])

    class Rows(np.ndarray):
        def __getitem__(self, key):
            v.__init__([(9, 9.0)])  # replaces v's arrays mid-loop
            return np.asarray(self)[key]

    m = np.arange(6.0).reshape(2, 3).view(Rows)
    np.testing.assert_array_equal(v.dotMatrix(m), np.array([0, 1, 2]) * 1.0 + np.array([3, 4, 5]) * 2.0)
    assert list(v) == [(9, 9.0)]


# --- native-only slots ------------------------------------------------------------------------

def test_native_dot_full_slots(sample):
    v, full, dense = sample
    cls = type(v)
    ptr = dense.ctypes.data_as(ctypes.c_void_p)
    dot = native_slot(cls, 2, CTYPE[cls], ctypes.c_void_p)
    assert dot(v, ptr) == np.dot(full, dense).item()
    assert dot(cls(), ptr) == 0
    partial = native_slot(cls, 3, CTYPE[cls], ctypes.c_void_p, ctypes.c_int)
    ids = [i for i, _ in v]
    vals = [x for _, x in v]
    assert partial(v, ptr, 5) == sum(vals[k] * dense[ids[k]].item() for k in range(5))
    assert partial(v, ptr, 0) == 0


def test_native_axpy_slot(cls):
    x = np.zeros(4, dtype=DTYPE[cls])
    axpy = native_slot(cls, 5, None, ctypes.c_void_p, CTYPE[cls])
    axpy(cls([(3, 1), (1, 1)]), x.ctypes.data_as(ctypes.c_void_p), 2)
    np.testing.assert_array_equal(x, np.array([0, 2, 0, 2], dtype=DTYPE[cls]))


# --- axpy into an array over the vector's own ids ------------------------------------

MATRIX = {I: nubrel.CSRMatrixI, F: nubrel.CSRMatrixF, D: nubrel.CSRMatrixD}
HUGE = {I: 2 ** 31 - 1, F: 3e38, D: 1e300}


@pytest.mark.parametrize("lender", ["bytearray", "writable map"])
def test_axpy_into_an_array_over_the_vector_ids(cls, lender, tmp_path):
    """A matrix read from a writable buffer keeps its column ids there, and
    an array over the same bytes is a legal x: a store may then rewrite ids
    still to be read.  Every id is bounded where it is used: each call adds
    within x or stops with the bound test's IndexError, and no byte outside
    x changes."""
    n = 24
    path = tmp_path / "m.bin"
    with open(path, "wb") as f:
        MATRIX[cls]([cls([(i, 1) for i in range(n)])]).write_binary(f)
    image = path.read_bytes()
    size = len(image) + 64  # room for every x below
    itemsize = np.dtype(DTYPE[cls]).itemsize
    stopped = 0
    for offset in range(0, 24):
        for step in (1, 2, -1, -2):
            buf = bytearray(size) if lender == "bytearray" else mmap.mmap(-1, size)
            buf[:len(image)] = image
            m = nubrel.csrFromBuffer(buf)
            count = (size - offset) // itemsize
            x = np.frombuffer(buf, DTYPE[cls], count=count, offset=offset)[::step]
            if len(x) < n:
                continue
            lo = offset + (0 if step > 0 else (count - 1) % abs(step) * itemsize)
            before = bytes(buf)
            try:
                m[0].axpy(x, HUGE[cls])
            except IndexError as e:
                assert str(e) == OOB and last_tb_name(e) == qual(cls, "axpy")
                stopped += 1
            touched = {lo + k * abs(step) * itemsize + b for k in range(len(x)) for b in range(itemsize)}
            assert all(before[i] == buf[i] for i in range(size) if i not in touched)
            del m, x
    assert stopped > 0


@pytest.mark.parametrize("raised_to", [3, 4])
def test_axpy_stops_at_an_id_its_own_store_raises_to_the_end(cls, raised_to):
    """x (4 elements) lies over the vector's ids [1, 0, 0], and the first
    entry's store into x[1] raises an id still to be read (the second, or
    the third under an 8-byte x[1]) from 0 to raised_to.  Raised to 3, its
    value 1 is added within x; raised to exactly len(x), it stops the walk
    with the bound test's IndexError, and the element just past x stays as
    it was.  The other entries add 0 to x[0]."""
    itemsize = np.dtype(DTYPE[cls]).itemsize
    n_x, raised = 4, itemsize // 4                          # raised: the entry whose id x[1] covers
    raw = np.zeros((n_x + 1) * itemsize, np.uint8)          # x, then the element just past it
    raw[:12].view(np.uint32)[:] = [1, 0, 0]
    raw[n_x * itemsize:] = 0xAB
    x = raw[:n_x * itemsize].view(DTYPE[cls])
    lift = np.array([raised_to], {4: np.uint32, 8: np.uint64}[itemsize]).view(DTYPE[cls])  # 0 + lift: its bits
    holder = cls([(k, lift.item() if k == 0 else int(k == raised)) for k in range(3)])
    v = make_view(holder, raw, cls)
    fields(v).idx_ptr = raw.ctypes.data
    want = raw.copy()
    want[itemsize:2 * itemsize] = lift.view(np.uint8)
    if raised_to < n_x:
        assert v.axpy(x) is None
        want[raised_to * itemsize:(raised_to + 1) * itemsize] = np.array([1], DTYPE[cls]).view(np.uint8)
    else:
        e = check_raises(IndexError, OOB, v.axpy, x)
        assert last_tb_name(e) == qual(cls, "axpy")
    assert raw.tobytes() == want.tobytes()
