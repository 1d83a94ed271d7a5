// Sparse vectors (SparseVectorI, SparseVectorF, SparseVectorD): what the
// files of this family share.  The object layout and the native method table
// are in nubrel_types.h; each area of behaviour lives in its own file:
//   object.cc    creation, __init__, from_dense, length, items, repr,
//                destruction, the type, its method list and native table
//   measures.cc  norms, dot products, distances, similarities, divergences
//   dense.cc     products with dense numpy arrays
#ifndef PALLUM_NUBREL_VECTORS_VECTOR_H
#define PALLUM_NUBREL_VECTORS_VECTOR_H

#include "../families.h"

#include <memory>
#include <optional>

namespace nubrel {

// (Found by argument-dependent lookup, hence in this namespace.)
// The array view handed to a Python override of from_dense: the exporter
// itself (None for an array given as None).
template <class T>
PyObject *arg_to_py(const Strided<T> &a) {
    PyObject *o = a.obj ? a.obj : Py_None;
    Py_INCREF(o);
    return o;
}

namespace vectors {

template <class T>
using Vec = SparseVectorObject<T>;

// What the three members differ in (besides the value type itself).
template <class T>
struct Member;
template <>
struct Member<int> {
    static constexpr const char *qualname = "pallum.nubrel.SparseVectorI";
    static constexpr const char *short_name = "SparseVectorI";
    static constexpr const char *numpy_dtype = "int32";
};
template <>
struct Member<float> {
    static constexpr const char *qualname = "pallum.nubrel.SparseVectorF";
    static constexpr const char *short_name = "SparseVectorF";
    static constexpr const char *numpy_dtype = "float32";
};
template <>
struct Member<double> {
    static constexpr const char *qualname = "pallum.nubrel.SparseVectorD";
    static constexpr const char *short_name = "SparseVectorD";
    static constexpr const char *numpy_dtype = "float64";
};

template <class T>
inline PyTypeObject *vector_type() {
    return pyb::TypeOf<Vec<T>>::type;
}

// True for the three vectors that start-up shares among all empty rows.
template <class T>
inline bool is_shared_empty(const Vec<T> *v) {
    return reinterpret_cast<const PyObject *>(v) == EmptyVec<T>::obj;
}

// A vector owns its arrays unless `owner` names another object.
template <class T>
inline bool owns_arrays(const Vec<T> *v) {
    return v->owner == nullptr || v->owner == Py_None;
}

// Arrays from the interpreter's allocator, released with PyMem_Free unless
// handed over (release()) to a vector.
struct MemFree {
    void operator()(void *p) const { PyMem_Free(p); }
};
template <class T>
using MemArray = std::unique_ptr<T[], MemFree>;

// n elements (a distinct non-null block also for n == 0), or null.
template <class T>
MemArray<T> mem_alloc(size_t n) {
    return MemArray<T>(static_cast<T *>(PyMem_Malloc(n * sizeof(T))));
}

// Installs freshly allocated arrays of n entries in place of the vector's
// current ones, releasing the old arrays when the vector owned them.  Only
// called on vectors that own their arrays (views are never refilled).
template <class T>
void install_arrays(Vec<T> *v, coordinate_t *idx, T *vals, uint32_t n) {
    coordinate_t *old_idx = v->idx_ptr;
    T *old_vals = v->vals_ptr;
    v->idx_ptr = idx;
    v->vals_ptr = vals;
    v->my_len = n;
    PyMem_Free(old_idx);
    PyMem_Free(old_vals);
}

// Wrapping arithmetic of the value type: int32 products, sums and
// differences wrap modulo 2^32 (computed unsigned, so no overflow occurs);
// float and double use their own arithmetic.
template <class T>
inline T wrap_mul(T a, T b) { return a * b; }
template <class T>
inline T wrap_add(T a, T b) { return a + b; }
template <class T>
inline T wrap_sub(T a, T b) { return a - b; }
template <>
inline int wrap_mul<int>(int a, int b) { return int(uint32_t(a) * uint32_t(b)); }
template <>
inline int wrap_add<int>(int a, int b) { return int(uint32_t(a) + uint32_t(b)); }
template <>
inline int wrap_sub<int>(int a, int b) { return int(uint32_t(a) - uint32_t(b)); }

// ---------------------------------------------------------------------------
// Operations defined in the area files; object.cc lists them in the method
// list and the native table.  `_py` functions are the Python-visible
// methods; the others are the native entries of the table.

// measures.cc
template <class T> T dotSelf(Vec<T> *self, int skip_dispatch);
template <class T> T dotSparse(Vec<T> *self, Vec<T> *other, int skip_dispatch);
template <class T> T sqdist(Vec<T> *self, Vec<T> *other, int skip_dispatch);
template <class T> double jaccard(Vec<T> *self, Vec<T> *other, int skip_dispatch);
template <class T> double cosine(Vec<T> *self, Vec<T> *other, int skip_dispatch);
template <class T> double min_sum(Vec<T> *self, Vec<T> *other, int skip_dispatch);
template <class T> double jsd_unnorm(Vec<T> *self, Vec<T> *other, int skip_dispatch);
template <class T> double skew_unnorm(Vec<T> *self, Vec<T> *other, double alpha, int skip_dispatch);
template <class T> double norm_l1(Vec<T> *self, int skip_dispatch);
template <class T> double norm_l2(Vec<T> *self, int skip_dispatch);
template <class T> double norm_lp(Vec<T> *self, double p, int skip_dispatch);

template <class T> T dotSelf_py(Vec<T> *self);
template <class T> T dotSparse_py(Vec<T> *self, pyb::Arg<Vec<T>> other);
template <class T> T sqdist_py(Vec<T> *self, pyb::Arg<Vec<T>> other);
template <class T> double jaccard_py(Vec<T> *self, pyb::Arg<Vec<T>> other);
template <class T> double cosine_py(Vec<T> *self, pyb::Arg<Vec<T>> other);
template <class T> double min_sum_py(Vec<T> *self, pyb::Arg<Vec<T>> other);
template <class T> double jsd_unnorm_py(Vec<T> *self, pyb::Arg<Vec<T>> other);
template <class T> double skew_unnorm_py(Vec<T> *self, pyb::After<pyb::Arg<Vec<T>>> other, double alpha);
template <class T> double norm_l1_py(Vec<T> *self);
template <class T> double norm_l2_py(Vec<T> *self);
template <class T> double norm_lp_py(Vec<T> *self, double p);
template <class T> uint32_t count_intersection_py(Vec<T> *self, pyb::Arg<Vec<T>> other);

// dense.cc
template <class T> T _dotFull(Vec<T> *self, const T *dense);
template <class T> T _dotFull_partial(Vec<T> *self, const T *dense, int n);
template <class T> void _axpy(Vec<T> *self, T *x, T a);

template <class T> T dotFull_py(Vec<T> *self, pyb::NdBuf<T> full);
template <class T> T dotFull_check_py(Vec<T> *self, pyb::NdBuf<T> full);
template <class T> PyObject *dotMatrix_py(Vec<T> *self, pyb::NdBuf<T, pyb::kReadOnly, 2> full);
template <class T> void axpy_py(Vec<T> *self, pyb::After<pyb::NdBuf<T, pyb::kWritable>> x, std::optional<T> a);
template <class T> PyObject *scale_array_py(Vec<T> *self, pyb::NdBuf<T> a);

}  // namespace vectors
}  // namespace nubrel

#endif
