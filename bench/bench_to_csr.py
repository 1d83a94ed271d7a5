"""to_csr of Zipf-distributed records against scipy's coo_matrix(...).tocsr().

The records: --records (10^7) of a VecI2 whose row and column ids each
follow a Zipf law of exponent 1.1 over `span` ids (rank k drawn with
probability proportional to k^-1.1, then mapped to an id by a random
permutation of the span, so that the frequent ids are scattered over it),
counts 1, taken in through extend of an (n, 3) int64 array (not timed).

Timed: to_csr alone (compaction and conversion) against
scipy.sparse.coo_matrix((counts, (rows, cols)), shape).tocsr() on the same
ids and counts, given to scipy as int32 arrays (its index type, so that it
copies nothing before it starts); both results hold the sums of equal
pairs, columns ascending within each row.

Two figures per span: the best of --repeats runs in this process (warm),
and the median over --fresh fresh processes of each one's first run (cold:
it pays for mapping the memory it fills).  Ratios are scipy time / pallum
time (above 1: pallum is faster); the last column is pallum's time at the
span over its time at the smallest span.

Run:  python3 bench/bench_to_csr.py [--records N] [--spans 30000,100000,1000000]
(the installed pallum; PALLUM_BENCH_BUILD=build measures a build tree)
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

import pallum_target


def zipf_ids(rng, n, span, exponent=1.1):
    """n ids of [0, span): Zipf-distributed ranks, scattered by a permutation."""
    weights = np.arange(1, span + 1, dtype=np.float64) ** -exponent
    cdf = np.cumsum(weights)
    ranks = np.searchsorted(cdf, rng.random(n) * cdf[-1], side="right")
    return rng.permutation(span)[np.minimum(ranks, span - 1)]


def zipf_records(n, span, seed=0):
    rng = np.random.default_rng(seed)
    rows = zipf_ids(rng, n, span)
    cols = zipf_ids(rng, n, span)
    return np.column_stack([rows, cols, np.ones(n, dtype=np.int64)])


def timed_pallum(nubrel, records):
    """Seconds of one to_csr of a vector freshly filled with the records."""
    v = nubrel.VecI2()
    v.extend(records)
    t0 = time.perf_counter()
    v.to_csr()
    return time.perf_counter() - t0


def scipy_arrays(records):
    return [np.ascontiguousarray(records[:, k], dtype=np.int32) for k in range(3)]


def timed_scipy(arrays, span):
    rows, cols, counts = arrays
    t0 = time.perf_counter()
    sp.coo_matrix((counts, (rows, cols)), shape=(span, span)).tocsr()
    return time.perf_counter() - t0


def child(which, path, span):
    records = np.load(path)
    if which == "pallum":
        nubrel = pallum_target.load()
        print(timed_pallum(nubrel, records))
    else:
        print(timed_scipy(scipy_arrays(records), span))


def fresh_run(which, path, span):
    cmd = [sys.executable, __file__, "--child", which, path, str(span)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=os.environ).stdout
    return float(out.strip().splitlines()[-1])


def check_agreement(nubrel, records, arrays, span):
    v = nubrel.VecI2()
    v.extend(records)
    data, indices, indptr = v.to_csr().to_scipy()
    rows, cols, counts = arrays
    ref = sp.coo_matrix((counts, (rows, cols)), shape=(span, span)).tocsr()
    n = len(indptr) - 1
    return (np.array_equal(indptr, ref.indptr[: n + 1]) and np.array_equal(indices, ref.indices)
            and np.array_equal(data, ref.data))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=10_000_000)
    ap.add_argument("--spans", default="30000,100000,1000000")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--fresh", type=int, default=3)
    ap.add_argument("--child", nargs=3, metavar=("ROAD", "RECORDS", "SPAN"))
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]))
        return

    nubrel = pallum_target.load()
    print(f"{args.records} records, Zipf 1.1 rows and columns, counts 1; warm: best of {args.repeats} "
          f"in one process; cold: median of {args.fresh} fresh processes' first runs")
    print(f"{'span':>8s} {'distinct':>9s} {'same':>5s} | {'warm pallum':>11s} {'scipy':>7s} {'ratio':>6s} | "
          f"{'cold pallum':>11s} {'scipy':>7s} {'ratio':>6s} | {'pallum / smallest (warm, cold)':>30s}")
    first = None
    with tempfile.TemporaryDirectory() as tmp:
        for span in map(int, args.spans.split(",")):
            records = zipf_records(args.records, span)
            arrays = scipy_arrays(records)
            path = os.path.join(tmp, f"records_{span}.npy")
            np.save(path, records)
            same = check_agreement(nubrel, records, arrays, span)
            distinct = nubrel.VecI2()
            distinct.extend(records)
            distinct = len(distinct)
            warm_p, warm_s = float("inf"), float("inf")
            for _ in range(args.repeats):  # taking turns
                warm_p = min(warm_p, timed_pallum(nubrel, records))
                warm_s = min(warm_s, timed_scipy(arrays, span))
            cold_p, cold_s = [], []
            for _ in range(args.fresh):
                cold_p.append(fresh_run("pallum", path, span))
                cold_s.append(fresh_run("scipy", path, span))
            cold_p, cold_s = statistics.median(cold_p), statistics.median(cold_s)
            if first is None:
                first = (warm_p, cold_p)
            print(f"{span:8d} {distinct:9d} {str(same):>5s} | {warm_p * 1e3:9.0f}ms {warm_s * 1e3:5.0f}ms "
                  f"{warm_s / warm_p:6.2f} | {cold_p * 1e3:9.0f}ms {cold_s * 1e3:5.0f}ms {cold_s / cold_p:6.2f} | "
                  f"{warm_p / first[0]:14.2f} {cold_p / first[1]:15.2f}", flush=True)
            os.remove(path)


if __name__ == "__main__":
    main()
