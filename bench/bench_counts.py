"""Count vectors against collections.Counter, scipy and numpy doing the same
work.  Run with pallum installed:

    python3 bench/bench_counts.py

(PALLUM_BENCH_BUILD=build measures a build tree instead; see pallum_target.py).

Each line gives the pallum time, the reference time and the ratio
reference / pallum (above 1: pallum is faster)."""
import collections
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import scipy.sparse

import pallum_target
from pallum_target import best_of, report

HERE = pathlib.Path(__file__).resolve().parent
nubrel = pallum_target.load()

N = 10_000_000
CHUNK = 1_000_000


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def bench_counting():
    rng = np.random.default_rng(0)
    chunks = [(rng.integers(0, 1_000_000, CHUNK).tolist(), rng.integers(0, 1_000_000, CHUNK).tolist())
              for _ in range(N // CHUNK)]

    def ours():
        v = nubrel.VecI2()
        add = v.add_count
        for rows, cols in chunks:
            for a, b in zip(rows, cols):
                add(a, b)
        return v

    def ours_unhoisted():
        v = nubrel.VecI2()
        for rows, cols in chunks:
            for a, b in zip(rows, cols):
                v.add_count(a, b)

    def counter():
        c = collections.Counter()
        for rows, cols in chunks:
            for a, b in zip(rows, cols):
                c[(a, b)] += 1
        return c

    t_ours = best_of(ours, 2)
    t_ours2 = best_of(ours_unhoisted, 2)
    t_counter = best_of(counter, 2)
    report("add_count, 10^7 random pairs in a Python loop", t_ours, t_counter, "Counter")
    report("v.add_count(a, b) looked up at every call", t_ours2, t_counter, "Counter")

    triples = [list(zip(r, c, [1] * len(r))) for r, c in chunks[:3]]
    pairs = [list(zip(r, c)) for r, c in chunks[:3]]

    def ours_extend():
        v = nubrel.VecI2()
        for t in triples:
            v.extend(t)

    def counter_update():
        c = collections.Counter()
        for p in pairs:
            c.update(p)

    report("extend, 3*10^6 tuples vs Counter.update of the pairs", best_of(ours_extend), best_of(counter_update),
           "Counter")

    # Memory per distinct key: the counting vector (records appended, then
    # compacted; storage keeps the capacity grown while counting), a compact
    # copy (storage reserved for exactly the distinct keys), and Counter.
    import gc
    import tracemalloc
    gc.collect()
    base = rss()
    v = ours()
    distinct = v.get_size()
    grown = rss() - base
    copy = v + nubrel.VecI2()
    exact = rss() - base - grown
    del v, copy
    gc.collect()
    tracemalloc.start()
    c = counter()
    counter_bytes = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert len(c) == distinct
    del c
    print(f"memory per distinct key ({distinct} keys): counting vector {grown / distinct:6.1f} B, "
          f"compact copy {exact / distinct:6.1f} B, Counter {counter_bytes / distinct:6.1f} B "
          f"(ratio {counter_bytes / max(exact, 1):5.1f}x vs compact, {counter_bytes / max(grown, 1):5.1f}x vs counting)")


def bench_array_intake():
    """extend of an (n, 3) array read in bulk against the equivalent list of
    tuples; a new vector for every run (the intake reserves its room once)."""
    rng = np.random.default_rng(2)
    arr = np.column_stack([rng.integers(0, 1_000_000, N), rng.integers(0, 1_000_000, N),
                           rng.integers(1, 10, N)])
    tuples = list(map(tuple, arr.tolist()))

    def extend(arg):
        v = nubrel.VecI2()
        v.extend(arg)

    t_array = best_of(lambda: extend(arr))
    t_list = best_of(lambda: extend(tuples))
    print(f"{'extend, (10^7, 3) int64 array vs list of 10^7 tuples':<58} array  {t_array:8.3f}s  "
          f"list     {t_list:8.3f}s  ratio {t_list / t_array:6.2f}x "
          f"({t_array / N * 1e9:.1f} vs {t_list / N * 1e9:.1f} ns a record)")
    for name, dtype in [("int32", np.int32), ("float64", np.float64)]:
        a2 = arr.astype(dtype)
        print(f"{'  the same array as ' + name:<58} array  {best_of(lambda: extend(a2)):8.3f}s")
    del tuples


def bench_conversion():
    """ensure_compact + to_csr against scipy's coo_matrix(...).tocsr() on
    uniform random ids, and to_sparse against numpy.unique."""
    rng = np.random.default_rng(1)
    for n in (1_000_000, 10_000_000):
        for ids in (1_000, 1_000_000):
            r = rng.integers(0, ids, n).astype(np.int32)
            c = rng.integers(0, ids, n).astype(np.int32)
            vals = np.ones(n, dtype=np.int32)
            records = np.column_stack([r, c, vals])

            def filled(_=None):
                v = nubrel.VecI2()
                v.extend(records)
                return v

            def ours(v):
                v.get_size()  # ensure_compact
                v.to_csr()

            t_ours = best_of(ours, 5, setup=filled)
            t_scipy = best_of(lambda: scipy.sparse.coo_matrix((vals, (r, c)), shape=(ids, ids)).tocsr(), 5)
            report(f"ensure_compact + to_csr, {n:.0e} records, ids < {ids:.0e}", t_ours, t_scipy, "scipy coo.tocsr")

    ids = rng.integers(0, 1_000_000, N)
    pairs = np.column_stack([ids, np.ones(N, dtype=np.int64)])

    def filled1(_=None):
        v = nubrel.VecI1()
        v.extend(pairs)
        return v

    def ours_sparse(v):
        v.to_sparse()

    report("to_sparse (with compaction), 10^7 ids over 10^6", best_of(ours_sparse, 3, setup=filled1),
           best_of(lambda: np.unique(ids, return_counts=True)), "numpy.unique")


def bench_lookups():
    """get_count in a Python loop against a Counter's lookups of the same
    keys, on a compacted vector and on an unpickled one (compact records
    with the flag clear: its first lookup checks their order in one pass,
    against numpy checking the same keys); and one lookup on a vector that
    is not compact, which reads every record, against numpy's pass over
    the same columns."""
    rng = np.random.default_rng(3)
    n = 1_000_000
    rows = rng.integers(0, 1_000_000, n).astype(np.int32)
    cols = rng.integers(0, 1_000_000, n).astype(np.int32)
    counts = np.ones(n, dtype=np.int32)
    records = np.column_stack([rows, cols, counts])
    keys = list(zip(rows.tolist(), cols.tolist()))
    counter = collections.Counter(keys)

    def looked_up(v):
        get = v.get_count
        for a, b in keys:
            get(a, b)

    def counter_lookups():
        get = counter.get
        for k in keys:
            get(k, 0)

    v = nubrel.VecI2()
    v.extend(records)
    v.get_size()
    t_counter = best_of(counter_lookups, 5)
    report("get_count, 10^6 keys of a compacted vector", best_of(lambda: looked_up(v), 5), t_counter, "Counter")

    state = pickle.dumps(v)
    packed = np.sort((rows.astype(np.int64) << 32) | cols.astype(np.int64))
    packed = packed[np.concatenate([[True], packed[1:] != packed[:-1]])]
    t_first = best_of(lambda u: u.get_count(*keys[0]), 5, setup=lambda: pickle.loads(state))
    t_check = best_of(lambda: bool(np.all(packed[1:] > packed[:-1])), 5)
    print(f"{'first get_count of an unpickled vector (an order check)':<58} pallum {t_first * 1e3:7.2f}ms  "
          f"numpy {t_check * 1e3:7.2f}ms  ratio {t_check / t_first:6.2f}x "
          f"(pickle.loads itself {best_of(lambda: pickle.loads(state), 3) * 1e3:.0f}ms)")
    u = pickle.loads(state)
    u.get_count(*keys[0])
    report("  then get_count, 10^6 keys", best_of(lambda: looked_up(u), 5), t_counter, "Counter")

    w = nubrel.VecI2()
    w.extend(records)
    probes = keys[:100]

    def ours_loose():
        for a, b in probes:
            w.get_count(a, b)

    def numpy_loose():
        for a, b in probes:
            int(counts[(rows == a) & (cols == b)].sum())

    report("get_count of a vector not compact, 10^6 records, 100 keys", best_of(ours_loose, 5),
           best_of(numpy_loose, 5), "numpy")
    assert w.get_size(False) == n


def bench_sort_kernel():
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        print("compaction kernel vs std::sort: skipped (no C++ compiler)")
        return
    with tempfile.TemporaryDirectory() as tmp:
        exe = pathlib.Path(tmp) / "compact_sort"
        subprocess.run([cxx, "-std=c++17", "-O2", str(HERE / "compact_sort.cc"), "-o", str(exe)], check=True)
        out = subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        name, radix, std = line.split()
        report(f"compaction kernel, 10^7 records, {name}", float(radix), float(std), "std::sort")


if __name__ == "__main__":
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, scipy {scipy.__version__}")
    bench_counting()
    bench_array_intake()
    bench_conversion()
    bench_lookups()
    bench_sort_kernel()
