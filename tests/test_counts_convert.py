"""Conversion of count vectors to sparse vectors (to_sparse) and CSR
matrices (to_csr)."""
import io

import numpy as np
import pytest
import scipy.sparse

import pallum.nubrel as nubrel
from counts_helpers import NUMPY_TYPE, Native, encode, raises_exact, vec_fields

LETTERS = ["I", "F", "D"]


def random_pairs(rng, n, letter, rows=50, cols=40):
    r = rng.integers(0, rows, size=n)
    c = rng.integers(0, cols, size=n)
    v = rng.integers(-5, 20, size=n).astype(NUMPY_TYPE[letter])
    return r, c, v


@pytest.mark.parametrize("letter", LETTERS)
def test_to_sparse_matches_numpy(letter):
    rng = np.random.default_rng(1)
    ids = rng.integers(0, 2**32, size=2000, dtype=np.uint64) // 1000 * 1000
    vals = rng.integers(-5, 20, size=2000).astype(NUMPY_TYPE[letter])
    v = getattr(nubrel, f"Vec{letter}1")()
    v.extend(zip(ids.tolist(), vals.tolist()))
    s = v.to_sparse()
    assert type(s) is getattr(nubrel, f"SparseVector{letter}")
    uniq, inverse = np.unique(ids, return_inverse=True)
    sums = np.zeros(len(uniq), dtype=NUMPY_TYPE[letter])
    np.add.at(sums, inverse, vals)
    assert [i for i, _ in s] == uniq.tolist()
    assert np.array([x for _, x in s], dtype=NUMPY_TYPE[letter]).tobytes() == sums.tobytes()
    assert v.get_size(False) == len(uniq)  # left compact


@pytest.mark.parametrize("letter", LETTERS)
def test_to_sparse_empty_and_independent(letter):
    v = getattr(nubrel, f"Vec{letter}1")()
    assert len(v.to_sparse()) == 0
    v.add_count(2**31, 1)
    v.add_count(3, 0)
    a, b = v.to_sparse(), v.to_sparse()
    assert a is not b and list(a) == list(b) == [(3, 0), (2**31, 1)]
    v.add_count(3, 5)
    v.get_size()
    assert list(a) == [(3, 0), (2**31, 1)]


def test_to_sparse_copies_float_bits():
    bits = np.array([0x3DCCCCCD, 0x7F7FFFFF, 0x00000001, 0x80000000], dtype=np.uint32)
    vals = bits.view(np.float32)
    v = nubrel.VecF1()
    for i, x in enumerate(vals.tolist()):
        v.add_count(i, x)
    got = np.array([x for _, x in v.to_sparse()], dtype=np.float32)
    assert got.view(np.uint32).tolist() == bits.tolist()


def test_to_sparse_keeps_stored_order_of_a_vector_marked_compact():
    v = nubrel.VecD1()
    v.fromfile(io.BytesIO(encode("VecD1", [(3, 1.0), (1, 2.0)])))
    vec_fields(v).compact = 1  # marked compact over unsorted records: the flag is trusted
    assert list(v.to_sparse()) == [(3, 1.0), (1, 2.0)]


@pytest.mark.parametrize("letter", LETTERS)
def test_to_csr_matches_scipy(letter):
    rng = np.random.default_rng(2)
    r, c, vals = random_pairs(rng, 5000, letter)
    v = getattr(nubrel, f"Vec{letter}2")()
    v.extend(zip(r.tolist(), c.tolist(), vals.tolist()))
    m = v.to_csr()
    assert type(m) is getattr(nubrel, f"CSRMatrix{letter}")
    data, indices, indptr = m.to_scipy()
    expected = scipy.sparse.coo_matrix((vals, (r, c)), shape=(r.max() + 1, c.max() + 1)).tocsr()
    expected.sum_duplicates()
    expected.sort_indices()
    assert indptr.tolist() == expected.indptr.tolist()
    assert indices.tolist() == expected.indices.tolist()
    assert data.tobytes() == expected.data.astype(NUMPY_TYPE[letter]).tobytes()


def test_to_csr_shapes_and_zero_sums():
    assert nubrel.VecI2().to_csr().to_scipy()[2].tolist() == [0]
    v = nubrel.VecI2()
    v.extend([(5, 3, 1), (5, 1, 2), (5, 1, -2)])
    data, indices, indptr = v.to_csr().to_scipy()
    assert indptr.tolist() == [0, 0, 0, 0, 0, 0, 2]
    assert indices.tolist() == [1, 3] and data.tolist() == [0, 1]
    m = v.to_csr()
    v.add_count(0, 0, 9)
    assert m.to_scipy()[2].tolist() == [0, 0, 0, 0, 0, 0, 2]


def test_to_csr_refuses_out_of_order_records(capfd):
    v = nubrel.VecI2()
    v.fromfile(io.BytesIO(encode("VecI2", [(3, 1, 1), (0, 0, 1)])))
    vec_fields(v).compact = 1  # marked compact over unsorted records: the flag is trusted
    raises_exact(ValueError, "count vector records are not in strictly ascending order", v.to_csr,
                 tb_name="pallum.nubrel.VecI2.to_csr")
    assert "num_rows[=1] < addr[0][0]=3" in capfd.readouterr().err
    assert v.get_size(False) == 2


@pytest.mark.parametrize("first_id", [2**31 - 2, 2**32 - 1])
def test_to_csr_refuses_row_counts_beyond_the_offsets(first_id):
    v = nubrel.VecD2()
    v.add_count(first_id, 1)
    raises_exact(MemoryError, None, v.to_csr, tb_name="pallum.nubrel.VecD2.to_csr")
    assert list(v) == [(first_id - 2**32 if first_id >= 2**31 else first_id, 1, 1.0)]


class Overrides(nubrel.VecD2):
    def __init__(self, result):
        self.result = result

    def to_csr(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def test_native_to_csr_honours_overrides():
    nat = Native("VecD2")
    m = nubrel.CSRMatrixD()
    assert nat.convert(Overrides(m)) is m
    assert nat.convert(Overrides(None)) is None
    e = raises_exact(TypeError, "Cannot convert int to pallum.nubrel.CSRMatrixD", nat.convert, Overrides(7))
    assert e.__traceback__ is not None
    raises_exact(KeyError, "'x'", nat.convert, Overrides(KeyError("x")))
    plain = Overrides(7)
    plain.add_count(1, 2, 3.0)
    assert nat.convert(plain, skip=1).to_scipy()[0].tolist() == [3.0]
    assert nubrel.VecD2.to_csr(plain).to_scipy()[0].tolist() == [3.0]


def test_native_to_sparse_honours_overrides():
    class Sub(nubrel.VecF1):
        def to_sparse(self):
            return "x"

    nat = Native("VecF1")
    raises_exact(TypeError, "Cannot convert str to pallum.nubrel.SparseVectorF", nat.convert, Sub(),
                 tb_name="pallum.nubrel.VecF1.to_sparse")
    v = nubrel.VecF1()
    v.add_count(4, 0.5)
    assert list(nat.convert(v)) == [(4, 0.5)]
