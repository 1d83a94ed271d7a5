// Products of a sparse vector with dense numpy arrays: dotFull,
// dotFull_check, dotMatrix, axpy, scale_array, and the native-only
// _dotFull, _dotFull_partial and _axpy that other code (pallum.learn's
// scoring) calls on raw contiguous arrays.
//
// The native-only methods trust their caller to keep every id inside the
// array.  The Python methods do not trust the ids: vectors built by
// __init__ may hold ids in any order, so every id is checked against the
// array's extent before the element is read or written.
#include "vector.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace nubrel {
namespace vectors {

// ---------------------------------------------------------------------------
// Native-only methods: raw contiguous arrays, no checks, no interpreter calls.
// The dense array and the vector's own arrays (a row of a record lent by a
// buffer) may lie at any alignment: each body is one loop over its arrays'
// pointer type, run with plain pointers when all are aligned.

namespace {

template <class T, class V, class I, class D>
T dot_first(V vals, I idx, D dense, uint32_t n) {
    T s = T(0);
    for (uint32_t i = 0; i < n; ++i) s = wrap_add<T>(s, wrap_mul<T>(vals[i], dense[idx[i]]));
    return s;
}

template <class T>
T dot_contiguous(const Vec<T> *self, const T *dense, uint32_t n) {
    return unaligned::visit([n](auto vals, auto idx, auto d) { return dot_first<T>(vals, idx, d, n); },
                            static_cast<const T *>(self->vals_ptr), static_cast<const coordinate_t *>(self->idx_ptr),
                            dense);
}

}  // namespace

template <class T>
T _dotFull_partial(Vec<T> *self, const T *dense, int n) {
    return n > 0 ? dot_contiguous(self, dense, uint32_t(n)) : T(0);
}

template <class T>
T _dotFull(Vec<T> *self, const T *dense) {
    return dot_contiguous(self, dense, self->my_len);
}

namespace {

// x[id] += value * a for every entry in order, the product formed first.
// Each id is tested against extent where it is used: x may share bytes with
// the ids (an array over a matrix's buffer), so that a store changes ids
// still to be read, and a buffer's bytes may change during the call.  False
// at the first id at or beyond extent, with the entries before it applied.
template <class T, class V, class I, class X>
bool axpy_walk(V vals, I idx, const X &to, uint32_t n, uint64_t extent, T a) {
    for (uint32_t i = 0; i < n; ++i) {
        const coordinate_t id = idx[i];
        if (id >= extent) return false;
        to[id] = wrap_add<T>(to[id], wrap_mul<T>(vals[i], a));
    }
    return true;
}

}  // namespace

template <class T>
void _axpy(Vec<T> *self, T *x, T a) {
    // The caller vouches for every id: no extent, so the test folds away.
    const uint32_t n = self->my_len;
    unaligned::visit([n, a](auto vals, auto idx, auto to) { axpy_walk<T>(vals, idx, to, n, UINT64_MAX, a); },
                     static_cast<const T *>(self->vals_ptr), static_cast<const coordinate_t *>(self->idx_ptr), x);
}

namespace {

// The sum over the first k entries of value x dense[id], in entry order,
// reading dense through its stride.  An id at or beyond the extent raises
// IndexError "Out of bounds on buffer access (axis 0)" (false).
template <class T, unsigned F>
bool dot_strided(const Vec<T> *self, uint32_t k, const pyb::Buf<T, F> &dense, T &out) {
    const auto idx = ids_of(self);
    const auto vals = values_of(self);
    const uint64_t extent = uint64_t(dense.size());
    T s = T(0);
    for (uint32_t i = 0; i < k; ++i) {
        coordinate_t id = idx[i];
        if (id >= extent) {
            pyb::raise_out_of_bounds(0);
            return false;
        }
        s = wrap_add<T>(s, wrap_mul<T>(vals[i], dense[Py_ssize_t(id)]));
    }
    out = s;
    return true;
}

// Whether every id of the vector lies below extent; raises the buffer
// layer's IndexError otherwise.
template <class T>
bool ids_below(const Vec<T> *self, Py_ssize_t extent) {
    const auto idx = ids_of(self);
    coordinate_t top = 0;
    for (uint32_t i = 0, n = self->my_len; i < n; ++i) top = std::max(coordinate_t(idx[i]), top);
    if (self->my_len == 0 || uint64_t(top) < uint64_t(extent)) return true;
    pyb::raise_out_of_bounds(0);
    return false;
}

// Whether the elements of x (through its stride) share a byte with the
// vector's ids.
template <class T, unsigned F>
bool shares_ids(const Vec<T> *self, const pyb::Buf<T, F> &x) {
    if (self->my_len == 0 || x.size() == 0) return false;
    const uintptr_t first = uintptr_t(x.address(0)), last = uintptr_t(x.address(x.size() - 1));
    const uintptr_t lo = std::min(first, last), hi = std::max(first, last) + sizeof(T);
    const uintptr_t ids = uintptr_t(self->idx_ptr);
    return ids < hi && lo < ids + uintptr_t(self->my_len) * sizeof(coordinate_t);
}

}  // namespace

// ---------------------------------------------------------------------------
// Python-visible methods

template <class T>
T dotFull_py(Vec<T> *self, pyb::NdBuf<T> full) {
    // Entries whose ids lie at or beyond the end are dropped from the back
    // (with ascending ids: exactly those outside the array).
    const uint64_t extent = uint64_t(full.size());
    uint32_t k = self->my_len;
    const auto idx = ids_of(self);
    while (k > 0 && idx[k - 1] >= extent) --k;
    T r = T(0);
    dot_strided(self, k, full, r);
    return r;
}

template <class T>
T dotFull_check_py(Vec<T> *self, pyb::NdBuf<T> full) {
    T r = T(0);
    dot_strided(self, self->my_len, full, r);
    return r;
}

template <class T>
void axpy_py(Vec<T> *self, pyb::After<pyb::NdBuf<T, pyb::kWritable>> x, std::optional<T> a_opt) {
    const T a = a_opt.value_or(T(1));
    // Every id is checked before anything is written; the walk bounds each
    // id again where it uses it.
    if (!ids_below(self, x.size())) return;
    const uint32_t n = self->my_len;
    const uint64_t extent = uint64_t(x.size());
    bool ok;
    if (x.contiguous() && !shares_ids(self, x)) {
        ok = unaligned::visit([&](auto vals, auto idx, auto to) { return axpy_walk<T>(vals, idx, to, n, extent, a); },
                              static_cast<const T *>(self->vals_ptr), static_cast<const coordinate_t *>(self->idx_ptr),
                              x.data());
    } else {
        // Through the view's byte-wise accesses: where x shares bytes with
        // the ids, each id is read after the stores before it.
        ok = axpy_walk<T>(values_of(self), ids_of(self), x, n, extent, a);
    }
    if (!ok) pyb::raise_out_of_bounds(0);
}

template <class T>
PyObject *scale_array_py(Vec<T> *self, pyb::NdBuf<T> a) {
    // The result is made first: creating it may run Python code (a
    // collection), after which this vector's fields are read afresh.
    pyb::Ref r(reinterpret_cast<PyObject *>(new_sparse_vector<T>()));
    if (!r) return nullptr;
    const uint32_t n = self->my_len;
    MemArray<coordinate_t> idx = mem_alloc<coordinate_t>(n);
    MemArray<T> vals = mem_alloc<T>(n);
    if (!idx || !vals) return PyErr_NoMemory();
    const uint64_t extent = uint64_t(a.size());
    const auto from_idx = ids_of(self);
    const auto from_vals = values_of(self);
    for (uint32_t i = 0; i < n; ++i) {
        coordinate_t id = from_idx[i];
        if (id >= extent) {
            pyb::raise_out_of_bounds(0);
            return nullptr;
        }
        idx[i] = id;
        vals[i] = wrap_mul<T>(from_vals[i], a[id]);
    }
    install_arrays(reinterpret_cast<Vec<T> *>(r.get()), idx.release(), vals.release(), n);
    return r.release();
}

namespace {

// The result array of dotMatrix must stay a one-dimensional array of T.
template <class T>
bool check_result_array(PyObject *o) {
    if (!pyb::cast_test(o, pyb::ndarray_type, false)) return false;
    pyb::Buf<T> view;
    return view.acquire(o);
}

}  // namespace

template <class T>
PyObject *dotMatrix_py(Vec<T> *self, pyb::NdBuf<T, pyb::kReadOnly, 2> full) {
    const Py_ssize_t w = full.size(1);
    // The entries are copied first: the numpy calls below run Python code
    // that could replace this vector's arrays.
    std::vector<coordinate_t> ids(self->my_len);
    std::vector<T> vals(self->my_len);
    if (self->my_len) {
        std::memcpy(ids.data(), self->idx_ptr, sizeof(coordinate_t) * ids.size());
        std::memcpy(vals.data(), self->vals_ptr, sizeof(T) * vals.size());
    }

    pyb::Ref numpy(lookup_global("numpy"));
    if (!numpy) return nullptr;
    pyb::Ref zeros(PyObject_GetAttrString(numpy.get(), "zeros"));
    pyb::Ref dtype(zeros ? PyObject_GetAttrString(numpy.get(), Member<T>::numpy_dtype) : nullptr);
    pyb::Ref width(dtype ? PyLong_FromSsize_t(w) : nullptr);
    if (!width) return nullptr;
    pyb::Ref result(PyObject_CallFunctionObjArgs(zeros.get(), width.get(), dtype.get(), nullptr));
    if (!result || !check_result_array<T>(result.get())) return nullptr;
    PyObject *rows = full.object();
    for (size_t i = 0; i < ids.size(); ++i) {
        pyb::Ref key(PyLong_FromUnsignedLong(ids[i]));
        pyb::Ref row(key ? PyObject_GetItem(rows, key.get()) : nullptr);
        pyb::Ref value(row ? pyb::to_py(vals[i]) : nullptr);
        pyb::Ref product(value ? PyNumber_Multiply(row.get(), value.get()) : nullptr);
        if (!product) return nullptr;
        result = pyb::Ref(PyNumber_InPlaceAdd(result.get(), product.get()));
        if (!result || !check_result_array<T>(result.get())) return nullptr;
    }
    return result.release();
}

#define PALLUM_VECTOR_DENSE(T)                                                                  \
    template T _dotFull<T>(Vec<T> *, const T *);                                                \
    template T _dotFull_partial<T>(Vec<T> *, const T *, int);                                   \
    template void _axpy<T>(Vec<T> *, T *, T);                                                   \
    template T dotFull_py<T>(Vec<T> *, pyb::NdBuf<T>);                                          \
    template T dotFull_check_py<T>(Vec<T> *, pyb::NdBuf<T>);                                    \
    template PyObject *dotMatrix_py<T>(Vec<T> *, pyb::NdBuf<T, pyb::kReadOnly, 2>);             \
    template void axpy_py<T>(Vec<T> *, pyb::After<pyb::NdBuf<T, pyb::kWritable>>, std::optional<T>); \
    template PyObject *scale_array_py<T>(Vec<T> *, pyb::NdBuf<T>);

PALLUM_VECTOR_DENSE(int)
PALLUM_VECTOR_DENSE(float)
PALLUM_VECTOR_DENSE(double)

}  // namespace vectors
}  // namespace nubrel
