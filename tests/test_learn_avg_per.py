"""AvgPer: updates and scores against the plain-Python transcription,
the lazy average and the exact averages read from it, and the failing
entry that changes nothing."""
import copy

import numpy as np
import pytest

import learn_reference as ref
import pallum.learn as learn
from helpers import check_raises, last_tb_name
from learn_helpers import (OOB, D, bits, check_against_eager, misaligned, pairs_of, qual, random_gradient, random_vec,
                           vec, with_numpy)

AvgPer = learn.AvgPer


@pytest.mark.parametrize("seed", range(4))
def test_matches_the_transcription(seed):
    rng = np.random.default_rng(seed)
    n = 25
    m, r = AvgPer(n), ref.AvgPer(n)
    for step in range(30):
        gradient = random_gradient(rng, n)
        m.update(gradient)
        r.update(pairs_of(gradient))
        probe = random_vec(rng, n, 6)
        for use_avg in (True, False):
            assert bits(m.score(probe, use_avg)) == bits(r.score(list(probe), use_avg))
    assert bits(m.weights) == bits(r.w) and bits(m.avgWeights) == bits(r.avg)


def hot_or_cold(rng, n):
    """The features of an update: most take features 0 to 4 only, so that
    ids repeat and the others wait long stretches between updates."""
    return 5 if rng.random() < 0.9 else n


@pytest.mark.parametrize("seed", range(3))
def test_averages_are_the_eager_average(seed, tmp_path):
    """Every read of the averages gives the weights summed after every step
    over the steps, with averaged scores read between the updates: 0 to 4
    pairs per update, ids repeated, empty updates, features left alone."""
    rng = np.random.default_rng(seed)
    n = 40
    m, history = AvgPer(n), []
    for step in range(1, 201):
        m.update(random_gradient(rng, hot_or_cold(rng, n), max_pairs=4))
        history.append(np.asarray(m.weights).copy())
        m.score(random_vec(rng, n, 6))
        if step % 50 == 0:
            check_against_eager(m, history, [random_vec(rng, n, 8) for _ in range(5)], tmp_path / "avg.npy")


@pytest.mark.parametrize("seed", range(4))
def test_averaged_score_is_the_score_after_a_catch_up_to_the_bit(seed):
    """The averaged score equals, to the bit, the one of a transcription
    that first brings the probe's features up to date (as AvgMira's
    catch-up does, stored) and then divides the dot product of the sums."""
    rng = np.random.default_rng(seed)
    n = 25
    m, r = AvgPer(n), ref.AvgPer(n)
    for _ in range(60):
        gradient = random_gradient(rng, hot_or_cold(rng, n))
        m.update(gradient)
        r.update(pairs_of(gradient))
        probe = vec(zip(rng.integers(0, n, size=8), rng.normal(size=8)))   # ids may repeat
        caught = copy.deepcopy(r)
        ref.AvgMira.catch_up(caught, [i for i, _ in probe])
        assert bits(m.score(probe)) == bits(ref.dot(list(probe), caught.avg) / float(caught.t))
    assert bits(m.avgWeights) == bits(r.avg)            # the scores stored nothing


def test_misaligned_values_give_the_same_step():
    rng = np.random.default_rng(7)
    a, b = AvgPer(30), AvgPer(30)
    for _ in range(5):
        v = random_vec(rng, 30, 8)
        a.update([(0.5, v)])
        b.update([(0.5, misaligned(v))])
    assert bits(a.weights) == bits(b.weights) and bits(a.avgWeights) == bits(b.avgWeights)


def test_first_steps():
    m = AvgPer(10)
    v = vec([(3, 2.0), (7, -1.5)])
    assert m.n_dimensions == 10 and m.score(v) == 0.0 and m.score(v, False) == 0.0
    m.update([(1.0, v)])
    assert list(m.weights) == [0, 0, 0, 2.0, 0, 0, 0, -1.5, 0, 0] and not any(m.avgWeights)
    assert m.score(v) == 2.0 * 2.0 + -1.5 * -1.5 == 6.25           # the weights after step 0
    assert not any(m.avgWeights)                                      # the score stored nothing
    m.update([(1.0, v)])
    assert m.avgWeights[3] == 2.0 and m.avgWeights[7] == -1.5 and m.weights[3] == 4.0
    assert m.score(v) == (2.0 * (2.0 + 4.0) + -1.5 * (-1.5 + -3.0)) / 2 == 9.375


def test_empty_update_only_advances_the_step():
    m = AvgPer(4)
    m.set_weights(np.array([1.0, 2.0, 3.0, 4.0]))
    m.update([])
    v = vec([(1, 1.0), (3, 1.0)])
    # avgWeights holds the set weights, and each step since adds them once more.
    assert m.score(v) == (2.0 + 4.0) * 2 / 1 and m.score(v, False) == 6.0
    m.update([(2.0, D([]))])
    assert m.score(v) == (2.0 + 4.0) * 3 / 2


def test_id_twice_is_caught_up_once():
    m, r = AvgPer(5), ref.AvgPer(5)
    m.update([(1.0, vec([(2, 1.0)]))])
    r.update([(1.0, [(2, 1.0)])])
    g = [(1.0, vec([(2, 1.0), (2, 3.0)])), (0.5, vec([(2, 1.0)]))]
    m.update(g)
    r.update(pairs_of(g))
    assert bits(m.weights) == bits(r.w) and bits(m.avgWeights) == bits(r.avg)
    assert m.avgWeights[2] == 1.0


def test_failing_entry_changes_nothing(monkeypatch):
    made = []

    def zeros(n, code):
        # weights and avgWeights of 4 features, lastUpdated of 6
        made.append(np.zeros(6 if len(made) == 2 else n))
        return made[-1]
    with_numpy(monkeypatch, zeros=zeros)
    m = AvgPer(4)
    monkeypatch.setattr(learn, "numpy", np)
    weights, avg, last = made
    m.update([(1.0, vec([(1, 1.0)]))])
    e = check_raises(IndexError, OOB, m.update, [(1.0, vec([(2, 5.0)])), (1.0, vec([(0, 1.0), (4, 1.0)]))])
    assert last_tb_name(e) == qual(AvgPer, "update")
    assert weights[2] == 5.0 and last[2] == 1.0      # the first pair stays applied
    assert weights[0] == 1.0 and last[0] == 1.0      # so does the entry before the failing one
    assert last[4] == 0.0                            # the failing entry wrote nothing
    m.update([(1.0, vec([(3, 1.0)]))])
    assert last[3] == 1.0                            # the failed call took no step


def test_score_of_out_of_range_id(unraisables):
    m = AvgPer(3)
    assert m.score(vec([(0, 1.0), (3, 1.0)])) == 0.0
    assert unraisables == [(IndexError, OOB, qual(AvgPer, "score"))]
