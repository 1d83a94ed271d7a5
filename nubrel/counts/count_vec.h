// The count vectors VecI1 .. VecD3, the set vectors VecV1 .. VecV3 and
// their iterators IVecI1_iter .. IVecV3_iter: one template over the number
// of ids N and the count type T, where T = void gives the set vectors
// (records of ids only: equal keys collapse to one, get_count answers
// present or absent).
//
// Each area of behaviour lives in its own file and defines its members of
// Ops<N,T> there (object.cc, adding.cc, lookup.cc, convert.cc, merge.cc,
// iteration.cc, files.cc, histograms.cc, remap.cc; the last three run the
// record operations of record_ops.h, adding.cc the bulk intake of
// array_extend.h); every file instantiates the members it defines for the
// nine counting members with PALLUM_COUNT_FAMILY and the three set vectors
// with PALLUM_SET_FAMILY, except convert.cc, which has only the members
// that convert.  The Python-visible method list is declared once, in
// object.cc.
#ifndef PALLUM_NUBREL_COUNTS_COUNT_VEC_H
#define PALLUM_NUBREL_COUNTS_COUNT_VEC_H

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "../../core/count_compact.h"
#include "../families.h"

namespace nubrel::counts {

// X(N, T) for each of the nine members, in registration order.
#define PALLUM_COUNT_FAMILY(X) \
    X(1, int) X(2, int) X(3, int) X(1, float) X(2, float) X(3, float) X(1, double) X(2, double) X(3, double)

// X(N, void) for each of the three set vectors, in registration order.
#define PALLUM_SET_FAMILY(X) X(1, void) X(2, void) X(3, void)

template <class T> struct ValueLetter;
template <> struct ValueLetter<int> { static constexpr char c = 'I'; };
template <> struct ValueLetter<float> { static constexpr char c = 'F'; };
template <> struct ValueLetter<double> { static constexpr char c = 'D'; };
template <> struct ValueLetter<void> { static constexpr char c = 'V'; };  // the set vectors

// Type objects, table and the names that messages and tracebacks use.
template <int N, class T>
struct Family {
    using Self = CountVecObject<N, T>;
    static inline PyTypeObject type;
    static inline PyTypeObject iter_type;
    static inline CountVecTable<N, T> table;
    static inline PyNumberMethods as_number;
    static inline PySequenceMethods as_sequence;
    static inline PyMappingMethods as_mapping;

    // "VecI2"
    static std::string name() { return std::string("Vec") + ValueLetter<T>::c + char('0' + N); }
    // "pallum.nubrel.VecI2.<method>", kept for the life of the process.
    static const char *qual(const char *method) {
        auto *s = new std::string("pallum.nubrel." + name() + "." + method);
        return s->c_str();
    }
    static inline const char *qual_c_add = nullptr;
    static inline const char *qual_len = nullptr;
    static inline const char *qual_init = nullptr;
    static inline const char *qual_add = nullptr;
    static inline const char *qual_iter = nullptr;
    static inline const char *qual_repr = nullptr;
    static inline const char *qual_iter_init = nullptr;
    static inline const char *qual_iter_next = nullptr;
};

template <size_t> using Coord = coordinate_t;
template <size_t> using WideId = pyb::WideCoord;
// A count or coordinate position as Python code hands it in: int counts and
// positions convert as signed 32-bit ints, with the interpreter's own error
// beyond the signed 64-bit range.
template <class T>
using CountArg = std::conditional_t<std::is_same<T, int>::value, pyb::WideInt, T>;

// ---------------------------------------------------------------------------
// The record storage `items`: malloc'd, exact-size reservation, geometric
// growth.  Failures set a Python exception and leave the array unchanged.

template <int N, class T>
bool reserve_items(ItemArray<N, T> &a, size_t n) {
    if (n <= a.capacity) return true;
    if (n > SIZE_MAX / sizeof(CountItem<N, T>)) {
        PyErr_NoMemory();
        return false;
    }
    void *p = std::realloc(a.data, n * sizeof(CountItem<N, T>));
    if (!p) {
        PyErr_NoMemory();
        return false;
    }
    a.data = static_cast<CountItem<N, T> *>(p);
    a.capacity = n;
    return true;
}

template <int N, class T>
bool grow_items(ItemArray<N, T> &a) {
    constexpr size_t kMax = SIZE_MAX / 2 / sizeof(CountItem<N, T>);
    if (a.capacity >= kMax) {
        PyErr_SetString(PyExc_RuntimeError, "count vector has reached its largest possible size");
        return false;
    }
    return reserve_items(a, a.capacity < 8 ? 16 : a.capacity * 2);
}

// Appends one record; false (with an exception set) when growing fails.
template <int N, class T>
inline bool push_item(ItemArray<N, T> &a, const CountItem<N, T> &r) {
    if (a.size == a.capacity && !grow_items(a)) return false;
    copy_item(a.data[a.size++], r);
    return true;
}

// ---------------------------------------------------------------------------
// Records as Python tuples and the pickled form of a vector of records,
// for the counting and the set members alike (T = void: ids only, no
// count).

// An id as a Python int.  Iteration and the text form show ids as signed
// 32-bit numbers (an id of 2^31 or more comes out as id - 2^32); a pickle
// carries them unsigned, as the non-negative values they are, so that every
// pickle loads again.
inline PyObject *id_object(coordinate_t id, bool unsigned_ids) {
    return unsigned_ids ? PyLong_FromUnsignedLong(id) : PyLong_FromLong(int32_t(id));
}

// A new tuple (ids..., count) of one record, or null with an exception set.
template <int N, class T>
PyObject *record_tuple(const CountItem<N, T> &r, bool unsigned_ids) {
    constexpr int n = std::is_void<T>::value ? N : N + 1;
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (int i = 0; i < N; ++i) {
        PyObject *id = id_object(r.addr[i], unsigned_ids);
        if (!id) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i, id);
    }
    if constexpr (!std::is_void<T>::value) {
        PyObject *c = pyb::to_py(r.count);
        if (!c) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, N, c);
    }
    return t;
}

// What iteration hands out for one record: its tuple, or VecV1's bare id.
template <int N, class T>
PyObject *record_item(const CountItem<N, T> &r, bool unsigned_ids) {
    if constexpr (std::is_void<T>::value && N == 1)
        return id_object(r.addr[0], unsigned_ids);
    else
        return record_tuple(r, unsigned_ids);
}

// item_iter() of the object, looked up by name so that overrides take effect.
inline PyObject *call_item_iter(PyObject *self) {
    static PyObject *name = pyb::intern("item_iter");
    return PyObject_CallMethodNoArgs(self, name);
}

// The reduce value (cls, (), (), records): loading calls cls and hands the
// records back to append / extend.  `records` is what item_iter, called by
// name, returns; when that is the member's own iterator (exact type
// IterObject of iter_type) it is switched to unsigned ids, anything else a
// subclass returns is passed through as it is.  Ids below 2^31 come out the
// same either way, so those pickles stay byte for byte as they were.
template <class IterObject>
PyObject *reduce_records(PyObject *self, PyTypeObject *cls, PyTypeObject *iter_type) {
    pyb::Ref it(call_item_iter(self));
    if (!it) return nullptr;
    if (Py_TYPE(it.get()) == iter_type) reinterpret_cast<IterObject *>(it.get())->unsigned_ids = 1;
    pyb::Ref empty(PyTuple_New(0));
    if (!empty) return nullptr;
    return PyTuple_Pack(4, reinterpret_cast<PyObject *>(cls), empty.get(), empty.get(), it.get());
}

// ---------------------------------------------------------------------------
// Operations, one static member per operation; each file defines its own.

// The count a record carries, as a parameter pack: one T for the counting
// members, none for the set vectors.
template <class... V> struct ValuePack {};
template <class T> struct ValuesOf { using type = ValuePack<T>; };
template <> struct ValuesOf<void> { using type = ValuePack<>; };

// The appends whose parameters follow the record: the ids, then the count
// (the set vectors take the ids alone).  adding.cc.
template <int N, class T, class Seq = std::make_index_sequence<N>, class Vals = typename ValuesOf<T>::type>
struct Intake;

template <int N, class T, size_t... I, class... V>
struct Intake<N, T, std::index_sequence<I...>, ValuePack<V...>> {
    using Self = CountVecObject<N, T>;
    static void c_add(Self *self, Coord<I>... ids, V... count);
    // The count defaults to 1.
    static void add_count(Self *self, WideId<I>... ids, std::optional<CountArg<V>>... item);
};

// Declares F as the Python-visible add_count: the ids k0, k1, k2 as the
// member has them, then (counting members) item=1, by position or keyword;
// VecV1 takes its one id by position only.  The large count vectors declare
// theirs the same way.
template <int N, class T, auto F>
void declare_add_count(pyb::MethodList &m) {
    constexpr bool sets = std::is_void<T>::value;
    if constexpr (sets && N == 1)
        m.pos<F>("add_count", {"k0"});
    else if constexpr (sets && N == 2)
        m.kw<F>("add_count", {"k0", "k1"});
    else if constexpr (sets)
        m.kw<F>("add_count", {"k0", "k1", "k2"});
    else if constexpr (N == 1)
        m.kw<F>("add_count", {"k0", "item=1"});
    else if constexpr (N == 2)
        m.kw<F>("add_count", {"k0", "k1", "item=1"});
    else
        m.kw<F>("add_count", {"k0", "k1", "k2", "item=1"});
}

template <int N, class T, class Seq = std::make_index_sequence<N>>
struct Ops;

template <int N, class T, size_t... I>
struct Ops<N, T, std::index_sequence<I...>> : Intake<N, T> {
    using Self = CountVecObject<N, T>;
    using Item = CountItem<N, T>;
    using F = Family<N, T>;
    // What get_count answers: the count, or whether the key is present.
    using Answer = std::conditional_t<std::is_void<T>::value, bool, T>;

    // object.cc
    static PyObject *tp_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
    static int tp_init(PyObject *self, PyObject *args, PyObject *kwds);
    static void tp_dealloc(PyObject *self);
    static Py_ssize_t len(PyObject *self);
    static void compactify(Self *self);
    static void ensure_compact(Self *self);
    static PyObject *get_size(Self *self, std::optional<bool> compactify);
    static void clear(Self *self);

    // adding.cc (with c_add and add_count of Intake)
    static void append(Self *self, PyObject *values);
    static void extend(Self *self, PyObject *seq);

    // lookup.cc
    static Answer get_count(Self *self, Coord<I>... ids, int skip_dispatch);
    static Answer get_count_py(Self *self, WideId<I>... ids);
    static int get_maxcol(Self *self, int k, int skip_dispatch);
    static int get_maxcol_flag_first(Self *self, int skip_dispatch, int k);  // the set vectors' slot 4
    static int32_t get_maxcol_py(Self *self, std::optional<pyb::WideInt> k);

    // convert.cc (N = 1: to_sparse, N = 2: to_csr; VecV1: to_array, which
    // has no native slot)
    static PyObject *convert(Self *self, int skip_dispatch);
    static PyObject *convert_py(Self *self);

    // merge.cc
    static PyObject *nb_add(PyObject *a, PyObject *b);

    // files.cc
    static void tofile(Self *self, PyObject *f);
    static void fromfile(Self *self, PyObject *f);

    // histograms.cc
    static PyObject *get_type_counts(Self *self, int skip_dispatch, int k);
    static PyObject *get_type_counts_py(Self *self, std::optional<pyb::WideInt> k);

    // remap.cc
    static PyObject *remap(Self *self, int k, PyObject *filt, int skip_dispatch);
    static PyObject *remap_py(Self *self, pyb::WideInt k, pyb::NdArray filt);

    // iteration.cc
    static PyObject *item_iter(Self *self);
    static PyObject *tp_iter(PyObject *self);
    static PyObject *tp_repr(PyObject *self);
    static PyObject *reduce(Self *self);
    static void setstate(Self *self, PyObject *state);
    static void setup_iter_type();
};

}  // namespace nubrel::counts

#endif
