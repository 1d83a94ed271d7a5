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
import contextlib
import io
import math
import operator
import os
import pathlib
import re
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import pallum.learn as learn
import pallum.nubrel as nubrel
from helpers import check_raises, run_python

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
    model.update([(1.0, x)])
    for call in (lambda: model.score(x), model.get_weights, lambda: model.get_dense(0, 4, False)):
        with pytest.raises(ZeroDivisionError, match="^float division$"):
            call()


def test_averaged_weights_of_avgper_and_adagrad_are_not_caught_up_but_avgmira_catches_up():
    x, y = nubrel.SparseVectorD([(1, 1.0)]), nubrel.SparseVectorD([(2, 1.0)])
    for cls in (learn.AvgPer, learn.AdaGrad):
        model = cls(4)
        model.update([(1.0, x)])
        for _ in range(9):
            model.update([(1.0, y)])
        assert model.score(x) == 0.0 and model.score(x, False) > 0.0

    class Target:
        def __init__(self, v):
            self.v = v

        def to_vec(self):
            return self.v

    mira = learn.AvgMira(4)
    mira.update(Target(x))
    for _ in range(9):
        mira.update(Target(y))
    assert mira.score(x) == mira.score(x, False) == 1.0
    mira.get_dense(0, 4, False)
    # the sums over the 10 steps of the weight at the end of each step
    assert np.asarray(mira.avgWeights)[[1, 2]].tolist() == [10.0, 9.0]


BIG = 2**30 + 5  # two of them in a row or column pass 2^31 - 1


def int_matrix(rows):
    return nubrel.CSRMatrixI([nubrel.SparseVectorI(row) for row in rows])


def scores(matrix):
    return {(i, c): s for i, c, s in matrix.item_iter()}


def test_a_wrapped_column_sum_drops_pmi_entries_and_gives_ll_nan_scores():
    m = int_matrix([[(0, BIG), (1, 3)], [(0, BIG), (1, 1), (2, 4)]])
    assert m.right_marginals().tolist() == [2 * BIG - 2**32, 4, 4]
    assert m.left_marginals().sum() == 2 * BIG + 8  # the total is right
    for name in ["transform_mi", "transform_mi_discount"]:
        kept = scores(getattr(m, name)())
        assert kept and all(c != 0 for _, c in kept)
    ll = scores(m.transform_ll())
    assert [key for key, s in ll.items() if np.isnan(s)] == [(0, 0), (1, 0)]
    assert np.isfinite([s for (_, c), s in ll.items() if c != 0]).all()


def test_a_wrapped_row_sum_drops_pmi_entries_gives_negative_shares_and_a_short_total():
    m = int_matrix([[(0, BIG), (1, BIG)], [(2, 2**31 - 1)], [(3, 2**31 - 1)], [(3, 5), (4, 7)]])
    assert m.left_marginals().tolist() == [2 * BIG - 2**32, 2**31 - 1, 2**31 - 1, 12]
    assert m.left_marginals().sum() == 2 * BIG + 2 * (2**31 - 1) + 12 - 2**32 > 0
    for name in ["transform_mi", "transform_mi_discount"]:
        kept = scores(getattr(m, name)())
        assert kept and all(i != 0 for i, _ in kept)
    l1 = scores(m.transform_l1())
    assert l1[0, 0] == l1[0, 1] == BIG / (2 * BIG - 2**32) < 0


def test_a_negative_total_empties_pmi_and_gives_every_ll_score_nan():
    m = int_matrix([[(0, BIG), (1, BIG)], [(0, 3), (2, 7)]])
    assert m.left_marginals().sum() == 2 * BIG + 10 - 2**32
    assert len(m.transform_mi()) == len(m.transform_mi_discount()) == 0
    ll = scores(m.transform_ll())
    assert ll and np.isnan(list(ll.values())).all()


# Three counts of 2^30 summed or multiplied in int32 wrap to -2^30; the
# sums and products that other tests already show wrapping (CSRMatrixI's +
# and marginals, SparseVectorI's +, -, *=, dotSelf, dotSparse, dotFull) are
# not repeated here.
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


# Each product of cosine is an int32 product, wrapped before it is summed
# in double.
@pytest.mark.parametrize("pair", [vectors, row_views], ids=["SparseVectorI", "row views"])
@pytest.mark.parametrize("x, y, want", [
    ([(0, 50000), (1, 1)], [(0, 50000), (1, 2)], -1.0000000002785565),  # outside [-1, 1]
    ([(0, 50000)], [(0, 1), (1, 1)], math.nan),
    ([(0, 46340)], [(0, 46340)], 1.0),  # the largest count whose square fits
    ([(0, 46341)], [(0, 46341)], -1.0),
])
def test_int_cosine_forms_its_products_in_int32(pair, x, y, want):
    a, b = pair(x, y)
    got = a.cosine(b)
    assert got == want or (math.isnan(want) and math.isnan(got))
    double = nubrel.SparseVectorD(x).cosine(nubrel.SparseVectorD(y))
    if not math.isnan(want):
        sx, sy = (sum(v * v for _, v in z) for z in (x, y))
        d = sum(a * b for (i, a) in x for (j, b) in y if i == j)
        assert double == pytest.approx(d / math.sqrt(sx * sy), rel=1e-15)
        assert (double == 0.9999999998) == (want < -1)


@pytest.mark.parametrize("pair", [vectors, row_views], ids=["SparseVectorI", "row views"])
def test_int_cosine_of_a_square_that_wraps_to_zero_reports_float_division(unraisables, pair):
    x, y = pair([(0, 65536)], [(0, 65536)])
    assert x.cosine(y) == 0.0
    assert [(exc, text) for exc, text, _ in unraisables] == [(ZeroDivisionError, "float division")]


@pytest.mark.parametrize("method, want", [("jaccard", 1.0), ("min_sum", 3.0 * Q)])
def test_int_jaccard_and_min_sum_do_not_wrap(method, want):
    x = [(0, Q), (1, Q), (2, Q)]
    for a, b in (vectors(x, x), row_views(x, x)):
        assert getattr(a, method)(b) == want


@pytest.mark.parametrize("factors, exc, text", [
    (np.array([3.0]), ValueError, "Buffer dtype mismatch, expected 'int' but got 'double'"),
    ([3], TypeError, "Cannot convert list to numpy.ndarray"),
    (None, IndexError, "Out of bounds on buffer access (axis 0)"),  # an array of length 0
])
def test_int_scale_columns_takes_an_int32_array(factors, exc, text):
    m = int_matrix([[(0, 5)]])
    check_raises(exc, text, m.scale_columns, factors)
    m.scale_columns(np.array([3], dtype=np.int32))
    assert m.get_count(0, 0) == 15
    int_matrix([[], []]).scale_columns(None)  # no entry to scale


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
