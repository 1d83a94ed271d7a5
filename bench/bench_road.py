"""The main road end to end, pallum against scipy/numpy on the same data.

The pallum road is the example's (examples/cooccurrence.py).  Both roads count word co-occurrences in the documentation topics shipped
with CPython (a Python loop over the token windows), build a CSR matrix,
weigh it by positive pointwise mutual information and rank the neighbours
of a few query words by cosine.  Reports the agreement of the two results
and the time ratios (scipy time / pallum time: above 1 means pallum is
faster).

Run:  python3 bench/bench_road.py [repeats]   (the installed pallum;
PALLUM_BENCH_BUILD=build measures a build tree instead)
"""
import pathlib
import re
import sys
import time

import numpy as np
import scipy.sparse as sp
from pydoc_data.topics import topics

import pallum_target  # noqa: E402

pallum_target.load()
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from cooccurrence import WINDOW, count_pairs, neighbours  # noqa: E402

QUERIES = ["list", "class", "exception", "string", "loop", "file", "module", "function"]
TOP = 10


def token_ids(repeats):
    text = "\n".join(topics[key] for key in sorted(topics))
    words = re.findall(r"[a-z]+", text.lower()) * repeats
    vocab = {}
    return [vocab.setdefault(w, len(vocab)) for w in words], vocab


def pallum_road(ids, queries):
    t = {}
    t0 = time.perf_counter()
    counts = count_pairs(ids)
    t1 = time.perf_counter()
    matrix = counts.to_csr()
    t2 = time.perf_counter()
    weighted = matrix.transform_mi()
    t3 = time.perf_counter()
    rows = [(k, weighted[k]) for k in range(len(weighted))]
    rows = [(k, v) for k, v in rows if len(v)]
    ranked = {q: [k for _, k in neighbours(weighted, q, rows, TOP)] for q in queries}
    t4 = time.perf_counter()
    t.update(count=t1 - t0, to_csr=t2 - t1, transform=t3 - t2, cosine=t4 - t3)
    return weighted, ranked, t


def scipy_road(ids, queries, n):
    t = {}
    t0 = time.perf_counter()
    rows, cols = [], []
    ra, ca = rows.append, cols.append
    for i, w in enumerate(ids):
        for v in ids[max(0, i - WINDOW):i]:
            ra(w); ca(v)
            ra(v); ca(w)
    t1 = time.perf_counter()
    r = np.array(rows, dtype=np.int32)
    c = np.array(cols, dtype=np.int32)
    matrix = sp.coo_matrix((np.ones(len(r), dtype=np.int32), (r, c)), shape=(n, n)).tocsr()
    matrix.sort_indices()
    t2 = time.perf_counter()
    left = np.asarray(matrix.sum(axis=1), dtype=np.float64).ravel()
    right = np.asarray(matrix.sum(axis=0), dtype=np.float64).ravel()
    total = left.sum()
    row_of = np.repeat(np.arange(matrix.shape[0]), np.diff(matrix.indptr))
    with np.errstate(divide="ignore"):
        pmi = (np.log(matrix.data.astype(np.float64)) - np.log(right[matrix.indices])) - (np.log(left[row_of]) - np.log(total))
    weighted = sp.csr_matrix((np.where(pmi > 0, pmi, 0.0), matrix.indices.copy(), matrix.indptr.copy()), shape=matrix.shape)
    weighted.eliminate_zeros()
    t3 = time.perf_counter()
    norms = np.sqrt(np.asarray(weighted.multiply(weighted).sum(axis=1)).ravel())
    scale = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0)
    normalised = sp.diags(scale) @ weighted
    candidates = np.flatnonzero(np.diff(weighted.indptr))
    ranked = {}
    for q in queries:
        sims = (normalised[q] @ normalised.T).toarray().ravel()[candidates]
        order = np.lexsort((-candidates, -sims))
        ranked[q] = [int(candidates[k]) for k in order if candidates[k] != q][:TOP]
    t4 = time.perf_counter()
    t.update(count=t1 - t0, to_csr=t2 - t1, transform=t3 - t2, cosine=t4 - t3)
    return weighted, ranked, t


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    ids, vocab = token_ids(repeats)
    queries = [vocab[w] for w in QUERIES if w in vocab]
    pw, pr, pt = pallum_road(ids, queries)
    sw, sr, st = scipy_road(ids, queries, len(vocab))

    data, indices, indptr = pw.to_scipy()
    mine = sp.csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, sw.shape[1]))
    sw = sw[: mine.shape[0]]
    same_pattern = (np.array_equal(mine.indptr, sw.indptr) and np.array_equal(mine.indices, sw.indices))
    max_diff = float(np.max(np.abs(mine.data - sw.data))) if same_pattern and mine.nnz else float("nan")
    same_neighbours = sum(pr[q] == sr[q] for q in queries)

    print(f"{len(ids)} tokens, {len(vocab)} words, {mine.nnz} positive PMI entries")
    print(f"agreement: same entries {same_pattern}, largest PMI difference {max_diff:.3g}, "
          f"same top-{TOP} neighbours for {same_neighbours}/{len(queries)} queries")
    print(f"{'stage':12s} {'pallum ms':>10s} {'scipy ms':>10s} {'ratio':>7s}")
    for stage in ["count", "to_csr", "transform", "cosine"]:
        print(f"{stage:12s} {pt[stage] * 1e3:10.1f} {st[stage] * 1e3:10.1f} {st[stage] / pt[stage]:7.2f}")
    ptot, stot = sum(pt.values()), sum(st.values())
    print(f"{'total':12s} {ptot * 1e3:10.1f} {stot * 1e3:10.1f} {stot / ptot:7.2f}")


if __name__ == "__main__":
    main()
