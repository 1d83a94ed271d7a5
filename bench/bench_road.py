"""The main road end to end, pallum against scipy/numpy on the same data.

The corpus: the words of the .py, .txt and .rst files of the Python
installation's library (site-packages included), tokenised and reduced to a
vocabulary as the example does (examples/cooccurrence.py), the first
--tokens ids of them (10^7 by default).  Tokenising is shared by both roads
and not timed.

The timed road runs from the token-id array to the neighbour lists:
  pairs      numpy arrays of the ordered word pairs within --window tokens
  count      pallum: the pair arrays handed to VecI2.extend;
             scipy:  coo_matrix(...).tocsr() (counting and conversion at once)
  to_csr     pallum: VecI2.to_csr (compaction and conversion)
  transform  positive PMI (pallum: transform_mi; numpy on the CSR arrays)
  neighbours rows scaled to unit length, cosines of each query word with
             every word (pallum: the transpose and axpy of each context's
             column into a dense score array, as the example does; scipy: one
             sparse product of the query rows with the transpose), top --top
The pallum road is the example's own code (pairs_at, extend, unit_rows,
neighbours).  Each road runs --repeats times in this process, the two taking
turns to go first; the figures are the fastest run and the range.  Then
each road runs once in each of --fresh new processes (taking turns), whose
first runs pay for mapping their memory: the median of those is shown
beside the fastest warm run.  Peak memory is measured in a separate process
per road: the largest resident size during the road, less the size before
it.  Ratios are scipy time / pallum time (above 1: pallum is faster).

--whole-vocabulary keeps every word of the corpus (no frequency cut; the
stop words and one-letter words stay out), as real vocabularies are.
--every-word keeps every token: the first --tokens words of the library's
files in path order, stop words and one-letter words included, each word's
id its rank by frequency (about 10^5 words over 10^7 tokens).  It reports
each stage as the median of the fresh processes (at least 5) beside the
fastest warm run, and the road proper (count, to_csr, transform).

The road from text (after the above; --text-only runs it alone) starts
from the library's files, in path order, up to --tokens words, and times
every road from reading the files on, with the same tokeniser in each
(the example's words(), on the texts that file_texts reads):
  pallum, 1 process     the example's road: tokenise, vocabulary, token_ids,
                        then the pallum road above
  scipy, 1 process      the same tokenising, vocabulary and token_ids, then
                        the scipy road above
  pallum, k processes   examples/cooccurrence_parallel.py for each k of
                        --processes and each route of --ship: a fresh
                        process pool per run (starting and stopping it is
                        timed), both rounds, the additions, transform_mi and
                        the neighbours as the pallum road ranks them
The roads take turns going first; the figures are the fastest of --repeats
runs and the range, and the ratios are the one-process roads' times over
the k-process road's (above 1: the k-process road is faster).  CPU s is
the processor time a road took in all its processes (the least of the
runs); beside the stage times stands the processor time of the slowest
worker of each round, which a round takes at least, and the load average
before and after shows how busy the machine was: on a shared machine the
workers wait for cores, and a round takes longer than its slowest worker.

Run:  python3 bench/bench_road.py [--tokens N] [--window W] [--repeats R]
          [--fresh F] [--whole-vocabulary]
          [--processes K,...] [--ship file,bytes] [--start METHOD] [--text-only]
(the installed pallum; PALLUM_BENCH_BUILD=build measures a build tree)
"""
import argparse
import collections
import concurrent.futures
import json
import multiprocessing
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np
import scipy.sparse as sp

import pallum_target  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
nubrel = pallum_target.load()
sys.path.insert(0, str(HERE.parent / "examples"))
from cooccurrence import MIN_COUNT, neighbours, pairs_at, token_ids, unit_rows, vocabulary, words  # noqa: E402
from cooccurrence_parallel import count_matrix, file_texts, split_shares  # noqa: E402

QUERIES = ["list", "class", "exception", "string", "loop", "file", "module", "function"]
STAGES = ["pairs", "count", "to_csr", "transform", "neighbours"]
# Stage by stage, then the road proper (counting to the PPMI matrix) and the whole.
ROAD_GROUPS = [(stage, [stage]) for stage in STAGES] + [
    ("count + to_csr", ["count", "to_csr"]), ("road: count..transform", ["count", "to_csr", "transform"]),
    ("total", STAGES)]


def library_paths():
    """The library's .py, .txt and .rst files, in path order."""
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    return sorted(p for p in root.rglob("*") if p.suffix in (".py", ".txt", ".rst") and p.is_file())


def library_ids(limit, min_count=MIN_COUNT):
    """The token ids of the library's text files (first `limit`) and the
    vocabulary of the words seen at least min_count times."""
    files = library_paths()
    tokens = []
    for path in files:
        for text in file_texts([path]):  # one text at a time
            tokens.extend(words(text))
    vocab = vocabulary(tokens, min_count)
    return token_ids(tokens, vocab)[:limit], vocab, len(files), len(tokens)


def every_word_ids(limit):
    """The first `limit` words of the library's files, every token kept,
    as ids ranked by frequency (the most frequent word is 0; among words of
    equal count, the first seen comes first): the ids, the vocabulary, the
    number of files read and the number of words."""
    tokens, n_files = [], 0
    for path in library_paths():
        for text in file_texts([path]):
            tokens.extend(words(text))
        n_files += 1
        if len(tokens) >= limit:
            break
    del tokens[limit:]
    vocab = {w: k for k, (w, _) in enumerate(collections.Counter(tokens).most_common())}
    return token_ids(tokens, vocab), vocab, n_files, len(tokens)


def pallum_road(ids, window, queries, top):
    t = {}
    t0 = time.perf_counter()
    counts = nubrel.VecI2()
    build = 0.0
    for distance in range(1, window + 1):
        b0 = time.perf_counter()
        records = pairs_at(ids, distance)
        build += time.perf_counter() - b0
        counts.extend(records)
        del records
    t1 = time.perf_counter()
    t["pairs"], t["count"] = build, t1 - t0 - build
    matrix = counts.to_csr()
    del counts
    t2 = time.perf_counter()
    t["to_csr"] = t2 - t1
    weighted = matrix.transform_mi()
    del matrix
    t3 = time.perf_counter()
    t["transform"] = t3 - t2
    ppmi = weighted.to_scipy()  # for the agreement check; not timed
    t3 = time.perf_counter()
    by_context, candidates = unit_rows(weighted)
    ranked = {q: [k for _, k in neighbours(weighted, by_context, q, candidates, top)] for q in queries}
    t["neighbours"] = time.perf_counter() - t3
    return ppmi, ranked, t


def scipy_road(ids, window, queries, top):
    t = {}
    n = int(ids.max()) + 1
    t0 = time.perf_counter()
    rows = np.concatenate([part for d in range(1, window + 1) for part in (ids[:-d], ids[d:])])
    cols = np.concatenate([part for d in range(1, window + 1) for part in (ids[d:], ids[:-d])])
    t1 = time.perf_counter()
    matrix = sp.coo_matrix((np.ones(len(rows), dtype=np.int32), (rows, cols)), shape=(n, n)).tocsr()
    del rows, cols
    t2 = time.perf_counter()
    left = np.asarray(matrix.sum(axis=1), dtype=np.float64).ravel()
    right = np.asarray(matrix.sum(axis=0), dtype=np.float64).ravel()
    total = left.sum()
    row_of = np.repeat(np.arange(n), np.diff(matrix.indptr))
    with np.errstate(divide="ignore"):
        pmi = ((np.log(matrix.data.astype(np.float64)) - np.log(right[matrix.indices]))
               - (np.log(left[row_of]) - np.log(total)))
    weighted = sp.csr_matrix((np.where(pmi > 0, pmi, 0.0), matrix.indices, matrix.indptr), shape=matrix.shape)
    weighted.eliminate_zeros()
    del matrix, row_of, pmi
    t3 = time.perf_counter()
    norms = np.sqrt(np.asarray(weighted.multiply(weighted).sum(axis=1)).ravel())
    scale = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0)
    unit = sp.diags(scale) @ weighted
    candidates = np.flatnonzero(np.diff(unit.indptr))
    sims = (unit[queries] @ unit.T).toarray()
    ranked = {}
    for q, row in zip(queries, sims):
        ids_ = candidates[candidates != q]
        ranked[q] = [int(k) for k in ids_[np.lexsort((ids_, -row[ids_]))[:top]]]
    t4 = time.perf_counter()
    t.update(pairs=t1 - t0, count=t2 - t1, to_csr=0.0, transform=t3 - t2, neighbours=t4 - t3)
    return weighted, ranked, t


def resident(field):
    """VmRSS (now) or VmHWM (the largest so far) of this process, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(which, path, window, top, queries):
    ids = np.load(path)
    road = pallum_road if which == "pallum" else scipy_road
    before = resident("VmRSS")
    road(ids, window, queries, top)
    print(resident("VmHWM") - before)


def peak_memory(which, path, args, queries):
    cmd = [sys.executable, __file__, "--child", which, path, "--window", str(args.window), "--top", str(args.top),
           "--queries", ",".join(map(str, queries))]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=os.environ).stdout
    return int(out.strip().splitlines()[-1])


# --- the road from text, on one process and on k ----------------------------

def library_files(limit):
    """The first library files, in path order, that hold at least `limit`
    words: their paths, their sizes in characters and the word count."""
    paths, sizes, count = [], [], 0
    for path in library_paths():
        for text in file_texts([path]):
            paths.append(str(path))
            sizes.append(len(text))
            count += len(words(text))
        if count >= limit:
            break
    return paths, sizes, count


def one_process_text_road(road, paths, window, top):
    """Tokenising, vocabulary and ids as the example makes them, then `road`
    (pallum_road or scipy_road) from the ids."""
    t0 = time.perf_counter()
    tokens = []
    for text in file_texts(paths):
        tokens.extend(words(text))
    t1 = time.perf_counter()
    vocab = vocabulary(tokens)
    ids = token_ids(tokens, vocab)
    del tokens
    t2 = time.perf_counter()
    result, ranked, t = road(ids, window, [vocab[w] for w in QUERIES if w in vocab], top)
    t.update(tokenise=t1 - t0, vocabulary=t2 - t1)
    return result, ranked, (len(ids), len(vocab)), t


def worker_cpu(fn, *args):
    """fn(*args) and the processor time the call took in its worker."""
    c0 = time.process_time()
    result = fn(*args)
    return result, time.process_time() - c0


class CpuNotingExecutor(concurrent.futures.Executor):
    """Runs each call on `inner` through worker_cpu and notes, per worker
    function, the most processor time one call took: what the slowest worker
    of a round had to do, which shows how long it waited for a core."""

    def __init__(self, inner):
        self.inner, self.slowest = inner, {}

    def submit(self, fn, *args):
        outer = concurrent.futures.Future()

        def done(inner):
            if inner.exception() is not None:
                outer.set_exception(inner.exception())
                return
            result, cpu = inner.result()
            self.slowest[fn.__name__] = max(self.slowest.get(fn.__name__, 0.0), cpu)
            outer.set_result(result)

        self.inner.submit(worker_cpu, fn, *args).add_done_callback(done)
        return outer


def parallel_text_road(paths, sizes, k, ship, start, window, top):
    """The k-process road of examples/cooccurrence_parallel.py, then
    transform_mi and the neighbours as pallum_road ranks them."""
    stages = []
    t0 = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(k, mp_context=multiprocessing.get_context(start)) as pool:
        executor = CpuNotingExecutor(pool)
        vocab, matrix = count_matrix(executor, file_texts, split_shares(paths, sizes, k), window=window, ship=ship,
                                     stages=stages)
    t1 = time.perf_counter()
    weighted = matrix.transform_mi()
    del matrix
    t2 = time.perf_counter()
    ppmi = weighted.to_scipy()  # for the agreement check; not timed
    t3 = time.perf_counter()
    queries = [vocab[w] for w in QUERIES if w in vocab]
    by_context, candidates = unit_rows(weighted)
    ranked = {q: [k for _, k in neighbours(weighted, by_context, q, candidates, top)] for q in queries}
    t = dict(zip(("round 1", "vocabulary", "round 2"), (seconds for _, seconds in stages)))
    t.update(pool=t1 - t0 - sum(t.values()), transform=t2 - t1, neighbours=time.perf_counter() - t3)
    return ppmi, ranked, executor.slowest, t


def cpu_seconds():
    """The processor time of this process and of its children that have
    ended (a road's worker processes have ended when it returns)."""
    return sum(r.ru_utime + r.ru_stime for r in map(resource.getrusage, (resource.RUSAGE_SELF,
                                                                        resource.RUSAGE_CHILDREN)))


def text_roads(args):
    paths, sizes, count = library_files(args.tokens)
    processes = [int(k) for k in args.processes.split(",") if int(k) > 0]
    roads = {"pallum, 1 process": lambda: one_process_text_road(pallum_road, paths, args.window, args.top),
             "scipy, 1 process": lambda: one_process_text_road(scipy_road, paths, args.window, args.top)}
    for k in processes:
        for ship in args.ship.split(","):
            roads[f"pallum, {k} process{'es' if k > 1 else ''}, {ship}"] = (
                lambda k=k, ship=ship: parallel_text_road(paths, sizes, k, ship, args.start, args.window, args.top))
    print()
    print(f"road from text: {count} words of {len(paths)} library files, window {args.window}, "
          f"{os.cpu_count()} cores, start method {args.start or multiprocessing.get_start_method()}; "
          f"load average {os.getloadavg()[0]:.1f} before", flush=True)
    names = list(roads)
    runs = {name: [] for name in names}  # the stage times of each run
    cpu = {name: [] for name in names}
    last = {}  # the results of the last run, for the agreement check
    for rep in range(args.repeats):
        for name in names[rep % len(names):] + names[:rep % len(names)]:
            last[name] = None  # the previous results go before the road runs
            c0 = cpu_seconds()
            *last[name], t = roads[name]()
            cpu[name].append(cpu_seconds() - c0)
            runs[name].append(t)
    load_after = os.getloadavg()[0]

    (data, indices, indptr), p_ranked, (n_ids, n_vocab) = last["pallum, 1 process"]
    sw, s_ranked, _ = last["scipy, 1 process"]
    sw = sw[: len(indptr) - 1]
    same = np.array_equal(indptr, sw.indptr) and np.array_equal(indices, sw.indices)
    diff = float(np.max(np.abs(data - sw.data))) if same and len(data) else float("nan")
    print(f"{n_ids} token ids kept over a vocabulary of {n_vocab}; agreement with pallum on 1 process: "
          f"scipy: same PPMI entries {same} ({len(data)}), largest PPMI difference {diff:.3g}, "
          f"same top-{args.top} neighbours for {sum(p_ranked[q] == s_ranked[q] for q in p_ranked)}/{len(p_ranked)}")
    for name in names[2:]:
        ppmi, ranked, _ = last[name]
        same = all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(ppmi, (data, indices, indptr)))
        print(f"  {name}: PPMI matrix identical bit for bit {same}, "
              f"same top-{args.top} neighbours for {sum(p_ranked[q] == ranked[q] for q in p_ranked)}/{len(p_ranked)}")

    totals = {name: [sum(run.values()) for run in runs[name]] for name in names}

    def ratio(base, name):
        per_run = [b / a for a, b in zip(totals[name], totals[base])]
        return f"{min(totals[base]) / min(totals[name]):5.2f} ({min(per_run):.2f}-{max(per_run):.2f})"

    print(f"{'road':28s} {'total s (range)':>20s} {'pallum-1 / road (range)':>24s} {'scipy-1 / road (range)':>24s} "
          f"{'CPU s':>6s}")
    for name in names:
        print(f"{name:28s} {min(totals[name]):8.2f} ({min(totals[name]):.2f}-{max(totals[name]):.2f}) "
              f"{ratio('pallum, 1 process', name):>24s} {ratio('scipy, 1 process', name):>24s} {min(cpu[name]):6.2f}")
    print("stages of the fastest run, ms:")
    for name in names:
        best = min(runs[name], key=lambda run: sum(run.values()))
        print(f"  {name:26s} " + ", ".join(f"{stage} {seconds * 1e3:.0f}" for stage, seconds in best.items()))
    print("processor time of the slowest worker in each round of the last run, ms:")
    for name in names[2:]:
        print(f"  {name:26s} " + ", ".join(f"{fn} {seconds * 1e3:.0f}" for fn, seconds in last[name][2].items()))
    print(f"load average {load_after:.1f} after")


def fresh_child(which, path, window, top, queries):
    """One road, the first run of this process: its stage times, as JSON."""
    ids = np.load(path)
    road = pallum_road if which == "pallum" else scipy_road
    print(json.dumps(road(ids, window, queries, top)[2]))


def fresh_runs(path, args, queries):
    """The stage times of each road's first run in each of args.fresh new
    processes, the roads taking turns."""
    runs = {"pallum": [], "scipy": []}
    for rep in range(args.fresh):
        for road in (("pallum", "scipy") if rep % 2 == 0 else ("scipy", "pallum")):
            cmd = [sys.executable, __file__, "--fresh-child", road, path, "--window", str(args.window),
                   "--top", str(args.top), "--queries", ",".join(map(str, queries))]
            out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=os.environ).stdout
            runs[road].append(json.loads(out.strip().splitlines()[-1]))
    return runs


def report_fresh(runs, warm, groups=(("count + to_csr", ["count", "to_csr"]), ("total", STAGES))):
    """Median of the fresh processes' runs beside the fastest warm run, for
    each group of stages."""
    print(f"fresh processes, median of {len(runs['pallum'])} first runs (warm: fastest run in this process):")
    print(f"{'stage':26s} {'pallum ms (warm)':>20s} {'scipy ms (warm)':>20s} {'ratio':>6s} {'warm':>6s}")
    for name, keys in groups:
        fresh = {road: statistics.median(sum(r[k] for k in keys) for r in runs[road]) for road in runs}
        best = {road: min(sum(r[k] for k in keys) for r in warm[road]) for road in warm}
        print(f"{name:26s} {fresh['pallum'] * 1e3:10.1f} ({best['pallum'] * 1e3:7.1f}) "
              f"{fresh['scipy'] * 1e3:10.1f} ({best['scipy'] * 1e3:7.1f}) "
              f"{fresh['scipy'] / fresh['pallum']:6.2f} {best['scipy'] / best['pallum']:6.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokens", type=int, default=10_000_000)
    ap.add_argument("--window", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--child", nargs=2, metavar=("ROAD", "IDS"))
    ap.add_argument("--queries")
    ap.add_argument("--processes", default="8", help="process counts of the road from text (0: not run)")
    ap.add_argument("--ship", default="file,bytes", help="routes of the k-process matrices")
    ap.add_argument("--start", choices=multiprocessing.get_all_start_methods(), help="how worker processes start")
    ap.add_argument("--text-only", action="store_true", help="only the road from text")
    ap.add_argument("--fresh", type=int, default=3)
    ap.add_argument("--fresh-child", nargs=2, metavar=("ROAD", "IDS"))
    ap.add_argument("--whole-vocabulary", action="store_true")
    ap.add_argument("--every-word", action="store_true", help="every token kept, ids ranked by frequency")
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.window, args.top, [int(q) for q in args.queries.split(",")])
        return
    if args.fresh_child:
        fresh_child(args.fresh_child[0], args.fresh_child[1], args.window, args.top,
                    [int(q) for q in args.queries.split(",")])
        return
    if args.text_only:
        text_roads(args)
        return

    t0 = time.perf_counter()
    if args.every_word:
        ids, vocab, n_files, n_tokens = every_word_ids(args.tokens)
        args.fresh = max(args.fresh, 5)
        kept = "every word"
    else:
        ids, vocab, n_files, n_tokens = library_ids(args.tokens, 1 if args.whole_vocabulary else MIN_COUNT)
        kept = "the whole vocabulary" if args.whole_vocabulary else f"words seen at least {MIN_COUNT} times"
    queries = [vocab[w] for w in QUERIES if w in vocab]
    print(f"corpus: {n_files} library files, {n_tokens} words, {len(ids)} token ids kept "
          f"over a vocabulary of {len(vocab)} ({kept}; {len(np.unique(ids))} among the ids kept) "
          f"(tokenised in {time.perf_counter() - t0:.1f} s, not timed); "
          f"window {args.window}, {2 * sum(len(ids) - d for d in range(1, args.window + 1))} pair records")

    # The roads take turns going first: the first run in a fresh process pays
    # for mapping its memory, which the range shows.
    runs = {"pallum": [], "scipy": []}
    for rep in range(args.repeats):
        for road in (("pallum", "scipy") if rep % 2 == 0 else ("scipy", "pallum")):
            if road == "pallum":
                ppmi, p_ranked, pt = pallum_road(ids, args.window, queries, args.top)
                runs["pallum"].append(pt)
            else:
                sw, s_ranked, st = scipy_road(ids, args.window, queries, args.top)
                runs["scipy"].append(st)

    data, indices, indptr = ppmi
    sw = sw[: len(indptr) - 1]
    same = np.array_equal(indptr, sw.indptr) and np.array_equal(indices, sw.indices)
    diff = float(np.max(np.abs(data - sw.data))) if same and len(data) else float("nan")
    same_lists = sum(p_ranked[q] == s_ranked[q] for q in queries)
    print(f"agreement: same PPMI entries {same} ({len(data)}), largest PPMI difference {diff:.3g}, "
          f"same top-{args.top} neighbours for {same_lists}/{len(queries)} queries")

    def fmt(times):
        return f"{min(times) * 1e3:8.1f} ({min(times) * 1e3:.0f}-{max(times) * 1e3:.0f})"

    print(f"{'stage':26s} {'pallum ms (range)':>24s} {'scipy ms (range)':>24s} {'ratio':>6s} {'ratio range':>12s}")
    groups = [("pairs", ["pairs"]), ("count + to_csr", ["count", "to_csr"]), ("transform", ["transform"]),
              ("neighbours", ["neighbours"]), ("total", STAGES)]
    if args.every_word:
        groups.insert(3, ("road: count..transform", ["count", "to_csr", "transform"]))
    for name, keys in groups:
        p = [sum(r[k] for k in keys) for r in runs["pallum"]]
        s = [sum(r[k] for k in keys) for r in runs["scipy"]]
        ratios = [b / a for a, b in zip(p, s)]
        print(f"{name:26s} {fmt(p):>24s} {fmt(s):>24s} {min(s) / min(p):6.2f} "
              f"{min(ratios):5.2f}-{max(ratios):<5.2f}")
    for k in ["count", "to_csr"]:
        p = [r[k] for r in runs["pallum"]]
        print(f"  pallum {k:17s} {fmt(p):>24s}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "ids.npy")
        np.save(path, ids)
        mem = {road: peak_memory(road, path, args, queries) for road in ("pallum", "scipy")}
        fresh = fresh_runs(path, args, queries) if args.fresh > 0 else None
    print(f"peak memory of the road (separate processes): pallum {mem['pallum'] / 2**20:.0f} MB, "
          f"scipy {mem['scipy'] / 2**20:.0f} MB (ratio {mem['scipy'] / max(mem['pallum'], 1):.2f})")
    if fresh:
        if args.every_word:
            report_fresh(fresh, runs, ROAD_GROUPS)
        else:
            report_fresh(fresh, runs)
    if args.processes != "0":
        text_roads(args)


if __name__ == "__main__":
    main()
