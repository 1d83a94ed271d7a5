"""The shared binding layer as every method sees it: argument counts, the
conversions of ids, ints and floats with their messages, and the traceback
entry named after the method."""
import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import check_raises, last_tb_name


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FloatLike:
    def __float__(self):
        return 2.5


@pytest.fixture
def matrix():
    return nubrel.CSRMatrixI([nubrel.SparseVectorI([(0, 7), (3, 9)])])


@pytest.mark.parametrize("method, args, exc, text", [
    ("add_count", (), TypeError, "add_count() takes at least 2 positional arguments (0 given)"),
    ("add_count", (1, 2, 3, 4), TypeError, "add_count() takes at most 3 positional arguments (4 given)"),
    ("add_count", (IntLike(1.5), 0), TypeError, "__int__ returned non-int (type float)"),
    ("add_count", (0, 0, IntLike("x")), TypeError, "__int__ returned non-int (type str)"),
    ("add_count", (object(), 0), TypeError, "an integer is required"),
    ("add_count", (0, 0, 2 ** 31), OverflowError, "value too large to convert to int"),
    ("add_count", (0, 0, -2 ** 31 - 1), OverflowError, "value too large to convert to int"),
])
def test_count_vector_argument_messages(method, args, exc, text):
    v = nubrel.VecI2()
    e = check_raises(exc, text, getattr(v, method), *args)
    assert last_tb_name(e) == "pallum.nubrel.VecI2." + method
    assert v.get_size(False) == 0


@pytest.mark.parametrize("args, exc, text", [
    ((-1, 0), OverflowError, "can't convert negative value to coordinate_t"),
    ((0, 2 ** 32), OverflowError, "value too large to convert to coordinate_t"),
    ((2 ** 64, 0), OverflowError, "value too large to convert to coordinate_t"),
    ((0, 2 ** 80), OverflowError, "value too large to convert to coordinate_t"),
    ((IntLike(2 ** 40), 0), OverflowError, "value too large to convert to coordinate_t"),
    (("0", 0), TypeError, "an integer is required"),
    ((0,), TypeError, "get_count() takes exactly 2 positional arguments (1 given)"),
])
def test_matrix_id_conversion_messages(matrix, args, exc, text):
    e = check_raises(exc, text, matrix.get_count, *args)
    assert last_tb_name(e) == "pallum.nubrel.CSRMatrixI.get_count"


@pytest.mark.parametrize("k, k2, expected", [
    (0.9, 3.99, 9),            # floats truncate toward zero
    (IntLike(0), IntLike(0), 7),
    (True, False, 0),
])
def test_ids_convert_through_their_integer_conversion(matrix, k, k2, expected):
    assert matrix.get_count(k, k2) == expected


def test_counts_convert_through_their_float_and_integer_conversions():
    v = nubrel.VecD2()
    v.add_count(IntLike(3), 2.9, FloatLike())
    v.add_count(k1=1, k0=0, item=4)
    assert list(v.item_iter()) == [(0, 1, 4.0), (3, 2, 2.5)]


@pytest.mark.parametrize("array, text", [
    (np.zeros(3, dtype=">f8"), "Buffer dtype mismatch, expected 'double' but got big-endian 'double'"),
    (np.zeros(3, dtype=np.float32), "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (np.zeros(3, dtype=np.int64), "Buffer dtype mismatch, expected 'double' but got 'long'"),
    (np.zeros(3, dtype=[("a", "<f8")]), "Buffer dtype mismatch, expected 'double' but got a struct"),
    (np.zeros((2, 2)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
])
def test_buffer_element_type_and_dimension_messages(array, text):
    v = nubrel.SparseVectorD([(0, 1.0)])
    check_raises(ValueError, text, v.dotFull, array)


def test_buffers_with_little_endian_prefix_and_strides_are_taken():
    v = nubrel.SparseVectorD([(0, 1.0), (2, 2.0)])
    assert v.dotFull(np.arange(6, dtype="<f8")[::2]) == 0.0 * 1.0 + 4.0 * 2.0
