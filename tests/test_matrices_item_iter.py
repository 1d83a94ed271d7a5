"""CSR item iterators: one (row, column, value) triple per stored entry."""
import gc
import itertools
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import collections_run
from matrix_helpers import MEMBERS, SMALL_ROWS, lend, make, matrix_class, raises_exact, vector_class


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


# --- Python code run by an allocation inside __next__ --------------------------

def test_stepped_from_a_collection_inside_next(code):
    rows = [{0: 1, 1: 2}, {0: 3}, {}, {5: 4, 6: 5}]
    m = make(code, rows)
    entries = [(r, c, v) for r, row in enumerate(rows) for c, v in sorted(row.items())]
    it = m.item_iter()
    got = []

    def step():
        got.extend(itertools.islice(it, 1))

    with collections_run(step):
        for _ in range(len(entries) + 2):  # bounded: a broken walk runs on past the end
            got.extend(itertools.islice(it, 1))
    assert sorted(got) == entries


def test_initialised_afresh_from_a_collection_inside_next(code):
    old = make(code, [{c: c + 1 for c in range(40)}])
    new_entries = [(0, 7, 1), (1, 3, 2)]
    new = make(code, [{7: 1}, {3: 2}])
    it = iter_class(code)(old)
    del old  # the iterator holds the only reference: reinitialising frees it
    switched = []

    def switch():
        if not switched:
            switched.append(True)
            it.__init__(new)

    before = []
    with collections_run(switch):
        while not switched:
            before.append(next(it))
    # Each entry came from the old matrix, also the one read as it switched.
    assert before == [(0, c, c + 1) for c in range(len(before))]
    assert list(it) == new_entries


def test_reinit_installs_new_state_before_letting_go_of_old(code):
    # Letting go of the old matrix runs its lender's finaliser, which steps
    # the iterator: it must already walk the new matrix.
    m = make(code, [{0: 1}])
    stepped = []

    class Lender:
        def __del__(self):
            stepped.extend(itertools.islice(it, 1))

    lend(m, Lender())
    it = iter_class(code)(m)
    del m
    it.__init__(make(code, [{4: 2}, {5: 3}]))
    assert stepped == [(0, 4, 2)]
    assert list(it) == [(1, 5, 3)]


def test_record_replaced_while_iterating_stays_readable(code):
    m = make(code, [{0: 1, 1: 2}, {2: 3}])
    it = m.item_iter()
    assert next(it) == (0, 0, 1)
    for k in range(5):
        m.fromVectors([vector_class(code)([(k, k)])])
    assert list(it) == [(0, 1, 2), (1, 2, 3)]
    assert list(m.item_iter()) == [(0, 4, 4)]
