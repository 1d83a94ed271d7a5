// Conversion of one-id vectors to sparse vectors (to_sparse), of two-id
// vectors to CSR matrices (to_csr) and of VecV1 to a numpy array of its
// ids (to_array).  All compact the vector first and copy its records; the
// results share no memory with it.
#include "count_vec.h"

#include "../matrices/matrix.h"

#include <cstring>
#include <limits>

namespace nubrel::counts {

namespace {

// A new sparse vector owning copies of the (compact) records.
template <class T>
PyObject *to_sparse(CountVecObject<1, T> *self) {
    self->vtab->ensure_compact(self);
    const size_t n = self->items.size;
    if (n > std::numeric_limits<uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "too many records for a sparse vector");
        return nullptr;
    }
    // Allocated also for n = 0: the vector releases both arrays whatever its length.
    auto *idx = static_cast<coordinate_t *>(PyMem_Malloc(n * sizeof(coordinate_t)));
    auto *vals = static_cast<T *>(PyMem_Malloc(n * sizeof(T)));
    if (!idx || !vals) {
        PyMem_Free(idx);
        PyMem_Free(vals);
        return PyErr_NoMemory();
    }
    const CountItem<1, T> *items = self->items.data;
    for (size_t i = 0; i < n; ++i) {
        idx[i] = items[i].addr[0];
        vals[i] = items[i].count;
    }
    SparseVectorObject<T> *v = new_sparse_vector<T>();
    if (!v) {
        PyMem_Free(idx);
        PyMem_Free(vals);
        return nullptr;
    }
    v->vals_ptr = vals;
    v->idx_ptr = idx;
    v->my_len = uint32_t(n);
    return reinterpret_cast<PyObject *>(v);
}

// A new CSR matrix holding the (compact) records.
template <class T>
PyObject *to_csr(CountVecObject<2, T> *self) {
    CSRMatrix<T> *rec = count_vec_record(self);
    if (!rec) return nullptr;
    return Csr<T>::wrap_record(rec);  // a new matrix installs rec with set_matrix
}

// A numpy int32 array of the (compact) ids, each read bit for bit, so an
// id of 2^31 or more comes out negative.
PyObject *to_array(CountVecObject<1, void> *self) {
    self->vtab->ensure_compact(self);
    pyb::Ref arr;
    pyb::Buf<int, pyb::kWritable | pyb::kNoneEmpty> out;
    if (!numpy_zeros(Py_ssize_t(self->items.size), "int32", arr, out)) return nullptr;
    // The records as they stand after numpy ran; an array that numpy made
    // shorter than asked is written only within its length.
    const CountItem<1, void> *items = self->items.data;
    const size_t n = self->items.size;
    for (size_t i = 0; i < n; ++i) {
        if (!out.in_bounds(Py_ssize_t(i))) return nullptr;
        out[Py_ssize_t(i)] = int32_t(items[i].addr[0]);
    }
    return arr.release();
}

template <int N, class T>
PyObject *convert_body(CountVecObject<N, T> *self) {
    if constexpr (N == 1 && std::is_void<T>::value)
        return to_array(self);
    else if constexpr (N == 1)
        return to_sparse(self);
    else if constexpr (N == 2)
        return to_csr(self);
    else
        return nullptr;
}

template <int N, class T>
PyTypeObject *result_type() {
    if constexpr (N == 1)
        return pyb::TypeOf<SparseVectorObject<T>>::type;
    else
        return pyb::TypeOf<CSRMatrixObject<T>>::type;
}

}  // namespace

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::convert(Self *self, int skip_dispatch) {
    PyObject *result = nullptr;
    if (!skip_dispatch && pyb::override_object<&convert_py>(self, result_type<N, T>(), result)) return result;
    result = convert_body(self);
    if (!result) pyb::add_traceback(pyb::qualname<&convert_py>());
    return result;
}

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::convert_py(Self *self) {
    return convert_body(self);
}

}  // namespace nubrel::counts

namespace nubrel {

// row = first id, column = second id.  The record layer refuses sizes that
// its signed 32-bit offsets can't hold (MemoryError) and records out of
// order (ValueError: possible only for records that were marked compact
// without being sorted).
template <class T>
CSRMatrix<T> *count_vec_record(CountVecObject<2, T> *v) {
    v->vtab->ensure_compact(v);
    CSRMatrix<T> *rec;
    try {
        rec = vec2csr<T>(v->items.data, v->items.size);
    } catch (...) {
        pyb::translate_exception();
        return nullptr;
    }
    if (!rec) PyErr_SetString(PyExc_ValueError, "count vector records are not in strictly ascending order");
    return rec;
}

template CSRMatrix<int> *count_vec_record<int>(CountVecObject<2, int> *);
template CSRMatrix<float> *count_vec_record<float>(CountVecObject<2, float> *);
template CSRMatrix<double> *count_vec_record<double>(CountVecObject<2, double> *);

}  // namespace nubrel

namespace nubrel::counts {

#define PALLUM_COUNT_CONVERT(N, T) template struct Ops<N, T>;
PALLUM_COUNT_CONVERT(1, int) PALLUM_COUNT_CONVERT(2, int) PALLUM_COUNT_CONVERT(1, float)
PALLUM_COUNT_CONVERT(2, float) PALLUM_COUNT_CONVERT(1, double) PALLUM_COUNT_CONVERT(2, double)
#undef PALLUM_COUNT_CONVERT
// VecV1's to_array has no native slot: only the Python-visible method.
template PyObject *Ops<1, void>::convert_py(CountVecObject<1, void> *);

}  // namespace nubrel::counts
