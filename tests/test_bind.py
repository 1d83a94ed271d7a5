"""The shared binding layer as every method sees it: argument counts, the
conversions of ids, ints and floats with their messages, and the traceback
entry named after the method."""
import sys

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import check_raises, check_refcounts, last_tb_name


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


# --- text signatures ------------------------------------------------------------

def _module_types():
    return [t for t in vars(nubrel).values() if isinstance(t, type) and t.__module__ == "pallum.nubrel"]


def test_every_method_and_constructor_has_a_signature():
    import inspect
    for cls in _module_types():
        inspect.signature(cls)
        for name, meth in vars(cls).items():
            if type(meth).__name__ == "method_descriptor":
                sig = inspect.signature(meth)
                assert list(sig.parameters)[0] == "self", (cls.__name__, name)


@pytest.mark.parametrize("obj, text", [
    (nubrel.VecI2.add_count, "(self, /, k0, k1, item=1)"),
    (nubrel.VecD1.get_count, "(self, k0, /)"),
    (nubrel.VecF3.get_size, "(self, /, compactify=True)"),
    (nubrel.VecI2.get_maxcol, "(self, /, k=0)"),
    (nubrel.SparseVectorD.axpy, "(self, /, x, a=1)"),
    (nubrel.SparseVectorF.skew_unnorm, "(self, /, other, alpha)"),
    (nubrel.SparseVectorI.dotSelf, "(self, /)"),
    (nubrel.CSRMatrixD.get_count, "(self, /, k, k2)"),
    (nubrel.CSRMatrixD, "(vecs=None)"),
    (nubrel.SparseVectorD, "(pairs=None)"),
    (nubrel.IVecI2_iter, "(vec)"),
    (nubrel.VecI2, "()"),
])
def test_signature_text(obj, text):
    import inspect
    assert str(inspect.signature(obj)) == text


def test_signatures_leave_docstrings_alone():
    # A signature alone leaves no docstring behind; a docstring stays as it was.
    assert nubrel.SparseVectorD.__doc__ is None
    assert nubrel.SparseVectorD.cosine.__doc__ is None
    assert nubrel.SparseVectorD.sqdist.__doc__ == "computes ||x-y||^2"
    assert nubrel.VecI2.__doc__ == "mutable sparse int matrix based on item vector"


def test_signature_defaults_are_the_keywords():
    # "item=1" declares the keyword "item": the default text is not part of it.
    v = nubrel.VecI2()
    v.add_count(k0=1, k1=2, item=5)
    assert v.get_count(1, 2) == 5
    check_raises(TypeError, "add_count() got an unexpected keyword argument 'item=1'",
                 v.add_count, 1, 2, **{"item=1": 3})


# --- signed 32-bit ints beyond the 64-bit range -----------------------------------

TOO_LARGE = "value too large to convert to int"


def _vector_i():
    return nubrel.SparseVectorI([(0, 1), (2, 3)])


def _ilshift(m, k):
    m <<= k
    return m


# The CSR matrices and sparse vectors give their own text for every int
# outside the signed 32-bit range, however large.
SYSTEM_TEXT_ENTRIES = [
    ("SparseVectorI values", lambda k: nubrel.SparseVectorI([(0, k)]), "pallum.nubrel.SparseVectorI.__init__"),
    ("v[i]", lambda k: _vector_i()[k], "pallum.nubrel.SparseVectorI.__getitem__"),
    ("m << k", lambda k: nubrel.CSRMatrixD() << k, "pallum.nubrel.CSRMatrixD.__lshift__"),
    ("m <<= k", lambda k: _ilshift(nubrel.CSRMatrixF(), k), "pallum.nubrel.CSRMatrixF.__ilshift__"),
    ("scale_rows", lambda k: nubrel.CSRMatrixI([_vector_i()]).scale_rows([k]), "pallum.nubrel.CSRMatrixI.scale_rows"),
    ("axpy", lambda k: _vector_i().axpy(np.zeros(3, dtype=np.int32), k), "pallum.nubrel.SparseVectorI.axpy"),
]


@pytest.mark.parametrize("value", [2 ** 31, -2 ** 31 - 1, 2 ** 63, -2 ** 63 - 1, 2 ** 64, 2 ** 100, -2 ** 100,
                                   IntLike(2 ** 70)])
@pytest.mark.parametrize("name, call, entry", SYSTEM_TEXT_ENTRIES, ids=[e[0] for e in SYSTEM_TEXT_ENTRIES])
def test_int_conversion_text_at_any_size(name, call, entry, value):
    e = check_raises(OverflowError, TOO_LARGE, call, value)
    assert last_tb_name(e) == entry


@pytest.mark.parametrize("value", [2 ** 31, 2 ** 63, -2 ** 100])
def test_int_override_results_text_at_any_size(unraisables, value):
    class Wide(nubrel.CSRMatrixI):
        def get_maxcol(self):
            return value

    assert Wide([nubrel.SparseVectorI([(0, 5)])]).right_marginals().tolist() == [5]  # the override counts as 0
    assert [(t, text, o) for t, text, o in unraisables] == [
        (OverflowError, TOO_LARGE, "pallum.nubrel.CSRMatrixI.get_maxcol")]


# The count vectors keep the interpreter's own error beyond the signed 64-bit
# range and give their own text within it.
@pytest.mark.parametrize("call", [
    lambda v, k: v.add_count(0, 0, k),
    lambda v, k: v.append((0, 0, k)),
    lambda v, k: v.extend([(0, 0, k)]),
    lambda v, k: v.get_maxcol(k),
], ids=["add_count", "append", "extend", "get_maxcol"])
@pytest.mark.parametrize("value, text", [
    (2 ** 31, TOO_LARGE), (2 ** 63 - 1, TOO_LARGE), (-2 ** 63, TOO_LARGE),
    (2 ** 63, "Python int too large to convert to C long"),
    (-2 ** 63 - 1, "Python int too large to convert to C long"),
])
def test_count_vector_int_conversion_text(call, value, text):
    v = nubrel.VecI2()
    check_raises(OverflowError, text, call, v, value)
    assert v.get_size(False) == 0


# The position k of the count and set vectors converts alike in every method
# that takes it; the large count vectors hand it to their part unconverted.
K_METHODS = [
    ("get_maxcol", lambda v, k: v.get_maxcol(k)),
    ("get_type_counts", lambda v, k: v.get_type_counts(k)),
    ("get_type_counts", lambda v, k: v.get_type_counts(k=k)),
    ("remap", lambda v, k: v.remap(k, np.ones(4, bool))),
]
K_CASES = [(cls, method, call) for cls in ("VecI2", "VecD3", "VecV1", "VecV2", "VecV3", "LargeVecV2", "LargeVecI1")
           for method, call in K_METHODS if not (cls.startswith("Large") and method == "get_maxcol")]


@pytest.mark.parametrize("cls, method, call", K_CASES, ids=[f"{c}.{m}" for c, m, _ in K_CASES])
@pytest.mark.parametrize("value, text", [
    (2 ** 31, TOO_LARGE), (-2 ** 31 - 1, TOO_LARGE), (2 ** 63 - 1, TOO_LARGE), (-2 ** 63, TOO_LARGE),
    (2 ** 63, "Python int too large to convert to C long"),
    (2 ** 64, "Python int too large to convert to C long"),
    (-2 ** 63 - 1, "Python int too large to convert to C long"),
    (IntLike(2 ** 70), "Python int too large to convert to C long"),
])
def test_position_k_conversion_text(cls, method, call, value, text):
    v = getattr(nubrel, cls)()
    e = check_raises(OverflowError, text, call, v, value)
    part = cls.replace("Large", "")
    assert last_tb_name(e) == f"pallum.nubrel.{part}.{method}"


# --- reference counts on the conversion and unpacking paths -------------------------

class IntOf:
    """Converts to a new int on every call (held by nobody else)."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return int(str(self.value))


BIG = 10 ** 20  # an int object of its own, not a cached small int
ID = 2 ** 33 - 2 ** 32 + 12345  # a (non-cached) id below 2^32
COUNT = 123456


@pytest.mark.parametrize("fn, args", [
    # ids: ints, objects with __int__, floats; in range and out of it
    (lambda v, a, b: v.get_count(a, b), (nubrel.VecI2(), ID, ID)),
    (lambda v, a, b: v.get_count(a, b), (nubrel.VecI2(), IntOf(ID), 2.5)),
    (lambda v, a, b: v.get_count(a, b), (nubrel.VecI2(), BIG, 0)),
    (lambda v, a, b: v.get_count(a, b), (nubrel.VecI2(), -BIG, 0)),
    (lambda v, a, b: v.get_count(a, b), (nubrel.VecI2(), IntLike("x"), 0)),
    (lambda v, a, b: v.get_count(a, b), (nubrel.VecI2(), object(), 0)),
    (lambda m, a, b: m.get_count(a, b), (nubrel.CSRMatrixD(), 2 ** 70, ID)),
    # signed 32-bit ints and floats
    (lambda v, k: v.get_maxcol(k), (nubrel.VecI2(), IntOf(1))),
    (lambda v, k: v.get_maxcol(k), (nubrel.VecI2(), BIG)),
    (lambda k: nubrel.CSRMatrixD() << k, (IntOf(3),)),
    (lambda k: nubrel.SparseVectorD([(0, k)]), (FloatLike(),)),
    (lambda k: nubrel.SparseVectorD([(0, k)]), ("x",)),
    (lambda k: nubrel.SparseVectorI([(0, k)]), (IntOf(COUNT),)),
    # unpacking: tuples, lists and other iterables of the right length, one
    # short and one too many
    (lambda v, rec: v.append(rec), (nubrel.VecD2(), (ID, ID, 1.5))),
    (lambda v, rec: v.append(rec), (nubrel.VecD2(), [ID, BIG, 1.5])),
    (lambda v, rec: v.append(rec), (nubrel.VecD2(), (ID, ID))),
    (lambda v, rec: v.append(rec), (nubrel.VecD2(), (ID, ID, 1.5, 2.5))),
    (lambda v, a, b, c: v.append(iter([a, b, c])), (nubrel.VecI2(), ID, ID, COUNT)),
    (lambda v, a, b: v.append(iter([a, b])), (nubrel.VecI2(), ID, ID)),
    (lambda v, a, b, c: v.append(iter([a, b, c, c])), (nubrel.VecI2(), ID, ID, COUNT)),
    (lambda v, a, b, c: v.append(iter([a, b, c])), (nubrel.VecI2(), ID, BIG, COUNT)),
    (lambda v, a, b, c: v.extend([(a, b, c)] * 3), (nubrel.VecI2(), ID, ID, COUNT)),
    (lambda v, a, b, c: v.extend(iter([(a, b, c)])), (nubrel.VecI2(), ID, ID, COUNT)),
    (lambda v, a, b, c: v.extend([(a, b, c), (a, b)]), (nubrel.VecI2(), ID, ID, COUNT)),
    (lambda a, b: nubrel.SparseVectorD([(a, b)]), (ID, 2.5)),
    (lambda a, b: nubrel.SparseVectorD([iter([a, b])]), (ID, 2.5)),
    (lambda a, b: nubrel.SparseVectorD([iter([a])]), (ID, 2.5)),
    # keywords: given, unexpected, twice, not strings
    (lambda v, a, b, c: v.add_count(k1=b, item=c, k0=a), (nubrel.VecI2(), ID, ID, COUNT)),
    (lambda v, a, b, c: v.add_count(a, b, itme=c), (nubrel.VecI2(), ID, ID, COUNT)),
    (lambda v, a, b, c: v.add_count(a, b, k0=c), (nubrel.VecI2(), ID, ID, COUNT)),
    (lambda v, a, b: v.add_count(a, b, **{"".join(["ite", "m"]): 3}), (nubrel.VecI2(), ID, ID)),
    (lambda a: nubrel.CSRMatrixD(vecs=a), ([nubrel.SparseVectorD([(1, 2.0)])],)),
    (lambda a: nubrel.CSRMatrixD(a, a), ([],)),
    (lambda a: nubrel.CSRMatrixD(wrong=a), ([],)),
    # type tests and buffers
    (lambda v, o: v.cosine(o), (nubrel.SparseVectorD([(1, 1.0)]), nubrel.SparseVectorD([(1, 2.0)]))),
    (lambda v, o: v.cosine(o), (nubrel.SparseVectorD([(1, 1.0)]), None)),
    (lambda v, o: v.cosine(o), (nubrel.SparseVectorD([(1, 1.0)]), nubrel.SparseVectorF())),
    (lambda v, a: v.dotFull(a), (nubrel.SparseVectorD([(1, 1.0)]), np.ones(3))),
    (lambda v, a: v.dotFull(a), (nubrel.SparseVectorD([(1, 1.0)]), np.ones(3, dtype=np.float32))),
    (lambda v, a: v.dotFull(a), (nubrel.SparseVectorD([(1, 1.0)]), np.ones((3, 3)))),
    (lambda v, a: v.dotFull(a), (nubrel.SparseVectorD([(1, 1.0)]), [1.0, 2.0])),
    (lambda v, a: v.axpy(a, 2.0), (nubrel.SparseVectorD([(1, 1.0)]), np.ones(3))),
    (lambda v, a: v.axpy(a, "x"), (nubrel.SparseVectorD([(1, 1.0)]), np.ones(3))),
])
def test_conversions_and_unpacking_keep_reference_counts(fn, args):
    check_refcounts(fn, *args)


def test_override_dispatch_keeps_reference_counts(unraisables):
    result = 2 ** 40 + 7  # an int of its own, converted to an id

    class Good(nubrel.CSRMatrixI):
        def get_maxcol(self):
            return 2

        def fromVectors(self, vecs):
            return self

    class Bad(nubrel.CSRMatrixI):
        def get_maxcol(self):
            return result  # out of range: reported, counts as 0

        def fromVectors(self, vecs):
            return vecs  # not a matrix: TypeError

    rows = [nubrel.SparseVectorI([(0, 1)])]
    check_refcounts(lambda m: m.right_marginals(), Good(rows))
    bad = Bad()
    nubrel.CSRMatrixI.fromVectors(bad, rows)
    check_refcounts(lambda m: m.right_marginals(), bad, watch=(result,))
    check_refcounts(lambda cls, r: cls(r), Good, rows)
    check_refcounts(lambda cls, r: cls(r), Bad, rows)


# --- bounds, exactly at the edge ----------------------------------------------------

def _equal_but_distinct(name):
    """A string equal to name that is not the interned name object."""
    s = "".join([name[:1], name[1:]])
    assert s == name and s is not sys.intern(name)
    return s


@pytest.mark.parametrize("make_call, kwargs, check", [
    (lambda: nubrel.VecI2().add_count, {"k0": 1, "k1": 2, "item": 3}, None),
    (lambda: nubrel.VecI2().get_size, {"compactify": False}, lambda r: r == 0),
    (lambda: nubrel.VecI2().get_count, {"k0": 1, "k1": 2}, lambda r: r == 0),
    (lambda: nubrel.SparseVectorD([(1, 1.0)]).axpy, {"x": np.zeros(2), "a": 2.0}, None),
    (lambda: nubrel.SparseVectorD([(1, 1.0)]).skew_unnorm,
     {"other": nubrel.SparseVectorD([(1, 2.0)]), "alpha": 0.5}, lambda r: isinstance(r, float)),
    (lambda: nubrel.CSRMatrixD([nubrel.SparseVectorD([(3, 4.0)])]).get_count, {"k": 0, "k2": 3},
     lambda r: r == 4.0),
    (lambda: nubrel.CSRMatrixD, {"vecs": [nubrel.SparseVectorD([(3, 4.0)])]}, lambda r: len(r) == 1),
    (lambda: nubrel.SparseVectorD, {"pairs": [(1, 2.0)]}, lambda r: list(r) == [(1, 2.0)]),
    (lambda: nubrel.IVecI2_iter, {"vec": nubrel.VecI2()}, lambda r: list(r) == []),
    (lambda: nubrel.CSRMatrixD_item_iter, {"mat": nubrel.CSRMatrixD()}, lambda r: list(r) == []),
], ids=["add_count", "get_size", "VecI2.get_count", "axpy", "skew_unnorm", "CSRMatrixD.get_count",
        "CSRMatrixD", "SparseVectorD", "IVecI2_iter", "CSRMatrixD_item_iter"])
def test_keywords_given_as_equal_but_distinct_strings(make_call, kwargs, check):
    r = make_call()(**{_equal_but_distinct(k): v for k, v in kwargs.items()})
    if check:
        assert check(r)


@pytest.mark.parametrize("call, good, bad, text", [
    # ids of the matrices: every value of 2^32 and above gives the module's text
    (lambda k: nubrel.CSRMatrixD().get_count(k, 0), [0, 2 ** 32 - 1], [2 ** 32, 2 ** 64],
     "value too large to convert to coordinate_t"),
    (lambda k: nubrel.CSRMatrixD().get_count(k, 0), [0], [-1], "can't convert negative value to coordinate_t"),
    # ids of the count vectors: the module's text below 2^64, the interpreter's from there
    (lambda k: nubrel.VecI2().get_count(k, 0), [2 ** 32 - 1], [2 ** 32, 2 ** 63, 2 ** 64 - 1],
     "value too large to convert to coordinate_t"),
    (lambda k: nubrel.VecI2().get_count(k, 0), [], [2 ** 64], "int too big to convert"),
    # signed 32-bit ints
    (lambda k: nubrel.SparseVectorI([(0, k)]), [2 ** 31 - 1, -2 ** 31], [2 ** 31, -2 ** 31 - 1], TOO_LARGE),
    (lambda k: nubrel.VecI1().add_count(0, k), [2 ** 31 - 1, -2 ** 31], [2 ** 31, -2 ** 31 - 1], TOO_LARGE),
])
def test_conversion_bounds(call, good, bad, text):
    for value in good:
        call(value)
    for value in bad:
        check_raises(OverflowError, text, call, value)
