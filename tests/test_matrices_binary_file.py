"""The binary CSR file (write_binary, csrFromBuffer, mmapCSR) and matrix
pickling."""
import copy
import ctypes
import errno
import gc
import inspect
import mmap
import os
import pickle
import signal
import struct
import subprocess
import sys
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import vec_fields
from helpers import check_raises, fields, last_tb_name
from matrix_helpers import (INT_ROWS, MEMBERS, SMALL_ROWS, changing_file, check_record, make, matrix_class, rows_of,
                            vector_class)

MAGIC = 0x090DDEA7
CODES = {"I": b"INT4", "F": b"FLT4", "D": b"FLT8"}


@pytest.fixture(params=sorted(MEMBERS))
def code(request):
    return request.param


def expected_file(code, rows):
    """The file of a matrix with these rows, built from the layout alone."""
    offsets, columns, values = [0], [], []
    for r in rows:
        for c in sorted(r):
            columns.append(c)
            values.append(r[c])
        offsets.append(len(columns))
    return (struct.pack("<I4sI", MAGIC, CODES[code], len(rows)) + np.array(offsets, "<i4").tobytes()
            + np.array(columns, "<u4").tobytes() + np.array(values, "<" + np.dtype(MEMBERS[code]).str[1:]).tobytes())


def file_bytes(m, tmp_path, name="m.bin"):
    path = tmp_path / name
    with open(path, "wb") as f:
        assert m.write_binary(f) is None
    return path.read_bytes()


# Rows that every member holds exactly.
ROWS = [{1: 5}, {}, {0: 2, 7: 1}]
# Values of a "FLT8" file start at a multiple of 8 only when rows + entries is even.
ROW_SETS = [
    [],
    [{}],
    INT_ROWS[:2],
    [{1: 5}, {}, {0: 2, 7: 1}],                   # 3 rows + 3 entries: aligned doubles
    [{1: 5}, {}, {0: 2, 7: 1}, {}],               # 4 rows + 3 entries: misaligned doubles
    [{2 ** 32 - 1: -3, 0: 0}, {2 ** 31: 9}],
]


# --- writing ------------------------------------------------------------------

@pytest.mark.parametrize("rows", ROW_SETS)
def test_write_binary_layout(code, rows, tmp_path):
    m = make(code, rows)
    assert file_bytes(m, tmp_path) == expected_file(code, rows)


def test_write_binary_edge_sizes(tmp_path):
    data = file_bytes(make("I", INT_ROWS[:2]), tmp_path)
    assert len(data) == 80 and data[:12] == bytes.fromhex("a7de0d09") + b"INT4" + bytes([2, 0, 0, 0])
    assert file_bytes(nubrel.CSRMatrixD(), tmp_path) == bytes.fromhex("a7de0d09") + b"FLT8" + bytes(8)
    data = file_bytes(make("D", [{3: 1.5}, {}]), tmp_path)
    assert len(data) == 36 and struct.unpack_from("<d", data, 28) == (1.5,)


def test_write_binary_goes_past_file_buffer(tmp_path):
    path = tmp_path / "m.bin"
    m = make("F", SMALL_ROWS)
    with open(path, "w") as f:  # text mode: only the descriptor is used
        f.write("tail")
        m.write_binary(f)
    assert path.read_bytes() == expected_file("F", SMALL_ROWS) + b"tail"


class FileNo:
    def __init__(self, value):
        self.value = value

    def fileno(self):
        return self.value


@pytest.mark.parametrize("f, exc, text", [
    (object(), AttributeError, "'object' object has no attribute 'fileno'"),
    (FileNo("3"), TypeError, "an integer is required"),
    (FileNo(2 ** 40), OverflowError, "value too large to convert to int"),
])
def test_write_binary_fileno_errors(code, f, exc, text):
    e = check_raises(exc, text, make(code, SMALL_ROWS).write_binary, f)
    assert last_tb_name(e) == "pallum.nubrel.CSRMatrix%s.write_binary" % code


def test_write_binary_reports_failed_writes(tmp_path):
    m = make("D", SMALL_ROWS)
    if os.path.exists("/dev/full"):
        with open("/dev/full", "wb") as f:
            e = check_raises(OSError, None, m.write_binary, f)
            assert e.errno == errno.ENOSPC
    r, w = os.pipe()
    os.close(r)
    try:
        check_raises(BrokenPipeError, None, m.write_binary, FileNo(w))
    finally:
        os.close(w)
    fd = os.open(tmp_path / "x", os.O_WRONLY | os.O_CREAT)
    os.close(fd)
    e = check_raises(OSError, None, m.write_binary, FileNo(fd))
    assert e.errno == errno.EBADF
    assert last_tb_name(e) == "pallum.nubrel.CSRMatrixD.write_binary"
    fd = os.open(tmp_path / "ro", os.O_RDONLY | os.O_CREAT)
    try:
        check_raises(OSError, None, m.write_binary, FileNo(fd))
    finally:
        os.close(fd)


def big_matrix():
    rng = np.random.default_rng(5)
    rows = [{int(c): float(c) for c in rng.choice(10 ** 6, 40, replace=False)} for _ in range(5000)]
    return rows, make("D", rows)


def write_through_late_reader(m, out, handler):
    """m.write_binary into a pipe whose reader starts late (the pipe fills
    at once), with a timer running handler every 20 ms: the writes are cut
    short or interrupted and must go on where they stopped."""
    old = signal.signal(signal.SIGALRM, handler)
    proc = subprocess.Popen(["sh", "-c", 'sleep 0.3; cat > "$0"', str(out)], stdin=subprocess.PIPE)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        m.write_binary(proc.stdin)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        proc.stdin.close()
        proc.wait()


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_write_binary_goes_on_through_signals(tmp_path):
    rows, m = big_matrix()
    calls = []
    write_through_late_reader(m, tmp_path / "out", lambda *a: calls.append(1))
    assert calls
    assert (tmp_path / "out").read_bytes() == expected_file("D", rows)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_write_binary_keeps_writing_the_record_a_signal_handler_replaces(tmp_path):
    # A handler that refills the matrix between interrupted writes: the
    # writer goes on with the record it started with, which stays alive.
    rows, m = big_matrix()
    refills = []

    def handler(*args):
        m.fromVectors([nubrel.SparseVectorD([(1, 2.0)])])
        refills.append(1)

    write_through_late_reader(m, tmp_path / "out", handler)
    assert refills
    assert (tmp_path / "out").read_bytes() == expected_file("D", rows)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_write_binary_stops_when_a_signal_handler_raises():
    _, m = big_matrix()

    class Stop(Exception):
        pass

    def handler(*args):
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    proc = subprocess.Popen(["sh", "-c", "sleep 5"], stdin=subprocess.PIPE)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        check_raises(Stop, "", m.write_binary, proc.stdin)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        proc.kill()
        proc.wait()
        proc.stdin.close()


# --- reading ------------------------------------------------------------------

def buffer_kinds(data):
    """The file's bytes as each kind of exporter the readers take."""
    return {
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "ndarray": np.frombuffer(data, np.uint8),
        "offset_slice": memoryview(b"x" + data)[1:],  # every array misaligned
    }


@pytest.mark.parametrize("rows", ROW_SETS)
@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview", "ndarray", "offset_slice"])
def test_csr_from_buffer_round_trip(code, rows, kind):
    data = expected_file(code, rows)
    m = nubrel.csrFromBuffer(buffer_kinds(data)[kind])
    assert type(m) is matrix_class(code)
    assert len(m) == len(rows) and m.get_size() == sum(map(len, rows))
    assert rows_of(m) == rows
    assert [list(v) for v in m] == [sorted(r.items()) for r in rows]


@pytest.mark.parametrize("rows", ROW_SETS)
def test_mmap_round_trip(code, rows, tmp_path):
    m = make(code, rows)
    data = file_bytes(m, tmp_path)
    with open(tmp_path / "m.bin", "rb") as f:
        back = nubrel.mmapCSR(f)
        assert f.tell() == len(data)
    assert type(back) is matrix_class(code) and rows_of(back) == rows
    assert file_bytes(back, tmp_path, "again.bin") == data


def test_bytes_after_the_last_value_are_ignored(code):
    m = nubrel.csrFromBuffer(expected_file(code, ROWS) + b"trailing bytes")
    assert rows_of(m) == ROWS


def header(code=b"INT4", n=0, magic=MAGIC):
    return struct.pack("<I4sI", magic, code, n)


def with_offsets(code, offsets, tail=0):
    return header(code, len(offsets) - 1) + np.array(offsets, "<i4").tobytes() + bytes(tail)


@pytest.mark.parametrize("data, text", [
    (b"", "CSR buffer too short: 0 bytes where 16 are needed"),
    (header()[:12] + b"\0\0\0", "CSR buffer too short: 15 bytes where 16 are needed"),
    (header(b"ABCD") + bytes(4), "wrong tcode ABCD"),
    (header(b"\xe9BCD") + bytes(4), "wrong tcode \xe9BCD"),
    (header(n=2 ** 32 - 1) + bytes(4), "CSR buffer too short: 16 bytes where 17179869196 are needed"),
    (header(n=3) + bytes(12), "CSR buffer too short: 24 bytes where 28 are needed"),
    (with_offsets(b"INT4", [1, 1]), "CSR buffer damaged: the offsets start at 1 instead of 0"),
    (with_offsets(b"INT4", [0, 2, 1], 24), "CSR buffer damaged: the offsets decrease after row 1"),
    (with_offsets(b"FLT8", [0, -5]), "CSR buffer damaged: the offsets decrease after row 0"),
    (with_offsets(b"FLT8", [0, 1, 2], 23), "CSR buffer too short: 47 bytes where 48 are needed"),
    (with_offsets(b"FLT4", [0, 2 ** 31 - 1]),
     "CSR buffer too short: 20 bytes where %d are needed" % (20 + 8 * (2 ** 31 - 1))),
])
def test_damaged_buffers_are_refused(data, text, capfd):
    capfd.readouterr()
    e = check_raises(ValueError, text, nubrel.csrFromBuffer, data)
    assert last_tb_name(e) == "pallum.nubrel.csrFromBuffer"
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("short", [1, 2, 3, 4])
def test_buffer_cut_inside_its_offsets(code, short):
    # 2 rows: the offsets end at byte 24.  The buffer is a cut of a whole
    # file, whose bytes past the cut (offsets asking for 2 entries) a reader
    # that looked beyond the buffer would find.
    whole = expected_file(code, [{0: 1}, {3: 2}])
    length = 24 - short
    e = check_raises(ValueError, f"CSR buffer too short: {length} bytes where 24 are needed",
                     nubrel.csrFromBuffer, memoryview(whole)[:length])
    assert last_tb_name(e) == "pallum.nubrel.csrFromBuffer"


@pytest.mark.parametrize("data, line", [
    (header(magic=0x090DDEA6) + bytes(4), "no CSR_MAGIC found!\n"),
    (header(b"FLT8", magic=0) + bytes(4), "no CSR_MAGIC found!\n"),
    (header(b"INT8") + bytes(4), "wrong typecode!\n"),
    (header(b"FXT4") + bytes(4), "wrong typecode!\n"),
])
def test_bad_magic_and_type_code(data, line, capfd):
    capfd.readouterr()
    e = check_raises(ValueError, "", nubrel.csrFromBuffer, data)
    assert e.args == ()
    assert capfd.readouterr().err == line


def test_reader_argument_errors(tmp_path):
    e = check_raises(TypeError, "a bytes-like object is required, not 'int'", nubrel.csrFromBuffer, 5)
    assert last_tb_name(e) == "pallum.nubrel.csrFromBuffer"
    check_raises(TypeError, "csrFromBuffer() takes exactly 1 positional argument (2 given)",
                 nubrel.csrFromBuffer, b"", b"")
    check_raises(TypeError, "mmapCSR() takes exactly 1 positional argument (0 given)", nubrel.mmapCSR)
    strided = np.frombuffer(expected_file("I", INT_ROWS) * 2, np.uint8)[::2]
    with pytest.raises(Exception):
        nubrel.csrFromBuffer(strided)
    (tmp_path / "empty").write_bytes(b"")
    with open(tmp_path / "empty", "rb") as f:
        e = check_raises(ValueError, "cannot mmap an empty file", nubrel.mmapCSR, f)
    assert last_tb_name(e) == "pallum.nubrel.mmapCSR"


def test_module_functions():
    assert nubrel.csrFromBuffer.__doc__ == ("takes an object conforming to the Buffer protocol and\n"
                                            "    creates a CSR matrix from that.")
    assert nubrel.mmapCSR.__doc__ is None
    for f, params in [(nubrel.csrFromBuffer, ["buf"]), (nubrel.mmapCSR, ["f"])]:
        assert f.__module__ == "pallum.nubrel" and f.__self__ is nubrel
        assert list(inspect.signature(f).parameters) == params
    for cls in map(matrix_class, MEMBERS):
        assert cls.write_binary.__doc__ == "writes the matrix in binary format"
        assert cls.__reduce__.__doc__ is None and cls.__setstate__.__doc__ is None
        assert list(inspect.signature(cls.write_binary).parameters) == ["self", "f"]
        assert list(inspect.signature(cls.__setstate__).parameters) == ["self", "tmp"]


def test_mmap_csr_looks_its_names_up_at_each_call(monkeypatch, tmp_path):
    m = make("I", INT_ROWS)
    file_bytes(m, tmp_path)
    calls = []

    class FakeMmap:
        ACCESS_READ = "read-only please"

        @staticmethod
        def mmap(fd, length, access):
            calls.append((length, access))
            return mmap.mmap(fd, length, access=mmap.ACCESS_READ)

    monkeypatch.setattr(nubrel, "mmap", FakeMmap)
    monkeypatch.setattr(nubrel, "csrFromBuffer", lambda buf: ("read", type(buf)))
    with open(tmp_path / "m.bin", "rb") as f:
        assert nubrel.mmapCSR(f) == ("read", mmap.mmap)
    assert calls == [(len(expected_file("I", INT_ROWS)), "read-only please")]


# --- borrowed memory: lifetime, live arrays, copies ---------------------------

def test_bytearray_stays_exported_while_matrix_or_views_live(code):
    data = bytearray(expected_file(code, ROWS))
    base = sys.getrefcount(data)
    m = nubrel.csrFromBuffer(data)
    view = m[2]
    del m
    gc.collect()
    with pytest.raises(BufferError):
        data.extend(b"more")
    assert list(view) == sorted(ROWS[2].items())
    del view
    gc.collect()
    data.extend(b"more")  # the export was released
    assert sys.getrefcount(data) == base


@pytest.mark.parametrize("reader", ["bytes", "bytearray", "mmapCSR"])
def test_a_garbage_cycle_of_a_matrix_read_in_place_and_its_row_is_collected(code, reader, tmp_path):
    """The collector clears the matrix, made first, before the row view that
    pins its record: the record's lender (the buffer export and the offsets
    read from it) stays until the view gives its pin back, which reads the
    record's offsets to find it, and goes then."""
    image = expected_file(code, ROWS)
    (tmp_path / "m.bin").write_bytes(image)
    data = {"bytes": bytes, "bytearray": bytearray, "mmapCSR": bytes}[reader](image)
    base = sys.getrefcount(data)
    gc.collect()
    if reader == "mmapCSR":
        with open(tmp_path / "m.bin", "rb") as f:
            m = nubrel.mmapCSR(f)
    else:
        m = nubrel.csrFromBuffer(data)
    holder = [m, m[2]]
    holder.append(holder)
    del m, holder
    assert gc.collect() == 3  # the matrix, its row and the list
    assert sys.getrefcount(data) == base
    if reader == "bytearray":
        data.extend(b"more")  # the export was released


def test_map_cannot_be_closed_under_the_matrix(tmp_path):
    (tmp_path / "m.bin").write_bytes(expected_file("D", SMALL_ROWS))
    with open(tmp_path / "m.bin", "rb") as f:
        mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    m = nubrel.csrFromBuffer(mm)
    it = m.item_iter()
    with pytest.raises(BufferError):
        mm.close()
    del m
    assert next(it) == (0, 1, 0.5)
    del it
    gc.collect()
    mm.close()


def test_mapped_matrix_outlives_its_file(tmp_path):
    (tmp_path / "m.bin").write_bytes(expected_file("F", SMALL_ROWS))
    f = open(tmp_path / "m.bin", "rb")
    m = nubrel.mmapCSR(f)
    view = m[0]
    f.close()
    os.remove(tmp_path / "m.bin")
    del m
    gc.collect()
    assert list(view) == [(1, 0.5)]


def test_replaced_borrowed_record_keeps_its_export_until_the_matrix_dies(code):
    data = bytearray(expected_file(code, ROWS))
    m = nubrel.csrFromBuffer(data)
    view = m[0]
    m.fromVectors([vector_class(code)([(4, 2)])])
    m.scale_rows([3])  # the new record is the matrix's own
    assert rows_of(m) == [{4: 6}] and list(view) == [(1, 5)]
    with pytest.raises(BufferError):
        data.extend(b"x")
    del m, view
    gc.collect()
    data.extend(b"x")


def test_offsets_are_read_once_values_and_columns_stay_live():
    rows = [{1: 5}, {}, {0: 2, 7: 1}]
    data = bytearray(expected_file("I", rows))
    m = nubrel.csrFromBuffer(data)
    # Offsets changed after loading (here: all entries into row 0) are not seen.
    data[16:28] = np.array([3, 3, 3], "<i4").tobytes()
    assert rows_of(m) == rows
    columns_at, values_at = 16 + 4 * 3, 16 + 4 * 3 + 4 * 3
    data[values_at:values_at + 4] = struct.pack("<i", 77)
    data[columns_at + 4:columns_at + 8] = struct.pack("<I", 100)  # row 2's first column
    assert m.get_count(0, 1) == 77
    assert rows_of(m) == [{1: 77}, {}, {100: 2, 7: 1}]
    # Readers stay within their arrays whatever the columns say.
    assert m.transpose().get_size() == 3
    check_raises(IndexError, "Out of bounds on buffer access (axis 0)", m.right_marginals)


def buffer_address(buf):
    return ctypes.addressof((ctypes.c_char * len(buf)).from_buffer(buf))


@pytest.mark.parametrize("rows, aligned", [(ROW_SETS[3], True), (ROW_SETS[4], False)])
def test_double_values_are_read_in_place_at_either_parity(rows, aligned):
    data = bytearray(expected_file("D", rows))
    m = nubrel.csrFromBuffer(data)
    view = m[2]
    values_at = 16 + 4 * len(rows) + 4 * 3
    vals = fields(view).vals_ptr
    assert vals == buffer_address(data) + values_at + 8
    assert (vals % 8 == 0) is aligned
    assert fields(view).idx_ptr == buffer_address(data) + 16 + 4 * len(rows) + 4  # columns in place
    other = nubrel.SparseVectorD([(0, 1.0), (7, 2.0)])
    assert view.dotSparse(other) == 4.0 and view.cosine(view) == pytest.approx(1.0)
    assert view.norm_l2() == pytest.approx(5 ** 0.5) and m.get_count(2, 7) == 1.0
    m.scale_rows([1.0, 1.0, 10.0, 1.0][:len(rows)])
    assert rows_of(m)[2] == {0: 20.0, 7: 10.0}
    assert struct.unpack_from("<2d", data, values_at + 8) == (20.0, 10.0)
    struct.pack_into("<d", data, values_at + 16, -3.5)
    assert m.get_count(2, 7) == -3.5 and list(view) == [(0, 20.0), (7, -3.5)]


@pytest.mark.parametrize("kind", ["bytes", "memoryview", "mmap"])
def test_read_only_memory_is_never_written(code, kind, tmp_path):
    data = expected_file(code, ROWS)
    (tmp_path / "m.bin").write_bytes(data)
    if kind == "mmap":
        with open(tmp_path / "m.bin", "rb") as f:
            m = nubrel.mmapCSR(f)
    else:
        m = nubrel.csrFromBuffer(data if kind == "bytes" else memoryview(bytearray(data)).toreadonly())
    text = "the matrix's arrays are read-only"
    check_raises(ValueError, text, m.scale_rows, [2, 2, 2])
    check_raises(ValueError, text, m.scale_columns, np.ones(8, MEMBERS[code]))

    def ishift():
        nonlocal m
        m <<= 1
    check_raises(ValueError, text, ishift)
    assert rows_of(m) == ROWS
    # Results of operations are matrices of their own.
    m2 = m << 1
    m2 <<= 1
    assert rows_of(m2) == [{c + 2: v for c, v in r.items()} for r in ROWS]


@pytest.mark.parametrize("kind", ["bytes", "mmap"])
def test_row_view_of_a_replaced_read_only_record_stays_read_only(kind, tmp_path):
    # The matrix is refilled with memory of its own (writable), but a row
    # view made before still points into the read-only record.
    data = expected_file("D", ROWS)
    (tmp_path / "m.bin").write_bytes(data)
    if kind == "mmap":
        with open(tmp_path / "m.bin", "rb") as f:
            m = nubrel.mmapCSR(f)
    else:
        m = nubrel.csrFromBuffer(data)
    row = next(k for k, r in enumerate(ROWS) if r)
    view = m[row]
    m.fromVectors([nubrel.SparseVectorD([(1, 2.0)])])

    def imul():
        nonlocal view
        view *= 2.0
    check_raises(ValueError, "the matrix's arrays are read-only", imul)
    assert dict(view) == ROWS[row]
    fresh = m[0]
    fresh *= 3.0
    assert dict(m[0]) == {1: 6.0}


def test_writable_buffer_is_written_in_place():
    data = bytearray(expected_file("I", INT_ROWS))
    m = nubrel.csrFromBuffer(data)
    m.scale_rows([2, 1, 1])
    m <<= 1
    assert bytes(data) == expected_file("I", [{c + 1: v * (2 if i == 0 else 1) for c, v in r.items()}
                                             for i, r in enumerate(INT_ROWS)])


# --- pickling -----------------------------------------------------------------

PICKLE_ROWS = [
    ([], []),
    ([{}, {}], []),
    (SMALL_ROWS, SMALL_ROWS),
    ([{2: 1.5}, {}, {0: 0.0}], [{2: 1.5}, {}, {0: 0.0}]),
    ([{2: 1.5}, {}], [{2: 1.5}]),
    ([{}, {5: -2}, {}, {}], [{}, {5: -2}]),
]


@pytest.mark.parametrize("rows, back", PICKLE_ROWS)
@pytest.mark.parametrize("how", ["pickle0", "pickle2", "pickle5", "copy", "deepcopy"])
def test_pickle_round_trip(code, rows, back, how):
    m = make(code, rows)
    back = rows_of(make(code, back))  # as the member holds the values
    if how == "copy":
        m2 = copy.copy(m)
    elif how == "deepcopy":
        m2 = copy.deepcopy(m)
    else:
        m2 = pickle.loads(pickle.dumps(m, protocol=int(how[-1])))
    assert type(m2) is matrix_class(code) and m2 is not m
    assert len(m2) == len(back) and rows_of(m2) == back
    assert gc.get_referents(m2) == [None]  # owns its arrays


def test_reduce_value(code):
    m = make(code, ROWS)
    cls, args, state = m.__reduce__()
    assert cls is matrix_class(code) and args == ()
    assert type(state) is getattr(nubrel, "Vec%s2" % code)
    assert vec_fields(state).capacity == 3  # reserved once, at the entry count
    assert list(state.item_iter()) == [(r, c, v) for r, row in enumerate(ROWS) for c, v in sorted(row.items())]


def test_pickled_borrowed_and_subclassed_matrices_load_as_plain_owned_ones(code):
    class Sub(matrix_class(code)):
        pass

    borrowed = nubrel.csrFromBuffer(expected_file(code, ROWS))
    sub = Sub([vector_class(code)(sorted(r.items())) for r in ROWS])
    for m in (borrowed, sub):
        m2 = pickle.loads(pickle.dumps(m))
        assert type(m2) is matrix_class(code) and rows_of(m2) == ROWS
        assert gc.get_referents(m2) == [None]
        m2.scale_rows([2, 2, 2])


def test_reduce_honours_item_iter_override():
    class Sub(nubrel.CSRMatrixD):
        def item_iter(self):
            return [(3, 1, 2.5), (0, 4, 1.0)]

    m = Sub([nubrel.SparseVectorD([(0, 9.0)])])
    m2 = pickle.loads(pickle.dumps(m))
    assert rows_of(m2) == [{4: 1.0}, {}, {}, {1: 2.5}]

    class Failing(nubrel.CSRMatrixD):
        def item_iter(self):
            raise KeyError("no items")

    e = check_raises(KeyError, "'no items'", Failing().__reduce__)
    assert [t.name for t in traceback.extract_tb(e.__traceback__)][-2:] == [
        "pallum.nubrel.CSRMatrixD.__reduce__", "item_iter"]


def test_setstate(code):
    vec2 = getattr(nubrel, "Vec%s2" % code)
    m = make(code, [{0: 1}])
    v = vec2()
    v.extend([(1, 4, 2), (1, 4, 3)])
    assert m.__setstate__(v) is None
    assert rows_of(m) == [{}, {4: 5}]
    assert list(v.item_iter()) == [(1, 4, 5)] and len(v) == 1
    other = "VecI2" if code != "I" else "VecD2"
    for bad, got in [(None, "NoneType"), (getattr(nubrel, other)(), "pallum.nubrel." + other)]:
        e = check_raises(TypeError, "Argument 'tmp' has incorrect type (expected pallum.nubrel.Vec%s2, got %s)"
                         % (code, got), m.__setstate__, bad)
        assert last_tb_name(e) == "pallum.nubrel.CSRMatrix%s.__setstate__" % code
    assert rows_of(m) == [{}, {4: 5}]


def test_pickle_high_ids(code):
    rows = [{2 ** 32 - 1: 1, 0: 2}, {2 ** 31: 3}]
    assert rows_of(pickle.loads(pickle.dumps(make(code, rows)))) == rows


# A mapped file that another process writes while calls read it: every
# operation on the matrix stays within its arrays and makes a valid result
# (entries of either state of the bytes), or raises the IndexError of a
# column beyond the cached largest column (or, thresholds, of a column
# without values).  The writer moves some ids
# between their own value and that + 1000 (beyond every other column,
# and merging with nothing), their values between two states, most of
# them in the last rows, whose room ends the arrays.
def test_operations_on_a_map_that_another_process_writes(tmp_path):
    rng = np.random.default_rng(5)
    n_rows, width = 3000, 1000
    rows = [np.unique(rng.integers(0, width, rng.integers(0, 16))) for _ in range(n_rows)]
    rows[-1] = np.arange(0, width, 7)
    vals = [rng.random(len(r)) + 0.5 for r in rows]
    owned = nubrel.CSRMatrixD([nubrel.SparseVectorD(list(zip(r.tolist(), v.tolist()))) for r, v in zip(rows, vals)])
    nnz = owned.get_size()
    path = tmp_path / "m.bin"
    with open(path, "wb") as f:
        owned.write_binary(f)
    ids = np.concatenate(rows).astype(np.uint32)
    values = np.concatenate(vals)
    last_rows = int(sum(len(r) for r in rows[:-300]))
    pos = np.unique(np.concatenate([np.arange(0, nnz, 5), np.arange(last_rows, nnz)]))
    cols_at = 16 + 4 * n_rows
    changes = [(cols_at, np.uint32, pos, [ids[pos], ids[pos] + width]),
               (cols_at + 4 * nnz, np.float64, pos, [values[pos], values[pos] * 3])]
    both_values = set(values.tolist()) | set((values[pos] * 3).tolist())
    out_of_bounds = "Out of bounds on buffer access (axis 0)"
    thr = np.full(2 * width, 0.7)

    def of_either_state(found, longest):
        assert len(found) <= longest and set(np.asarray(found).tolist()) <= both_values | {0.0}

    def marginals(m):
        assert len(m.left_marginals()) == n_rows
        assert len(m.right_marginals()) == len(m.right_squared_marginals()) <= 2 * width

    def items_within(m):
        assert all(c < 2 * width for _, c, _ in m.item_iter())

    def written_and_read_back(m):
        out.seek(0)
        out.truncate()
        m.write_binary(out)
        out.seek(0)
        check_record(nubrel.csrFromBuffer(out.read()), n_rows, 2 * width, nnz)

    def row_sums(m):
        for k in (n_rows - 1, n_rows - 2):
            for r in (m[k] + m[k - 1], m[k] - m[k - 1], m[k] | m[k - 1], m[k].min_vals(m[k - 1])):
                check_record(nubrel.CSRMatrixD([r]), 1, 2 * width, 2 * len(rows[-1]))

    def results(m):
        """(name, call) of the operations that read the record."""
        yield "transpose", lambda: check_record(m.transpose(), 2 * width, n_rows, nnz)
        yield "m + owned", lambda: check_record(m + owned, n_rows, 2 * width, 2 * nnz)
        yield "owned + m", lambda: check_record(owned + m, n_rows, 2 * width, 2 * nnz)
        yield "m + m", lambda: check_record(m + m, n_rows, 2 * width, 2 * nnz)
        yield "m << 1", lambda: check_record(m << 1, n_rows, 2 * width + 1, nnz)
        yield "rows +", lambda: row_sums(m)
        yield "thresholds_quantile", lambda: of_either_state(m.thresholds_quantile(0.5), 2 * width)
        yield "thresholds_nonzero", lambda: of_either_state(m.thresholds_nonzero(0.5), 2 * width)
        yield "thresholds_norm", lambda: m.thresholds_norm(0.9)
        yield "get_quantiles", lambda: of_either_state(m.get_quantiles([0.1, 0.5, 0.9]), 3)
        yield "transform_mi", lambda: check_record(m.transform_mi(), n_rows, 2 * width, nnz)
        yield "transform_mi_discount", lambda: check_record(m.transform_mi_discount(), n_rows, 2 * width, nnz)
        yield "transform_ll", lambda: check_record(m.transform_ll(), n_rows, 2 * width, nnz)
        yield "transform_l1", lambda: check_record(m.transform_l1(), n_rows, 2 * width, nnz)
        yield "apply_threshold", lambda: check_record(m.apply_threshold(thr), n_rows, 2 * width, nnz)
        yield "apply_scaling", lambda: check_record(m.apply_scaling(thr), n_rows, 2 * width, nnz)
        yield "marginals", lambda: marginals(m)
        yield "to_scipy", lambda: check_record(m, n_rows, 2 * width, nnz)
        yield "item_iter", lambda: items_within(m)
        yield "pickle", lambda: check_record(pickle.loads(pickle.dumps(m)), n_rows, 2 * width, nnz)
        yield "write_binary", lambda: written_and_read_back(m)

    seen = set()
    with open(path, "rb") as f, open(tmp_path / "out.bin", "w+b") as out:
        m = nubrel.mmapCSR(f)
        with changing_file(path, changes, 3.0) as writer, np.errstate(invalid="ignore"):
            while writer.poll() is None:
                for name, call in results(m):
                    try:
                        call()
                    except IndexError as e:
                        assert str(e) in (out_of_bounds, "", "list index out of range"), name
                        m = nubrel.mmapCSR(f)  # the largest column afresh
                    seen.add(name)
    assert len(seen) == 21

