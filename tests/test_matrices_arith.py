"""CSR matrix arithmetic and shape: +, <<, <<= and transpose."""
import ast
import os
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

import pallum.nubrel as nubrel
from helpers import TESTS_DIR, run_python
from matrix_helpers import (INT_ROWS, MEMBERS, RecordFields, borrowed_record, file_bytes, make, matrix_class,
                            raises_exact, rows_of, zero_pages)


@pytest.fixture(params=sorted(MEMBERS))
def code(request):
    return request.param


def random_matrix(code, seed, n_rows, n_cols=50, density=0.15):
    """(matrix, the same as a scipy csr_matrix)."""
    rng = np.random.default_rng(seed)
    dense = (rng.random((n_rows, n_cols)) < density) * rng.integers(1, 9, (n_rows, n_cols))
    dense = dense.astype(MEMBERS[code])
    rows = [{int(c): dense[i, c].item() for c in np.flatnonzero(dense[i])} for i in range(n_rows)]
    return make(code, rows), sp.csr_matrix(dense)


def as_scipy(m, n_cols):
    data, indices, indptr = m.to_scipy()
    return sp.csr_matrix((data, indices, indptr), shape=(len(m), n_cols))


# --- addition -----------------------------------------------------------------

def test_add_example(code):
    a = make(code, [{1: 12}, {0: 8}])
    b = make(code, [{1: -12}, {0: 8, 13: 1312}, {5: 1}])
    s = a + b
    assert rows_of(s) == [{1: 0}, {0: 16, 13: 1312}, {5: 1}]
    assert s.get_size() == 4  # the zero sum stays stored
    assert rows_of(a) == [{1: 12}, {0: 8}]


@pytest.mark.parametrize("rows_a, rows_b", [(20, 20), (7, 31), (31, 0), (0, 0)])
def test_add_against_scipy(code, rows_a, rows_b):
    a, ra = random_matrix(code, 1, rows_a)
    b, rb = random_matrix(code, 2, rows_b)
    n = max(rows_a, rows_b)
    pad = lambda r: sp.vstack([r, sp.csr_matrix((n - r.shape[0], 50), dtype=r.dtype)]).tocsr()
    got = as_scipy(a + b, 50)
    assert len(a + b) == n
    assert abs(got - (pad(ra) + pad(rb))).sum() == 0


def test_add_columns_compared_unsigned():
    s = make("D", [{2 ** 31 + 5: 1.0}]) + make("D", [{5: 2.0}])
    assert list(s[0]) == [(5, 2.0), (2 ** 31 + 5, 1.0)]
    assert s.get_size() == 2


def test_add_keeps_negative_zero():
    s = make("D", [{0: -0.0, 2: 1.0}]) + make("D", [{1: 1.0, 2: -1.0}])
    values = [v for _, v in s[0]]
    assert values == [0.0, 1.0, 0.0] and np.signbit(values[0]) and not np.signbit(values[2])


def test_int_addition_wraps():
    s = make("I", [{0: 2 ** 31 - 1}]) + make("I", [{0: 1}])
    assert rows_of(s) == [{0: -2 ** 31}]


@pytest.mark.parametrize("left, right, name", [
    ("m", 1, "int"), (1, "m", "int"), ("m", None, "NoneType"), (None, "m", "NoneType"), ("m", "x", "str")])
def test_add_refuses_foreign_operand(code, left, right, name):
    m = make(code, [{0: 1}])
    a = m if left == "m" else left
    b = m if right == "m" else right
    raises_exact(TypeError, "Cannot convert %s to pallum.nubrel.CSRMatrix%s" % (name, code), lambda: a + b,
                 entry="pallum.nubrel.CSRMatrix%s.__add__" % code)


def test_add_refuses_other_member():
    raises_exact(TypeError, "Cannot convert pallum.nubrel.CSRMatrixI to pallum.nubrel.CSRMatrixD",
                 lambda: nubrel.CSRMatrixD() + nubrel.CSRMatrixI())
    raises_exact(TypeError, "Cannot convert pallum.nubrel.CSRMatrixD to pallum.nubrel.CSRMatrixF",
                 lambda: nubrel.CSRMatrixF() + nubrel.CSRMatrixD())


def test_in_place_add_binds_new_matrix():
    a = make("D", [{0: 1.0}])
    keep = a
    a += make("D", [{0: 1.0}])
    assert a is not keep and rows_of(a) == [{0: 2.0}] and rows_of(keep) == [{0: 1.0}]


def test_results_are_base_class(code):
    class Sub(matrix_class(code)):
        pass

    s = Sub(make(code, [{1: 1}]))  # rows of a matrix are vectors
    for r in (s + s, s << 1, s.transpose()):
        assert type(r) is matrix_class(code)


# --- shifts -------------------------------------------------------------------

def test_shift_copy(code):
    m = make(code, [{0: 1, 4: 2}, {}])
    s = m << 3
    assert rows_of(s) == [{3: 1, 7: 2}, {}]
    assert rows_of(m) == [{0: 1, 4: 2}, {}]
    assert rows_of(m << 0) == rows_of(m) and (m << 0) is not m
    assert (m << 5).get_maxcol() == 9


def test_shift_wraps_around():
    m = make("D", [{0: 1.0, 4: 2.0}])
    s = m << -1
    assert list(s[0]) == [(2 ** 32 - 1, 1.0), (3, 2.0)]
    # The unordered row is still read only within itself.
    assert s.get_count(0, 3) in (0.0, 2.0)
    assert s.get_maxcol() == 3
    assert list((make("D", [{2 ** 32 - 1: 1.0}]) << 2)[0]) == [(1, 1.0)]


@pytest.mark.parametrize("k, exc, text", [
    (2 ** 31, OverflowError, "value too large to convert to int"),
    (-2 ** 31 - 1, OverflowError, "value too large to convert to int"),
    ("x", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_shift_argument_errors(code, k, exc, text):
    m = make(code, [{0: 1}])
    raises_exact(exc, text, lambda: m << k, entry="pallum.nubrel.CSRMatrix%s.__lshift__" % code)

    def ishift():
        nonlocal m
        m <<= k
    raises_exact(exc, text, ishift, entry="pallum.nubrel.CSRMatrix%s.__ilshift__" % code)
    assert rows_of(m) == [{0: 1}]


def test_shift_float_truncates():
    assert rows_of(make("D", [{0: 1.0}]) << 1.5) == [{1: 1.0}]
    assert rows_of(make("D", [{5: 1.0}]) << -1.9) == [{4: 1.0}]


def test_integer_shifted_by_matrix():
    raises_exact(TypeError, "an integer is required", lambda: 5 << make("D", [{0: 1.0}]))


def test_in_place_shift(code):
    m = make(code, [{0: 1, 4: 2}, {2: 3}])
    view = m[0]
    assert m.get_maxcol() == 4
    before = m
    m <<= 10
    assert m is before
    assert list(view) == [(10, 1), (14, 2)]
    assert m.get_maxcol() == 14
    right = m.right_marginals()
    assert len(right) == 15 and right[10] == 1 and right[14] == 2 and right[12] == 3
    empty = matrix_class(code)()
    empty <<= 3
    assert len(empty) == 0


# --- transpose ----------------------------------------------------------------

def test_transpose_example(code):
    m = make(code, INT_ROWS)
    t = m.transpose()
    assert len(t) == 14
    expected = [{0: 23, 1: 32}, {0: 36, 2: 12}, {0: 23}] + [{}] * 9 + [{0: 2412}, {0: 1312, 1: 1312}]
    assert rows_of(t) == expected
    assert rows_of(t.transpose()) == INT_ROWS
    assert rows_of(m) == INT_ROWS


@pytest.mark.parametrize("rows, n", [([], 0), ([{}, {}, {}, {}], 1)])
@pytest.mark.parametrize("in_place", [False, True])
def test_transpose_degenerate(code, rows, n, in_place):
    m = make(code, rows)
    if in_place:
        m = nubrel.csrFromBuffer(file_bytes(m))
    t = m.transpose()
    assert len(t) == n and t.get_size() == 0
    assert len(matrix_class(code)().transpose()) == 0


@pytest.mark.parametrize("seed", [3, 4])
def test_transpose_against_scipy(code, seed):
    m, ref = random_matrix(code, seed, 40)
    t = m.transpose()
    assert abs(as_scipy(t, len(m)) - ref.T.tocsr()[: len(t)]).sum() == 0
    assert ref[:, len(t):].nnz == 0


def test_transpose_of_largest_column_refused():
    m = make("D", [{2 ** 32 - 1: 1.0}])
    raises_exact(OverflowError, "transpose would need 4294967296 rows", m.transpose,
                 entry="pallum.nubrel.CSRMatrixD.transpose")


# In a fresh process, the script that makes the matrix m is followed by
# TRANSPOSE_MEASURED: it caps the address space `headroom` bytes above what
# is in use (unless None) and transposes m, printing the outcome (the
# result's length, or the exception's type, text and innermost traceback
# entry) and the rise of its peak resident memory during the transpose.
TRANSPOSE_MEASURED = """
headroom = %(headroom)r
if headroom is not None:
    cap_address_space(headroom)
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak counts from here
except OSError:
    pass
before = proc_status("VmRSS")
try:
    outcome = len(m.transpose())
except Exception as e:
    outcome = (type(e).__name__, str(e), traceback.extract_tb(e.__traceback__)[-1].name)
print(repr((outcome, proc_status("VmHWM") - before)))
"""


def measured_transpose(make_m, headroom, **params):
    """(outcome, peak rise in bytes) of make_m + TRANSPOSE_MEASURED, run in a
    fresh process (make_m formatted with params and the tests' directory)."""
    script = make_m % dict(params, tests=TESTS_DIR) + TRANSPOSE_MEASURED % dict(headroom=headroom)
    rc, out, err = run_python(script)
    assert rc == 0, err
    return ast.literal_eval(out.strip())


# A matrix of member `code` from `rows` (lists of (id, value) pairs),
# shifted by `shift`, read in place from its file image if `in_place`.
MATRIX_OF_ROWS = """
import sys, tempfile, traceback
sys.path.insert(0, %(tests)r)
import pallum.nubrel as nubrel
from helpers import cap_address_space, proc_status

m = getattr(nubrel, "CSRMatrix%(code)s")([getattr(nubrel, "SparseVector%(code)s")(row) for row in %(rows)r])
m <<= %(shift)d
if %(in_place)r:
    with tempfile.TemporaryFile() as f:
        m.write_binary(f)
        f.seek(0)
        m = nubrel.csrFromBuffer(f.read())
"""


def transpose_in_fresh_process(code, rows, shift=0, in_place=False, limited=False):
    """(outcome, peak rise in bytes) of transposing MATRIX_OF_ROWS, the
    address space capped 1 GiB above what is in use if `limited`."""
    return measured_transpose(MATRIX_OF_ROWS, 1 << 30 if limited else None, code=code, rows=rows, shift=shift,
                              in_place=in_place)


# Result rows 2^27 + 1 whatever the order in which the ids come: the peak of
# the transpose, counted at every moment, stays within the result's offsets
# (4 (2^27 + 2) bytes) and 15%.
TRANSPOSE_PEAKS = {
    "one entry at 2^27": ([[(2 ** 27, 1.0)]], 0, False),
    "rising ids 2^17 to 2^27 in one row": ([[(2 ** e, 1.0) for e in range(17, 28)]], 0, False),
    "2^26 + 1 then 2^27": ([[(2 ** 26 + 1, 1.0), (2 ** 27, 1.0)]], 0, False),
    "2^27 then 2^26 + 1, a shifted row": ([[(2 ** 26 - 2, 1.0), (2 ** 32 - 1, 1.0)]], 2 ** 26 + 2, False),
    "one entry at 2^27, read in place": ([[(2 ** 27, 1.0)]], 0, True),
}


@pytest.mark.skipif(os.environ.get("PALLUM_SANITIZE") is not None, reason="shadow memory adds to the resident set")
@pytest.mark.parametrize("case", sorted(TRANSPOSE_PEAKS))
def test_transpose_peak_memory(case):
    rows, shift, in_place = TRANSPOSE_PEAKS[case]
    n, rise = transpose_in_fresh_process("D", rows, shift, in_place)
    assert n == 2 ** 27 + 1
    assert rise <= 1.15 * 4 * (n + 1), rise / 2 ** 20


# Refused before anything sized by the ids is allocated: no rise of the
# peak, where counting the ids met before the refused one took 512 MiB (or,
# for 2^29, asked for 2 GiB, which the address-space cap refuses).
TRANSPOSES_REFUSED = {
    "column 2^32 - 1 after 2^29": ("I", [[(2 ** 29, 1)], [(2 ** 32 - 1, 1)]], 0, False, "OverflowError"),
    "column 2^32 - 1 after 2^27": ("I", [[(2 ** 27, 1)], [(2 ** 32 - 1, 1)]], 0, False, "OverflowError"),
    "column 2^32 - 1 after 2^27, read in place": ("I", [[(2 ** 27, 1)], [(2 ** 32 - 1, 1)]], 0, True,
                                                  "OverflowError"),
    "column 2^32 - 1 inside a shifted row": ("D", [[(2 ** 27 - 1000, 1.0)], [(2 ** 32 - 1001, 1.0),
                                                                            (2 ** 32 - 995, 1.0)]], 1000, False,
                                             "OverflowError"),
    "column 2^31 - 2 after 2^27": ("D", [[(2 ** 27, 1.0)], [(2 ** 31 - 2, 1.0)]], 0, False, "MemoryError"),
}
REFUSAL_TEXTS = {"OverflowError": "transpose would need 4294967296 rows", "MemoryError": "std::bad_alloc"}


@pytest.mark.skipif(os.environ.get("PALLUM_SANITIZE") is not None, reason="address-space limit breaks ASan")
@pytest.mark.parametrize("case", sorted(TRANSPOSES_REFUSED))
def test_transpose_refused_before_allocating(case):
    code, rows, shift, in_place, error = TRANSPOSES_REFUSED[case]
    outcome, rise = transpose_in_fresh_process(code, rows, shift, in_place, limited=True)
    assert outcome == (error, REFUSAL_TEXTS[error], "pallum.nubrel.CSRMatrix%s.transpose" % code)
    assert rise < 16 << 20, rise / 2 ** 20


# One row of `nnz` entries of a CSRMatrixI, ids 0, ..., 0, 0xFFFFFFFF:
# owned, lent by a buffer over untouched zero pages, or mapped from a
# sparse file.
FULL_WIDTH_ROW = """
import ctypes, sys, tempfile, traceback
import numpy as np
sys.path.insert(0, %(tests)r)
import pallum.nubrel as nubrel
from helpers import cap_address_space, proc_status
from matrix_helpers import zero_pages

nnz, kind = %(nnz)d, %(kind)r
head = np.array([0x090DDEA7, int.from_bytes(b"INT4", "little"), 1, 0, nnz], np.uint32).tobytes()
size = len(head) + 8 * nnz
last = len(head) + 4 * (nnz - 1)  # the last id
if kind == "mapped":
    f = tempfile.TemporaryFile()
    f.write(head)
    f.seek(last)
    f.write(np.uint32(0xFFFFFFFF).tobytes())
    f.truncate(size)
    m = nubrel.mmapCSR(f)
else:
    pages = zero_pages(size, writable=True)  # mapped while it lives
    buf = (ctypes.c_char * size).from_address(pages.__enter__())
    buf[:len(head)] = head
    buf[last:last + 4] = np.uint32(0xFFFFFFFF).tobytes()
    m = nubrel.csrFromBuffer(buf)
    if kind == "owned":
        m = m << 0
"""
FULL_WIDTH_REFUSAL = ("OverflowError", "transpose would need 4294967296 rows", "pallum.nubrel.CSRMatrixI.transpose")


# Column 0xFFFFFFFF is refused as such where not even the result's column
# array (4 nnz bytes) can be had.
@pytest.mark.skipif(os.environ.get("PALLUM_SANITIZE") is not None, reason="address-space limit breaks ASan")
@pytest.mark.parametrize("kind", ["owned", "lent", "mapped"])
def test_transpose_of_full_width_column_refused_whatever_memory_is_free(kind):
    nnz = 2 ** 22
    outcome, _ = measured_transpose(FULL_WIDTH_ROW, 2 * nnz, nnz=nnz, kind=kind)
    assert outcome == FULL_WIDTH_REFUSAL


# Without a cap: nothing is copied before the refusal, so the resident
# memory rises by no more than the pages of the ids read where they lie
# (none for the zero pages, the ids' for the mapped file).
@pytest.mark.skipif(os.environ.get("PALLUM_SANITIZE") is not None, reason="shadow memory adds to the resident set")
@pytest.mark.parametrize("kind, read", [("owned", 0), ("lent", 0), ("mapped", 4)])
def test_transpose_of_full_width_column_copies_nothing_first(kind, read):
    nnz = 2 ** 24
    outcome, rise = measured_transpose(FULL_WIDTH_ROW, None, nnz=nnz, kind=kind)
    assert outcome == FULL_WIDTH_REFUSAL
    assert rise <= read * nnz + (4 << 20), rise / 2 ** 20


def test_transpose_of_large_record_against_scipy():
    # Large enough (over 2^21 entries, over 4096 result rows) for the
    # block-wise placing of entries.
    rng = np.random.default_rng(7)
    n_rows, n_cols = 64, 100_000
    dense = np.where(rng.random((n_rows, n_cols)) < 0.4, rng.standard_normal((n_rows, n_cols)), 0.0)
    vecs = []
    for row in dense:
        v = nubrel.SparseVectorD()
        v.from_dense(row)
        vecs.append(v)
    m = nubrel.CSRMatrixD(vecs)
    assert m.get_size() > 2 ** 21
    t = m.transpose()
    ref = sp.csr_matrix(dense).T.tocsr()
    data, indices, indptr = t.to_scipy()
    assert len(t) == np.flatnonzero(dense.any(axis=0)).max() + 1
    assert np.array_equal(indptr, ref.indptr[: len(t) + 1])
    assert np.array_equal(indices, ref.indices) and np.array_equal(data, ref.data)


# Large records: the placing pass takes one of three paths (straight for
# fewer than 2^21 entries or 4096 result rows; heavy result rows of 64
# entries or more straight and light ones parked by blocks; straight with
# prefetching over more than 2^17 result rows when light rows hold less
# than half the entries).  The cases lie on both sides of each bound.
TRANSPOSE_ROWS = 8191  # prime: the rows of one column below are distinct


def column_counts(n, nnz, light, per=8):
    """Entry counts of n columns (the last one used) summing to nnz, `light`
    of them in columns of fewer than 64 entries: one column of 63, the rest
    of `per` and a remainder; the heavy ones in one column of 64 and the rest
    in columns of about 1000."""
    parts = []
    if light:
        parts += [63] + [per] * ((light - 63) // per) + ([(light - 63) % per] if (light - 63) % per else [])
    heavy = nnz - light
    if heavy:
        big = [1000] * ((heavy - 64) // 1000)
        big[0] += (heavy - 64) % 1000
        parts += [64] + big
    assert sum(parts) == nnz and len(parts) <= n
    rng = np.random.default_rng(len(parts))
    counts = np.zeros(n, np.int64)
    counts[np.linspace(0, n - 1, len(parts)).astype(np.int64)] = rng.permutation(parts)
    return counts


def large_matrix(code, counts, col_base=0):
    """A matrix of member code whose column c holds counts[c] entries (column
    ids col_base + c, modulo 2^32), and its arrays."""
    rng = np.random.default_rng(9)
    cols = np.repeat(np.arange(len(counts)), counts)
    first = np.cumsum(counts) - counts
    j = np.arange(len(cols)) - first[cols]
    a = rng.integers(0, TRANSPOSE_ROWS, len(counts))
    b = rng.integers(1, TRANSPOSE_ROWS, len(counts))
    rows = (a[cols] + j * b[cols]) % TRANSPOSE_ROWS
    vals = rng.integers(-500, 500, len(cols)) + (0 if code == "I" else 0.5)
    vec = getattr(nubrel, "Vec%s2" % code)()
    dtype = np.int64 if code == "I" else np.float64
    vec.extend(np.column_stack([rows, (cols + col_base) % 2 ** 32, vals]).astype(dtype))
    return vec.to_csr()


def same_transpose(t, m, n_cols):
    """t is the transpose of m: as scipy's transpose of m's arrays."""
    data, indices, indptr = m.to_scipy()
    ref = sp.csr_matrix((data, indices, indptr), shape=(len(m), n_cols)).T.tocsr()
    got = t.to_scipy()
    assert len(t) == n_cols
    assert np.array_equal(got[2], ref.indptr) and np.array_equal(got[1], ref.indices)
    assert np.array_equal(got[0], ref.data)


LARGE_TRANSPOSES = {
    "straight, 2^21 - 1 entries": (101_000, 2 ** 21 - 1, 400_000),
    "parked, 2^21 entries": (101_000, 2 ** 21, 400_000),
    "straight, 4095 rows": (4095, 2 ** 21, 0),
    "parked, 4096 rows": (4096, 2 ** 21, 0),
    "parked, 2^17 rows": (2 ** 17, 2 ** 21, 800_000),
    "prefetching, 2^17 + 1 rows": (2 ** 17 + 1, 2 ** 21, 800_000),
    "prefetching, 2^18 rows": (2 ** 18, 2 ** 21, 800_000),
    "prefetching, 2^18 + 1 rows": (2 ** 18 + 1, 2 ** 21, 800_000),
    "parked, light half of the entries": (2 ** 18 + 1, 2 ** 21, 2 ** 20),
    "parked, light half of the entries, 2^17 + 1 rows": (2 ** 17 + 1, 2 ** 21, 2 ** 20, 16),
    "parked, no heavy rows": (2 ** 18, 2 ** 21, 2 ** 21),
    "prefetching, light just under half": (2 ** 18 + 1, 2 ** 21, 2 ** 20 - 1),
    "prefetching, light just under half, 2^17 + 1 rows": (2 ** 17 + 1, 2 ** 21, 2 ** 20 - 1, 16),
}


@pytest.mark.parametrize("case", sorted(LARGE_TRANSPOSES))
def test_transpose_of_large_records_against_scipy(code, case):
    n, nnz, *light = LARGE_TRANSPOSES[case]
    m = large_matrix(code, column_counts(n, nnz, *light))
    assert m.get_size() == nnz
    t = m.transpose()
    same_transpose(t, m, n)
    # The same record read in place from a buffer, at an odd address.
    data = bytearray(b"\xee" + file_bytes(m))
    borrowed = nubrel.csrFromBuffer(memoryview(data)[1:])
    bt = borrowed.transpose()
    assert all(np.array_equal(x, y) for x, y in zip(bt.to_scipy(), t.to_scipy()))


@pytest.mark.parametrize("parity", [0, 1])
def test_transpose_of_large_borrowed_record_at_either_parity(parity):
    # A "FLT8" file whose n + nnz is odd has its values 4 bytes off an
    # 8-byte boundary.
    counts = column_counts(101_000, 2 ** 21 + (TRANSPOSE_ROWS + parity) % 2, 400_000)
    m = large_matrix("D", counts)
    assert (len(m) + m.get_size()) % 2 == parity
    borrowed = nubrel.csrFromBuffer(file_bytes(m))
    same_transpose(borrowed.transpose(), m, len(counts))


@pytest.mark.parametrize("n, light", [(101_000, 400_000), (2 ** 18 + 1, 800_000)])
def test_transpose_of_large_shifted_rows_out_of_order(n, light):
    # Columns 2^32 - 1000 and up wrap around to 0.. under the shift, ahead
    # of the other columns of their rows: the rows' last columns are then
    # not their largest.
    counts = column_counts(n, 2 ** 21, light)
    m = large_matrix("D", counts, col_base=2 ** 32 - 1000)
    m <<= 1000
    data, indices, indptr = m.to_scipy()
    assert np.any(np.diff(indices.astype(np.int64)) < 0)
    t = m.transpose()
    same_transpose(t, m, n)


def test_shift_copy_of_record_beyond_new_record_limit(code):
    # A record lent by a buffer may hold 2^31 rows (all empty here), more
    # than a new record can count; the copying shift refuses it instead of
    # copying its offsets into too small an array.
    n_rows = 2 ** 31
    with zero_pages(4 * (n_rows + 1)) as offsets:
        record = RecordFields(num_rows=n_rows, offsets=offsets)
        with borrowed_record(make(code, [{0: 1}]), record) as m:
            assert len(m) == n_rows and m.get_size() == 0
            with pytest.raises(MemoryError) as info:
                m << 1
            assert traceback.extract_tb(info.value.__traceback__)[-1].name == (
                "pallum.nubrel.CSRMatrix%s.__lshift__" % code)
