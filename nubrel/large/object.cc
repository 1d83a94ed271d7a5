// Large count vector object: creation, __init__, the attributes `compact`
// and `loose`, the collector's slots, release, and the type set-up with the
// one method list.
#include "large_vec.h"

namespace nubrel {
namespace large {

template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    Self *self = reinterpret_cast<Self *>(o);
    if constexpr (F::has_table) self->vtab = &F::table;
    self->compact = Py_NewRef(Py_None);
    self->loose = Py_NewRef(Py_None);
    return o;
}

// Stores `part`, a new empty part that the caller holds, in `loose` and
// gives it room for the records up to the next flush, so that none of its
// appends reallocates.  False with MemoryError when the room can't be had;
// the part then stays in `loose` without it.
template <int N, class T, size_t... I, class... V>
bool Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::put_reserved_loose(Self *self, PyObject *part) {
    Py_XSETREF(self->loose, Py_NewRef(part));
    return reserve_count_vec(reinterpret_cast<Part *>(part), kFlushRecords);
}

// A second __init__ discards every record and starts over.
template <int N, class T, size_t... I, class... V>
void Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::init(Self *self) {
    PyObject *list = PyList_New(0);
    if (!list) return;
    Py_XSETREF(self->compact, list);
    pyb::Ref part(new_part());
    if (part) put_reserved_loose(self, part.get());
}

// `compact` may hold another large count vector, and that one another: the
// interpreter's trashcan defers releases nested too deeply, so that such a
// chain is released without one native frame per link.
template <int N, class T, size_t... I, class... V>
void Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::tp_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    Py_TRASHCAN_BEGIN(o, tp_dealloc)
    Self *self = reinterpret_cast<Self *>(o);
    Py_CLEAR(self->compact);
    Py_CLEAR(self->loose);
    Py_TYPE(o)->tp_free(o);
    Py_TRASHCAN_END
}

template <int N, class T, size_t... I, class... V>
int Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::tp_traverse(PyObject *o, visitproc visit, void *arg) {
    Self *self = reinterpret_cast<Self *>(o);
    Py_VISIT(self->compact);
    Py_VISIT(self->loose);
    return 0;
}

template <int N, class T, size_t... I, class... V>
int Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::tp_clear(PyObject *o) {
    Self *self = reinterpret_cast<Self *>(o);
    Py_XSETREF(self->compact, Py_NewRef(Py_None));
    Py_XSETREF(self->loose, Py_NewRef(Py_None));
    return 0;
}

namespace {

// The attributes: reading hands out the held object itself; deleting stores
// None.  `compact` takes any object, `loose` None or an instance of the part
// class (or of a subclass of it).
template <int N, class T, PyObject *LargeVecObject<N, T>::*Field>
PyObject *get_field(PyObject *o, void *) {
    PyObject *held = reinterpret_cast<LargeVecObject<N, T> *>(o)->*Field;
    return Py_NewRef(held);
}

template <int N, class T, PyObject *LargeVecObject<N, T>::*Field>
int set_field(PyObject *o, PyObject *value, void *) {
    using F = Family<N, T>;
    if (value && Field == &LargeVecObject<N, T>::loose && !pyb::cast_test(value, F::part_type(), true)) {
        pyb::add_traceback(F::qual_loose_set);
        return -1;
    }
    PyObject *&held = reinterpret_cast<LargeVecObject<N, T> *>(o)->*Field;
    Py_XSETREF(held, Py_NewRef(value ? value : Py_None));
    return 0;
}

template <int N, class T>
TypeEntry setup_large_vec_type() {
    using F = Family<N, T>;
    using O = Ops<N, T>;
    using Self = LargeVecObject<N, T>;
    const std::string full = "pallum.nubrel." + F::name();
    F::qual_iter = (new std::string(full + ".__iter__"))->c_str();
    F::qual_loose_set = (new std::string(full + ".loose.__set__"))->c_str();

    pyb::MethodList m(full);
    m.template noargs<&O::ensure_compact>("ensure_compact");
    counts::declare_add_count<N, T, &O::add_count>(m);
    m.template noargs<&O::get_compact>("get_compact");
    m.template kw<&O::get_size>("get_size", {"compactify=True"});
    if constexpr (F::has_table) {
        m.template noargs<&CsrOps<T>::to_csr_py>("to_csr");
        F::table.to_csr = &CsrOps<T>::to_csr;
    }
    m.template kw<&O::get_type_counts>("get_type_counts", {"k=0"});
    m.template kw<&O::remap>("remap", {"k", "filt"});

    F::getset[0] = PyGetSetDef{"compact", &get_field<N, T, &Self::compact>, &set_field<N, T, &Self::compact>,
                               nullptr, nullptr};
    F::getset[1] = PyGetSetDef{"loose", &get_field<N, T, &Self::loose>, &set_field<N, T, &Self::loose>, nullptr,
                               nullptr};
    F::getset[2] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};

    PyTypeObject &type = F::type;
    pyb::init_type(type, (new std::string(full))->c_str(), sizeof(Self),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
    pyb::set_init<&O::init>(type, {});
    type.tp_new = &O::tp_new;
    type.tp_dealloc = &O::tp_dealloc;
    type.tp_traverse = &O::tp_traverse;
    type.tp_clear = &O::tp_clear;
    type.tp_iter = &O::tp_iter;
    type.tp_methods = m.table();
    type.tp_getset = F::getset;
    pyb::TypeOf<Self>::type = &type;
    return TypeEntry{&type, F::has_table ? static_cast<void *>(&F::table) : nullptr};
}

}  // namespace

#define PALLUM_LARGE_OBJECT(N, T) template struct Ops<N, T>;
PALLUM_LARGE_FAMILY(PALLUM_LARGE_OBJECT)
#undef PALLUM_LARGE_OBJECT

}  // namespace large

template <int N, class T>
TypeEntry large_vec_type() {
    return large::setup_large_vec_type<N, T>();
}

#define PALLUM_LARGE_TYPE(N, T) template TypeEntry large_vec_type<N, T>();
PALLUM_LARGE_FAMILY(PALLUM_LARGE_TYPE)
#undef PALLUM_LARGE_TYPE

}  // namespace nubrel
