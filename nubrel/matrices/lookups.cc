// CSR matrix lookups, marginals, scalings and export: get_count,
// get_maxcol, left/right/right_squared marginals, scale_columns,
// scale_rows, to_scipy.
#include "matrix.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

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

// The int32 marginals refuse a sum that lies outside int32, which they
// cannot hold; the float members' sums round instead.
template <class T>
constexpr bool kChecked = std::is_same<T, int>::value;

// The exact sum of the int32 values vals[lo] to vals[hi - 1], of an array
// of `total` values, at about the cost of their plain int32 sum:
// - fewer than 16 (most rows of a sparse matrix, of every length): the
//   first 8 at once when there are 8, then the up to 7 left under masks,
//   which read past the row where the array has the values rather than
//   branch on a length that follows no pattern;
// - 16 or more: in runs of at most 2^16 values, the int32 sums W of the
//   values and H of their upper halves (v >> 16), which vectorise as the
//   plain sum does.  H is exact, and the run sums to 2^16·H + L, where L,
//   the sum of the lower halves, lies in [0, 2^32) and so is W - 2^16·H
//   modulo 2^32.
template <class Vals>
PALLUM_ALWAYS_INLINE int64_t exact_row_sum(Vals vals, int lo, int hi, int total) {
    constexpr int kRun = 1 << 16;
    int64_t s = 0;
    int k = lo;
    if (hi - k >= 16) {
        while (k < hi) {
            const int end = hi - k > kRun ? k + kRun : hi;
            uint32_t w = 0, h = 0;
            for (; k < end; ++k) {
                const int v = vals[k];
                w += uint32_t(v);
                h += uint32_t(v >> 16);
            }
            s += int64_t(int32_t(h)) * kRun + int64_t(uint32_t(w - h * uint32_t(kRun)));
        }
        return s;
    }
    if (hi - k >= 8) {
        s = int64_t(vals[k]) + vals[k + 1] + vals[k + 2] + vals[k + 3] + vals[k + 4] + vals[k + 5] + vals[k + 6] +
            vals[k + 7];
        k += 8;
    }
    if (k + 7 <= total) {
        const int left = hi - k;
        for (int j = 0; j < 7; ++j) {
            const int v = vals[k + j];
            s += j < left ? v : 0;
        }
        return s;
    }
    for (; k < hi; ++k) s += int(vals[k]);
    return s;
}

constexpr const char *kUseDouble = "; a CSRMatrixD holds such sums";

bool refuse_row_sum(uint32_t row, int64_t sum) {
    PyErr_Format(PyExc_OverflowError, "row %u sums to %lld, outside int32%s", unsigned(row), (long long)sum,
                 kUseDouble);
    return false;
}

bool refuse_column_sum(coordinate_t column, int64_t sum) {
    PyErr_Format(PyExc_OverflowError, "column %u sums to %lld, outside int32%s", unsigned(column), (long long)sum,
                 kUseDouble);
    return false;
}

bool refuse_column_squares(coordinate_t column) {
    PyErr_Format(PyExc_OverflowError, "column %u's squares sum past 2^31 - 1%s", unsigned(column), kUseDouble);
    return false;
}

// Adds v (Squared: v·v) to a column's sum in `slot`, an element of the
// result, in the member's value arithmetic; false where an int32 square or
// sum leaves int32 (the slot is then left as it was).  The test is a branch
// that is never taken: a flag kept in a register would chain every addition
// to the one before, each waiting for its sum to come from memory.
template <class T, bool Squared, class Slot>
PALLUM_ALWAYS_INLINE bool add_entry(Slot &&slot, T v) {
    T term = v, sum;
    if constexpr (kChecked<T>) {
        if (Squared && __builtin_mul_overflow(v, v, &term)) return false;
        if (__builtin_add_overflow(T(slot), term, &sum)) return false;
    } else {
        if (Squared) term = mul_values(v, v);
        sum = add_values<T>(slot, term);
    }
    slot = sum;
    return true;
}

// Adds entry k of the record (columns cols, values vals) to the column sums
// in res, of `size` elements; false to stop the pass, with an exception set,
// or with `wrapped` set where an int32 sum left int32.  Squares are never
// negative, so a sum of squares that passes 2^31 - 1 cannot come back and is
// refused at once; a sum can come back with later entries, so the exact
// sums decide (settle_wrapped_sums).
template <class T, bool Squared, class Cols, class Vals, class Res>
PALLUM_ALWAYS_INLINE bool add_column_entry(Cols cols, Vals vals, Res &&res, Py_ssize_t size, int k, bool &wrapped) {
    const coordinate_t c = cols[k];
    if (Py_ssize_t(c) >= size) {
        pyb::raise_out_of_bounds(0);
        return false;
    }
    if (__builtin_expect(add_entry<T, Squared>(res[c], T(vals[k])), 1)) return true;
    if (Squared)
        refuse_column_squares(c);
    else
        wrapped = true;
    return false;
}

// After an int32 pass over the column sums stopped where a sum left int32:
// the exact sums, in int64.  Raises OverflowError for the smallest column
// whose sum lies outside int32; otherwise stores the sums into out and says
// true.  The entries are read again, so their columns are bounded again (a
// lent buffer may have changed them since).
bool settle_wrapped_sums(const CSRMatrix<int> &rec, const pyb::Buf<int, pyb::kWritable> &out) {
    const Py_ssize_t len = out.size();
    std::vector<int64_t> exact;
    try {
        exact.assign(size_t(len), 0);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    const int nnz = rec.nnz();
    const bool ok = unaligned::visit(
        [&](auto cols, auto vals) {
            for (int k = 0; k < nnz; ++k) {
                const coordinate_t c = cols[k];
                if (Py_ssize_t(c) >= len) {
                    pyb::raise_out_of_bounds(0);
                    return false;
                }
                exact[c] += int(vals[k]);
            }
            return true;
        },
        static_cast<const coordinate_t *>(rec.columns), static_cast<const int *>(rec.values));
    if (!ok) return false;
    for (Py_ssize_t c = 0; c < len; ++c)
        if (exact[size_t(c)] != int32_t(exact[size_t(c)])) return refuse_column_sum(coordinate_t(c), exact[size_t(c)]);
    for (Py_ssize_t c = 0; c < len; ++c) out[c] = int(exact[size_t(c)]);
    return true;
}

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
    bool ok, wrapped = false;
    if (out.contiguous()) {
        // The record's arrays and the result (numpy.zeros may be replaced)
        // can lie at any alignment.
        ok = unaligned::visit(
            [&](auto cols, auto vals, auto res) {
                // Everything the loop reads is a local: a store through an
                // unaligned-safe reference may alias anything else.
                const int m = nnz;
                const Py_ssize_t size = len;
                // The sums of entries a little ahead are fetched early: columns
                // follow no order across rows, and a wide matrix's sums do not
                // stay in the cache.  The last entries, with none that far
                // ahead, take a loop of their own.
                constexpr int kAhead = 16;
                int k = 0;
                for (; k < m - kAhead; ++k) {
                    const coordinate_t ahead = cols[k + kAhead];
                    if (Py_ssize_t(ahead) < size) __builtin_prefetch(unaligned::address(res, ahead), 1);
                    if (!add_column_entry<T, Squared>(cols, vals, res, size, k, wrapped)) return wrapped;
                }
                for (; k < m; ++k)
                    if (!add_column_entry<T, Squared>(cols, vals, res, size, k, wrapped)) return wrapped;
                return true;
            },
            static_cast<const coordinate_t *>(rec.columns), static_cast<const T *>(rec.values), out.data());
    } else {
        ok = unaligned::visit(
            [&](auto cols, auto vals) {
                for (int k = 0; k < nnz; ++k)
                    if (!add_column_entry<T, Squared>(cols, vals, out, len, k, wrapped)) return wrapped;
                return true;
            },
            static_cast<const coordinate_t *>(rec.columns), static_cast<const T *>(rec.values));
    }
    if (!ok) return nullptr;
    if constexpr (kChecked<T> && !Squared)
        if (wrapped && !settle_wrapped_sums(rec, out)) return nullptr;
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
        const int total = off[n];
        int hi = off[0];  // each offset read once
        for (uint32_t r = 0; r < n; ++r) {
            const int lo = hi;
            hi = off[r + 1];
            if constexpr (kChecked<T>) {
                // The final sum must fit int32, whatever it passes on the way.
                const int64_t s = exact_row_sum(vals, lo, hi, total);
                if (s != int32_t(s)) return refuse_row_sum(r, s);
                res[r] = int(s);
            } else {
                T s = T(0);
                for (int k = lo; k < hi; ++k) s = add_values<T>(s, vals[k]);
                res[r] = s;
            }
        }
        return true;
    };
    const T *values = rec.values;
    const bool ok = out.contiguous() ? unaligned::visit(sum_rows, values, out.data())
                                     : unaligned::visit([&](auto vals) { return sum_rows(vals, out); }, values);
    if (!ok) return nullptr;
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
