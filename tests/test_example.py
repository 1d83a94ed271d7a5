"""The example's road (examples/cooccurrence.py): bulk pair counting and
neighbours by axpy over unit rows, against plain computations."""
import collections
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import cooccurrence as ex  # noqa: E402


def test_count_pairs_counts_every_ordered_pair_within_the_window():
    ids = np.random.default_rng(4).integers(0, 12, 300).astype(np.int32)
    want = collections.Counter()
    for i in range(len(ids)):
        for j in range(max(0, i - 3), i):
            want[(ids[i], ids[j])] += 1
            want[(ids[j], ids[i])] += 1
    got = {(r, c): k for r, c, k in ex.count_pairs(ids, window=3)}
    assert got == want


@pytest.mark.parametrize("ids", [np.array([], dtype=np.int32), np.array([5], dtype=np.int32)])
def test_count_pairs_of_too_few_words(ids):
    assert ex.count_pairs(ids, window=2).get_size() == 0


def test_neighbours_are_the_best_cosines():
    tokens = ex.topic_words()[:20000]
    vocab = ex.vocabulary(tokens, min_count=3)
    weighted = ex.count_pairs(ex.token_ids(tokens, vocab), window=2).to_csr().transform_mi()
    data, indices, indptr = weighted.to_scipy()
    dense = np.zeros((len(indptr) - 1, int(indices.max()) + 1))
    dense[np.repeat(np.arange(len(indptr) - 1), np.diff(indptr)), indices] = data
    norms = np.linalg.norm(dense, axis=1)
    unit = dense / np.where(norms > 0, norms, 1)[:, None]

    by_context, candidates = ex.unit_rows(weighted)
    assert np.array_equal(candidates, norms > 0)
    for query in [0, 3, 10, 50]:
        found = ex.neighbours(weighted, by_context, query, candidates, top=8)
        cosines = unit @ unit[query]
        others = [k for k in np.flatnonzero(candidates) if k != query]
        best = sorted(others, key=lambda k: (-cosines[k], k))[:8]
        assert [score for score, _ in found] == pytest.approx([cosines[k] for k in best], abs=1e-12)
        # ids agree wherever the cosines are not tied to within rounding
        for (score, k), j in zip(found, best):
            assert k == j or abs(cosines[k] - cosines[j]) < 1e-12
