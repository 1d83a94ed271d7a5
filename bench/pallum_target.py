"""Which pallum a benchmark measures.

By default the installed package.  To measure a build tree instead, name it
in the environment variable PALLUM_BENCH_BUILD, for example

    PALLUM_BENCH_BUILD=build python3 bench/bench_counts.py

Every benchmark prints the file of the module it measured before its
figures."""
import importlib
import os
import pathlib
import sys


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
