// The sparse vector object: creation, __init__, from_dense, length, item
// access, repr, garbage-collector support and destruction; the type, its
// Python-visible method list and its native method table.
#include "vector.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

namespace nubrel {
namespace vectors {

namespace {

template <class T>
Vec<T> *self_of(PyObject *o) {
    return reinterpret_cast<Vec<T> *>(o);
}

// ---------------------------------------------------------------------------
// Creation and destruction

// The allocation hook (also used by Python subclasses): zero-filled object,
// table pointer set, owner None, no arrays.
template <class T>
PyObject *tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) {
        add_slot_traceback<T>("__new__");
        return nullptr;
    }
    Vec<T> *self = self_of<T>(o);
    self->vtab = static_cast<const SparseVectorTable<T> *>(sparse_vector_type<T>().table);
    Py_INCREF(Py_None);
    self->owner = Py_None;
    return o;
}

template <class T>
int tp_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(self_of<T>(o)->owner);
    return 0;
}

// The vector forgets its arrays, then a row view gives back the pin it holds
// on its matrix's record, then the owner is replaced by `next` (None, or
// null in destruction).  Forgetting first means clearing never turns
// borrowed memory into memory the vector would release, and Python code run
// by the release never meets a view of released memory.
template <class T>
void leave_owner(Vec<T> *self, PyObject *next) {
    const coordinate_t *ids = self->idx_ptr;
    PyObject *owner = self->owner;
    self->vals_ptr = nullptr;
    self->idx_ptr = nullptr;
    self->my_len = 0;
    Py_XINCREF(next);
    self->owner = next;
    if (owner && owner != Py_None) release_row_view<T>(owner, ids);
    Py_XDECREF(owner);
}

template <class T>
int tp_clear(PyObject *o) {
    Vec<T> *self = self_of<T>(o);
    if (!owns_arrays(self)) leave_owner(self, Py_None);
    return 0;
}

template <class T>
void tp_dealloc(PyObject *o) {
    Vec<T> *self = self_of<T>(o);
    PyObject_GC_UnTrack(o);
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    if (owns_arrays(self)) {
        PyMem_Free(self->idx_ptr);
        PyMem_Free(self->vals_ptr);
    }
    leave_owner(self, nullptr);  // drops the one reference the vector holds
    PyErr_Restore(et, ev, tb);
    Py_TYPE(o)->tp_free(o);
}

// ---------------------------------------------------------------------------
// __init__(pairs=None)

// Fetches item i of pairs by integer position.
PyObject *item_at(PyObject *pairs, Py_ssize_t i) {
    PySequenceMethods *sq = Py_TYPE(pairs)->tp_as_sequence;
    if (sq && sq->sq_item) return PySequence_GetItem(pairs, i);
    pyb::Ref key(PyLong_FromSsize_t(i));
    return key ? PyObject_GetItem(pairs, key.get()) : nullptr;
}

template <class T>
bool fill_from_pairs(Vec<T> *self, PyObject *pairs) {
    Py_ssize_t n = PyObject_Length(pairs);
    if (n < 0) return false;
    if (uint64_t(n) > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "too many pairs for a sparse vector (at most 4294967295)");
        return false;
    }
    if (!check_refillable(self)) return false;
    // Entries are written into new arrays that replace the vector's only once
    // every pair has converted: Python code run by the conversions never sees
    // unwritten entries, and a failing pair leaves the vector as it was.
    MemArray<coordinate_t> idx = mem_alloc<coordinate_t>(size_t(n));
    MemArray<T> vals = mem_alloc<T>(size_t(n));
    if (!idx || !vals) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        pyb::Ref item(item_at(pairs, i));
        if (!item) return false;
        PyObject *parts[2];
        if (!pyb::unpack(item.get(), 2, parts)) return false;
        pyb::Ref id(parts[0]), value(parts[1]);
        if (!pyb::to_coord(id.get(), idx[i])) return false;
        if (!pyb::Conv<T>::from(value.get(), "", vals[i])) return false;
    }
    // The conversions may have run Python code that refilled or shared the
    // vector meanwhile; test again before replacing its arrays.
    if (!check_refillable(self)) return false;
    install_arrays(self, idx.release(), vals.release(), uint32_t(n));
    return true;
}

template <class T>
int tp_init(PyObject *o, PyObject *args, PyObject *kwds) {
    static PyObject *names[1] = {pyb::intern("pairs")};
    PyObject *pairs = nullptr;
    bool ok = pyb::parse_tuple("__init__", names, 1, 0, args, kwds, &pairs);
    if (ok && pairs && pairs != Py_None) {
        try {
            ok = fill_from_pairs(self_of<T>(o), pairs);
        } catch (...) {
            pyb::translate_exception();
            ok = false;
        }
    }
    if (!ok) {
        add_slot_traceback<T>("__init__");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// from_dense

template <class T>
int from_dense_py(Vec<T> *self, pyb::Buf<T, pyb::kWritable | pyb::kNoneEmpty> dense);

template <class T>
inline bool counts_as_entry(T v) {
    return v != T(0);  // NaN counts, -0.0 does not
}

template <class T>
int from_dense(Vec<T> *self, Strided<T> dense, int skip_dispatch) {
    int result;
    if (!skip_dispatch && pyb::override_call<&from_dense_py<T>>(self, result, dense)) return result;
    auto fail = [&] {
        pyb::unraisable(pyb::qualname<&from_dense_py<T>>());
        return 0;
    };
    // The shared empty vectors refuse in every mode; the check for a vector
    // that already has entries is an assertion, skipped under -O.
    if (is_shared_empty(self) || (self->my_len != 0 && pyb::assertions_enabled())) {
        PyErr_SetNone(PyExc_AssertionError);
        return fail();
    }
    if (!check_refillable(self)) return fail();
    // Positions are counted in a signed 32-bit integer.
    if (dense.len > Py_ssize_t(INT32_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "dense array too long for from_dense (at most 2147483647 elements)");
        return fail();
    }
    int32_t count = 0;
    for (Py_ssize_t i = 0; i < dense.len; ++i) count += counts_as_entry<T>(dense[i]);
    MemArray<coordinate_t> idx = mem_alloc<coordinate_t>(size_t(count));
    MemArray<T> vals = mem_alloc<T>(size_t(count));
    if (!idx || !vals) {
        PyErr_NoMemory();
        return fail();
    }
    // The array's bytes may change between the two passes (another thread
    // writing it while the interpreter lock is released): the fill stops at
    // the count, and the vector holds the entries filled.
    int32_t k = 0;
    for (Py_ssize_t i = 0; i < dense.len && k < count; ++i) {
        T v = dense[i];
        if (counts_as_entry(v)) {
            idx[k] = coordinate_t(i);
            vals[k] = v;
            ++k;
        }
    }
    install_arrays(self, idx.release(), vals.release(), uint32_t(k));
    return k;
}

template <class T>
int from_dense_py(Vec<T> *self, pyb::Buf<T, pyb::kWritable | pyb::kNoneEmpty> dense) {
    Strided<T> s{reinterpret_cast<char *>(dense.data()), dense.size(), dense.stride(), dense.object()};
    return from_dense(self, s, 1);
}

// ---------------------------------------------------------------------------
// Length, item access, repr

template <class T>
Py_ssize_t length(PyObject *o) {
    return Py_ssize_t(self_of<T>(o)->my_len);
}

template <class T>
PyObject *item(Vec<T> *self, int32_t i) {
    int64_t k = i < 0 ? int64_t(i) + int64_t(self->my_len) : int64_t(i);
    if (k < 0 || k >= int64_t(self->my_len)) {
        PyErr_SetNone(PyExc_IndexError);
        return nullptr;
    }
    // Read before anything is allocated (which may run Python code).
    const coordinate_t c = ids_of(self)[k];
    const T x = values_of(self)[k];
    pyb::Ref id(PyLong_FromUnsignedLong(c));
    pyb::Ref value(id ? pyb::to_py(x) : nullptr);
    if (!value) return nullptr;
    return PyTuple_Pack(2, id.get(), value.get());
}

template <class T>
PyObject *mp_subscript(PyObject *o, PyObject *key) {
    int32_t i;
    PyObject *r = pyb::to_int32(key, i) ? item(self_of<T>(o), i) : nullptr;
    if (!r) add_slot_traceback<T>("__getitem__");
    return r;
}

template <class T>
PyObject *sq_item(PyObject *o, Py_ssize_t i) {
    pyb::Ref key(PyLong_FromSsize_t(i));
    return key ? mp_subscript<T>(o, key.get()) : nullptr;
}

// One entry in the member's item text: "(%d,%s)" for int values,
// "(%d,%.5g)" for floating ones.
inline void append_item(std::string &out, coordinate_t id, int v) {
    char buf[48];
    int n = std::snprintf(buf, sizeof(buf), "(%u,%d)", id, v);
    out.append(buf, size_t(n));
}
inline void append_item(std::string &out, coordinate_t id, double v) {
    char buf[64];
    int n = std::isnan(v) ? std::snprintf(buf, sizeof(buf), "(%u,nan)", id)
                          : std::snprintf(buf, sizeof(buf), "(%u,%.5g)", id, v);
    out.append(buf, size_t(n));
}

template <class T>
PyObject *tp_repr(PyObject *o) {
    Vec<T> *self = self_of<T>(o);
    try {
        std::string s = std::string(Member<T>::short_name) + "([";
        for (uint32_t i = 0; i < self->my_len; ++i) {
            if (i) s += ',';
            if constexpr (std::is_same<T, int>::value)
                append_item(s, ids_of(self)[i], int(values_of(self)[i]));
            else
                append_item(s, ids_of(self)[i], double(T(values_of(self)[i])));
        }
        s += "])";
        PyObject *r = PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
        if (r) return r;
    } catch (...) {
        pyb::translate_exception();
    }
    add_slot_traceback<T>("__repr__");
    return nullptr;
}

// ---------------------------------------------------------------------------
// The type

template <class T>
struct TypeState {
    static inline PyTypeObject type;
    static inline SparseVectorTable<T> table;
    static inline PyMappingMethods mapping;
    static inline PySequenceMethods sequence;
    static inline PyNumberMethods number;
    static inline bool made = false;
};

// Slot order is a contract with pallum.learn (slots 1 and 2) and the other
// families.
template <class T>
void fill_table(SparseVectorTable<T> &t) {
    t.from_dense = &from_dense<T>;
    t.dotSelf = &dotSelf<T>;
    t._dotFull = &_dotFull<T>;
    t._dotFull_partial = &_dotFull_partial<T>;
    t.dotSparse = &dotSparse<T>;
    t._axpy = &_axpy<T>;
    t.sqdist = &sqdist<T>;
    t.jaccard = &jaccard<T>;
    t.cosine = &cosine<T>;
    t.min_sum = &min_sum<T>;
    t.jsd_unnorm = &jsd_unnorm<T>;
    t.skew_unnorm = &skew_unnorm<T>;
    t.min_vals = &min_vals<T>;
    t.norm_l1 = &norm_l1<T>;
    t.norm_l2 = &norm_l2<T>;
    t.norm_lp = &norm_lp<T>;
}

template <class T>
PyMethodDef *method_list() {
    pyb::MethodList m(Member<T>::qualname);
    m.pos<&from_dense_py<T>>("from_dense", {"dense"});
    m.noargs<&dotSelf_py<T>>("dotSelf");
    m.pos<&jaccard_py<T>>("jaccard", {"other"});
    m.pos<&dotSparse_py<T>>("dotSparse", {"other"});
    m.pos<&count_intersection_py<T>>("count_intersection", {"other"});
    m.pos<&min_sum_py<T>>("min_sum", {"other"});
    m.pos<&cosine_py<T>>("cosine", {"other"});
    m.pos<&jsd_unnorm_py<T>>("jsd_unnorm", {"other"});
    m.kw<&skew_unnorm_py<T>>("skew_unnorm", {"other", "alpha"});
    m.noargs<&norm_l1_py<T>>("norm_l1");
    m.noargs<&norm_l2_py<T>>("norm_l2");
    m.pos<&norm_lp_py<T>>("norm_lp", {"p"});
    m.pos<&dotFull_py<T>>("dotFull", {"full"});
    m.pos<&dotFull_check_py<T>>("dotFull_check", {"full"});
    m.pos<&dotMatrix_py<T>>("dotMatrix", {"full"});
    m.kw<&axpy_py<T>>("axpy", {"x", "a=1"});
    m.pos<&sqdist_py<T>>("sqdist", {"other"}, "computes ||x-y||^2");
    m.kw<&write_pairs_py<T>>("write_pairs", {"f", "delim=':'"});
    m.pos<&min_vals_py<T>>("min_vals", {"other"});
    m.pos<&scale_array_py<T>>("scale_array", {"a"});
    m.pos<&reduce_ex_py<T>>("__reduce_ex__", {"protocol"});
    m.pos<&setstate_py<T>>("__setstate__", {"state"});
    m.noargs<&to_scipy_py<T>>("to_scipy");
    return m.table();
}

}  // namespace

}  // namespace vectors

template <class T>
TypeEntry sparse_vector_type() {
    using S = vectors::TypeState<T>;
    using namespace vectors;
    if (!S::made) {
        S::made = true;
        fill_table(S::table);
        PyTypeObject &t = S::type;
        pyb::init_type(t, Member<T>::qualname, sizeof(Vec<T>),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
        pyb::set_type_doc(t, {"pairs=None"});
        t.tp_new = &tp_new<T>;
        t.tp_init = &tp_init<T>;
        t.tp_dealloc = &tp_dealloc<T>;
        t.tp_traverse = &tp_traverse<T>;
        t.tp_clear = &tp_clear<T>;
        t.tp_repr = &tp_repr<T>;
        S::mapping.mp_length = &length<T>;
        S::mapping.mp_subscript = &mp_subscript<T>;
        S::sequence.sq_length = &length<T>;
        S::sequence.sq_item = &sq_item<T>;
        t.tp_as_mapping = &S::mapping;
        t.tp_as_sequence = &S::sequence;
        fill_number_slots<T>(S::number);
        t.tp_as_number = &S::number;
        t.tp_methods = method_list<T>();
        pyb::TypeOf<Vec<T>>::type = &t;
    }
    return TypeEntry{&S::type, &S::table};
}

template <class T>
SparseVectorObject<T> *new_sparse_vector() {
    return reinterpret_cast<SparseVectorObject<T> *>(
        PyObject_CallNoArgs(reinterpret_cast<PyObject *>(vectors::vector_type<T>())));
}

namespace {
template <class T>
bool make_empty_vector() {
    pyb::Ref empty(PyList_New(0));
    if (!empty) return false;
    PyObject *v = PyObject_CallOneArg(reinterpret_cast<PyObject *>(vectors::vector_type<T>()), empty.get());
    if (!v) return false;
    Py_XSETREF(EmptyVec<T>::obj, v);
    return true;
}
}  // namespace

bool make_empty_vectors() {
    return make_empty_vector<int>() && make_empty_vector<float>() && make_empty_vector<double>();
}

template TypeEntry sparse_vector_type<int>();
template TypeEntry sparse_vector_type<float>();
template TypeEntry sparse_vector_type<double>();
template SparseVectorObject<int> *new_sparse_vector<int>();
template SparseVectorObject<float> *new_sparse_vector<float>();
template SparseVectorObject<double> *new_sparse_vector<double>();

}  // namespace nubrel
