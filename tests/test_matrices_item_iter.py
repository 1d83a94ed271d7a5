"""CSR item iterators: one (row, column, value) triple per stored entry."""
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel
from matrix_helpers import MEMBERS, SMALL_ROWS, make, matrix_class, raises_exact


@pytest.fixture(params=sorted(MEMBERS))
def code(request):
    return request.param


def iter_class(code):
    return getattr(nubrel, "CSRMatrix%s_item_iter" % code)


def test_small_example():
    it = make("F", SMALL_ROWS).item_iter()
    assert type(it) is nubrel.CSRMatrixF_item_iter
    assert iter(it) is it
    assert list(it) == [(0, 1, 0.5), (2, 0, 2.0), (2, 7, 1.0)]
    for _ in range(2):
        with pytest.raises(StopIteration) as info:
            next(it)
        assert traceback.extract_tb(info.value.__traceback__)[-1].name == \
            "pallum.nubrel.CSRMatrixF_item_iter.__next__"
    with pytest.raises(StopIteration):
        it.__next__()


def test_value_types(code):
    triples = list(make(code, [{3: 2}, {1: 5}]).item_iter())
    assert triples == [(0, 3, 2), (1, 1, 5)]
    assert all(type(v) is (int if code == "I" else float) for _, _, v in triples)


@pytest.mark.parametrize("rows", [[{}, {}, {}], []])
def test_nothing_to_yield(code, rows):
    m = make(code, rows)
    assert list(iter_class(code)(m)) == []
    assert list(iter_class(code)(matrix_class(code)())) == []


def test_uninitialised_iterator(code):
    it = iter_class(code).__new__(iter_class(code))
    assert list(it) == []


def test_large_ids_positive(code):
    assert list(make(code, [{2 ** 32 - 1: 1}]).item_iter()) == [(0, 2 ** 32 - 1, 1)]


def test_constructor_errors(code):
    cls = iter_class(code)
    entry = "pallum.nubrel.CSRMatrix%s_item_iter.__init__" % code
    for bad, name in [(None, "NoneType"), ([], "list")]:
        raises_exact(TypeError, "Cannot convert %s to pallum.nubrel.CSRMatrix%s" % (name, code), cls, bad,
                     entry=entry)
    other = "D" if code != "D" else "I"
    raises_exact(TypeError, "Cannot convert pallum.nubrel.CSRMatrix%s to pallum.nubrel.CSRMatrix%s" % (other, code),
                 cls, matrix_class(other)())
    raises_exact(TypeError, "__init__() takes exactly 1 positional argument (0 given)", cls)
    raises_exact(TypeError, "__init__() takes exactly 1 positional argument (2 given)", cls, 1, 2)
    m = matrix_class(code)()
    assert list(cls(mat=m)) == []


def test_reinit_restarts_and_failed_init_keeps_state():
    m = make("I", [{0: 1, 1: 2}])
    it = nubrel.CSRMatrixI_item_iter(m)
    assert next(it) == (0, 0, 1)
    with pytest.raises(TypeError):
        it.__init__(None)
    assert next(it) == (0, 1, 2)
    it.__init__(m)
    assert list(it) == [(0, 0, 1), (0, 1, 2)]


def test_sees_in_place_scaling_midway():
    m = make("D", [{0: 1.0}, {0: 1.0}, {0: 1.0}])
    it = m.item_iter()
    assert next(it) == (0, 0, 1.0)
    m.scale_rows(np.array([3.0, 3.0, 3.0]))
    assert list(it) == [(1, 0, 3.0), (2, 0, 3.0)]


def test_keeps_matrix_alive():
    it = make("D", [{4: 2.0}]).item_iter()
    import gc
    gc.collect()
    assert list(it) == [(0, 4, 2.0)]


def test_subclassable(code):
    class Mine(iter_class(code)):
        pass

    assert list(Mine(make(code, [{1: 1}]))) == [(0, 1, 1)]
