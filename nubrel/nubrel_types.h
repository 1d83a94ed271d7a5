// Instance layouts and native method tables of the pallum.nubrel types.
//
// This header is a contract: pallum.learn compiles against it, checks the
// instance sizes at import and calls through the tables by slot.  Field
// order and slot order must not change.  Every instance of a type with a
// table holds the table pointer as its first field; instances of Python
// subclasses point to the table of the system's type they derive from.
#ifndef PALLUM_NUBREL_TYPES_H
#define PALLUM_NUBREL_TYPES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>
#include <vector>

#include "../core/sparse_core.h"

namespace nubrel {

// A one-dimensional array of T reached through the buffer protocol, as the
// native methods receive it: `len` elements `stride` bytes apart, at any
// alignment.  `obj` is the exporter (borrowed), handed to Python overrides
// as the same array.
template <class T>
struct Strided {
    char *data;
    Py_ssize_t len;
    Py_ssize_t stride;
    PyObject *obj;
    unaligned::Ref<T> operator[](Py_ssize_t i) const { return unaligned::Ref<T>(data + i * stride); }
};

// Function pointer type R (*)(Pre..., coordinate_t x N, Tail...).
template <int N, class R, class... Pre>
struct CoordFn {
    template <class... Tail>
    using with = typename CoordFn<N - 1, R, Pre..., coordinate_t>::template with<Tail...>;
};
template <class R, class... Pre>
struct CoordFn<0, R, Pre...> {
    template <class... Tail>
    using with = R (*)(Pre..., Tail...);
};

// ---------------------------------------------------------------------------
// Sparse vectors: SparseVectorI, SparseVectorF, SparseVectorD

template <class T>
struct SparseVectorObject;

// Overridable slots take the dispatch flag last (0: honour overrides).
template <class T>
struct SparseVectorTable {
    using Self = SparseVectorObject<T>;
    int (*from_dense)(Self *, Strided<T>, int);                       // 0
    T (*dotSelf)(Self *, int);                                         // 1
    T (*_dotFull)(Self *, const T *);                                  // 2
    T (*_dotFull_partial)(Self *, const T *, int);                     // 3
    T (*dotSparse)(Self *, Self *, int);                               // 4
    void (*_axpy)(Self *, T *, T);                                     // 5
    T (*sqdist)(Self *, Self *, int);                                  // 6
    double (*jaccard)(Self *, Self *, int);                            // 7
    double (*cosine)(Self *, Self *, int);                             // 8
    double (*min_sum)(Self *, Self *, int);                            // 9
    double (*jsd_unnorm)(Self *, Self *, int);                         // 10
    double (*skew_unnorm)(Self *, Self *, double, int);                // 11
    PyObject *(*min_vals)(Self *, Self *, int);                        // 12
    double (*norm_l1)(Self *, int);                                    // 13
    double (*norm_l2)(Self *, int);                                    // 14
    double (*norm_lp)(Self *, double, int);                            // 15
};

template <class T>
struct SparseVectorObject {
    PyObject_HEAD
    const SparseVectorTable<T> *vtab;
    PyObject *owner;       // None: the vector owns both arrays (PyMem_Malloc)
    T *vals_ptr;           // my_len values, or null while it holds no arrays
    coordinate_t *idx_ptr; // my_len ids, or null while it holds no arrays
    uint32_t my_len;
};

// A vector's arrays at any alignment: a row view of a record lent by a
// buffer may hold them at odd addresses.  Loops that matter take them
// through unaligned::visit instead.
template <class T>
inline unaligned::Ptr<T> values_of(const SparseVectorObject<T> *v) {
    return unaligned::Ptr<T>(v->vals_ptr);
}
template <class T>
inline unaligned::Ptr<coordinate_t> ids_of(const SparseVectorObject<T> *v) {
    return unaligned::Ptr<coordinate_t>(v->idx_ptr);
}

// ---------------------------------------------------------------------------
// Weighted lists of sparse vectors: SparseVectorsI, SparseVectorsF,
// SparseVectorsD (weights of the member's value type)

template <class T>
struct SparseVectorsObject;

template <class T>
struct SparseVectorsTable {
    using Self = SparseVectorsObject<T>;
    PyObject *(*to_vec)(Self *, int);                                  // 0
    PyObject *(*add)(Self *, SparseVectorObject<T> *, T, int);         // 1
    T (*_dotFull)(Self *, const T *);                                  // 2
};

template <class T>
struct SparseVectorsObject {
    PyObject_HEAD
    const SparseVectorsTable<T> *vtab;
    PyObject *vecs;            // list of the members; None before __init__ and after clearing
    std::vector<T> weights;    // weights[i] belongs to member i
};

// ---------------------------------------------------------------------------
// CSR matrices: CSRMatrixI, CSRMatrixF, CSRMatrixD

template <class T>
struct CSRMatrixObject;

template <class T>
struct CSRMatrixTable {
    using Self = CSRMatrixObject<T>;
    void (*set_matrix)(Self *, CSRMatrix<T> *);                        // 0
    T (*get_count)(Self *, coordinate_t, coordinate_t, int);           // 1
    int (*get_maxcol)(Self *, int);                                    // 2
    PyObject *(*transform_mi)(Self *, int);                            // 3
    PyObject *(*transform_mi_discount)(Self *, int);                   // 4
    PyObject *(*transform_ll)(Self *, int);                            // 5
    PyObject *(*transform_l1)(Self *, int);                            // 6
    PyObject *(*apply_threshold)(Self *, PyObject *, int);             // 7
    PyObject *(*apply_scaling)(Self *, PyObject *, int);               // 8
    PyObject *(*fromVectors)(Self *, PyObject *, int);                 // 9
};

// The records of a matrix that row views, item iterators or running
// operations still point into (see matrix.h).
struct RecordKeep;

template <class T>
struct CSRMatrixObject {
    PyObject_HEAD
    const CSRMatrixTable<T> *vtab;
    CSRMatrix<T> *mat;       // null until a record is installed
    int cached_maxcol;       // -1: not computed
    PyObject *owner;         // None: the record's arrays are the matrix's own
    RecordKeep *keep;        // pins on the record and replaced records still pinned; null until needed
    int readonly;            // 1: the arrays must never be written (borrowed read-only memory)
};

// ---------------------------------------------------------------------------
// Count vectors VecI1 .. VecD3 and set vectors VecV1 .. VecV3: one layout,
// CountVecObject<N,T>, whose set-vector members (T = void) hold records of
// ids only and have a table of their own (SetVecTable below).

// The growable record array held inside a count or set vector.
template <int N, class T>
struct ItemArray {
    CountItem<N, T> *data;
    size_t size;
    size_t capacity;
};

template <int N, class T>
struct CountVecObject;

template <int N, class T>
struct CountVecTable;

// Slots: 0 get_count, 1 compactify, 2 ensure_compact, 3 c_add,
// then (N = 1) 4 to_sparse, (N = 2) 4 to_csr, then get_maxcol,
// get_type_counts, remap.
template <int N, class T>
struct CountVecTableBase {
    using Self = CountVecObject<N, T>;
    typename CoordFn<N, T, Self *>::template with<int> get_count;
    void (*compactify)(Self *);
    void (*ensure_compact)(Self *);
    typename CoordFn<N, void, Self *>::template with<T> c_add;
};

template <class T>
struct CountVecTable<1, T> : CountVecTableBase<1, T> {
    PyObject *(*to_sparse)(CountVecObject<1, T> *, int);
    int (*get_maxcol)(CountVecObject<1, T> *, int k, int skip_dispatch);
    PyObject *(*get_type_counts)(CountVecObject<1, T> *, int, int);
    PyObject *(*remap)(CountVecObject<1, T> *, int, PyObject *, int);
};
template <class T>
struct CountVecTable<2, T> : CountVecTableBase<2, T> {
    PyObject *(*to_csr)(CountVecObject<2, T> *, int);
    int (*get_maxcol)(CountVecObject<2, T> *, int k, int skip_dispatch);
    PyObject *(*get_type_counts)(CountVecObject<2, T> *, int, int);
    PyObject *(*remap)(CountVecObject<2, T> *, int, PyObject *, int);
};
template <class T>
struct CountVecTable<3, T> : CountVecTableBase<3, T> {
    int (*get_maxcol)(CountVecObject<3, T> *, int k, int skip_dispatch);
    PyObject *(*get_type_counts)(CountVecObject<3, T> *, int, int);
    PyObject *(*remap)(CountVecObject<3, T> *, int, PyObject *, int);
};

// Set vectors: slots 0 get_count, 1 compactify, 2 ensure_compact, 3 c_add,
// 4 get_maxcol, 5 get_type_counts, 6 remap.  get_maxcol takes the dispatch
// flag before k.
template <int N>
struct SetVecTable {
    using Self = CountVecObject<N, void>;
    typename CoordFn<N, bool, Self *>::template with<int> get_count;    // 0
    void (*compactify)(Self *);                                         // 1
    void (*ensure_compact)(Self *);                                     // 2
    typename CoordFn<N, void, Self *>::template with<> c_add;           // 3
    int (*get_maxcol)(Self *, int skip_dispatch, int k);                // 4
    PyObject *(*get_type_counts)(Self *, int skip_dispatch, int k);     // 5
    PyObject *(*remap)(Self *, int k, PyObject *filt, int skip_dispatch); // 6
};
template <> struct CountVecTable<1, void> : SetVecTable<1> {};
template <> struct CountVecTable<2, void> : SetVecTable<2> {};
template <> struct CountVecTable<3, void> : SetVecTable<3> {};

template <int N, class T>
struct CountVecObject {
    PyObject_HEAD
    const CountVecTable<N, T> *vtab;
    ItemArray<N, T> items;
    int compact;  // 1: strictly ascending by smallerAddr, every key once
};

// VecV1 .. VecV3
template <int N>
using SetVecObject = CountVecObject<N, void>;

// Iterators IVecI1_iter .. IVecV3_iter: walk the live records of `vec`
// through `items_ptr`.  `vec` is None (and `items_ptr` null) until the
// iterator is initialised and after the garbage collector cleared it; such
// an iterator reads nothing.
template <int N, class T>
struct CountIterObject {
    PyObject_HEAD
    PyObject *vec;                // the iterated vector (strong reference) or None
    ItemArray<N, T> *items_ptr;   // &vec->items; re-read at every step
    size_t pos;                   // index of the next record; never wraps
    int unsigned_ids;             // 1: yields ids unsigned (the records of a pickle)
};

// ---------------------------------------------------------------------------
// Large count vectors: LargeVecI1 .. LargeVecD3 (parts VecI1 .. VecD3) and
// LargeVecV1 .. LargeVecV3 (parts VecV1 .. VecV3).  Only the two-id members
// with a count (LargeVecI2, LargeVecF2, LargeVecD2) have a native method
// table, and with it the table pointer as their first field.

template <int N, class T>
constexpr bool kLargeVecHasTable = N == 2 && !std::is_void<T>::value;

template <int N, class T, bool Table = kLargeVecHasTable<N, T>>
struct LargeVecObject;

// Slot 0 to_csr (dispatch flag last).
template <class T>
struct LargeVecTable {
    PyObject *(*to_csr)(LargeVecObject<2, T> *, int);                // 0
};

template <int N, class T>
struct LargeVecObject<N, T, false> {
    PyObject_HEAD
    PyObject *compact;  // strong, never null: list of compact parts, oldest first (any object); None before __init__
    PyObject *loose;    // strong, never null: the part taking new records (part class or subclass) or None
};

template <int N, class T>
struct LargeVecObject<N, T, true> {
    PyObject_HEAD
    const LargeVecTable<T> *vtab;
    PyObject *compact;  // as above
    PyObject *loose;
};

}  // namespace nubrel

#endif
