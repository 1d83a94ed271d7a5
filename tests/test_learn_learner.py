"""What the learners share: attributes and live views, the score entry and
its unraisable errors, Python overrides, set_weights, save_binary, the walk
over (value, vector) pairs, garbage collection and the never-initialized
state."""
import builtins
import collections
import ctypes
import gc
import inspect
import traceback
import sys
import types
import weakref

import numpy as np
import pytest

import pallum.learn as learn
import pallum.nubrel as nubrel
from helpers import check_raises, collections_run, last_tb_name, native_slot, run_python
from matrix_helpers import changing_file
from learn_helpers import (NOT_INIT, Summed, trained, OOB, D, bits, dot, layouts, misaligned, native_score, qual,
                           random_vec, vec, with_numpy)

AdaGrad, SgdMomentum, AvgPer, AvgMira = learn.AdaGrad, learn.SgdMomentum, learn.AvgPer, learn.AvgMira
AVERAGED = [AdaGrad, AvgPer, AvgMira]          # set_weights, save_binary, __reduce__, fc
PAIR_WALKERS = [AdaGrad, SgdMomentum, AvgPer]  # update(gradient) over (value, vector) pairs


@pytest.fixture(params=AVERAGED, ids=lambda c: c.__name__)
def cls(request):
    return request.param


# --- attributes ---------------------------------------------------------------------

def test_array_attributes_are_live_views(cls):
    m = trained(cls)
    a, b = m.weights, m.weights
    assert a is not b and isinstance(a, memoryview) and a.format == "d" and len(a) == 20
    arr = np.asarray(m.avgWeights)
    assert np.shares_memory(arr, np.asarray(m.avgWeights))
    w = np.asarray(m.weights)
    before = w.copy()
    m.update(Summed(vec([(3, 1.0)])) if cls is AvgMira else [(1.0, vec([(3, 1.0)]))])
    assert w[3] != before[3]                     # later updates show through
    w[5] = 7.0                                   # writes reach the learner
    assert m.score(vec([(5, 1.0)]), False) == 7.0


def test_sgd_array_attributes():
    m = SgdMomentum(6)
    assert [getattr(m, a).format for a in ("weights", "velocity", "lastUpdated")] == ["d", "d", "l"]
    m.update([(1.0, vec([(2, 1.0)]))])
    m.score(vec([(2, 1.0)]))
    assert list(m.lastUpdated) == [0, 0, 1, 0, 0, 0]
    np.asarray(m.lastUpdated)[2] = 2**40
    assert m.lastUpdated[2] == 2**40


def test_fc_attribute_and_read_only_attributes(cls):
    m = cls(3)
    assert m.fc is None and m.n_dimensions == 3
    m.fc = {"any": "object"}
    assert m.fc == {"any": "object"}
    del m.fc
    assert m.fc is None
    for name in ["n_dimensions", "weights", "avgWeights"]:
        check_raises(AttributeError, None, setattr, m, name, 1)
    for hidden in ["timestep", "lastUpdated", "eta", "l1", "l2", "gradSqSum", "C", "lazy_updates"]:
        assert not hasattr(m, hidden)
    assert not hasattr(SgdMomentum(2), "fc")


def test_fc_cycle_is_collected(cls):
    class Sub(cls):
        pass
    m = Sub(4)
    m.fc = m
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("cls, params, doc", [
    (AdaGrad, "(n_dimensions, l1=0.0, l2=0.0, n_examples=1.0, lazy_updates=False)",
     "Online linear learner with per-feature adaptive learning rates and L1 and L2 regularization.\n\n"
     "The weight vector is updated lazily: a feature's regularization and averaging for the steps it\n"
     "missed are applied when the feature is next touched."),
    (SgdMomentum, "(n_dimensions, l2=0.0, n_examples=1.0, momentum=0.9, eta=0.1)",
     "Stochastic gradient descent with momentum and L2 regularization based on vector scaling.\n\n"
     "Momentum spreads each weight update over several time points."),
    (AvgPer, "(n_dimensions)", "Simple averaged perceptron"),
    (AvgMira, "(n_dimensions, C=0.1, l1=0.0, l2=0.0, n_examples=None)", "Simple averaged MIRA"),
])
def test_constructor_signature_and_doc(cls, params, doc):
    assert str(inspect.signature(cls)) == params
    assert cls.__doc__ == doc


@pytest.mark.parametrize("cls, methods", [
    (AdaGrad, ["score(vec, use_avg=True)", "update(gradient, /)", "set_weights(w, /)", "save_binary(fname, /)",
               "__reduce__()"]),
    (SgdMomentum, ["score(vec, is_testing=True)", "update(gradient, loss=1.0)", "get_weights()",
                   "get_dense(start, end, testing=True)", "get_weights_l1()", "set_weights(w, /)",
                   "save_binary(fname, /)"]),
    (AvgPer, ["set_weights(w, /)", "score(vec, use_avg=True)", "update(gradient, /)", "__reduce__()",
              "save_binary(fname, /)"]),
    (AvgMira, ["set_weights(w, /)", "get_weights_l1()", "score(vec, use_avg=True)", "update(gradient, loss=1.0)",
               "get_dense(start, end, testing=True)", "__reduce__()", "save_binary(fname, /)"]),
])
def test_methods_in_order_with_signatures(cls, methods):
    m = cls(2)
    names = [name for name, value in vars(cls).items() if isinstance(value, types.MethodDescriptorType)]
    assert names == [s.split("(")[0] for s in methods]
    for s in methods:
        name = s.split("(")[0]
        assert name + str(inspect.signature(getattr(m, name))) == s
        assert getattr(cls, name).__doc__ is None


def test_constructor_argument_errors():
    e = check_raises(TypeError, "__init__() takes exactly 1 positional argument (2 given)", AvgPer, 3, 4)
    assert last_tb_name(e) == "pallum.learn.AvgPer.__init__"
    check_raises(TypeError, "__init__() takes at most 5 positional arguments (6 given)", AdaGrad, 1, 2, 3, 4, 5, 6)
    check_raises(TypeError, "__init__() got an unexpected keyword argument 'C'", SgdMomentum, 3, C=1)
    check_raises(ValueError, "negative dimensions are not allowed", AvgMira, -1)
    check_raises(OverflowError, "value too large to convert to int", AvgPer, 2**31)


# --- the score entry ------------------------------------------------------------------

@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (nubrel.SparseVectorI([(1, 1)]), "pallum.nubrel.SparseVectorI"),
                                      ([(1, 1.0)], "list")])
@pytest.mark.parametrize("learner", AVERAGED + [SgdMomentum], ids=lambda c: c.__name__)
def test_score_vec_type_test(learner, bad, got):
    e = check_raises(TypeError, f"Argument 'vec' has incorrect type (expected pallum.nubrel.SparseVectorD, got {got})",
                     learner(3).score, bad)
    assert last_tb_name(e) == qual(learner, "score")


def test_score_takes_vector_subclasses_and_any_truth_value(cls):
    class MyVec(D):
        pass
    m = trained(cls)
    v = MyVec([(1, 2.0), (4, -1.0)])
    assert m.score(v) == m.score(D(list(v)))
    assert m.score(v, 0) == m.score(v, None) == m.score(v, use_avg=False) == dot(v, np.asarray(m.weights))


@pytest.mark.parametrize("n, v", [(0, D([])), (0, vec([(0, 1.0)])), (5, vec([(1, 1.0), (5, 1.0)]))],
                         ids=["no-features-empty-vec", "no-features", "id-at-end"])
def test_score_errors_are_unraisable(cls, unraisables, n, v):
    m = cls(n)
    assert m.score(v) == 0.0 and m.score(v, False) == 0.0
    assert unraisables == [(IndexError, OOB, qual(cls, "score"))] * 2


def test_score_of_rows_of_a_map_that_another_process_writes(unraisables, tmp_path):
    """A feature vector may be a row of a mapped file whose ids another
    process moves past the weights while the score reads them: the score
    is a sum over the ids as read, or the unraisable IndexError, never a
    read beyond the weights."""
    rng = np.random.default_rng(3)
    n_features, n_rows = 20, 400
    rows = [np.unique(rng.integers(0, n_features, 12)) for _ in range(n_rows)]
    mat = nubrel.CSRMatrixD([D([(int(c), 1.0) for c in r]) for r in rows])
    path = tmp_path / "features.bin"
    with open(path, "wb") as f:
        mat.write_binary(f)
    ids = np.concatenate(rows).astype(np.uint32)
    pos = np.arange(len(ids))
    m = trained(AvgPer)
    with open(path, "rb") as f:
        mapped = nubrel.mmapCSR(f)
        with changing_file(path, [(16 + 4 * n_rows, np.uint32, pos, [ids, ids + 10 ** 6])], 1.5) as writer:
            while writer.poll() is None:
                for k in range(n_rows):
                    assert np.isfinite(m.score(mapped[k], False))
    assert unraisables and set(unraisables) <= {(IndexError, OOB, qual(AvgPer, "score"))}


def test_score_of_a_row_whose_id_moves_to_the_weight_count(unraisables, tmp_path):
    """The last id of a row of a mapped file moves, by another process,
    between the last feature and exactly the number of features: the score
    checks every id before its sum, and the sum checks each id again as it
    reads it, so an id that reaches the weights' end in between is refused
    there (the unraisable IndexError and 0.0), never read one past the
    weights, where the array they view holds a NaN."""
    n = 1 << 16  # a long row: the writer's changes fall between the two reads of the last id
    mat = nubrel.CSRMatrixD([D(list(zip(range(n), [1.0] * n)))])
    path = tmp_path / "row.bin"
    with open(path, "wb") as f:
        mat.write_binary(f)
    base = np.ones(n + 1)
    base[n] = np.nan
    m = AvgPer(n)
    m.set_weights(base[:n])
    outcomes = collections.Counter()  # score -> calls; a NaN is the element past the weights
    ids_at, last = 16 + 4, np.array([n - 1])  # the ids follow the header and the row's end offset
    with open(path, "rb") as f:
        row = nubrel.mmapCSR(f)[0]
        with changing_file(path, [(ids_at, np.uint32, last, [last, last + 1])], rounds=200_000) as writer:
            while writer.poll() is None:
                s = m.score(row, False)
                outcomes["NaN" if np.isnan(s) else s] += 1
    assert set(outcomes) == {0.0, float(n)}, outcomes  # both states met, no element past the weights read
    assert unraisables == [(IndexError, OOB, qual(AvgPer, "score"))] * outcomes[0.0]


def test_native_score_honours_python_overrides(cls, unraisables):
    seen = []

    class Sub(cls):
        def score(self, vec, use_avg=True):
            seen.append(use_avg)
            return "1.25"

    m = Sub(4)
    v = vec([(1, 2.0)])
    assert native_score(cls)(m, v, 0, True) == 0.0      # "1.25" is no float
    assert unraisables[0][0] is TypeError and unraisables[0][2] == qual(cls, "score")
    Sub.score = lambda self, vec, use_avg=True: seen.append(use_avg) or 1.25
    assert native_score(cls)(m, v, 0, False) == 1.25 and seen == [True, False]
    assert native_score(cls)(m, v, 1, False) == 0.0 and cls.score(m, v) == 0.0


def test_native_only_methods_are_not_overridable():
    calls = []

    class Ada(AdaGrad):
        def lazyUpdate(self, vec):
            calls.append("lazyUpdate")

    class Mira(AvgMira):
        def hiddenUpdates(self, *args):
            calls.append("hiddenUpdates")

    class Sgd(SgdMomentum):
        def hiddenUpdates(self, *args):
            calls.append("hiddenUpdates")

    v = vec([(1, 1.0)])
    a = Ada(3, lazy_updates=True)
    a.update([(1.0, v)])
    a.score(v, False)
    m = Mira(3)
    m.update(Summed(v))
    m.get_dense(0, 3, False)
    m.score(v)
    s = Sgd(3)
    s.update([(1.0, v)])
    s.score(v)
    s.get_weights()
    assert calls == []


@pytest.mark.parametrize("learner, arrays", [(SgdMomentum, ["weights", "velocity", "lastUpdated"]),
                                             (AvgMira, ["weights", "avgWeights"])], ids=["SgdMomentum", "AvgMira"])
@pytest.mark.parametrize("no_vector", [id(None), None], ids=["None", "null"])
def test_native_hidden_updates_takes_none_or_null_for_no_vector(learner, arrays, no_vector):
    """Slot 1 of SgdMomentum and AvgMira, called natively with None (or a
    null pointer) for its vector, catches up the features start .. end - 1
    (end -1: all of them), as get_dense with testing false does through it."""
    slot = native_slot(learner, 1, ctypes.py_object, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32)
    m, twin = trained(learner), trained(learner)
    for (start, end), dense_end in [((3, 9), 9), ((0, -1), m.n_dimensions)]:
        assert slot(m, no_vector, start, end) is None
        twin.get_dense(start, dense_end, False)
        for name in arrays:
            assert bits(getattr(m, name)) == bits(getattr(twin, name)), name
    before = trained(learner)
    assert any(bits(getattr(m, name)) != bits(getattr(before, name)) for name in arrays)  # something to catch up


# --- set_weights ------------------------------------------------------------------------

def test_set_weights_adopts_the_array(cls):
    m = trained(cls)
    a = np.arange(20.0)
    assert m.set_weights(a) is None
    w = np.asarray(m.weights)
    assert np.shares_memory(w, a) and np.array_equal(np.asarray(m.avgWeights), a)
    assert not np.shares_memory(np.asarray(m.avgWeights), a)
    a[2] = 100.0
    assert m.weights[2] == 100.0 and m.avgWeights[2] == 2.0
    m.update(Summed(vec([(4, 1.0)])), 1000.0) if cls is AvgMira else m.update([(1.0, vec([(4, 1.0)]))])
    assert a[4] == m.weights[4] != 4.0


@pytest.mark.parametrize("layout", [1, 2], ids=["strided", "reversed"])
def test_set_weights_any_stride(cls, layout):
    m = cls(20)
    base = np.random.default_rng(2).normal(size=20)
    a = layouts(base)[layout]
    m.set_weights(a)
    assert list(m.weights) == list(a)
    rng = np.random.default_rng(3)
    for _ in range(4):
        v = random_vec(rng, 20, 7)
        assert m.score(v, False) == dot(v, a)
        assert m.score(misaligned(v), False) == dot(v, a)


def misaligned_array(a):
    """A writable float64 array with a's elements, one byte off alignment."""
    out = np.ndarray(len(a), dtype=np.float64, buffer=bytearray(8 * len(a) + 1), offset=1)
    out[:] = a
    return out


@pytest.mark.parametrize("learner", [AvgPer, AvgMira])
@pytest.mark.parametrize("layout", [1, 2, 3], ids=["strided", "reversed", "misaligned"])
def test_averaged_reads_of_weights_of_any_layout(learner, layout, tmp_path):
    """The reads that add each feature's pending steps give the bits they
    give over contiguous weights."""
    base = np.random.default_rng(2).normal(size=20)
    reads = []
    for weights in (base.copy(), (layouts(base) + [misaligned_array(base)])[layout]):
        m = learner(20)
        m.set_weights(weights)
        rng = np.random.default_rng(3)
        for _ in range(5):
            v = random_vec(rng, 20, 4)
            m.update(Summed(v), 10.0 + abs(m.score(v, False))) if learner is AvgMira else m.update([(1.0, v)])
        path = tmp_path / "w.npy"
        m.save_binary(str(path))
        got = [bits(m.__reduce__()[1][1]), path.read_bytes(), bits(m.score(random_vec(rng, 20, 6)))]
        if learner is AvgMira:
            got += [bits(m.get_dense(0, 20)), bits(m.get_dense(3, 9)), bits(m.get_weights_l1())]
        reads.append(got)
    assert reads[0] == reads[1]


@pytest.mark.parametrize("learner", [AvgMira, SgdMomentum])
def test_testing_get_dense_fills_a_strided_result(learner, monkeypatch):
    """A numpy whose zeros gives a strided array: the testing get_dense
    fills it through its strides, whole slices and broadcast ones alike."""
    m = learner(6)
    for ids in ([0, 5], [1, 2], [5]):
        v = vec([(i, 1.0 + i) for i in ids])
        m.update(Summed(v), 10.0) if learner is AvgMira else m.update([(1.0, v)])
    want = [m.get_dense(0, 6), m.get_dense(2, 5), m.get_dense(5, 8)]
    with_numpy(monkeypatch, zeros=lambda n: np.zeros(2 * n)[::2])
    got = [m.get_dense(0, 6), m.get_dense(2, 5), m.get_dense(5, 8)]
    assert all(not g.flags.c_contiguous for g in got)
    assert [bits(g) for g in got] == [bits(w) for w in want]


def test_set_weights_errors(cls, monkeypatch):
    m = trained(cls)
    before = np.asarray(m.weights).copy()
    e = check_raises(ValueError, "", m.set_weights, np.zeros(19))
    assert e.args == () and last_tb_name(e) == qual(cls, "set_weights")
    check_raises(TypeError, None, m.set_weights, [0.0] * 20)          # right length, no buffer
    check_raises(ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'", m.set_weights,
                 np.zeros(20, dtype=np.float32))
    check_raises(ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)", m.set_weights,
                 np.zeros((20, 1)))
    ro = np.zeros(20)
    ro.flags.writeable = False
    check_raises(ValueError, None, m.set_weights, ro)
    check_raises(TypeError, "object of type 'int' has no len()", m.set_weights, 5)
    check_raises(TypeError, "set_weights() takes exactly 1 positional argument (0 given)", m.set_weights)
    assert np.array_equal(np.asarray(m.weights), before)

    class Other(Exception):
        pass
    monkeypatch.setattr(builtins, "ValueError", Other)   # the builtin kept at start-up is raised
    with pytest.raises(Other.__mro__[1]):
        m.set_weights(np.zeros(3))


# --- save_binary ---------------------------------------------------------------------------

def test_save_binary_writes_the_averaged_weights(cls, tmp_path):
    m, r = trained(cls, steps=4, reference=True)
    avg = np.array(r.averaged_weights())
    path = tmp_path / "avg"
    assert m.save_binary(str(path)) is None
    np.testing.assert_array_equal(np.load(path), avg)
    fm = learn.FileModel(str(path))
    v = vec([(1, 1.0), (7, 2.0)])
    assert fm.score(v) == dot(v, avg)


@pytest.mark.parametrize("learner", [AvgPer, AvgMira])
@pytest.mark.parametrize("what", ["save_binary", "__reduce__"])
@pytest.mark.parametrize("n_after", [3, 10])
def test_averaged_weights_read_the_arrays_the_learner_holds_once_their_array_is_made(learner, what, n_after,
                                                                                      tmp_path, monkeypatch):
    """Python code run while the averaged weights' array is made may give
    the learner arrays of another length: the array, of the length the
    learner had, is filled from the arrays it holds afterwards, each index
    tested against them (IndexError past their end)."""
    m = trained(learner, n=6)

    def empty(n, code):
        m.__init__(n_after)
        v = vec([(n_after - 1, 2.0)])
        m.update(Summed(v)) if learner is AvgMira else m.update([(1.0, v)])
        return np.empty(n, code)
    with_numpy(monkeypatch, empty=empty)
    if n_after < 6:
        e = check_raises(IndexError, OOB, read_arrays, m, what, str(tmp_path / "w.npy"))
        assert last_tb_name(e) == qual(learner, what)
    else:
        assert np.asarray(read_arrays(m, what, str(tmp_path / "w.npy"))).tolist() == [0.0] * 6


def test_save_binary_at_timestep_zero_keeps_the_weights(cls, tmp_path):
    m = cls(5)
    m.save_binary(tmp_path / "new.npy")
    np.testing.assert_array_equal(np.load(tmp_path / "new.npy"), np.zeros(5))
    m.set_weights(np.arange(5.0))
    m.save_binary(tmp_path / "set.npy")
    np.testing.assert_array_equal(np.load(tmp_path / "set.npy"), np.arange(5.0))


def test_save_binary_closes_the_file_when_writing_fails(cls, tmp_path, monkeypatch):
    files = []

    def failing_save(f, arr):
        files.append(f)
        f.write(b"part")
        raise RuntimeError("disk full")
    with_numpy(monkeypatch, save=failing_save)
    e = check_raises(RuntimeError, "disk full", cls(3).save_binary, str(tmp_path / "x"))
    assert qual(cls, "save_binary") in [f.name for f in traceback.extract_tb(e.__traceback__)]
    assert files[0].write.__self__.closed and (tmp_path / "x").read_bytes() == b"part"
    monkeypatch.setattr(learn, "numpy", np)
    monkeypatch.setattr(builtins, "open", None)          # open was kept at start-up
    cls(3).save_binary(str(tmp_path / "y"))
    check_raises(FileNotFoundError, None, cls(3).save_binary, str(tmp_path / "no" / "dir"))


def test_save_binary_raises_when_a_file_size_limit_refuses_any_of_its_bytes(tmp_path):
    """600 features make a 4,928-byte file: 128 bytes of header, 4,800 of
    weights.  A file-size limit anywhere short of that fails every learner's
    save_binary with the refusal, the last bytes included (4,224 and past:
    what a C stream of numpy's own would still hold at its end), and leaves
    the first bytes of the file; at the file's size it passes."""
    rc, out, err = run_python(f"""
        import os, resource, signal
        import pallum.learn as learn
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        path = {str(tmp_path / "w.npy")!r}
        for cls in (learn.AdaGrad, learn.AvgPer, learn.AvgMira, learn.SgdMomentum):
            for cut in (0, 127, 128, 4095, 4096, 4224, 4900, 4927, 4928):
                resource.setrlimit(resource.RLIMIT_FSIZE, (cut, resource.RLIM_INFINITY))
                try:
                    result = repr(cls(600).save_binary(path))
                except OSError as e:
                    result = f"{{type(e).__name__}}: {{e}}"
                resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                print(cls.__name__, cut, os.path.getsize(path), result)
    """)
    assert rc == 0, err
    want = [f"{name} {cut} {cut} " + ("None" if cut == 4928 else "OSError: [Errno 27] File too large")
            for name in ("AdaGrad", "AvgPer", "AvgMira", "SgdMomentum")
            for cut in (0, 127, 128, 4095, 4096, 4224, 4900, 4927, 4928)]
    assert out.splitlines() == want


def test_save_binary_needs_numpy(cls, monkeypatch):
    m = cls(3)
    monkeypatch.delattr(learn, "numpy")
    e = check_raises(NameError, "name 'numpy' is not defined", m.save_binary, "never")
    assert last_tb_name(e) == qual(cls, "save_binary")


# --- the walk over (value, vector) pairs ------------------------------------------------------

@pytest.mark.parametrize("learner", PAIR_WALKERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("item, exc, text", [
    ((1.0, None), TypeError, "Cannot convert NoneType to pallum.nubrel.SparseVectorD"),
    ((1.0, [(1, 1.0)]), TypeError, "Cannot convert list to pallum.nubrel.SparseVectorD"),
    ((1.0, nubrel.SparseVectorF([(1, 1.0)])), TypeError,
     "Cannot convert pallum.nubrel.SparseVectorF to pallum.nubrel.SparseVectorD"),
    ((1.0, D([(1, 1.0)]), 3), ValueError, "too many values to unpack (expected 2)"),
    ([1.0], ValueError, "need more than 1 value to unpack"),
    (range(1), ValueError, "need more than 1 value to unpack"),
    (("x", None), TypeError, "must be real number, not str"),      # the value is converted first
    (5, TypeError, "'int' object is not iterable"),
])
def test_pair_errors_keep_earlier_pairs_and_the_step(learner, item, exc, text):
    m = learner(4)
    good = vec([(2, 1.0)])
    e = check_raises(exc, text, m.update, [(1.0, good), item])
    assert last_tb_name(e) == qual(learner, "update")
    kept = np.asarray(m.velocity if learner is SgdMomentum else m.weights).copy()
    assert kept[2] != 0.0                        # the first pair stays applied
    m.update([])                                 # the failed call did not advance the step:
    m.update([(1.0, good)])                      # with the kept pair, this empty one is step 0
    twin = learner(4)
    twin.update([(1.0, good)])
    twin.update([(1.0, good)])
    assert np.array_equal(np.asarray(m.weights), np.asarray(twin.weights))


@pytest.mark.parametrize("learner", PAIR_WALKERS, ids=lambda c: c.__name__)
def test_any_iterable_of_pairs(learner):
    v, u = vec([(1, 1.0)]), vec([(3, -2.0), (0, 0.5)])
    results = []
    for gradient in ([(1.0, v), (0.5, u)], ((1.0, v), (0.5, u)), iter([[1.0, v], (0.5, u)]),
                     (p for p in [(1, v), (np.float64(0.5), u)])):
        m = learner(5)
        m.update(gradient)
        results.append(np.asarray(m.weights if learner is not SgdMomentum else m.velocity).tobytes())
    assert len(set(results)) == 1


@pytest.mark.parametrize("learner", PAIR_WALKERS, ids=lambda c: c.__name__)
def test_update_arguments(learner):
    m = learner(3)
    if learner is SgdMomentum:
        check_raises(TypeError, "update() takes at most 2 positional arguments (3 given)", m.update, [], 1, 2)
    else:
        check_raises(TypeError, "update() takes exactly 1 positional argument (2 given)", m.update, [], 1)
        check_raises(TypeError, f"{learner.__name__}.update() takes no keyword arguments", m.update, gradient=[])


@pytest.mark.parametrize("learner", [AdaGrad, AvgPer], ids=lambda c: c.__name__)
def test_generator_may_replace_the_weights_between_pairs(learner):
    """Python code runs between two pairs: each pair works on the arrays the
    learner holds at that moment."""
    m = learner(4)
    first = np.zeros(4)
    second = np.zeros(4)

    def gradient():
        m.set_weights(first)
        yield 1.0, vec([(1, 1.0)])
        m.set_weights(second)
        yield 1.0, vec([(2, 1.0)])
    m.update(gradient())
    assert first[1] != 0.0 and first[2] == 0.0 and second[2] != 0.0 and second[1] == 0.0


# --- never initialized ----------------------------------------------------------------------

@pytest.mark.parametrize("learner", AVERAGED + [SgdMomentum], ids=lambda c: c.__name__)
def test_never_initialized(learner, unraisables):
    class Lazy(learner):
        def __init__(self):
            pass
    m = Lazy()
    v = vec([(0, 1.0)])
    check_raises(AttributeError, NOT_INIT, getattr, m, "weights")
    if learner is SgdMomentum:
        check_raises(AttributeError, NOT_INIT, m.score, v)
        check_raises(ZeroDivisionError, "float division", m.update, [(1.0, v)])   # n_examples is 0
        check_raises(AttributeError, NOT_INIT, m.get_weights)
        check_raises(AttributeError, NOT_INIT, m.set_weights, 1.0)
        return
    assert m.score(v) == 0.0 and unraisables[-1] == (AttributeError, NOT_INIT, qual(learner, "score"))
    check_raises(AttributeError, NOT_INIT, m.set_weights, np.zeros(0))
    check_raises(AttributeError, NOT_INIT, m.save_binary, "never")
    check_raises(AttributeError, NOT_INIT, m.__reduce__)
    update = (lambda: m.update(Summed(v))) if learner is AvgMira else (lambda: m.update([(1.0, v)]))
    check_raises(AttributeError, NOT_INIT, update)
    assert m.n_dimensions == 0 and m.fc is None


# --- arrays let go of while Python code can run -----------------------------------------

def test_weights_replaced_while_the_old_array_dies(cls):
    """Letting go of the old weights can run Python code (a weakref callback
    on the array): that code finds the learner whole, holding the new
    weights, never the memory of the array being freed."""
    m = cls(4)
    old = np.full(4, 1.0)
    m.set_weights(old)
    seen = []
    weakref.finalize(old, lambda: seen.append((m.score(vec([(3, 1.0)]), False), list(m.weights))))
    del old
    new = np.full(4, 2.0)
    m.set_weights(new)
    assert seen == [(2.0, [2.0, 2.0, 2.0, 2.0])]
    assert m.score(vec([(3, 1.0)]), False) == 2.0


def test_weights_set_again_while_the_old_array_dies(cls):
    """Python code run by letting go of the old weights may itself give the
    learner other weights: the later call wins and no array is kept
    twice or lost."""
    m = cls(4)
    old = np.full(4, 1.0)
    m.set_weights(old)
    later = np.full(4, 3.0)
    weakref.finalize(old, lambda: m.set_weights(later))
    del old
    new = np.full(4, 2.0)
    before = sys.getrefcount(new), sys.getrefcount(later)
    m.set_weights(new)
    assert np.shares_memory(np.asarray(m.weights), later)
    assert m.score(vec([(3, 1.0)]), False) == 3.0
    del m
    gc.collect()
    assert (sys.getrefcount(new), sys.getrefcount(later)) == before


# --- arrays replaced by a collection inside a native call ---------------------------------

N_REPLACED = 6


class Watched(np.ndarray):
    """An array that calls its `on_death`, when it has been given one, as it
    dies; when that returns True the array lives on (kept here), so that
    code still using it finds it whole instead of freed memory."""
    kept = []

    def __del__(self):
        on_death = vars(self).get("on_death")
        if on_death is not None and on_death():
            Watched.kept.append(self)


def full(k):
    return np.full(N_REPLACED, float(k)).view(Watched)


def replace_arrays(m, k):
    """Gives m new arrays, every element of its weights k (of its other
    arrays k or 0), dropping its only references to the old ones; a
    FileModel loads through a numpy whose load(k) gives them."""
    if isinstance(m, learn.FileModel):
        m.__init__(k)
    elif isinstance(m, SgdMomentum):
        m.__init__(N_REPLACED)
        m.set_weights(float(k))
    elif k % 2:
        m.set_weights(full(k))
    else:
        m.__init__(N_REPLACED)
        m.set_weights(full(k))


def read_arrays(m, what, fname):
    """An array of m as an operation gives it: an attribute, the averaged
    weights of __reduce__ or of the file save_binary writes to fname,
    get_dense over all features (with the catch-up), get_weights."""
    if what == "save_binary":
        m.save_binary(fname)
        return np.load(fname)
    if what == "__reduce__":
        return m.__reduce__()[1][1]
    if what == "get_dense":
        return m.get_dense(0, N_REPLACED) if isinstance(m, learn.FileModel) else m.get_dense(0, N_REPLACED, False)
    if what == "get_weights":
        return m.get_weights()
    if what == "get_dense_testing":
        return m.get_dense(0, N_REPLACED)
    return getattr(m, what)


# (learner, read, the array the read exports; None: not watched, as
# SgdMomentum.save_binary, which calls get_weights by name, and the averaged
# weights of AvgPer and AvgMira and SgdMomentum's testing get_dense, which
# read the learner's arrays only once their result is made).
@pytest.mark.parametrize("learner, what, exported", [
    *[(c, what, exported) for c in AVERAGED for what, exported in [
        ("weights", "weights"), ("avgWeights", "avgWeights"),
        *[(read, "avgWeights" if c is AdaGrad else None) for read in ("__reduce__", "save_binary")]]],
    (AvgMira, "get_dense", "weights"),
    *[(SgdMomentum, what, exported) for what, exported in [
        ("weights", "weights"), ("velocity", "velocity"), ("lastUpdated", "lastUpdated"),
        ("get_weights", "weights"), ("get_dense", "weights"), ("get_dense_testing", None), ("save_binary", None)]],
    (learn.FileModel, "weights", "weights"), (learn.FileModel, "get_dense", "weights"),
], ids=lambda x: getattr(x, "__name__", x))
def test_arrays_replaced_by_a_collection_inside_a_read(learner, what, exported, tmp_path, monkeypatch):
    """Python code run by a collection inside a read (making a view or an
    array allocates) gives the learner new arrays and drops the old ones.
    The array that the read exports is not freed while it is being
    exported, and the read gives whole arrays, each of one replacement's
    values, which stay as they were once the learner has moved on.  Every
    array the learner gets records its death: one that dies while it is
    exported is recorded and lives on, so that the read can go on."""
    # exporting: the number of the arrays the learner holds when the read
    # turns to exporting `exported`, until the read holds a view of it (the
    # learner may then drop it).  An attribute, get_weights and the averaged
    # weights export before anything allocates (the module's numpy is a
    # plain module: looking a name up in it allocates nothing); AdaGrad's
    # averaged weights hold the view once numpy.asarray gets it.  get_dense
    # exports once numpy.zeros(n) has made its result and holds the view
    # until it copies from it into that result.
    current, exporting, freed_while_exported = [0], [None], []

    def watch(k):
        if exported:
            getattr(m, exported).obj.on_death = lambda: exporting[0] == k and not freed_while_exported.append(k)

    def replace():
        current[0] += 1
        replace_arrays(m, current[0])
        watch(current[0])

    def asarray(view):
        exporting[0] = None
        return np.asarray(view)

    class Result(np.ndarray):
        def __setitem__(self, key, value):
            exporting[0] = None
            super().__setitem__(key, value)

    def zeros(n, *code):
        if code:
            return np.zeros(n, *code).view(Watched)
        a = np.zeros(n).view(Result)
        exporting[0] = current[0]
        return a

    numpy = types.ModuleType("numpy")
    vars(numpy).update(zeros=zeros, asarray=asarray, empty=lambda n, code: np.empty(n, code).view(Watched),
                       save=np.save, load=lambda k, allow_pickle: full(k))
    monkeypatch.setattr(learn, "numpy", numpy)
    m = learner.__new__(learner)
    replace_arrays(m, 0)
    watch(0)
    got, pad, fname = [], [], str(tmp_path / "saved.npy")
    with collections_run(replace):
        for i in range(200):
            for _ in range(i % 4):  # moves the collections over the allocations of the read
                pad.append(set())  # a new container (no free list of spare sets)
            exporting[0] = None if what == "get_dense" else current[0]
            got.append(read_arrays(m, what, fname))
            exporting[0] = None
    Watched.kept.clear()
    assert current[0] > 0 and freed_while_exported == []
    for a in got:
        a = np.asarray(a)
        assert a.shape == (N_REPLACED,) and len(set(a.tolist())) == 1 and a[0] in range(current[0] + 1)
