"""Helpers shared by the CSR matrix tests."""
import tempfile
import traceback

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
import ctypes
import contextlib

MAT_FIELD_OFFSET = 3 * ctypes.sizeof(ctypes.c_void_p)  # after refcount, type, table


class RecordFields(ctypes.Structure):
    """A CSRMatrix<T> record: num_rows, then the offsets, columns and values."""
    _fields_ = [("num_rows", ctypes.c_uint32), ("offsets", ctypes.c_void_p),
                ("columns", ctypes.c_void_p), ("values", ctypes.c_void_p)]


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
