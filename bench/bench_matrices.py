"""CSR matrix timings of pallum.nubrel against scipy.sparse and numpy doing the
same work.

Run: python3 bench/bench_matrices.py [--tokens N] [--rounds R] [--repeat K]
[--only-transpose]   (measures the installed pallum; PALLUM_BENCH_BUILD=build
measures a build tree instead).  Prints, for large random matrices (10^6 x
10^6 with 10^7 entries, columns uniform or skewed towards small ids) and a
small one (10^3 entries), the fastest time of each side, the range over the
repeats, and the ratio of the fastest times, reference / pallum (above 1:
pallum is faster).  The marginals are timed on float64 values and on int32
counts (1 to 19), where scipy sums in int64.

Then transposition against A.T.tocsr() on int32 and float64 matrices:
random ones with uniform columns and with Zipf(1.1) columns (ids = frequency
ranks, as a ranked vocabulary gives them; 10^7 draws over 10^6 columns), and
the road's own count and PPMI matrices (the library's text as bench_road.py
tokenises it, every word of the vocabulary kept, --tokens ids, window 2).
Each is transposed owned and read in place from its write_binary image
(csrFromBuffer): aligned, and odd (float64: the values 4 bytes off an 8-byte
boundary, as in a file whose n + nnz is odd; int32: the image at an odd
address).  Each of --rounds rounds takes the fastest of --repeat runs of
each side, the two taking turns; the line shows the fastest times, the
ratio of the fastest and the range of the rounds' ratios.
"""
import argparse
import sys
import tempfile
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

    counts, ref_counts = build(n_rows, n_cols, nnz, 3, skew, nubrel.VecI2, lambda rng, k: rng.integers(1, 20, k))
    # int32 counts: pallum's int32 sums, which refuse a sum outside int32,
    # against scipy's, which it takes in int64
    report("int32 left_marginals vs A.sum(axis=1)", times(counts.left_marginals, repeat),
           times(lambda: ref_counts.sum(axis=1), repeat))
    report("int32 right_marginals vs A.sum(axis=0)", times(counts.right_marginals, repeat),
           times(lambda: ref_counts.sum(axis=0), repeat))
    del ref_counts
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


def zipf_matrix(cls, n_rows, n_cols, draws, seed):
    """A pallum matrix whose columns are Zipf(1.1) distributed (column c
    drawn with weight (c + 1)^-1.1, larger draws dropped) and rows uniform."""
    rng = np.random.default_rng(seed)
    cols = rng.zipf(1.1, draws) - 1
    keep = cols < n_cols
    cols = cols[keep]
    rows = rng.integers(0, n_rows, len(cols))
    vals = rng.integers(1, 20, len(cols)) if cls is nubrel.VecI2 else rng.random(len(cols))
    vec = cls()
    vec.extend(np.column_stack([rows, cols, vals]))
    return vec.to_csr()


def road_matrices(tokens):
    """The road's count matrix (int32) and its PPMI matrix (float64) over the
    library's text, every word of the vocabulary kept, window 2."""
    import bench_road
    from cooccurrence import pairs_at
    t0 = time.perf_counter()
    ids, vocab, _, n_tokens = bench_road.library_ids(tokens, 1)
    counts = nubrel.VecI2()
    for distance in (1, 2):
        counts.extend(pairs_at(ids, distance))
    m = counts.to_csr()
    del counts
    print("road matrices: %d token ids over a vocabulary of %d (built in %.1f s)"
          % (len(ids), len(vocab), time.perf_counter() - t0))
    return m, m.transform_mi()


def in_place(m, odd):
    """m read in place from its write_binary image (csrFromBuffer).  odd: a
    float64 image whose values lie 4 bytes off an 8-byte boundary, an int32
    one at an odd address; else every array aligned."""
    with tempfile.TemporaryFile() as f:
        m.write_binary(f)
        f.seek(0)
        image = f.read()
    code = type(m).__name__[-1]
    values_at = 16 + 4 * len(m) + 4 * m.get_size()  # after the header, offsets and columns
    if code == "D":
        shift = 4 if (values_at % 8 == 0) == odd else 0
    else:
        shift = 1 if odd else 0
    buf = bytearray(8 + len(image))
    start = (-np.frombuffer(buf, np.uint8).ctypes.data) % 8 + shift
    buf[start:start + len(image)] = image
    return nubrel.csrFromBuffer(memoryview(buf)[start:start + len(image)]), buf


def transposition(tokens, rounds, repeat):
    print("transposition: pallum transpose() vs scipy A.T.tocsr(), fastest of %d runs in each of %d rounds"
          % (repeat, rounds))
    matrices = []
    for cls, kind in ((nubrel.VecD2, "float64"), (nubrel.VecI2, "int32")):
        values = None if cls is nubrel.VecD2 else (lambda rng, k: rng.integers(1, 20, k))
        matrices.append(("uniform 10^6 x 10^6, " + kind, build(10 ** 6, 10 ** 6, 10 ** 7, 1, cls=cls,
                                                              values=values)[0]))
        matrices.append(("Zipf columns 10^6 x 10^6, " + kind, zipf_matrix(cls, 10 ** 6, 10 ** 6, 10 ** 7, 2)))
    count, ppmi = road_matrices(tokens)
    matrices += [("road PPMI, float64", ppmi), ("road counts, int32", count)]
    for name, m in matrices:
        data, indices, indptr = m.to_scipy()
        ref = sp.csr_matrix((data, indices, indptr), shape=(len(m), m.get_maxcol() + 1))
        print("  %s: %d x %d, %d entries" % (name, ref.shape[0], ref.shape[1], ref.nnz))
        for label, odd in (("owned", None), ("in place, aligned", False), ("in place, odd", True)):
            mm, buf = (m, None) if odd is None else in_place(m, odd)
            ratios, ours, theirs = [], [], []
            for r in range(rounds):
                pair = [(ours, mm.transpose), (theirs, lambda: ref.T.tocsr())]
                for out, fn in (pair if r % 2 == 0 else pair[::-1]):
                    out.append(min(times(fn, repeat)))
                ratios.append(theirs[-1] / ours[-1])
            print("    %-20s pallum %7.1f ms   scipy %7.1f ms   ratio %5.2fx (rounds %.2f-%.2f)"
                  % (label, min(ours) * 1e3, min(theirs) * 1e3, min(theirs) / min(ours), min(ratios), max(ratios)))
            del mm, buf
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokens", type=int, default=10_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only-transpose", action="store_true")
    args = ap.parse_args()
    if not args.only_transpose:
        run("large, uniform columns", 10 ** 6, 10 ** 6, 10 ** 7, repeat=5, lookups=2000)
        run("large, skewed columns", 10 ** 6, 10 ** 6, 10 ** 7, repeat=5, lookups=2000, skew=True)
        run("small", 100, 100, 10 ** 3, repeat=50, lookups=2000)
    transposition(args.tokens, args.rounds, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
