"""Set vectors against a Python set of tuples and numpy on the equivalent
array, for 10^7 added id pairs with many repeats (10^6 distinct pairs).
Run with pallum installed:

    python3 bench/bench_sets.py

(PALLUM_BENCH_BUILD=build measures a build tree instead; see pallum_target.py).

Each line gives the pallum time, the reference time and the ratio
reference / pallum (above 1: pallum is faster).  Targets: adding at least
2x faster than set.add, compaction ahead of numpy.unique(axis=0), union
ahead of numpy.union1d on packed keys, memory per distinct key at least 5x
below the set's."""
import ctypes
import gc
import sys
import tracemalloc

import numpy as np

import pallum_target
from pallum_target import best_of, report

nubrel = pallum_target.load()

N = 10_000_000
SIDE = 1000  # ids 0..999 at both positions: 10^6 distinct pairs, each added about 10 times
QUERIES = 1_000_000


rng = np.random.default_rng(0)
ARR = rng.integers(0, SIDE, size=(N, 2)).astype(np.int64)
ROWS, COLS = ARR[:, 0].tolist(), ARR[:, 1].tolist()


def bench_adding():
    def ours():
        v = nubrel.VecV2()
        add = v.add_count
        for a, b in zip(ROWS, COLS):
            add(a, b)
        return v

    def python_set():
        s = set()
        add = s.add
        for a, b in zip(ROWS, COLS):
            add((a, b))
        return s

    report("add_count loop, 10^7 pairs", best_of(ours, 2), best_of(python_set, 2), "set.add loop")

    pairs = list(zip(ROWS, COLS))

    def ours_extend():
        nubrel.VecV2().extend(pairs)

    def set_update():
        set().update(pairs)

    report("extend with a list of 10^7 tuples", best_of(ours_extend, 2), best_of(set_update, 2), "set.update")


def bench_compaction():
    pairs = list(zip(ROWS, COLS))

    def loose(_=None):
        v = nubrel.VecV2()
        v.extend(pairs)
        return v

    def ours(v):
        v.get_size()

    report("compaction of 10^7 pairs (get_size)", best_of(ours, 3, setup=loose),
           best_of(lambda: np.unique(ARR, axis=0), 2), "numpy.unique(axis=0)")
    packed = (ARR[:, 0] << 32) | ARR[:, 1]
    report("compaction of 10^7 pairs (get_size)", best_of(ours, 3, setup=loose),
           best_of(lambda: np.unique(packed)), "numpy.unique packed")


def bench_membership_and_union():
    half = N // 2
    a, b = nubrel.VecV2(), nubrel.VecV2()
    a.extend(zip(ROWS[:half], COLS[:half]))
    b.extend(zip(ROWS[half:], [c + SIDE // 2 for c in COLS[half:]]))  # overlapping, not equal
    a.get_size()
    b.get_size()
    sa = set(zip(ROWS[:half], COLS[:half]))
    sb = set(zip(ROWS[half:], [c + SIDE // 2 for c in COLS[half:]]))

    q = rng.integers(0, SIDE + SIDE // 2, size=(QUERIES, 2)).tolist()

    def ours_lookup():
        get = a.get_count
        return sum(1 for x, y in q if get(x, y))

    def set_lookup():
        return sum(1 for x, y in q if (x, y) in sa)

    assert ours_lookup() == set_lookup()
    report("get_count, 10^6 queries on 10^6 keys", best_of(ours_lookup), best_of(set_lookup), "tuple in set")

    pa = np.array(sorted(sa), dtype=np.int64)
    pb = np.array(sorted(sb), dtype=np.int64)
    ka, kb = (pa[:, 0] << 32) | pa[:, 1], (pb[:, 0] << 32) | pb[:, 1]
    assert (a + b).get_size(False) == len(np.union1d(ka, kb)) == len(sa | sb)
    t_ours = best_of(lambda: a + b)
    report("union a + b of two 10^6-key sets", t_ours, best_of(lambda: np.union1d(ka, kb)), "numpy.union1d packed")
    report("union a + b of two 10^6-key sets", t_ours, best_of(lambda: sa | sb), "set | set")


def storage_bytes(v):
    """The bytes a set vector holds: its object and the capacity of its
    record storage (read from the instance layout: vtab, data, size,
    capacity after the object header), 4 bytes per id."""
    capacity = ctypes.c_size_t.from_address(id(v) + 5 * ctypes.sizeof(ctypes.c_void_p)).value
    return type(v).__basicsize__ + capacity * 8


def bench_memory():
    # The vector that took the 10^7 pairs keeps the storage it grew to while
    # they were loose; a compact copy (a union with an empty vector) holds
    # its keys in storage reserved for exactly them.  The set is measured by
    # what it allocates (tuples and table; the ids' int objects exist
    # before, in the source lists, and are shared).
    v = nubrel.VecV2()
    v.extend(zip(ROWS, COLS))
    distinct = v.get_size()
    grown = storage_bytes(v)
    exact = storage_bytes(v + nubrel.VecV2())
    del v
    gc.collect()
    tracemalloc.start()
    s = set(zip(ROWS, COLS))
    set_bytes = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert len(s) == distinct
    del s
    print(f"memory per distinct key ({distinct} keys): compact vector {exact / distinct:6.1f} B, vector that took "
          f"the 10^7 pairs {grown / distinct:6.1f} B, set of tuples {set_bytes / distinct:6.1f} B "
          f"(ratio {set_bytes / exact:5.1f}x vs compact, {set_bytes / grown:5.2f}x vs grown)")


if __name__ == "__main__":
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    bench_adding()
    bench_compaction()
    bench_membership_and_union()
    bench_memory()
