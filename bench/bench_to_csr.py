"""to_csr of Zipf-distributed records against scipy's coo_matrix(...).tocsr().

Three tables:
- --records (10^7) records of a VecI2 whose row and column ids each follow
  a Zipf law of exponent 1.1 over `span` ids (rank k drawn with probability
  proportional to k^-1.1, then mapped to an id by a random permutation of
  the span, so that the frequent ids are scattered over it), counts 1, at
  each of --spans;
- the same with ids = frequency ranks (the frequent ids are the small ones,
  as a ranked vocabulary gives them), at each of --ranked-spans (on both
  sides of 2^16 rows by default);
- the ordered pairs within 2 tokens of the library's text (the road
  benchmark's corpus and tokenising, the first --tokens tokens, every word
  of the corpus ranked by frequency), the stream cut to the `span` most
  frequent words (tokens of other words dropped), at each of --text-words.
The records are taken in through extend of (n, 3) arrays (not timed).

Timed: to_csr alone (compaction and conversion) against
scipy.sparse.coo_matrix((counts, (rows, cols)), shape).tocsr() on the same
ids and counts, given to scipy as int32 arrays (its index type, so that it
copies nothing before it starts); both results hold the sums of equal
pairs, columns ascending within each row.

Two figures per span: the best of --repeats runs in this process (warm),
and the median over --fresh fresh processes of each one's first run (cold:
it pays for mapping the memory it fills), pallum and scipy taking turns.
Ratios are scipy time / pallum time (above 1: pallum is faster); the last
column is pallum's time at the span over its time at the table's first
span.

Run:  python3 bench/bench_to_csr.py [--records N] [--spans 30000,100000,1000000]
          [--ranked-spans 65535,65537] [--text-words 65535,65537] [--tokens N]
          [--repeats R] [--fresh F]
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

TEXT_WINDOW = 2


def zipf_ranks(rng, n, span, exponent=1.1):
    """n ranks of [0, span), rank k drawn with probability proportional to (k + 1)^-exponent."""
    weights = np.arange(1, span + 1, dtype=np.float64) ** -exponent
    cdf = np.cumsum(weights)
    return np.minimum(np.searchsorted(cdf, rng.random(n) * cdf[-1], side="right"), span - 1)


def zipf_ids(rng, n, span, exponent=1.1):
    """n ids of [0, span): Zipf-distributed ranks, scattered by a permutation."""
    return rng.permutation(span)[zipf_ranks(rng, n, span, exponent)]


def zipf_records(n, span, seed=0):
    rng = np.random.default_rng(seed)
    rows = zipf_ids(rng, n, span)
    cols = zipf_ids(rng, n, span)
    return np.column_stack([rows, cols, np.ones(n, dtype=np.int64)])


def ranked_records(n, span, seed=0):
    """As zipf_records with ids = frequency ranks (the frequent ids are the
    small ones); the last record is (span - 1, span - 1), so that the rows
    span the whole range."""
    rng = np.random.default_rng(seed)
    rows = zipf_ranks(rng, n, span)
    cols = zipf_ranks(rng, n, span)
    rows[-1] = cols[-1] = span - 1
    return np.column_stack([rows, cols, np.ones(n, dtype=np.int64)])


def text_ids(limit):
    """The first `limit` token ids of the library's text files, every word of
    the corpus in the vocabulary (ids = frequency ranks), as the road
    benchmark reads them."""
    import bench_road
    ids, _, _, _ = bench_road.library_ids(limit, min_count=1)
    return ids


def text_pairs(ids, words):
    """The pair records of the tokens among the `words` most frequent words
    (the others dropped from the stream), within TEXT_WINDOW tokens, one
    (k, 3) array per distance, as the road counts them."""
    import bench_road
    kept = ids[ids < words]
    return [bench_road.pairs_at(kept, d) for d in range(1, TEXT_WINDOW + 1)]


def filled(nubrel, parts):
    v = nubrel.VecI2()
    for part in parts:
        v.extend(part)
    return v


def timed_pallum(nubrel, parts):
    """Seconds of one to_csr of a vector freshly filled with the records."""
    v = filled(nubrel, parts)
    t0 = time.perf_counter()
    v.to_csr()
    return time.perf_counter() - t0


def scipy_arrays(parts):
    return [np.concatenate([np.ascontiguousarray(p[:, k], dtype=np.int32) for p in parts]) for k in range(3)]


def timed_scipy(arrays, span):
    rows, cols, counts = arrays
    t0 = time.perf_counter()
    sp.coo_matrix((counts, (rows, cols)), shape=(span, span)).tocsr()
    return time.perf_counter() - t0


def parts_of(kind, path, span):
    """The records of a case: an array saved at path, or the pairs of the
    token ids saved at path with the vocabulary cut at span words."""
    data = np.load(path)
    return [data] if kind == "records" else text_pairs(data, span)


def child(which, kind, path, span):
    parts = parts_of(kind, path, span)
    if which == "pallum":
        nubrel = pallum_target.load()
        print(timed_pallum(nubrel, parts))
    else:
        print(timed_scipy(scipy_arrays(parts), span))


def fresh_run(which, kind, path, span):
    cmd = [sys.executable, __file__, "--child", which, kind, path, str(span)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=os.environ).stdout
    return float(out.strip().splitlines()[-1])


def check_agreement(nubrel, parts, arrays, span):
    data, indices, indptr = filled(nubrel, parts).to_csr().to_scipy()
    rows, cols, counts = arrays
    ref = sp.coo_matrix((counts, (rows, cols)), shape=(span, span)).tocsr()
    n = len(indptr) - 1
    return (np.array_equal(indptr, ref.indptr[: n + 1]) and np.array_equal(indices, ref.indices)
            and np.array_equal(data, ref.data))


def measure(nubrel, args, kind, path, span, first):
    """One line of the table; first: the (warm, cold) pallum times of the
    table's first line, or None on it."""
    parts = parts_of(kind, path, span)
    arrays = scipy_arrays(parts)
    records = len(arrays[0])
    same = check_agreement(nubrel, parts, arrays, span)
    distinct = len(filled(nubrel, parts))
    warm_p, warm_s = float("inf"), float("inf")
    for _ in range(args.repeats):  # taking turns
        warm_p = min(warm_p, timed_pallum(nubrel, parts))
        warm_s = min(warm_s, timed_scipy(arrays, span))
    del parts, arrays
    cold_p, cold_s = [], []
    for _ in range(args.fresh):
        cold_p.append(fresh_run("pallum", kind, path, span))
        cold_s.append(fresh_run("scipy", kind, path, span))
    cold_p, cold_s = statistics.median(cold_p), statistics.median(cold_s)
    first = first or (warm_p, cold_p)
    print(f"{span:8d} {records:9d} {distinct:9d} {str(same):>5s} | {warm_p * 1e3:9.0f}ms {warm_s * 1e3:5.0f}ms "
          f"{warm_s / warm_p:6.2f} | {cold_p * 1e3:9.0f}ms {cold_s * 1e3:5.0f}ms {cold_s / cold_p:6.2f} | "
          f"{warm_p / first[0]:14.2f} {cold_p / first[1]:15.2f}", flush=True)
    return first


def table(nubrel, args, title, kind, cases):
    """cases: (span, path of its data) in order."""
    print(title)
    print(f"{'span':>8s} {'records':>9s} {'distinct':>9s} {'same':>5s} | {'warm pallum':>11s} {'scipy':>7s} "
          f"{'ratio':>6s} | {'cold pallum':>11s} {'scipy':>7s} {'ratio':>6s} | {'pallum / first (warm, cold)':>30s}")
    first = None
    for span, path in cases:
        first = measure(nubrel, args, kind, path, span, first)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=10_000_000)
    ap.add_argument("--spans", default="30000,100000,1000000")
    ap.add_argument("--ranked-spans", default="65535,65537", help="spans of ids = frequency ranks ('': none)")
    ap.add_argument("--text-words", default="65535,65537", help="vocabulary cuts of the text's pairs ('': none)")
    ap.add_argument("--tokens", type=int, default=10_000_000, help="tokens of the text")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--fresh", type=int, default=5)
    ap.add_argument("--child", nargs=4, metavar=("ROAD", "KIND", "DATA", "SPAN"))
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.child[2], int(args.child[3]))
        return

    nubrel = pallum_target.load()
    print(f"warm: best of {args.repeats} in one process; cold: median of {args.fresh} fresh processes' first runs "
          f"(taking turns)")
    spans = lambda text: [int(x) for x in text.split(",") if x]
    with tempfile.TemporaryDirectory() as tmp:
        for title, make, span_list in [
                (f"{args.records} records, Zipf 1.1 rows and columns scattered over the span, counts 1",
                 zipf_records, spans(args.spans)),
                (f"{args.records} records, Zipf 1.1 rows and columns, ids = frequency ranks, counts 1",
                 ranked_records, spans(args.ranked_spans))]:
            if not span_list:
                continue
            cases = []
            for span in span_list:
                path = os.path.join(tmp, f"{make.__name__}_{span}.npy")
                np.save(path, make(args.records, span))
                cases.append((span, path))
            table(nubrel, args, title, "records", cases)
            for _, path in cases:
                os.remove(path)
        words = spans(args.text_words)
        if words:
            path = os.path.join(tmp, "ids.npy")
            np.save(path, text_ids(args.tokens))
            table(nubrel, args, f"the pairs within {TEXT_WINDOW} tokens of the library's text ({args.tokens} tokens, "
                  f"ids = frequency ranks), the vocabulary cut at `span` words", "text", [(w, path) for w in words])


if __name__ == "__main__":
    main()
