"""Column thresholds of pallum.nubrel against the numpy/scipy route a user
would write for the same work.

Run: python3 bench/bench_thresholds.py   (measures the installed pallum;
PALLUM_BENCH_BUILD=build measures a build tree instead).  On a random
CSRMatrixD of 2*10^5 x 2*10^5 with 5*10^6 entries (and the same scipy
csr_matrix) it prints the best time of each side and the ratio
numpy / pallum (above 1: pallum is faster):

  thresholds_norm      column means and spreads from csc arrays
  thresholds_quantile  per column, the value of a rank from the sorted csc
                       data segment (a loop over the columns; also a single
                       lexsort over (column, value) for comparison)
  get_quantiles        np.sort of all values, then one index per fraction
                       (on the matrix, and on it with its columns scaled by
                       random factors, whose values hardly repeat)
  apply_threshold      an indicator on .data, zeros eliminated
  apply_scaling        .data divided by the column thresholds, capped at 1

The numpy side starts from the csr matrix, so its conversion to csc counts;
the figure for csc arrays already at hand is printed beside it.
"""
import sys
import time

import numpy as np

from bench_matrices import build, nubrel
from pallum_target import best_of as best


def report(name, ours, theirs, note=""):
    print("  %-28s pallum %9.1f ms   numpy %9.1f ms   ratio %6.2fx  %s"
          % (name, ours * 1e3, theirs * 1e3, theirs / ours, note))


# --- the numpy/scipy routes -------------------------------------------------------

def norm_csc(csc, n_rows, q, z):
    n = csc.shape[1]
    starts, counts = csc.indptr[:-1], np.diff(csc.indptr)
    nonempty = counts > 0
    sums = np.zeros(n)
    squares = np.zeros(n)
    sums[nonempty] = np.add.reduceat(csc.data, starts[nonempty])
    squares[nonempty] = np.add.reduceat(csc.data * csc.data, starts[nonempty])
    mean, sq = sums / n_rows, squares / n_rows
    return mean + z * np.sqrt(n / (n - 1.0) * (sq - mean * mean))


def quantile_csc_loop(csc, q):
    n = csc.shape[1]
    k = int((1.0 - q) * n + 0.5) or 1
    out = np.zeros(n)
    data, indptr = csc.data, csc.indptr
    for i in range(n):
        seg = np.sort(data[indptr[i]:indptr[i + 1]])
        out[i] = seg[max(len(seg) - k, 0)]
    return out


def quantile_csc_lexsort(csc, q):
    n = csc.shape[1]
    k = int((1.0 - q) * n + 0.5) or 1
    counts = np.diff(csc.indptr)
    cols = np.repeat(np.arange(n), counts)
    order = np.lexsort((csc.data, cols))
    return csc.data[order][csc.indptr[:-1] + np.maximum(counts - k, 0)]


def quantiles_sorted(A, qs):
    vals = np.sort(A.data)
    n = len(vals)
    return [vals[min(int(n * q), n - 1)] for q in qs]


def indicator(A, thr):
    M = A.copy()
    M.data = (A.data >= thr[A.indices]).astype(np.float64)
    M.eliminate_zeros()
    return M


def scaling(A, thr):
    M = A.copy()
    M.data = np.minimum(A.data / thr[A.indices], 1.0)
    return M


def main():
    n_rows = n_cols = 2 * 10 ** 5
    nnz = 5 * 10 ** 6
    repeat = 3
    t0 = time.perf_counter()
    # Small integer values, so that columns hold repeated values.
    m, A = build(n_rows, n_cols, nnz, 1, values=lambda rng, k: rng.integers(1, 50, k).astype(np.float64))
    print("%d x %d, %d entries (built in %.1f s)" % (n_rows, n_cols, A.nnz, time.perf_counter() - t0))
    csc = A.tocsc()
    q = 0.8
    z = 0.6  # any multiple: its value does not change the cost

    # The two sides must agree before they are timed.
    assert np.allclose(m.thresholds_quantile(0.5), quantile_csc_lexsort(csc, 0.5))
    thr = m.thresholds_quantile(0.5)
    assert indicator(A, thr).nnz == m.apply_threshold(thr).get_size()

    theirs_csc = best(lambda: norm_csc(csc, n_rows, q, z), repeat)
    report("thresholds_norm", best(lambda: m.thresholds_norm(q), repeat),
           best(lambda: norm_csc(A.tocsc(), n_rows, q, z), repeat),
           "(csc at hand: numpy %.1f ms)" % (theirs_csc * 1e3))

    ours = best(lambda: m.thresholds_quantile(0.5), repeat)
    loop_csc = best(lambda: quantile_csc_loop(csc, 0.5), 1)
    report("thresholds_quantile", ours, loop_csc + best(A.tocsc, repeat), "(csc at hand: %.1f ms)" % (loop_csc * 1e3))
    lex_csc = best(lambda: quantile_csc_lexsort(csc, 0.5), repeat)
    report("  vs one lexsort", ours, lex_csc + best(A.tocsc, repeat), "(csc at hand: %.1f ms)" % (lex_csc * 1e3))

    # The same matrix with every column scaled by a random factor: values
    # that hardly repeat, which numpy's sort takes longer over.
    factors = np.random.default_rng(2).random(n_cols) + 0.5
    m2 = m + nubrel.CSRMatrixD()
    m2.scale_columns(factors)
    A2 = A.copy()
    A2.data *= factors[A2.indices]
    for label, ours, theirs in (("", m, A), (", scaled", m2, A2)):
        for qs in ([0.5], [0.1, 0.25, 0.5, 0.75, 0.9], [i / 40 for i in range(41)]):
            assert ours.get_quantiles(qs) == quantiles_sorted(theirs, qs)
            report("get_quantiles (%d q%s)" % (len(qs), label), best(lambda: ours.get_quantiles(qs), repeat),
                   best(lambda: quantiles_sorted(theirs, qs), repeat))

    report("apply_threshold", best(lambda: m.apply_threshold(thr), repeat), best(lambda: indicator(A, thr), repeat))
    report("apply_scaling", best(lambda: m.apply_scaling(thr), repeat), best(lambda: scaling(A, thr), repeat))
    return 0


if __name__ == "__main__":
    sys.exit(main())
