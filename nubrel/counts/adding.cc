// Adding records: the native append c_add and the Python-visible
// add_count, append and extend that feed it.
#include "array_extend.h"

namespace nubrel::counts {

namespace {

// Converts one element of append / extend into a record: unpacks its
// values (N ids, then the count; the set vectors' N ids; VecV1's element is
// its one id) and converts them in that order only once all are in hand.
// Nothing is appended on failure.
template <int N, class T>
bool record_from_values(PyObject *values, CountItem<N, T> &out) {
    constexpr bool ids_only = std::is_void<T>::value;
    if constexpr (ids_only && N == 1) {
        return pyb::to_coord_wide(values, out.addr[0]);
    } else {
        constexpr int n = ids_only ? N : N + 1;
        PyObject *v[n];
        if (!pyb::unpack(values, n, v)) return false;
        bool ok = true;
        for (int i = 0; i < N && ok; ++i) ok = pyb::to_coord_wide(v[i], out.addr[i]);
        if constexpr (!ids_only) {
            CountArg<T> count{};
            ok = ok && pyb::Conv<CountArg<T>>::from(v[N], nullptr, count);
            out.count = T(count);
        }
        for (PyObject *o : v) Py_DECREF(o);
        return ok;
    }
}

// Appends a converted record; a growth failure is reported, never raised.
template <int N, class T>
inline void add_item(CountVecObject<N, T> *self, const CountItem<N, T> &r) {
    if (push_item(self->items, r)) {
        self->compact = 0;
    } else {
        pyb::unraisable(Family<N, T>::qual_c_add);
    }
}

template <int N, class T>
bool append_values(CountVecObject<N, T> *self, PyObject *values) {
    CountItem<N, T> r;
    zero_item(r);
    if (!record_from_values<N, T>(values, r)) return false;
    add_item(self, r);
    return true;
}

}  // namespace

template <int N, class T, size_t... I, class... V>
void Intake<N, T, std::index_sequence<I...>, ValuePack<V...>>::c_add(Self *self, Coord<I>... ids, V... count) {
    CountItem<N, T> r;
    zero_item(r);
    ((r.addr[I] = ids), ...);
    ((r.count = count), ...);
    add_item(self, r);
}

template <int N, class T, size_t... I, class... V>
void Intake<N, T, std::index_sequence<I...>, ValuePack<V...>>::add_count(Self *self, WideId<I>... ids,
                                                                         std::optional<CountArg<V>>... item) {
    CountItem<N, T> r;
    zero_item(r);
    ((r.addr[I] = ids.v), ...);
    ((r.count = item ? V(*item) : V(1)), ...);
    add_item(self, r);
}

template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::append(Self *self, PyObject *values) {
    append_values(self, values);
}

// Exact numpy arrays of numbers are read in bulk (array_extend.h).
// Exact lists and tuples are walked by position against their current
// length; anything else is iterated.  When the iterator walks this very
// vector (v.extend(v), v.extend(iter(v))) its remaining records are taken
// as a list first: the live iteration would meet every appended record
// again and never end.
template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::extend(Self *self, PyObject *seq) {
    if (extend_from_array<N, T>(self, seq, &append_values<N, T>) != ArrayExtend::kNotHandled) return;
    pyb::Ref walk;
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        walk = pyb::Ref::borrow(seq);
    } else {
        pyb::Ref it(PyObject_GetIter(seq));
        if (!it) return;
        if (PyObject_TypeCheck(it.get(), &F::iter_type) &&
            reinterpret_cast<CountIterObject<N, T> *>(it.get())->vec == reinterpret_cast<PyObject *>(self)) {
            walk = pyb::Ref(PySequence_List(it.get()));
            if (!walk) return;
        } else {
            while (pyb::Ref item{PyIter_Next(it.get())}) {
                if (!append_values(self, item.get())) return;
            }
            return;
        }
    }
    PyObject *s = walk.get();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(s); ++i) {
        // The conversion may run Python code that changes the list.
        pyb::Ref item = pyb::Ref::borrow(PySequence_Fast_GET_ITEM(s, i));
        if (!append_values(self, item.get())) return;
    }
}

#define PALLUM_COUNT_ADDING(N, T) template struct Intake<N, T>; template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_ADDING)
PALLUM_SET_FAMILY(PALLUM_COUNT_ADDING)
#undef PALLUM_COUNT_ADDING

}  // namespace nubrel::counts
