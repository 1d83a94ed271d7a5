"""FileModel, and through it the conventions the learners share: loading,
typed views of any stride, live-view attributes, fc, the score entry with
its unraisable errors and override dispatch, the dense dot product and
dense slices."""
import gc
import inspect
import os
import pickle
import weakref

import numpy as np
import pytest

import pallum.learn as learn
import pallum.nubrel as nubrel
from helpers import check_raises, last_tb_name, native_slot
from learn_helpers import (NOT_INIT, OOB, D, dot, layouts, misaligned, native_score, qual, random_vec, vec,
                           with_numpy)

FileModel = learn.FileModel


@pytest.fixture
def saved(tmp_path):
    """Saves an array as an NPY file; returns the file name."""
    def save(a, name="w.npy"):
        path = tmp_path / name
        np.save(path, a, allow_pickle=True)
        return str(path)
    return save


@pytest.fixture
def model(saved):
    w = np.random.default_rng(3).normal(size=40)
    return FileModel(saved(w)), w


def test_loads_the_array_it_scores_with(model):
    m, w = model
    assert m.n_dimensions == 40 and m.fc is None
    np.testing.assert_array_equal(np.asarray(m.weights), w)
    v = random_vec(np.random.default_rng(1), 40, 12)
    assert m.score(v) == dot(v, w) == m.score(v, False) == m.score(vec=v, use_avg=None)
    assert m.score(D([])) == 0.0


def test_signatures_and_docs(model):
    m, _ = model
    assert FileModel.__doc__ is None
    assert str(inspect.signature(FileModel)) == "(fname)"
    assert str(inspect.signature(m.score)) == "(vec, use_avg=True)"
    assert str(inspect.signature(m.get_dense)) == "(start, end)"
    assert FileModel.score.__doc__ is None and FileModel.get_dense.__doc__ is None


def test_constructor_arguments(saved):
    check_raises(TypeError, "__init__() takes exactly 1 positional argument (0 given)", FileModel)
    check_raises(TypeError, "__init__() takes exactly 1 positional argument (2 given)", FileModel, "a", "b")
    e = check_raises(TypeError, "__init__() got an unexpected keyword argument 'name'", FileModel, name="a")
    assert last_tb_name(e) == qual(FileModel, "__init__")
    assert FileModel(fname=saved(np.ones(2))).n_dimensions == 2


@pytest.mark.parametrize("array, exc, text", [
    (np.zeros(3, dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (np.zeros(3, dtype=np.int64), ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
    (np.zeros((2, 3)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.float64(1.5), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
])
def test_refuses_other_arrays(saved, array, exc, text):
    e = check_raises(exc, text, FileModel, saved(array))
    assert last_tb_name(e) == qual(FileModel, "__init__")


def test_missing_file(tmp_path):
    check_raises(FileNotFoundError, None, FileModel, str(tmp_path / "none.npy"))


def test_object_array_file_runs_no_code(saved, tmp_path):
    marker = tmp_path / "code-ran"

    class Payload:
        def __reduce__(self):
            return os.mkdir, (str(marker),)

    fname = saved(np.array([Payload()], dtype=object))
    check_raises(ValueError, "Object arrays cannot be loaded when allow_pickle=False", FileModel, fname)
    assert not marker.exists()


def test_array_attribute_is_a_live_view(model):
    m, w = model
    a, b = m.weights, m.weights
    assert a is not b and isinstance(a, memoryview)
    arr = np.asarray(a)
    assert np.shares_memory(arr, np.asarray(b))
    v = vec([(2, 1.0), (5, 2.0)])
    arr[2] = 10.0
    assert m.score(v) == 10.0 + 2.0 * w[5]
    assert m.get_dense(2, 3)[0] == 10.0


def test_fc_attribute(model):
    m, _ = model
    m.fc = ["any", "object"]
    assert m.fc == ["any", "object"]
    del m.fc
    assert m.fc is None
    check_raises(AttributeError, None, setattr, m, "n_dimensions", 3)
    check_raises(AttributeError, None, setattr, m, "weights", None)


def test_fc_cycle_is_collected(saved):
    class Sub(FileModel):
        pass
    m = Sub(saved(np.ones(2)))
    m.fc = m
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None


def test_no_pickled_form(model):
    check_raises(TypeError, "cannot pickle 'pallum.learn.FileModel' object", pickle.dumps, model[0])


# --- typed views of any stride ------------------------------------------------

@pytest.mark.parametrize("layout", [0, 1, 2], ids=["contiguous", "strided", "reversed"])
def test_scores_through_the_stride(monkeypatch, saved, layout):
    w = np.random.default_rng(5).normal(size=30)
    held = layouts(w)[layout]
    with_numpy(monkeypatch, load=lambda fname, allow_pickle: held)
    m = FileModel(saved(w))
    monkeypatch.setattr(learn, "numpy", np)
    rng = np.random.default_rng(6)
    for _ in range(5):
        v = random_vec(rng, 30, 9)
        assert m.score(v) == dot(v, w)
    held[7] = 100.0
    assert m.score(vec([(7, 0.5)])) == 50.0
    np.testing.assert_array_equal(m.get_dense(5, 9), held[5:9])


def test_misaligned_vector_values(monkeypatch, saved):
    w = np.random.default_rng(8).normal(size=30)
    held = layouts(w)[2]
    with_numpy(monkeypatch, load=lambda fname, allow_pickle: held)
    m = FileModel(saved(w))
    v = random_vec(np.random.default_rng(9), 30, 11)
    assert m.score(misaligned(v)) == dot(v, w)


# --- unraisable errors of score --------------------------------------------------

@pytest.mark.parametrize("weights, v", [
    (np.zeros(0), D([])),                                # element 0 is touched first
    (np.zeros(0), vec([(0, 1.0)])),
    (np.ones(5), vec([(1, 1.0), (5, 2.0)])),             # id == length
    (np.ones(5), vec([(4, 1.0), (2**32 - 1, 1.0)])),     # ids are unsigned
], ids=["empty-array-empty-vec", "empty-array", "id-at-end", "largest-id"])
def test_out_of_bounds_reported_unraisably(saved, unraisables, weights, v):
    m = FileModel(saved(weights))
    assert m.score(v) == 0.0
    assert unraisables == [(IndexError, OOB, qual(FileModel, "score"))]


def test_never_initialized(saved, unraisables):
    class Lazy(FileModel):
        def __init__(self):
            pass
    m = Lazy()
    assert m.score(vec([(0, 1.0)])) == 0.0
    assert unraisables == [(AttributeError, NOT_INIT, qual(FileModel, "score"))]
    check_raises(AttributeError, NOT_INIT, getattr, m, "weights")
    check_raises(AttributeError, NOT_INIT, m.get_dense, 0, 1)
    assert m.n_dimensions == 0 and m.fc is None


@pytest.mark.parametrize("bad, got", [(None, "NoneType"),
                                      (nubrel.SparseVectorF([(1, 1.0)]), "pallum.nubrel.SparseVectorF"),
                                      ([(1, 1.0)], "list")])
def test_vec_type_test(model, bad, got):
    e = check_raises(TypeError, f"Argument 'vec' has incorrect type (expected pallum.nubrel.SparseVectorD, got {got})",
                     model[0].score, bad)
    assert last_tb_name(e) == qual(FileModel, "score")


def test_use_avg_truth_test_comes_before_the_type_test(model):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth value")
    check_raises(RuntimeError, "no truth value", model[0].score, None, NoTruth())
    check_raises(TypeError, "score() takes at most 2 positional arguments (3 given)", model[0].score, D(), 1, 2)


def test_vector_subclass_accepted(model):
    class MyVec(D):
        pass
    m, w = model
    assert m.score(MyVec([(3, 2.0)])) == 2.0 * w[3]


# --- native score and Python overrides ------------------------------------------

def test_native_score_honours_overrides(saved, unraisables):
    calls = []

    class Sub(FileModel):
        def score(self, vec, use_avg=True):
            calls.append(use_avg)
            return 2.5

    class Failing(FileModel):
        def score(self, vec, use_avg=True):
            raise KeyError("inside")

    fname = saved(np.ones(4))
    v = vec([(1, 3.0)])
    slot = native_score(FileModel)
    assert slot(Sub(fname), v, 0, False) == 2.5 and calls == [False]
    assert slot(Sub(fname), v, 1, True) == 3.0 and calls == [False]   # dispatch off
    assert FileModel.score(Sub(fname), v) == 3.0                     # the Python entry skips it
    assert slot(FileModel(fname), v, 0, True) == 3.0
    assert slot(Failing(fname), v, 0, True) == 0.0
    assert unraisables == [(KeyError, "'inside'", qual(FileModel, "score"))]


# --- get_dense ----------------------------------------------------------------------

def test_get_dense_copies(model):
    m, w = model
    r = m.get_dense(0, m.n_dimensions)
    np.testing.assert_array_equal(r, w)
    assert r.dtype == np.float64 and not np.shares_memory(r, np.asarray(m.weights))
    r[:] = 0.0
    np.testing.assert_array_equal(np.asarray(m.weights), w)
    np.testing.assert_array_equal(m.get_dense(start=3, end=8), w[3:8])
    assert m.get_dense(3, 3).shape == (0,)


def test_get_dense_errors(model):
    m, _ = model
    check_raises(ValueError, None, m.get_dense, 35, 45)        # the slice is shorter
    check_raises(ValueError, "negative dimensions are not allowed", m.get_dense, 5, 2)
    e = check_raises(TypeError, None, m.get_dense, "a", 2)
    assert last_tb_name(e) == qual(FileModel, "get_dense")
