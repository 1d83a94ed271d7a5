"""AvgMira: the step that brings a vector's score to the target, checked
against the plain-Python transcription; the lazy average, its catch-up by
score and get_dense, and the exact averages read without one;
get_weights_l1; warnings; overrides reached by update; vectors refilled by
Python code in the middle of an update."""
import io
import pickle
import sys

import numpy as np
import pytest

import learn_reference as ref
import pallum.learn as learn
from helpers import check_raises, last_tb_name, run_python
from learn_helpers import OOB, SLICES, Summed, D, bits, check_against_eager, check_slice, qual, random_vec, trained, vec

AvgMira = learn.AvgMira


def train(m, r, rng, n, steps):
    for _ in range(steps):
        v = random_vec(rng, n, int(rng.integers(1, 7)))
        loss = m.score(v, False) + float(rng.uniform(0.0, 2.0))
        m.update(Summed(v), loss)
        r.update(list(v), loss)


def test_update_sums_a_weighted_list_of_vectors():
    # The weighted list's to_vec sums its members: the update equals one
    # with the summed vector.
    import pallum.nubrel as nubrel
    a, b = vec([(1, 1.0), (3, 2.0)]), vec([(3, 1.0), (5, 4.0)])
    weighted = nubrel.SparseVectorsD()
    weighted.add(a, 2.0)
    weighted.add(b, -1.0)
    summed = vec([(1, 2.0), (3, 3.0), (5, -4.0)])
    m, r = AvgMira(8), ref.AvgMira(8)
    m.update(weighted, 1.5)
    r.update(list(summed), 1.5)
    assert bits(m.weights) == bits(r.w) and bits(m.avgWeights) == bits(r.avg)


@pytest.mark.parametrize("seed", range(4))
def test_matches_the_transcription(seed):
    rng = np.random.default_rng(seed)
    n = 20
    m, r = AvgMira(n), ref.AvgMira(n)
    for _ in range(6):
        train(m, r, rng, n, 5)
        probe = random_vec(rng, n, 5)
        assert bits(m.score(probe, False)) == bits(r.score(list(probe), False))
        assert bits(m.score(probe)) == bits(r.score(list(probe)))
        assert bits(m.get_weights_l1()) == bits(r.get_weights_l1())
    assert bits(m.weights) == bits(r.w) and bits(m.avgWeights) == bits(r.avg)


def test_averaged_score_is_the_exact_average():
    rng = np.random.default_rng(11)
    m = AvgMira(15)
    history = []
    for _ in range(12):
        v = random_vec(rng, 15, 3)
        m.update(Summed(v), m.score(v, False) + 1.0)
        history.append(np.asarray(m.weights).copy())
    probe = random_vec(rng, 15, 15)
    want = sum(float(np.dot(h[[i for i, _ in probe]], [x for _, x in probe])) for h in history) / 12
    got = m.score(probe)
    assert got == pytest.approx(want, rel=1e-12) and m.score(probe) == got


def test_stated_steps(unraisables):
    m = AvgMira(10)
    v = vec([(3, 2.0)])
    m.update(Summed(v))
    assert m.weights[3] == 0.5 and not any(m.avgWeights) and m.score(v, False) == 1.0
    m.update(Summed(v))
    assert m.weights[3] == 0.5 and m.avgWeights[3] == 0.5
    assert m.get_dense(3, 4)[0] == 0.5                      # 0.5 after both steps
    e = check_raises(AssertionError, None, m.update, Summed(v), 0.0)
    assert e.args == (-1.0,) and last_tb_name(e) == qual(AvgMira, "update")
    assert m.weights[3] == 0.5 and m.get_dense(3, 4)[0] == 0.5
    assert unraisables == []


def test_negative_margin_applies_with_assertions_disabled():
    rc, out, err = run_python("""
        import pallum.learn, pallum.nubrel
        class Summed:
            def to_vec(self):
                return pallum.nubrel.SparseVectorD([(3, 2.0)])
        m = pallum.learn.AvgMira(10)
        m.update(Summed())
        m.update(Summed(), 0.0)
        print(m.weights[3])
    """, "-O")
    assert rc == 0, err
    assert out.strip() == "0.0"


@pytest.mark.parametrize("got, exc, text", [
    (D([]), ZeroDivisionError, "float division"),
    (vec([(1, 0.0), (2, 0.0)]), ZeroDivisionError, "float division"),
    (None, TypeError, "Cannot convert NoneType to pallum.nubrel.SparseVectorD"),
    ([(1, 1.0)], TypeError, "Cannot convert list to pallum.nubrel.SparseVectorD"),
])
def test_update_refusals_change_nothing(got, exc, text):
    m = AvgMira(5)
    e = check_raises(exc, text, m.update, Summed(got))
    assert last_tb_name(e) == qual(AvgMira, "update")
    assert not any(m.weights)
    check_raises(ZeroDivisionError, "float division", m.get_weights_l1)   # still at step 0


def test_update_arguments():
    m = AvgMira(5)
    check_raises(AttributeError, None, m.update, [(1.0, vec([(1, 1.0)]))])   # no to_vec
    check_raises(TypeError, "must be real number, not str", m.update, Summed(vec([(1, 1.0)])), "x")
    m.update(gradient=Summed(vec([(1, 2.0)])), loss=4.0)
    assert m.weights[1] == 2.0


def test_id_beyond_the_arrays_keeps_earlier_entries(unraisables):
    m = AvgMira(4)
    e = check_raises(IndexError, OOB, m.update, Summed(vec([(1, 1.0), (4, 1.0)])))
    assert last_tb_name(e) == qual(AvgMira, "update")
    assert unraisables == [(IndexError, OOB, qual(AvgMira, "score"))]   # the margin's score gave 0.0
    assert m.weights[1] != 0.0                               # margin 1 / ss 2
    check_raises(ZeroDivisionError, "float division", m.get_weights_l1)   # the step did not count


def test_update_uses_score_and_dot_self_overrides():
    class Biased(AvgMira):
        def score(self, vec, use_avg=True):
            return 0.5

    class Doubled(D):
        def dotSelf(self):
            return 8.0

    m = Biased(6)
    m.update(Summed(Doubled([(2, 1.0)])), 1.5)       # margin 1.5 - 0.5, ss 8
    assert m.weights[2] == 1.0 / 8.0


def test_python_code_refilling_the_vector_mid_update():
    """The score override and dotSelf run Python code that refills the
    vector: the step uses the arrays the vector holds afterwards."""
    class Refill(AvgMira):
        def score(self, vec, use_avg=True):
            vec.__init__([(0, 1.0), (4, 2.0), (5, 2.0)])
            return 0.0

    class Shrinking(D):
        def dotSelf(self):
            self.__init__([(1, 3.0)])
            return 9.0

    m = Refill(6)
    m.update(Summed(vec([(2, 1.0)])))
    assert list(m.weights) == [1.0 / (1 + 4 + 4), 0, 0, 0, 2.0 / 9, 2.0 / 9]
    m = AvgMira(6)
    m.update(Summed(Shrinking([(0, 1.0), (2, 1.0), (3, 1.0)])), 9.0)
    assert list(m.weights) == [0, 3.0, 0, 0, 0, 0]


# --- catch-up ------------------------------------------------------------------------------

def test_get_dense_testing_and_catch_up():
    m = AvgMira(6)
    v = vec([(2, 1.0), (4, 2.0)])
    check_raises(ZeroDivisionError, "float division", m.get_dense, 0, 6)
    current = m.get_dense(0, 6, False)
    assert list(current) == [0.0] * 6
    m.update(Summed(v))
    assert list(current) == [0.0] * 6
    m.update(Summed(vec([(1, 1.0)])))
    m.update(Summed(vec([(1, 1.0)])))
    averaged = m.get_dense(0, 6)                   # the exact averages, with nothing caught up
    assert list(averaged) == [0.0, (1.0 * 1 + 1.0) * (1 / 3), (0.2 * 3 + 0.0) * (1 / 3), 0.0,
                              (0.4 * 3 + 0.0) * (1 / 3), 0.0]
    assert list(m.avgWeights) == [0.0, 1.0, 0.0, 0.0, 0.0, 0.0]
    assert list(m.get_dense(2, 5, testing=False)) == [0.2, 0.0, 0.4]
    assert m.get_dense(0, 6)[2] == pytest.approx(0.2)   # caught up: the exact average
    assert m.avgWeights[2] == pytest.approx(0.6)
    assert bits(m.get_dense(0, 6)) == bits(averaged)
    check_raises(ValueError, "negative dimensions are not allowed", m.get_dense, 5, 2, False)
    e = check_raises(IndexError, OOB, m.get_dense, 4, 9, False)   # the catch-up passes the end
    assert last_tb_name(e) == qual(AvgMira, "hiddenUpdates")
    check_raises(ValueError, None, m.get_dense, 4, 9)              # numpy's broadcasting error
    check_raises(OverflowError, "value too large to convert to int", m.get_dense, 0, 2**31, False)


def test_whole_range_catch_up_and_negative_bounds():
    m = AvgMira(5)
    m.update(Summed(vec([(0, 1.0), (4, 1.0)])))
    m.update(Summed(vec([(1, 1.0)])))
    check_raises(ValueError, "negative dimensions are not allowed", m.get_dense, 0, -1, False)
    assert list(m.avgWeights) == [1.0, 1.0, 0, 0, 1.0]      # end -1 stood for all 5 features
    e = check_raises(IndexError, OOB, m.get_dense, -5, -2, False)   # bounds compared unsigned
    assert last_tb_name(e) == qual(AvgMira, "hiddenUpdates")
    before = np.asarray(m.avgWeights).copy()
    check_raises(ValueError, None, m.get_dense, -2, 3, False)       # nothing caught up, then numpy
    assert np.array_equal(np.asarray(m.avgWeights), before)
    assert list(m.get_dense(-3, -1, True)) == list(np.asarray(m.avgWeights)[-3:-1] / 2)


def test_averaged_score_catches_up_its_features_only():
    m = AvgMira(5)
    m.update(Summed(vec([(0, 1.0), (3, 1.0)])))
    m.update(Summed(vec([(1, 1.0)])))
    assert m.score(vec([(0, 1.0)])) == 0.5 / 2 * 2 and list(m.avgWeights) == [1.0, 0, 0, 0, 0]
    assert m.score(vec([(0, 1.0)])) == 0.5 and list(m.avgWeights) == [1.0, 0, 0, 0, 0]


@pytest.mark.parametrize("seed", range(3))
def test_averages_are_the_eager_average(seed, tmp_path):
    """Every read of the averages gives the weights summed after every step
    over the steps, whatever catch-ups (averaged scores, get_dense with
    testing false) run between the updates: vectors with repeated ids, most
    over features 0 to 4 so that the others wait long stretches, each with
    a loss at or above its current score."""
    rng = np.random.default_rng(seed)
    n = 30
    m, history = AvgMira(n), []
    for step in range(1, 151):
        size = int(rng.integers(1, 7))
        v = vec(zip(rng.integers(0, 5 if rng.random() < 0.9 else n, size=size), rng.normal(size=size)))
        m.update(Summed(v), m.score(v, False) + float(rng.uniform(0.0, 2.0)))
        history.append(np.asarray(m.weights).copy())
        read = rng.integers(3)
        if read == 0:
            m.score(random_vec(rng, n, 6))
        elif read == 1:
            m.get_dense(0, n, False)
        if step % 50 == 0:
            eager = np.sum(history, axis=0) / len(history)
            bound = 1e-12 * float(np.abs(eager).max())
            np.testing.assert_allclose(m.get_dense(0, n), eager, rtol=0, atol=bound)
            assert abs(m.get_weights_l1() - float(np.abs(eager).sum())) <= bound * n
            check_against_eager(m, history, [random_vec(rng, n, 8) for _ in range(5)], tmp_path / "avg.npy")


@pytest.mark.parametrize("read", [
    lambda m, path: (m.save_binary(str(path)), path.read_bytes())[1],
    lambda m, path: pickle.dumps(m),
    lambda m, path: bits(m.get_dense(0, m.n_dimensions)),
    lambda m, path: bits(m.get_weights_l1()),
], ids=["save_binary", "pickle", "get_dense", "get_weights_l1"])
def test_reads_give_the_same_bits_before_and_after_a_whole_catch_up(read, tmp_path):
    m = trained(AvgMira, n=20, steps=12)
    stored = bits(m.avgWeights)
    before = read(m, tmp_path / "before.npy")
    m.get_dense(0, m.n_dimensions, False)
    assert bits(m.avgWeights) != stored                    # there were pending steps to catch up
    assert read(m, tmp_path / "after.npy") == before


@pytest.mark.parametrize("start, end", SLICES)
def test_get_dense_testing_slices_as_numpy_assigns_them(start, end):
    m, r = trained(AvgMira, n=6, steps=6, reference=True)
    check_slice(m.get_dense, [r.averaged_sum(i) * (1.0 / r.t) for i in range(6)], start, end)
    assert bits(m.avgWeights) == bits(r.avg)                 # nothing caught up


def test_get_dense_testing_broadcasts_the_one_feature_a_slice_covers():
    m = AvgMira(6)
    for ids in ([0, 5], [1, 2], [5], [3, 4]):
        m.update(Summed(vec([(i, 1.0) for i in ids])), 1.0)
    assert m.get_dense(0, 6).tolist() == [0.5, 0.375, 0.375, 0.125, 0.125, 0.75]
    assert m.get_dense(-8, -5).tolist() == [0.5, 0.5, 0.5]
    m = AvgMira(6)
    m.update(Summed(vec([(5, 1.0)])), 1.0)
    m.update(Summed(vec([(5, 1.0)])), 2.0)
    assert m.get_dense(5, 8).tolist() == [1.5, 1.5, 1.5]
    check_raises(IndexError, OOB, m.get_dense, 5, 8, False)
    fresh = AvgMira(6)
    check_raises(ValueError, "could not broadcast input array from shape (2,) into shape (3,)", fresh.get_dense, 4, 7)
    check_raises(ZeroDivisionError, "float division", fresh.get_dense, 5, 8)   # the bounds pass, then no step


@pytest.mark.parametrize("length", [8, 3])
def test_get_dense_testing_with_a_bound_that_shortens_the_arrays(length):
    """A bound whose __index__ gives the learner arrays of 3 features (and a
    step, so that timestep is not 0): the slice 0:8 is resolved against
    those, so it covers 3 features, which numpy refuses to put into 8 and
    which fill a result of 3."""
    m = trained(AvgMira, n=8)

    class End:
        def __index__(self):
            m.__init__(3)
            m.update(Summed(vec([(2, 1.0)])))
            return 8

        def __sub__(self, start):
            return length - start
    if length == 8:
        check_raises(ValueError, "could not broadcast input array from shape (3,) into shape (8,)",
                     m.get_dense, 0, End())
    else:
        assert list(m.get_dense(0, End())) == [0.0, 0.0, 1.0]


def test_get_weights_l1_adds_pending_sums():
    m = AvgMira(4)
    check_raises(ZeroDivisionError, "float division", m.get_weights_l1)
    m.update(Summed(vec([(0, 1.0), (1, -1.0)])))
    m.update(Summed(vec([(2, 2.0)])))
    assert m.get_weights_l1() == (1.0 + 1.0 + 0.5) / 2 and not any(m.avgWeights)   # nothing caught up
    m.get_dense(0, 4, False)
    assert m.get_weights_l1() == (1.0 + 1.0 + 0.5) / 2


# --- construction -----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, printed", [
    ({}, ""),
    ({"C": 0.5, "l1": 0.0, "l2": 0, "n_examples": "ignored"}, ""),
    ({"C": 0.1, "l1": 0.5}, "WARNING: AvgMira does not support l1 reg\n"),
    ({"l2": None}, "WARNING: AvgMira does not support l2 reg\n"),
    ({"l1": 1, "l2": 1e-9}, "WARNING: AvgMira does not support l1 reg\nWARNING: AvgMira does not support l2 reg\n"),
])
def test_constructor_warnings(monkeypatch, capsys, kwargs, printed):
    err = io.StringIO()
    monkeypatch.setattr(learn, "sys", type(sys)("standin"))
    learn.sys.stderr = err
    m = AvgMira(10, **kwargs)
    assert err.getvalue() == printed and capsys.readouterr() == ("", "")
    assert m.n_dimensions == 10


def test_constructor_errors():
    check_raises(TypeError, "must be real number, not str", AvgMira, 3, "0.1")
    check_raises(TypeError, "__init__() takes at least 1 positional argument (0 given)", AvgMira)
