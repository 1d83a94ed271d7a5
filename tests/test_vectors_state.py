"""Sparse vector pair text (write_pairs), pickling (__reduce_ex__,
__setstate__) and export (to_scipy)."""
import copy
import io
import math
import pickle
import struct
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import OneShortZeros, check_raises, fields, last_tb_name

I, F, D = nubrel.SparseVectorI, nubrel.SparseVectorF, nubrel.SparseVectorD
CLASSES = [I, F, D]
DTYPE = {I: np.int32, F: np.float32, D: np.float64}
MATRIX = {I: nubrel.CSRMatrixI, F: nubrel.CSRMatrixF, D: nubrel.CSRMatrixD}
SAMPLE = {I: [(0, 5), (3, -2147483648), (4294967295, 2147483647)],
          F: [(1, 0.1), (2, -0.0), (7, math.nan), (9, math.inf), (4294967295, 1e-40)],
          D: [(1, 0.1), (2, -0.0), (7, math.nan), (9, -math.inf), (4294967295, 5e-324)]}


@pytest.fixture(params=CLASSES, ids=lambda c: c.__name__)
def cls(request):
    return request.param


def qual(cls, name):
    return f"pallum.nubrel.{cls.__name__}.{name}"


def tb_names(e):
    return [entry.name for entry in traceback.extract_tb(e.__traceback__)]


def raw(v):
    """The vector's ids and the bytes of its values, read by item access."""
    pairs = list(v)
    dtype = next(DTYPE[c] for c in CLASSES if isinstance(v, c))
    return [i for i, _ in pairs], np.array([x for _, x in pairs], dtype=dtype).tobytes()


def row_view(cls):
    m = MATRIX[cls]([cls([(2, 3)]), cls([(1, 4), (6, 5)])])
    return m, m[1]


def run_python(code, *flags):
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    return proc.returncode, proc.stdout, proc.stderr


class Recorder:
    def __init__(self):
        self.pieces = []

    def write(self, s):
        self.pieces.append(s)
        return 123  # ignored


# --- write_pairs -----------------------------------------------------------------

@pytest.mark.parametrize("klass, pairs, kwargs, want", [
    (D, [(0, 1.5), (4, 2.0)], {}, [" 1:1.5", " 5:2.0"]),
    (D, [(0, 1.5), (4, 2.0)], {"delim": "="}, [" 1=1.5", " 5=2.0"]),
    (D, [(0, 1.5), (4, 2.0)], {"delim": 7}, [" 171.5", " 572.0"]),
    (D, [(0, 1e-05), (1, math.inf), (2, -0.0), (3, math.nan)], {}, [" 1:1e-05", " 2:inf", " 3:-0.0", " 4:nan"]),
    (I, [(9, -3)], {}, [" 10:-3"]),
    (F, [(0, 0.1)], {}, [" 1:0.10000000149011612"]),
    (D, [(4294967295, 1.0)], {}, [" 4294967296:1.0"]),
    (I, [], {}, []),
])
def test_write_pairs_pieces(klass, pairs, kwargs, want):
    rec = Recorder()
    assert klass(pairs).write_pairs(rec, **kwargs) is None
    assert rec.pieces == want


def test_write_pairs_to_a_text_file(cls, tmp_path):
    path = tmp_path / "pairs.txt"
    with open(path, "w") as f:
        cls([(0, 1), (4, 2)]).write_pairs(f=f, delim="/")
    assert path.read_text() == (" 1/1 5/2" if cls is I else " 1/1.0 5/2.0")


def test_write_pairs_of_row_view(cls):
    m, row = row_view(cls)
    rec = Recorder()
    row.write_pairs(rec)
    assert rec.pieces == ([" 2:4", " 7:5"] if cls is I else [" 2:4.0", " 7:5.0"])


def test_write_pairs_errors(cls):
    v = cls([(0, 1)])
    e = check_raises(AttributeError, None, cls().write_pairs, object())
    assert last_tb_name(e) == qual(cls, "write_pairs")
    check_raises(TypeError, "write_pairs() takes at least 1 positional argument (0 given)", v.write_pairs)
    check_raises(TypeError, "write_pairs() takes at most 2 positional arguments (3 given)", v.write_pairs,
                 Recorder(), ":", 3)
    check_raises(TypeError, "write_pairs() got an unexpected keyword argument 'sep'", v.write_pairs,
                 Recorder(), sep=":")


def test_write_pairs_stops_at_the_first_failing_write():
    written = []

    class Sink:
        def write(self, s):
            if len(written) == 2:
                raise OSError("disk full")
            written.append(s)

    e = check_raises(OSError, "disk full", D([(0, 1.0), (1, 2.0), (2, 3.0), (3, 4.0)]).write_pairs, Sink())
    assert tb_names(e)[-2:] == [qual(D, "write_pairs"), "write"]
    assert written == [" 1:1.0", " 2:2.0"]
    check_raises(TypeError, None, D([(0, 1.0)]).write_pairs, io.BytesIO())  # writes text, not bytes


def test_write_pairs_survives_a_write_that_refills_the_vector():
    v = D([(k, float(k)) for k in range(50)])
    seen = []

    class Meddler:
        def write(self, s):
            seen.append(s)
            if len(seen) == 2:
                v.__init__([(100, 1.0), (101, 2.0), (102, 3.0)])  # new, shorter arrays

    v.write_pairs(Meddler())
    assert seen == [" 1:0.0", " 2:1.0", " 103:3.0"]


# --- pickling ---------------------------------------------------------------------

@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_keeps_bits(cls, protocol):
    v = cls(SAMPLE[cls])
    w = pickle.loads(pickle.dumps(v, protocol))
    assert type(w) is cls and fields(w).owner == id(None)
    assert raw(w) == raw(v)


@pytest.mark.parametrize("make", [lambda c: c(), lambda c: c([]), lambda c: c(SAMPLE[c])])
def test_copy_and_deepcopy(cls, make):
    v = make(cls)
    for w in (copy.copy(v), copy.deepcopy(v)):
        assert type(w) is cls and w is not v and raw(w) == raw(v)
    if len(v):
        w = copy.copy(v)
        w *= 2
        assert raw(v) == raw(make(cls))


def test_subclass_and_row_view_load_as_owning_base_vectors(cls):
    class Sub(cls):
        pass

    m, row = row_view(cls)
    for v in (Sub([(3, 1)]), row):
        for protocol in (0, 2, 5):
            w = pickle.loads(pickle.dumps(v, protocol))
            assert type(w) is cls and fields(w).owner == id(None) and raw(w) == raw(v)
    w = pickle.loads(pickle.dumps(row))
    w *= 3
    assert list(m[1]) == list(row)  # the matrix is untouched


def test_reduce_ex_forms():
    v = D([(1, 0.5), (3, 2.0)])
    cls_, args, state = v.__reduce_ex__(2)
    assert cls_ is D and args == (None,)
    assert state == (bytes.fromhex("01000000 03000000"), bytes.fromhex("000000000000E03F 0000000000000040"))
    for zero in (0, 0.0, False):
        assert v.__reduce_ex__(zero) == (D, ([(1, 0.5), (3, 2.0)],), ())
    assert D().__reduce_ex__(3) == (D, (None,), (b"", b""))
    assert D().__reduce_ex__(0) == (D, ([],), ())


def test_reduce_ex_bytes_are_little_endian_arrays(cls):
    v = cls(SAMPLE[cls])
    _, _, (ids, vals) = v.__reduce_ex__(4)
    code = {I: "i", F: "f", D: "d"}[cls]
    n = len(SAMPLE[cls])
    assert list(struct.unpack("<%dI" % n, ids)) == [i for i, _ in SAMPLE[cls]]
    assert vals == struct.pack("<%d%s" % (n, code), *[x for _, x in v])


def test_reduce_ex_protocol_0_uses_item_access():
    class Doubled(D):
        def __getitem__(self, i):
            k, x = D.__getitem__(self, i)
            return (k, 2 * x)

    assert Doubled([(1, 1.0)]).__reduce_ex__(0) == (D, ([(1, 2.0)],), ())


def test_reduce_ex_arguments():
    v = D()
    check_raises(TypeError, "__reduce_ex__() takes exactly 1 positional argument (0 given)", v.__reduce_ex__)

    class Bad:
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    e = check_raises(RuntimeError, "no comparison", v.__reduce_ex__, Bad())
    assert tb_names(e)[-2:] == [qual(D, "__reduce_ex__"), "__eq__"]


@pytest.mark.parametrize("state", [(), [], (b"", b"", b""), "abc", {1: 2, 3: 4, 5: 6}])
def test_setstate_ignores_other_lengths(state):
    v = D(None)
    assert v.__setstate__(state) is None
    assert fields(v).idx_ptr is None and len(v) == 0


def test_setstate_fills_vector_without_arrays(cls):
    w = np.dtype(DTYPE[cls]).itemsize
    ids = struct.pack("<2I", 7, 4294967295) + b"\x01\x02"   # two ids and 2 bytes to ignore
    vals = np.array([3, -1], dtype=DTYPE[cls]).tobytes() + b"\x09" * (w + 1)
    for state in [(ids, vals), [bytearray(ids), vals], (bytearray(ids), bytearray(vals))]:
        v = cls(None)
        assert v.__setstate__(state) is None
        assert list(v) == [(7, 3), (4294967295, -1)] and fields(v).owner == id(None)


def test_setstate_short_value_data(cls):
    w = np.dtype(DTYPE[cls]).itemsize
    v = cls(None)
    e = check_raises(ValueError, f"value data too short: 2 ids need {2 * w} bytes, got {2 * w - 1}",
                     v.__setstate__, (bytes(10), bytes(2 * w - 1)))
    assert last_tb_name(e) == qual(cls, "__setstate__")
    assert fields(v).idx_ptr is None and len(v) == 0
    v.__setstate__((bytes(10), bytes(2 * w)))
    assert len(v) == 2


@pytest.mark.parametrize("state, exc, text", [
    ((b"", 3), TypeError, "expected bytes, int found"),
    (("", b""), TypeError, "expected bytes, str found"),
    (5, TypeError, "object of type 'int' has no len()"),
    (b"ab", TypeError, "expected bytes, int found"),      # unpacked by iteration into two ints
])
def test_setstate_type_errors(state, exc, text):
    v = D(None)
    check_raises(exc, text, v.__setstate__, state)
    assert fields(v).idx_ptr is None


def test_setstate_unpack_messages():
    class Two:
        def __len__(self):
            return 2

        def __init__(self, items):
            self.items = items

        def __iter__(self):
            return iter(self.items)

    v = D(None)
    check_raises(ValueError, "too many values to unpack (expected 2)", v.__setstate__, Two([b"", b"", b""]))
    check_raises(ValueError, "need more than 1 value to unpack", v.__setstate__, Two([b""]))
    assert fields(v).idx_ptr is None


def test_setstate_refuses_vectors_with_arrays(cls):
    m, row = row_view(cls)
    shared = MATRIX[cls]([cls([])])[0]
    for v in (cls([]), cls([(1, 2)]), row, shared):
        before = list(v)
        e = check_raises(AssertionError, "", v.__setstate__, (bytes(4), bytes(8)))
        assert last_tb_name(e) == qual(cls, "__setstate__")
        assert list(v) == before
    assert len(MATRIX[cls]([cls([])])[0]) == 0


def test_setstate_with_assertions_disabled():
    # The shared empty vectors stay protected; an owning vector is refilled
    # (its old arrays released); a view is refused without touching the matrix.
    rc, out, err = run_python("""
        import gc
        import pallum.nubrel as nubrel
        D = nubrel.SparseVectorD
        state = D([(5, 2.5)]).__reduce_ex__(2)[2]
        shared = nubrel.CSRMatrixD([D([])])[0]
        try:
            shared.__setstate__(state)
        except AssertionError as e:
            print("shared", type(e).__name__, len(nubrel.CSRMatrixD([D([])])[0]))
        v = D([(1, 1.0), (2, 2.0)])
        v.__setstate__(state)
        print("owning", list(v))
        m = nubrel.CSRMatrixD([D([(0, 1.0)])])
        row = m[0]
        try:
            row.__setstate__(state)
        except ValueError as e:
            print("view", e, list(m[0]), list(row))
        del row, m
        gc.collect()
    """, "-O")
    assert rc == 0, err
    assert out.splitlines() == ["shared AssertionError 0", "owning [(5, 2.5)]",
                                "view cannot refill a view of another object's memory [(0, 1.0)] [(0, 1.0)]"]


# --- to_scipy ----------------------------------------------------------------------

def test_to_scipy(cls):
    data, indices, indptr = cls([(2, 1), (7, 3), (4294967295, 5)]).to_scipy()
    assert data.dtype == DTYPE[cls] and indices.dtype == np.int32 and indptr.dtype == np.int32
    assert data.tolist() == [1, 3, 5] and indices.tolist() == [2, 7, -1] and indptr.tolist() == [0, 3]
    for empty in (cls(), cls([]), MATRIX[cls]([cls([])])[0]):
        data, indices, indptr = empty.to_scipy()
        assert data.dtype == DTYPE[cls] and len(data) == 0 and len(indices) == 0 and indptr.tolist() == [0, 0]


def test_to_scipy_copies_and_matches_scipy(cls):
    sp = pytest.importorskip("scipy.sparse")
    m, row = row_view(cls)
    data, indices, indptr = row.to_scipy()
    got = sp.csr_matrix((data, indices, indptr), shape=(1, 10)).toarray().ravel()
    want = np.zeros(10, dtype=DTYPE[cls])
    want[[1, 6]] = [4, 5]
    assert got.tolist() == want.tolist()
    row *= 2
    assert data.tolist() == [4, 5]        # a copy: later changes do not show
    data[0] = 0
    assert list(m[1]) == [(1, 8), (6, 10)]


def test_to_scipy_checks_numpy_results(cls, monkeypatch):
    v = cls([(1, 2)])
    monkeypatch.setattr(nubrel, "numpy", type("FakeNumpy", (), {
        "zeros": staticmethod(lambda n, dt: [0] * n), "int32": np.int32, "float32": np.float32,
        "float64": np.float64}))
    e = check_raises(TypeError, "Cannot convert list to numpy.ndarray", v.to_scipy)
    assert last_tb_name(e) == qual(cls, "to_scipy")
    monkeypatch.setattr(nubrel, "numpy", type("FakeNumpy", (), {
        "zeros": staticmethod(lambda n, dt: np.zeros((n, 1), dt)), "int32": np.int32, "float32": np.float32,
        "float64": np.float64}))
    check_raises(ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)", v.to_scipy)


@pytest.mark.parametrize("guarded", [False, True], ids=["own array", "guarded"])
@pytest.mark.parametrize("short", [0, 1, 2], ids=["indptr", "indices", "data"])
@pytest.mark.parametrize("pairs", [[(4, 7)], [(1, 2), (3, 4), (5, 6)]], ids=["one entry", "three entries"])
def test_to_scipy_refuses_one_array_one_element_short(cls, monkeypatch, pairs, short, guarded):
    # Exactly one of the three arrays from numpy.zeros is one element short:
    # the bounds test refuses it before anything is written.
    zeros = OneShortZeros(short, guarded)
    monkeypatch.setattr(nubrel, "numpy", zeros.module())
    e = check_raises(IndexError, "Out of bounds on buffer access (axis 0)", cls(pairs).to_scipy)
    assert last_tb_name(e) == qual(cls, "to_scipy")
    assert zeros.calls == 3 and zeros.intact()


@pytest.mark.parametrize("call", [1, 2, 3])
@pytest.mark.parametrize("refill", [[(9, 1)], [(0, 1), (1, 2), (2, 3), (3, 4)], [(4, 7), (8, 9), (9, 9)]])
def test_to_scipy_refilled_while_numpy_makes_its_arrays(cls, monkeypatch, call, refill):
    # A numpy.zeros that refills the vector at one of its three calls: a
    # refill to more entries than the arrays hold would be written past
    # their ends (the bounds test's IndexError), one to fewer raises
    # RuntimeError; one of the same length gives the new arrays whole.
    v = cls([(1, 2), (3, 4), (5, 6)])
    calls = []

    def zeros(n, dtype):
        calls.append(n)
        if len(calls) == call:
            v.__init__(refill)
        return np.zeros(n, dtype)

    monkeypatch.setattr(nubrel, "numpy", type("FakeNumpy", (), {
        "zeros": staticmethod(zeros), "int32": np.int32, "float32": np.float32, "float64": np.float64}))
    if len(refill) > 3:
        e = check_raises(IndexError, "Out of bounds on buffer access (axis 0)", v.to_scipy)
        assert last_tb_name(e) == qual(cls, "to_scipy")
    elif len(refill) < 3:
        e = check_raises(RuntimeError, "the vector was refilled while to_scipy made its arrays: 3 entries asked "
                         "for, the vector holds %d" % len(refill), v.to_scipy)
        assert last_tb_name(e) == qual(cls, "to_scipy")
    else:
        data, indices, indptr = v.to_scipy()
        assert [data.tolist(), indices.tolist(), indptr.tolist()] == [[7, 9, 9], [4, 8, 9], [0, 3]]


def test_to_scipy_takes_no_arguments():
    check_raises(TypeError, None, D().to_scipy, 1)
