"""The README's Python blocks run as they stand, and print what they say.

Rules for the blocks (```python fences in README.md):
- Each block is a whole program: it runs on its own, in a fresh namespace,
  with its own imports, so that a reader can copy any one of them.  A block
  that needs files makes them in a temporary directory (tempfile).
- A `# -> text` comment, at the end of a line or on a line of its own, is one
  line of expected output; the block's standard output must be exactly these
  lines, in order.  A block without such comments must print nothing.
- A block must leave no unraisable report behind; a block that shows such
  reports installs its own sys.unraisablehook and restores the previous one.

Beside the blocks, the README's file-image recipe is checked byte for byte
against write_binary, its conversion of a CSRMatrixI or CSRMatrixF into a
CSRMatrixD over every row shape, and a few figures that its Conventions
state are checked against the modules.
"""
import ast
import contextlib
import copy
import ctypes
import hashlib
import io
import json
import math
import operator
import os
import pathlib
import pickle
import re
import resource
import struct
import sys
import tempfile
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.special

import learn_reference
import pallum.learn as learn
import pallum.nubrel as nubrel
from counts_helpers import vec_fields
from helpers import TESTS_DIR, cap_address_space, check_raises, fields, last_tb_name, run_python
from learn_helpers import Summed, bits, pairs_of, random_gradient, vec
from matrix_helpers import MatrixFields, file_bytes, make, matrix_class, vector_class

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
FENCE = re.compile(r"^( *)```python\n(.*?)^\1```$", re.S | re.M)
EXPECTED = re.compile(r"#\s*->\s?(.*)$")


def python_blocks():
    """(first line number, code) of each ```python block of the README, the
    code dedented by the fence's indent (blocks inside list items)."""
    text = README.read_text(encoding="utf-8")
    blocks = []
    for m in FENCE.finditer(text):
        indent = len(m.group(1))
        lines = [line[indent:] for line in m.group(2).splitlines()]
        blocks.append((text.count("\n", 0, m.start()) + 2, "\n".join(lines) + "\n"))
    return blocks


BLOCKS = python_blocks()


def expected_output(code):
    return [m.group(1).rstrip() for line in code.splitlines() if (m := EXPECTED.search(line))]


def run_block(lineno, code):
    """Runs one block in a fresh namespace; returns (namespace, printed lines,
    unraisable reports)."""
    namespace = {"__name__": "__readme__"}
    out = io.StringIO()
    reports = []
    previous, sys.unraisablehook = sys.unraisablehook, reports.append
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(code, f"README.md, block at line {lineno}", "exec"), namespace)
    finally:
        sys.unraisablehook = previous
    return namespace, [line.rstrip() for line in out.getvalue().splitlines()], reports


def test_the_readme_has_python_blocks():
    assert BLOCKS


@pytest.mark.parametrize("lineno, code", BLOCKS, ids=[f"line{n}" for n, _ in BLOCKS])
def test_block_runs_and_prints_its_comments(lineno, code):
    _, printed, reports = run_block(lineno, code)
    assert printed == expected_output(code)
    assert [(r.object, r.exc_type, str(r.exc_value)) for r in reports] == []


# --- the file image built by hand ---------------------------------------------


def readme_function(name):
    """The function `name` as the one README block that defines it makes it."""
    found = [(n, code) for n, code in BLOCKS if f"def {name}(" in code]
    assert len(found) == 1
    namespace, _, _ = run_block(*found[0])
    return namespace[name]


@pytest.fixture(scope="module")
def csr_image():
    return readme_function("csr_image")


@pytest.fixture(scope="module")
def as_double():
    return readme_function("as_double")


MATRIX_TYPES = [(np.int32, nubrel.CSRMatrixI, nubrel.SparseVectorI, 1),
                (np.float32, nubrel.CSRMatrixF, nubrel.SparseVectorF, 0.5),
                (np.float64, nubrel.CSRMatrixD, nubrel.SparseVectorD, 0.1)]

ROWS = {
    "no rows": [],
    "one empty row": [[]],
    "empty rows between": [[(0, 1), (7, 2)], [], [(3, 4)], []],
    # n + nnz odd and even: the values start at a multiple of 4 or of 8
    "odd parity": [[(1, 3)], [(0, 1), (2, 5)]],
    "even parity": [[(1, 3), (4, 1)], [(0, 1), (2, 5)]],
    "large ids": [[(0, 1), (2**31 - 1, 3), (2**32 - 1, 2)]],
}


@pytest.mark.parametrize("dtype, matrix_cls, vector_cls, unit", MATRIX_TYPES,
                         ids=[t[1].__name__ for t in MATRIX_TYPES])
@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
def test_csr_image_is_what_write_binary_writes(tmp_path, csr_image, rows, dtype, matrix_cls, vector_cls, unit):
    matrix = matrix_cls([vector_cls([(c, v * unit) for c, v in row]) for row in rows])
    path = tmp_path / "m.csr"
    with open(path, "wb") as f:
        matrix.write_binary(f)

    indptr = np.cumsum([0] + [len(row) for row in rows])
    indices = np.array([c for row in rows for c, _ in row], dtype=np.uint32)
    data = np.array([v * unit for row in rows for _, v in row], dtype=dtype)
    width = int(indices.max()) + 1 if len(indices) else 0
    a = sp.csr_matrix((data, indices, indptr), shape=(len(rows), width))
    assert csr_image(a) == path.read_bytes()


@pytest.mark.parametrize("dtype, matrix_cls, vector_cls, unit", MATRIX_TYPES[:2],
                         ids=[t[1].__name__ for t in MATRIX_TYPES[:2]])
@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
def test_as_double_keeps_rows_columns_and_values(as_double, rows, dtype, matrix_cls, vector_cls, unit):
    matrix = matrix_cls([vector_cls([(c, v * unit) for c, v in row]) for row in rows])
    double = as_double(matrix)
    assert type(double) is nubrel.CSRMatrixD and len(double) == len(matrix)
    want = [[(c, float(dtype(v * unit))) for c, v in row] for row in rows]
    assert [list(row) for row in double] == want
    double.scale_rows([2.0] * len(rows))  # writable
    assert [list(row) for row in double] == [[(c, 2 * v) for c, v in row] for row in want]


# --- figures the Conventions state --------------------------------------------


@pytest.mark.parametrize("c", [1e2, 1e4, 1e6])
def test_scaled_adagrad_values_are_adagrad_with_a_smaller_offset(c):
    rng = np.random.default_rng(3)
    n = 50
    model = learn.AdaGrad(n)
    w, G = np.zeros(n), np.zeros(n)
    for _ in range(200):
        ids = np.unique(rng.integers(0, n, 6))
        vals = rng.normal(size=len(ids))
        value = float(rng.normal())
        model.update([(c * value, nubrel.SparseVectorD(list(zip(ids.tolist(), vals.tolist()))))])
        g = vals * value
        G[ids] += g * g
        w[ids] += 0.1 * g / (np.sqrt(G[ids]) + 1e4 / c)
    assert np.asarray(model.weights) == pytest.approx(w, rel=1e-9, abs=1e-15)


@pytest.mark.parametrize("kwargs", [dict(l2=0.1), dict(l2=0.2, n_examples=2), dict(l2=0.5, momentum=0.5)])
def test_sgd_momentum_divides_by_zero_when_momentum_is_one_minus_the_l2_step(kwargs):
    model = learn.SgdMomentum(4, **kwargs)
    x = nubrel.SparseVectorD([(1, 1.0)])
    for call in (lambda: model.update([(1.0, x)]), lambda: model.score(x), model.get_weights,
                 lambda: model.get_dense(0, 4, False), lambda: model.get_dense(0, 4), model.get_weights_l1,
                 lambda: model.set_weights(1.0)):
        with pytest.raises(ZeroDivisionError, match="^float division$"):
            call()
    assert model.get_dense(2, 2).tolist() == [] and model.get_dense(2, 2, False).tolist() == []
    assert model.update([]) is None and model.score(nubrel.SparseVectorD([])) == 0.0


@pytest.mark.parametrize("name, big, before, after", [
    ("VecF1", 2.0**24, 33554436.0, 33554440.0),
    ("VecF3", 2.0**24, 33554436.0, 33554440.0),
    ("VecD2", 2.0**53, 2.0**54 + 4, 2.0**54 + 8),
])
def test_a_float_count_may_differ_in_its_last_place_once_compact(name, big, before, after):
    """48 records, record i of ids all (i mod 3) * 2^20 and count big where 7
    divides i, else 1: a lookup before compaction sums the key's records
    in record order, in the count type."""
    n, dtype = int(name[-1]), np.float32 if name[3] == "F" else np.float64
    records = [((i % 3 << 20,) * n, big if i % 7 == 0 else 1.0) for i in range(48)]
    v = getattr(nubrel, name)()
    for ids, count in records:
        v.add_count(*ids, count)
    in_order = dtype(0)
    for ids, count in records:
        if ids[0] == 1 << 20:
            in_order = dtype(in_order + dtype(count))
    key = (1 << 20,) * n
    assert v.get_count(*key) == in_order == before
    v.get_size()
    assert v.get_count(*key) == after


def percent(e):
    """e as a percentage of two significant digits, as the README prints it."""
    return f"{float(f'{100 * e:.2g}'):g}%"


def sgd_read_errors(seed, per_example):
    """The README's table: the largest error of SgdMomentum's weights
    against momentum applied step by step, relative to the largest weight,
    after 200 random updates of 40 features (momentum 0.9, n_examples 20),
    with get_weights after every update, every 3 updates, only at the end."""
    rng = np.random.default_rng(seed)
    gradients = [random_gradient(rng, 40, max_pairs=4) for _ in range(200)]
    expected = np.array(learn_reference.stepwise_momentum(40, [pairs_of(g) for g in gradients], momentum=0.9,
                                                          n_examples=20, l2=per_example * 20))
    errors = []
    for every in (1, 3, None):
        model = learn.SgdMomentum(40, l2=per_example * 20, n_examples=20, momentum=0.9)
        for t, gradient in enumerate(gradients):
            model.update(gradient)
            if every and (t + 1) % every == 0:
                model.get_weights()
        errors.append(np.max(np.abs(np.asarray(model.get_weights()) - expected)) / np.max(np.abs(expected)))
    return errors


# (stream, l2 / n_examples, error with get_weights every 3 updates, only at
# the end); with l2 0, or get_weights after every update, exact to rounding.
@pytest.mark.parametrize("seed, per_example, every_3, at_the_end", [
    (0, 0.0, None, None), (0, 0.002, "0.12%", "0.59%"), (0, 0.02, "1.2%", "6.7%"), (0, 0.2, "16%", "820%"),
])
def test_sgd_momentum_against_momentum_applied_step_by_step(seed, per_example, every_3, at_the_end):
    errors = sgd_read_errors(seed, per_example)
    assert errors[0] < 1e-14
    if at_the_end is None:
        assert max(errors) < 1e-14
    else:
        assert percent(errors[2]) == at_the_end and every_3 in (None, percent(errors[1]))


def test_sgd_momentum_read_only_at_the_end_over_100_streams():
    errors = [sgd_read_errors(seed, 0.2)[2] for seed in range(100)]
    assert [percent(min(errors)), percent(np.median(errors)), percent(max(errors))] == ["150%", "810%", "20000%"]


@pytest.mark.parametrize("unread, error", [(10, "46%"), (100, "460000%"), (200, "4.9e+10%")])
def test_sgd_momentum_catch_up_error_grows_without_bound(unread, error):
    """An update of feature 0, then `unread` updates of feature 1 alone,
    with the table's last row (l2 / n_examples 0.2)."""
    gradients = [[(1.0, nubrel.SparseVectorD([(0, 1.0)]))]] + [[(1.0, nubrel.SparseVectorD([(1, 1.0)]))]] * unread
    expected = learn_reference.stepwise_momentum(2, [pairs_of(g) for g in gradients], momentum=0.9, n_examples=20,
                                                 l2=4.0)
    model = learn.SgdMomentum(2, l2=4.0, n_examples=20, momentum=0.9)
    for gradient in gradients:
        model.update(gradient)
    assert percent(abs(model.get_weights()[0] - expected[0]) / max(map(abs, expected))) == error


def test_averaged_weights_of_avgper_and_avgmira_are_exact_but_adagrad_divides_its_stored_sums(tmp_path):
    x, y = nubrel.SparseVectorD([(1, 1.0)]), nubrel.SparseVectorD([(2, 1.0)])
    per, ada = learn.AvgPer(4), learn.AdaGrad(4)
    for model in (per, ada):
        model.update([(1.0, x)])
        for _ in range(9):
            model.update([(1.0, y)])
    assert ada.score(x) == 0.0 and ada.score(x, False) > 0.0
    assert ada.__reduce__()[1][1][1] == 0.0
    # x's weight is 1 at the end of all 10 steps, y's 1 to 9 at the end of steps 1 to 9.
    assert per.score(x) == per.score(x, False) == 1.0 and per.score(y) == 45.0 / 10
    assert per.__reduce__()[1][1].tolist() == [0.0, 1.0, 4.5, 0.0]
    per.save_binary(tmp_path / "per.npy")
    assert np.load(tmp_path / "per.npy").tolist() == [0.0, 1.0, 4.5, 0.0]
    assert np.asarray(per.avgWeights).tolist() == [0.0, 0.0, 36.0, 0.0]   # nothing stored

    class Target:
        def __init__(self, v):
            self.v = v

        def to_vec(self):
            return self.v

    mira = learn.AvgMira(4)
    mira.update(Target(x))
    for _ in range(9):
        mira.update(Target(y))
    # the sums over the 10 steps of the weight at the end of each step
    assert mira.__reduce__()[1][1].tolist() == mira.get_dense(0, 4).tolist() == [0.0, 1.0, 0.9, 0.0]
    assert mira.get_weights_l1() == (10.0 + 9.0) / 10
    assert np.asarray(mira.avgWeights).tolist() == [0.0, 0.0, 8.0, 0.0]   # nothing stored
    assert mira.score(x) == mira.score(x, False) == 1.0
    mira.get_dense(0, 4, False)
    assert np.asarray(mira.avgWeights)[[1, 2]].tolist() == [10.0, 9.0]


def mira_given(w):
    model = learn.AvgMira(len(w))
    model.set_weights(w)
    return model


REBUILT = {
    "make_classifier('avgper')": lambda w: learn.make_classifier("avgper", w),
    "unpickled AvgMira": lambda w: pickle.loads(pickle.dumps(mira_given(w))),
    "AvgMira.set_weights": mira_given,
}


@pytest.mark.parametrize("rebuild", REBUILT.values(), ids=REBUILT.keys())
@pytest.mark.parametrize("k, times", [(1, 2.0), (10, 1.1)])
def test_a_rebuilt_learner_trained_on_counts_its_given_weights_as_one_step_more(rebuild, k, times):
    x, y = nubrel.SparseVectorD([(1, 1.0)]), nubrel.SparseVectorD([(2, 1.0)])
    model = rebuild(np.array([0.0, 3.0, 0.0, 0.0]))
    for _ in range(k):  # none touches feature 1
        if isinstance(model, learn.AvgMira):
            model.update(Summed(y), 1.0 + abs(model.score(y, False)))
        else:
            model.update([(1.0, y)])
    assert model.score(x, False) == 3.0 and model.score(x) == pytest.approx(3.0 * times, rel=1e-15)


BIG = 2**30 + 5  # two of them in a row or column pass 2^31 - 1


def int_matrix(rows):
    return nubrel.CSRMatrixI([nubrel.SparseVectorI(row) for row in rows])


def scores(matrix):
    return {(i, c): s for i, c, s in matrix.item_iter()}


USE_DOUBLE = "; a CSRMatrixD holds such sums"


@pytest.mark.parametrize("rows, text, refusing", [
    ([[(0, BIG), (1, 3)], [(0, BIG), (1, 1), (2, 4)]], "column 0 sums to %d, outside int32" % (2 * BIG),
     ["right_marginals", "transform_mi", "transform_mi_discount", "transform_ll", "thresholds_norm"]),
    ([[(0, 3), (1, 4)], [(0, BIG), (1, BIG)], [(2, 2**31 - 1)]], "row 1 sums to %d, outside int32" % (2 * BIG),
     ["left_marginals", "transform_mi", "transform_mi_discount", "transform_ll", "transform_l1"]),
], ids=["column", "row"])
def test_an_int32_marginal_outside_int32_stops_the_calls_that_read_it(rows, text, refusing):
    m = int_matrix(rows)
    for name in refusing:
        args = (0.5,) if name == "thresholds_norm" else ()
        check_raises(OverflowError, text + USE_DOUBLE, getattr(m, name), *args)
    exact = nubrel.CSRMatrixD([nubrel.SparseVectorD(row) for row in rows])
    for name in {"left_marginals", "right_marginals", "transform_l1"} - set(refusing):
        got, want = getattr(m, name)(), getattr(exact, name)()
        assert (scores(got) == scores(want)) if name.startswith("transform") else got.tolist() == want.tolist()


def test_an_int32_row_sum_that_comes_back_inside_int32_is_taken():
    m = int_matrix([[(0, 2**31 - 1), (1, 1), (2, -1)]])
    assert m.left_marginals().tolist() == [2**31 - 1] and m.left_marginals().dtype == np.int32


@pytest.mark.parametrize("q", [0.1, 0.5, 0.975])
def test_thresholds_norm_scales_by_the_column_count_and_the_inverse_error_function(q):
    dense = np.array([[1, 2, 0], [3, 0, 0], [0, 0, 5], [0, 0, 0], [4, 1, 2]])  # R = 5 rows, n = 3 columns
    m = int_matrix([[(c, int(v)) for c, v in enumerate(row) if v] for row in dense])
    mean, squares = dense.mean(axis=0), (dense * dense).mean(axis=0)
    z = (m.thresholds_norm(q) - mean) / np.sqrt(3 / 2 * (squares - mean * mean))
    np.testing.assert_allclose(z, scipy.special.erfinv(2 * q - 1), rtol=5e-8, atol=1e-15)
    if q == 0.975:
        assert z.round(3).tolist() == [1.386] * 3


@pytest.mark.parametrize("rows", [[[(0, BIG)], [(0, BIG)]], [[], []]], ids=["one column", "no entries"])
def test_thresholds_norm_of_one_column_divides_by_zero_before_the_marginals_overflow(rows):
    check_raises(ZeroDivisionError, "float division", int_matrix(rows).thresholds_norm, 0.5)


# Three counts of 2^30 summed or multiplied in int32 wrap to -2^30; the
# sums and products that other tests already show wrapping (CSRMatrixI's +,
# SparseVectorI's +, -, *=, dotSelf, dotSparse, dotFull) are not repeated
# here.
Q = 2**30


def three_records(cls, n_ids):
    records = np.array([[0] * n_ids + [Q]] * 3, dtype=np.int32)
    v = cls()
    v.extend(records)
    return list(v)[-1][-1]


def added(cls, n_ids):
    a, b = cls(), cls()
    a.extend(np.array([[0] * n_ids + [Q]] * 2, dtype=np.int32))
    b.add_count(*[0] * n_ids, Q)
    return list(a + b)[-1][-1]


def folded(cls, n_ids):
    v = cls()
    for _ in range(3):
        v.add_count(*[0] * n_ids, Q)
    return list(v)[-1][-1]


def across_folds(cls, n_ids):
    """A key's count of 2^30 in each of three folded parts: the parts'
    merge sums them."""
    v = cls()
    for _ in range(3):
        v.add_count(*[0] * n_ids, Q)
        for k in range(1, 100_000):  # the fold's other records
            v.add_count(*[k] * n_ids)
    assert v.loose.get_size(False) == 0  # every record folded
    return next(record[-1] for record in v if record[:-1] == (0,) * n_ids)


def scaled(method, factors):
    m = int_matrix([[(0, Q)]])
    getattr(m, method)(factors)
    return m.get_count(0, 0)


def axpy():
    x = np.zeros(1, dtype=np.int32)
    nubrel.SparseVectorI([(0, Q)]).axpy(x, 3)
    return int(x[0])


INT32_SUMS = {
    **{f"VecI{n} compaction": (lambda n=n: three_records(getattr(nubrel, f"VecI{n}"), n)) for n in (1, 2, 3)},
    **{f"VecI{n} +": (lambda n=n: added(getattr(nubrel, f"VecI{n}"), n)) for n in (1, 2, 3)},
    **{f"LargeVecI{n}": (lambda n=n: folded(getattr(nubrel, f"LargeVecI{n}"), n)) for n in (1, 2, 3)},
    **{f"LargeVecI{n} across folds": (lambda n=n: across_folds(getattr(nubrel, f"LargeVecI{n}"), n))
       for n in (1, 2, 3)},
    "scale_rows": lambda: scaled("scale_rows", [3]),
    "scale_columns": lambda: scaled("scale_columns", np.array([3], dtype=np.int32)),
    "sqdist": lambda: nubrel.SparseVectorI([(0, 2**15), (1, 2**15), (2, 2**15)]).sqdist(nubrel.SparseVectorI()),
    "dotMatrix": lambda: int(nubrel.SparseVectorI([(0, Q), (1, Q), (2, Q)]).dotMatrix(np.ones((3, 1), np.int32))[0]),
    "axpy": axpy,
}


@pytest.mark.parametrize("total", INT32_SUMS.values(), ids=INT32_SUMS.keys())
def test_int32_sums_and_products_wrap(total):
    assert total() == -Q


@pytest.mark.parametrize("n_ids", [1, 2, 3])
def test_large_count_vectors_have_no_addition(n_ids):
    name = f"LargeVecI{n_ids}"
    cls = getattr(nubrel, name)
    check_raises(TypeError, f"unsupported operand type(s) for +: 'pallum.nubrel.{name}' and 'pallum.nubrel.{name}'",
                 operator.add, cls(), cls())


THREE_Q = nubrel.SparseVectorI([(0, Q), (1, Q), (2, Q)])


@pytest.mark.parametrize("value, want", [
    (lambda: THREE_Q.norm_l1(), 3 * Q),
    (lambda: THREE_Q.norm_l2(), math.sqrt(3) * Q),
    (lambda: THREE_Q.norm_lp(1), 3 * Q),
    (lambda: THREE_Q.norm_lp(2), math.sqrt(3) * Q),
    (lambda: THREE_Q.jsd_unnorm(nubrel.SparseVectorI()), 3 * Q / 2),
    (lambda: THREE_Q.skew_unnorm(nubrel.SparseVectorI(), 0.5), 3 * Q * math.log(2)),
], ids=["norm_l1", "norm_l2", "norm_lp(1)", "norm_lp(2)", "jsd_unnorm", "skew_unnorm"])
def test_sparse_vector_i_norms_and_divergences_sum_in_double(value, want):
    assert value() == pytest.approx(want, rel=1e-15)


def row_views(x, y):
    """x and y as the two rows of a CSRMatrixI, read through row views."""
    m = int_matrix([x, y])
    return m[0], m[1]


def vectors(x, y):
    return nubrel.SparseVectorI(x), nubrel.SparseVectorI(y)


# cosine converts each int32 value to double before it multiplies: it gives
# SparseVectorD's cosine of the same pairs, bit for bit.
@pytest.mark.parametrize("pair", [vectors, row_views], ids=["SparseVectorI", "row views"])
@pytest.mark.parametrize("x, y, want", [
    ([(0, 50000), (1, 1)], [(0, 50000), (1, 2)], 0.9999999998),
    ([(0, 50000)], [(0, 1), (1, 1)], 50000 / math.sqrt(2 * 50000**2)),
    ([(0, 46340)], [(0, 46340)], 1.0),  # the largest count whose square fits int32
    ([(0, 46341)], [(0, 46341)], 1.0),
    ([(0, 65536)], [(0, 65536)], 1.0),  # a square of 2^32
])
def test_int_cosine_forms_its_products_in_double(unraisables, pair, x, y, want):
    a, b = pair(x, y)
    got = a.cosine(b)
    assert got == nubrel.SparseVectorD(x).cosine(nubrel.SparseVectorD(y))
    assert got == pytest.approx(want, rel=1e-15)
    assert unraisables == []


@pytest.mark.parametrize("method, want", [("jaccard", 1.0), ("min_sum", 3.0 * Q)])
def test_int_jaccard_and_min_sum_do_not_wrap(method, want):
    x = [(0, Q), (1, Q), (2, Q)]
    for a, b in (vectors(x, x), row_views(x, x)):
        assert getattr(a, method)(b) == want


@pytest.mark.parametrize("factors, exc, text", [
    (np.array([3.0]), ValueError, "Buffer dtype mismatch, expected 'int' but got 'double'"),
    ([3], TypeError, "Cannot convert list to numpy.ndarray"),
    (None, IndexError, "Out of bounds on buffer access (axis 0)"),  # at the first entry
])
def test_int_scale_columns_takes_an_int32_array(factors, exc, text):
    m = int_matrix([[(0, 5)]])
    check_raises(exc, text, m.scale_columns, factors)
    m.scale_columns(np.array([3], dtype=np.int32))
    assert m.get_count(0, 0) == 15  # the refused call scaled nothing
    for rows in ([], [[]], [[], []]):  # no entry to scale: None does nothing
        empty = int_matrix(rows)
        image = file_bytes(empty)
        assert empty.scale_columns(None) is None and file_bytes(empty) == image
    later = int_matrix([[], [(3, 5)]])  # an entry in a later row: None raises there, scaling nothing
    image = file_bytes(later)
    check_raises(IndexError, "Out of bounds on buffer access (axis 0)", later.scale_columns, None)
    assert file_bytes(later) == image


def test_int_scale_rows_truncates_each_factor_toward_zero():
    # (2.9 multiplying by 2 is checked with scale_rows' conversions)
    m = int_matrix([[(0, 10), (1, 7)], [(0, 10), (1, -7)], [(0, 10)], [(1, 10)]])
    m.scale_rows([0.5, -0.5, 0.999, 1.0])
    assert m.get_size() == 6  # the zeroed rows keep their entries
    assert [list(row) for row in m] == [[(0, 0), (1, 0)], [(0, 0), (1, 0)], [(0, 0)], [(1, 10)]]


@pytest.mark.parametrize("vector_cls, first, total", [
    (nubrel.VecD2, 2**24, 2**24 + 1),
    (nubrel.VecD2, 2**53 - 1, 2**53),  # exact up to 2^53
    (nubrel.VecD2, 2**53, 2**53),  # 2^53 + 1 rounds
    (nubrel.VecF2, 2**24 - 1, 2**24),
    (nubrel.VecF2, 2**24, 2**24),  # float32: 2^24 + 1 rounds
])
def test_the_way_out_counts_in_doubles_not_in_floats(vector_cls, first, total):
    counts = vector_cls()
    counts.add_count(0, 0, float(first))
    counts.add_count(0, 1, 1.0)
    assert counts.to_csr().left_marginals().tolist() == [total]


def test_write_binary_writes_past_the_file_objects_buffer(tmp_path):
    matrix = nubrel.CSRMatrixD([nubrel.SparseVectorD([(0, 1.0)])])
    path = tmp_path / "m.csr"
    with open(path, "wb") as f:
        f.write(b"HEAD")
        matrix.write_binary(f)
    assert path.read_bytes()[:4] == b"\xa7\xde\x0d\x09"


@pytest.mark.skipif(sys.platform != "linux", reason="address-space limit as a Linux process sees it")
def test_a_small_file_with_a_large_column_id_asks_for_the_stated_memory():
    if "PALLUM_SANITIZE" in os.environ:
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    code = """
        import resource, struct
        import numpy as np
        import pallum.nubrel as nubrel
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        image = (struct.pack("<I4sI", 0x090DDEA7, b"FLT8", 1) + np.array([0, 1], "<i4").tobytes()
                 + np.array([2**31 - 1], "<u4").tobytes() + np.array([1.0], "<f8").tobytes())
        m = nubrel.csrFromBuffer(image)
        print(len(image), m.get_maxcol())
        for op in ("right_marginals", "transform_mi"):
            try:
                getattr(m, op)()
            except MemoryError as e:
                print(e)
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[0] == "32 2147483647"
    assert len(lines) == 3 and all("16.0 GiB" in line and "(2147483648,)" in line for line in lines[1:]), lines


# --- calls that change nothing when they raise ------------------------------
# Each case takes a full snapshot of the object before the failing call and
# compares it with one taken after: the entries or records, the native
# fields (a vector's arrays and owner, a matrix's record and its largest
# column once found, a count vector's storage and compact flag), the pickled
# state, and for a matrix its rows and to_scipy arrays.  Count and set
# vectors are read in place, without compacting them, so that a call that
# compacted, appended or only cleared the compact flag would show.  The
# tables run over every member of each family.
CODES = ["I", "F", "D"]
DTYPE = {"I": np.int32, "F": np.float32, "D": np.float64}
BUFFER_NAME = {"I": "int", "F": "float", "D": "double"}
NAN, INF = float("nan"), float("inf")
needs_cap = pytest.mark.skipif("PALLUM_SANITIZE" in os.environ, reason="the address-space cap breaks AddressSanitizer")


def unchanged_after(state, exc_type, text, fn, *args, **kwargs):
    """Checks that fn(*args, **kwargs) raises exactly exc_type with text and
    that state() reads the same before and after."""
    before = state()
    check_raises(exc_type, text, fn, *args, **kwargs)
    assert state() == before


def sparse_state(v):
    """A sparse vector's entries, native fields, pickled state and export."""
    f = fields(v)
    return (list(v), (f.owner, f.idx_ptr, f.vals_ptr, f.my_len), v.__reduce_ex__(2)[2],
            [a.tobytes() for a in v.to_scipy()])


def matrix_state(m):
    """A matrix's native fields (read before get_maxcol), rows, arrays and pickle."""
    f = MatrixFields.from_address(id(m))
    return ((f.mat, f.cached_maxcol, f.owner), len(m), m.get_size(), m.get_maxcol(), [list(row) for row in m],
            [a.tobytes() for a in m.to_scipy()], pickle.dumps(m))


MATRIX_ROWS = [[(0, 2), (3, 4)], [], [(1, 6)]]


def matrix_of(code, kind="owned"):
    """The matrix of MATRIX_ROWS, owned or read in place from its file image
    (in bytes, a bytearray or a memory-mapped file), its largest column
    already found, so that a call that forgot it would show."""
    m = matrix_class(code)([vector_class(code)(row) for row in MATRIX_ROWS])
    if kind != "owned":
        with tempfile.TemporaryFile() as f:
            m.write_binary(f)
            f.seek(0)
            m = nubrel.mmapCSR(f) if kind == "mapped" else nubrel.csrFromBuffer(
                {"bytes": bytes, "bytearray": bytearray}[kind](f.read()))
    m.get_maxcol()
    return m


def sparse_target(code, kind):
    """(vector, snapshot) for a kind of sparse vector: one without arrays, one
    with arrays of length 0, one with entries, a row view of an owned matrix
    or of one read from bytes or a memory map (the snapshot takes in the
    matrix), or a matrix's empty row, which is the shared empty vector."""
    cls = vector_class(code)
    made = {"no arrays": cls, "zero length": lambda: cls([]), "entries": lambda: cls([(1, 2), (4, 3)])}
    if kind in made:
        v = made[kind]()
        return v, lambda: sparse_state(v)
    m = matrix_of(code, {"row": "owned", "empty row": "owned", "bytes row": "bytes", "mapped row": "mapped"}[kind])
    v = m[1] if kind == "empty row" else m[0]
    return v, lambda: (sparse_state(v), matrix_state(m))


# Arguments that do not convert: (argument, exception, text).
INT32_REFUSALS = [("x", TypeError, "an integer is required"), (None, TypeError, "an integer is required"),
                  (2**31, OverflowError, "value too large to convert to int"),
                  (-2**31 - 1, OverflowError, "value too large to convert to int"),
                  (NAN, ValueError, "cannot convert float NaN to integer"),
                  (INF, OverflowError, "cannot convert float infinity to integer")]
FLOAT_REFUSALS = [("x", TypeError, "must be real number, not str"),
                  (None, TypeError, "must be real number, not NoneType")]
FACTOR_REFUSALS = {"I": INT32_REFUSALS, "F": FLOAT_REFUSALS, "D": FLOAT_REFUSALS}
IN_PLACE_REFUSALS = [(code, op, arg, exc, text) for code in CODES
                     for op, table in ((operator.imul, FACTOR_REFUSALS[code]), (operator.ilshift, INT32_REFUSALS))
                     for arg, exc, text in table]
READ_ONLY = (ValueError, "the matrix's arrays are read-only")


def case_id(*parts):
    return "-".join(getattr(p, "__name__", repr(p)) for p in parts)


def each_case(table, keys):
    """(key, index) of every case of table(key), for parametrize."""
    return [(key, k) for key in keys for k in range(len(table(key)))]


@pytest.mark.parametrize("kind", ["entries", "row", "bytes row", "mapped row"])
@pytest.mark.parametrize("code, op, arg, exc, text", IN_PLACE_REFUSALS,
                         ids=[case_id(c, op, arg) for c, op, arg, _, _ in IN_PLACE_REFUSALS])
def test_sparse_in_place_operators_change_nothing_when_they_raise(code, op, arg, exc, text, kind):
    v, state = sparse_target(code, kind)
    unchanged_after(state, exc, text, op, v, arg)


@pytest.mark.parametrize("kind", ["bytes row", "mapped row"])
@pytest.mark.parametrize("op, arg", [(operator.imul, 2), (operator.ilshift, 1)], ids=["imul", "ilshift"])
@pytest.mark.parametrize("code", CODES)
def test_sparse_in_place_operators_refuse_a_row_of_a_read_only_matrix(code, op, arg, kind):
    v, state = sparse_target(code, kind)
    unchanged_after(state, *READ_ONLY, op, v, arg)


@pytest.mark.parametrize("code", CODES)
def test_in_place_shifts_and_int_factors_at_the_int32_borders_are_taken(code):
    v = vector_class(code)([(2**31, 1)])
    v <<= 2**31 - 1
    v <<= -2**31
    assert list(v) == [(2**31 - 1, 1)]
    if code == "I":
        for factor in (2**31 - 1, -2**31):
            w = nubrel.SparseVectorI([(0, 1)])
            w *= factor
            assert list(w) == [(0, factor)]


def read_only_array(code):
    a = np.ones(2, DTYPE[code])
    a.setflags(write=False)
    return a


def dense_refusals(code):
    """Arrays that from_dense refuses before it looks at the vector."""
    return [([0, 1], TypeError, "a bytes-like object is required, not 'list'"),
            (np.ones(2, np.int64), ValueError, f"Buffer dtype mismatch, expected '{BUFFER_NAME[code]}' but got 'long'"),
            (np.ones((2, 2), DTYPE[code]), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
            (read_only_array(code), ValueError, "buffer source array is read-only")]


SPARSE_KINDS = ["no arrays", "zero length", "entries", "row", "empty row", "bytes row"]


@pytest.mark.parametrize("kind", SPARSE_KINDS)
@pytest.mark.parametrize("code, case", each_case(dense_refusals, CODES))
def test_from_dense_raises_for_a_wrong_array_and_changes_nothing(code, case, kind):
    arg, exc, text = dense_refusals(code)[case]
    v, state = sparse_target(code, kind)
    unchanged_after(state, exc, text, v.from_dense, arg)


def strided_array(code, n, value=0):
    """A writable array of n elements that all lie on one element."""
    return np.lib.stride_tricks.as_strided(np.full(1, value, DTYPE[code]), shape=(n,), strides=(0,), writeable=True)


def reported_unchanged(unraisables, state, fn, arg, report):
    """fn(arg) returns 0 after exactly the one unraisable report, and
    state() reads the same before and after."""
    before = state()
    assert fn(arg) == 0
    assert [(t, text, str(obj)) for t, text, obj in unraisables] == [report]
    assert state() == before


@pytest.mark.parametrize("kind", ["entries", "row", "empty row", "bytes row"])
@pytest.mark.parametrize("code", CODES)
def test_from_dense_on_a_vector_that_holds_arrays_reports_and_changes_nothing(unraisables, code, kind):
    v, state = sparse_target(code, kind)
    reported_unchanged(unraisables, state, v.from_dense, np.array([0, 5], DTYPE[code]),
                       (AssertionError, "", f"pallum.nubrel.SparseVector{code}.from_dense"))


@pytest.mark.parametrize("kind", ["no arrays", "zero length"])
@pytest.mark.parametrize("code", CODES)
def test_from_dense_of_2_to_the_31_elements_reports_and_changes_nothing(unraisables, code, kind):
    v, state = sparse_target(code, kind)
    reported_unchanged(unraisables, state, v.from_dense, strided_array(code, 2**31),
                       (OverflowError, "dense array too long for from_dense (at most 2147483647 elements)",
                        f"pallum.nubrel.SparseVector{code}.from_dense"))


def test_from_dense_takes_2_to_the_31_minus_1_elements(unraisables):
    # The border of the length test, which all members share (a walk of
    # 2^31 - 1 zeros: about two seconds, so one member).
    v = nubrel.SparseVectorD()
    assert v.from_dense(strided_array("D", 2**31 - 1)) == 0
    assert list(unraisables) == [] and fields(v).idx_ptr is not None


class TwoItems:
    """A state of length 2 whose iteration yields `items`, then raises
    KeyError if `fail`."""

    def __init__(self, items, fail):
        self.items, self.fail = items, fail

    def __len__(self):
        return 2

    def __iter__(self):
        yield from self.items
        if self.fail:
            raise KeyError("state")


def sparse_state_refusals(code):
    """States that __setstate__ of a vector without arrays refuses; a vector
    that holds arrays refuses those of length 2 with AssertionError first."""
    width = np.dtype(DTYPE[code]).itemsize
    ids, values = b"\1\0\0\0", bytes(width)
    return [(None, TypeError, "object of type 'NoneType' has no len()"),
            (5, TypeError, "object of type 'int' has no len()"),
            (iter([ids, values]), TypeError, "object of type 'list_iterator' has no len()"),
            ((ids, "x"), TypeError, "expected bytes, str found"),
            (("x", values), TypeError, "expected bytes, str found"),
            ((memoryview(ids), values), TypeError, "expected bytes, memoryview found"),
            ((ids, values[:-1]), ValueError, f"value data too short: 1 ids need {width} bytes, got {width - 1}"),
            (b"ab", TypeError, "expected bytes, int found"),
            (TwoItems([ids], True), KeyError, "'state'"),
            (TwoItems([ids, values, values], False), ValueError, "too many values to unpack (expected 2)")]


@pytest.mark.parametrize("kind", SPARSE_KINDS)
@pytest.mark.parametrize("code, case", each_case(sparse_state_refusals, CODES))
def test_sparse_setstate_changes_nothing_when_it_raises(code, case, kind):
    state_arg, exc, text = sparse_state_refusals(code)[case]
    if kind != "no arrays" and hasattr(state_arg, "__len__"):
        exc, text = AssertionError, ""
    v, state = sparse_target(code, kind)
    unchanged_after(state, exc, text, v.__setstate__, state_arg)


@pytest.mark.parametrize("kind", SPARSE_KINDS)
@pytest.mark.parametrize("code", CODES)
def test_sparse_setstate_ignores_a_state_of_another_length_than_2(code, kind):
    v, state = sparse_target(code, kind)
    before = state()
    for ignored in [(), (b"\1\0\0\0",), (b"\1\0\0\0", bytes(8), bytes(8)), [None, None, None]]:
        assert v.__setstate__(ignored) is None
    assert state() == before


# --- in a fresh process: memory running out, assertions off --------------------

def capped_outcome(state, headroom, fn, *args):
    """For a fresh process: calls fn(*args) with the address space capped
    `headroom` bytes above what is in use, then lifts the cap.  Returns the
    result, or the exception as (name, text), named by its first built-in
    class (numpy's MemoryError subclass as MemoryError); whether state()
    reads as before; and the unraisable reports as (name, text, object)."""
    before = state()
    reports = []
    previous, sys.unraisablehook = sys.unraisablehook, reports.append
    old = cap_address_space(headroom)
    try:
        outcome = fn(*args)
    except Exception as e:  # noqa: BLE001 - returned, not handled
        outcome = (next(c for c in type(e).__mro__ if c.__module__ == "builtins").__name__, str(e))
    finally:
        resource.setrlimit(resource.RLIMIT_AS, old)
        sys.unraisablehook = previous
    return outcome, state() == before, [(r.exc_type.__name__, str(r.exc_value), str(r.object)) for r in reports]


def fresh_results(script, *flags):
    """Runs script in a fresh interpreter (with the given flags), this module
    at hand as `t`; returns the literal that its last line prints."""
    prefix = f"import sys\nsys.path.insert(0, {TESTS_DIR!r})\nimport numpy as np\nimport test_readme as t\n"
    rc, out, err = run_python(prefix + textwrap.dedent(script), *flags)
    assert rc == 0, err
    return ast.literal_eval(out.strip().splitlines()[-1])


@needs_cap
def test_sparse_vectors_change_nothing_when_memory_runs_out():
    results = fresh_results("""
        out = []
        for code in t.CODES:
            for kind in ("no arrays", "zero length"):
                v, state = t.sparse_target(code, kind)
                out.append(t.capped_outcome(state, 32 << 20, v.from_dense, t.strided_array(code, 10**8, 1)))
            v, state = t.sparse_target(code, "no arrays")
            out.append(t.capped_outcome(state, 32 << 20, v.__setstate__,
                                        (bytes(4 << 24), bytes(np.dtype(t.DTYPE[code]).itemsize << 24))))
        print(out)
    """)
    reported = {code: (0, True, [("MemoryError", "", f"pallum.nubrel.SparseVector{code}.from_dense")])
                for code in CODES}
    assert results == [r for code in CODES for r in (reported[code], reported[code], (("MemoryError", ""), True, []))]


def test_without_assertions_from_dense_and_setstate_refill_an_owning_vector():
    results = fresh_results("""
        out, reports = [], []
        sys.unraisablehook = lambda r: reports.append((r.exc_type.__name__, str(r.exc_value)))
        for code in t.CODES:
            for kind in ("entries", "row", "empty row"):
                for call in ("from_dense", "__setstate__"):
                    v, state = t.sparse_target(code, kind)
                    before = state()
                    arg = (np.array([0, 7], t.DTYPE[code]) if call == "from_dense"
                           else ((5).to_bytes(4, "little"), np.array([7], t.DTYPE[code]).tobytes()))
                    try:
                        result = getattr(v, call)(arg)
                    except Exception as e:
                        result = (type(e).__name__, str(e))
                    out.append((result, state() == before, list(v), reports[:]))
                    reports.clear()
        print(out)
    """, "-O")
    view = ("ValueError", "cannot refill a view of another object's memory")
    assertion = ("AssertionError", "")
    assert results == 3 * [(1, False, [(1, 7)], []), (None, False, [(5, 7)], []),
                           (0, True, [(0, 2), (3, 4)], [view]), (view, True, [(0, 2), (3, 4)], []),
                           (0, True, [], [assertion]), (assertion, True, [], [])]


# --- weighted lists -------------------------------------------------------------

def weighted_state(lst):
    """A weighted list's (weight, member) pairs, members by identity, and
    the pickled state of its weighted sum."""
    return [(w, id(v)) for w, v in lst], len(lst), lst.to_vec().__reduce_ex__(2)[2]


def add_refusals(code):
    cls = vector_class(code)
    other = vector_class("D" if code == "F" else "F")
    vec = f"Argument 'vec' has incorrect type (expected pallum.nubrel.SparseVector{code}, got %s)"
    return ([((None,), {}, TypeError, vec % "NoneType"),
             ((other(),), {}, TypeError, vec % f"pallum.nubrel.{other.__name__}"),
             ((), {}, TypeError, "add() takes at least 1 positional argument (0 given)"),
             ((cls(), 1, 2), {}, TypeError, "add() takes at most 2 positional arguments (3 given)"),
             ((cls(),), {"size": 1}, TypeError, "add() got an unexpected keyword argument 'size'"),
             ((cls(),), {"vec": cls()}, TypeError, "add() got multiple values for keyword argument 'vec'")]
            + [((cls(), weight), {}, exc, text) for weight, exc, text in FACTOR_REFUSALS[code]])


@pytest.mark.parametrize("code, case", each_case(add_refusals, CODES))
def test_weighted_list_add_changes_nothing_when_it_raises(code, case):
    args, kwargs, exc, text = add_refusals(code)[case]
    lst = getattr(nubrel, f"SparseVectors{code}")()
    lst.add(vector_class(code)([(1, 2)]), 3)
    lst.add(vector_class(code)([(0, 1), (1, 1)]))
    unchanged_after(lambda: weighted_state(lst), exc, text, lst.add, *args, **kwargs)


@needs_cap
def test_weighted_list_add_changes_nothing_when_memory_runs_out():
    # 2^23 members fill the weights' storage, so the next add must grow it.
    results = fresh_results("""
        out = []
        for code in t.CODES:
            lst, v = getattr(t.nubrel, f"SparseVectors{code}")(), t.vector_class(code)([(1, 2)])
            for _ in range(2**23):
                lst.add(v, 1)
            state = lambda: (len(lst), lst[len(lst) - 1][0], lst[len(lst) - 1][1] is v)
            out.append(t.capped_outcome(state, 16 << 20, lst.add, v, 2))
            del lst
        print(out)
    """)
    assert results == 3 * [(("MemoryError", "std::bad_alloc"), True, [])]


# --- matrices -------------------------------------------------------------------

MATRIX_KINDS = ["owned", "bytearray", "bytes", "mapped"]


@pytest.mark.parametrize("kind", MATRIX_KINDS)
@pytest.mark.parametrize("code, arg, exc, text", [(code, *r) for code in CODES for r in INT32_REFUSALS],
                         ids=[case_id(code, r[0]) for code in CODES for r in INT32_REFUSALS])
def test_matrix_in_place_shift_changes_nothing_when_it_raises(code, arg, exc, text, kind):
    m = matrix_of(code, kind)
    unchanged_after(lambda: matrix_state(m), exc, text, operator.ilshift, m, arg)


@pytest.mark.parametrize("kind", ["bytes", "mapped"])
@pytest.mark.parametrize("code", CODES)
def test_matrix_in_place_shift_refuses_a_read_only_matrix(code, kind):
    m = matrix_of(code, kind)
    unchanged_after(lambda: matrix_state(m), *READ_ONLY, operator.ilshift, m, 1)


def rows_refusals(code):
    """Arguments of fromVectors that it refuses, each made anew."""
    cls = vector_class(code)
    other = vector_class("D" if code == "F" else "F")
    name = f"pallum.nubrel.SparseVector{code}"

    def a_row_then_an_error():
        yield cls([(0, 1)])
        raise KeyError("rows")

    return [(None, TypeError, "'NoneType' object is not iterable"),
            (5, TypeError, "'int' object is not iterable"),
            ([cls([(0, 1)]), None], TypeError, f"Cannot convert NoneType to {name}"),
            (iter([cls([(0, 1)]), other()]), TypeError, f"Cannot convert pallum.nubrel.{other.__name__} to {name}"),
            ((cls(), 3), TypeError, f"Cannot convert int to {name}"),
            ("ab", TypeError, f"Cannot convert str to {name}"),
            (a_row_then_an_error(), KeyError, "'rows'")]


@pytest.mark.parametrize("kind", MATRIX_KINDS)
@pytest.mark.parametrize("code, case", each_case(rows_refusals, CODES))
def test_from_vectors_changes_nothing_when_it_raises(code, case, kind):
    rows, exc, text = rows_refusals(code)[case]
    m = matrix_of(code, kind)
    unchanged_after(lambda: matrix_state(m), exc, text, m.fromVectors, rows)


def matrix_state_refusals(code):
    own = f"Vec{code}2"
    other = "VecI2" if code == "D" else "VecD2"
    text = f"Argument 'tmp' has incorrect type (expected pallum.nubrel.{own}, got %s)"
    return [(None, text % "NoneType"), (5, text % "int"), (nubrel.VecI1(), text % "pallum.nubrel.VecI1"),
            (getattr(nubrel, other)(), text % f"pallum.nubrel.{other}"), (getattr(nubrel, own), text % "type")]


@pytest.mark.parametrize("kind", MATRIX_KINDS)
@pytest.mark.parametrize("code, case", each_case(matrix_state_refusals, CODES))
def test_matrix_setstate_changes_nothing_when_it_refuses_its_argument(code, case, kind):
    tmp, text = matrix_state_refusals(code)[case]
    m = matrix_of(code, kind)
    unchanged_after(lambda: matrix_state(m), TypeError, text, m.__setstate__, tmp)


@needs_cap
def test_matrices_change_nothing_when_rows_or_memory_run_out():
    # 2^11 rows of 2^20 entries: 2^31 entries in all; one entry fewer asks
    # for 16 or 24 GiB.  A row id of 2^31 - 3 asks for 8 GiB of offsets;
    # from 2^31 - 2 on, the rows would outnumber the 2^31 - 2 that a matrix
    # holds.  2^22 rows of one entry ask for 48 MiB or more.
    results = fresh_results("""
        out = []
        for code in t.CODES:
            full, short = t.vector_class(code)(), t.vector_class(code)()
            full.from_dense(np.ones(2**20, t.DTYPE[code]))
            short.from_dense(np.ones(2**20 - 1, t.DTYPE[code]))
            m = t.matrix_of(code)
            state = lambda: t.matrix_state(m)
            for rows in ([full] * 2**11, [full] * (2**11 - 1) + [short]):
                out.append(t.capped_outcome(state, 16 << 20, m.fromVectors, rows))
            vec = getattr(t.nubrel, f"Vec{code}2")
            for row in (2**31 - 3, 2**31 - 2, 2**31, 2**32 - 1):
                tmp = vec()
                tmp.add_count(row, 0)
                out.append(t.capped_outcome(state, 16 << 20, m.__setstate__, tmp))
            tmp = vec()
            tmp.extend(np.column_stack([np.arange(2**22), np.zeros(2**22, np.int64), np.ones(2**22, np.int64)]))
            tmp.get_size()
            out.append(t.capped_outcome(state, 16 << 20, m.__setstate__, tmp))
        print(out)
    """)
    too_many = (("OverflowError", "a CSR matrix holds at most 2147483647 entries and 2147483646 rows"), True, [])
    no_memory = (("MemoryError", "std::bad_alloc"), True, [])
    assert results == 3 * ([too_many] + 6 * [no_memory])


# --- count, set and large vectors -------------------------------------------------

COUNT_NAMES = [f"Vec{letter}{n}" for letter in "IFDV" for n in (1, 2, 3)]
LARGE_NAMES = ["Large" + name for name in COUNT_NAMES]


def record_bytes(name):
    v = getattr(nubrel, name)()
    v.add_count(*[1] * int(name[-1]))  # a count vector's record counts 1
    f = io.BytesIO()
    v.tofile(f)
    return len(f.getvalue()) - len(f"{name[3:]} 1\n")


RECORD_BYTES = {name: record_bytes(name) for name in COUNT_NAMES}

ID_REFUSALS = [(-1, OverflowError, "can't convert negative value to coordinate_t"),
               (2**32, OverflowError, "value too large to convert to coordinate_t"),
               (2**64, OverflowError, "int too big to convert"),
               ("x", TypeError, "an integer is required"),
               (NAN, ValueError, "cannot convert float NaN to integer")]
COUNT_REFUSALS = {"I": INT32_REFUSALS + [(2**64, OverflowError, "Python int too large to convert to C long")],
                  "F": FLOAT_REFUSALS, "D": FLOAT_REFUSALS, "V": []}


def count_state(v):
    """A count or set vector as it lies, read in place without compacting
    it: a digest of its records' bytes, their number, the capacity and
    address of its storage, and its compact flag."""
    f = vec_fields(v)
    name = next(c.__name__ for c in type(v).__mro__ if c.__module__ == "pallum.nubrel")
    size = f.size * RECORD_BYTES[name]
    digest = hashlib.sha256(ctypes.string_at(f.data, size) if size else b"").hexdigest()
    return digest, f.size, f.capacity, f.data, f.compact


def record_refusals(name):
    """Records that add_count and append of `name` refuse, as the ids and
    then the count (none for a set): a bad last id, or a bad count."""
    n, letter = int(name[-1]), name[-2]
    ids, count = [7] * (n - 1), [] if letter == "V" else [3]
    return ([(ids + [bad] + count, exc, text) for bad, exc, text in ID_REFUSALS]
            + [(ids + [7, bad], exc, text) for bad, exc, text in COUNT_REFUSALS[letter]])


def arity_refusals(name):
    """Argument lists of the wrong length for add_count of `name`."""
    n, letter = int(name[-1]), name[-2]
    plural = "s" if n > 1 else ""
    if letter == "V":
        return [([1] * k, TypeError, f"add_count() takes exactly {n} positional argument{plural} ({k} given)")
                for k in (n - 1, n + 2)]
    return [([1] * (n - 1), TypeError, f"add_count() takes at least {n} positional argument{plural} ({n - 1} given)"),
            ([1] * (n + 2), TypeError, f"add_count() takes at most {n + 1} positional arguments ({n + 2} given)")]


def unpack_refusals(name):
    """Arguments that append of `name` refuses as a record."""
    n, letter = int(name[-1]), name[-2]
    k = n if letter == "V" else n + 1
    if name == "VecV1":  # its argument is the id itself
        return [((1, 2), TypeError, "an integer is required"), (None, TypeError, "an integer is required")]

    def values_then_an_error():
        yield from range(1, k + 1)
        raise KeyError("record")

    return [(tuple(range(1, k)), ValueError, f"need more than {k - 1} value{'s' if k > 2 else ''} to unpack"),
            (list(range(1, k + 2)), ValueError, f"too many values to unpack (expected {k})"),
            (iter(range(1, k + 2)), ValueError, f"too many values to unpack (expected {k})"),
            (5, TypeError, "'int' object is not iterable"),
            (values_then_an_error(), KeyError, "'record'")]


def count_refusals(name, method):
    """(arguments, exception, text) of the calls of `method` that refuse."""
    records = record_refusals(name)
    if method == "add_count":
        return records + arity_refusals(name)
    whole = [([r[0]] if name == "VecV1" else [r], exc, text) for r, exc, text in records]
    return whole + [([arg], exc, text) for arg, exc, text in unpack_refusals(name)]


def count_filled(name, compact):
    """A vector of class `name` holding records added out of order, then
    made compact or not."""
    v = getattr(nubrel, name)()
    for i in (5, 2, 5, 9):
        v.add_count(*[i] * int(name[-1]))
    if compact:
        v.get_size()
    return v


COUNT_CASES = [(name, method, k) for name in COUNT_NAMES for method in ("add_count", "append")
               for k in range(len(count_refusals(name, method)))]


@pytest.mark.parametrize("compact", [False, True], ids=["loose", "compact"])
@pytest.mark.parametrize("name, method, case", COUNT_CASES)
def test_count_and_set_vectors_change_nothing_when_a_record_is_refused(name, method, case, compact):
    args, exc, text = count_refusals(name, method)[case]
    v = count_filled(name, compact)
    unchanged_after(lambda: count_state(v), exc, text, getattr(v, method), *args)


@pytest.mark.parametrize("name", COUNT_NAMES + LARGE_NAMES)
def test_ids_and_counts_at_their_borders_are_taken(name):
    n, letter = int(name[-1]), name[-2]
    v = getattr(nubrel, name)()
    counts = {"I": [2**31 - 1, -2**31], "F": [1.0], "D": [1.0], "V": []}[letter]
    for count in counts or [None]:
        v.add_count(*[0] * (n - 1), 2**32 - 1, *([] if count is None else [count]))
    assert sum(1 for _ in v) == 1


@needs_cap
def test_count_and_set_vectors_report_running_out_of_memory_and_change_nothing():
    # 2^22 records, storage full: growing it asks for 16 MiB or more.
    results = fresh_results("""
        out = []
        for name in t.COUNT_NAMES:
            n, letter = int(name[-1]), name[-2]
            k = n if letter == "V" else n + 1
            v = getattr(t.nubrel, name)()
            rows = np.ones((2**22, k), np.uint32) if k > 1 else np.ones(2**22, np.uint32)
            v.extend(rows)
            f = t.vec_fields(v)
            v.extend(rows[:f.capacity - f.size])
            assert f.size == f.capacity
            state = lambda: t.count_state(v)
            out.append(t.capped_outcome(state, 4 << 20, v.add_count, *[1] * k))
            out.append(t.capped_outcome(state, 4 << 20, v.append, 1 if name == "VecV1" else [1] * k))
            del v, rows
        print(out)
    """)
    assert results == [(None, True, [("MemoryError", "", f"pallum.nubrel.{name}.c_add")])
                       for name in COUNT_NAMES for _ in range(2)]


def large_state(lv):
    """A large vector's loose part and compact parts, by identity and as
    they lie."""
    loose, parts = lv.loose, lv.compact
    return (id(loose), loose is not None and count_state(loose), id(parts), type(parts),
            [(id(p), count_state(p)) for p in parts])


def large_at_a_fold(name):
    """A large vector of class `name` with one compact part and 99,999
    records in its loose part: the next record it takes folds the loose
    part into a second compact part."""
    lv = getattr(nubrel, name)()
    n, letter = int(name[-1]), name[-2]
    rows = np.repeat(np.arange(99_999)[:, None], n if letter == "V" else n + 1, axis=1)
    rows = rows[:, 0] if rows.shape[1] == 1 else rows
    lv.loose.extend(rows)
    lv.add_count(*[100_000] * n)  # the 100,000th record: the first fold
    lv.loose.extend(rows)
    assert [p.get_size(False) for p in lv.compact] == [100_000] and lv.loose.get_size(False) == 99_999
    return lv


LARGE_CASES = each_case(lambda name: count_refusals(name[5:], "add_count"), LARGE_NAMES)


@pytest.mark.parametrize("name, case", LARGE_CASES)
def test_large_vectors_change_nothing_when_add_count_raises_at_a_fold(name, case):
    args, exc, text = count_refusals(name[5:], "add_count")[case]
    lv = large_at_a_fold(name)
    unchanged_after(lambda: large_state(lv), exc, text, lv.add_count, *args)


def loose_refusals(name):
    part = name[5:]
    other_type = part[:3] + ("F" if part[3] == "I" else "I") + part[4]
    other_arity = part[:4] + ("2" if part[4] == "1" else "1")
    return [(5, "int"), ([], "list"), (getattr(nubrel, part), "type"),
            (getattr(nubrel, other_type)(), "pallum.nubrel." + other_type),
            (getattr(nubrel, other_arity)(), "pallum.nubrel." + other_arity)]


@pytest.mark.parametrize("name, case", each_case(loose_refusals, LARGE_NAMES))
def test_large_vectors_keep_their_loose_part_when_assigning_it_raises(name, case):
    value, type_name = loose_refusals(name)[case]
    lv = large_at_a_fold(name)
    unchanged_after(lambda: large_state(lv), TypeError, f"Cannot convert {type_name} to pallum.nubrel.{name[5:]}",
                    setattr, lv, "loose", value)


# --- learners ----------------------------------------------------------------------

LEARNERS = [learn.AdaGrad, learn.AvgPer, learn.AvgMira, learn.SgdMomentum]
FEATURES = 6
STEPS = [nubrel.SparseVectorD([(2, 1.0)]), nubrel.SparseVectorD([(1, 1.0), (3, 2.0)])]


def step(model, x):
    if isinstance(model, learn.AvgMira):
        target = nubrel.SparseVectorsD()
        target.add(x, 1.0)
        model.update(target)
    else:
        model.update([(1.0, x)])


def trained(cls):
    model = cls(FEATURES)
    if cls is learn.SgdMomentum:
        model.set_weights(0.25)  # its updates leave the stored weights alone
    for x in STEPS + STEPS:
        step(model, x)
    return model


def learner_state(model):
    """A learner's arrays, where they lie and what they hold, its fc, the
    pickle of those that pickle, and get_weights_l1 where there is one
    (for SgdMomentum it shows the weights' scale; its get_weights would
    bring the weights up to date, so it is not called)."""
    arrays = [np.asarray(getattr(model, name)) for name in ("weights", "avgWeights", "velocity", "lastUpdated")
              if hasattr(model, name)]
    return ([(a.__array_interface__["data"][0], a.tobytes()) for a in arrays], getattr(model, "fc", None),
            model.n_dimensions, None if isinstance(model, learn.SgdMomentum) else pickle.dumps(model),
            model.get_weights_l1() if hasattr(model, "get_weights_l1") else None)


def next_step(model):
    """The learner's state after one more step, but where its arrays lie: it
    shows the state it keeps out of sight (step count, sums, last updates)."""
    step(model, STEPS[1])
    arrays, *rest = learner_state(model)
    return [data for _, data in arrays], rest


def weights_refusals(cls):
    if cls is learn.SgdMomentum:
        return [(None, TypeError, "must be real number, not NoneType"),
                ("x", TypeError, "must be real number, not str"),
                ([1.0], TypeError, "must be real number, not list")]
    read_only = np.zeros(FEATURES)
    read_only.setflags(write=False)
    return [(None, TypeError, "object of type 'NoneType' has no len()"),
            (5, TypeError, "object of type 'int' has no len()"),
            (np.zeros(FEATURES - 1), ValueError, ""), (np.zeros(FEATURES + 1), ValueError, ""),
            ([0.0] * FEATURES, TypeError, "a bytes-like object is required, not 'list'"),
            ("x" * FEATURES, TypeError, "a bytes-like object is required, not 'str'"),
            (bytes(FEATURES), BufferError, "Object is not writable."),
            (np.zeros(FEATURES, np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
            (np.zeros(FEATURES, np.int64), ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
            (np.zeros((FEATURES, 1)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
            (read_only, ValueError, "buffer source array is read-only")]


@pytest.mark.parametrize("cls, case", each_case(weights_refusals, LEARNERS),
                         ids=[f"{cls.__name__}-{k}" for cls, k in each_case(weights_refusals, LEARNERS)])
def test_set_weights_changes_nothing_when_it_refuses_its_argument(cls, case):
    arg, exc, text = weights_refusals(cls)[case]
    model = trained(cls)
    unchanged_after(lambda: learner_state(model), exc, text, model.set_weights, arg)
    assert next_step(model) == next_step(trained(cls))


@needs_cap
def test_set_weights_adopts_the_array_before_copying_the_averaged_weights():
    # The old arrays stay referenced, so that releasing them frees nothing:
    # the copy of 32 MiB for the averaged weights then fails.
    results = fresh_results("""
        out = []
        for cls in (t.learn.AdaGrad, t.learn.AvgPer, t.learn.AvgMira):
            model = cls(2**22)
            old = [np.asarray(model.weights), np.asarray(model.avgWeights)]
            w = np.ones(2**22)
            outcome, _, _ = t.capped_outcome(lambda: None, 8 << 20, model.set_weights, w)
            now = [np.asarray(a).__array_interface__["data"][0] for a in (model.weights, model.avgWeights)]
            out.append((outcome[0], now == [w.__array_interface__["data"][0], old[1].__array_interface__["data"][0]]))
            del model, old, w
        print(out)
    """)
    assert results == 3 * [("MemoryError", True)]


# --- calls that keep part of their work --------------------------------------

# extend of the count and set vectors: every member, fed each kind of
# iterable, with each element that member refuses among good ones.


def good_element(name, k):
    """Element k of a batch that every member takes: ids from 10 k up,
    count k + 1 (a VecV1's element is its one id)."""
    n, letter = int(name[-1]), name[-2]
    ids = tuple(10 * k + j for j in range(n))
    if letter == "V":
        return ids[0] if n == 1 else ids
    return ids + (k + 1,)


def refused_element(name, refusal):
    """(element, exception type, text) of a refusal, or None where the
    member takes that element."""
    n, letter = int(name[-1]), name[-2]
    width = n + (letter != "V")

    def first_id(value):
        return value if width == 1 else (value,) + (0,) * (width - 1)

    def count(value):
        return (0,) * n + (value,)

    short = width - 1
    table = {
        "a string id": (first_id("x"), TypeError, "an integer is required"),
        "an id of -1": (first_id(-1), OverflowError, "can't convert negative value to coordinate_t"),
        "an id of 2^32": (first_id(2**32), OverflowError, "value too large to convert to coordinate_t"),
        "a NaN id": (first_id(math.nan), ValueError, "cannot convert float NaN to integer"),
        "a NaN count": (count(math.nan), ValueError, "cannot convert float NaN to integer"),
        "a count of 2^31": (count(2**31), OverflowError, "value too large to convert to int"),
        "a short record": ((0,) * short, ValueError, f"need more than {short} value{'s' * (short != 1)} to unpack"),
    }
    if refusal in ("a NaN count", "a count of 2^31") and letter != "I":
        return None  # the float and double members store these counts
    if refusal == "a short record" and width == 1:
        return None  # a VecV1's element is one id, not a record
    return table[refusal]


REFUSALS = ["a string id", "an id of -1", "an id of 2^32", "a NaN id", "a NaN count", "a count of 2^31",
            "a short record"]
EXTEND_CASES = [(name, refusal) for name in COUNT_NAMES for refusal in REFUSALS
                if refused_element(name, refusal) is not None]


def as_array(elements, refusal):
    """The elements as one numpy array: rows of numbers (read in bulk), an
    object array where a string stands among them, and a one-dimensional
    object array of tuples where one record is short, as a two-dimensional
    array cannot hold one row shorter than the others."""
    if refusal == "a short record":
        arr = np.empty(len(elements), dtype=object)
        for i, e in enumerate(elements):
            arr[i] = e
        return arr
    return np.array(elements, dtype=object if refusal == "a string id" else None)


EXTEND_SOURCES = {
    "list": lambda elements, refusal: elements,
    "tuple": lambda elements, refusal: tuple(elements),
    "iterator": lambda elements, refusal: iter(elements),
    "numpy array": as_array,
}


def stored_records(v):
    """The records of a count or set vector as stored, without compacting."""
    return list(getattr(nubrel, f"I{type(v).__name__}_iter")(v))


@pytest.mark.parametrize("source", EXTEND_SOURCES, ids=EXTEND_SOURCES.keys())
@pytest.mark.parametrize("name, refusal", EXTEND_CASES, ids=[f"{n}-{r}" for n, r in EXTEND_CASES])
def test_extend_keeps_the_records_before_the_refused_element(name, refusal, source):
    bad, exc, text = refused_element(name, refusal)
    held, before, after = good_element(name, 0), [good_element(name, k) for k in (1, 2)], good_element(name, 3)
    v = getattr(nubrel, name)()
    v.append(held)
    arg = EXTEND_SOURCES[source](before + [bad, after], refusal)
    e = check_raises(exc, text, v.extend, arg)
    assert last_tb_name(e) == f"pallum.nubrel.{name}.extend"
    assert stored_records(v) == [held] + before
    if source == "iterator":
        assert next(arg) == after  # the elements after the refused one are not fetched


@pytest.mark.parametrize("name", LARGE_NAMES)
def test_large_vectors_have_no_extend(name):
    assert not hasattr(getattr(nubrel, name), "extend")


# The float and double members store what the int members refuse as a count.
@pytest.mark.parametrize("name", [name for name in COUNT_NAMES if name[-2] in "FD"])
def test_float_and_double_members_store_nan_and_counts_past_int32(name):
    n = int(name[-1])
    v = getattr(nubrel, name)()
    v.extend([(0,) * n + (math.nan,), (1,) * n + (2**31,)])
    (*_, nan), (*_, large) = stored_records(v)
    assert math.isnan(nan) and large == 2**31


# A numpy array's records are its rows in row order, whatever the order of
# its elements in memory: row 3 holds a refused value in its last id column
# (its count column for the int members), row 5 one in its first column;
# read column by column, row 5's would be met first.
LAYOUTS = {
    "C order": lambda a: a,
    "Fortran order": np.asfortranarray,
    "rows reversed twice": lambda a: a[::-1].copy()[::-1],  # a negative row stride
    "every other row": lambda a: np.repeat(a, 2, axis=0)[::2],
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", COUNT_NAMES)
def test_extend_of_an_array_keeps_the_rows_before_the_first_refused_row(name, layout):
    n, letter = int(name[-1]), name[-2]
    width = n + (letter != "V")
    rows = np.array([[10 * k + j for j in range(max(width, 2))] for k in range(8)], dtype=np.int64)
    if letter == "I":
        rows[3, n], exc, text = 2**31, OverflowError, "value too large to convert to int"
    else:
        rows[3, n - 1], exc, text = 2**32, OverflowError, "value too large to convert to coordinate_t"
    rows[5, 0] = -1
    arr = LAYOUTS[layout](rows)[:, :width]
    if name == "VecV1":
        arr = arr[:, 0]  # a one-dimensional array, strided over the rows
    kept = getattr(nubrel, name)()
    kept.extend(arr[:3])
    assert len(stored_records(kept)) == 3
    for arg in (arr, list(arr)):  # the array, and its rows as a list
        v = getattr(nubrel, name)()
        check_raises(exc, text, v.extend, arg)
        assert stored_records(v) == stored_records(kept)


# Within the refused row, the values are converted in column order: the
# ids first, then the count.
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", [name for name in COUNT_NAMES if int(name[-1]) + (name[-2] == "I") > 1])
def test_extend_of_an_array_raises_for_the_first_refused_value_of_the_row(name, layout):
    n, letter = int(name[-1]), name[-2]
    width = n + (letter != "V")
    rows = np.array([[10 * k + j for j in range(width)] for k in range(6)], dtype=np.int64)
    rows[2, width - 1] = 2**31 if letter == "I" else -1
    rows[2, 0] = 2**32
    v = getattr(nubrel, name)()
    check_raises(OverflowError, "value too large to convert to coordinate_t", v.extend, LAYOUTS[layout](rows))
    assert len(stored_records(v)) == 2


# scale_columns and scale_rows change the values in place as they walk, and
# keep what they did when they raise.  Every matrix type; the expected
# matrix is built anew and compared as a whole, through its file image.
MATRIX_CODES = ["I", "F", "D"]
ELEMENT = {"I": np.int32, "F": np.float32, "D": np.float64}
SCALED_ROWS = [{0: 2, 1: 3, 2: 5, 4: 7}, {}, {1: 11, 3: 13}, {0: 17}]  # largest column 4


def times(code, value, factor):
    """value x factor as the matrix multiplies: in its element type (an int
    factor truncated toward zero first), int32 products wrapping."""
    if code == "I":
        product = value * int(factor) % 2**32
        return product - 2**32 if product >= 2**31 else product
    return ELEMENT[code](value) * ELEMENT[code](factor)


def column_scaled(code, rows, factors):
    """The rows after scale_columns(factors): entries walked row by row, each
    row in ascending column order, scaled until the first whose column the
    factors do not reach."""
    out, stopped = [], False
    for row in rows:
        out.append({})
        for c in sorted(row):
            stopped = stopped or c >= len(factors)
            out[-1][c] = row[c] if stopped else times(code, row[c], factors[c])
    return out, stopped


@pytest.mark.parametrize("code", MATRIX_CODES)
@pytest.mark.parametrize("length", [None, 0, 1, 2, 4, 5], ids=lambda n: f"{n} factors")
def test_scale_columns_keeps_the_entries_scaled_before_the_first_column_past_the_array(code, length):
    factors = None if length is None else np.arange(2, 2 + length).astype(ELEMENT[code])
    want, raises = column_scaled(code, SCALED_ROWS, [] if factors is None else factors)
    m = make(code, SCALED_ROWS)
    if raises:
        check_raises(IndexError, "Out of bounds on buffer access (axis 0)", m.scale_columns, factors)
    else:
        assert m.scale_columns(factors) is None
    assert file_bytes(m) == file_bytes(make(code, want))
    assert raises == (length is None or length < m.get_maxcol() + 1)


@pytest.mark.parametrize("code", MATRIX_CODES)
def test_scale_columns_with_two_factors_as_the_readme_shows(code):
    m = make(code, [{0: 2, 1: 3, 2: 5}, {0: 17}])
    check_raises(IndexError, "Out of bounds on buffer access (axis 0)", m.scale_columns,
                 np.array([2, 3], ELEMENT[code]))
    assert file_bytes(m) == file_bytes(make(code, [{0: 4, 1: 9, 2: 5}, {0: 17}]))


def row_scaled(code, rows, factors, stop):
    """The rows after scale_rows(factors) with rows from `stop` on left as
    they were."""
    return [{c: times(code, v, factors[i]) for c, v in row.items()} if i < stop else dict(row)
            for i, row in enumerate(rows)]


NOT_A_NUMBER = {"I": (TypeError, "an integer is required"), "F": (TypeError, "must be real number, not str"),
                "D": (TypeError, "must be real number, not str")}
INT_ONLY = {"I": (ValueError, "cannot convert float NaN to integer")}
PAST_INT32 = {"I": (OverflowError, "value too large to convert to int")}
SHORT_LIST = {code: (IndexError, "list index out of range") for code in MATRIX_CODES}

# (factors of a matrix type code, the row whose factor fails, {code: error})
# over the four rows of SCALED_ROWS, whose row 1 is empty.
SCALE_ROWS_CASES = {
    "list of 4": (lambda code: [2, 3, 4, 5], None, {}),
    "list of 2": (lambda code: [2, 3], 2, SHORT_LIST),
    "tuple of 3": (lambda code: (2, 3, 4), 3, {c: (IndexError, "tuple index out of range") for c in MATRIX_CODES}),
    "own-type array of 4": (lambda code: np.array([2, 3, 4, 5], ELEMENT[code]), None, {}),
    "own-type array of 5": (lambda code: np.array([2, 3, 4, 5, 6], ELEMENT[code]), None, {}),
    "own-type array of 3": (lambda code: np.array([2, 3, 4], ELEMENT[code]), 3,
                            {c: (IndexError, "index 3 is out of bounds for axis 0 with size 3") for c in MATRIX_CODES}),
    "a string for the empty row": (lambda code: [2, "x", 4, 5], 1, NOT_A_NUMBER),
    "a string in an object array": (lambda code: np.array([2, 3, "x", 5], dtype=object), 2, NOT_A_NUMBER),
    "None": (lambda code: [2, 3, None, 5], 2, {"I": (TypeError, "an integer is required"),
                                              "F": (TypeError, "must be real number, not NoneType"),
                                              "D": (TypeError, "must be real number, not NoneType")}),
    "NaN in a list": (lambda code: [2, 3, math.nan, 5], 2, INT_ONLY),
    "NaN in a float64 array": (lambda code: np.array([2, 3, math.nan, 5]), 2, INT_ONLY),
    "infinity": (lambda code: [2, 3, math.inf, 5], 2,
                 {"I": (OverflowError, "cannot convert float infinity to integer")}),
    "2^40 in an int64 array": (lambda code: np.array([2, 3, 2**40, 5], dtype=np.int64), 2, PAST_INT32),
    "2^40 in a float64 array": (lambda code: np.array([2, 3, 2.0**40, 5]), 2, PAST_INT32),
    "2^70 in a list": (lambda code: [2, 3, 2**70, 5], 2, PAST_INT32),
    "2^31 in a list": (lambda code: [2, 3, 2**31, 5], 2, PAST_INT32),
    "2^31 - 1 in a list": (lambda code: [2, 3, 2**31 - 1, 5], 2, {}),
    "-2^31 - 1 in a list": (lambda code: [2, 3, -2**31 - 1, 5], 2, PAST_INT32),
    "-2^31 in a list": (lambda code: [2, 3, -2**31, 5], 2, {}),
}


@pytest.mark.parametrize("code", MATRIX_CODES)
@pytest.mark.parametrize("factors_of, row, errors", SCALE_ROWS_CASES.values(), ids=SCALE_ROWS_CASES.keys())
def test_scale_rows_keeps_the_rows_scaled_before_the_failing_factor(code, factors_of, row, errors):
    factors = factors_of(code)
    m = make(code, SCALED_ROWS)
    if code in errors:
        check_raises(*errors[code], m.scale_rows, factors)
        stop = row
    else:
        assert m.scale_rows(factors) is None
        stop = len(SCALED_ROWS)
    want = make(code, row_scaled(code, SCALED_ROWS, factors, stop))
    assert file_bytes(m) == file_bytes(want)


# The learners' update: what a failed call keeps, against the plain-Python
# transcriptions of the learners (bit for bit).  Each learner has trained a
# few steps first, so that the step count and the sums matter.
N_FEATURES = 6
PAIR_LEARNERS = {"AdaGrad": {}, "AvgPer": {}, "SgdMomentum": {"l2": 0.01}}  # l2: the weight scale shrinks


def pretrained(name):
    """(learner, its transcription) after three steps; AvgMira's over
    features 0 to 3."""
    kwargs = PAIR_LEARNERS.get(name, {})
    m, r = getattr(learn, name)(N_FEATURES, **kwargs), getattr(learn_reference, name)(N_FEATURES, **kwargs)
    for k in range(3):
        if name == "AvgMira":
            v = vec([(k, 1.0), (k + 1, -0.5)])
            m.update(Summed(v), 1.0 + k)
            r.update(list(v), 1.0 + k)
        else:
            gradient = [(1.0 + k, vec([(k, 1.0), (k + 2, -0.5)])), (-0.5, vec([(5, 2.0)]))]
            m.update(gradient)
            r.update(pairs_of(gradient))
    return m, r


def learner_arrays(m):
    if isinstance(m, learn.SgdMomentum):
        return bits(m.velocity), bits(m.weights)
    return bits(m.weights), bits(m.avgWeights)


def check_agrees(m, r):
    """The learner's arrays are the transcription's, and so is what shows
    its step count: the averaged score of a probe (SgdMomentum: its real
    weights, whose catch-up sets every step record to the step count)."""
    if isinstance(m, learn.SgdMomentum):
        assert learner_arrays(m) == (bits(r.vel), bits(r.w))
        assert bits(m.get_weights()) == bits(r.get_weights())
        assert list(m.lastUpdated) == [r.t] * N_FEATURES
    else:
        assert learner_arrays(m) == (bits(r.w), bits(r.avg))
        probe = vec([(k, 1.0) for k in range(N_FEATURES)])
        assert bits(m.score(probe)) == bits(r.score(list(probe)))


def kept_without_the_step(r, prefix):
    """The transcription after the work a failed update keeps: the pairs and
    entries of prefix applied, the step count and the weight scale as they
    were."""
    t, scale = r.t, getattr(r, "scale", None)
    r.update(prefix)
    r.t = t
    if scale is not None:
        r.scale = scale


X = vec([(0, 1.0), (3, 2.0)])
# (failing batch, what of it stays applied, the batch corrected, error)
FAILING_BATCHES = {
    "an id past n_dimensions": (
        [(0.5, X), (-1.0, vec([(1, 1.0), (4, 2.0), (N_FEATURES, 1.0), (2, 1.0)]))],
        [(0.5, X), (-1.0, vec([(1, 1.0), (4, 2.0)]))],
        [(0.5, X), (-1.0, vec([(1, 1.0), (4, 2.0), (0, 1.0), (2, 1.0)]))],
        (IndexError, "Out of bounds on buffer access (axis 0)")),
    "a value that is not a number": (
        [(0.5, X), ("x", vec([(1, 1.0)])), (1.0, vec([(2, 1.0)]))], [(0.5, X)],
        [(0.5, X), (1.5, vec([(1, 1.0)])), (1.0, vec([(2, 1.0)]))],
        (TypeError, "must be real number, not str")),
    "a vector that is not a SparseVectorD": (
        [(0.5, X), (1.0, [(1, 1.0)])], [(0.5, X)], [(0.5, X), (1.0, vec([(1, 1.0)]))],
        (TypeError, "Cannot convert list to pallum.nubrel.SparseVectorD")),
    "a pair of one item": (
        [(0.5, X), (1.0,)], [(0.5, X)], [(0.5, X), (1.0, vec([(4, 1.0)]))],
        (ValueError, "need more than 1 value to unpack")),
}


@pytest.mark.parametrize("name", PAIR_LEARNERS)
@pytest.mark.parametrize("batch, kept, corrected, error", FAILING_BATCHES.values(), ids=FAILING_BATCHES.keys())
def test_a_failed_update_keeps_the_pairs_before_the_failing_one_but_not_the_step(name, batch, kept, corrected, error):
    m, r = pretrained(name)
    e = check_raises(*error, m.update, batch)
    assert last_tb_name(e) == f"pallum.learn.{name}.update"
    kept_without_the_step(r, pairs_of(kept))
    check_agrees(m, r)
    # Sent again, corrected: its first part is applied twice.
    m.update(corrected)
    r.update(pairs_of(corrected))
    check_agrees(m, r)
    once, _ = pretrained(name)
    once.update(corrected)
    assert learner_arrays(m) != learner_arrays(once)


# AvgMira's update takes one vector.  An id past n_dimensions makes its
# score report the id unraisably and count as 0: the entries before the id
# take the step from 0 to loss, over the sum of squares of all the entries.
# The corrected vector, without that id, then starts from these weights.
@pytest.mark.parametrize("entries, loss, overshoots", [
    ([(4, 1.0), (5, 2.0)], 3.0, False),  # scored 0 before: the retry brings it to loss
    ([(0, 1.0), (1, 2.0)], 4.5, True),  # scored 3.84 before: the kept step takes it past loss
])
def test_a_failed_avg_mira_update_keeps_the_entries_before_the_id_past_n_dimensions(unraisables, entries, loss,
                                                                                      overshoots):
    m, r = pretrained("AvgMira")
    bad = vec(entries[:1] + [(N_FEATURES, 1.0)] + entries[1:])
    e = check_raises(IndexError, "Out of bounds on buffer access (axis 0)", m.update, Summed(bad), loss)
    assert last_tb_name(e) == "pallum.learn.AvgMira.update"
    assert [(exc, text) for exc, text, _ in unraisables] == [(IndexError, "Out of bounds on buffer access (axis 0)")]
    assert unraisables.names() == ["pallum.learn.AvgMira.score"]
    t = r.t
    r.step(entries[:1], loss / sum(x * x for _, x in list(bad)))
    r.t = t  # the step is not counted
    check_agrees(m, r)

    margin = loss - learn_reference.dot(entries, r.w)
    assert (margin < 0) == overshoots
    if overshoots:
        check_raises(AssertionError, repr(margin), m.update, Summed(vec(entries)), loss)
    else:
        m.update(Summed(vec(entries)), loss)
        r.update(entries, loss)
        assert m.score(vec(entries), False) == pytest.approx(loss, rel=1e-15)
    check_agrees(m, r)


@pytest.mark.parametrize("loss, score", [(1.5, 1.0), (3.0, 2.0)])
def test_a_failed_avg_mira_update_gives_the_entries_before_the_id_their_share_of_loss(unraisables, loss, score):
    """The step is loss over the squared norm of the whole vector: on a new
    learner of 4 features, {1: 1, 3: 1, 12: 1} leaves {1: 1, 3: 1} scoring
    2/3 of loss."""
    m = learn.AvgMira(4)
    check_raises(IndexError, "Out of bounds on buffer access (axis 0)", m.update,
                 Summed(vec([(1, 1.0), (3, 1.0), (12, 1.0)])), loss)
    assert unraisables.names() == ["pallum.learn.AvgMira.score"]
    assert m.score(vec([(1, 1.0), (3, 1.0)]), False) == score == loss * 2 / 3


class FailingTarget:
    def to_vec(self):
        raise RuntimeError("no vector")


# Its other refusals come before any change.
@pytest.mark.parametrize("target, loss, exc, text", [
    (FailingTarget(), 1.0, RuntimeError, "no vector"),
    (Summed([(4, 1.0)]), 1.0, TypeError, "Cannot convert list to pallum.nubrel.SparseVectorD"),
    (Summed(vec([(0, 1.0), (1, 2.0)])), 1.0, AssertionError, repr(1.0 - 3.84)),  # it scores 3.84
    (Summed(vec([(4, 0.0)])), 1.0, ZeroDivisionError, "float division"),
    (Summed(vec([(4, 1.0)])), "x", TypeError, "must be real number, not str"),
])
def test_avg_mira_refusals_before_the_entries_change_nothing(target, loss, exc, text):
    m, r = pretrained("AvgMira")
    before = learner_arrays(m), pickle.dumps(m)
    check_raises(exc, text, m.update, target, loss)
    assert (learner_arrays(m), pickle.dumps(m)) == before
    v = vec([(4, 1.0), (2, 0.5)])
    m.update(Summed(v), 5.0)
    r.update(list(v), 5.0)
    check_agrees(m, r)


# The package keeps no training state to return to: a pickle and the file
# of save_binary hold the trained weights alone.
TAGS = {"AdaGrad": "adagrad", "AvgPer": "avgper", "AvgMira": "mira"}


def step_both(m, r):
    """One more update of both, the same."""
    v = vec([(0, 1.0), (2, -1.0), (4, 0.5)])
    if isinstance(m, learn.AvgMira):
        m.update(Summed(v), 10.0)
        r.update(list(v), 10.0)
    else:
        m.update([(0.5, v)])
        r.update(pairs_of([(0.5, v)]))


@pytest.mark.parametrize("name", TAGS)
def test_a_pickle_keeps_the_averaged_weights_not_the_step_count_or_the_sums(name):
    m, r = pretrained(name)
    m.fc = "kept"
    averaged = np.array(r.averaged_weights())
    make_classifier, (tag, weights, fc) = m.__reduce__()
    assert (make_classifier, tag, bits(weights), fc) == (learn.make_classifier, TAGS[name], bits(averaged), "kept")
    clone = pickle.loads(pickle.dumps(m))
    assert bits(clone.weights) == bits(clone.avgWeights) == bits(averaged) != bits(m.weights)
    # It trains on as a new learner given those weights: step count 0, no
    # sums, no step records.
    restarted = getattr(learn_reference, name)(N_FEATURES)
    restarted.w, restarted.avg = list(averaged), list(averaged)
    step_both(clone, restarted)
    check_agrees(clone, restarted)
    step_both(m, r)
    assert learner_arrays(clone) != learner_arrays(m)


@pytest.mark.parametrize("name", list(TAGS) + ["SgdMomentum"])
def test_save_binary_keeps_the_trained_weights_alone(name, tmp_path):
    m, r = pretrained(name)
    trained = r.get_weights() if name == "SgdMomentum" else r.averaged_weights()
    path = tmp_path / "weights.npy"
    m.save_binary(str(path))
    with open(path, "rb") as f:
        saved = np.load(f, allow_pickle=False)
        assert f.read() == b""  # one array, nothing after it
    assert saved.shape == (N_FEATURES,) and bits(saved) == bits(trained)


def test_sgd_momentum_does_not_pickle():
    m, _ = pretrained("SgdMomentum")
    for save in (pickle.dumps, copy.copy):
        check_raises(TypeError, "cannot pickle 'pallum.learn.SgdMomentum' object", save, m)


# --- failed file reads and writes, and the compact attribute ------------------



def holding_old_records(name):
    """A vector holding five records added in descending order: not compact."""
    v = getattr(nubrel, name)()
    for i in range(5, 0, -1):
        v.add_count(*[i] * int(name[-1]))
    return v


def body(name, count):
    """count records whose 32-bit words count up from 0, so all distinct."""
    return np.arange(count * RECORD_BYTES[name] // 4, dtype="<u4").tobytes()


def item_file(name, count, header_count=None):
    return f"{name[3:]} {count if header_count is None else header_count}\n".encode() + body(name, count)


def stored(v):
    """(size, compact flag, the records' bytes as they lie), read in place,
    so that looking changes nothing."""
    fields = vec_fields(v)
    return fields.size, fields.compact, ctypes.string_at(fields.data, fields.size * RECORD_BYTES[type(v).__name__])


def bad_headers(name):
    tag = name[3:]
    return [
        (f"{tag.lower()} 3\n", AssertionError, ""),
        (f"{tag[0]}{int(tag[1]) % 3 + 1} 3\n", AssertionError, ""),  # another arity
        (None, IndexError, "list index out of range"),  # an empty file
        ("\n", IndexError, "list index out of range"),
        (f"{tag}\n", IndexError, "list index out of range"),
        (f"{tag} x\n", ValueError, "invalid literal for int() with base 10: b'x'"),
        (f"{tag} 3.0\n", ValueError, "invalid literal for int() with base 10: b'3.0'"),
        (f"{tag} {2**63}\n", OverflowError, "int too big to convert"),
        (f"{tag} {-2**63 - 1}\n", OverflowError, "int too big to convert"),
    ]


@pytest.mark.parametrize("name", COUNT_NAMES)
def test_fromfile_refuses_a_bad_header_and_leaves_the_vector_as_it_was(name):
    for header, exc, text in bad_headers(name):
        v, twin = holding_old_records(name), holding_old_records(name)
        check_raises(exc, text, v.fromfile, io.BytesIO(b"" if header is None else header.encode() + body(name, 3)))
        assert stored(v) == stored(twin) and stored(v)[1] == 0, header  # not compacted either
        assert list(v) == list(twin) and pickle.dumps(v) == pickle.dumps(twin)


def test_fromfile_checks_no_tag_when_python_runs_optimised():
    code = f"""
        import io, json
        import pallum.nubrel as nubrel
        sizes = {{}}
        for name, size in {json.dumps(RECORD_BYTES)}.items():
            v = getattr(nubrel, name)()
            v.fromfile(io.BytesIO(name[3:].lower().encode() + b" 3\\n" + bytes(3 * size)))
            sizes[name] = v.get_size(False)
        print(json.dumps(sizes))
    """
    rc, out, err = run_python(code, "-O")
    assert rc == 0, err
    assert json.loads(out) == {name: 3 for name in COUNT_NAMES}


def largest_count(name):
    """The largest count that fromfile takes: records of 2^63 - 1 bytes or less."""
    return (2**63 - 1) // RECORD_BYTES[name]


@pytest.mark.parametrize("name", COUNT_NAMES)
def test_fromfile_empties_the_vector_before_a_count_out_of_range(name):
    for count in [-1, -2**63, largest_count(name) + 1, 2**63 - 1]:
        v = holding_old_records(name)
        check_raises(RuntimeError, f"item vector file: record count {count} out of range", v.fromfile,
                     io.BytesIO(item_file(name, 3, count)))
        assert stored(v) == (0, 1, b"")
    # the largest count in range is read until the data ends: no whole chunk
    v = holding_old_records(name)
    check_raises(AssertionError, "", v.fromfile, io.BytesIO(item_file(name, 3, largest_count(name))))
    assert stored(v) == (0, 1, b"")


# (bytes of the body left, in records and bytes; records kept) of a file of
# 600 records, read in chunks of 256, 256 and 88
SHORT_BODIES = {
    "no body": (0, 0, 0),
    "a chunk less a byte": (256, -1, 0),
    "a chunk": (256, 0, 256),
    "a chunk and a byte": (256, 1, 256),
    "two chunks less a byte": (512, -1, 256),
    "two chunks": (512, 0, 512),
    "a byte short": (600, -1, 512),
}


@pytest.mark.parametrize("name", COUNT_NAMES)
@pytest.mark.parametrize("records, extra, kept", SHORT_BODIES.values(), ids=SHORT_BODIES.keys())
def test_fromfile_keeps_the_whole_chunks_read_before_a_file_cut_short(name, records, extra, kept):
    data = item_file(name, 600)
    head = len(data) - len(body(name, 600))
    v = holding_old_records(name)
    check_raises(AssertionError, "", v.fromfile, io.BytesIO(data[:head + records * RECORD_BYTES[name] + extra]))
    assert stored(v) == (kept, 1, body(name, kept))


class GivingUp:
    """An item vector file of 600 records whose read raises OSError after
    handing out `chunks` answers."""

    def __init__(self, name, chunks):
        self.file, self.chunks = io.BytesIO(item_file(name, 600)), chunks

    def readline(self):
        return self.file.readline()

    def read(self, n):
        if self.chunks == 0:
            raise OSError("the reader gave up")
        self.chunks -= 1
        return self.file.read(n)


@pytest.mark.parametrize("name", COUNT_NAMES)
@pytest.mark.parametrize("chunks", [0, 1, 2])
def test_fromfile_keeps_the_whole_chunks_read_before_a_reader_raises(name, chunks):
    v = holding_old_records(name)
    check_raises(OSError, "the reader gave up", v.fromfile, GivingUp(name, chunks))
    assert stored(v) == (256 * chunks, 1, body(name, 256 * chunks))


FROMFILE_UNDER_A_CAP = """
    import ctypes, json, resource, sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    import pallum.nubrel as nubrel
    from counts_helpers import vec_fields
    from helpers import cap_address_space


    class Endless:
        # A file whose header promises 10^12 records and whose records' 32-bit
        # words count up from 0 as long as it is read.
        def __init__(self, tag):
            self.tag, self.next, self.reads = tag, 0, 0

        def readline(self):
            return self.tag + b" 1000000000000\\n"

        def read(self, n):
            start, self.next = self.next, self.next + n // 4
            self.reads += 1
            return np.arange(start, self.next, dtype="<u4").tobytes()


    out = {{}}
    for name, size in {sizes!r}.items():
        v = getattr(nubrel, name)()
        v.add_count(*[7] * int(name[-1]))
        f = Endless(name[3:].encode())
        old = cap_address_space(16 << 20)
        try:
            v.fromfile(f)
            error = None
        except MemoryError as e:
            error = [type(e).__name__, str(e)]
        finally:
            resource.setrlimit(resource.RLIMIT_AS, old)
        fields = vec_fields(v)
        held = ctypes.string_at(fields.data, fields.size * size)
        out[name] = [error, fields.size, f.reads, fields.compact,
                     held == np.arange(len(held) // 4, dtype="<u4").tobytes()]
    print(json.dumps(out))
"""


@pytest.mark.skipif(sys.platform != "linux", reason="address-space limit as a Linux process sees it")
def test_fromfile_keeps_the_whole_chunks_read_before_a_memory_failure():
    if "PALLUM_SANITIZE" in os.environ:
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    rc, out, err = run_python(FROMFILE_UNDER_A_CAP.format(tests=TESTS_DIR, sizes=RECORD_BYTES))
    assert rc == 0, err
    for name, (error, size, reads, compact, prefix) in json.loads(out).items():
        assert error == ["MemoryError", ""], name
        # the chunk whose storage failed was read, and nothing of it stored
        assert size == 256 * (reads - 1) and size >= 256 * 256 and compact == 1 and prefix, name


# The writers under a file-size limit, in a child process.  For each writer
# and cut (the limit in bytes): where an OSError came from ("call", or
# "close" of the file object afterwards) with its text, and whether the file
# then holds the first `cut` bytes of the file written without a limit.
# save_binary writes over an earlier copy each time; tofile through a
# tempfile.NamedTemporaryFile(buffering=0) writes a file of its own.  The
# whole files stay in the directory, with (header bytes, start of the last
# write, length).
WRITES_PAST_A_SIZE_LIMIT = """
    import json, os, resource, signal, tempfile
    import pallum.learn as learn
    import pallum.nubrel as nubrel

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    INF = resource.RLIM_INFINITY
    directory = {directory!r}
    attempts, layout = {{}}, {{}}


    def contents(path):
        with open(path, "rb") as f:
            return f.read()


    def attempt(writer, name, cut, write, close=None, path=None):
        path = path or os.path.join(directory, name)
        resource.setrlimit(resource.RLIMIT_FSIZE, (cut, INF))
        try:
            raised = None
            for where, call in (("call", write), ("close", close)):
                try:
                    call and call()
                except OSError as e:
                    raised = raised or [where, str(e)]
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (INF, INF))
        attempts.setdefault(writer, []).append([name, cut, raised, contents(path) == full[:cut]])
        with open(path, "wb") as f:  # the whole file again, for the readers
            f.write(full)


    for name in {members!r}:
        v = getattr(nubrel, name)()
        for i in range(300):
            v.add_count(*[i] * int(name[-1]))
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            v.tofile(f)
        full = contents(path)
        head = full.index(b"\\n") + 1
        last = head + 256 * (len(full) - head) // 300
        layout[name] = [head, last, len(full)]
        cuts = sorted({{0, 1, head - 1, head, head + 1, last - 1, last, last + 1, len(full) - 1}})
        for buffering in (-1, 0):
            for cut in cuts:
                f = open(path, "wb", buffering=buffering)
                attempt(f"tofile, buffering={{buffering}}", name, cut, lambda: v.tofile(f), f.close)
        for cut in cuts:
            with tempfile.NamedTemporaryFile(buffering=0, dir=directory) as t:
                attempt("tofile, NamedTemporaryFile", name, cut, lambda: v.tofile(t), path=t.name)

    rows = [[(0, 1), (3, 2)], [], [(1, 4)], [(2, 1)], []]
    for letter in "IFD":
        name = "CSRMatrix" + letter
        m = getattr(nubrel, name)([getattr(nubrel, "SparseVector" + letter)(row) for row in rows])
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            m.write_binary(f)
        full = contents(path)
        layout[name] = [12, None, len(full)]
        for cut in sorted({{0, 1, 11, 12, 15, 16, 35, 36, 37, len(full) - 1}}):
            f = open(path, "wb")
            attempt("write_binary", name, cut, lambda: m.write_binary(f), f.close)

    for name in ("AvgPer", "AdaGrad", "AvgMira", "SgdMomentum"):
        model, earlier = getattr(learn, name)(600), getattr(learn, name)(700)
        path = os.path.join(directory, name)
        model.save_binary(path)
        full = contents(path)
        layout[name] = [128, None, len(full)]
        for cut in (0, 1, 127, 128, 129, 1000, 4223, 4224, len(full) - 1):
            earlier.save_binary(path)
            attempt("save_binary", name, cut, lambda: model.save_binary(path))
    print(json.dumps([attempts, layout, os.stat(path).st_blksize]))
"""


@pytest.fixture(scope="module")
def writes_past_a_size_limit(tmp_path_factory):
    directory = tmp_path_factory.mktemp("limited")
    rc, out, err = run_python(WRITES_PAST_A_SIZE_LIMIT.format(directory=str(directory), members=COUNT_NAMES))
    assert rc == 0, err
    attempts, layout, block = json.loads(out)
    return directory, attempts, layout, block


TOO_LARGE = "[Errno 27] File too large"
LEARNER_NAMES = ["AvgPer", "AdaGrad", "AvgMira", "SgdMomentum"]


def write_refused(writer, length, block):
    """The outcomes that a write of a file of `length` bytes, cut short by a
    file-size limit, may have: [where, text] of its OSError."""
    if writer == "tofile, buffering=-1":
        # refused where the file object flushes its buffer: at a write that
        # does not fit in it, or at close (a file of one block or less always fits)
        return [["close", TOO_LARGE]] + ([["call", TOO_LARGE]] if length > block else [])
    return [["call", TOO_LARGE]]


@pytest.mark.parametrize("writer, names", [
    ("write_binary", ["CSRMatrixI", "CSRMatrixF", "CSRMatrixD"]),
    ("tofile, buffering=0", COUNT_NAMES),
    ("tofile, buffering=-1", COUNT_NAMES),
    ("save_binary", LEARNER_NAMES),
])
def test_a_write_past_a_file_size_limit_leaves_the_first_bytes(writes_past_a_size_limit, writer, names):
    _, attempts, layout, block = writes_past_a_size_limit
    assert sorted({name for name, *_ in attempts[writer]}) == sorted(names)
    for name, cut, raised, prefix in attempts[writer]:
        assert prefix, (name, cut)  # for save_binary, the earlier copy is gone
        assert raised in write_refused(writer, layout[name][2], block), (name, cut, raised)


def test_through_a_named_temporary_file_a_limit_inside_the_last_piece_goes_unreported(writes_past_a_size_limit):
    # the wrapper passes on the raw file's short count, which tofile takes
    # for the whole piece: only the next piece's write meets the refusal
    _, attempts, layout, _ = writes_past_a_size_limit
    assert sorted({name for name, *_ in attempts["tofile, NamedTemporaryFile"]}) == sorted(COUNT_NAMES)
    for name, cut, raised, prefix in attempts["tofile, NamedTemporaryFile"]:
        last = layout[name][1]
        assert prefix and raised == (None if cut > last else ["call", TOO_LARGE]), (name, cut)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_a_full_disk_makes_each_writer_raise():
    no_space = "[Errno 28] No space left on device"
    for letter in "IFD":
        m = getattr(nubrel, "CSRMatrix" + letter)([getattr(nubrel, "SparseVector" + letter)([(0, 1)])])
        with open("/dev/full", "wb") as f:
            check_raises(OSError, no_space, m.write_binary, f)
    for name in COUNT_NAMES:
        small, large = holding_old_records(name), getattr(nubrel, name)()
        columns = int(name[-1]) + (name[3] != "V")
        ids = np.repeat(np.arange(50_000, dtype=np.int32)[:, None], columns, axis=1)
        large.extend(ids[:, 0] if columns == 1 else ids)  # more than the file object's buffer holds
        with open("/dev/full", "wb", buffering=0) as f:
            check_raises(OSError, no_space, small.tofile, f)
        f = open("/dev/full", "wb")
        check_raises(OSError, no_space, large.tofile, f)
        check_raises(OSError, no_space, f.close)
        f = open("/dev/full", "wb")
        small.tofile(f)  # all of it waits in the buffer
        check_raises(OSError, no_space, f.flush)
        check_raises(OSError, no_space, f.close)
    for name in LEARNER_NAMES:
        # 10 features wait in the file object's buffer: refused when it closes
        e = check_raises(OSError, no_space, getattr(learn, name)(10).save_binary, "/dev/full")
        assert e.__context__ is None
        # 10,000 do not fit in it: refused by a write, then by the close
        e = check_raises(OSError, no_space, getattr(learn, name)(10_000).save_binary, "/dev/full")
        assert type(e.__context__) is OSError and str(e.__context__) == no_space


@pytest.mark.parametrize("name", COUNT_NAMES)
def test_fromfile_refuses_every_partial_item_vector_file(writes_past_a_size_limit, name):
    directory = writes_past_a_size_limit[0]
    full = (directory / name).read_bytes()
    for cut in range(len(full)):
        v = getattr(nubrel, name)()
        if cut in (0, 2, 3):  # no words, or the tag alone
            check_raises(IndexError, "list index out of range", v.fromfile, io.BytesIO(full[:cut]))
        else:
            check_raises(AssertionError, "", v.fromfile, io.BytesIO(full[:cut]))
    # an empty vector's file cut just before its line feed reads as the empty vector it is
    empty = io.BytesIO()
    getattr(nubrel, name)().tofile(empty)
    v = holding_old_records(name)
    v.fromfile(io.BytesIO(empty.getvalue()[:-1]))
    assert stored(v) == (0, 1, b"")


@pytest.mark.parametrize("name", ["CSRMatrixI", "CSRMatrixF", "CSRMatrixD"])
def test_the_csr_readers_refuse_every_partial_file(writes_past_a_size_limit, name, tmp_path):
    directory = writes_past_a_size_limit[0]
    full = (directory / name).read_bytes()
    rows = struct.unpack_from("<I", full, 8)[0]
    path = tmp_path / "partial.csr"
    for cut in range(len(full)):
        need = 16 if cut < 16 else 12 + 4 * (rows + 1) if cut < 12 + 4 * (rows + 1) else len(full)
        text = f"CSR buffer too short: {cut} bytes where {need} are needed"
        check_raises(ValueError, text, nubrel.csrFromBuffer, full[:cut])
        path.write_bytes(full[:cut])
        with open(path, "rb") as f:
            check_raises(ValueError, text if cut else "cannot mmap an empty file", nubrel.mmapCSR, f)


@pytest.mark.parametrize("name", LEARNER_NAMES)
def test_file_model_refuses_every_partial_file(writes_past_a_size_limit, name, tmp_path):
    directory = writes_past_a_size_limit[0]
    full = (directory / name).read_bytes()
    path = tmp_path / "partial.npy"
    for cut in [*range(0, 130), *range(130, len(full), 61), len(full) - 1]:
        path.write_bytes(full[:cut])
        with pytest.raises((ValueError, EOFError)) as numpy_load:
            np.load(path, allow_pickle=False)
        check_raises(type(numpy_load.value), str(numpy_load.value), learn.FileModel, str(path))




@pytest.mark.parametrize("name", LARGE_NAMES)
def test_a_tuple_as_compact_makes_add_count_fail_at_the_fold_after_storing_the_record(name):
    n = int(name[-1])
    lv, parts = getattr(nubrel, name)(), ()
    lv.compact = parts
    assert lv.compact is parts
    assert lv.get_size() == 0 and list(lv) == []  # nothing to fold yet
    add = lv.add_count  # records of the default count
    for i in range(99_999):
        add(*[i] * n)
    text = "'tuple' object has no attribute 'append'"
    check_raises(AttributeError, text, add, *[99_999] * n)
    assert lv.loose.get_size(False) == 100_000 and lv.loose.get_count(*[99_999] * n)
    check_raises(AttributeError, text, add, *[100_000] * n)
    assert lv.get_size(False) == 100_001 and lv.loose.get_count(*[100_000] * n)
    for call in (lv.get_size, lambda: list(lv)):
        check_raises(AttributeError, text, call)
    assert lv.compact is parts and lv.get_size(False) == 100_001


@pytest.mark.parametrize("name", LARGE_NAMES)
def test_a_list_holding_a_string_as_compact_makes_get_size_and_iteration_fail(name):
    n = int(name[-1])
    lv, parts = getattr(nubrel, name)(), ["x"]
    lv.compact = parts
    assert lv.compact is parts
    no_size = "'str' object has no attribute 'get_size'"
    check_raises(AttributeError, no_size, lv.get_size, False)
    check_raises(AttributeError, no_size, lv.get_size)
    assert list(lv) == ["x"]  # no record waits in the loose part: the string is iterated
    lv.add_count(*[1] * n)
    text = f"Argument 'self' has incorrect type (expected pallum.nubrel.{name[5:]}, got str)"
    for call in (lambda: list(lv), lv.get_size):
        check_raises(TypeError, text, call)
    check_raises(AttributeError, no_size, lv.get_size, False)
