"""The item vector file of the set vectors (tags V1, V2, V3): tofile and
fromfile against an independent encoding of the records with numpy."""
import io
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import Recorder, raises_exact, vec_fields
from sets_helpers import SETS, SET_IDS, encode, filled, model_items, random_keys, raw_records


@pytest.mark.parametrize("name, n", SETS, ids=SET_IDS)
def test_round_trip_matches_independent_encoding(name, n):
    rng = np.random.default_rng(n)
    keys = random_keys(rng, 900, n, id_range=15 if n > 1 else 600, high=True) + [(0,) * n, (2**32 - 1,) * n]
    v = filled(name, keys)
    f = io.BytesIO()
    assert v.tofile(f) is None
    assert f.getvalue() == encode(n, sorted(set(keys)))
    assert vec_fields(v).compact == 1
    f.write(b"tail")
    f.seek(0)
    w = filled(name, [(9,) * n])  # replaced by the file's records
    assert w.fromfile(f) is None
    assert raw_records(w) == sorted(set(keys)) and vec_fields(w).compact == 1
    assert list(w) == model_items(keys, n)
    assert f.read() == b"tail"  # nothing read past the records


def test_example_bytes():
    f = io.BytesIO()
    filled("VecV2", [(3, 4), (1, 2)]).tofile(f)
    assert f.getvalue() == b"V2 2\n" + bytes.fromhex("01000000 02000000 03000000 04000000")
    g = io.BytesIO()
    filled("VecV3", [(2, 2, 2), (1, 1, 1), (2, 2, 2)]).tofile(g)
    assert g.getvalue() == encode(3, [(1, 1, 1), (2, 2, 2)])


@pytest.mark.parametrize("count, writes", [(0, [5]), (256, [7, 2048]), (257, [7, 2048, 8]), (600, [7, 2048, 2048, 704])])
def test_chunks_of_256_records(count, writes):
    v = filled("VecV2", [(i, 0) for i in range(count)])
    f = Recorder()
    v.tofile(f)
    assert f.writes == writes
    f.seek(0)
    w = nubrel.VecV2()
    w.fromfile(f)
    assert f.reads == [2048] * (count // 256) + ([8 * (count % 256)] if count % 256 else [])
    assert raw_records(w) == [(i, 0) for i in range(count)]


def test_empty_file():
    f = Recorder()
    nubrel.VecV1().tofile(f)
    assert f.getvalue() == b"V1 0\n"
    f.write(b"rest")
    f.seek(0)
    v = nubrel.VecV1.__new__(nubrel.VecV1)  # compact flag 0 until clear()
    v.fromfile(f)
    assert v.get_size(False) == 0 and vec_fields(v).compact == 1 and f.reads == [] and f.read() == b"rest"


@pytest.mark.parametrize("header", [b" V2   1 x\n", b"V2\t1\r\n"])
def test_header_forms_accepted(header):
    v = nubrel.VecV2()
    v.fromfile(io.BytesIO(header + bytes.fromhex("05000000 06000000")))
    assert list(v) == [(5, 6)]


@pytest.mark.parametrize("data, exc, text", [
    (encode(1, [(1,)]), AssertionError, ""),
    (b"I2 1\n" + bytes(12), AssertionError, ""),
    (b"\n", IndexError, None),
    (b"V2\n", IndexError, None),
    (b"V2 x\n", ValueError, None),
    (b"V2 99999999999999999999\n", OverflowError, None),
])
def test_header_refused_before_the_vector_is_touched(data, exc, text):
    v = filled("VecV2", [(9, 9)])
    raises_exact(exc, text, v.fromfile, io.BytesIO(data), tb_name="pallum.nubrel.VecV2.fromfile")
    assert raw_records(v) == [(9, 9)]


def test_negative_count_empties_the_vector_and_raises():
    v = filled("VecV2", [(9, 9)])
    raises_exact(RuntimeError, "item vector file: record count -1 out of range", v.fromfile, io.BytesIO(b"V2 -1\n"))
    assert v.get_size(False) == 0 and vec_fields(v).compact == 1


def test_short_body_keeps_only_the_whole_chunks_read():
    # three records announced, 16 bytes following: the vector ends empty
    v = filled("VecV2", [(9, 9)])
    raises_exact(AssertionError, "", v.fromfile, io.BytesIO(b"V2 3\n" + bytes(range(16))))
    assert v.get_size(False) == 0 and vec_fields(v).compact == 1
    # 300 announced, one whole chunk and a short one: the whole chunk stays
    keys = [(i, i + 1) for i in range(300)]
    data = encode(2, keys)
    v.fromfile(io.BytesIO(data))
    raises_exact(AssertionError, "", v.fromfile, io.BytesIO(data[:-8]))
    assert raw_records(v) == keys[:256]
    # an announced count far beyond the data costs only what arrives
    raises_exact(AssertionError, "", v.fromfile, io.BytesIO(b"V2 100000000000\n" + bytes(16)))
    assert vec_fields(v).size == 0 and vec_fields(v).capacity < 10**6


@pytest.mark.parametrize("answer, exc", [(bytearray, None), (memoryview, TypeError), (str, TypeError)])
def test_read_results(answer, exc):
    class Reader(io.BytesIO):
        def read(self, n=-1):
            b = super().read(n)
            return answer(b) if answer is not str else b.decode("latin-1")

    v = nubrel.VecV1()
    f = Reader(encode(1, [(1,), (2**32 - 1,)]))
    if exc:
        raises_exact(exc, None, v.fromfile, f)
        assert v.get_size(False) == 0
    else:
        v.fromfile(f)
        assert list(v) == [1, -1]


def test_files_on_disk_and_text_mode(tmp_path):
    path = tmp_path / "v.bin"
    a, b = filled("VecV1", [(3,), (1,)]), filled("VecV3", [(1, 2, 3)])
    with open(path, "wb") as f:
        a.tofile(f)
        b.tofile(f)
    x, y = nubrel.VecV1(), nubrel.VecV3()
    with open(path, "rb") as f:
        x.fromfile(f)
        y.fromfile(f)
    assert list(x) == [1, 3] and list(y) == [(1, 2, 3)]
    with open(path, "r", encoding="latin-1") as f:  # str lines never equal the tag
        raises_exact(AssertionError, "", x.fromfile, f)
    assert list(x) == [1, 3]
    with open(path, "w") as f:
        raises_exact(TypeError, None, a.tofile, f, tb_name="pallum.nubrel.VecV1.tofile")


def test_overridden_get_size_and_clear():
    calls = []

    class Sub(nubrel.VecV2):
        size = None

        def get_size(self, compactify=True):
            calls.append("get_size")
            return nubrel.VecV2.get_size(self) if self.size is None else self.size

        def clear(self):
            calls.append("clear")

    s = Sub()
    s.extend([(2, 2), (1, 1)])
    f = io.BytesIO()
    s.tofile(f)
    s.size = 1  # fewer than held: the file holds that many
    g = io.BytesIO()
    s.tofile(g)
    assert g.getvalue() == encode(2, [(1, 1)])
    s.size = 50  # more than held: cut to the records held
    h = io.BytesIO()
    s.tofile(h)
    assert h.getvalue() == encode(2, [(1, 1), (2, 2)])
    f.seek(0)
    s.fromfile(f)  # clear() does nothing here: the records read go after those held
    assert raw_records(s) == [(1, 1), (2, 2), (1, 1), (2, 2)]
    assert calls == ["get_size"] * 3 + ["clear"]


OPTIMISED = textwrap.dedent("""
    import io, sys
    import pallum.nubrel as nubrel
    v = nubrel.VecV2()
    v.fromfile(io.BytesIO(b"V1 2\\n" + bytes(range(16))))  # tag not looked at
    print(list(v))
    try:
        v.fromfile(io.BytesIO(b"V1 3\\n" + bytes(12)))
    except AssertionError as e:
        print("AssertionError", v.get_size(False))
""")


def test_tag_check_follows_the_assertion_setting():
    proc = subprocess.run([sys.executable, "-O", "-c", OPTIMISED], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["[(50462976, 117835012), (185207048, 252579084)]", "AssertionError 0"]
