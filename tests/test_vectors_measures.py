"""Sparse vector measures: norms, dot products, distances, similarities and
divergences, against plain-Python formulas and scipy; errors reported as
unraisable; override dispatch of the native slots."""
import ctypes
import math

import numpy as np
import pytest
import scipy.sparse as sp

import pallum.nubrel as nubrel
from helpers import check_raises, last_tb_name, make_view, native_slot

I, F, D = nubrel.SparseVectorI, nubrel.SparseVectorF, nubrel.SparseVectorD
CLASSES = [I, F, D]
LN2 = 0.6931471805599453


def qual(cls, name):
    return f"pallum.nubrel.{cls.__name__}.{name}"


@pytest.fixture(params=CLASSES, ids=lambda c: c.__name__)
def cls(request):
    return request.param


# --- an independent reference ---------------------------------------------------

def merge(a, b):
    """(kind, x, y) terms in index-merge order: 's' self only, 'o' other
    only, 'c' common."""
    i = j = 0
    out = []
    while i < len(a) and j < len(b):
        if a[i][0] < b[j][0]:
            out.append(("s", a[i][1], None)); i += 1
        elif a[i][0] > b[j][0]:
            out.append(("o", None, b[j][1])); j += 1
        else:
            out.append(("c", a[i][1], b[j][1])); i += 1; j += 1
    out += [("s", x, None) for _, x in a[i:]] + [("o", None, y) for _, y in b[j:]]
    return out


def arith(cls):
    """mul, add, sub in the member's value arithmetic."""
    if cls is I:
        wrap = lambda v: (v + 2**31) % 2**32 - 2**31
        return (lambda x, y: wrap(x * y)), (lambda x, y: wrap(x + y)), (lambda x, y: wrap(x - y))
    if cls is F:
        f = np.float32
        return (lambda x, y: float(f(f(x) * f(y)))), (lambda x, y: float(f(f(x) + f(y)))), \
               (lambda x, y: float(f(f(x) - f(y))))
    return (lambda x, y: x * y), (lambda x, y: x + y), (lambda x, y: x - y)


def reference(cls, name, a, b=None, *extra):
    mul, add, sub = arith(cls)
    terms = merge(a, b) if b is not None else None
    if name == "dotSelf":
        s = 0
        for _, x in a:
            s = add(s, mul(x, x))
        return s
    if name == "dotSparse":
        s = 0
        for k, x, y in terms:
            if k == "c":
                s = add(s, mul(x, y))
        return s
    if name == "sqdist":
        s = 0
        for k, x, y in terms:
            d = sub(x, y) if k == "c" else (x if k == "s" else y)
            s = add(s, mul(d, d))
        return s
    if name == "jaccard":
        num = den = 0.0
        for k, x, y in terms:
            if k == "c":
                num += min(x, y); den += max(x, y)
            else:
                den += x if k == "s" else y
        return num / den if den else 0.0
    if name == "cosine":
        if cls is I:  # int32 products are formed in double and never wrap
            mul = lambda x, y: float(x) * float(y)  # noqa: E731
        sx = sum(float(mul(x, x)) for k, x, _ in terms if k != "o")
        sy = sum(float(mul(y, y)) for k, _, y in terms if k != "s")
        d = sum(float(mul(x, y)) for k, x, y in terms if k == "c")
        return d / math.sqrt(sy * sx)
    if name == "min_sum":
        return sum(float(min(x, y)) for k, x, y in terms if k == "c")
    if name == "count_intersection":
        return sum(1 for k, _, _ in terms if k == "c")
    if name == "jsd_unnorm":
        s = 0.0
        for k, x, y in terms:
            if k == "c":
                m = (x + y) * 0.5
                s += x * math.log(x / m) + y * math.log(y / m)
            else:
                s += (x if k == "s" else y) * LN2
        return s / (2 * LN2)
    if name == "skew_unnorm":
        alpha, = extra
        b_ = 1.0 - alpha
        c = math.log(1 / b_)
        s = 0.0
        for k, x, y in terms:
            if k == "s":
                s += x * c
            elif k == "c":
                s += x * math.log(x / (b_ * x + y * alpha))
        return s
    raise KeyError(name)


def random_pairs(rng, cls, n, universe=60, positive=True):
    ids = np.sort(rng.choice(universe, size=n, replace=False))
    if cls is I:
        vals = rng.integers(1 if positive else -9, 10, size=n)
        return [(int(i), int(v)) for i, v in zip(ids, vals)]
    vals = rng.uniform(0.1 if positive else -3, 3, size=n).astype(np.float32 if cls is F else np.float64)
    return [(int(i), float(v)) for i, v in zip(ids, vals)]


@pytest.fixture
def pairs_sets(cls):
    rng = np.random.default_rng(7)
    return [(random_pairs(rng, cls, na), random_pairs(rng, cls, nb)) for na, nb in
            [(0, 0), (0, 5), (5, 0), (1, 1), (8, 13), (30, 30), (40, 25)]]


TWO_VECTOR = ["dotSparse", "sqdist", "jaccard", "min_sum", "count_intersection"]


@pytest.mark.parametrize("name", TWO_VECTOR)
def test_two_vector_measures_match_reference(cls, pairs_sets, name):
    for a, b in pairs_sets:
        got = getattr(cls(a), name)(cls(b))
        want = reference(cls, name, a, b)
        if name == "count_intersection" or (cls is I and name in ("dotSparse", "sqdist")):
            assert got == want and type(got) is int
        else:
            assert got == pytest.approx(want, rel=1e-12 if cls is D else 1e-6), (a, b)
            assert type(got) is float


def test_divergences_and_cosine_match_reference(cls, pairs_sets):
    for a, b in pairs_sets:
        va, vb = cls(a), cls(b)
        if a and b:
            assert va.cosine(vb) == pytest.approx(reference(cls, "cosine", a, b), rel=1e-12)
        assert va.jsd_unnorm(vb) == pytest.approx(reference(cls, "jsd_unnorm", a, b), rel=1e-12, abs=1e-15)
        for alpha in (0.0, 0.3, 0.99):
            assert va.skew_unnorm(vb, alpha) == pytest.approx(reference(cls, "skew_unnorm", a, b, alpha),
                                                               rel=1e-12, abs=1e-15)


def test_norms_and_dotself_match_numpy(cls, pairs_sets):
    for a, _ in pairs_sets:
        v = cls(a)
        x = np.array([val for _, val in a], dtype=np.float64)
        assert v.dotSelf() == pytest.approx(reference(cls, "dotSelf", a), rel=1e-6)
        assert v.norm_l1() == pytest.approx(np.abs(x).sum(), rel=1e-12)
        assert v.norm_l2() == pytest.approx(np.sqrt((x * x).sum()), rel=1e-12)
        assert v.norm_lp(3) == pytest.approx((np.abs(x) ** 3).sum() ** (1 / 3), rel=1e-12)
        assert v.norm_lp(1) == pytest.approx(v.norm_l1(), rel=1e-15)


def test_double_against_scipy():
    rng = np.random.default_rng(3)
    a, b = random_pairs(rng, D, 40, 200, False), random_pairs(rng, D, 50, 200, False)

    def row(p):
        return sp.csr_matrix(([v for _, v in p], [i for i, _ in p], [0, len(p)]), shape=(1, 200))

    ra, rb = row(a), row(b)
    va, vb = D(a), D(b)
    assert va.dotSparse(vb) == pytest.approx(ra.multiply(rb).sum(), rel=1e-12)
    assert va.sqdist(vb) == pytest.approx((ra - rb).multiply(ra - rb).sum(), rel=1e-12)
    cos = ra.multiply(rb).sum() / math.sqrt(ra.multiply(ra).sum() * rb.multiply(rb).sum())
    assert va.cosine(vb) == pytest.approx(cos, rel=1e-12)
    assert va.dotSelf() == pytest.approx(ra.multiply(ra).sum(), rel=1e-12)


# --- member arithmetic ----------------------------------------------------------

def test_int_products_wrap(unraisables):
    v = I([(0, 2**16)])
    assert v.dotSelf() == 0
    assert v.norm_l2() == 65536.0
    assert v.dotSparse(v) == 0 and v.sqdist(I()) == 0
    assert v.cosine(v) == 1.0  # its products are formed in double
    assert unraisables == []
    big = I([(1, 2**31 - 1)])
    assert big.jsd_unnorm(big) == 0.0  # x + y in double does not wrap
    assert big.norm_l1() == 2**31 - 1


def int32_pairs(rng, n, universe=12):
    """n pairs of distinct ascending ids, values across the whole int32
    range: uniform, near its ends, and small."""
    ids = np.sort(rng.choice(universe, size=n, replace=False))
    kinds = rng.integers(0, 3, size=n)
    vals = np.where(kinds == 0, rng.integers(-2**31, 2**31, size=n),
                    np.where(kinds == 1, rng.choice([-1, 1], size=n) * (2**31 - rng.integers(1, 1000, size=n)),
                             rng.integers(-50000, 50001, size=n)))
    return [(int(i), int(v)) for i, v in zip(ids, vals)]


COSINE_CASES = [
    ([(0, 50000), (1, 1)], [(0, 50000), (1, 2)], 0.9999999998),
    ([(0, 50000)], [(0, 1), (1, 1)], None),
    ([(0, 65536)], [(0, 65536)], 1.0),
    ([(0, 46341), (3, -2**31)], [(0, 2**31 - 1), (3, -2**31), (5, 7)], None),
]


def random_cosine_pairs():
    rng = np.random.default_rng(49)
    return [(int32_pairs(rng, rng.integers(1, 9)), int32_pairs(rng, rng.integers(1, 9))) for _ in range(300)]


def check_cosine_as_double(a, b):
    got = I(a).cosine(I(b))
    assert got.hex() == D(a).cosine(D(b)).hex(), (a, b)
    assert got == reference(I, "cosine", a, b)
    return got


@pytest.mark.parametrize("a, b, want", COSINE_CASES)
def test_int_cosine_equals_double_cosine_bit_for_bit(unraisables, a, b, want):
    got = check_cosine_as_double(a, b)
    if want is not None:
        assert got == pytest.approx(want, rel=1e-15)
    assert unraisables == []


def test_int_cosine_of_random_pairs_equals_double_cosine(unraisables):
    for a, b in random_cosine_pairs():
        check_cosine_as_double(a, b)
    assert unraisables == []


def test_int_cosine_of_matrix_rows_equals_double_cosine():
    pairs = [p for a, b in random_cosine_pairs()[:60] for p in (a, b)] + [p for a, b, _ in COSINE_CASES for p in (a, b)]
    mi = nubrel.CSRMatrixI([I(p) for p in pairs])
    md = nubrel.CSRMatrixD([D(p) for p in pairs])
    for i in range(0, len(pairs), 2):
        got = mi[i].cosine(mi[i + 1])
        assert type(mi[i]) is I and got.hex() == md[i].cosine(md[i + 1]).hex()
        assert got.hex() == I(pairs[i]).cosine(mi[i + 1]).hex()


def test_int_dot_products_still_wrap():
    a, b = [(0, 50000), (1, 1)], [(0, 50000), (1, 2)]
    wrap = lambda x: (x + 2**31) % 2**32 - 2**31  # noqa: E731
    assert I(a).dotSelf() == wrap(50000**2 + 1) and I(a).dotSparse(I(b)) == wrap(50000**2 + 2)
    assert I(a).sqdist(I([(0, -50000)])) == wrap(100000**2 + 1)
    # float32 products stay: 4097^2 = 2^24 + 2^13 + 1 rounds to an even float32
    assert F([(0, 4097.0)]).cosine(F([(0, 1.0)])) == 4097 / math.sqrt(16785408.0) != 1.0


def test_float_sums_round_to_float32():
    v = F([(0, 2.0**12), (1, 1.0)])
    assert v.dotSelf() == float(np.float32(2.0**24) + np.float32(1.0))  # 2^24: the 1 is lost
    assert D([(0, 2.0**12), (1, 1.0)]).dotSelf() == 2.0**24 + 1


# --- stated cases -----------------------------------------------------------------

@pytest.mark.parametrize("name, a, b, extra, want", [
    ("dotSparse", [(1, 1.0)], [(2, 2.0)], (), 0.0),
    ("count_intersection", [(1, 1.0), (2, 1.0), (3, 1.0)], [(2, 1.0), (3, 1.0), (4, 1.0)], (), 2),
    ("sqdist", [(1, 1.0)], [(2, 2.0)], (), 5.0),
    ("sqdist", [], [], (), 0.0),
    ("jaccard", [(1, 1.0), (2, 3.0)], [(2, 1.0), (5, 4.0)], (), 0.125),
    ("jaccard", [], [], (), 0.0),
    ("jsd_unnorm", [(1, 2.0), (4, 0.5)], [(1, 2.0), (4, 0.5)], (), 0.0),
    ("jsd_unnorm", [], [(3, 2.0)], (), 1.0),
    ("skew_unnorm", [(0, 1.0)], [], (0.5,), LN2),
    ("skew_unnorm", [(1, 2.0)], [(1, 2.0)], (0.5,), 0.0),
    ("skew_unnorm", [(1, 2.0), (5, 1.0)], [(1, 2.0), (3, 9.0)], (0.5,), LN2),
    ("min_sum", [(1, 1.0), (2, 3.0)], [(2, 1.0), (5, 4.0)], (), 1.0),
])
def test_stated_cases(unraisables, name, a, b, extra, want):
    assert getattr(D(a), name)(D(b), *extra) == want
    assert unraisables == []


def test_jsd_nan_at_zero_value():
    assert math.isnan(D([(1, 0.0)]).jsd_unnorm(D([(1, 1.0)])))


@pytest.mark.parametrize("call, name", [
    (lambda c: c().cosine(c([(1, 1)])), "cosine"),
    (lambda c: c([(1, 1)]).cosine(c()), "cosine"),
    (lambda c: c([(1, 0)]).cosine(c([(1, 1)])), "cosine"),
    (lambda c: c([(1, 2)]).jsd_unnorm(c([(0, 5), (1, -2)])), "jsd_unnorm"),
    (lambda c: c().skew_unnorm(c(), 1.0), "skew_unnorm"),
    (lambda c: c([(1, 1)]).skew_unnorm(c([(1, 1)]), alpha=1), "skew_unnorm"),
    (lambda c: c([(1, 2)]).skew_unnorm(c([(1, -2)]), 0.5), "skew_unnorm"),
    (lambda c: c([(1, 2)]).norm_lp(0), "norm_lp"),
])
def test_float_division_reported(cls, unraisables, call, name):
    assert call(cls) == 0.0
    assert unraisables == [(ZeroDivisionError, "float division", qual(cls, name))]


def test_norm_lp_of_empty_vector(cls):
    assert cls().norm_lp(2) == 0.0
    assert cls().norm_lp(-1) == math.inf
    assert cls().dotSelf() == 0 and D([(1, 0.0), (2, 0.0)]).dotSelf() == 0.0


# --- arguments ----------------------------------------------------------------------

OTHER_METHODS = ["jaccard", "dotSparse", "count_intersection", "min_sum", "cosine", "jsd_unnorm", "sqdist"]


@pytest.mark.parametrize("name", OTHER_METHODS)
def test_other_must_be_same_member(cls, name):
    wrong = F if cls is not F else D
    for bad in [None, wrong(), [(1, 2)]]:
        got = type(bad).__name__ if bad is None or isinstance(bad, list) else f"pallum.nubrel.{type(bad).__name__}"
        e = check_raises(TypeError, f"Argument 'other' has incorrect type (expected pallum.nubrel.{cls.__name__}, "
                                    f"got {got})", getattr(cls(), name), bad)
        assert last_tb_name(e) == qual(cls, name)
    check_raises(TypeError, f"{name}() takes exactly 1 positional argument (0 given)", getattr(cls(), name))

    class Sub(cls):
        pass
    getattr(cls([(1, 1)]), name)(Sub([(1, 1)]))


def test_skew_unnorm_arguments(cls):
    v = cls([(1, 1)])
    e = check_raises(TypeError, "skew_unnorm() takes exactly 2 positional arguments (1 given)", v.skew_unnorm, v)
    assert last_tb_name(e) == qual(cls, "skew_unnorm")
    check_raises(TypeError, "skew_unnorm() takes exactly 2 positional arguments (3 given)", v.skew_unnorm, v, 1, 2)
    # alpha is converted before other's type is tested
    check_raises(TypeError, "must be real number, not str", v.skew_unnorm, None, "a")
    check_raises(TypeError, f"Argument 'other' has incorrect type (expected pallum.nubrel.{cls.__name__}, "
                            "got NoneType)", v.skew_unnorm, None, 0.5)
    check_raises(TypeError, "skew_unnorm() got an unexpected keyword argument 'beta'", v.skew_unnorm, v, beta=1)
    check_raises(TypeError, "skew_unnorm() got multiple values for keyword argument 'other'",
                 v.skew_unnorm, v, other=v)
    assert v.skew_unnorm(alpha=0.5, other=cls()) == pytest.approx(LN2)


def test_norm_lp_argument(cls):
    check_raises(TypeError, "must be real number, not str", cls().norm_lp, "x")
    check_raises(TypeError, "norm_lp() takes exactly 1 positional argument (2 given)", cls().norm_lp, 1, 2)
    check_raises(TypeError, f"{cls.__name__}.norm_l1() takes no arguments (1 given)", cls().norm_l1, 1)


def test_docstrings(cls):
    assert cls.sqdist.__doc__ == "computes ||x-y||^2"
    assert cls.cosine.__doc__ is None and cls.__doc__ is None


# --- unsorted and repeated ids: bounded by both lengths ------------------------------

@pytest.mark.parametrize("a, b", [
    ([(5, 1), (1, 2), (9, 3)], [(1, 1)]),
    ([(1, 1), (1, 2), (1, 3)], [(1, 4), (1, 5)]),
    ([(4294967295, 1), (0, 2)], [(0, 1), (4294967295, 3), (2, 2)]),
])
def test_unsorted_ids_follow_the_merge(cls, a, b):
    va, vb = cls(a), cls(b)
    for name in TWO_VECTOR:
        assert getattr(va, name)(vb) == pytest.approx(reference(cls, name, a, b))
    assert va.cosine(vb) == pytest.approx(reference(cls, "cosine", a, b))
    assert va.jsd_unnorm(vb) == pytest.approx(reference(cls, "jsd_unnorm", a, b))


def test_row_view_measures_like_its_source(cls):
    src = cls([(1, 2), (4, 3)])
    view = make_view(src, src, cls)
    other = cls([(1, 1), (3, 5)])
    for name in TWO_VECTOR + ["cosine", "jsd_unnorm"]:
        assert getattr(view, name)(other) == getattr(src, name)(other)


# --- native slots and override dispatch ------------------------------------------------

RESTYPE = {I: ctypes.c_int32, F: ctypes.c_float, D: ctypes.c_double}


def dot_self_slot(cls):
    return native_slot(cls, 1, RESTYPE[cls], ctypes.c_int)


def test_native_dotself_override(unraisables):
    class Sub(D):
        def dotSelf(self):
            return 2.5

    s = Sub([(1, 3.0)])
    slot = dot_self_slot(D)
    assert slot(s, 0) == 2.5          # dispatch on: the override
    assert slot(s, 1) == 9.0          # dispatch off: the body
    assert D.dotSelf(s) == 9.0 and s.dotSelf() == 2.5
    assert slot(D([(1, 2.0)]), 0) == 4.0
    assert unraisables == []


@pytest.mark.parametrize("result, exc", [("x", TypeError), (None, TypeError)])
def test_native_dotself_bad_override(unraisables, result, exc):
    class Sub(D):
        def dotSelf(self):
            return result

    assert dot_self_slot(D)(Sub([(1, 3.0)]), 0) == 0.0
    assert [(t, n) for t, _, n in unraisables] == [(exc, qual(D, "dotSelf"))]


def test_native_override_raising_and_int_conversion(unraisables):
    class SubI(I):
        def dotSelf(self):
            return 2**40

    class SubD(D):
        def dotSelf(self):
            raise KeyError("k")

    assert dot_self_slot(I)(SubI([(1, 3)]), 0) == 0
    assert dot_self_slot(D)(SubD([(1, 3)]), 0) == 0.0
    assert [(t, m, n) for t, m, n in unraisables] == [
        (OverflowError, "value too large to convert to int", qual(I, "dotSelf")),
        (KeyError, "'k'", qual(D, "dotSelf"))]


def test_slots_subclass_and_bound_base_method_are_not_overrides():
    class Slotted(D):
        __slots__ = ()

        def dotSelf(self):
            return 2.5

    class Same(D):
        dotSelf = D.dotSelf

    slot = dot_self_slot(D)
    assert slot(Slotted([(1, 3.0)]), 0) == 9.0 and Slotted([(1, 3.0)]).dotSelf() == 2.5
    assert slot(Same([(1, 3.0)]), 0) == 9.0


def test_instance_attribute_override():
    s = type("Sub", (D,), {})([(1, 3.0)])
    s.dotSelf = lambda: 7.0
    assert dot_self_slot(D)(s, 0) == 7.0


def test_native_two_vector_override_receives_arguments():
    seen = []

    class Sub(F):
        def skew_unnorm(self, other, alpha):
            seen.append((other, alpha))
            return 1.25

        def dotSparse(self, other):
            return 3

    s, o = Sub([(1, 2)]), F([(1, 3)])
    skew = native_slot(F, 11, ctypes.c_double, ctypes.py_object, ctypes.c_double, ctypes.c_int)
    assert skew(s, o, 0.5, 0) == 1.25 and seen == [(o, 0.5)]
    assert skew(s, o, 0.5, 1) == pytest.approx(2 * math.log(2 / 2.5))
    dot = native_slot(F, 4, ctypes.c_float, ctypes.py_object, ctypes.c_int)
    assert dot(s, o, 0) == 3.0 and dot(s, o, 1) == 6.0


@pytest.mark.parametrize("slot, name, args, restype", [
    (6, "sqdist", "o", None), (7, "jaccard", "o", ctypes.c_double), (8, "cosine", "o", ctypes.c_double),
    (9, "min_sum", "o", ctypes.c_double), (10, "jsd_unnorm", "o", ctypes.c_double),
    (13, "norm_l1", "", ctypes.c_double), (14, "norm_l2", "", ctypes.c_double),
    (15, "norm_lp", "p", ctypes.c_double)])
def test_native_slots_match_python_methods(cls, slot, name, args, restype):
    a, b = cls([(1, 2), (3, 4)]), cls([(1, 1), (2, 5)])
    argtypes = {"o": [ctypes.py_object], "p": [ctypes.c_double], "": []}[args]
    extra = {"o": [b], "p": [3.0], "": []}[args]
    f = native_slot(cls, slot, restype or RESTYPE[cls], *argtypes, ctypes.c_int)
    assert f(a, *extra, 0) == pytest.approx(getattr(a, name)(*extra))
