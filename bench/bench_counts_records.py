"""Count vector records against numpy doing the same work on the equivalent
structured array: the item vector file (tofile / fromfile on a real file vs
ndarray.tofile / numpy.fromfile), id histograms (get_type_counts vs
numpy.bincount) and id selection and renumbering (remap vs masking plus a
cumsum renumbering).  Run with pallum installed:

    python3 bench/bench_counts_records.py

(PALLUM_BENCH_BUILD=build measures a build tree instead; see pallum_target.py).

Each line gives the pallum time, the numpy time and the ratio numpy / pallum
(above 1: pallum is faster)."""
import io
import os
import sys
import tempfile
import time

import numpy as np

import pallum_target

nubrel = pallum_target.load()

N = 10_000_000
IDS = 1_000_000
RECORD = np.dtype([("a", "<u4"), ("b", "<u4"), ("count", "<i4")])  # a VecI2 record


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report(what, ours, ref, ref_name="numpy"):
    print(f"{what:<52} pallum {ours:7.3f}s  {ref_name} {ref:7.3f}s  ratio {ref / ours:5.2f}x", flush=True)


def compact_records():
    """About 10^7 distinct (a, b) keys over 10^6 x 10^6 ids, ascending, as a
    structured array and as a VecI2 read from the same bytes."""
    rng = np.random.default_rng(0)
    keys = np.unique(rng.integers(0, IDS, N, dtype=np.uint64) << 32 | rng.integers(0, IDS, N, dtype=np.uint64))
    arr = np.empty(len(keys), RECORD)
    arr["a"] = keys >> 32
    arr["b"] = keys & 0xFFFFFFFF
    arr["count"] = rng.integers(1, 100, len(keys))
    v = nubrel.VecI2()
    v.fromfile(io.BytesIO(b"I2 %d\n" % len(arr) + arr.tobytes()))
    assert v.get_size() == len(arr)
    return arr, v


def bench_file(arr, v, tmp):
    ours_path, ref_path = os.path.join(tmp, "v.bin"), os.path.join(tmp, "a.bin")

    def write_ours():
        with open(ours_path, "wb") as f:
            v.tofile(f)

    def read_ours():
        with open(ours_path, "rb") as f:
            nubrel.VecI2().fromfile(f)

    def write_ref():
        arr.tofile(ref_path)

    def read_ref():
        np.fromfile(ref_path, RECORD)

    write_ours()
    w = nubrel.VecI2()
    with open(ours_path, "rb") as f:
        w.fromfile(f)
    assert w.get_size(False) == len(arr) and list(w.remap(0, np.ones(IDS, bool)).item_iter())[:3] == \
        [tuple(int(x) for x in r) for r in arr[:3]]
    del w
    t_w, t_wr = best_of(write_ours), best_of(write_ref)
    t_r, t_rr = best_of(read_ours), best_of(read_ref)
    report(f"tofile, {len(arr)} VecI2 records", t_w, t_wr, "ndarray.tofile")
    report("fromfile into a new vector", t_r, t_rr, "numpy.fromfile")
    report("file round trip", t_w + t_r, t_wr + t_rr, "numpy")

    # Where the time goes: the calls of 256 records that the format fixes,
    # made by a plain Python loop on the same kind of file object, against
    # what tofile / fromfile cost around those calls (a file object whose
    # write keeps nothing and whose read hands out ready chunks).
    calls = -(-len(arr) // 256)
    chunk = bytes(256 * RECORD.itemsize)

    def python_writes():
        with open(ref_path, "wb") as f:
            write = f.write
            for _ in range(calls):
                write(chunk)

    def python_reads():
        with open(ours_path, "rb") as f:
            f.readline()
            read = f.read
            for _ in range(calls):
                read(len(chunk))

    class Sink:
        def write(self, b):
            pass

    class Source:
        def readline(self):
            return b"I2 %d\n" % len(arr)

        def read(self, n):
            return chunk if n == len(chunk) else bytes(n)

    t_pw, t_pr = best_of(python_writes), best_of(python_reads)
    t_sink, t_source = best_of(lambda: v.tofile(Sink())), best_of(lambda: nubrel.VecI2().fromfile(Source()))
    print(f"  {calls} write calls from a Python loop {t_pw:.3f}s; tofile around its calls {t_sink:.3f}s")
    print(f"  {calls} read calls from a Python loop {t_pr:.3f}s; fromfile around its calls {t_source:.3f}s "
          "(new vector: its pages are touched for the first time)")


def bench_histograms(arr, v):
    for k, field in ((0, "a"), (1, "b")):
        got = v.get_type_counts(k)
        want = np.bincount(arr[field])
        assert np.array_equal(got, want[:len(got)]) and not want[len(got):].any()
        report(f"get_type_counts({k}) vs bincount of field {field!r}", best_of(lambda: v.get_type_counts(k)),
               best_of(lambda: np.bincount(arr[field])), "numpy.bincount")


def bench_remap(arr, v):
    mask = np.random.default_rng(1).random(IDS) < 0.5

    for k, field in ((0, "a"), (1, "b")):
        def numpy_way():
            out = arr[mask[arr[field]]]
            out[field] = (np.cumsum(mask) - 1)[out[field]]
            return out

        r = v.remap(k, mask)
        ref = numpy_way()
        assert r.get_size(False) == len(ref)
        f = io.BytesIO()
        r.tofile(f)
        assert f.getvalue().split(b"\n", 1)[1] == ref.tobytes()
        del r, ref
        report(f"remap({k}), mask keeping half of the ids", best_of(lambda: v.remap(k, mask)), best_of(numpy_way),
               "numpy mask+cumsum")


if __name__ == "__main__":
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    records, vec = compact_records()
    with tempfile.TemporaryDirectory() as tmpdir:
        bench_file(records, vec, tmpdir)
    bench_histograms(records, vec)
    bench_remap(records, vec)
