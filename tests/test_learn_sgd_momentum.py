"""SgdMomentum: velocities, the global weight scale and its fold, and the
closed-form momentum catch-up, against the plain-Python transcription;
get_weights, get_dense, get_weights_l1, set_weights, save_binary; the
raising score; signed ids in the catch-up."""
import ctypes

import numpy as np
import pytest

import learn_reference as ref
import pallum.learn as learn
from helpers import check_raises, last_tb_name, native_slot, tb_names
from learn_helpers import (OOB, NOT_INIT, SLICES, D, bits, check_slice, misaligned, pairs_of, qual, random_gradient,
                          random_vec, vec, with_numpy)

SgdMomentum = learn.SgdMomentum


@pytest.mark.parametrize("settings", [
    {},
    {"l2": 0.01, "momentum": 0.5},
    {"l2": 3.0, "n_examples": 2.0, "momentum": 0.3, "eta": 1.0},   # folds the scale twice
    {"l2": 3.3, "momentum": 0.5, "eta": 1.0},                      # negative scales, three folds
    {"momentum": 0.0, "eta": 1.0},
], ids=["defaults", "l2", "folding", "negative-scale", "no-momentum"])
@pytest.mark.parametrize("seed", range(3))
def test_matches_the_transcription(settings, seed, capsys):
    rng = np.random.default_rng(seed)
    n = 20
    m, r = SgdMomentum(n, **settings), ref.SgdMomentum(n, **settings)
    for _ in range(25):
        gradient = random_gradient(rng, n)
        m.update(gradient, loss=0.5)
        r.update(pairs_of(gradient))
        probe = random_vec(rng, n, 5)
        assert bits(m.score(probe)) == bits(r.score(list(probe)))
        assert bits(m.velocity) == bits(r.vel)
        assert bits(m.get_dense(0, n)) == bits(r.real_weights())          # nothing stored
        assert bits(m.weights) == bits(r.w) and list(m.lastUpdated) == r.lu
    assert bits(m.get_weights_l1()) == bits(ref.sum_abs(r.real_weights()))
    assert bits(m.get_weights()) == bits(r.get_weights())
    assert list(m.lastUpdated) == [r.t] * n
    printed = capsys.readouterr().out
    assert printed == "".join(line + "\n" for line in r.printed)
    assert printed.count("\n") == {3.0: 2, 3.3: 3}.get(settings.get("l2"), 0)


def test_misaligned_values_give_the_same_result():
    rng = np.random.default_rng(5)
    a, b = SgdMomentum(30, l2=0.2), SgdMomentum(30, l2=0.2)
    for _ in range(5):
        v = random_vec(rng, 30, 7)
        a.update([(1.0, v)])
        b.update([(1.0, misaligned(v))])
        assert a.score(v) == b.score(misaligned(v))
    assert bits(a.weights) == bits(b.weights) and bits(a.velocity) == bits(b.velocity)


def test_first_step_without_momentum():
    m = SgdMomentum(5, momentum=0.0)
    v = vec([(1, 2.0), (3, -1.0)])
    m.update([(1.0, v)])
    assert list(m.velocity) == [0, 0.2, 0, -0.1, 0] and not any(m.weights)
    assert m.score(v) == 2.0 * 0.2 + -1.0 * -0.1
    assert list(m.weights) == [0, 0.2, 0, -0.1, 0] and not any(m.velocity)
    assert list(m.lastUpdated) == [0, 1, 0, 1, 0]


def test_integer_part_of_n_examples_is_the_step_count():
    m = SgdMomentum(3, n_examples=0.5)
    check_raises(ZeroDivisionError, "float division", m.update, [(1.0, vec([(1, 1.0)]))])
    assert not any(m.velocity)


def test_empty_update_shrinks_the_scale_and_folds(capsys):
    m = SgdMomentum(3, l2=0.9998, eta=1.0)
    m.set_weights(2.0)
    scale = 1.0
    for t in range(10):
        m.update([])
        scale = (1.0 - (1.0 / (t + 1)) * 0.9998) * scale
        out = capsys.readouterr().out
        if scale < 1e-4:
            break
        assert out == "" and m.get_weights_l1() == 6.0 * scale
    assert t > 0 and out == f"SGD: rescaling, timestep={t}\n"
    assert list(m.weights) == [scale * 2.0] * 3 and m.get_weights_l1() == 3 * (scale * 2.0)


def test_rescaling_message_goes_through_the_kept_print(capsys, monkeypatch):
    import builtins
    import sys

    class Broken:
        def write(self, text):
            raise OSError("stdout closed")

    m = SgdMomentum(2, l2=9.999)
    m.set_weights(1.0)
    captured = sys.stdout
    scale = 1.0 - 0.1 * 9.999
    assert scale < 1e-4
    monkeypatch.setattr(builtins, "print", None)      # print was kept at start-up
    monkeypatch.setattr(sys, "stdout", Broken())
    check_raises(OSError, "stdout closed", m.update, [(1.0, vec([(0, 1.0)]))])
    assert list(m.weights) == [1.0, 1.0] and m.velocity[0] == 0.1   # no fold; the velocity stays
    assert m.get_weights_l1() == 2.0 * scale                        # the new scale stays
    monkeypatch.setattr(sys, "stdout", captured)
    m.update([])                                     # the same step again: eta_t 0.1
    assert capsys.readouterr().out == "SGD: rescaling, timestep=0\n"
    assert list(m.weights) == [(1.0 - 0.1 * 9.999) * scale] * 2


def test_score_raises():
    m = SgdMomentum(4)
    m.update([(1.0, vec([(1, 1.0)]))])
    e = check_raises(IndexError, OOB, m.score, vec([(1, 1.0), (4, 1.0)]))
    assert tb_names(e)[-2:] == [qual(SgdMomentum, "score"), qual(SgdMomentum, "hiddenUpdates")]
    assert m.lastUpdated[1] == 1                      # caught up before the failure
    check_raises(TypeError, "Argument 'vec' has incorrect type (expected pallum.nubrel.SparseVectorD, got NoneType)",
                 m.score, None)
    check_raises(IndexError, OOB, SgdMomentum(0).score, D([]))
    assert m.score(vec([(1, 1.0)]), is_testing=False) == m.score(vec([(1, 1.0)]))


def test_ids_from_2_31_count_from_the_end():
    m = SgdMomentum(4, momentum=0.0)
    m.update([(1.0, vec([(3, 1.0)]))])
    e = check_raises(IndexError, OOB, m.score, vec([(2**32 - 1, 1.0)]))
    assert last_tb_name(e) == qual(SgdMomentum, "score")      # the dot product reads ids unsigned
    assert m.lastUpdated[3] == 1 and m.weights[3] == 0.1       # feature n - 1 was caught up
    check_raises(IndexError, OOB, m.score, vec([(2**32 - 5, 1.0)]))


# 1 - l2 / n_examples is 0, or momentum equals it (r = 1): the closed form
# divides by zero at every feature, up to date or not, so score and update
# raise at their first entry.
@pytest.mark.parametrize("kwargs", [
    {"l2": 1.0}, {"l2": 2.0, "n_examples": 2.0},                   # 1 - l2 / n_examples = 0
    {"momentum": 0.5, "l2": 0.5}, {"l2": 0.1}, {"l2": 0.2, "n_examples": 2.0},  # r = 1
])
def test_catch_up_divisions(kwargs):
    m = SgdMomentum(3, **kwargs)
    x = vec([(1, 1.0)])
    reads_raise_and_change_nothing(m)
    for gradient in ([(1.0, x)], [(2.0, D([])), (1.0, vec([(2, 1.0), (1, 1.0)]))]):
        e = check_raises(ZeroDivisionError, "float division", m.update, gradient)
        assert last_tb_name(e) == qual(SgdMomentum, "update")
    assert not any(m.velocity) and not any(m.lastUpdated) and not any(m.weights)
    e = check_raises(ZeroDivisionError, "float division", m.score, x)
    assert tb_names(e)[-2:] == [qual(SgdMomentum, "score"), qual(SgdMomentum, "hiddenUpdates")]
    check_raises(ZeroDivisionError, "float division", m.get_weights)
    check_raises(ZeroDivisionError, "float division", m.get_dense, 0, 3, False)
    # Without entries there is nothing to divide.
    assert m.score(D([])) == 0.0
    assert m.update([]) is None and m.update([(1.0, D([])), (-1.0, D([]))]) is None
    check_raises(ZeroDivisionError, "float division", m.update, [(1.0, x)])
    reads_raise_and_change_nothing(m)


def state(m):
    return bits(m.weights), bits(m.velocity), list(m.lastUpdated)


def reads_raise_and_change_nothing(m):
    """The reads that add the pending momentum without storing it raise
    where get_dense(0, n, False) would, and set_weights raises what
    get_weights would; none changes anything."""
    before = state(m)
    check_raises(ZeroDivisionError, "float division", m.get_dense, 0, m.n_dimensions)
    check_raises(ZeroDivisionError, "float division", m.get_weights_l1)
    e = check_raises(ZeroDivisionError, "float division", m.set_weights, 1.0)
    assert last_tb_name(e) == qual(SgdMomentum, "hiddenUpdates")
    assert state(m) == before


def test_a_zero_scale_left_by_a_failed_message_divides(monkeypatch):
    """A scale of exactly 0 is folded at once; only a rescaling message that
    fails leaves it, and score and update then divide by it."""
    import sys

    class Broken:
        def write(self, text):
            raise OSError("stdout closed")

    m = SgdMomentum(2, l2=10.0)                        # the first step: 1 - 0.1 * 10
    with monkeypatch.context() as patch:
        patch.setattr(sys, "stdout", Broken())
        check_raises(OSError, "stdout closed", m.update, [(1.0, vec([(0, 1.0)]))])
    assert m.velocity[0] == 0.1
    reads_raise_and_change_nothing(m)
    check_raises(ZeroDivisionError, "float division", m.score, vec([(1, 1.0)]))
    check_raises(ZeroDivisionError, "float division", m.update, [(1.0, vec([(1, 1.0)]))])
    assert list(m.velocity) == [0.1, 0.0] and list(m.lastUpdated) == [0, 0]


# Beside those divisions by one step of the last bit, update brings the
# features up to date as the transcription does.
@pytest.mark.parametrize("kwargs", [
    {"momentum": np.nextafter(0.5, 1.0), "l2": 0.5}, {"momentum": np.nextafter(0.5, 0.0), "l2": 0.5},
    {"l2": np.nextafter(1.0, 0.0)}, {"l2": np.nextafter(1.0, 2.0)},
], ids=["r-above-1", "r-below-1", "l2-below-1", "l2-above-1"])
def test_beside_the_divisions(kwargs):
    m, r = SgdMomentum(3, **kwargs), ref.SgdMomentum(3, **kwargs)
    for gradient in ([(1.0, vec([(1, 1.0)]))], [], [(1.0, vec([(1, 1.0), (2, -1.0)]))], [(0.5, vec([(2, 1.0)]))]):
        m.update(gradient)
        r.update(pairs_of(gradient))
    assert list(m.lastUpdated) == r.lu == [0, 2, 3]
    assert bits(m.weights) == bits(r.w) and bits(m.velocity) == bits(r.vel)


# An id is read unsigned by update: at n_dimensions (the border) and from
# 2^31 on it is past the arrays, and the feature it would name when read
# signed (n - 1 for 2^32 - 1) is not caught up.
@pytest.mark.parametrize("bad", [4, 2**31, 2**32 - 1])
def test_update_id_past_the_arrays_keeps_the_catch_ups_before_it(bad):
    m, r = SgdMomentum(4, l2=0.01), ref.SgdMomentum(4, l2=0.01)
    for gradient in ([(1.0, vec([(0, 1.0), (1, -1.0), (2, 0.5), (3, 2.0)]))], []):
        m.update(gradient)
        r.update(pairs_of(gradient))
    e = check_raises(IndexError, OOB, m.update, [(0.5, vec([(1, 1.0)])), (-1.0, vec([(2, 1.0), (bad, 1.0), (3, 1.0)]))])
    assert last_tb_name(e) == qual(SgdMomentum, "update")
    assert list(m.lastUpdated) == [0, 2, 2, 0]
    t, scale = r.t, r.scale
    r.update([(0.5, [(1, 1.0)]), (-1.0, [(2, 1.0)])])    # what the failed call keeps: not the step
    r.t, r.scale = t, scale
    assert bits(m.weights) == bits(r.w) and bits(m.velocity) == bits(r.vel)
    m.update([(1.0, vec([(3, 1.0)]))])
    r.update([(1.0, [(3, 1.0)])])
    assert bits(m.get_weights()) == bits(r.get_weights())


def test_update_leaves_a_feature_up_to_date_untouched():
    """A feature up to date only takes the new gradient into its velocity:
    its weight keeps even the sign of a zero, which the closed form run
    with dt 0, as score runs it, turns."""
    m = SgdMomentum(3)
    m.set_weights(-0.0)
    m.score(vec([(2, 1.0)]))
    m.update([(1.0, vec([(1, 1.0)]))])
    assert bits(m.weights) == bits([-0.0, -0.0, 0.0]) and list(m.velocity) == [0.0, 0.1, 0.0]


# --- what reading the model does to what it learns -------------------------------------------

def test_a_score_between_updates_changes_nothing():
    """Feature 1's first gradient comes at step 1 (rate 0.5 / 6): step by
    step, its weight is that rate, whether it was scored before or not."""
    a, b = vec([(0, 1.0)]), vec([(1, 1.0)])
    weights = []
    for look in (False, True):
        m = SgdMomentum(2, n_examples=5)
        m.update([(1.0, a)])
        if look:
            m.score(b)
        m.update([(1.0, b)])
        weights.append(bits(m.get_weights()))
        assert [round(float(w), 6) for w in m.weights] == [0.19, 0.083333]
    assert weights[0] == weights[1]


N_READ = 40
READS = {
    "none": lambda m, rng: None,
    "score": lambda m, rng: m.score(random_vec(rng, N_READ, int(rng.integers(1, 12)))),
    "get_weights": lambda m, rng: m.get_weights(),
    "get_dense": lambda m, rng: m.get_dense(*sorted(int(k) for k in rng.integers(0, N_READ + 1, 2)), False),
}
READS["any"] = lambda m, rng: list(READS.values())[int(rng.integers(0, 4))](m, rng)


@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("read", READS)
def test_with_l2_0_reads_do_not_change_what_it_learns(read, seed):
    """200 updates of several pairs, with repeated ids and empty vectors,
    read now and then in between: the weights are those of momentum applied
    step by step."""
    rng = np.random.default_rng(seed)
    m = SgdMomentum(N_READ, n_examples=20, momentum=0.9)
    gradients = []
    for _ in range(200):
        gradient = random_gradient(rng, N_READ, max_pairs=4)
        m.update(gradient)
        gradients.append(pairs_of(gradient))
        if rng.random() < 0.5:
            READS[read](m, rng)
    assert sum(len(g) > 1 for g in gradients) > 50
    assert any(not pairs for g in gradients for _, pairs in g)                             # empty vectors
    assert any(len({i for _, pairs in g for i, _ in pairs}) < sum(len(p) for _, p in g) for g in gradients)
    expected = np.array(ref.stepwise_momentum(N_READ, gradients, momentum=0.9, n_examples=20))
    assert np.max(np.abs(np.asarray(m.get_weights()) - expected)) <= 1e-12 * np.max(np.abs(expected))


@pytest.mark.parametrize("settings, folds", [
    ({"l2": 0.01}, 0),
    ({"l2": 0.5, "n_examples": 10.0, "momentum": 0.5}, 0),
    ({"l2": 0.2, "momentum": 0.9}, 0),                      # r = 0.9 / 0.8 > 1
    ({"l2": 3.0, "n_examples": 2.0, "momentum": 0.3, "eta": 1.0}, 3),
    ({"l2": 3.3, "momentum": 0.5, "eta": 1.0}, 4),          # negative scales
], ids=["l2", "l2-momentum-0.5", "r-above-1", "folding", "negative-scale"])
def test_update_catches_up_as_a_score_first_would(settings, folds, capsys):
    """With l2 > 0 the catch-up depends on when it runs; update runs it
    where scoring the update's vectors first would, to the bit."""
    rng = np.random.default_rng(11)
    n = 30
    quiet, scored = SgdMomentum(n, **settings), SgdMomentum(n, **settings)
    for _ in range(80):
        gradient = random_gradient(rng, n, max_pairs=4)
        for _, v in gradient:
            scored.score(v)
        scored.update(gradient)
        quiet.update(gradient)
        for name in ("weights", "velocity", "lastUpdated"):
            assert bits(getattr(quiet, name)) == bits(getattr(scored, name)), name
    lines = capsys.readouterr().out.splitlines()
    assert lines[0::2] == lines[1::2] and len(lines) == 2 * folds
    assert bits(quiet.get_weights()) == bits(scored.get_weights())


def test_native_score_and_its_override():
    calls = []

    class Sub(SgdMomentum):
        def score(self, vec, is_testing=True):
            calls.append(is_testing)
            return "anything"

    slot = native_slot(SgdMomentum, 0, ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.py_object)
    m = Sub(3)
    assert slot(m, vec([(1, 1.0)]), 0, "flag") == "anything" and calls == ["flag"]
    assert slot(m, vec([(1, 1.0)]), 1, None) == 0.0
    assert SgdMomentum.score(m, vec([(1, 1.0)])) == 0.0 and calls == ["flag"]


# --- get_weights, get_dense, get_weights_l1, set_weights, save_binary --------------------------

def trained(seed=1, n=10, **settings):
    rng = np.random.default_rng(seed)
    m = SgdMomentum(n, **settings)
    for _ in range(6):
        m.update(random_gradient(rng, n))
    return m


def test_get_weights_is_a_live_view_of_the_real_weights():
    m = trained(l2=0.2)
    r = m.get_dense(0, 10, False)                      # caught up, times the scale
    w = m.get_weights()
    assert isinstance(w, memoryview) and np.shares_memory(np.asarray(w), np.asarray(m.weights))
    assert bits(w) == bits(r) == bits(m.get_dense(0, 10))
    assert m.get_weights_l1() == np.sum(np.abs(r))


def test_testing_reads_add_the_pending_momentum_and_store_nothing():
    m = SgdMomentum(3, momentum=0.5, eta=1.0)
    m.update([(1.0, vec([(0, 1.0)]))])
    m.update([(1.0, vec([(1, 1.0)]))])
    stored = state(m)
    assert m.get_dense(0, 3).tolist() == [1.5, 0.5, 0.0] and m.get_weights_l1() == 2.0
    assert state(m) == stored
    assert np.asarray(m.get_weights()).tolist() == [1.5, 0.5, 0.0]
    empty = SgdMomentum(0)
    assert empty.get_dense(0, 0).tolist() == [] and empty.get_weights_l1() == 0.0


def test_testing_reads_of_features_that_missed_many_steps_or_are_ahead():
    """Steps missed up to 1023, at 1024 and past it, the same count in a
    run and apart, and a lastUpdated ahead of timestep (a negative count)
    give the bits of the catch-up."""
    m, r = SgdMomentum(12, l2=0.1, momentum=0.5), ref.SgdMomentum(12, l2=0.1, momentum=0.5)
    gradient = [(1.0, vec([(i, 1.0 + i) for i in range(12)]))]
    for _ in range(3):
        m.update(gradient)
        r.update(pairs_of(gradient))
    last = [r.t - 1023, r.t - 1024, r.t - 1024, r.t - 5000, r.t, r.t - 1024, r.t + 3, r.t - 5000, r.t - 1,
            r.t - 2**31 + 1, r.t - 1023, -2**40]
    np.asarray(m.lastUpdated)[:] = r.lu = last
    assert bits(m.get_dense(0, 12)) == bits(r.real_weights())
    assert bits(m.get_weights_l1()) == bits(ref.sum_abs(r.real_weights()))
    assert bits(m.get_dense(0, 12)) == bits(m.get_dense(0, 12, False))


@pytest.mark.parametrize("start, end", SLICES)
@pytest.mark.parametrize("settings", [{}, {"l2": 0.3, "momentum": 0.6}], ids=["l2-0", "l2"])
def test_get_dense_testing_slices_as_numpy_assigns_them(settings, start, end):
    m, r = SgdMomentum(6, **settings), ref.SgdMomentum(6, **settings)
    for gradient in ([(1.0, vec([(0, 1.0), (5, -2.0)]))], [(0.5, vec([(1, 1.0), (2, 3.0)]))], [(1.0, vec([(5, 1.0)]))]):
        m.update(gradient)
        r.update(pairs_of(gradient))
    stored = state(m)
    check_slice(m.get_dense, r.real_weights(), start, end)
    assert state(m) == stored


def test_get_dense_ranges():
    m = trained()
    lu = np.asarray(m.lastUpdated).copy()
    m.get_dense(2, 5, testing=False)
    after = np.asarray(m.lastUpdated)
    assert list(after[2:5]) == [6, 6, 6] and list(after[:2]) == list(lu[:2]) and list(after[5:]) == list(lu[5:])
    check_raises(ValueError, "negative dimensions are not allowed", m.get_dense, 5, 2, False)
    check_raises(ValueError, "negative dimensions are not allowed", m.get_dense, 0, -1, False)
    assert list(m.lastUpdated) == [6] * 10             # end -1: every feature
    check_raises(ValueError, None, m.get_dense, 8, 12)
    check_raises(OverflowError, "value too large to convert to int", m.get_dense, 0, 2**31, False)


READ_BEFORE = {
    "none": lambda m: None,
    "get_weights": lambda m: m.get_weights(),
    "score": lambda m: m.score(vec([(0, 1.0)])),
    "get_dense": lambda m: m.get_dense(0, 2, False),
}


@pytest.mark.parametrize("read", READ_BEFORE)
@pytest.mark.parametrize("settings, updates, w", [
    ({"momentum": 0.5, "eta": 1.0}, 1, 0.0),
    ({"l2": 0.2, "momentum": 0.5, "eta": 1.0}, 2, 1.0),
], ids=["pending-momentum", "scale"])
def test_set_weights_sets_the_real_weights_whatever_was_read(settings, updates, w, read):
    """The pending momentum is applied and the scale folded before the
    weights are set: the real weights are w, and the velocities carry on,
    decayed as a catch-up decays them."""
    m = SgdMomentum(2, **settings)
    for _ in range(updates):
        m.update([(1.0, vec([(0, 1.0)]))])
    READ_BEFORE[read](m)
    m.set_weights(w)
    assert m.get_dense(0, 2).tolist() == [w, w] and np.asarray(m.get_weights()).tolist() == [w, w]
    assert list(m.lastUpdated) == [updates] * 2
    assert list(m.velocity) == [0.5, 0.0]                # 1.0 before, then one step of decay


@pytest.mark.parametrize("seed", range(2))
def test_with_l2_0_set_weights_replaces_the_weights_of_momentum_step_by_step(seed):
    rng = np.random.default_rng(seed)
    m = SgdMomentum(N_READ, n_examples=20, momentum=0.9)
    events = []
    for _ in range(150):
        if rng.random() < 0.05:
            w = float(rng.normal())
            m.set_weights(w)
            events.append(w)
        else:
            gradient = random_gradient(rng, N_READ, max_pairs=4)
            m.update(gradient)
            events.append(pairs_of(gradient))
        if rng.random() < 0.5:
            READS["any"](m, rng)
    assert sum(isinstance(e, float) for e in events) >= 3
    expected = np.array(ref.stepwise_momentum(N_READ, events, momentum=0.9, n_examples=20))
    assert np.max(np.abs(np.asarray(m.get_weights()) - expected)) <= 1e-12 * np.max(np.abs(expected))


def test_reads_of_weights_shorter_than_n_dimensions(monkeypatch):
    """An __init__ that fails after making the weights leaves 3 weights
    beside 5 velocities and n_dimensions 5: get_weights catches up 3
    features and raises at the fourth; set_weights raises the same error
    and changes nothing; the testing reads raise their catch-up's error."""
    m = SgdMomentum(5, momentum=0.5)
    made = []

    def zeros(n, code):
        made.append(code)
        if len(made) == 2:
            raise MemoryError
        return np.zeros(n, code)
    with monkeypatch.context() as patch:
        with_numpy(patch, zeros=zeros)
        check_raises(MemoryError, None, m.__init__, 3, momentum=0.5)
    m.update([(1.0, vec([(0, 1.0)]))])
    assert (len(m.weights), len(m.velocity), m.n_dimensions) == (3, 5, 5)
    stored = state(m)
    e = check_raises(IndexError, OOB, m.set_weights, 1.0)
    assert last_tb_name(e) == qual(SgdMomentum, "hiddenUpdates") and state(m) == stored
    check_raises(IndexError, OOB, m.get_weights_l1)
    check_raises(ValueError, "could not broadcast input array from shape (3,) into shape (5,)", m.get_dense, 0, 5)
    assert m.get_dense(0, 3).tolist() == [0.1, 0.0, 0.0] and state(m) == stored
    e = check_raises(IndexError, OOB, m.get_weights)
    assert list(m.lastUpdated) == [1, 1, 1, 0, 0]


def test_set_weights_refuses_what_is_not_a_number_and_changes_nothing():
    m = SgdMomentum(3, l2=0.5)
    m.update([(1.0, vec([(1, 1.0)]))])
    stored = state(m)
    check_raises(TypeError, "only 0-dimensional arrays can be converted to Python scalars", m.set_weights,
                 np.ones(3))
    check_raises(TypeError, "must be real number, not str", m.set_weights, "1")
    check_raises(TypeError, "set_weights() takes exactly 1 positional argument (0 given)", m.set_weights)
    assert state(m) == stored
    check_raises(AttributeError, NOT_INIT, SgdMomentum.__new__(SgdMomentum).set_weights, 1.0)


def test_save_binary_writes_the_real_weights_for_a_file_model(tmp_path):
    m = trained(l2=0.3)
    path = str(tmp_path / "sgd.npy")
    m.save_binary(path)
    fm = learn.FileModel(path)
    rng = np.random.default_rng(9)
    for _ in range(4):
        v = random_vec(rng, 10, 4)
        assert fm.score(v) == m.score(v)

    class Own(SgdMomentum):
        def get_weights(self):
            return np.full(3, 7.0)
    Own(3).save_binary(path)
    assert list(np.load(path)) == [7.0] * 3


def test_constructor():
    m = SgdMomentum(n_dimensions=4, l2=1, n_examples=2.9, momentum=0, eta=1)
    assert m.n_dimensions == 4
    m.update([(1.0, vec([(0, 1.0)]))])                 # n_examples 2: eta_t (2 * 1) / (0 + 2)
    assert m.velocity[0] == 1.0 and m.weights[0] == 0.0
    scale = (1.0 - 1.0 * (1 / 2.9)) * 1.0              # l2 divided by the argument 2.9
    assert m.score(vec([(0, 1.0)])) == (1.0 / 1.0 * (1.0 / scale)) * scale
    assert m.weights[0] == 1.0 / 1.0 * (1.0 / scale) and m.velocity[0] == 0.0
    check_raises(ZeroDivisionError, "float division by zero", SgdMomentum, 3, 0.1, 0)
    check_raises(TypeError, "must be real number, not str", SgdMomentum, 3, momentum="x")
    check_raises(AttributeError, NOT_INIT, getattr, SgdMomentum.__new__(SgdMomentum), "velocity")
