// Count and set vector object: creation, __init__, release, length, size,
// clearing, compaction, reservation, and the type set-up with the one
// method list.
#include "count_vec.h"

namespace nubrel {
namespace counts {

// Every object gets its family's table as vtab, so calls through self->vtab reach the native
// slots. Storage starts without a buffer and with the compact flag clear.
template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    Self *self = reinterpret_cast<Self *>(o);
    self->vtab = &F::table;
    self->items = ItemArray<N, T>{nullptr, 0, 0};
    self->compact = 0;
    return o;
}

template <int N, class T, size_t... I>
int Ops<N, T, std::index_sequence<I...>>::tp_init(PyObject *self, PyObject *args, PyObject *kwds) {
    // No argument is accepted, so nothing is written into this array.
    PyObject *none[1];
    if (!pyb::parse_tuple("__init__", nullptr, 0, 0, args, kwds, none)) {
        pyb::add_traceback(F::qual_init);
        return -1;
    }
    // Records already held are kept as they are.  The flag is set only
    // where it holds (no records, or records that already ascend strictly);
    // otherwise the next operation that needs order compacts them.
    Self *v = reinterpret_cast<Self *>(self);
    if (strictly_ascending(v->items.data, v->items.size)) v->compact = 1;
    return 0;
}

template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::tp_dealloc(PyObject *o) {
    Self *self = reinterpret_cast<Self *>(o);
    // Frees the record buffer before the object's own memory. An empty vector holds null here,
    // which free accepts.
    std::free(self->items.data);
    self->items = ItemArray<N, T>{nullptr, 0, 0};
    Py_TYPE(o)->tp_free(o);
}

// The length goes through get_size by name, so overrides take effect.
template <int N, class T, size_t... I>
Py_ssize_t Ops<N, T, std::index_sequence<I...>>::len(PyObject *self) {
    // Calls get_size(True) by name, so the vector is compacted unless an override does otherwise.
    // An int too large for Py_ssize_t raises OverflowError, and a negative count raises
    // ValueError.
    static PyObject *name = pyb::intern("get_size");
    pyb::Ref r(PyObject_CallMethodOneArg(self, name, Py_True));
    Py_ssize_t n = r ? PyNumber_AsSsize_t(r.get(), PyExc_OverflowError) : -1;
    if (n < 0 && !PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
    if (PyErr_Occurred()) {
        pyb::add_traceback(F::qual_len);
        return -1;
    }
    return n;
}

template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::compactify(Self *self) {
    // The size becomes the number of records compact_items returns, and the flag records that they
    // are now compact.
    self->items.size = compact_items(self->items.data, self->items.size);
    self->compact = 1;
}

template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::ensure_compact(Self *self) {
    // Goes through vtab->compactify, so whatever the table holds does the work. A vector already
    // flagged compact is left untouched.
    if (!self->compact) self->vtab->compactify(self);
}

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::get_size(Self *self, std::optional<bool> compactify) {
    // compactify defaults to True. With False, the stored record count is reported as it stands.
    if (compactify.value_or(true)) self->vtab->ensure_compact(self);
    return PyLong_FromSize_t(self->items.size);
}

template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::clear(Self *self) {
    // The buffer and its capacity stay for later appends. An empty record array is compact, hence
    // the flag.
    self->items.size = 0;
    self->compact = 1;
}

// Fills the traceback names, the native table, the Python method list and the type object for one
// family member. Set members (T void) store get_maxcol_flag_first, which takes (skip_dispatch, k),
// while count members store get_maxcol, which takes (k, skip_dispatch). So histograms.cc calls
// get_maxcol(self, 0, k) for sets and get_maxcol(self, k, 0) for counts, and both reach k.
template <int N, class T>
TypeEntry setup_count_vec_type() {
    using F = Family<N, T>;
    using O = Ops<N, T>;
    using Self = CountVecObject<N, T>;
    F::qual_c_add = F::qual("c_add");
    F::qual_len = F::qual("__len__");
    F::qual_init = F::qual("__init__");
    F::qual_add = F::qual("__add__");
    F::qual_iter = F::qual("__iter__");
    F::qual_repr = F::qual("__repr__");

    constexpr bool sets = std::is_void<T>::value;
    auto &t = F::table;
    t.get_count = &O::get_count;
    t.compactify = &O::compactify;
    t.ensure_compact = &O::ensure_compact;
    t.c_add = &O::c_add;
    if constexpr (sets) {
        t.get_maxcol = &O::get_maxcol_flag_first;
    } else {
        // Only the count members fill to_sparse (N = 1) or to_csr (N = 2); the set members leave
        // both entries as they were.
        if constexpr (N == 1) t.to_sparse = &O::convert;
        if constexpr (N == 2) t.to_csr = &O::convert;
        t.get_maxcol = &O::get_maxcol;
    }
    t.get_type_counts = &O::get_type_counts;
    t.remap = &O::remap;

    const std::string full = "pallum.nubrel." + F::name();
    pyb::MethodList m(full);
    m.template noargs<&O::item_iter>("item_iter");
    m.template kw<&O::get_size>("get_size", {"compactify=True"});
    m.template noargs<&O::clear>("clear");
    // With one id, get_count takes it positionally. With two or three ids, it also accepts them by
    // keyword.
    if constexpr (N == 1)
        m.template pos<&O::get_count_py>("get_count", {"k0"});
    else if constexpr (N == 2)
        m.template kw<&O::get_count_py>("get_count", {"k0", "k1"});
    else
        m.template kw<&O::get_count_py>("get_count", {"k0", "k1", "k2"});
    declare_add_count<N, T, &O::add_count>(m);
    // For N = 1, convert_py is exposed as to_array on the set member and as to_sparse on the count
    // member.
    if constexpr (N == 1) m.template noargs<&O::convert_py>(sets ? "to_array" : "to_sparse");
    if constexpr (N == 2 && !sets) m.template noargs<&O::convert_py>("to_csr");
    m.template pos<&O::tofile>("tofile", {"f"});
    m.template pos<&O::fromfile>("fromfile", {"f"});
    m.template kw<&O::get_maxcol_py>("get_maxcol", {"k=0"});
    m.template kw<&O::get_type_counts_py>("get_type_counts", {"k=0"});
    m.template kw<&O::remap_py>("remap", {"k", "filt"});
    m.template pos<&O::append>("append", {"values"});
    m.template pos<&O::extend>("extend", {"seq"});
    m.template noargs<&O::reduce>("__reduce__");
    m.template pos<&O::setstate>("__setstate__", {"state"});

    PyTypeObject &type = F::type;
    // The full name string is kept alive with new, because the type holds its pointer for the life
    // of the process.
    pyb::init_type(type, (new std::string(full))->c_str(), sizeof(Self), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
    pyb::set_type_doc(type, {}, "mutable sparse int matrix based on item vector");
    type.tp_new = &O::tp_new;
    type.tp_init = &O::tp_init;
    type.tp_dealloc = &O::tp_dealloc;
    type.tp_methods = m.table();
    type.tp_iter = &O::tp_iter;
    type.tp_repr = &O::tp_repr;
    // The number, sequence and mapping tables live in Family so that they outlive this function.
    // len serves both sq_length and mp_length, so both length paths ask get_size.
    F::as_number = PyNumberMethods{};
    F::as_number.nb_add = &O::nb_add;
    type.tp_as_number = &F::as_number;
    F::as_sequence = PySequenceMethods{};
    F::as_sequence.sq_length = &O::len;
    type.tp_as_sequence = &F::as_sequence;
    F::as_mapping = PyMappingMethods{};
    F::as_mapping.mp_length = &O::len;
    type.tp_as_mapping = &F::as_mapping;
    pyb::TypeOf<Self>::type = &type;
    return TypeEntry{&type, &F::table};
}

#define PALLUM_COUNT_OBJECT(N, T) template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_OBJECT)
PALLUM_SET_FAMILY(PALLUM_COUNT_OBJECT)
#undef PALLUM_COUNT_OBJECT

}  // namespace counts

template <int N, class T>
TypeEntry count_vec_type() {
    return counts::setup_count_vec_type<N, T>();
}

template <int N, class T>
TypeEntry count_vec_iter_type() {
    counts::Ops<N, T>::setup_iter_type();
    // The iterator type has no native method table, hence the null table.
    return TypeEntry{&counts::Family<N, T>::iter_type, nullptr};
}

template <int N, class T>
CountVecObject<N, T> *new_count_vec() {
    // Calls the type with no arguments, which runs tp_new and tp_init and may run Python code.
    // Returns null with an exception set on failure.
    PyObject *o = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&counts::Family<N, T>::type));
    return reinterpret_cast<CountVecObject<N, T> *>(o);
}

template <int N, class T>
bool reserve_count_vec(CountVecObject<N, T> *v, size_t n) {
    // Reserves room for n records in the vector's storage and reports failure as false.
    return counts::reserve_items(v->items, n);
}

// Instantiates the four producer functions for each family member.
#define PALLUM_COUNT_PRODUCERS(N, T)                                        \
    template TypeEntry count_vec_type<N, T>();                              \
    template TypeEntry count_vec_iter_type<N, T>();                         \
    template CountVecObject<N, T> *new_count_vec<N, T>();                   \
    template bool reserve_count_vec<N, T>(CountVecObject<N, T> *, size_t);
PALLUM_COUNT_FAMILY(PALLUM_COUNT_PRODUCERS)
PALLUM_SET_FAMILY(PALLUM_COUNT_PRODUCERS)
#undef PALLUM_COUNT_PRODUCERS

}  // namespace nubrel
