"""AdaGrad: updates, lazy catch-up and scores against the plain-Python
transcription (its oddities included), the score at timestep 0, and the
failing entry that changes nothing."""
import math

import numpy as np
import pytest

import learn_reference as ref
import pallum.learn as learn
from helpers import check_raises, last_tb_name
from learn_helpers import OOB, D, bits, misaligned, pairs_of, qual, random_gradient, random_vec, vec, with_numpy

AdaGrad = learn.AdaGrad


@pytest.mark.parametrize("settings", [
    {},
    {"l1": 0.01, "l2": 0.05},
    {"l1": 0.3, "l2": 0.2, "n_examples": 4},
    {"l1": 0.02, "l2": 0.1, "n_examples": 3.0, "lazy_updates": True},
    {"l1": 5.0, "lazy_updates": 1},                       # truncates most weights to (signed) zero
], ids=["plain", "l1-l2", "per-example", "lazy", "heavy-l1"])
@pytest.mark.parametrize("seed", range(3))
def test_matches_the_transcription(settings, seed):
    rng = np.random.default_rng(seed)
    n = 25
    m, r = AdaGrad(n, **settings), ref.AdaGrad(n, **settings)
    for _ in range(30):
        gradient = random_gradient(rng, n, scale=50.0)
        m.update(gradient)
        r.update(pairs_of(gradient))
        probe = random_vec(rng, n, 6)
        for use_avg in (False, True):
            assert bits(m.score(probe, use_avg)) == bits(r.score(list(probe), use_avg))
    assert bits(m.weights) == bits(r.w) and bits(m.avgWeights) == bits(r.avg)


def test_misaligned_values_give_the_same_step():
    rng = np.random.default_rng(4)
    a, b = AdaGrad(30, l1=0.01, l2=0.1, lazy_updates=True), AdaGrad(30, l1=0.01, l2=0.1, lazy_updates=True)
    for _ in range(6):
        v = random_vec(rng, 30, 8, scale=20.0)
        a.update([(1.0, v)])
        b.update([(1.0, misaligned(v))])
        assert a.score(v, False) == b.score(misaligned(v), False)
    assert bits(a.weights) == bits(b.weights) and bits(a.avgWeights) == bits(b.avgWeights)


def test_first_update_counts_minus_one_missed_step():
    m = AdaGrad(3, l1=0.01, l2=0.5)
    m.update([(1.0, vec([(1, 100.0)]))])
    g = 100.0
    s_old, s_new = math.sqrt(0.0 + 10000.0), math.sqrt(g * g) + 10000.0
    v = g * (0.1 / s_new)
    step = (0.1 / s_old) * -1.0 + 0.1 / s_new
    assert step < 0 and math.pow(0.5, step) > 1.0          # the shrink widens, so does the L1 term
    assert m.weights[1] == math.pow(0.5, step) * (v - 0.01 * step)
    assert m.avgWeights[1] == 0.0                            # -1 copies of the weight 0


def test_id_twice_in_one_update():
    m, r = AdaGrad(4, l2=0.1), ref.AdaGrad(4, l2=0.1)
    g = [(2.0, vec([(1, 3.0), (1, -1.0)])), (1.0, vec([(1, 0.5)]))]
    m.update(g)
    r.update(pairs_of(g))
    assert bits(m.weights) == bits(r.w) and bits(m.avgWeights) == bits(r.avg)
    assert r.gss[1] == (6.0 * 6.0) + (2.0 * 2.0) + (0.5 * 0.5)


def test_plain_step_without_regularisation():
    m = AdaGrad(3)
    m.update([(1.0, vec([(2, 3.0)]))])
    assert m.weights[2] == 3.0 * (0.1 / (math.sqrt(9.0) + 10000.0))


def test_large_l1_gives_signed_zero():
    m = AdaGrad(3, l1=10.0)
    for _ in range(5):
        m.update([])
    m.update([(1.0, vec([(0, -4.0), (1, 4.0)]))])         # 4 missed steps: a positive step
    assert bits(m.weights[0]) == bits(-0.0) and bits(m.weights[1]) == bits(0.0)


def test_lazy_score_then_update_in_the_same_step():
    settings = {"l1": 0.01, "l2": 0.1, "lazy_updates": True}
    m, r = AdaGrad(4, **settings), ref.AdaGrad(4, **settings)
    v = vec([(2, 5.0)])
    for learner, vector in ((m, v), (r, [(2, 5.0)])):
        learner.update([(1.0, vector)])
        learner.update([(1.0, vec([(0, 1.0)]) if learner is m else [(0, 1.0)])])
        learner.update([(1.0, vec([(0, 1.0)]) if learner is m else [(0, 1.0)])])
        learner.score(vector, False)                 # catches feature 2 up to step 3
        learner.update([(1.0, vector)])              # d = -1 there: avgWeights loses one copy
    assert bits(m.weights) == bits(r.w) and bits(m.avgWeights) == bits(r.avg)


def test_averaged_score_uses_avg_weights_as_they_stand():
    m = AdaGrad(3)
    v = vec([(0, 1.0)])
    for _ in range(3):
        m.update([(1.0, v)])
    for _ in range(3):
        m.update([(1.0, vec([(1, 1.0)]))])
    stored = m.avgWeights[0]                            # summed up to step 2 only
    assert m.score(v) == stored / 6 and m.avgWeights[0] == stored


def test_empty_updates_only_advance_the_step():
    m = AdaGrad(3)
    m.set_weights(np.array([1.0, 2.0, 3.0]))
    m.update([])
    m.update([(1.0, D([]))])
    assert list(m.weights) == [1.0, 2.0, 3.0]
    assert m.score(vec([(2, 1.0)])) == 3.0 / 2         # avgWeights undivided copy, over 2 steps


def test_score_at_timestep_zero_uses_the_weights(unraisables):
    """A new or rebuilt learner scores with its weights instead of reporting
    a division by zero and giving 0.0."""
    m = AdaGrad(4)
    v = vec([(1, 2.0)])
    assert m.score(v) == 0.0 and m.score(v, False) == 0.0
    m.set_weights(np.array([0.0, 1.5, 0.0, 0.0]))
    assert m.score(v) == 3.0 == m.score(v, False)
    assert unraisables == []


def test_failing_entry_changes_nothing(monkeypatch):
    """gradSqSum of 6 features, the other arrays of 4: an id of 4 fails
    before anything is written, so gradSqSum keeps its value there."""
    made = []

    def zeros(n, code):
        made.append(np.zeros(6 if len(made) == 2 else n))
        return made[-1]
    with_numpy(monkeypatch, zeros=zeros)
    m = AdaGrad(4, l2=0.1)
    monkeypatch.setattr(learn, "numpy", np)
    weights, avg, gss, last = made
    e = check_raises(IndexError, OOB, m.update, [(1.0, vec([(1, 2.0)])), (1.0, vec([(0, 1.0), (4, 3.0)]))])
    assert last_tb_name(e) == qual(AdaGrad, "update")
    assert gss[1] == 4.0 and gss[0] == 1.0 and weights[0] != 0.0    # earlier entries stay
    assert gss[4] == 0.0                                              # the failing one wrote nothing
    m.update([])
    assert last[1] == 0.0 and m.score(vec([(1, 1.0)])) == avg[1] / 1  # the failed call took no step


def test_lazy_update_failures(unraisables, monkeypatch):
    """avgWeights of 3 features, the other arrays of 5: the catch-up of
    feature 4 fails before anything is written; features before it in the
    vector stay caught up."""
    made = []

    def zeros(n, code):
        made.append(np.zeros(3 if len(made) == 1 else n))
        return made[-1]
    with_numpy(monkeypatch, zeros=zeros)
    m = AdaGrad(5, lazy_updates=True)
    monkeypatch.setattr(learn, "numpy", np)
    weights, avg, gss, last = made
    for _ in range(3):
        m.update([])
    assert m.score(vec([(1, 1.0), (4, 1.0)]), False) == 0.0
    assert unraisables == [(IndexError, OOB, qual(AdaGrad, "score"))]
    assert last[1] == 3.0 and last[4] == 0.0
    assert AdaGrad(5, lazy_updates=True).score(vec([(7, 1.0)]), False) == 0.0
    assert unraisables[-1] == (IndexError, OOB, qual(AdaGrad, "score"))


def test_constructor():
    m = AdaGrad(n_dimensions=5, l1=1, l2=2, n_examples=4, lazy_updates=[])
    assert m.n_dimensions == 5 and m.fc is None
    check_raises(ZeroDivisionError, "float division by zero", AdaGrad, 3, 0.1, 0.1, 0)
    check_raises(TypeError, None, AdaGrad, 3, "a")
    check_raises(ValueError, "negative dimensions are not allowed", AdaGrad, -2)
