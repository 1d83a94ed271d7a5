"""Benchmark of sparse vector arithmetic, weighted sums and pickling.

    python3 bench/bench_vector_arith.py

Against scipy.sparse 1 x n row matrices doing the same work:
  v + w, v - w, v | w (scipy: maximum), v << k (scipy: a new row with the
  column ids raised by k), for vectors of 100 and 10 000 entries;
  SparseVectorsD.to_vec of 100 weighted vectors of 1000 entries (scipy: the
  sum of the scaled rows; for reference also the stacked rows times the
  weights);
  a pickle round trip (protocol 5) of one vector against one of a scipy row.
Prints microseconds per call and the ratio scipy / pallum (above 1: pallum
faster).  Measures the installed pallum (PALLUM_BENCH_BUILD=build measures a
build tree instead; see pallum_target.py).
"""
import functools
import operator
import pickle
import timeit

import numpy as np
import scipy.sparse as sp

import pallum_target

nubrel = pallum_target.load()


def best_time(fn, repeat=7):
    """Seconds per call: best of `repeat` runs of an auto-sized loop."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def random_row(rng, n, universe):
    ids = np.sort(rng.choice(universe, size=n, replace=False)).astype(np.int32)
    vals = rng.uniform(0.1, 2.0, size=n)  # positive: scipy's maximum sets absent entries to 0
    return ids, vals


def pallum_vector(ids, vals):
    return nubrel.SparseVectorD(list(zip(ids.tolist(), vals.tolist())))


def scipy_row(ids, vals, universe):
    return sp.csr_matrix((vals, ids, np.array([0, len(ids)], dtype=np.int32)), shape=(1, universe))


def same(v, row):
    """Whether a pallum vector and a scipy row hold the same entries."""
    row = row.tocsr()
    row.sort_indices()
    d = dict(zip(row.indices.tolist(), row.data.tolist()))
    got = dict(list(v))
    return got.keys() >= d.keys() and all(np.isclose(got[k], d.get(k, 0.0)) for k in got)


def line(name, n, tp, ts):
    print(f"{name:<22} {n:>6} {tp * 1e6:>11.2f} {ts * 1e6:>11.2f} {ts / tp:>9.1f}")


def main():
    rng = np.random.default_rng(7)
    print(f"numpy {np.__version__}, scipy {__import__('scipy').__version__}; microseconds per call; "
          "ratio = scipy / pallum (above 1: pallum faster)\n")
    print(f"{'operation':<22} {'n':>6} {'pallum':>11} {'scipy':>11} {'ratio':>9}")
    for n in (100, 10_000):
        universe = 4 * n
        (ai, av), (bi, bv) = random_row(rng, n, universe), random_row(rng, n, universe)
        x, y = pallum_vector(ai, av), pallum_vector(bi, bv)
        rx, ry = scipy_row(ai, av, universe), scipy_row(bi, bv, universe)
        k = 1000

        def sp_shift():
            return sp.csr_matrix((rx.data.copy(), rx.indices + k, rx.indptr.copy()), shape=(1, universe + k))

        cases = [
            ("v + w", lambda: x + y, lambda: rx + ry),
            ("v - w", lambda: x - y, lambda: rx - ry),
            ("v | w (maximum)", lambda: x | y, lambda: rx.maximum(ry)),
            ("v << k", lambda: x << k, sp_shift),
            ("pickle round trip", lambda: pickle.loads(pickle.dumps(x, 5)),
             lambda: pickle.loads(pickle.dumps(rx, 5))),
        ]
        for name, pal, sci in cases:
            assert same(pal(), sci()), name
            line(name, n, best_time(pal), best_time(sci))

    # Weighted sum of 100 vectors of 1000 entries over 20 000 ids.
    universe, members, n = 20_000, 100, 1000
    rows = [random_row(rng, n, universe) for _ in range(members)]
    weights = rng.uniform(-1.0, 1.0, size=members)
    lst = nubrel.SparseVectorsD()
    for (ids, vals), w in zip(rows, weights):
        lst.add(pallum_vector(ids, vals), float(w))
    srows = [scipy_row(ids, vals, universe) for ids, vals in rows]

    def sp_sum():
        return functools.reduce(operator.add, (w * r for w, r in zip(weights, srows)))

    def sp_stacked():
        return sp.csr_matrix(weights[np.newaxis, :]) @ sp.vstack(srows, format="csr")

    want = sp_sum()
    assert same(lst.to_vec(), want) and same(lst.to_vec(), sp_stacked())
    tp = best_time(lst.to_vec, repeat=5)
    line("to_vec (sum of rows)", members * n, tp, best_time(sp_sum, repeat=5))
    line("to_vec (stacked @ w)", members * n, tp, best_time(sp_stacked, repeat=5))


if __name__ == "__main__":
    main()
