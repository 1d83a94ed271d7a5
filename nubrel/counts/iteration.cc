// Iteration, text form and pickling: the iterator classes IVecI1_iter ..
// IVecV3_iter and the vectors' item_iter, __iter__, __repr__, __reduce__
// and __setstate__.
#include "count_vec.h"

namespace nubrel::counts {

namespace {

template <int N, class T>
struct Iter {
    using Self = CountIterObject<N, T>;
    using F = Family<N, T>;

    // Starts with vec set to None (a new reference) and no record array, so an iterator whose
    // __init__ never ran stops at once in tp_iternext, and tp_clear and tp_dealloc can always drop
    // vec.
    static PyObject *tp_new(PyTypeObject *type, PyObject *, PyObject *) {
        PyObject *o = type->tp_alloc(type, 0);
        if (!o) return nullptr;
        Self *it = reinterpret_cast<Self *>(o);
        Py_INCREF(Py_None);
        it->vec = Py_None;
        it->items_ptr = nullptr;
        it->pos = 0;
        it->unsigned_ids = 0;
        return o;
    }

    // Takes exactly one argument, `vec`, which must pass the check against this family's vector
    // type. It keeps a pointer to the vector's ItemArray field, not to its records, so each step
    // rereads their start and size.
    static int tp_init(PyObject *o, PyObject *args, PyObject *kwds) {
        static PyObject *names[1] = {pyb::intern("vec")};
        PyObject *vec = nullptr;
        if (!pyb::parse_tuple("__init__", names, 1, 1, args, kwds, &vec) || !pyb::cast_test(vec, &F::type, false)) {
            pyb::add_traceback(F::qual_iter_init);
            return -1;
        }
        Self *it = reinterpret_cast<Self *>(o);
        // The new vector is referenced before the old one is released. Re-initialising with the
        // same vector therefore never frees it midway, and the release, which may run Python code,
        // comes after every field is set.
        PyObject *old = it->vec;
        Py_INCREF(vec);
        it->vec = vec;
        it->items_ptr = &reinterpret_cast<CountVecObject<N, T> *>(vec)->items;
        it->pos = 0;
        Py_XDECREF(old);
        return 0;
    }

    // Visits vec so that a cycle through the vector can be found by the collector, which tracks
    // this type because of Py_TPFLAGS_HAVE_GC.
    static int tp_traverse(PyObject *o, visitproc visit, void *arg) {
        Py_VISIT(reinterpret_cast<Self *>(o)->vec);
        return 0;
    }

    static int tp_clear(PyObject *o) {
        Self *it = reinterpret_cast<Self *>(o);
        PyObject *old = it->vec;
        it->items_ptr = nullptr;  // forget the records before the vector goes
        // vec becomes None rather than null, so a later tp_traverse, tp_init or tp_dealloc still
        // sees an object.
        Py_INCREF(Py_None);
        it->vec = Py_None;
        Py_XDECREF(old);
        return 0;
    }

    static void tp_dealloc(PyObject *o) {
        // Untracked first, so the collector never visits an object that is half torn down.
        PyObject_GC_UnTrack(o);
        Self *it = reinterpret_cast<Self *>(o);
        it->items_ptr = nullptr;
        Py_CLEAR(it->vec);
        Py_TYPE(o)->tp_free(o);
    }

    // Reads the live records: their start and number are taken afresh at
    // every step, so appends are met and a compaction never leads outside.
    // The record is copied and the position advanced before anything is
    // allocated.
    static PyObject *tp_iternext(PyObject *o) {
        Self *it = reinterpret_cast<Self *>(o);
        const ItemArray<N, T> *a = it->items_ptr;
        // A null return with no exception set ends the iteration. This also happens when records
        // were removed and pos now lies at or past the size.
        if (!a || it->pos >= a->size) return nullptr;
        // The record is taken by value, so record_item's Python allocations cannot invalidate it
        // even if the array moves.
        const CountItem<N, T> r = a->data[it->pos++];
        PyObject *t = record_item(r, it->unsigned_ids != 0);
        if (!t) pyb::add_traceback(F::qual_iter_next);
        return t;
    }
};

}  // namespace

// Builds the class name "I" + family name + "_iter" under pallum.nubrel. The strings are allocated
// with new and kept, because the type and the traceback names hold their char pointers.
template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::setup_iter_type() {
    using It = Iter<N, T>;
    const std::string name = "I" + F::name() + "_iter";
    const char *full = (new std::string("pallum.nubrel." + name))->c_str();
    F::qual_iter_init = (new std::string(std::string(full) + ".__init__"))->c_str();
    F::qual_iter_next = (new std::string(std::string(full) + ".__next__"))->c_str();
    PyTypeObject &t = F::iter_type;
    pyb::init_type(t, full, sizeof(CountIterObject<N, T>), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
    pyb::set_type_doc(t, {"vec"});
    t.tp_new = &It::tp_new;
    t.tp_init = &It::tp_init;
    t.tp_dealloc = &It::tp_dealloc;
    t.tp_traverse = &It::tp_traverse;
    t.tp_clear = &It::tp_clear;
    // The iterator is its own iterator, so iter() on it returns it unchanged.
    t.tp_iter = &PyObject_SelfIter;
    t.tp_iternext = &It::tp_iternext;
}

// Compacts first, so iteration walks the ordered records. It then calls the iterator type with the
// vector, which runs tp_new and tp_init.
template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::item_iter(Self *self) {
    self->vtab->ensure_compact(self);
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&F::iter_type), reinterpret_cast<PyObject *>(self));
}

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::tp_iter(PyObject *self) {
    PyObject *it = call_item_iter(self);
    if (!it) pyb::add_traceback(F::qual_iter);
    return it;
}

// Lists the vector by iterating it and prints the family name followed by that list in
// parentheses. Any failure, from iteration or formatting, gets __repr__ added to the traceback.
template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::tp_repr(PyObject *self) {
    pyb::Ref list(PySequence_List(self));
    PyObject *r = list ? PyUnicode_FromFormat("%s(%S)", F::name().c_str(), list.get()) : nullptr;
    if (!r) pyb::add_traceback(F::qual_repr);
    return r;
}

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::reduce(Self *self) {
    return reduce_records<CountIterObject<N, T>>(reinterpret_cast<PyObject *>(self), &F::type, &F::iter_type);
}

template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::setstate(Self *, PyObject *) {}

// Instantiates Ops for every member of the count and set families, so the definitions in this file
// exist for each class.
#define PALLUM_COUNT_ITERATION(N, T) template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_ITERATION)
PALLUM_SET_FAMILY(PALLUM_COUNT_ITERATION)
#undef PALLUM_COUNT_ITERATION

}  // namespace nubrel::counts
