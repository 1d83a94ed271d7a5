"""CSR matrix timings of pallum.nubrel against scipy.sparse doing the same work.

Run: python3 bench/bench_matrices.py   (measures the installed pallum;
PALLUM_BENCH_BUILD=build measures a build tree instead).  Prints, for a large random matrix (10^6 x 10^6,
10^7 entries) and a small one (10^3 entries), the best time of each side and
the ratio scipy / pallum (above 1: pallum is faster).
"""
import sys
import time

import numpy as np
import scipy.sparse as sp

import pallum_target

nubrel = pallum_target.load()


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def build(n_rows, n_cols, nnz, seed, values=None):
    """The same random matrix as a CSRMatrixD and a scipy csr_matrix; values(rng, k)
    draws the k values (default: uniform in [0, 1))."""
    rng = np.random.default_rng(seed)
    data_rvs = (lambda k: values(rng, k)) if values else None
    ref = sp.random(n_rows, n_cols, density=nnz / (n_rows * n_cols), format="csr", random_state=rng,
                    dtype=np.float64, data_rvs=data_rvs)
    ref.sort_indices()
    indptr, indices, data = ref.indptr, ref.indices.tolist(), ref.data.tolist()
    vec = nubrel.SparseVectorD
    rows = [vec(list(zip(indices[indptr[i]:indptr[i + 1]], data[indptr[i]:indptr[i + 1]])))
            for i in range(n_rows)]
    return nubrel.CSRMatrixD(rows), ref


def report(name, ours, theirs, unit="ms"):
    scale = 1e3 if unit == "ms" else 1e6
    print("  %-34s pallum %10.3f %s   scipy %10.3f %s   ratio %7.2fx" % (name, ours * scale, unit, theirs * scale,
                                                                           unit, theirs / ours))


def run(label, n_rows, n_cols, nnz, repeat, lookups):
    t0 = time.perf_counter()
    a, ra = build(n_rows, n_cols, nnz, 1)
    b, rb = build(n_rows, n_cols, nnz, 2)
    print("%s: %d x %d, %d entries (built in %.1f s)" % (label, n_rows, n_cols, ra.nnz, time.perf_counter() - t0))

    report("transpose vs A.T.tocsr()", best(a.transpose, repeat), best(lambda: ra.T.tocsr(), repeat))
    report("a + b vs A + B", best(lambda: a + b, repeat), best(lambda: ra + rb, repeat))
    report("left_marginals vs A.sum(axis=1)", best(a.left_marginals, repeat), best(lambda: ra.sum(axis=1), repeat))
    report("right_marginals vs A.sum(axis=0)", best(a.right_marginals, repeat),
           best(lambda: ra.sum(axis=0), repeat))
    ones = np.ones(n_rows)
    report("scale_rows vs diags(f) @ A", best(lambda: a.scale_rows(ones), repeat),
           best(lambda: sp.diags(ones) @ ra, repeat))

    ks = np.random.default_rng(3).integers(0, n_rows, lookups).tolist()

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

    per = lambda t: t / len(ks)
    report("row view m[k] (per row)", per(best(ours_view, repeat)), per(best(scipy_view, repeat)), "us")
    report("row view + entries (per row)", per(best(ours_iter, repeat)), per(best(scipy_iter, repeat)), "us")
    print()


def main():
    run("large", 10 ** 6, 10 ** 6, 10 ** 7, repeat=3, lookups=2000)
    run("small", 100, 100, 10 ** 3, repeat=50, lookups=2000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
