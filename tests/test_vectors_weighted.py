"""Weighted lists of sparse vectors: SparseVectorsI, SparseVectorsF,
SparseVectorsD."""
import ctypes
import gc
import inspect
import sys
import traceback

import numpy as np
import pytest

import pallum.nubrel as nubrel
from helpers import check_raises, last_tb_name, native_slot

LISTS = [nubrel.SparseVectorsI, nubrel.SparseVectorsF, nubrel.SparseVectorsD]
MEMBER = {nubrel.SparseVectorsI: nubrel.SparseVectorI, nubrel.SparseVectorsF: nubrel.SparseVectorF,
          nubrel.SparseVectorsD: nubrel.SparseVectorD}
DTYPE = {nubrel.SparseVectorsI: np.int32, nubrel.SparseVectorsF: np.float32, nubrel.SparseVectorsD: np.float64}
CTYPE = {nubrel.SparseVectorsI: ctypes.c_int32, nubrel.SparseVectorsF: ctypes.c_float,
         nubrel.SparseVectorsD: ctypes.c_double}
LD, VD = nubrel.SparseVectorsD, nubrel.SparseVectorD


@pytest.fixture(params=LISTS, ids=lambda c: c.__name__)
def lcls(request):
    return request.param


def qual(cls, name):
    return f"pallum.nubrel.{cls.__name__}.{name}"


def weight_type(lcls):
    return int if lcls is nubrel.SparseVectorsI else float


def pairs_of(lst):
    return [(w, v) for w, v in lst]


def make(lcls, members):
    """A list of (weight, {id: value}) members."""
    lst = lcls()
    vecs = []
    for w, d in members:
        v = MEMBER[lcls](sorted(d.items()))
        vecs.append(v)
        lst.add(v, w)
    return lst, vecs


def dense_sum(lcls, lst, size):
    """The weighted sum in the member's arithmetic, densely (int32 wraps)."""
    dt = DTYPE[lcls]
    out = np.zeros(size, dtype=dt)
    for w, v in lst:
        for i, x in v:
            out[i] = (np.array([out[i]], dt) + np.array([x], dt) * np.array([w], dt))[0]
    return out


# --- construction, add, length, item access, iteration -----------------------------

def test_new_list_is_empty(lcls, unraisables):
    lst = lcls()
    assert len(lst) == 0 and list(lst) == []
    r = lst.to_vec()
    assert type(r) is MEMBER[lcls] and len(r) == 0
    check_raises(IndexError, "list index out of range", lambda: lst[0])
    dot = native_slot(lcls, 2, CTYPE[lcls], ctypes.c_void_p)
    assert dot(lst, None) == 0 and unraisables == []


def test_constructor_and_methods_signatures(lcls):
    assert lcls.__doc__ is None and lcls.add.__doc__ is None and lcls.to_vec.__doc__ is None
    assert str(inspect.signature(lcls)) == "()"
    default = "1" if lcls is nubrel.SparseVectorsI else "1.0"
    assert str(inspect.signature(lcls.add)) == f"(self, /, vec, weight={default})"
    assert str(inspect.signature(lcls.to_vec)) == "(self, /)"
    check_raises(TypeError, "__init__() takes exactly 0 positional arguments (1 given)", lcls, [])
    check_raises(TypeError, "__init__() got an unexpected keyword argument 'vecs'", lcls, vecs=[])
    assert repr(lcls()).startswith(f"<pallum.nubrel.{lcls.__name__} object at ")


def test_add_default_weight_and_item_access(lcls):
    lst = lcls()
    v = MEMBER[lcls]([(1, 2)])
    assert lst.add(v) is None
    assert lst[0] == (1, v) and lst[0][1] is v and type(lst[0][0]) is weight_type(lcls)
    lst.add(vec=v, weight=3)
    lst.add(v, weight=-2)
    assert len(lst) == 3 and [w for w, _ in lst] == [1, 3, -2]
    assert all(m is v for _, m in lst)
    assert lst[-3 + 3] == (1, v) and lst[True] == (3, v) and lst[np.int64(2)] == (-2, v)


@pytest.mark.parametrize("key, exc, text", [
    (-1, OverflowError, "can't convert negative value to size_t"),
    (-4, IndexError, "list index out of range"),
    (3, IndexError, "list index out of range"),
    (slice(0, 1), TypeError, "an integer is required"),
    ("0", TypeError, "list indices must be integers or slices, not str"),
    (1.0, TypeError, "list indices must be integers or slices, not float"),
])
def test_item_access_errors(key, exc, text):
    lst, _ = make(LD, [(1.0, {1: 1.0})] * 3)
    e = check_raises(exc, text, lambda: lst[key])
    assert last_tb_name(e) == qual(LD, "__getitem__")


def test_weight_conversion(lcls):
    lst = lcls()
    v = MEMBER[lcls]([(1, 1)])
    if lcls is nubrel.SparseVectorsI:
        lst.add(v, 2.7)
        lst.add(v, -2.7)
        assert [w for w, _ in lst] == [2, -2]
        e = check_raises(OverflowError, "value too large to convert to int", lst.add, v, 2**31)
        check_raises(TypeError, "an integer is required", lst.add, v, "1")
    else:
        lst.add(v, 0.1)
        lst.add(v, 3)
        want = float(np.float32(0.1)) if lcls is nubrel.SparseVectorsF else 0.1
        assert [w for w, _ in lst] == [want, 3.0]
        e = check_raises(TypeError, "must be real number, not str", lst.add, v, "1")
    assert last_tb_name(e) == qual(lcls, "add")
    assert len(lst) == 2


def test_add_member_type_errors_come_after_weight(lcls):
    lst = lcls()
    name = MEMBER[lcls].__name__
    msg = "Argument 'vec' has incorrect type (expected pallum.nubrel.%s, got %s)"
    e = check_raises(TypeError, msg % (name, "NoneType"), lst.add, None)
    assert last_tb_name(e) == qual(lcls, "add")
    other = nubrel.SparseVectorF if lcls is not nubrel.SparseVectorsF else nubrel.SparseVectorD
    check_raises(TypeError, msg % (name, "pallum.nubrel." + other.__name__), lst.add, other([(1, 1)]))
    if lcls is nubrel.SparseVectorsI:
        check_raises(OverflowError, "value too large to convert to int", lst.add, None, 2**31)
    check_raises(TypeError, "add() takes at least 1 positional argument (0 given)", lst.add)
    check_raises(TypeError, "add() takes at most 2 positional arguments (3 given)", lst.add, None, 1, 2)
    assert len(lst) == 0 and list(lst) == []


def test_failed_add_keeps_weights_with_their_members():
    lst = LD()
    a, b = VD([(1, 1.0)]), VD([(2, 1.0)])
    lst.add(a, 2.0)
    for bad in [(None, 5.0), (b, "x"), (VD, 1.0)]:
        with pytest.raises(TypeError):
            lst.add(*bad)
    lst.add(b, 3.0)
    assert pairs_of(lst) == [(2.0, a), (3.0, b)]
    assert list(lst.to_vec()) == [(1, 2.0), (2, 3.0)]


def test_repeated_init_empties_members_and_weights():
    lst = LD()
    a, b = VD([(1, 1.0)]), VD([(2, 1.0)])
    lst.add(a, 5.0)
    lst.__init__()
    assert len(lst) == 0 and list(lst) == []
    lst.add(b, 3.0)
    assert lst[0] == (3.0, b) and list(lst.to_vec()) == [(2, 3.0)]


def test_list_without_init(lcls, unraisables):
    lst = lcls.__new__(lcls)
    v = MEMBER[lcls]([(1, 1)])
    check_raises(TypeError, "object of type 'NoneType' has no len()", len, lst)
    e = check_raises(TypeError, "object of type 'NoneType' has no len()", lst.to_vec)
    assert last_tb_name(e) == qual(lcls, "to_vec")
    check_raises(AttributeError, "'NoneType' object has no attribute 'append'", lst.add, v)
    check_raises(TypeError, "'NoneType' object is not subscriptable", lambda: lst[0])
    check_raises(TypeError, "object of type 'NoneType' has no len()", lambda: lst - lst)
    check_raises(TypeError, "object of type 'NoneType' has no len()", lambda: lst * 2)
    dot = native_slot(lcls, 2, CTYPE[lcls], ctypes.c_void_p)
    assert dot(lst, None) == 0
    assert unraisables == [(TypeError, "object of type 'NoneType' has no len()", qual(lcls, "_dotFull"))]
    lst.__init__()
    lst.add(v)
    assert len(lst) == 1


def test_iteration_yields_weight_member_pairs():
    lst, vecs = make(LD, [(0.5, {1: 1.0}), (-2.0, {3: 4.0})])
    got = list(lst)
    assert got == [(0.5, vecs[0]), (-2.0, vecs[1])]
    assert all(type(w) is float and type(v) is VD for w, v in got)
    assert [w for w, _ in iter(lst)] == [0.5, -2.0]


# --- to_vec ------------------------------------------------------------------------

def test_to_vec_example():
    lst, _ = make(LD, [(2.0, {3: 1.0, 7: 2.0}), (-1.0, {7: 1.0, 9: 4.0})])
    r = lst.to_vec()
    assert type(r) is VD and list(r) == [(3, 2.0), (7, 3.0), (9, -4.0)]


@pytest.mark.parametrize("seed", range(3))
def test_to_vec_against_dense_sum(lcls, seed):
    rng = np.random.default_rng(seed)
    members = []
    for _ in range(rng.integers(1, 12)):
        ids = rng.choice(300, size=rng.integers(0, 40), replace=False)
        if lcls is nubrel.SparseVectorsI:
            vals, w = rng.integers(-2**31, 2**31, size=len(ids)), int(rng.integers(-2**31, 2**31))
        else:
            vals, w = rng.uniform(-5, 5, size=len(ids)), float(rng.uniform(-3, 3))
        members.append((w, dict(zip(ids.tolist(), vals.tolist()))))
    lst, _ = make(lcls, members)
    r = lst.to_vec()
    want = dense_sum(lcls, lst, 300)
    present = sorted({i for _, d in members for i in d})
    assert [i for i, _ in r] == present              # every id, zero sums included
    got = np.array([x for _, x in r], dtype=DTYPE[lcls])
    if lcls is nubrel.SparseVectorsI:
        assert got.tolist() == want[present].tolist()
    else:
        np.testing.assert_allclose(got, want[present], rtol=1e-5 if lcls is nubrel.SparseVectorsF else 1e-12,
                                   atol=1e-4 if lcls is nubrel.SparseVectorsF else 1e-12)


def test_to_vec_keeps_zero_sums_and_wraps_ints():
    v = VD([(1, 2.0), (5, -1.0)])
    lst = LD()
    lst.add(v, 1.0)
    lst.add(v, -1.0)
    assert list(lst.to_vec()) == [(1, 0.0), (5, 0.0)]
    li = nubrel.SparseVectorsI()
    li.add(nubrel.SparseVectorI([(4, 100000)]), 100000)
    assert list(li.to_vec()) == [(4, 10**10 - 2 * 2**32)]


def test_to_vec_follows_member_changes_and_row_views():
    m = nubrel.CSRMatrixD([VD([(0, 1.0), (2, 2.0)])])
    row = m[0]
    v = VD([(2, 1.0)])
    lst = LD()
    lst.add(row, 2.0)
    lst.add(v)
    assert list(lst.to_vec()) == [(0, 2.0), (2, 5.0)]
    v *= 10
    row <<= 1
    assert list(lst.to_vec()) == [(1, 2.0), (2, 10.0), (3, 4.0)]
    empty = nubrel.CSRMatrixD([VD([])])[0]
    lst.add(empty, 7.0)
    assert len(lst.to_vec()) == 3


def test_to_vec_member_subclasses_and_result_ownership():
    class Sub(VD):
        pass

    lst = LD()
    lst.add(Sub([(1, 1.0)]), 2.0)
    r = lst.to_vec()
    assert type(r) is VD and list(r) == [(1, 2.0)]
    r *= 3
    assert list(lst[0][1]) == [(1, 1.0)]


# --- native slots and overrides ------------------------------------------------------

def test_native_to_vec_and_add_honour_overrides(lcls):
    to_vec = native_slot(lcls, 0, ctypes.py_object, ctypes.c_int)
    add = native_slot(lcls, 1, ctypes.py_object, ctypes.py_object, CTYPE[lcls], ctypes.c_int)
    member = MEMBER[lcls]

    class Over(lcls):
        def to_vec(self):
            return self.result

        def add(self, vec, weight=1):
            self.calls.append((vec, weight))
            return "added"

    lst = Over()
    lst.calls = []
    v = member([(2, 3)])
    assert add(lst, v, 4, 0) == "added" and lst.calls == [(v, 4)] and type(lst.calls[0][1]) is weight_type(lcls)
    assert add(lst, v, 4, 1) is None and len(lst) == 1       # dispatch off: the built-in body
    lst.result = None
    assert to_vec(lst, 0) is None
    lst.result = member([(9, 9)])
    assert to_vec(lst, 0) is lst.result
    assert list(to_vec(lst, 1)) == [(2, 12)]
    lst.result = 7
    e = check_raises(TypeError, f"Cannot convert int to pallum.nubrel.{member.__name__}", to_vec, lst, 0)
    assert last_tb_name(e) == qual(lcls, "to_vec")
    # the Python-visible methods run the built-in bodies
    assert list(lcls.to_vec(lst)) == [(2, 12)]
    # operators build base-class lists through the built-in add
    r = lst + lst
    assert type(r) is lcls and len(r) == 2 and lst.calls == [(v, 4)]


def test_native_dotFull(lcls, unraisables):
    rng = np.random.default_rng(5)
    members = [(w, {int(i): int(rng.integers(-9, 9)) for i in rng.choice(50, 10, replace=False)})
               for w in (2, -3, 1)]
    lst, _ = make(lcls, members)
    dense = rng.integers(-5, 5, size=50).astype(DTYPE[lcls])
    dot = native_slot(lcls, 2, CTYPE[lcls], ctypes.c_void_p)
    want = sum(float(dense[i]) * w * x for w, d in members for i, x in d.items())
    assert dot(lst, dense.ctypes.data) == want
    assert unraisables == []


@pytest.mark.parametrize("lcls", [nubrel.SparseVectorsF, nubrel.SparseVectorsD], ids=lambda c: c.__name__)
def test_native_dotFull_bit_for_bit_in_the_written_order(lcls):
    # One running sum over the members in order and their entries in order,
    # each adding dense[id] * weight * value multiplied from the left, in the
    # member's type; values of many sizes, so that another grouping or
    # order changes the last bits.
    dt = DTYPE[lcls]
    rng = np.random.default_rng(11)
    dense = (rng.random(300) * 10.0 ** rng.integers(-4, 5, 300)).astype(dt)
    for trial in range(20):
        members = [(float(rng.normal() * 10.0 ** rng.integers(-3, 4)),
                    {int(i): float(rng.normal() * 10.0 ** rng.integers(-3, 4))
                     for i in rng.choice(300, int(rng.integers(0, 40)), replace=False)})
                   for _ in range(int(rng.integers(1, 8)))]
        lst, _ = make(lcls, members)
        s = dt(0)
        for w, v in lst:
            for i, x in v:
                s = dt(s + dt(dt(dense[i] * dt(w)) * dt(x)))
        dot = native_slot(lcls, 2, CTYPE[lcls], ctypes.c_void_p)
        got = dot(lst, dense.ctypes.data)
        assert np.array([got], dt).tobytes() == np.array([s], dt).tobytes()


def test_native_dotFull_int_wraps():
    lst = nubrel.SparseVectorsI()
    lst.add(nubrel.SparseVectorI([(0, 65536)]), 65536)
    dense = np.array([3], dtype=np.int32)
    dot = native_slot(nubrel.SparseVectorsI, 2, ctypes.c_int32, ctypes.c_void_p)
    assert dot(lst, dense.ctypes.data) == 0  # 3 * 2^32 wraps to 0


# --- operators -------------------------------------------------------------------

def test_subtraction_addition_and_scaling(lcls):
    a, va = make(lcls, [(2, {1: 1}), (3, {2: 1})])
    b, vb = make(lcls, [(5, {1: 1}), (-7, {3: 1}), (1, {4: 1})])
    d = a - b
    assert type(d) is lcls
    assert pairs_of(d) == [(2, va[0]), (3, va[1]), (-5, vb[0]), (7, vb[1]), (-1, vb[2])]
    s = a + b
    assert pairs_of(s) == [(2, va[0]), (3, va[1]), (5, vb[0]), (-7, vb[1]), (1, vb[2])]
    t = b * 2
    assert pairs_of(t) == [(10, vb[0]), (-14, vb[1]), (2, vb[2])]
    assert pairs_of(a) == [(2, va[0]), (3, va[1])] and len(b) == 3   # operands unchanged
    d.add(va[0], 1)                                                   # results are ordinary lists
    assert len(d) == 6 and len(a) == 2
    assert pairs_of(lcls() * 5) == []
    x = a
    x -= b
    assert x is not a and len(x) == 5 and len(a) == 2


def test_int_list_operators():
    LI = nubrel.SparseVectorsI
    lst, vecs = make(LI, [(1, {1: 1}), (3, {2: 1}), (-2**31, {3: 1})])
    assert [w for w, _ in LI() - lst] == [-1, -3, -2**31]
    assert [w for w, _ in make(LI, [(1, {}), (3, {})])[0] * 0.5] == [0, 1]
    e = check_raises(OverflowError, "value too large to convert to int", lambda: lst * 2)
    assert last_tb_name(e) == qual(LI, "__mul__")


def test_factor_that_shortens_the_member_list(lcls):
    # The factor's multiplication runs between two members: it drops the
    # last member from the list's own member list, so the walk finds one
    # weight more than members at the old last position.
    lst, vecs = make(lcls, [(1, {1: 1}), (2, {2: 1}), (3, {3: 1})])
    members, = gc.get_referents(lst)
    assert members == vecs
    dropped = []

    class Shrinking:
        def __rmul__(self, weight):
            if not dropped:
                dropped.append(members.pop())
            return weight

    e = check_raises(IndexError, "list index out of range", lambda: lst * Shrinking())
    assert last_tb_name(e) == qual(lcls, "__mul__")
    assert dropped == vecs[2:] and len(lst) == 2 and pairs_of(lst) == [(1, vecs[0]), (2, vecs[1])]


def test_float_negation_flips_zero():
    lst, _ = make(LD, [(0.0, {1: 1.0})])
    (w, _), = list(LD() - lst)
    assert w == 0.0 and np.signbit(w)


def test_operator_type_errors():
    lst, _ = make(LD, [(1.0, {1: 1.0})])
    arg = "Argument '%s' has incorrect type (expected pallum.nubrel.SparseVectorsD, got %s)"
    e = check_raises(TypeError, arg % ("others", "NoneType"), lambda: lst - None)
    assert last_tb_name(e) == qual(LD, "__sub__")
    check_raises(TypeError, arg % ("self", "int"), lambda: 3 - lst)
    check_raises(TypeError, arg % ("others", "pallum.nubrel.SparseVectorsF"), lambda: lst - nubrel.SparseVectorsF())
    e = check_raises(TypeError, "Cannot convert int to pallum.nubrel.SparseVectorsD", lambda: lst + 3)
    assert last_tb_name(e) == qual(LD, "__add__")
    check_raises(TypeError, "Cannot convert NoneType to pallum.nubrel.SparseVectorsD", lambda: lst + None)
    check_raises(TypeError, arg % ("self", "int"), lambda: 3 + lst)
    e = check_raises(TypeError, arg % ("self", "int"), lambda: 2 * lst)
    assert last_tb_name(e) == qual(LD, "__mul__")
    e = check_raises(TypeError, None, lambda: lst * "x")
    assert qual(LD, "__mul__") in [t.name for t in traceback.extract_tb(e.__traceback__)]
    assert len(lst) == 1


def test_operators_on_subclasses_give_base_class():
    class Sub(LD):
        def add(self, vec, weight=1.0):
            raise AssertionError("not called by the operators")

    a = Sub()
    LD.add(a, VD([(1, 1.0)]), 2.0)
    for r in (a - a, a + a, a * 3):
        assert type(r) is LD
    assert [w for w, _ in a * 3] == [6.0]


def test_lists_take_part_in_cycle_collection():
    class Cyclic(LD):
        pass

    lst = Cyclic()
    v = VD([(1, 1.0)])
    lst.add(v)
    lst.me = lst
    held = sys.getrefcount(v)
    del lst
    gc.collect()
    assert sys.getrefcount(v) == held - 1


def test_item_access_whose_key_initialises_the_list_again():
    """The key's __index__ runs while the member list is indexed and may
    give the list a new member list, dropping the old one: the member comes
    from the list that was indexed, the weight from the list as it is
    afterwards.  The old list holds the only reference to its member, which
    records its death: it must stay alive while its list is indexed."""
    deaths, seen = [], []

    class Member(VD):
        def __del__(self):
            deaths.append(list(self))

    lst = LD()
    b = VD([(2, 1.0)])
    lst.add(Member([(1, 1.0)]), 2.0)

    class Key:
        def __index__(self):
            lst.__init__()
            lst.add(b, 7.0)
            seen.append(list(deaths))
            return 0

        def __int__(self):
            return 0

    weight, member = lst[Key()]
    assert seen == [[]]
    assert (weight, type(member), list(member)) == (7.0, Member, [(1, 1.0)])
    assert pairs_of(lst) == [(7.0, b)]
