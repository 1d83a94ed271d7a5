// Folding both levels into one part (ensure_compact, get_compact), the
// sizes (get_size), and the helpers on parts and on `compact` that add_count
// shares.
#include "large_vec.h"

namespace nubrel::large {

PyObject *item_at(PyObject *compact, long index) {
    pyb::Ref hold = pyb::Ref::borrow(compact);
    pyb::Ref key(PyLong_FromLong(index));
    return key ? PyObject_GetItem(compact, key.get()) : nullptr;
}

bool append_part(PyObject *compact, PyObject *part) {
    if (PyList_CheckExact(compact)) return PyList_Append(compact, part) == 0;
    // Callers pass the vector's fields: both are held while the lookup of
    // append and the call run Python code, which may store other objects
    // in those fields.
    pyb::Ref hold_compact = pyb::Ref::borrow(compact), hold_part = pyb::Ref::borrow(part);
    static PyObject *name = pyb::intern("append");
    pyb::Ref done(PyObject_CallMethodOneArg(compact, name, part));
    return bool(done);
}

bool merge_newest_two(PyObject *const &compact) {
    pyb::Ref older(item_at(compact, -2));
    pyb::Ref newer(older ? item_at(compact, -1) : nullptr);
    pyb::Ref sum(newer ? PyNumber_Add(older.get(), newer.get()) : nullptr);
    pyb::Ref one(sum ? PyList_New(1) : nullptr);
    if (!one) return false;
    PyList_SET_ITEM(one.get(), 0, sum.release());
    pyb::Ref target = pyb::Ref::borrow(compact);
    PyMappingMethods *m = Py_TYPE(target.get())->tp_as_mapping;
    if (!m || !m->mp_ass_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support slice %.10s", Py_TYPE(target.get())->tp_name,
                     "assignment");
        return false;
    }
    return m->mp_ass_subscript(target.get(), consts.slice_minus2, one.get()) == 0;
}

// get_size() (compactify) or get_size(False) of a part.
template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::part_size(PyObject *part, bool compactify) {
    if (Py_TYPE(part) == F::part_type()) {
        Part *p = reinterpret_cast<Part *>(part);
        if (compactify) p->vtab->ensure_compact(p);
        return PyLong_FromSize_t(p->items.size);
    }
    // Held while asked: the lookup of get_size may run Python code that
    // stores another part in the field the caller read this one from.
    pyb::Ref hold = pyb::Ref::borrow(part);
    static PyObject *name = pyb::intern("get_size");
    return compactify ? PyObject_CallMethodNoArgs(part, name) : PyObject_CallMethodOneArg(part, name, Py_False);
}

// A new empty part of the part class as the module holds it, never of a
// subclass; no room reserved.
template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::new_part() {
    return reinterpret_cast<PyObject *>(new_count_vec<N, T>());
}

// Leaves at most one part in `compact`, holding every record, and a new
// empty part in `loose`.  The parts fold from the newest end, so with parts
// P1 .. Pk the one left is P1 + (P2 + (... + (Pk-1 + Pk))): for float counts
// that fixes the order in which the counts of one key are added.
template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::ensure_compact(Self *self) {
    pyb::Ref size(part_size(pyb::Ref::borrow(self->loose).get(), true));
    pyb::Ref zero(size ? PyLong_FromLong(0) : nullptr);
    pyb::Ref positive(zero ? PyObject_RichCompare(size.get(), zero.get(), Py_GT) : nullptr);
    const int holds_records = positive ? PyObject_IsTrue(positive.get()) : -1;
    if (holds_records < 0) return nullptr;
    // Made before the old part moves, as in a flush.
    pyb::Ref fresh(new_part());
    if (!fresh) return nullptr;
    if (holds_records && !append_part(self->compact, self->loose)) return nullptr;
    Py_XSETREF(self->loose, fresh.release());
    for (;;) {
        const Py_ssize_t len = PyObject_Size(pyb::Ref::borrow(self->compact).get());
        if (len < 0) return nullptr;
        if (len < 2) break;
        if (!merge_newest_two(self->compact)) return nullptr;
    }
    Py_RETURN_NONE;
}

// The one part after ensure_compact (the live part, not a copy), or a new
// empty part, not stored, when there is none.
template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::get_compact(Self *self) {
    pyb::Ref done(call_own<&ensure_compact>(self));
    if (!done) return nullptr;
    const Py_ssize_t len = PyObject_Size(pyb::Ref::borrow(self->compact).get());
    if (len < 0) return nullptr;
    return len > 0 ? item_at(self->compact, 0) : new_part();
}

template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::get_size(Self *self, std::optional<bool> compactify) {
    if (!compactify.value_or(true)) return raw_size(self);
    pyb::Ref done(call_own<&ensure_compact>(self));
    if (!done) return nullptr;
    const int any = PyObject_IsTrue(pyb::Ref::borrow(self->compact).get());
    if (any <= 0) return any < 0 ? nullptr : PyLong_FromLong(0);
    pyb::Ref first(item_at(self->compact, 0));
    return first ? part_size(first.get(), true) : nullptr;
}

// The raw records of every part and of the loose part, nothing compacted:
// sum() of the parts' get_size(False), then the loose part's added, each
// total held to a signed 32-bit int.
template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::raw_size(Self *self) {
    pyb::Ref sizes(PyList_New(0));
    if (!sizes) return nullptr;
    auto add_size = [&sizes](PyObject *part) {
        pyb::Ref hold = pyb::Ref::borrow(part);
        pyb::Ref n(part_size(part, false));
        return n && PyList_Append(sizes.get(), n.get()) == 0;
    };
    pyb::Ref compact = pyb::Ref::borrow(self->compact);
    if (PyList_CheckExact(compact.get()) || PyTuple_CheckExact(compact.get())) {
        // By index against the current length: a part's get_size may change the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(compact.get()); ++i)
            if (!add_size(PySequence_Fast_GET_ITEM(compact.get(), i))) return nullptr;
    } else {
        pyb::Ref it(PyObject_GetIter(compact.get()));
        if (!it) return nullptr;
        while (pyb::Ref part{PyIter_Next(it.get())})
            if (!add_size(part.get())) return nullptr;
        if (PyErr_Occurred()) return nullptr;
    }
    int32_t parts = 0, all = 0;
    pyb::Ref sum(PyObject_CallOneArg(kept.sum, sizes.get()));
    if (!sum || !pyb::to_int32_wide(sum.get(), parts)) return nullptr;
    pyb::Ref loose(part_size(pyb::Ref::borrow(self->loose).get(), false));
    pyb::Ref counted(loose ? PyLong_FromLong(parts) : nullptr);
    pyb::Ref total(counted ? PyNumber_Add(counted.get(), loose.get()) : nullptr);
    if (!total || !pyb::to_int32_wide(total.get(), all)) return nullptr;
    return PyLong_FromLong(all);
}

#define PALLUM_LARGE_FOLDING(N, T) template struct Ops<N, T>;
PALLUM_LARGE_FAMILY(PALLUM_LARGE_FOLDING)
#undef PALLUM_LARGE_FOLDING

}  // namespace nubrel::large
