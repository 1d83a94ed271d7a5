// Taking records: add_count appends to the loose part, flushes it into
// `compact` every 100000 raw records and merges the newest compact parts
// while they grow.
#include "large_vec.h"

namespace nubrel::large {

template <int N, class T, size_t... I, class... V>
void Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::add_count(Self *self, counts::WideId<I>... ids,
                                                                     std::optional<counts::CountArg<V>>... item) {
    PyObject *loose = self->loose;
    if (loose == Py_None) {
        pyb::Ref none_attr(PyObject_GetAttrString(loose, "c_add"));  // the interpreter's AttributeError
        return;
    }
    // Held while it appends: a failed append is reported through the
    // unraisable hook, which may store another part in `loose`.
    Py_INCREF(loose);
    Part *part = reinterpret_cast<Part *>(loose);
    part->vtab->c_add(part, ids.v..., (item ? V(*item) : V(1))...);
    Py_DECREF(loose);
    if (flush_due(self) > 0 && flush(self)) {
        while (newest_has_grown(self) > 0 && merge_newest_two(self->compact)) continue;
    }
}

// Whether the loose part holds 100000 raw records or more, duplicates
// included, by its get_size(False) compared with >=: 1 or 0, or -1 with an
// exception set.
template <int N, class T, size_t... I, class... V>
int Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::flush_due(Self *self) {
    PyObject *loose = self->loose;
    if (Py_TYPE(loose) == F::part_type()) return reinterpret_cast<Part *>(loose)->items.size >= kFlushRecords;
    pyb::Ref n(part_size(loose, false));
    pyb::Ref reached(n ? PyObject_RichCompare(n.get(), consts.int_100000, Py_GE) : nullptr);
    return reached ? PyObject_IsTrue(reached.get()) : -1;
}

// The loose part, compacted in place, moves to the end of `compact` and a
// new reserved part takes its place.  The new part is made before the old
// one moves: were making it to fail afterwards, the old part would be both
// in `compact` and in `loose`, and the records added to it later would be
// counted twice.
template <int N, class T, size_t... I, class... V>
bool Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::flush(Self *self) {
    if (self->loose == Py_None) {
        pyb::Ref none_attr(PyObject_GetAttrString(Py_None, "ensure_compact"));
        return false;
    }
    Part *old = reinterpret_cast<Part *>(self->loose);
    old->vtab->ensure_compact(old);
    pyb::Ref fresh(new_part());
    if (!fresh || !append_part(self->compact, self->loose)) return false;
    return put_reserved_loose(self, fresh.get());
}

// Whether `compact` holds two parts or more and the newest has at least 0.6
// times the keys of the one before it: each part's get_size(), the newest
// first, compared as Python code compares them (an int against the float
// product, exactly).  1 or 0, or -1 with an exception set.
template <int N, class T, size_t... I, class... V>
int Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::newest_has_grown(Self *self) {
    pyb::Ref compact = pyb::Ref::borrow(self->compact);
    const Py_ssize_t len = PyObject_Size(compact.get());
    if (len < 2) return len < 0 ? -1 : 0;
    pyb::Ref newer(item_at(self->compact, -1));
    pyb::Ref newer_size(newer ? part_size(newer.get(), true) : nullptr);
    if (!newer_size) return -1;
    pyb::Ref older(item_at(self->compact, -2));
    pyb::Ref older_size(older ? part_size(older.get(), true) : nullptr);
    pyb::Ref bound(older_size ? PyNumber_Multiply(consts.float_0_6, older_size.get()) : nullptr);
    pyb::Ref grown(bound ? PyObject_RichCompare(newer_size.get(), bound.get(), Py_GE) : nullptr);
    return grown ? PyObject_IsTrue(grown.get()) : -1;
}

#define PALLUM_LARGE_INTAKE(N, T) template struct Ops<N, T>;
PALLUM_LARGE_FAMILY(PALLUM_LARGE_INTAKE)
#undef PALLUM_LARGE_INTAKE

}  // namespace nubrel::large
