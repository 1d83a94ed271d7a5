"""Ordinary calls of both modules, as users write them: mypy --strict must
accept this file against the stubs (test_package.py), and it runs as it
stands, where every assert_type is checked against the value's own type.

Numbers come from where users take them: Python ints and floats, numpy
scalars read from arrays, lists of two items where a pair is taken."""
import io
import tempfile

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import pallum.learn as learn
import pallum.nubrel as nubrel

ids = np.array([3, 1, 4], dtype=np.int64)
one = np.int64(1)  # numpy scalars as sums, counts and maxima give them
two = np.uint32(2)
four = np.int64(4)
half = np.float32(0.5)

# --- sparse vectors and their weighted lists -----------------------------------

vi = nubrel.SparseVectorI([(1, 3), [2, 4]])
vd = nubrel.SparseVectorD([[1, 0.5], (two, half), (four, 2.0)])
vf = nubrel.SparseVectorF([(1, 1.5), (2, 1)])
assert_type(nubrel.SparseVectorD(np.array([[1, 0.5], [3, 2.0]])), nubrel.SparseVectorD)  # rows as pairs
assert_type(vi[0], tuple[int, int])
assert_type(vd[one - 2], tuple[int, float])
assert_type(list(vf), list[tuple[int, float]])
assert_type(vi.dotSelf(), int)
assert_type(vf.dotSelf(), float)
assert_type(vd.cosine(vd), float)
assert_type(vd.skew_unnorm(vd, alpha=half), float)
assert_type(vi.norm_lp(np.float64(3)), float)
assert_type(vi.dotFull(np.ones(5, dtype=np.int32)), int)
assert_type(vd.dotMatrix(np.ones((5, 2))), NDArray[np.float64])
vd.axpy(np.zeros(5), a=np.float64(1.5))
vi.axpy(np.zeros(5, dtype=np.int32), one)
assert_type(vi << one, nubrel.SparseVectorI)
vi <<= np.int32(1)
vi *= one
vd *= half
data, indices, indptr = vd.to_scipy()
assert_type(data, NDArray[np.float64])
assert_type(indices, NDArray[np.int32])
assert_type(vi.to_scipy()[0], NDArray[np.int32])
assert_type(vf.to_scipy()[0], NDArray[np.float32])

weighted_i = nubrel.SparseVectorsI()
weighted_i.add(vi, one)
assert_type(weighted_i * 0.5, nubrel.SparseVectorsI)  # weights truncated
assert_type((weighted_i * one)[0], tuple[int, nubrel.SparseVectorI])
weighted_d = nubrel.SparseVectorsD()
weighted_d.add(vd, half)
weighted_d.add(vd)
assert_type((weighted_d - weighted_d * np.float64(2)).to_vec(), nubrel.SparseVectorD)
assert_type(list(weighted_d), list[tuple[float, nubrel.SparseVectorD]])

# --- CSR matrices ---------------------------------------------------------------

mi = nubrel.CSRMatrixI([nubrel.SparseVectorI([(0, 1), (2, 5)]), nubrel.SparseVectorI([(1, 2)])])
mi.scale_rows([2.9, 1])  # factors truncated to ints
mi.scale_rows(np.array([1, 2], dtype=np.int64))
assert_type(mi.get_count(one, one), int)
assert_type(mi[one], nubrel.SparseVectorI)
assert_type(mi.get_quantiles([0.5, half]), list[int])
md = nubrel.CSRMatrixD([vd, vd])
md.scale_rows([0.5, one])
md.scale_columns(np.ones(md.get_maxcol() + 1))
assert_type(md.get_count(0, np.uint32(1)), float)
assert_type(md.get_quantiles(np.array([0.5, 0.9])), list[float])
assert_type(md.thresholds_norm(half), NDArray[np.float64])
data_i, indices_i, indptr_i = mi.to_scipy()
assert_type(data_i, NDArray[np.int32])
assert_type(indptr_i, NDArray[np.int32])
assert_type(md.to_scipy()[0], NDArray[np.float64])
assert_type(mi.transform_mi(), nubrel.CSRMatrixD)
assert_type(mi.left_marginals(), NDArray[np.int32])
assert_type((mi + mi << one).transpose(), nubrel.CSRMatrixI)
for row, column, value in mi.item_iter():
    assert_type(value, int)
with tempfile.TemporaryFile() as f:
    md.write_binary(f)
    f.seek(0)
    read = nubrel.mmapCSR(f)
    assert_type(read, nubrel.CSRMatrixI | nubrel.CSRMatrixF | nubrel.CSRMatrixD)
    assert isinstance(read, nubrel.CSRMatrixD)
    assert_type(read.get_count(0, 1), float)
    f.seek(0)
    image = np.fromfile(f, dtype=np.uint8)
# numpy arrays are buffers on every supported Python (their stubs declare
# __buffer__ only from 3.12 on), and so are bytes.
from_array = nubrel.csrFromBuffer(image)
assert_type(from_array, nubrel.CSRMatrixI | nubrel.CSRMatrixF | nubrel.CSRMatrixD)
assert isinstance(from_array, nubrel.CSRMatrixD)
assert_type(nubrel.csrFromBuffer(image.tobytes())[1], nubrel.SparseVectorI | nubrel.SparseVectorF | nubrel.SparseVectorD)

# --- count, set and large count vectors -----------------------------------------

ci = nubrel.VecI1()
ci.add_count(four, one)
ci.add_count(3)
ci.append([two, 7])
ci.extend([[1, 2], (one, one)])
ci.extend(np.array([[5, 1]], dtype=np.int32))
assert_type(ci.get_size(), int)
assert_type(ci.get_count(four), int)
assert_type(ci.get_count(np.uint32(4)), int)
assert_type(list(ci), list[tuple[int, int]])
assert_type(ci.get_type_counts(np.int64(0)), NDArray[np.int32])
cd = nubrel.VecD2()
cd.add_count(four, one, np.float64(1.5))
cd.extend([[1, 2, 0.5], (one, two, half)])
cd.append(np.array([2, 3, 0.5]))
cd.get_size()
assert_type(cd.get_count(four, one), float)
assert_type(cd.to_csr(), nubrel.CSRMatrixD)
cf = nubrel.VecF1()
cf.add_count(2, 0.25)
assert_type(cf.get_count(2), float)
assert_type(cf.to_sparse(), nubrel.SparseVectorF)
cv = nubrel.VecV1()
cv.add_count(four)
cv.append(one)
cv.extend(ids)
cv.get_size()
assert_type(cv.get_count(four), bool)
assert_type(cv.to_array(), NDArray[np.int32])
assert_type(cv.get_maxcol(), int)
record = io.BytesIO()
ci.tofile(record)
record.seek(0)
nubrel.VecI1().fromfile(record)
assert_type(ci.remap(0, np.ones(8, dtype=np.int32)), nubrel.VecI1)

large = nubrel.LargeVecI2()
large.loose = nubrel.VecI2()
large.add_count(four, two, item=one)
large.ensure_compact()
assert_type(large.get_compact(), nubrel.VecI2)
assert_type(large.to_csr(), nubrel.CSRMatrixI)
large.loose = None  # the attribute takes None, as it holds before __init__
large_d = nubrel.LargeVecD1()
large_d.add_count(four, half)
assert_type(large_d.get_size(), int)

# --- learners -------------------------------------------------------------------

x = nubrel.SparseVectorD([(1, 1.0), (two, np.float64(1.5))])
ada = learn.AdaGrad(np.int64(8), l1=half, l2=1e-3)
ada.update([(1.0, x), [-0.5, x]])  # a tuple or a list of two items
ada.update(weighted_d)
assert_type(ada.weights[0], float)
assert_type(ada.avgWeights[one], float)
first: float = ada.weights[0]
assert_type(ada.score(x), float)
sgd = learn.SgdMomentum(8, l2=0.01, momentum=np.float64(0.5))
sgd.update([[half, x]])
assert_type(sgd.weights[0], float)
assert_type(sgd.velocity[0], float)
assert_type(sgd.get_weights()[one], float)
assert_type(sgd.lastUpdated[0], int)
assert_type(sgd.get_dense(0, four, False), NDArray[np.float64])
per = learn.AvgPer(8)
per.update([(1.0, x)])
assert_type(per.weights[0], float)
assert_type(per.avgWeights[0], float)
mira = learn.AvgMira(8)
mira.update(weighted_d, loss=half)
assert_type(mira.get_dense(0, mira.n_dimensions, False), NDArray[np.float64])
assert_type(mira.weights[0], float)
clone = learn.make_classifier("avgper", np.asarray(per.avgWeights))
assert_type(clone, learn.AvgPer)
