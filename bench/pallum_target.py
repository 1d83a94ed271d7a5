"""Which pallum a benchmark measures.

By default the installed package.  To measure a build tree instead, name it
in the environment variable PALLUM_BENCH_BUILD, for example

    PALLUM_BENCH_BUILD=build python3 bench/bench_counts.py

Every benchmark prints the file of the module it measured before its
figures.  best_of and report are the timing and the line format that the
benchmarks comparing pallum with one reference share."""
import importlib
import os
import pathlib
import sys
import time


def load(module="pallum.nubrel"):
    tree = os.environ.get("PALLUM_BENCH_BUILD")
    if tree:
        path = pathlib.Path(tree).resolve()
        if not (path / "pallum").is_dir():
            sys.exit(f"PALLUM_BENCH_BUILD={tree}: no pallum package in {path}")
        sys.path.insert(0, str(path))
    mod = importlib.import_module(module)
    origin = "build tree" if tree else "installed package"
    print(f"measuring {module} of the {origin}: {mod.__file__}", flush=True)
    return mod


def best_of(fn, repeat=3, setup=None):
    """The shortest of `repeat` timed calls of fn (of fn(setup()) when a
    setup makes a fresh argument for each call, untimed)."""
    best = float("inf")
    for _ in range(repeat):
        arg = setup() if setup else None
        t0 = time.perf_counter()
        fn(arg) if setup else fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report(what, ours, ref, ref_name):
    """One line: pallum's time, the reference's and the ratio reference /
    pallum (above 1: pallum is faster)."""
    print(f"{what:<58} pallum {ours:8.3f}s  {ref_name} {ref:8.3f}s  ratio {ref / ours:6.2f}x", flush=True)
