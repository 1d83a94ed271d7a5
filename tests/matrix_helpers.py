"""Helpers shared by the CSR matrix tests."""
import contextlib
import ctypes
import os
import pickle
import subprocess
import sys
import tempfile
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel

MEMBERS = {"I": "int32", "F": "float32", "D": "float64"}


def matrix_class(code):
    return getattr(nubrel, "CSRMatrix" + code)


def raises_exact(exc_type, text, func, *args, entry=None, **kwargs):
    """Calls func and checks the exception's exact type and text, and the
    name of the innermost traceback entry when entry is given."""
    with pytest.raises(exc_type) as info:
        func(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == text
    if entry is not None:
        assert traceback.extract_tb(info.value.__traceback__)[-1].name == entry
    return info.value


def vector_class(code):
    return getattr(nubrel, "SparseVector" + code)


def make(code, rows):
    """A matrix of member code whose row i holds the {column: value} dict rows[i]."""
    vec = vector_class(code)
    return matrix_class(code)([vec(sorted(r.items())) for r in rows])


def file_bytes(m):
    """The bytes that m.write_binary writes."""
    with tempfile.TemporaryFile() as f:
        m.write_binary(f)
        f.seek(0)
        return f.read()


def rows_of(m):
    """The matrix's rows as {column: value} dicts, read through row views."""
    return [dict(list(v)) for v in m]


def result_entries(m):
    """{(row, column): value} of every stored entry, through the item iterator."""
    return {(r, c): v for r, c, v in m.item_iter()} if len(m) else {}


# The int matrix that several edge cases use: rows {0: 23, 1: 36, 2: 23,
# 12: 2412, 13: 1312}, {0: 32, 13: 1312}, {1: 12}.
INT_ROWS = [{0: 23, 1: 36, 2: 23, 12: 2412, 13: 1312}, {0: 32, 13: 1312}, {1: 12}]
# The float matrix with rows [(1: 0.5)], [], [(0: 2.0), (7: 1.0)].
SMALL_ROWS = [{1: 0.5}, {}, {0: 2.0, 7: 1.0}]


# --- records installed by hand (as a reader over a huge buffer would) ---------

MAT_FIELD_OFFSET = 3 * ctypes.sizeof(ctypes.c_void_p)  # after refcount, type, table


class RecordFields(ctypes.Structure):
    """A CSRMatrix<T> record: num_rows, then the offsets, columns and values,
    and whether they lie in a buffer that others may write (lent)."""
    _fields_ = [("num_rows", ctypes.c_uint32), ("offsets", ctypes.c_void_p),
                ("columns", ctypes.c_void_p), ("values", ctypes.c_void_p), ("lent", ctypes.c_bool)]


@contextlib.contextmanager
def zero_pages(size, writable=False):
    """Address of `size` bytes of untouched zero memory, read-only unless
    writable (reserved virtually; only pages written to are committed)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                          ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    prot_read, prot_write, map_private, map_anonymous, map_noreserve = 1, 2, 0x02, 0x20, 0x4000
    prot = prot_read | (prot_write if writable else 0)
    addr = libc.mmap(None, size, prot, map_private | map_anonymous | map_noreserve, -1, 0)
    if addr in (None, ctypes.c_void_p(-1).value):
        pytest.skip("cannot reserve %d bytes of address space" % size)
    try:
        yield addr
    finally:
        libc.munmap(addr, size)


@contextlib.contextmanager
def borrowed_record(m, record):
    """Lets m show `record` (a RecordFields) for the duration, then gives it
    its own record back; the matrix never releases the borrowed one."""
    slot = ctypes.c_void_p.from_address(id(m) + MAT_FIELD_OFFSET)
    own = slot.value
    slot.value = ctypes.addressof(record)
    try:
        yield m
    finally:
        slot.value = own


class MatrixFields(ctypes.Structure):
    """The instance layout of a CSR matrix."""
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("vtab", ctypes.c_void_p), ("mat", ctypes.c_void_p), ("cached_maxcol", ctypes.c_int),
                ("owner", ctypes.c_void_p), ("keep", ctypes.c_void_p), ("readonly", ctypes.c_int)]


def lend(m, lender):
    """Marks m's arrays as lying in lender's memory, as the binary-file
    reader does.  The arrays are really the matrix's own, so from then on
    they are never released: a small, deliberate leak of the test."""
    fields = MatrixFields.from_address(id(m))
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(lender))
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(None))
    fields.owner = id(lender)
    return fields


# --- a file whose bytes another process changes while calls read it --------

# Maps the file shared and writes each change's states in turn, over and
# over, until its time is up, or, given a number of rounds (not 0), until it
# has written them all that many times.  A change is (byte offset, dtype,
# positions, states): state k puts states[k] at those element positions of
# the array of dtype at the offset.
_WRITER = r"""
import mmap, pickle, sys, time
import numpy as np
path, seconds, rounds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
changes = pickle.load(sys.stdin.buffer)
with open(path, "r+b") as f:
    mm = mmap.mmap(f.fileno(), 0)
arrays = [np.frombuffer(mm, dtype=dt, count=int(pos.max()) + 1, offset=off) for off, dt, pos, _ in changes]
print("ready", flush=True)
end = time.monotonic() + seconds
done = 0
while done < rounds if rounds else time.monotonic() < end:
    for k in range(len(changes[0][3])):
        for a, (_, _, pos, states) in zip(arrays, changes):
            a[pos] = states[k]
    done += 1
print(done, flush=True)
"""


@contextlib.contextmanager
def changing_file(path, changes, seconds=0.0, rounds=0):
    """A process that changes bytes of the file at path through its own
    shared map for `seconds`, or for `rounds` rounds through its states
    (see _WRITER for `changes`), as another writer of a mapped file would;
    the block starts once it writes.  Yields the process: the block runs
    until proc.poll() is not None.  At the end the writer must have run
    through its states at least once.  Where this process may run on two
    processors or more, the writer and this process each keep to one of
    them during the block, so that the changes meet the calls while they
    run, also on a loaded machine; a writer bounded by rounds, not time,
    then makes that many changes whatever the load."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.Popen([sys.executable, "-c", _WRITER, str(path), str(seconds), str(rounds)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    cpus = sorted(os.sched_getaffinity(0))
    try:
        if len(cpus) >= 2:
            os.sched_setaffinity(proc.pid, {cpus[0]})
            os.sched_setaffinity(0, {cpus[1]})
        proc.stdin.write(pickle.dumps(changes))
        proc.stdin.close()
        assert proc.stdout.readline().strip() == b"ready"
        yield proc
        assert proc.wait(timeout=seconds + 60) == 0
        assert int(proc.stdout.readline()) > 0
    finally:
        os.sched_setaffinity(0, cpus)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()


def check_record(m, max_rows, max_column, max_entries):
    """m is a valid record: offsets from 0, never decreasing, to its size;
    at most max_rows rows and max_entries entries; every column below
    max_column.  Returns its arrays (data, indices, indptr)."""
    data, indices, indptr = m.to_scipy()
    assert len(m) <= max_rows and len(indptr) == len(m) + 1 and indptr[0] == 0
    assert (np.diff(indptr) >= 0).all() and indptr[-1] == len(indices) == len(data) == m.get_size() <= max_entries
    assert (indices.view(np.uint32) < max_column).all()
    return data, indices, indptr

