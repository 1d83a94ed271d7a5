// The large count vectors LargeVecI1 .. LargeVecV3: one template over the
// number of ids N and the count type T (T = void: the members whose parts
// are the set vectors).
//
// A large count vector stores no record itself.  New records go into one
// loose part, a count or set vector of the member's part class; whenever the
// loose part holds 100000 raw records it is compacted and moved to the end
// of the list `compact`, and the newest compact parts are merged for as long
// as the newer holds at least 0.6 times the keys of the one before.  Sizes,
// merges, iteration and conversions are the parts' own work.
//
// Parts, `compact` and the object itself are reached the way Python code
// reaches them (methods by name, `+`, the list protocols), so that overrides
// in Python subclasses take effect.  Where an object is of the system's exact
// class, whose methods Python cannot replace, its native code is called
// instead: the same behaviour without the interpreter in between.
//
// object.cc holds creation, the attributes, the collector's slots and the
// type set-up with the one method list; intake.cc add_count with its flush
// and merge; folding.cc ensure_compact, get_compact and get_size with the
// part helpers that intake shares; access.cc iteration, get_type_counts,
// remap and to_csr.
#ifndef PALLUM_NUBREL_LARGE_LARGE_VEC_H
#define PALLUM_NUBREL_LARGE_LARGE_VEC_H

#include <optional>
#include <string>
#include <utility>

#include "../counts/count_vec.h"

namespace nubrel::large {

// X(N, T) for each of the twelve members, in registration order.
#define PALLUM_LARGE_FAMILY(X) PALLUM_COUNT_FAMILY(X) PALLUM_SET_FAMILY(X)

// Raw records that make the loose part flush, and the room reserved for
// them in every loose part that __init__ or a flush makes.
constexpr size_t kFlushRecords = 100000;

using counts::ValuePack;
using counts::ValuesOf;

template <int N, class T>
struct Family {
    using Self = LargeVecObject<N, T>;
    using Part = CountVecObject<N, T>;
    static constexpr bool has_table = kLargeVecHasTable<N, T>;
    static inline PyTypeObject type;
    static inline LargeVecTable<T> table;  // used by the members that have one
    static inline PyGetSetDef getset[3];

    // "LargeVecI2"
    static std::string name() { return std::string("LargeVec") + counts::ValueLetter<T>::c + char('0' + N); }
    static inline const char *qual_iter = nullptr;
    static inline const char *qual_loose_set = nullptr;

    // The part class as the module holds it: new parts are always made from it.
    static PyTypeObject *part_type() { return pyb::TypeOf<Part>::type; }
};

template <int N, class T, class Seq = std::make_index_sequence<N>, class Vals = typename ValuesOf<T>::type>
struct Ops;

template <int N, class T, size_t... I, class... V>
struct Ops<N, T, std::index_sequence<I...>, ValuePack<V...>> {
    using Self = LargeVecObject<N, T>;
    using Part = CountVecObject<N, T>;
    using F = Family<N, T>;

    // object.cc
    static PyObject *tp_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
    static void init(Self *self);
    static void tp_dealloc(PyObject *self);
    static int tp_traverse(PyObject *self, visitproc visit, void *arg);
    static int tp_clear(PyObject *self);
    static bool put_reserved_loose(Self *self, PyObject *part);

    // intake.cc
    static void add_count(Self *self, counts::WideId<I>... ids, std::optional<counts::CountArg<V>>... item);
    static int flush_due(Self *self);
    static bool flush(Self *self);
    static int newest_has_grown(Self *self);

    // folding.cc
    static PyObject *ensure_compact(Self *self);
    static PyObject *get_compact(Self *self);
    static PyObject *get_size(Self *self, std::optional<bool> compactify);
    static PyObject *raw_size(Self *self);
    // get_size(compactify) of a part, held while it is asked (callers may
    // pass `loose` itself); new reference.
    static PyObject *part_size(PyObject *part, bool compactify);
    static PyObject *new_part();
    // Calls the object's own method Native by name; of the exact class, its
    // native code (with the method's traceback entry on failure).
    template <auto Native>
    static PyObject *call_own(Self *self) {
        if (Py_TYPE(self) == &F::type) {
            PyObject *r = Native(self);
            if (!r) pyb::add_traceback(pyb::qualname<Native>());
            return r;
        }
        return PyObject_CallMethodNoArgs(reinterpret_cast<PyObject *>(self), pyb::Method<Native>::name_obj);
    }

    // access.cc
    static PyObject *tp_iter(PyObject *self);
    static PyObject *get_type_counts(Self *self, std::optional<PyObject *> k);
    static PyObject *remap(Self *self, PyObject *k, PyObject *filt);
};

// to_csr of LargeVecI2, LargeVecF2, LargeVecD2 (access.cc).
template <class T>
struct CsrOps {
    using Self = LargeVecObject<2, T>;
    static PyObject *to_csr(Self *self, int skip_dispatch);  // native slot 0
    static PyObject *to_csr_py(Self *self);
};

// Helpers on `compact` (folding.cc), for any object that supports what a
// list does.

// compact[index], through the general item protocol (new reference).
PyObject *item_at(PyObject *compact, long index);
// compact.append(part): a list directly, anything else through its own
// append method, holding both meanwhile (callers may pass the vector's
// fields themselves).
bool append_part(PyObject *compact, PyObject *part);
// compact[-2:] = [compact[-2] + compact[-1]]: the two newest parts replaced
// by their sum, the older one the left operand.  Takes the object's field
// itself and reads it afresh at every step: Python code that a step runs
// (an override of `+`) may store another object there, and the steps after
// it work on that one.
bool merge_newest_two(PyObject *const &compact);

}  // namespace nubrel::large

#endif
