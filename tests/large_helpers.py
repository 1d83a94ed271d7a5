"""Shared helpers of the large count vector tests: the family table, feeding
a vector cycles of keys, a model of what its one part holds, and the native
to_csr slot."""
import ctypes

import numpy as np

import pallum.nubrel as nubrel
from counts_helpers import _slot_address, vec_fields

FLUSH = 100_000

# (class name, part class name, number of ids, value letter)
MEMBERS = [(f"LargeVec{t}{n}", f"Vec{t}{n}", n, t) for t in "IFDV" for n in (1, 2, 3)]
MEMBER_IDS = [m[0] for m in MEMBERS]
TABLE_MEMBERS = [m for m in MEMBERS if m[2] == 2 and m[3] != "V"]
CSR_CLASS = {"I": "CSRMatrixI", "F": "CSRMatrixF", "D": "CSRMatrixD"}
NUMPY_TYPE = {"I": np.int32, "F": np.float32, "D": np.float64}


def cls_of(name):
    return getattr(nubrel, name)


def key(i, n):
    """Key number i as a tuple of n ids; distinct numbers give distinct keys."""
    return tuple(i + j for j in range(n))


def feed(lv, n, numbers, calls, item=None):
    """Calls add_count `calls` times, cycling over the keys of the given
    numbers, with the default item (or `item`; never for the set-vector
    members)."""
    add = lv.add_count
    keys = [key(i, n) for i in numbers]
    m = len(keys)
    if item is None:
        for j in range(calls):
            add(*keys[j % m])
    else:
        for j in range(calls):
            add(*keys[j % m], item)


def cycle_counts(n, numbers, calls, letter, item=1):
    """What feed() adds, as {key: count}."""
    out = {}
    for j in range(calls):
        k = key(numbers[j % len(numbers)], n)
        out[k] = out.get(k, 0) + item
    return out


def expected_items(counts, letter):
    """The one part's iteration for {key: count}: keys ascending, counts of
    the member's type; the set-vector members give the keys alone (a bare
    id for one-id keys)."""
    if letter == "V":
        return [k[0] if len(k) == 1 else k for k in sorted(counts)]
    conv = {"I": int, "F": lambda c: float(np.float32(c)), "D": float}[letter]
    return [k + (conv(c),) for k, c in sorted(counts.items())]


def as_tuple(item):
    """An item of iteration as a tuple (VecV1's bare ids included)."""
    return item if isinstance(item, tuple) else (item,)


def raw_sizes(lv):
    return [p.get_size(False) for p in lv.compact]


def capacity(part):
    return vec_fields(part).capacity


def native_to_csr(cls_name):
    """Slot 0 of LargeVecI2 / F2 / D2: (object, dispatch flag) -> object."""
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)
    return proto(_slot_address(cls_of(cls_name), 0))
