"""Benchmark of the sparse vector measures and dense products.

    python3 bench/bench_vectors.py

Times cosine, dotSparse, jsd_unnorm, dotFull and axpy of SparseVectorD on vectors
of 10, 100 and 10 000 entries, against the same quantity computed with
scipy.sparse (1 x n row vectors) and with numpy on the dense form, and, for
reference, a plain C++ loop over the same arrays (compiled here when a C++
compiler is available).  Prints times per call and ratios (>1: pallum is
faster).  Measures the installed pallum (PALLUM_BENCH_BUILD=build measures
a build tree instead; see pallum_target.py).
"""
import ctypes
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import pallum_target  # noqa: E402

nubrel = pallum_target.load()

LN2 = math.log(2)

CPP = r"""
#include <chrono>
#include <cmath>
#include <cstdint>
typedef uint32_t u32;
// Each function runs its loop `reps` times and returns nanoseconds per run.
template <class F> static double per_run(long reps, F f) {
    volatile double sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (long r = 0; r < reps; ++r) sink = sink + f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}
extern "C" double dot_sparse(const u32 *ai, const double *av, u32 na, const u32 *bi, const double *bv, u32 nb,
                             long reps) {
    return per_run(reps, [&] {
        double s = 0; u32 i = 0, j = 0;
        while (i < na && j < nb) {
            if (ai[i] < bi[j]) ++i; else if (ai[i] > bi[j]) ++j; else s += av[i++] * bv[j++];
        }
        return s;
    });
}
extern "C" double cosine(const u32 *ai, const double *av, u32 na, const u32 *bi, const double *bv, u32 nb,
                         long reps) {
    return per_run(reps, [&] {
        double sx = 0, sy = 0, d = 0; u32 i = 0, j = 0;
        while (i < na && j < nb) {
            if (ai[i] < bi[j]) { sx += av[i] * av[i]; ++i; }
            else if (ai[i] > bi[j]) { sy += bv[j] * bv[j]; ++j; }
            else { sx += av[i] * av[i]; sy += bv[j] * bv[j]; d += av[i] * bv[j]; ++i; ++j; }
        }
        for (; i < na; ++i) sx += av[i] * av[i];
        for (; j < nb; ++j) sy += bv[j] * bv[j];
        return d / std::sqrt(sx * sy);
    });
}
extern "C" double jsd(const u32 *ai, const double *av, u32 na, const u32 *bi, const double *bv, u32 nb, long reps) {
    const double ln2 = 0.6931471805599453;
    return per_run(reps, [&] {
        double s = 0; u32 i = 0, j = 0;
        while (i < na && j < nb) {
            if (ai[i] < bi[j]) { s += av[i] * ln2; ++i; }
            else if (ai[i] > bi[j]) { s += bv[j] * ln2; ++j; }
            else { double x = av[i], y = bv[j], m = (x + y) * 0.5; s += x * std::log(x / m) + y * std::log(y / m); ++i; ++j; }
        }
        for (; i < na; ++i) s += av[i] * ln2;
        for (; j < nb; ++j) s += bv[j] * ln2;
        return s / (2 * ln2);
    });
}
extern "C" double dot_full(const u32 *ai, const double *av, u32 na, const double *dense, long reps) {
    return per_run(reps, [&] {
        double s = 0;
        for (u32 i = 0; i < na; ++i) s += av[i] * dense[ai[i]];
        return s;
    });
}
extern "C" double axpy(const u32 *ai, const double *av, u32 na, double *x, long reps) {
    return per_run(reps, [&] {
        for (u32 i = 0; i < na; ++i) x[ai[i]] += av[i] * 0.5;
        return x[0];
    });
}
"""


def build_cpp():
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        return None
    tmp = pathlib.Path(tempfile.mkdtemp())
    src, lib = tmp / "loops.cc", tmp / "loops.so"
    src.write_text(CPP)
    subprocess.run([cxx, "-O2", "-std=c++17", "-shared", "-fPIC", str(src), "-o", str(lib)], check=True)
    cdll = ctypes.CDLL(str(lib))
    P = ctypes.c_void_p
    for name in ("dot_sparse", "cosine", "jsd"):
        f = getattr(cdll, name)
        f.restype = ctypes.c_double
        f.argtypes = [P, P, ctypes.c_uint32, P, P, ctypes.c_uint32, ctypes.c_long]
    for name in ("dot_full", "axpy"):
        f = getattr(cdll, name)
        f.restype = ctypes.c_double
        f.argtypes = [P, P, ctypes.c_uint32, P, ctypes.c_long]
    return cdll


def best_time(fn):
    """Seconds per call: best of 5 repeats of an auto-sized loop."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=number)) / number


def make_case(rng, n):
    universe = max(4 * n, 50)
    def one():
        ids = np.sort(rng.choice(universe, size=n, replace=False)).astype(np.uint32)
        vals = rng.uniform(0.1, 2.0, size=n)
        return ids, vals
    (ai, av), (bi, bv) = one(), one()
    dense = rng.uniform(-1, 1, size=universe)
    return universe, (ai, av), (bi, bv), dense


def main():
    rng = np.random.default_rng(1)
    cdll = build_cpp()
    print(f"numpy {np.__version__}, scipy {__import__('scipy').__version__}; times in microseconds per call;")
    print("ratios: other time / pallum time (above 1: pallum faster); C++: pallum time / plain C++ loop time\n")
    header = f"{'n':>6} {'operation':<11} {'pallum':>9} {'scipy':>9} {'numpy':>9} {'scipy/pal':>10} {'numpy/pal':>10}"
    header += f" {'pal/C++':>8}" if cdll else ""
    print(header)
    for n in (10, 100, 10000):
        universe, (ai, av), (bi, bv), dense = make_case(rng, n)
        va = nubrel.SparseVectorD(list(zip(ai.tolist(), av.tolist())))
        vb = nubrel.SparseVectorD(list(zip(bi.tolist(), bv.tolist())))
        ra = sp.csr_matrix((av, ai, [0, n]), shape=(1, universe))
        rb = sp.csr_matrix((bv, bi, [0, n]), shape=(1, universe))
        da, db = ra.toarray().ravel(), rb.toarray().ravel()

        def sp_cos():
            return ra.multiply(rb).sum() / math.sqrt(ra.multiply(ra).sum() * rb.multiply(rb).sum())

        def np_cos():
            return np.dot(da, db) / math.sqrt(np.dot(da, da) * np.dot(db, db))

        def sp_jsd():
            m = ((ra + rb) * 0.5).toarray().ravel()
            return (np.dot(ra.data, np.log(ra.data / m[ra.indices])) +
                    np.dot(rb.data, np.log(rb.data / m[rb.indices]))) / (2 * LN2)

        def np_jsd():
            m = (da + db) * 0.5
            with np.errstate(divide="ignore", invalid="ignore"):
                ta = np.where(da > 0, da * np.log(da / m), 0.0)
                tb = np.where(db > 0, db * np.log(db / m), 0.0)
            return (ta.sum() + tb.sum()) / (2 * LN2)

        def axpy_cases():
            """axpy(x, 0.5) into x, against the scatter of scipy's arrays and
            numpy's dense update; each adds into an array of its own."""
            xp, xs, xn = (np.zeros(universe) for _ in range(3))

            def sp_axpy():
                xs[ra.indices] += 0.5 * ra.data

            def np_axpy():
                np.add(xn, 0.5 * da, out=xn)

            for f in (lambda: va.axpy(xp, 0.5), sp_axpy, np_axpy):
                f()
            assert np.allclose(xp, xs) and np.allclose(xp, xn), "axpy"
            return lambda: va.axpy(xp, 0.5), sp_axpy, np_axpy

        cases = [
            ("cosine", lambda: va.cosine(vb), sp_cos, np_cos, "cosine"),
            ("dotSparse", lambda: va.dotSparse(vb), lambda: ra.multiply(rb).sum(), lambda: np.dot(da, db),
             "dot_sparse"),
            ("jsd_unnorm", lambda: va.jsd_unnorm(vb), sp_jsd, np_jsd, "jsd"),
            ("dotFull", lambda: va.dotFull(dense), lambda: ra.dot(dense)[0], lambda: np.dot(da, dense), "dot_full"),
            ("axpy", *axpy_cases(), "axpy"),
        ]
        for name, pal, sci, nump, cname in cases:
            if name != "axpy":
                want = pal()
                assert math.isclose(want, sci(), rel_tol=1e-9) and math.isclose(want, nump(), rel_tol=1e-9), name
            tp, ts, tn = best_time(pal), best_time(sci), best_time(nump)
            line = (f"{n:>6} {name:<11} {tp * 1e6:>9.3f} {ts * 1e6:>9.3f} {tn * 1e6:>9.3f} "
                    f"{ts / tp:>10.1f} {tn / tp:>10.1f}")
            if cdll:
                P = lambda a: a.ctypes.data_as(ctypes.c_void_p)
                reps = max(1, int(2e7 // max(n, 1)))
                if cname in ("dot_full", "axpy"):
                    ns = getattr(cdll, cname)(P(ai), P(av), n, P(dense if cname == "dot_full" else np.zeros(universe)),
                                              reps)
                else:
                    ns = getattr(cdll, cname)(P(ai), P(av), n, P(bi), P(bv), n, reps)
                line += f" {tp * 1e9 / ns:>8.2f}"
            print(line)


if __name__ == "__main__":
    main()
