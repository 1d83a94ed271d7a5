"""Shared helpers of the set vector tests: the members, an independent model
of a set vector (a Python set of tuples), the raw records read in place and
a ctypes bridge to the set vectors' native method table."""
import ctypes

import numpy as np

from counts_helpers import _slot_address, cls_of, to_signed, vec_fields

# (class name, number of ids)
SETS = [("VecV1", 1), ("VecV2", 2), ("VecV3", 3)]
SET_IDS = [name for name, _ in SETS]


def model_items(keys, n):
    """What iterating a compact set vector holding `keys` (unsigned tuples)
    yields: the distinct keys in unsigned order, ids signed, VecV1's ids bare."""
    out = [tuple(to_signed(k) for k in key) for key in sorted(set(keys))]
    return [t[0] for t in out] if n == 1 else out


def random_keys(rng, count, n, id_range=30, high=False):
    """count keys of n ids with many repeats; with high, a third of them near
    2^32 so that unsigned order and signed output differ."""
    ids = rng.integers(0, id_range, size=(count, n), dtype=np.int64)
    if high:
        ids[::3] += (1 << 32) - id_range
    return [tuple(row) for row in ids.tolist()]


def encode(n, keys):
    """A file of the records as given: header, then n little-endian uint32
    ids per record."""
    body = np.array(keys, dtype="<u4").reshape(-1, n)
    return f"V{n} {len(keys)}\n".encode() + body.tobytes()


def filled(name, keys):
    """A loose vector of class `name` holding keys in the order given."""
    n = int(name[-1])
    v = cls_of(name)()
    for key in keys:
        v.add_count(*key) if n > 1 else v.add_count(key[0])
    return v


def raw_records(v):
    """The records of v as they lie, as a list of unsigned tuples."""
    f = vec_fields(v)
    n = next(int(c.__name__[-1]) for c in type(v).__mro__ if c.__module__ == "pallum.nubrel")
    if f.size == 0:
        return []
    arr = np.ctypeslib.as_array((ctypes.c_uint32 * (f.size * n)).from_address(f.data))
    return [tuple(row) for row in arr.reshape(-1, n).tolist()]


class SetNative:
    """Calls the native slots of a set vector's table: 0 get_count,
    1 compactify, 2 ensure_compact, 3 c_add, 4 get_maxcol (flag, k),
    5 get_type_counts (flag, k), 6 remap (k, filt, flag)."""

    def __init__(self, name):
        self.cls = cls_of(name)
        self.n = int(name[-1])

    def _fn(self, slot, restype, *argtypes):
        proto = ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes)
        return proto(_slot_address(self.cls, slot))

    def get_count(self, vec, *ids, skip=0):
        return self._fn(0, ctypes.c_bool, *([ctypes.c_uint32] * self.n), ctypes.c_int)(vec, *ids, skip)

    def compactify(self, vec):
        self._fn(1, None)(vec)

    def ensure_compact(self, vec):
        self._fn(2, None)(vec)

    def c_add(self, vec, *ids):
        self._fn(3, None, *([ctypes.c_uint32] * self.n))(vec, *ids)

    def get_maxcol(self, vec, k=0, skip=0):
        return self._fn(4, ctypes.c_int, ctypes.c_int, ctypes.c_int)(vec, skip, k)

    def get_type_counts(self, vec, k=0, skip=0):
        return self._fn(5, ctypes.py_object, ctypes.c_int, ctypes.c_int)(vec, skip, k)

    def remap(self, vec, k, filt, skip=0):
        return self._fn(6, ctypes.py_object, ctypes.c_int, ctypes.py_object, ctypes.c_int)(vec, k, filt, skip)
