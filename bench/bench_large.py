"""Large count vectors against a VecI2 compacted once at the end and against
collections.Counter, counting id pairs with many repeats: both ids of a pair
drawn from a Zipf distribution (exponent 1.2) over 10^5 ids.  Run with
pallum installed:

    python3 bench/bench_large.py [--sizes 1e6,1e7,5e7] [--repeat 3]

(PALLUM_BENCH_BUILD=build measures a build tree instead; see pallum_target.py).

Every (implementation, number of pairs) runs in a fresh process, which
generates the pairs chunk by chunk from a fixed seed and times only the
counting: LargeVecI2.add_count for every pair and one ensure_compact at the
end; VecI2.add_count for every pair and one compaction (get_size());
Counter.update with the pairs of each chunk.  Peak memory is the process's
peak resident size above that of a process that generates the same pairs
and counts nothing.  "compact" is the size of the compacted records (12
bytes per distinct pair).  Targets: from 10^7 pairs up, the large vector's
peak stays within 4x its compact size and does not grow with the number of
pairs, and its time within 1.5x of VecI2's."""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
CHUNK = 1_000_000
IDS = 100_000
EXPONENT = 1.2
RECORD = 12  # bytes per VecI2 record


def chunks(n, seed=0):
    """The pairs, CHUNK at a time, as two lists of ints."""
    import numpy as np
    rng = np.random.default_rng(seed)
    cdf = np.cumsum(1.0 / np.arange(1, IDS + 1) ** EXPONENT)
    cdf /= cdf[-1]
    done = 0
    while done < n:
        m = min(CHUNK, n - done)
        rows = np.searchsorted(cdf, rng.random(m)).tolist()
        cols = np.searchsorted(cdf, rng.random(m)).tolist()
        done += m
        yield rows, cols


def child(impl, n):
    import collections
    sys.path.insert(0, str(HERE))
    import pallum_target
    nubrel = pallum_target.load() if impl != "none" else None
    elapsed = 0.0
    distinct = 0
    if impl == "large":
        obj = nubrel.LargeVecI2()
    elif impl == "vec":
        obj = nubrel.VecI2()
    elif impl == "counter":
        obj = collections.Counter()
    for rows, cols in chunks(n):
        t0 = time.perf_counter()
        if impl in ("large", "vec"):
            add = obj.add_count
            for a, b in zip(rows, cols):
                add(a, b)
        elif impl == "counter":
            obj.update(zip(rows, cols))
        elapsed += time.perf_counter() - t0
        del rows, cols
    t0 = time.perf_counter()
    if impl == "large":
        obj.ensure_compact()
        distinct = obj.get_size()
    elif impl == "vec":
        distinct = obj.get_size()
    elif impl == "counter":
        distinct = len(obj)
    elapsed += time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"time": elapsed, "peak": peak, "distinct": distinct}))


def measure(impl, n):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, __file__, "--child", impl, str(n)], capture_output=True, text=True,
                          env=env)
    if proc.returncode != 0:
        sys.exit(f"{impl} {n}: {proc.stderr}")
    lines = proc.stdout.strip().splitlines()
    if impl != "none" and not getattr(measure, "shown", False):
        print(lines[0])
        measure.shown = True
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1e6,1e7,2e7,5e7")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    print(f"python {sys.version.split()[0]}; pairs of Zipf({EXPONENT}) ids over {IDS}; best time of "
          f"{args.repeat} process(es); memory = peak resident size above a process that only makes the pairs")
    print(f"{'pairs':>10} {'distinct':>10} {'compact':>9} | {'large':>8} {'VecI2':>8} {'Counter':>8} "
          f"{'VecI2/lg':>8} {'Cntr/lg':>8} | {'large':>9} {'VecI2':>9} {'Counter':>9} {'lg/cmp':>6} "
          f"{'Vec/cmp':>7} {'Cnt/cmp':>7}")
    for n in sizes:
        runs = {impl: [measure(impl, n) for _ in range(args.repeat)] for impl in ("none", "large", "vec", "counter")}
        base = min(r["peak"] for r in runs["none"])
        t = {k: min(r["time"] for r in v) for k, v in runs.items()}
        mem = {k: min(r["peak"] for r in v) - base for k, v in runs.items()}
        distinct = runs["large"][0]["distinct"]
        assert runs["vec"][0]["distinct"] == distinct == runs["counter"][0]["distinct"]
        compact = distinct * RECORD
        mb = 1 << 20
        print(f"{n:>10} {distinct:>10} {compact / mb:>7.1f}MB | {t['large']:>7.2f}s {t['vec']:>7.2f}s "
              f"{t['counter']:>7.2f}s {t['vec'] / t['large']:>8.2f} {t['counter'] / t['large']:>8.2f} | "
              f"{mem['large'] / mb:>7.1f}MB {mem['vec'] / mb:>7.1f}MB {mem['counter'] / mb:>7.1f}MB "
              f"{mem['large'] / compact:>6.2f} {mem['vec'] / compact:>7.2f} {mem['counter'] / compact:>7.2f}",
              flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
