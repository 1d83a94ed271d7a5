"""The item vector file: tofile and fromfile of every count vector, against
an independent encoding of the records with numpy structured arrays."""
import errno
import fcntl
import gzip
import io
import mmap
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import zlib

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import (MEMBERS, MEMBER_IDS, Recorder, cls_of, encode, model_compact, random_records,
                            raises_exact, record_dtype, to_signed, vec_fields)


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_round_trip_matches_independent_encoding(name, n, letter):
    rng = np.random.default_rng(n * 7 + ord(letter))
    records = random_records(rng, 700, n, letter, signed_ids=True)
    v = cls_of(name)()
    v.extend(records)
    f = io.BytesIO()
    assert v.tofile(f) is None
    expected = model_compact(records, letter)
    assert f.getvalue() == encode(name, expected)
    assert vec_fields(v).compact == 1 and v.get_size(False) == len(expected)
    f.seek(0)
    w = cls_of(name)()
    w.add_count(*([9] * n), 9)  # replaced by the file's records
    assert w.fromfile(f) is None
    assert list(w) == expected and vec_fields(w).compact == 1
    assert f.read() == b""


@pytest.mark.parametrize("name", ["VecD1", "VecD3"])
def test_pad_bytes_travel_with_the_records(name):
    n = int(name[-1])
    body = bytearray(encode(name, [(1,) * n + (0.5,), (2,) * n + (-1.5,)]))
    head = body.index(b"\n") + 1
    size = len(body[head:]) // 2
    pad_at = 4 * n
    for r in range(2):
        body[head + r * size + pad_at:head + r * size + pad_at + 4] = bytes([0xA0 + r, 0xB1, 0xC2, 0xD3])
    v = cls_of(name)()
    v.fromfile(io.BytesIO(bytes(body)))
    out = io.BytesIO()
    v.tofile(out)
    assert out.getvalue() == bytes(body)
    # remap and + copy records whole as well
    moved = io.BytesIO()
    (v.remap(0, np.ones(3, bool)) + cls_of(name)()).tofile(moved)
    assert moved.getvalue() == bytes(body)


@pytest.mark.parametrize("count, writes", [
    (0, []), (1, [12]), (255, [3060]), (256, [3072]), (257, [3072, 12]), (600, [3072, 3072, 1056]),
])
def test_chunks_of_256_records(count, writes):
    v = nubrel.VecI2()
    v.extend((i, 0, 1) for i in range(count))
    f = Recorder()
    v.tofile(f)
    header = len(f"I2 {count}\n")
    assert f.writes == [header] + writes
    g = Recorder(f.getvalue())
    w = nubrel.VecI2()
    w.fromfile(g)
    assert g.reads == writes and list(w) == list(v)


def numbered(name, count):
    """A count or set vector of `count` records, each with ids all i and,
    for a count vector, the count i % 7 + 1."""
    v, ids = cls_of(name)(), int(name[-1])
    if name[3] == "V":
        v.extend(i if ids == 1 else (i,) * ids for i in range(count))
    else:
        v.extend((i,) * ids + (i % 7 + 1,) for i in range(count))
    return v


class Answering:
    """A hand-made writer that keeps what it is given and answers every
    write with `answer`."""

    def __init__(self, answer):
        self.answer, self.kept, self.writes = answer, io.BytesIO(), []

    def write(self, b):
        self.writes.append(len(b))
        self.kept.write(b)
        return self.answer

    def done(self):
        return self.kept.getvalue()


class Compressing(Answering):
    """A writer that compresses each piece at once (a sync flush) and
    answers with the length of the compressed bytes it wrote."""

    def __init__(self):
        super().__init__(None)
        self.z = zlib.compressobj()

    def write(self, b):
        self.writes.append(len(b))
        return self.kept.write(self.z.compress(b) + self.z.flush(zlib.Z_SYNC_FLUSH))

    def done(self):
        return zlib.decompress(self.kept.getvalue() + self.z.flush())


def gzip_writer(path, length):
    sink = io.BytesIO()
    f = gzip.GzipFile(fileobj=sink, mode="wb")
    return f, lambda: (f.close(), gzip.decompress(sink.getvalue()))[1]


def file_writer(buffering):
    def make(path, length):
        f = open(path, "wb", buffering=buffering)
        return f, lambda: (f.close(), path.read_bytes())[1]
    return make


def temporary_writer(inner):
    """A tempfile.NamedTemporaryFile(buffering=0), or the raw file inside it
    (its `file`)."""
    def make(path, length):
        t = tempfile.NamedTemporaryFile(buffering=0, dir=path.parent)

        def done():
            with t:
                t.seek(0)
                return t.read()
        return (t.file if inner else t), done
    return make


def mmap_writer(path, length):
    m = mmap.mmap(-1, length)
    return m, lambda: (m[:], m.close())[0]


def hand_made(make):
    def writer(path, length):
        f = make()
        return f, f.done
    return writer


WRITERS = {
    "compressed length": hand_made(Compressing),
    "True": hand_made(lambda: Answering(True)),
    "0": hand_made(lambda: Answering(0)),
    "False": hand_made(lambda: Answering(False)),
    "None": hand_made(lambda: Answering(None)),
    "1": hand_made(lambda: Answering(1)),
    "gzip.GzipFile": gzip_writer,
    "buffered file": file_writer(-1),
    "unbuffered file": file_writer(0),
    "NamedTemporaryFile(buffering=0)": temporary_writer(False),
    "NamedTemporaryFile(buffering=0).file": temporary_writer(True),
    "mmap": mmap_writer,
}


@pytest.mark.parametrize("name", ["VecI2", "VecD1", "VecF3", "VecV1", "VecV3"])
@pytest.mark.parametrize("count", [10, 5000])
@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
def test_every_writer_gets_the_file_whole(writer, count, name, tmp_path):
    """Whatever a file object that is no raw file answers, it gets each
    piece once, and the file reads back."""
    v = numbered(name, count)
    whole = Recorder()
    v.tofile(whole)
    f, done = writer(tmp_path / "f", len(whole.getvalue()))
    assert v.tofile(f) is None
    data = done()
    assert data == whole.getvalue()
    if hasattr(f, "writes"):
        assert f.writes == whole.writes
    w = cls_of(name)()
    w.fromfile(io.BytesIO(data))
    assert list(w) == list(v)


class TakesPart(io.RawIOBase):
    """A raw stream that, as an unbuffered file may, takes only part of what
    a write hands it: at most takes[k] bytes in its k-th call (the last
    figure for every later call).  It answers with the count it took, or
    with `answer` when one is given; a figure of None takes nothing and
    answers None, as a non-blocking file that would block."""

    def __init__(self, *takes, answer=...):
        super().__init__()
        self.takes, self.answer, self.writes, self.kept = list(takes), answer, [], io.BytesIO()

    def writable(self):
        return True

    def write(self, b):
        most = self.takes[min(len(self.writes), len(self.takes) - 1)]
        self.writes.append(len(b))
        if most is None:
            return None
        taken = self.kept.write(bytes(b)[:most])
        return taken if self.answer is ... else self.answer

    def getvalue(self):
        return self.kept.getvalue()


@pytest.mark.parametrize("most", [1, 5, 1000, 3071])
def test_a_write_that_takes_part_of_its_bytes_gets_the_rest_in_the_next(most):
    v = nubrel.VecI2()
    v.extend((i, 0, 1) for i in range(600))
    whole, f = Recorder(), TakesPart(most)
    v.tofile(whole)
    assert v.tofile(f) is None
    assert f.getvalue() == whole.getvalue()


@pytest.mark.parametrize("answer", [-1, 12, 13, 2**70, "5", 5.0])
def test_a_write_answering_no_count_below_the_bytes_handed_over_takes_them_all(answer):
    v = nubrel.VecV1()
    v.extend([3, 1, 2])
    f = TakesPart(5, answer=answer)
    assert v.tofile(f) is None
    assert f.writes == [5, 12] and f.getvalue() == b"V1 3\n" + bytes([1, 0, 0, 0, 2])


@pytest.mark.parametrize("takes, text", [
    ((0,), "write wrote 0 of 5 bytes"),  # the header
    ((5, 3, 0), "write wrote 0 of 13 bytes"),  # the records, after 3 of their 16 bytes
    ((5, 3, False), "write wrote 0 of 13 bytes"),
])
def test_a_write_that_takes_none_of_the_rest_raises(takes, text):
    v = nubrel.VecD2()
    v.add_count(1, 2, 0.5)
    raises_exact(OSError, text, v.tofile, TakesPart(*takes), tb_name="pallum.nubrel.VecD2.tofile")


@pytest.mark.parametrize("takes, written", [
    ((None,), 0),  # the header
    ((3, None), 3),
    ((7, None), 7),  # the header whole, none of the first records
    ((7, 1000, None), 1007),
    ((7, 1024, None), 1031),  # the first piece of records whole, none of the second
    ((7, 1024, 100, None), 1131),
    ((7, 1024, 175, None), 1206),  # all but the last byte
])
def test_a_raw_write_that_would_block_raises_after_the_bytes_written(takes, written):
    """A VecV1 of 300 records: a 7-byte header, then 1024 and 176 bytes."""
    v = numbered("VecV1", 300)
    whole, f = io.BytesIO(), TakesPart(*takes)
    v.tofile(whole)
    text = f"write would block after {written} of 1207 bytes"
    e = raises_exact(BlockingIOError, f"[Errno {errno.EAGAIN}] {text}", v.tofile, f,
                     tb_name="pallum.nubrel.VecV1.tofile")
    assert (e.errno, e.strerror, e.characters_written) == (errno.EAGAIN, text, written)
    assert f.getvalue() == whole.getvalue()[:written] and len(f.writes) == len(takes)


def drain(receive):
    """What a non-blocking reader holds: its reads until it would block."""
    parts = []
    while True:
        try:
            part = receive(1 << 16)
        except BlockingIOError:
            return b"".join(parts)
        if not part:
            return b"".join(parts)
        parts.append(part)


def check_blocked(v, f, arrived):
    """tofile of `v` into the full non-blocking raw file `f` raises
    BlockingIOError, and what `arrived()` returns then is exactly the first
    characters_written bytes of the file."""
    whole = io.BytesIO()
    v.tofile(whole)
    full = whole.getvalue()
    e = raises_exact(BlockingIOError, None, v.tofile, f, tb_name=f"pallum.nubrel.{type(v).__name__}.tofile")
    n = e.characters_written
    assert str(e) == f"[Errno {errno.EAGAIN}] write would block after {n} of {len(full)} bytes"
    assert e.errno == errno.EAGAIN and 0 < n < len(full)
    assert arrived() == full[:n]


def small_pipe(size=4096):
    """The descriptors (read, write) of a new pipe, both non-blocking,
    holding `size` bytes where its size can be set."""
    r, w = os.pipe()
    os.set_blocking(r, False)
    os.set_blocking(w, False)
    if hasattr(fcntl, "F_SETPIPE_SZ"):
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, size)
    return r, w


@pytest.mark.parametrize("name", ["VecI2", "VecV3"])
def test_a_full_non_blocking_pipe(name):
    r, w = small_pipe()
    with open(r, "rb", buffering=0), open(w, "wb", buffering=0) as writer:
        check_blocked(numbered(name, 50_000), writer, lambda: drain(lambda n: os.read(r, n)))


@pytest.mark.skipif(not hasattr(fcntl, "F_SETPIPE_SZ"), reason="a pipe of a set size")
@pytest.mark.parametrize("name, written, reached", [("VecI2", 1024, 49_161), ("VecV1", 0, 64_521)])
def test_a_full_non_blocking_pipe_through_a_buffered_file(name, written, reached):
    """The BlockingIOError is the buffered writer's own: characters_written
    counts the bytes that it took of the piece whose write it refused, not
    those of the file; they reach the pipe, after the pieces before, when
    the file is flushed."""
    v = numbered(name, 50_000)
    whole = io.BytesIO()
    v.tofile(whole)
    full = whole.getvalue()
    head = full.index(b"\n") + 1
    piece = (len(full) - head) * 256 // 50_000
    r, w = small_pipe(1 << 16)
    with open(r, "rb", buffering=0) as reader:
        writer = open(w, "wb")
        e = raises_exact(BlockingIOError, f"[Errno {errno.EAGAIN}] write could not complete without blocking",
                         v.tofile, writer, tb_name=f"pallum.nubrel.{name}.tofile")
        before = drain(reader.read)
        writer.close()
        arrived = before + drain(reader.read)
    assert (e.characters_written, len(before)) == (written, reached)
    assert len(arrived) > reached and (len(arrived) - head - written) % piece == 0
    assert arrived == full[:len(arrived)]


@pytest.mark.parametrize("name", ["VecD3", "VecF1"])
def test_a_full_non_blocking_socket(name):
    a, b = socket.socketpair()
    with a, b:
        a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        b.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        a.setblocking(False)
        b.setblocking(False)
        with a.makefile("wb", buffering=0) as f:  # a raw SocketIO
            assert isinstance(f, io.RawIOBase)
            check_blocked(numbered(name, 50_000), f, lambda: drain(b.recv))


def test_empty_vector_writes_the_header_alone():
    f = Recorder()
    nubrel.VecF3().tofile(f)
    assert f.getvalue() == b"F3 0\n"
    v = nubrel.VecF3.__new__(nubrel.VecF3)  # compact flag 0
    g = Recorder(b"F3 0\nrest")
    v.fromfile(g)
    assert g.reads == [] and v.get_size(False) == 0 and vec_fields(v).compact == 1
    assert g.read() == b"rest"


@pytest.mark.parametrize("header", [
    b"I2 2 extra words\n", b"I2 2\r\n", b"   I2   2  \n", b"I2 +2\n", b"I2 0_2\n", b"I2 002\n", b"\tI2\t2\n",
])
def test_header_forms_accepted(header):
    v = nubrel.VecI2()
    v.fromfile(io.BytesIO(header + encode("VecI2", [(1, 2, 3), (4, 5, 6)]).split(b"\n", 1)[1]))
    assert list(v) == [(1, 2, 3), (4, 5, 6)]


@pytest.mark.parametrize("header, exc", [
    (b"i2 1\n", AssertionError), (b"D1 1\n", AssertionError), (b"V2 1\n", AssertionError),
    (b"\n", IndexError), (b"", IndexError), (b"I2\n", IndexError), (b"I2 x\n", ValueError),
    (b"I2 1.0\n", ValueError), (b"I2 9223372036854775808\n", OverflowError),
])
def test_header_refused_before_the_vector_is_touched(header, exc):
    v = nubrel.VecI2()
    v.add_count(3, 4)
    f = io.BytesIO(header + bytes(12) if header else b"")
    e = raises_exact(exc, None, v.fromfile, f, tb_name="pallum.nubrel.VecI2.fromfile")
    if exc is AssertionError:
        assert str(e) == ""
    assert v.get_size(False) == 1 and vec_fields(v).compact == 0


@pytest.mark.parametrize("count", [-1, -(2**63), 2**63 - 1, 2**63 // 12 + 1])
def test_count_out_of_range_raises_after_clearing(count):
    v = nubrel.VecI2()
    v.add_count(3, 4)
    raises_exact(RuntimeError, f"item vector file: record count {count} out of range", v.fromfile,
                 io.BytesIO(b"I2 %d\n" % count), tb_name="pallum.nubrel.VecI2.fromfile")
    assert v.get_size(False) == 0 and vec_fields(v).compact == 1


def test_huge_count_with_little_data_costs_little_memory():
    v = nubrel.VecI2()
    raises_exact(AssertionError, "", v.fromfile, io.BytesIO(b"I2 9999999999\n" + bytes(12)))
    assert v.get_size(False) == 0 and vec_fields(v).capacity <= 256
    # the storage follows the records that arrive: 10^5 of a promised 10^12
    body = encode("VecI1", [(i, i) for i in range(100_000)]).split(b"\n", 1)[1]
    w = nubrel.VecI1()
    raises_exact(AssertionError, "", w.fromfile, io.BytesIO(b"I1 1000000000000\n" + body))
    assert w.get_size(False) == 99_840  # the whole chunks read
    assert vec_fields(w).capacity <= 2 * 100_000


def test_short_body_keeps_the_whole_chunks_read():
    records = [(i, 7 - i, i * 3) for i in range(300)]
    data = encode("VecI2", records)
    # announced 300, 256 + 10 records follow: the short second read stores nothing
    v = nubrel.VecI2()
    raises_exact(AssertionError, "", v.fromfile, io.BytesIO(data[:len(data) - 12 * 34]),
                 tb_name="pallum.nubrel.VecI2.fromfile")
    assert list(v) == records[:256] and vec_fields(v).compact == 1
    # a read that returns more than asked is refused as well
    class Greedy(io.BytesIO):
        def read(self, n=-1):
            return super().read(n) + b"x"

    w = nubrel.VecI2()
    raises_exact(AssertionError, "", w.fromfile, Greedy(data))
    assert w.get_size(False) == 0


def _ascending_but(count, swap=None, repeat=None):
    """count records (i, 1) ascending, but for a swap of two positions or a
    repeat of position p's key at p + 1."""
    records = [(i, 1) for i in range(count)]
    if swap is not None:
        i, j = swap
        records[i], records[j] = records[j], records[i]
    if repeat is not None:
        records[repeat + 1] = records[repeat]
    return records


@pytest.mark.parametrize("records, compact", [
    ([], 1),
    ([(5, 1)], 1),
    (_ascending_but(300), 1),  # two chunks of reading, 256 + 44
    (_ascending_but(300, swap=(255, 256)), 0),  # out of order across the chunk border only
    (_ascending_but(300, repeat=255), 0),  # a key repeated across the chunk border
    (_ascending_but(300, swap=(254, 255)), 0),  # within the first chunk, at its end
    (_ascending_but(300, swap=(256, 257)), 0),  # within the second chunk, at its start
    (_ascending_but(300, repeat=0), 0),
    ([(2**32 - 1, 1), (0, 1)], 0),  # ids ordered unsigned
    ([(0, 1), (2**31, 1), (2**32 - 1, 1)], 1),
], ids=["none", "one", "ascending", "swap at border", "repeat at border", "swap before border", "swap after border",
        "repeat at start", "high id first", "high ids last"])
def test_records_read_are_marked_compact_only_where_they_strictly_ascend(records, compact):
    v = nubrel.VecI1()
    v.add_count(9)
    v.fromfile(io.BytesIO(encode("VecI1", records)))
    assert vec_fields(v).compact == compact and v.get_size(False) == len(records)
    assert list(nubrel.IVecI1_iter(v)) == [(to_signed(i), c) for i, c in records]


def test_short_body_of_records_out_of_order_leaves_the_flag_down():
    records = [(300 - i, 2) for i in range(300)]
    data = encode("VecI1", records)
    v = nubrel.VecI1()
    raises_exact(AssertionError, "", v.fromfile, io.BytesIO(data[:len(data) - 8 * 34]))
    assert vec_fields(v).compact == 0 and v.get_size(False) == 256
    assert v.get_count(45) == 2 and v.get_maxcol() == 300


class Reader:
    """A file object that hands out prepared answers of read()."""

    def __init__(self, header, *answers):
        self.header, self.answers = header, list(answers)

    def readline(self):
        return self.header

    def read(self, n):
        return self.answers.pop(0)


@pytest.mark.parametrize("answer, exc", [
    (bytearray(12), None),
    (type("B", (bytes,), {})(bytes(12)), None),
    (type("BA", (bytearray,), {})(bytes(12)), None),
    ("x" * 12, TypeError),
    (memoryview(bytes(12)), TypeError),
    (list(range(12)), TypeError),
    ("x" * 11, AssertionError),
    (None, TypeError),
])
def test_read_results(answer, exc):
    v = nubrel.VecF2()
    f = Reader(b"F2 1\n", answer)
    if exc is None:
        v.fromfile(f)
        assert list(v) == [(0, 0, 0.0)]
    else:
        e = raises_exact(exc, None, v.fromfile, f, tb_name="pallum.nubrel.VecF2.fromfile")
        if exc is TypeError and answer is not None:
            assert str(e) == f"a bytes-like object is required, not '{type(answer).__name__}'"
        assert v.get_size(False) == 0


def test_read_size_is_the_data_not_what_len_claims():
    class Liar(bytes):
        def __len__(self):
            return 3072

    v = nubrel.VecI2()
    raises_exact(AssertionError, "", v.fromfile, Reader(b"I2 256\n", Liar(bytes(12))))
    assert v.get_size(False) == 0


def test_two_vectors_in_one_file(tmp_path):
    a, b = nubrel.VecD3(), nubrel.VecI1()
    a.extend([(1, 2, 3, 0.25), (0, 0, 2**32 - 1, -2.0)])
    b.extend((i, i) for i in range(1000))
    path = tmp_path / "two.bin"
    with open(path, "wb") as f:
        a.tofile(f)
        b.tofile(f)
        f.write(b"tail")
    ra, rb = nubrel.VecD3(), nubrel.VecI1()
    with open(path, "rb") as f:
        ra.fromfile(f)
        rb.fromfile(f)
        assert f.read() == b"tail"
    assert list(ra) == list(a) and list(rb) == list(b)


def test_text_mode_files(tmp_path):
    v = nubrel.VecI2()
    v.extend([(5, 1, 1), (0, 2, 2)])
    path = tmp_path / "t.txt"
    with open(path, "w") as f:
        raises_exact(TypeError, None, v.tofile, f, tb_name="pallum.nubrel.VecI2.tofile")
    assert vec_fields(v).compact == 1 and path.read_bytes() == b""
    path.write_bytes(encode("VecI2", [(1, 2, 3)]))
    with open(path, "r") as f:
        raises_exact(AssertionError, "", v.fromfile, f)
    assert list(v) == [(0, 2, 2), (5, 1, 1)]


def test_file_object_without_methods():
    v = nubrel.VecI1()
    v.extend([(2, 1), (1, 1)])
    raises_exact(AttributeError, None, v.tofile, object(), tb_name="pallum.nubrel.VecI1.tofile")
    assert vec_fields(v).compact == 1
    raises_exact(AttributeError, None, v.fromfile, object(), tb_name="pallum.nubrel.VecI1.fromfile")
    class OnlyReadline:
        def readline(self):
            return b"I1 1\n"

    raises_exact(AttributeError, None, v.fromfile, OnlyReadline())
    assert list(v) == []  # emptied before the missing read was looked up
    raises_exact(TypeError, "tofile() takes exactly 1 positional argument (0 given)", v.tofile)
    raises_exact(TypeError, "fromfile() takes exactly 1 positional argument (2 given)", v.fromfile, 1, 2)


def test_overridden_get_size_and_clear():
    log = []

    class Sub(nubrel.VecI2):
        reported = None

        def get_size(self, compactify=True):
            log.append("get_size")
            n = nubrel.VecI2.get_size(self, compactify)
            return n if self.reported is None else self.reported

        def clear(self):
            log.append("clear")
            nubrel.VecI2.clear(self)

    v = Sub()
    v.extend((i, i, i) for i in range(300))
    v.reported = 10**6  # more than held: the header is cut to the records held
    f = io.BytesIO()
    v.tofile(f)
    assert f.getvalue() == encode("VecI2", [(i, i, i) for i in range(300)])
    v.reported = 2
    g = io.BytesIO()
    v.tofile(g)
    assert g.getvalue() == encode("VecI2", [(0, 0, 0), (1, 1, 1)])
    w = Sub()
    w.fromfile(io.BytesIO(g.getvalue()))
    assert log == ["get_size", "get_size", "clear"]
    assert nubrel.VecI2.get_size(w) == 2

    class Stubborn(nubrel.VecI2):
        def clear(self):
            raise KeyError("no")

    s = Stubborn()
    s.add_count(1, 1)
    raises_exact(KeyError, "'no'", s.fromfile, io.BytesIO(g.getvalue()))
    assert s.get_size(False) == 1


def test_writer_raises_when_records_vanish():
    v = nubrel.VecI1()
    v.extend((i, 1) for i in range(600))

    class Clearing(io.BytesIO):
        def write(self, b):
            n = super().write(b)
            if self.tell() > 2000:
                v.clear()
            return n

    f = Clearing()
    raises_exact(RuntimeError, "vector lost records while tofile was writing them", v.tofile, f,
                 tb_name="pallum.nubrel.VecI1.tofile")
    assert f.getvalue() == encode("VecI1", [(i, 1) for i in range(600)])[:len(b"I1 600\n") + 2048]


def test_writer_meets_growing_and_moving_records():
    v = nubrel.VecI1()
    v.extend((i, 1) for i in range(300))

    class Growing(io.BytesIO):
        def write(self, b):
            v.extend((7, 1) for _ in range(5000))  # moves the storage
            return super().write(b)

    f = Growing()
    v.tofile(f)
    data = f.getvalue()
    assert data.startswith(b"I1 300\n") and len(data) == len(b"I1 300\n") + 300 * 8


def test_reader_meets_a_vector_changed_by_read():
    v = nubrel.VecI1()
    body = encode("VecI1", [(i, 2) for i in range(600)]).split(b"\n", 1)[1]

    class Meddling(io.BytesIO):
        calls = 0

        def read(self, n=-1):
            self.calls += 1
            if self.calls == 1:
                v.extend((9, 9) for _ in range(5000))  # grows and moves the storage
            elif self.calls == 2:
                v.clear()
            return super().read(n)

    v.fromfile(Meddling(b"I1 600\n" + body))
    # each chunk is stored after the records held when it arrived
    assert v.get_size(False) == 344 and vec_fields(v).compact == 1
    assert list(v)[:3] == [(256, 2), (257, 2), (258, 2)]


OPTIMISED = textwrap.dedent("""
    import io, sys
    import numpy as np
    import pallum.nubrel as nubrel

    def outcome(fn, *args):
        try:
            fn(*args)
            return "ok"
        except Exception as e:
            return type(e).__name__

    assert sys.flags.optimize
    d1 = io.BytesIO()
    v = nubrel.VecD1()
    v.extend([(1, 0.5), (2, 1.5)])
    v.tofile(d1)
    w = nubrel.VecD2()
    print(outcome(w.fromfile, io.BytesIO(d1.getvalue())), list(w))
    print(outcome(w.fromfile, io.BytesIO(b"I2 3\\n" + bytes(16))), w.get_size(False))
    path = sys.argv[1]
    open(path, "wb").write(b"I2 1\\n" + b"abcdefghijkl")
    t = nubrel.VecI2()
    with open(path, "r") as f:
        print(outcome(t.fromfile, f), t.get_size(False))
    open(path, "wb").write(b"I2 1\\n" + b"abc")
    with open(path, "r") as f:
        print(outcome(t.fromfile, f), t.get_size(False))
    print(outcome(w.get_type_counts, 2), outcome(w.remap, -1, np.ones(3)))
""")


def test_assertion_modes(tmp_path):
    proc = subprocess.run([sys.executable, "-O", "-c", OPTIMISED, str(tmp_path / "f")], capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ok [(1, 0, 0.5), (2, 0, 1.5)]",
        "AssertionError 0",
        "TypeError 0",
        "AssertionError 0",
        "AssertionError AssertionError",
    ]
