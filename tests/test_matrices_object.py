"""CSR matrix object: construction, fromVectors and its override dispatch,
row views, length, size, printing, item_iter, record lifetime and garbage
collection."""
import ctypes
import gc
import sys
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import check_refcounts, collections_run, native_heap_bytes, native_slot
from matrix_helpers import (MEMBERS, SMALL_ROWS, MatrixFields, lend, make, matrix_class, raises_exact, rows_of,
                            vector_class)


@pytest.fixture(params=sorted(MEMBERS))
def code(request):
    return request.param


@pytest.fixture
def small(code):
    """The member's matrix with rows {1: 0.5 or 1}, {}, {0: 2, 7: 1}."""
    rows = [{c: (int(v * 2) if code == "I" else v) for c, v in r.items()} for r in SMALL_ROWS]
    return make(code, rows), rows


def test_empty_matrix(code):
    m = matrix_class(code)()
    assert len(m) == 0
    assert m.get_size() == 0
    assert m.item_iter() == ()
    assert list(m) == []
    raises_exact(IndexError, "", lambda: m[0], entry="pallum.nubrel.CSRMatrix%s.__getitem__" % code)


@pytest.mark.parametrize("vecs", [[], ()])
def test_empty_vecs(code, vecs):
    for m in (matrix_class(code)(vecs), matrix_class(code)(vecs=vecs)):
        assert len(m) == 0 and m.get_size() == 0 and list(m) == []


def test_rows_and_views(code, small):
    m, rows = small
    assert len(m) == 3 and m.get_size() == 3
    assert rows_of(m) == rows
    assert m.to_scipy()[2].tolist() == [0, 1, 1, 3]
    view = m[0]
    assert type(view) is vector_class(code)
    # Empty rows of every matrix of a member are one shared vector.
    other = matrix_class(code)([vector_class(code)([])])
    assert m[1] is other[0] is list(m)[1]
    assert len(m[1]) == 0


def test_row_view_keeps_matrix_alive(code, small):
    m, rows = small
    v = m[2]
    del m
    gc.collect()
    assert dict(list(v)) == rows[2]


def test_row_view_sees_scaling():
    m = make("D", [{1: 0.5, 4: 2.0}, {}, {0: 3.0}])
    v = m[0]
    m.scale_rows([2.0, 1.0, 1.0])
    assert list(v) == [(1, 1.0), (4, 4.0)]


def test_one_shot_iterator(code):
    vec = vector_class(code)
    m = matrix_class(code)(iter([vec([(2, 1)])]))
    assert rows_of(m) == [{2: 1}]


@pytest.mark.parametrize("bad, name", [(None, "NoneType"), (1.5, "float"), ("x", "str")])
def test_wrong_row_type(code, bad, name):
    cls = matrix_class(code)
    text = "Cannot convert %s to pallum.nubrel.SparseVector%s" % (name, code)
    e = raises_exact(TypeError, text, cls, [vector_class(code)([(0, 1)]), bad])
    assert "pallum.nubrel.CSRMatrix%s.fromVectors" % code in [f.name for f in traceback.extract_tb(e.__traceback__)]
    m = make(code, [{5: 1}])
    raises_exact(TypeError, text, m.fromVectors, [bad], entry="pallum.nubrel.CSRMatrix%s.fromVectors" % code)
    assert rows_of(m) == [{5: 1}]  # nothing installed


@pytest.mark.parametrize("flag", [0, 1])
def test_native_from_vectors_failure_names_the_method(code, flag):
    # Slot 9 called natively, with dispatch on and off alike, fails with the
    # method's traceback entry, as the Python method does.
    table = native_slot(matrix_class(code), 9, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    m = make(code, [{5: 1}])
    raises_exact(TypeError, "Cannot convert NoneType to pallum.nubrel.SparseVector%s" % code, table, m, [None], flag,
                 entry="pallum.nubrel.CSRMatrix%s.fromVectors" % code)
    assert rows_of(m) == [{5: 1}]


def test_other_member_vector_refused():
    raises_exact(TypeError, "Cannot convert pallum.nubrel.SparseVectorF to pallum.nubrel.SparseVectorD",
                 nubrel.CSRMatrixD, [nubrel.SparseVectorF([(0, 1.0)])])


def test_not_iterable_and_failing_iteration():
    raises_exact(TypeError, "'int' object is not iterable", nubrel.CSRMatrixD, 5)

    def rows():
        yield nubrel.SparseVectorD([(0, 1.0)])
        raise KeyError("stop")

    m = make("D", [{3: 1.0}])
    with pytest.raises(KeyError):
        m.fromVectors(rows())
    assert rows_of(m) == [{3: 1.0}]


def test_from_vectors_returns_self_and_resets_maxcol():
    m = make("D", [{2: 1.0}])
    assert m.get_maxcol() == 2
    assert m.fromVectors([nubrel.SparseVectorD([(5, 1.0)])]) is m
    assert len(m) == 1 and m.get_maxcol() == 5


def test_too_many_entries_refused():
    # 2049 rows of 2^20 entries exceed 2^31 - 1 entries; the rows share one
    # vector, so nothing large is ever allocated.
    v = nubrel.SparseVectorI()
    v.from_dense(np.ones(1 << 20, dtype=np.int32))
    m = make("I", [{1: 7}])
    with pytest.raises(OverflowError):
        m.fromVectors([v] * 2049)
    assert rows_of(m) == [{1: 7}]


def test_constructor_argument_errors(code):
    cls = matrix_class(code)
    raises_exact(TypeError, "__new__() takes at most 1 positional argument (2 given)", cls, 1, 2,
                 entry="pallum.nubrel.CSRMatrix%s.__new__" % code)
    raises_exact(TypeError, "__new__() got an unexpected keyword argument 'other'", cls, other=1)
    raises_exact(TypeError, "fromVectors() takes exactly 1 positional argument (0 given)", cls().fromVectors)


def test_types_registered(code):
    cls = matrix_class(code)
    assert cls.__module__ == "pallum.nubrel"
    assert cls.__qualname__ == "CSRMatrix" + code
    assert cls.__doc__ is None
    assert "__pallum_methods__" in cls.__dict__
    it = getattr(nubrel, "CSRMatrix%s_item_iter" % code)
    assert "__pallum_methods__" not in it.__dict__


# --- row lookup ---------------------------------------------------------------

def test_index_errors(code, small):
    m, _ = small
    entry = "pallum.nubrel.CSRMatrix%s.__getitem__" % code
    for k in (-1, 3, 2 ** 70, -(2 ** 70)):
        raises_exact(IndexError, "", lambda: m[k], entry=entry)
    with pytest.raises(TypeError) as info:
        m[1.0]
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == entry
    with pytest.raises(TypeError):
        m["a"]
    assert list(m[np.int64(2)]) == list(m[2])
    assert list(m[True]) == list(m[1])


class ShiftyIndex:
    """Compares as position 0 but converts to another position, optionally
    replacing the matrix's record first."""

    def __init__(self, pos, action=None):
        self.pos, self.action = pos, action

    def __ge__(self, other):
        return True

    def __lt__(self, other):
        return True

    def __index__(self):
        if self.action:
            self.action()
        return self.pos


def test_converted_index_is_checked_again():
    m = make("D", [{1: 1.0}, {2: 2.0}])
    raises_exact(IndexError, "", lambda: m[ShiftyIndex(5)])
    raises_exact(IndexError, "", lambda: m[ShiftyIndex(-3)])
    assert list(m[ShiftyIndex(1)]) == [(2, 2.0)]
    # The record shrinks while the index converts: the row read is checked
    # against the record installed by then.
    shrink = ShiftyIndex(1, lambda: m.fromVectors([nubrel.SparseVectorD([(9, 9.0)])]))
    raises_exact(IndexError, "", lambda: m[shrink])
    assert list(m[0]) == [(9, 9.0)]


# --- record lifetime ----------------------------------------------------------

def test_replaced_record_outlives_views_and_iterators(code):
    vec = vector_class(code)
    m = make(code, [{1: 5, 3: 6}, {0: 7}])
    view = m[0]
    it = m.item_iter()
    for _ in range(3):  # several replacements pile up until the matrix dies
        m.fromVectors([vec([(8, 1)])])
    assert list(view) == [(1, 5), (3, 6)]
    assert [tuple(x) for x in it] == [(0, 1, 5), (0, 3, 6), (1, 0, 7)]
    assert rows_of(m) == [{8: 1}]
    del m
    gc.collect()
    assert list(view) == [(1, 5), (3, 6)]


def test_refilled_matrix_memory_stays_flat(code):
    vecs = [vector_class(code)([(c, 1) for c in range(0, 4000, 2)]) for _ in range(10)]
    m = matrix_class(code)(vecs)
    view, it = m[0], m.item_iter()  # pin the first record only
    m.fromVectors(vecs)
    before = native_heap_bytes()
    if before is None:
        pytest.skip("no way to read the C heap's size")
    for _ in range(300):  # each record holds about 160 kB
        m.fromVectors(vecs)
    assert native_heap_bytes() - before < 4 * 2 ** 20
    assert list(view) == [(c, 1) for c in range(0, 4000, 2)] and next(it) == (0, 0, 1)


@pytest.mark.parametrize("pins", [(), ("view",), ("iterator",), ("view", "iterator")])
def test_replaced_record_released_when_its_last_pin_goes(code, pins):
    # A lent record's lender shows when the record is released.
    m = make(code, [{0: 1, 3: 4}])
    lender = bytearray(b"lender")
    base = sys.getrefcount(lender)
    lend(m, lender)
    held = {"view": m[0], "iterator": m.item_iter()}
    next(held["iterator"])
    for name in set(held) - set(pins):
        del held[name]
    gc.collect()
    m.fromVectors([vector_class(code)([(5, 2)])])
    for name in pins:
        assert sys.getrefcount(lender) == base + 1
        if name == "view":
            assert list(held[name]) == [(0, 1), (3, 4)]
        else:
            assert list(held[name]) == [(0, 3, 4)]
        del held[name]
    assert sys.getrefcount(lender) == base  # released exactly once, the matrix alive
    assert rows_of(m) == [{5: 2}]


def test_row_view_made_while_a_collection_refills_the_matrix(code):
    # Making a row view allocates, which may run a collection whose callback
    # refills the matrix: the view shows the row it was asked for, from the
    # record it was read from.
    vec = vector_class(code)
    m = make(code, [{1: 1, 2: 2}])
    refills = []

    def refill():
        refills.append(len(refills) + 10)
        m.fromVectors([vec([(1, refills[-1]), (2, refills[-1])])])

    with collections_run(refill):
        views = [m[0] for _ in range(20)]
    assert refills
    # A view made before the first collection shows the first record.
    records = [[(1, 1), (2, 2)]] + [[(1, r), (2, r)] for r in refills]
    for v in views:
        assert list(v) in records
    del views
    assert rows_of(m) == [{1: refills[-1], 2: refills[-1]}]


def test_rows_iterated_while_the_matrix_is_refilled(code):
    vec = vector_class(code)
    m = make(code, [{0: 1}, {0: 2}, {0: 3}])
    seen = []
    for k, row in enumerate(m):
        seen.append(list(row))
        m.fromVectors([vec([(0, 10 * k + r)]) for r in range(3)])
    assert seen == [[(0, 1)], [(0, 1)], [(0, 12)]]


def test_retired_borrowed_record_in_a_garbage_cycle(code):
    # A cycle through the matrix, a view of a replaced borrowed record and
    # an iterator over it: the collector gives every lender back once.
    class Cyclic(matrix_class(code)):
        pass

    m = Cyclic([vector_class(code)([(1, 2)])])
    lender = bytearray(b"lender")
    base = sys.getrefcount(lender)
    lend(m, lender)
    m.view, m.it = m[0], m.item_iter()
    m.fromVectors([vector_class(code)([(3, 4)])])
    m.me = m
    del m
    gc.collect()
    assert sys.getrefcount(lender) == base


def test_garbage_collected_cycle(code):
    freed = []

    class Holder(matrix_class(code)):
        def __del__(self):
            freed.append(True)

    m = Holder([vector_class(code)([(1, 2)])])
    m.me = m
    m.view = m[0]
    del m
    gc.collect()
    assert freed == [True]


def test_instance_layout(code):
    m = make(code, [{0: 1}])
    assert ctypes.sizeof(MatrixFields) == matrix_class(code).__basicsize__
    fields = MatrixFields.from_address(id(m))
    assert fields.owner == id(None) and fields.cached_maxcol == -1 and fields.readonly == 0
    m.get_maxcol()
    assert fields.cached_maxcol == 0


def test_replacing_borrowed_record_keeps_lender_until_death(code):
    m = make(code, [{0: 1, 3: 4}])
    lender = bytearray(b"lender")
    base = sys.getrefcount(lender)
    fields = lend(m, lender)
    view = m[0]
    m.fromVectors([vector_class(code)([(5, 2)])])
    # The new record is the matrix's own; the old one and its lender stay.
    assert fields.owner == id(None)
    assert sys.getrefcount(lender) == base + 1
    assert list(view) == [(0, 1), (3, 4)]
    m.scale_rows([3])
    assert rows_of(m) == [{5: 6}]
    del m, fields
    assert sys.getrefcount(lender) == base + 1  # the view keeps the matrix
    del view
    gc.collect()
    assert sys.getrefcount(lender) == base


def test_clearing_borrowed_matrix_gives_up_record_first():
    class Cyclic(nubrel.CSRMatrixD):
        pass

    m = Cyclic([nubrel.SparseVectorD([(1, 2.0)])])
    lender = bytearray(b"lender")
    base = sys.getrefcount(lender)
    lend(m, lender)
    it = m.item_iter()
    m.me = m
    m.it = it
    del m, it
    gc.collect()
    assert sys.getrefcount(lender) == base


def test_readonly_arrays_refuse_in_place_writes(code):
    # The binary-file reader marks matrices over read-only memory; here the
    # flag is set directly in the instance layout.
    m = make(code, [{0: 1, 2: 3}])
    MatrixFields.from_address(id(m)).readonly = 1
    factors = np.ones(3, dtype=MEMBERS[code])
    text = "the matrix's arrays are read-only"
    raises_exact(ValueError, text, m.scale_rows, [2], entry="pallum.nubrel.CSRMatrix%s.scale_rows" % code)
    raises_exact(ValueError, text, m.scale_rows, factors)
    raises_exact(ValueError, text, m.scale_columns, factors, entry="pallum.nubrel.CSRMatrix%s.scale_columns" % code)

    def ishift():
        nonlocal m
        m <<= 1
    raises_exact(ValueError, text, ishift, entry="pallum.nubrel.CSRMatrix%s.__ilshift__" % code)
    assert rows_of(m) == [{0: 1, 2: 3}]
    # Copies are ordinary matrices again.
    shifted = m << 1
    shifted <<= 1
    assert rows_of(shifted) == [{2: 1, 4: 3}]
    # Installing a record of its own makes the matrix writable again.
    m.fromVectors([vector_class(code)([(0, 1)])])
    m.scale_rows([2])
    assert rows_of(m) == [{0: 2}]


# --- printing -----------------------------------------------------------------

@pytest.mark.parametrize("code, rows, text", [
    ("I", [{0: 23, 1: 36, 2: 23}, {0: 32}], "2 rows.\n0: [0,2]| 0:23 1:36 2:23\n1: [3,3]| 0:32\n"),
    ("F", SMALL_ROWS, "3 rows.\n0: [0,0]| 1:0.500000\n1: [1,0]|\n2: [1,2]| 0:2.000000 7:1.000000\n"),
    ("D", [{2 ** 31 + 1: 1.5}], "1 rows.\n0: [0,0]| -2147483647:1.500000\n"),
    ("D", [], "0 rows.\n"),
])
def test_print_csr(capfd, code, rows, text):
    capfd.readouterr()
    assert make(code, rows).print_csr() is None
    assert capfd.readouterr().out == text


# --- override dispatch of fromVectors -----------------------------------------

def test_from_vectors_override_taken(code):
    cls = matrix_class(code)
    calls = []

    class Sub(cls):
        def fromVectors(self, vecs):
            calls.append(vecs)
            return cls.fromVectors(self, vecs[::-1])

    vecs = [vector_class(code)([(0, 1)]), vector_class(code)([(3, 2)])]
    m = Sub(vecs)
    assert calls == [vecs]
    assert rows_of(m) == [{3: 2}, {0: 1}]
    assert type(m) is Sub


@pytest.mark.parametrize("result", [None, "self"])
def test_from_vectors_override_result_accepted(result):
    class Sub(nubrel.CSRMatrixD):
        def fromVectors(self, vecs):
            return self if result == "self" else None

    m = Sub([nubrel.SparseVectorD([(0, 1.0)])])
    assert len(m) == 0  # the override did not build rows


@pytest.mark.parametrize("result, name", [(3, "int"), (nubrel.SparseVectorD([]), "pallum.nubrel.SparseVectorD")])
def test_from_vectors_override_bad_result(code, result, name):
    class Sub(matrix_class(code)):
        def fromVectors(self, vecs):
            return result

    e = raises_exact(TypeError, "Cannot convert %s to pallum.nubrel.CSRMatrix%s" % (name, code), Sub, [])
    names = [f.name for f in traceback.extract_tb(e.__traceback__)]
    assert "pallum.nubrel.CSRMatrix%s.fromVectors" % code in names


def test_from_vectors_override_raises():
    class Sub(nubrel.CSRMatrixD):
        def fromVectors(self, vecs):
            raise KeyError("no")

    with pytest.raises(KeyError):
        Sub([])
    assert len(Sub()) == 0  # vecs None: no call


def test_from_vectors_override_ignored_with_empty_slots():
    class Slotted(nubrel.CSRMatrixD):
        __slots__ = ()

        def fromVectors(self, vecs):
            raise AssertionError("not called natively")

    m = Slotted([nubrel.SparseVectorD([(4, 1.0)])])
    assert rows_of(m) == [{4: 1.0}]
    with pytest.raises(AssertionError):
        m.fromVectors([])  # calls from Python use it


def test_from_vectors_bound_to_base_method_is_not_override():
    class Same(nubrel.CSRMatrixD):
        fromVectors = nubrel.CSRMatrixD.fromVectors

    m = Same([nubrel.SparseVectorD([(4, 1.0)])])
    assert rows_of(m) == [{4: 1.0}]


def test_subclass_instance_attribute_override():
    class Sub(nubrel.CSRMatrixD):
        pass

    m = Sub()
    m.fromVectors = lambda vecs: None
    assert m.fromVectors([]) is None


# --- reference counts on the main and error paths ----------------------------------

@pytest.mark.parametrize("fn", [
    lambda c, v, rows: c(rows),
    lambda c, v, rows: c(iter(rows)),
    lambda c, v, rows: c(rows + [None]),
    lambda c, v, rows: c(rows + [1.5]),
    lambda c, v, rows: c(rows).fromVectors(rows),
    lambda c, v, rows: c(rows).fromVectors(5),
    lambda c, v, rows: [list(r) for r in c(rows)],
    lambda c, v, rows: c(rows)[len(rows)],
    lambda c, v, rows: c(rows)["x"],
    lambda c, v, rows: list(c(rows).item_iter()),
    lambda c, v, rows: list(c().item_iter()),
    lambda c, v, rows: getattr(nubrel, c.__name__ + "_item_iter").__new__(getattr(nubrel, c.__name__ + "_item_iter")),
    lambda c, v, rows: getattr(nubrel, c.__name__ + "_item_iter")(None),
    lambda c, v, rows: getattr(nubrel, c.__name__ + "_item_iter")(c(rows)).__init__(c()),
    lambda c, v, rows: (c(rows).get_count(0, 1), c(rows).get_count(k2=5, k=1), c(rows).get_count(-1, 0)),
    lambda c, v, rows: (c(rows).left_marginals(), c(rows).right_marginals(), c(rows).right_squared_marginals()),
    lambda c, v, rows: c(rows).scale_rows([2, 3]),
    lambda c, v, rows: c(rows).scale_rows([2]),
    lambda c, v, rows: c(rows).scale_rows(["x", 3]),
    lambda c, v, rows: c(rows).scale_columns(np.ones(9, dtype=MEMBERS[c.__name__[-1]])),
    lambda c, v, rows: c(rows).scale_columns(np.ones(2, dtype=MEMBERS[c.__name__[-1]])),
    lambda c, v, rows: c(rows).scale_columns([1.0]),
    lambda c, v, rows: c(rows).to_scipy(),
    lambda c, v, rows: [getattr(c(rows), name)() for name in
                        ("transform_mi", "transform_mi_discount", "transform_ll", "transform_l1")],
    lambda c, v, rows: (c(rows) + c(rows), c(rows) + None, 1 + c(rows)),
    lambda c, v, rows: (c(rows) << 2, c(rows) << "x", c(rows).transpose()),
    lambda c, v, rows: c(rows).__ilshift__(3),
])
def test_reference_counts_balance(code, fn, unraisables):
    cls, vec = matrix_class(code), vector_class(code)
    rows = [vec([(1, 2), (2 ** 31 + 3, 4)]), vec([(0, 5), (8, 6)])]
    check_refcounts(fn, cls, vec, rows, watch=rows)
