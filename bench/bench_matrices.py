"""CSR matrix timings of pallum.nubrel against scipy.sparse and numpy doing the
same work.

Run: python3 bench/bench_matrices.py   (measures the installed pallum;
PALLUM_BENCH_BUILD=build measures a build tree instead).  Prints, for large
random matrices (10^6 x 10^6 with 10^7 entries, columns uniform or skewed
towards small ids) and a small one (10^3 entries), the fastest time of each
side, the range over the repeats, and the ratio of the fastest times,
reference / pallum (above 1: pallum is faster).
"""
import sys
import time

import numpy as np
import scipy.sparse as sp

import pallum_target

nubrel = pallum_target.load()


def times(fn, repeat):
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return out


def build(n_rows, n_cols, nnz, seed, skew=False, cls=None, values=None):
    """The same random matrix as a pallum matrix (CSRMatrixD unless cls is
    another count vector class) and a scipy csr_matrix.  Skewed columns:
    n_cols * u^3 for uniform u, so that a few columns hold many entries (the
    first 1000 about a tenth of them)."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, n_rows, nnz)
    cols = (n_cols * rng.random(nnz) ** 3).astype(np.int64) if skew else rng.integers(0, n_cols, nnz)
    vals = rng.random(nnz) if values is None else values(rng, nnz)
    vec = (cls or nubrel.VecD2)()
    vec.extend(np.column_stack([rows, cols, vals]))
    m = vec.to_csr()
    data, indices, indptr = m.to_scipy()
    ref = sp.csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, n_cols))
    ref.has_sorted_indices = True
    return m, ref


def report(name, ours, theirs, unit="ms", ref="scipy"):
    scale = 1e3 if unit == "ms" else 1e6
    print("  %-36s pallum %9.3f %s (%.3g-%.3g)   %s %9.3f %s (%.3g-%.3g)   ratio %6.2fx"
          % (name, min(ours) * scale, unit, min(ours) * scale, max(ours) * scale, ref, min(theirs) * scale, unit,
             min(theirs) * scale, max(theirs) * scale, min(theirs) / min(ours)))


def numpy_ppmi(data, indices, indptr):
    """Positive PMI of a CSR matrix's arrays with numpy, as a CSR triple."""
    n = len(indptr) - 1
    row_of = np.repeat(np.arange(n), np.diff(indptr))
    d = data.astype(np.float64)
    left = np.bincount(row_of, weights=d, minlength=n)
    right = np.bincount(indices, weights=d)
    with np.errstate(divide="ignore"):
        pmi = (np.log(d) - np.log(right[indices])) - (np.log(left[row_of]) - np.log(left.sum()))
    keep = pmi > 0
    new_indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(row_of[keep], minlength=n), out=new_indptr[1:])
    return pmi[keep], indices[keep], new_indptr


def run(label, n_rows, n_cols, nnz, repeat, lookups, skew=False):
    t0 = time.perf_counter()
    a, ra = build(n_rows, n_cols, nnz, 1, skew)
    b, rb = build(n_rows, n_cols, nnz, 2, skew)
    print("%s: %d x %d, %d and %d entries (built in %.1f s)" % (label, n_rows, n_cols, ra.nnz, rb.nnz,
                                                                time.perf_counter() - t0))
    report("transpose vs A.T.tocsr()", times(a.transpose, repeat), times(lambda: ra.T.tocsr(), repeat))
    report("a + b vs A + B", times(lambda: a + b, repeat), times(lambda: ra + rb, repeat))
    report("left_marginals vs A.sum(axis=1)", times(a.left_marginals, repeat), times(lambda: ra.sum(axis=1), repeat))
    report("right_marginals vs A.sum(axis=0)", times(a.right_marginals, repeat),
           times(lambda: ra.sum(axis=0), repeat))
    ones = np.ones(n_rows)
    report("scale_rows vs diags(f) @ A", times(lambda: a.scale_rows(ones), repeat),
           times(lambda: sp.diags(ones) @ ra, repeat))

    counts, _ = build(n_rows, n_cols, nnz, 3, skew, nubrel.VecI2, lambda rng, k: rng.integers(1, 20, k))
    arrays = counts.to_scipy()
    report("transform_mi vs numpy PPMI (int counts)", times(counts.transform_mi, repeat),
           times(lambda: numpy_ppmi(*arrays), repeat), ref="numpy")
    del counts, arrays

    ks = np.random.default_rng(3).integers(0, min(n_rows, a.get_size()), lookups).tolist()
    ks = [k for k in ks if k < len(a)]

    def ours_view():
        for k in ks:
            a[k]

    def scipy_view():
        for k in ks:
            ra[k]

    def ours_iter():
        s = 0.0
        for k in ks:
            for c, v in a[k]:
                s += v
        return s

    def scipy_iter():
        s = 0.0
        for k in ks:
            r = ra[k]
            for c, v in zip(r.indices, r.data):
                s += v
        return s

    per = lambda ts: [t / len(ks) for t in ts]  # noqa: E731
    report("row view m[k] (per row)", per(times(ours_view, repeat)), per(times(scipy_view, repeat)), "us")
    report("row view + entries (per row)", per(times(ours_iter, repeat)), per(times(scipy_iter, repeat)), "us")
    print()


def main():
    run("large, uniform columns", 10 ** 6, 10 ** 6, 10 ** 7, repeat=5, lookups=2000)
    run("large, skewed columns", 10 ** 6, 10 ** 6, 10 ** 7, repeat=5, lookups=2000, skew=True)
    run("small", 100, 100, 10 ** 3, repeat=50, lookups=2000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
