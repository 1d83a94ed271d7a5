// Sparse vectors (SparseVectorI, SparseVectorF, SparseVectorD): what the
// files of this family share.  The object layout and the native method table
// are in nubrel_types.h; each area of behaviour lives in its own file:
//   object.cc    creation, __init__, from_dense, length, items, repr,
//                destruction, the type, its method list and native table
//   measures.cc  norms, dot products, distances, similarities, divergences
//   dense.cc     products with dense numpy arrays
//   arith.cc     +, -, |, min_vals, <<, *= and <<=
//   state.cc     pair text, pickling, export
//   weighted.cc  the weighted lists SparseVectorsI/F/D
#ifndef PALLUM_NUBREL_VECTORS_VECTOR_H
#define PALLUM_NUBREL_VECTORS_VECTOR_H

#include "../families.h"

#include <memory>
#include <optional>
#include <string>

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
    static constexpr const char *list_qualname = "pallum.nubrel.SparseVectorsI";
    static constexpr const char *numpy_dtype = "int32";
};
template <>
struct Member<float> {
    static constexpr const char *qualname = "pallum.nubrel.SparseVectorF";
    static constexpr const char *short_name = "SparseVectorF";
    static constexpr const char *list_qualname = "pallum.nubrel.SparseVectorsF";
    static constexpr const char *numpy_dtype = "float32";
};
template <>
struct Member<double> {
    static constexpr const char *qualname = "pallum.nubrel.SparseVectorD";
    static constexpr const char *short_name = "SparseVectorD";
    static constexpr const char *list_qualname = "pallum.nubrel.SparseVectorsD";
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

// The vector's ids for an operation that reads them in more than one pass
// and lets a later pass trust an earlier one.  A view's ids lie in another
// object's memory, such as a row of a record lent by a buffer that others
// write during the call: they are then read once into `copy`, and every
// pass reads that (see Changing in core/sparse_core.h).  Throws
// std::bad_alloc.
template <class T>
const coordinate_t *ids_for_passes(const Vec<T> *v, std::unique_ptr<coordinate_t[]> &copy) {
    if (owns_arrays(v)) return v->idx_ptr;
    copy = read_once(ids_of(v), v->my_len);
    return copy.get();
}

// Adds the traceback entry "<class>.<slot>" of a type slot (which the
// binding layer does not wrap) to the pending exception.
template <class T>
void add_slot_traceback(const char *slot) {
    pyb::add_traceback((std::string(Member<T>::qualname) + "." + slot).c_str());
}

// Refilling a view would leave arrays that nobody releases (a view never
// frees its arrays) and the shared empty vectors stand for every empty row:
// neither may gain new arrays.  Returns false with ValueError set.
template <class T>
bool check_refillable(const Vec<T> *self) {
    if (is_shared_empty(self)) {
        PyErr_SetString(PyExc_ValueError, "cannot fill the shared empty vector");
        return false;
    }
    if (!owns_arrays(self)) {
        PyErr_SetString(PyExc_ValueError, "cannot refill a view of another object's memory");
        return false;
    }
    return true;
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
template <class T>
inline T wrap_neg(T a) { return -a; }  // flips the sign of zeros and NaNs too
template <>
inline int wrap_neg<int>(int a) { return int(0u - uint32_t(a)); }

// ---------------------------------------------------------------------------
// The merge walker of the two-vector measures and min_vals (the union
// operators use the record layer's branch-free union merge)

// Whether entries left over on one side still add terms, and whether the
// terms take the entry's id before its value(s).
template <bool SelfRest, bool OtherRest, bool Ids = false>
struct Rest {
    static constexpr bool kSelfRest = SelfRest, kOtherRest = OtherRest, kIds = Ids;
};

// Terms that add nothing for one-sided entries.
template <class T, bool Ids = false>
struct CommonOnly : Rest<false, false, Ids> {
    bool self_only(T) { return true; }
    bool other_only(T) { return true; }
    bool self_only(coordinate_t, T) { return true; }
    bool other_only(coordinate_t, T) { return true; }
};

template <class Terms, class T>
inline bool term_self(Terms &t, coordinate_t id, T x) {
    if constexpr (Terms::kIds) return t.self_only(id, x); else return t.self_only(x);
}
template <class Terms, class T>
inline bool term_other(Terms &t, coordinate_t id, T y) {
    if constexpr (Terms::kIds) return t.other_only(id, y); else return t.other_only(y);
}
template <class Terms, class T>
inline bool term_common(Terms &t, coordinate_t id, T x, T y) {
    if constexpr (Terms::kIds) return t.common(id, x, y); else return t.common(x, y);
}

// Walks the ids of a and b (ids compared unsigned) in one pass, calling
// t.self_only(x), t.other_only(y) and t.common(x, y) in merge order, then for
// a's remaining entries, then for b's (with Terms::kIds, each term gets the
// entry's id first).  Reads never go past either length, whatever the order
// of the ids; repeated ids pair one to one in order.  Terms::kSelfRest /
// kOtherRest say whether entries left over on one side still add terms;
// without them the walk stops when either side runs out.  A term returning
// false stops the walk (an error is pending); the merge then returns false.
// Cost: at most len(a) + len(b) comparisons.
// The arrays of both vectors may lie at any alignment (rows of a record lent
// by a buffer): the walk is one template over their pointer type.
template <class T, class Terms, class I, class V>
bool index_merge_over(I ai, V av, uint32_t na, I bi, V bv, uint32_t nb, Terms &t) {
    uint32_t i = 0, j = 0;
    while (i < na && j < nb) {
        const coordinate_t x = ai[i], y = bi[j];
        if (x < y) {
            if (!term_self(t, x, T(av[i]))) return false;
            ++i;
        } else if (x > y) {
            if (!term_other(t, y, T(bv[j]))) return false;
            ++j;
        } else {
            if (!term_common(t, x, T(av[i]), T(bv[j]))) return false;
            ++i;
            ++j;
        }
    }
    if constexpr (Terms::kSelfRest)
        for (; i < na; ++i)
            if (!term_self(t, coordinate_t(ai[i]), T(av[i]))) return false;
    if constexpr (Terms::kOtherRest)
        for (; j < nb; ++j)
            if (!term_other(t, coordinate_t(bi[j]), T(bv[j]))) return false;
    return true;
}

template <class T, class Terms>
bool index_merge(const Vec<T> *a, const Vec<T> *b, Terms &t) {
    const uint32_t na = a->my_len, nb = b->my_len;
    return unaligned::visit(
        [&](auto ai, auto av, auto bi, auto bv) { return index_merge_over<T>(ai, av, na, bi, bv, nb, t); },
        static_cast<const coordinate_t *>(a->idx_ptr), static_cast<const T *>(a->vals_ptr),
        static_cast<const coordinate_t *>(b->idx_ptr), static_cast<const T *>(b->vals_ptr));
}

// f(values) over the vector's values as a plain pointer when they are
// aligned, else as unaligned::Ptr (a row of a record lent by a buffer).
template <class T, class F>
decltype(auto) over_values(const Vec<T> *v, F &&f) {
    return unaligned::visit(f, static_cast<const T *>(v->vals_ptr));
}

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

// arith.cc: the number slots (+, -, |, <<, *=, <<=) and min_vals (slot 12)
template <class T> void fill_number_slots(PyNumberMethods &m);
template <class T> PyObject *min_vals(Vec<T> *self, Vec<T> *other, int skip_dispatch);
template <class T> PyObject *min_vals_py(Vec<T> *self, pyb::Arg<Vec<T>> other);

// state.cc
template <class T> PyObject *write_pairs_py(Vec<T> *self, PyObject *f, std::optional<PyObject *> delim);
template <class T> PyObject *reduce_ex_py(Vec<T> *self, PyObject *protocol);
template <class T> PyObject *setstate_py(Vec<T> *self, PyObject *state);
template <class T> PyObject *to_scipy_py(Vec<T> *self);

}  // namespace vectors
}  // namespace nubrel

#endif
