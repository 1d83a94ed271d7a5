"""Pickled forms of AdaGrad, AvgPer and AvgMira (their averaged weights and
fc) and make_classifier, which rebuilds them."""
import copy
import pickle

import numpy as np
import pytest

import pallum.learn as learn
from helpers import check_raises, last_tb_name, tb_names
from learn_helpers import Summed, bits, qual, random_vec, trained, vec

AdaGrad, AvgPer, AvgMira = learn.AdaGrad, learn.AvgPer, learn.AvgMira
TAGS = {AdaGrad: "adagrad", AvgPer: "avgper", AvgMira: "mira"}


@pytest.fixture(params=list(TAGS), ids=lambda c: c.__name__)
def cls(request):
    return request.param


def test_reduce_gives_tag_averaged_weights_and_fc(cls):
    m, r = trained(cls, n=15, steps=7, reference=True)
    m.fc = ("features", 3)
    make, (tag, weights, fc) = m.__reduce__()
    assert make is learn.make_classifier and tag == TAGS[cls] and fc == ("features", 3)
    assert bits(weights) == bits(r.averaged_weights())


@pytest.mark.parametrize("round_trip", [lambda m: pickle.loads(pickle.dumps(m)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_round_trips_twice(cls, round_trip):
    m, r = trained(cls, n=15, steps=7, reference=True)
    m.fc = {"kept": True}
    averaged = np.array(r.averaged_weights())
    once = round_trip(m)
    assert type(once) is cls and once.fc == {"kept": True} and once.n_dimensions == 15
    assert bits(once.weights) == bits(averaged) == bits(once.avgWeights)
    twice = round_trip(once)                 # at timestep 0 the weights stay as they are
    assert bits(twice.weights) == bits(averaged) == bits(twice.avgWeights)
    v = random_vec(np.random.default_rng(1), 15, 6)
    want = sum(x * averaged[i] for i, x in v)
    for rebuilt in (once, twice):
        assert rebuilt.score(v) == rebuilt.score(v, False) == pytest.approx(want, abs=1e-15)


def test_rebuilt_learner_trains_on(cls):
    m = pickle.loads(pickle.dumps(trained(cls, n=15, steps=7)))
    before = np.asarray(m.weights).copy()
    v = vec([(2, 1.0)])
    m.update(Summed(v), m.score(v, False) + 1.0) if cls is AvgMira else m.update([(1.0, v)])
    assert m.weights[2] != before[2]


def test_new_learner_pickles_as_zeros(cls, unraisables):
    m = pickle.loads(pickle.dumps(cls(4)))
    assert list(m.weights) == [0.0] * 4 and m.score(vec([(1, 1.0)])) == 0.0
    assert unraisables == []


def test_make_classifier_adopts_the_weights(cls):
    w = np.linspace(-1.0, 1.0, 6)
    m = learn.make_classifier(TAGS[cls], w)
    assert type(m) is cls and m.fc is None and m.n_dimensions == 6
    assert np.shares_memory(np.asarray(m.weights), w)
    m2 = learn.make_classifier(tp=TAGS[cls], weights=w[::-1], fc=[1])
    assert list(m2.weights) == list(w[::-1]) and m2.fc == [1]


def test_make_classifier_errors(cls):
    tag = TAGS[cls]
    check_raises(TypeError, "object of type 'int' has no len()", learn.make_classifier, tag, 5)
    check_raises(ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'",
                 learn.make_classifier, tag, np.zeros(3, dtype=np.float32))
    check_raises(TypeError, None, learn.make_classifier, tag, [0.0, 1.0])

    class Bad:
        def __eq__(self, other):
            raise RuntimeError("no equality")
    e = check_raises(RuntimeError, "no equality", learn.make_classifier, Bad(), [])
    assert "pallum.learn.make_classifier" in tb_names(e)


def test_make_classifier_compares_by_the_tags_own_equality():
    seen = []

    class Tag:
        def __eq__(self, other):
            seen.append(other)
            return other == "mira"
    m = learn.make_classifier(Tag(), np.ones(2))
    assert type(m) is AvgMira and seen == ["adagrad", "avgper", "mira"]


def test_reduce_looks_up_make_classifier_by_name(cls, monkeypatch):
    m = trained(cls, n=15, steps=7)
    monkeypatch.setattr(learn, "make_classifier", "replaced")
    assert m.__reduce__()[0] == "replaced"
    monkeypatch.delattr(learn, "make_classifier")
    e = check_raises(NameError, "name 'make_classifier' is not defined", m.__reduce__)
    assert last_tb_name(e) == qual(cls, "__reduce__")


def test_no_pickled_form_for_sgd():
    check_raises(TypeError, "cannot pickle 'pallum.learn.SgdMomentum' object", pickle.dumps, learn.SgdMomentum(3))
