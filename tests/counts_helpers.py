"""Shared helpers of the count vector tests: the family table, an exact
exception check, a collector of unraisable notices, an independent model of
compaction, a ctypes bridge to the native method tables, and the resident
memory that one extend leaves in a fresh process."""
import ast
import collections
import ctypes
import io
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import TESTS_DIR, check_raises, last_tb_name

# (class name, number of ids, value letter)
MEMBERS = [(f"Vec{t}{n}", n, t) for t in "IFD" for n in (1, 2, 3)]
MEMBER_IDS = [m[0] for m in MEMBERS]
# Every count and set class: (class name, number of ids, value letter; V: a set).
TWELVE = MEMBERS + [(f"VecV{n}", n, "V") for n in (1, 2, 3)]
NUMPY_TYPE = {"I": np.int32, "F": np.float32, "D": np.float64}


def cls_of(name):
    return getattr(nubrel, name)


def raises_exact(exc_type, text, func, *args, tb_name=None, **kwargs):
    """check_raises, and when tb_name is given, the name of the innermost
    traceback entry too."""
    exc = check_raises(exc_type, text, func, *args, **kwargs)
    if tb_name is not None:
        assert last_tb_name(exc) == tb_name
    return exc


class Unraisable:
    """Collects the interpreter's unraisable notices as (context, exception)."""

    def __init__(self):
        self.seen = []

    def __call__(self, u):
        self.seen.append((u.object, u.exc_value))


@pytest.fixture
def unraisable(monkeypatch):
    hook = Unraisable()
    monkeypatch.setattr(sys, "unraisablehook", hook)
    return hook.seen


def to_signed(x):
    """An unsigned 32-bit id as the iteration gives it back."""
    return x - (1 << 32) if x >= (1 << 31) else x


def wrap32(x):
    return (x + (1 << 31)) % (1 << 32) - (1 << 31)


def model_compact(records, letter):
    """Independent compaction: records (ids..., count) sorted by unsigned ids
    with equal keys summed in the count type, ids shown signed."""
    sums = collections.OrderedDict()
    for *ids, c in records:
        key = tuple(ids)
        sums[key] = sums.get(key, 0) + c
    out = []
    for key in sorted(sums):
        total = sums[key]
        if letter == "I":
            total = wrap32(total)
        elif letter == "F":
            total = float(np.float32(total))
        out.append(tuple(to_signed(k) for k in key) + (total,))
    return out


def random_records(rng, n, nids, letter, id_range=50, signed_ids=False):
    ids = rng.integers(0, id_range, size=(n, nids), dtype=np.int64)
    if signed_ids:
        ids[::3] += (1 << 32) - id_range
    if letter == "I":
        counts = rng.integers(-100, 100, size=n).tolist()
    else:
        counts = rng.integers(-100, 100, size=n).astype(float).tolist()
    return [tuple(row) + (c,) for row, c in zip(ids.tolist(), counts)]


# ---------------------------------------------------------------------------
# The item vector file, encoded independently of the writer

def record_dtype(n, letter):
    """The record layout of the file: n little-endian uint32 ids, then the
    count, a double starting on an 8-byte boundary."""
    count_at = 4 * n if letter != "D" else (8 if n < 3 else 16)
    size = count_at + (8 if letter == "D" else 4)
    fmt = {"I": "<i4", "F": "<f4", "D": "<f8"}[letter]
    return np.dtype({"names": [f"id{i}" for i in range(n)] + ["count"], "formats": ["<u4"] * n + [fmt],
                     "offsets": [4 * i for i in range(n)] + [count_at], "itemsize": size})


def encode(name, records):
    """Header and body of a file holding records (ids..., count) as given."""
    n, letter = int(name[-1]), name[-2]
    body = np.zeros(len(records), dtype=record_dtype(n, letter))
    for i, rec in enumerate(records):
        for j in range(n):
            body[f"id{j}"][i] = rec[j] % 2**32
        body["count"][i] = rec[n]
    return f"{letter}{n} {len(records)}\n".encode() + body.tobytes()


# ---------------------------------------------------------------------------
# Native method tables, reached through the method-table capsule

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

_CTYPE = {"I": ctypes.c_int32, "F": ctypes.c_float, "D": ctypes.c_double}


def _slot_address(cls, slot):
    table = _capsule_pointer(cls.__dict__["__pallum_methods__"], None)
    return ctypes.c_void_p.from_address(table + slot * ctypes.sizeof(ctypes.c_void_p)).value


class Native:
    """Calls the native slots of a count vector's table (with the interpreter
    lock held, as native callers do)."""

    def __init__(self, name):
        self.cls = cls_of(name)
        self.n = int(name[-1])
        self.letter = name[-2]
        self.value = _CTYPE[self.letter]

    def _fn(self, slot, restype, *argtypes):
        proto = ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes)
        return proto(_slot_address(self.cls, slot))

    def get_count(self, vec, *ids, skip=0):
        f = self._fn(0, self.value, *([ctypes.c_uint32] * self.n), ctypes.c_int)
        return f(vec, *ids, skip)

    def ensure_compact(self, vec):
        self._fn(2, None)(vec)

    def compactify(self, vec):
        self._fn(1, None)(vec)

    def c_add(self, vec, *ids_and_count):
        f = self._fn(3, None, *([ctypes.c_uint32] * self.n), self.value)
        f(vec, *ids_and_count)

    def convert(self, vec, skip=0):
        assert self.n in (1, 2)
        return self._fn(4, ctypes.py_object)(vec, skip)

    def get_maxcol(self, vec, k=0, skip=0):
        slot = 4 if self.n == 3 else 5
        return self._fn(slot, ctypes.c_int, ctypes.c_int, ctypes.c_int)(vec, k, skip)

    def get_type_counts(self, vec, k=0, skip=0):
        slot = 5 if self.n == 3 else 6
        return self._fn(slot, ctypes.py_object, ctypes.c_int, ctypes.c_int)(vec, skip, k)

    def remap(self, vec, k, filt, skip=0):
        slot = 6 if self.n == 3 else 7
        return self._fn(slot, ctypes.py_object, ctypes.c_int, ctypes.py_object, ctypes.c_int)(vec, k, filt, skip)


# ---------------------------------------------------------------------------
# The instance layout of a count vector (a contract with pallum.learn), read
# in place to see the compact flag and the capacity of `items`

class CountVecFields(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("vtab", ctypes.c_void_p), ("data", ctypes.c_void_p), ("size", ctypes.c_size_t),
                ("capacity", ctypes.c_size_t), ("compact", ctypes.c_int)]


def vec_fields(v):
    return CountVecFields.from_address(id(v))


def table_address(cls):
    return _capsule_pointer(cls.__dict__["__pallum_methods__"], None)


# ---------------------------------------------------------------------------
# File objects and the garbage collector's clear step

class Recorder(io.BytesIO):
    """A binary stream that logs the sizes of its write and read calls."""

    def __init__(self, data=b""):
        super().__init__(data)
        self.writes, self.reads = [], []

    def write(self, b):
        self.writes.append(len(b))
        return super().write(b)

    def read(self, n=-1):
        self.reads.append(n)
        return super().read(n)


def collector_clear(obj):
    """Runs the type's garbage-collector clear step on obj, as a collection
    of a cycle through it would."""
    offset = 24 * ctypes.sizeof(ctypes.c_void_p)  # tp_clear in the type object
    clear = ctypes.c_void_p.from_address(id(type(obj)) + offset).value
    assert ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(clear)(obj) == 0


# ---------------------------------------------------------------------------
# Resident memory of one call, in a process that no earlier test has grown

_EXTEND_IN_FRESH_PROCESS = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[2])
    import numpy as np
    import pallum.nubrel as nubrel
    from helpers import proc_status

    name, shape, dtype, refused = json.loads(sys.argv[1])
    arr = np.ones(shape, dtype=dtype)
    if refused is not None:
        row, column, value = refused
        arr[row if column is None else (row, column)] = value
    v = getattr(nubrel, name)()
    before = proc_status("VmRSS")
    try:
        v.extend(arr)
        err = None
    except Exception as e:
        err = (type(e).__name__, str(e))
    print(repr((v.get_size(False), err, proc_status("VmRSS") - before)))
""")


def check_failed_extend_resident(name, shape, dtype, record_size, refused, err):
    """Runs extend of a new vector of class `name` with np.ones(shape, dtype)
    in a fresh process, `refused` = (row, column, value) written into the
    array (column None for a one-dimensional one), or None for an array
    taken whole.  The call must keep the rows before the refused one, raise
    `err` = (type name, text) and leave resident what these records take,
    within a quarter of the storage of all the rows."""
    arg = json.dumps([name, list(shape), dtype, refused])
    proc = subprocess.run([sys.executable, "-c", _EXTEND_IN_FRESH_PROCESS, arg, TESTS_DIR], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    kept, error, rise = ast.literal_eval(proc.stdout)
    rows = shape[0]
    assert (kept, error) == ((rows, None) if refused is None else (refused[0], err))
    assert abs(rise - kept * record_size) < rows * record_size // 4, (rise, kept * record_size)
