"""pallum: sparse numeric containers with all bulk data in native arrays.

pallum.nubrel holds count vectors, set vectors and large (two-level) count
vectors over unsigned 32-bit ids, CSR matrices with association-measure
transforms, thresholds and a binary file that can be read in place, sparse
vectors with similarity measures and arithmetic, and weighted lists of
sparse vectors.
pallum.learn holds online linear learners over sparse feature vectors.
"""

# Declared for type checkers only: the value is made by __getattr__.
__version__: str


def __getattr__(name: str) -> str:
    # __version__ is read on first use: importing and searching the
    # distribution metadata takes tens of milliseconds, which every import
    # of the package would otherwise pay.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import metadata
    try:
        version = metadata.version("pallum")
    except metadata.PackageNotFoundError:
        # A build tree imported through PYTHONPATH has no metadata: a valid
        # version that sorts below every release and says it is not known.
        version = "0+unknown"
    globals()["__version__"] = version
    return version
