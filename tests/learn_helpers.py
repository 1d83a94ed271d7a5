"""Shared helpers of the learner tests: feature vectors, layouts of numpy
arrays, a stand-in for the module's numpy, and plain-Python dot products."""
import ctypes
import pickle
import types

import numpy as np
import pytest

import learn_reference
import pallum.learn as learn
import pallum.nubrel as nubrel
from helpers import fields, native_slot

D = nubrel.SparseVectorD
OOB = "Out of bounds on buffer access (axis 0)"
NOT_INIT = "Memoryview is not initialized"


def qual(cls, name):
    return f"pallum.learn.{cls.__name__}.{name}"


def vec(pairs):
    return D([(int(i), float(x)) for i, x in pairs])


def random_vec(rng, n_dims, size, scale=1.0):
    """A vector of `size` distinct ids below n_dims, in random order."""
    ids = rng.choice(n_dims, size=size, replace=False)
    return vec(zip(ids, rng.normal(scale=scale, size=size)))


class Summed:
    """What AvgMira.update takes: an object whose to_vec() gives the vector
    (in the system a weighted list of sparse vectors, whose to_vec sums its
    members)."""

    def __init__(self, v):
        self.v = v

    def to_vec(self):
        return self.v


def layouts(a):
    """The same elements as a in a contiguous, a strided and a reversed
    (negative-stride) array, each writable."""
    strided = np.zeros(2 * len(a))[::2]
    strided[:] = a
    backwards = np.zeros(len(a))[::-1]
    backwards[:] = a
    return [a.copy(), strided, backwards]


def dot(v, dense):
    """The dense dot product in entry order from 0.0, in plain Python."""
    s = 0.0
    for i, x in v:
        s += x * float(dense[i])
    return s


def misaligned(v):
    """A SparseVectorD viewing a copy of v's values at an address that is
    not a multiple of 8 (as a row view of a memory-mapped file may), and
    v's ids; the view keeps the memory and v alive."""
    n = len(v)
    buf = bytearray(8 * n + 1)
    raw = (ctypes.c_char * len(buf)).from_buffer(buf)
    ctypes.memmove(ctypes.addressof(raw) + 1, fields(v).vals_ptr or 0, 8 * n)
    owner = [buf, raw, v]
    view = D()
    f = fields(view)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(owner))
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(None))
    f.owner = id(owner)
    f.vals_ptr = ctypes.addressof(raw) + 1
    f.idx_ptr = fields(v).idx_ptr
    f.my_len = n
    assert f.vals_ptr % 8 == 1
    return view


class NumpyStandIn(types.ModuleType):
    """Module attribute `numpy` of pallum.learn replaced: every name is
    numpy's but those given."""

    def __init__(self, **overrides):
        super().__init__("numpy")
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(np, name)


def with_numpy(monkeypatch, **overrides):
    monkeypatch.setattr(learn, "numpy", NumpyStandIn(**overrides))


def bits(x):
    """The bytes of x as float64 (a number, a sequence or a view): equal
    bits, -0.0 and NaN payloads included."""
    return np.asarray(x, dtype=np.float64).tobytes()


def as_numpy_assigns(values, start, end):
    """numpy.zeros(end - start) assigned the slice start:end of values (a
    one-element slice broadcast over it), or the error numpy raises."""
    try:
        r = np.zeros(end - start)
        r[:] = np.asarray(values, dtype=np.float64)[start:end]
        return r
    except ValueError as e:
        return e


# Slices of 6 features: whole, inside, negative, one element broadcast from
# either end (range(6)[-8:-5] is [0]), empty, and refused by numpy.
SLICES = [(0, 6), (2, 5), (-4, -1), (-8, -5), (5, 8), (3, 4), (3, 3), (-1, -1), (6, 6), (7, 8), (5, 9), (7, 9),
          (-9, -5)]


def check_slice(get_dense, values, start, end):
    """get_dense(start, end) gives what as_numpy_assigns gives, to the bit, or
    numpy's error with its text."""
    want = as_numpy_assigns(values, start, end)
    if isinstance(want, ValueError):
        with pytest.raises(ValueError) as info:
            get_dense(start, end)
        assert type(info.value) is ValueError and str(info.value) == str(want)
    else:
        assert bits(get_dense(start, end)) == bits(want)


def pairs_of(gradient):
    """A gradient of (value, SparseVectorD) pairs as (value, [(id, x)...])."""
    return [(float(val), list(v)) for val, v in gradient]


def random_gradient(rng, n_dims, max_pairs=3, scale=1.0):
    """0 to max_pairs pairs of a random value and a random vector of up to
    8 entries below n_dims; ids repeat now and then."""
    gradient = []
    for _ in range(rng.integers(0, max_pairs + 1)):
        size = int(rng.integers(0, 9))
        ids = rng.integers(0, n_dims, size=size)
        gradient.append((float(rng.normal()), vec(zip(ids, rng.normal(scale=scale, size=size)))))
    return gradient


def trained(cls, n=20, steps=5, seed=0, reference=False):
    """A learner of cls with n features after `steps` updates on random
    vectors (AvgMira: one vector a step, with a target above its score);
    with `reference`, (the learner, its plain-Python transcription given
    the same updates)."""
    rng = np.random.default_rng(seed)
    m = cls(n)
    r = getattr(learn_reference, cls.__name__)(n)
    for _ in range(steps):
        v = random_vec(rng, n, 5)
        if cls is learn.AvgMira:
            loss = 1.0 + abs(m.score(v, False))
            m.update(Summed(v), loss)
            r.update(list(v), loss)
        else:
            gradient = [(1.0, v), (-0.5, random_vec(rng, n, 3))]
            m.update(gradient)
            r.update(pairs_of(gradient))
    return (m, r) if reference else m


def native_score(cls):
    """Slot 0 of a learner class's native table, score(self, vec,
    skip_dispatch, use_avg), callable with the interpreter lock held."""
    return native_slot(cls, 0, ctypes.c_double, ctypes.py_object, ctypes.c_int, ctypes.c_bool)


def check_against_eager(m, history, probes, path):
    """The averages that m hands out against the eager average: its weights
    after every step (history) summed and divided by the steps, within
    1e-12 of the largest average (times the probe's L1 norm for a score).
    Checked: the array that save_binary writes to path and a FileModel's
    scores over it, the weights of m pickled and rebuilt, and m's averaged
    score of each probe (the score comes last: AvgMira's catches up the
    probe's features).  Returns the eager average and the bound."""
    eager = np.sum(history, axis=0) / len(history)
    bound = 1e-12 * float(np.abs(eager).max())
    m.save_binary(str(path))
    np.testing.assert_allclose(np.load(path), eager, rtol=0, atol=bound)
    np.testing.assert_allclose(np.asarray(pickle.loads(pickle.dumps(m)).weights), eager, rtol=0, atol=bound)
    served = learn.FileModel(str(path))
    for p in probes:
        want, norm = dot(p, eager), sum(abs(x) for _, x in p)
        assert abs(served.score(p) - want) <= bound * norm
        assert abs(m.score(p) - want) <= bound * norm
    return eager, bound
