// CSR matrix lookups, marginals, scalings and export: get_count,
// get_maxcol, left/right/right_squared marginals, scale_columns,
// scale_rows, to_scipy.
#include "matrix.h"

#include <cstring>
#include <type_traits>

namespace nubrel {

namespace {

// Multiplication in the member's value arithmetic (int32 wraps).
template <class T>
inline T mul_values(T a, T b) {
    if constexpr (std::is_same<T, int>::value)
        return int(uint32_t(a) * uint32_t(b));
    else
        return a * b;
}

// Addition in the member's value arithmetic: the record layer's own.
using pallum_detail::add_values;

// Column sums (Squared: of squared values) into an array of
// get_maxcol() + 1 elements; a column beyond it raises instead of writing.
template <class T, bool Squared>
PyObject *column_sums(CSRMatrixObject<T> *self) {
    const int64_t n = int64_t(self->vtab->get_maxcol(self, 0)) + 1;
    pyb::Ref arr;
    pyb::Buf<T, pyb::kWritable> out;
    if (!numpy_zeros<T>(Py_ssize_t(n), MatrixNames<T>::dtype, arr, out)) return nullptr;
    const CSRMatrix<T> &rec = record_of(self);  // read after the Python calls above
    const int nnz = rec.nnz();
    const Py_ssize_t len = out.size();
    if (out.contiguous()) {
        // The record's arrays and the result (numpy.zeros may be replaced)
        // can lie at any alignment.
        const bool ok = unaligned::visit(
            [&](auto cols, auto vals, auto res) {
                // The sums of entries a little ahead are fetched early: columns
                // follow no order across rows, and a wide matrix's sums do not
                // stay in the cache.
                constexpr int kAhead = 16;
                for (int k = 0; k < nnz; ++k) {
                    if (k + kAhead < nnz) {
                        const coordinate_t ahead = cols[k + kAhead];
                        if (Py_ssize_t(ahead) < len) __builtin_prefetch(unaligned::address(res, ahead), 1);
                    }
                    const coordinate_t c = cols[k];
                    if (Py_ssize_t(c) >= len) {
                        pyb::raise_out_of_bounds(0);
                        return false;
                    }
                    const T v = vals[k];
                    res[c] = add_values<T>(res[c], Squared ? mul_values(v, v) : v);
                }
                return true;
            },
            static_cast<const coordinate_t *>(rec.columns), static_cast<const T *>(rec.values), out.data());
        if (!ok) return nullptr;
    } else {
        const auto cols = rec.cols();
        const auto vals = rec.vals();
        for (int k = 0; k < nnz; ++k) {
            const coordinate_t c = cols[k];
            if (!out.in_bounds(c)) return nullptr;
            const T v = vals[k];
            out[c] = add_values<T>(out[c], Squared ? mul_values(v, v) : v);
        }
    }
    return arr.release();
}

}  // namespace

template <class T>
T Csr<T>::get_count_native(Self *self, coordinate_t k, coordinate_t k2, int skip_dispatch) {
    T result;
    if (!skip_dispatch && pyb::override_call<&Csr<T>::get_count>(self, result, k, k2)) return result;
    const CSRMatrix<T> &rec = record_of(self);
    if (k >= rec.num_rows) return T(0);
    int lo = rec.offsets[k], hi = rec.offsets[k + 1];
    const auto cols = rec.cols();
    // Bisection within row k only; columns compare unsigned.
    while (hi - lo >= 2) {
        const int mid = lo + (hi - lo) / 2;
        const coordinate_t c = cols[mid];
        if (c > k2)
            hi = mid;
        else if (c == k2)
            return rec.vals()[mid];
        else
            lo = mid + 1;
    }
    if (lo < hi && cols[lo] == k2) return rec.vals()[lo];
    return T(0);
}

template <class T>
T Csr<T>::get_count(Self *self, coordinate_t k, coordinate_t k2) {
    return get_count_native(self, k, k2, 1);
}

template <class T>
int Csr<T>::get_maxcol_native(Self *self, int skip_dispatch) {
    int result;
    if (!skip_dispatch && pyb::override_call<&Csr<T>::get_maxcol>(self, result)) return result;
    if (self->cached_maxcol >= 0) return self->cached_maxcol;
    const CSRMatrix<T> &rec = record_of(self);
    int m = 0;
    // Signed on purpose: ids of 2^31 and above never become the maximum.
    for (uint32_t r = 0; r < rec.num_rows; ++r) {
        const int end = rec.offsets[r + 1];
        if (end > rec.offsets[r]) {
            const int c = int(rec.cols()[end - 1]);
            if (c > m) m = c;
        }
    }
    self->cached_maxcol = m;
    return m;
}

template <class T>
int32_t Csr<T>::get_maxcol(Self *self) {
    return get_maxcol_native(self, 1);
}

template <class T>
PyObject *Csr<T>::left_marginals(Self *self) {
    pyb::Ref arr;
    pyb::Buf<T, pyb::kWritable> out;
    if (!numpy_zeros<T>(Py_ssize_t(record_of(self).num_rows), MatrixNames<T>::dtype, arr, out)) return nullptr;
    const CSRMatrix<T> &rec = record_of(self);
    if (out.size() < Py_ssize_t(rec.num_rows)) {
        pyb::raise_out_of_bounds(0);
        return nullptr;
    }
    // Everything the loop reads is a local: a store through an
    // unaligned-safe reference may alias anything else.
    auto sum_rows = [off = rec.offsets, n = rec.num_rows](auto vals, auto &&res) {
        for (uint32_t r = 0; r < n; ++r) {
            T s = T(0);
            for (int k = off[r]; k < off[r + 1]; ++k) s = add_values<T>(s, vals[k]);
            res[r] = s;
        }
    };
    const T *values = rec.values;
    if (out.contiguous())
        unaligned::visit(sum_rows, values, out.data());
    else
        unaligned::visit([&](auto vals) { sum_rows(vals, out); }, values);
    return arr.release();
}

template <class T>
PyObject *Csr<T>::right_marginals(Self *self) {
    return column_sums<T, false>(self);
}

template <class T>
PyObject *Csr<T>::right_squared_marginals(Self *self) {
    return column_sums<T, true>(self);
}

template <class T>
PyObject *Csr<T>::scale_columns(Self *self, pyb::CastNdArray factors) {
    pyb::Buf<T, pyb::kNoneEmpty> f;
    if (!f.acquire(factors.o)) return nullptr;
    const CSRMatrix<T> &rec = record_of(self);
    const int nnz = rec.nnz();
    if (!check_writable(self)) return nullptr;
    const bool ok = unaligned::visit(
        [&](auto cols, auto vals) {
            // Everything the loop reads is a local: a store through an
            // unaligned-safe reference may alias anything else, f's fields
            // included, which would then be read afresh for every entry.
            const int n = nnz;
            const Py_ssize_t len = f.size(), step = f.stride();
            const char *const scales = reinterpret_cast<const char *>(f.data());
            for (int k = 0; k < n; ++k) {
                const coordinate_t c = cols[k];
                if (Py_ssize_t(c) >= len) {
                    pyb::raise_out_of_bounds(0);
                    return false;
                }
                vals[k] = mul_values<T>(vals[k], unaligned::load<T>(scales + Py_ssize_t(c) * step));
            }
            return true;
        },
        static_cast<const coordinate_t *>(rec.columns), rec.values);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

template <class T>
PyObject *Csr<T>::scale_rows(Self *self, PyObject *factors) {
    if (record_of(self).num_rows == 0) Py_RETURN_NONE;
    if (!check_writable(self)) return nullptr;
    // A one-dimensional array of exactly T that covers every row is read in
    // place; it gives the same factors as item access would.
    if (Py_TYPE(factors) == pyb::ndarray_type) {
        pyb::Buf<T> f;
        if (f.acquire(factors) && f.size() >= Py_ssize_t(record_of(self).num_rows)) {
            CSRMatrix<T> &rec = record_of(self);
            const int *off = rec.offsets;
            const uint32_t n = rec.num_rows;
            unaligned::visit(
                [&](auto vals) {
                    // Bounds read once per row: a store through an
                    // unaligned-safe reference may alias the offsets.
                    for (uint32_t r = 0; r < n; ++r) {
                        const T x = f[r];
                        for (int k = off[r], end = off[r + 1]; k < end; ++k) vals[k] = mul_values<T>(vals[k], x);
                    }
                },
                rec.values);
            Py_RETURN_NONE;
        }
        PyErr_Clear();
    }
    // Item access may run Python code: the record is re-read for every row.
    for (uint32_t r = 0; r < record_of(self).num_rows; ++r) {
        PyObject *item;
        if (PyList_CheckExact(factors) && Py_ssize_t(r) < PyList_GET_SIZE(factors)) {
            item = PyList_GET_ITEM(factors, r);
            Py_INCREF(item);
        } else if (PyTuple_CheckExact(factors) && Py_ssize_t(r) < PyTuple_GET_SIZE(factors)) {
            item = PyTuple_GET_ITEM(factors, r);
            Py_INCREF(item);
        } else {
            pyb::Ref idx(PyLong_FromUnsignedLong(r));
            if (!idx) return nullptr;
            item = PyObject_GetItem(factors, idx.get());
        }
        pyb::Ref hold(item);
        if (!item) return nullptr;
        T x;
        if (!pyb::Conv<T>::from(item, "", x)) return nullptr;
        if (!check_writable(self)) return nullptr;
        CSRMatrix<T> &rec = record_of(self);
        if (r >= rec.num_rows) break;
        const auto vals = rec.vals();
        for (int k = rec.offsets[r]; k < rec.offsets[r + 1]; ++k) vals[k] = mul_values<T>(vals[k], x);
    }
    Py_RETURN_NONE;
}

template <class T>
PyObject *Csr<T>::to_scipy(Self *self) {
    const uint32_t rows = record_of(self).num_rows;
    const int nnz = record_of(self).nnz();
    pyb::Ref indptr, indices, data;
    pyb::Buf<int, pyb::kWritable> bp, bi;
    pyb::Buf<T, pyb::kWritable> bd;
    if (!numpy_zeros<int>(Py_ssize_t(rows) + 1, "int32", indptr, bp) ||
        !numpy_zeros<int>(nnz, "int32", indices, bi) || !numpy_zeros<T>(nnz, MatrixNames<T>::dtype, data, bd))
        return nullptr;
    // numpy may have run Python code that refilled the matrix, and a
    // replaced numpy.zeros may hand back arrays of any length.  Arrays too
    // short for the record as it is now would be written past their ends:
    // the bounds test refuses them.  Arrays sized for other counts would
    // hold rows and entries of no record; a refill of the same sizes gives
    // the new record's arrays.
    const CSRMatrix<T> &rec = record_of(self);
    if (!bp.in_bounds(Py_ssize_t(rec.num_rows)) || (rec.nnz() > 0 && !bi.in_bounds(rec.nnz() - 1)) ||
        (rec.nnz() > 0 && !bd.in_bounds(rec.nnz() - 1)))
        return nullptr;
    if (rec.num_rows != rows || rec.nnz() != nnz) {
        PyErr_Format(PyExc_RuntimeError,
                     "the matrix was refilled while to_scipy made its arrays: %u rows and %d entries asked for, "
                     "the matrix holds %u and %d",
                     rows, nnz, rec.num_rows, rec.nnz());
        return nullptr;
    }
    copy_to_buffer(bp, rec.offsets, Py_ssize_t(rec.num_rows) + 1);
    copy_to_buffer(bi, reinterpret_cast<const int *>(rec.columns), rec.nnz());
    copy_to_buffer(bd, rec.values, rec.nnz());
    return PyTuple_Pack(3, data.get(), indices.get(), indptr.get());
}

template struct Csr<int>;
template struct Csr<float>;
template struct Csr<double>;

}  // namespace nubrel
