// Weighted lists of sparse vectors, SparseVectorsI / SparseVectorsF /
// SparseVectorsD: an ordered list of members (vectors of the member class,
// shared with the caller) with one weight each, standing for their weighted
// sum.  The sum is not kept: to_vec feeds every weighted entry into a one-id
// count vector and converts that.  Adding members and combining lists with
// -, + and * copy references and weights only, never the members' arrays.
//
// Invariant: weights[i] belongs to member i.  add is atomic (room for the
// weight is made before the member is appended) and __init__ empties both.
#include "vector.h"

#include <new>
#include <string>
#include <vector>

namespace nubrel {
namespace vectors {

template <class T>
using List = SparseVectorsObject<T>;

namespace {

template <class T>
struct ListState {
    static inline PyTypeObject type;
    static inline SparseVectorsTable<T> table;
    static inline PyNumberMethods number;
    static inline PyMappingMethods mapping;
    static inline PySequenceMethods sequence;
    static inline std::string dotFull_qualname;
    static inline bool made = false;
};

template <class T>
PyTypeObject *list_type() {
    return &ListState<T>::type;
}

template <class T>
List<T> *list_of(PyObject *o) {
    return reinterpret_cast<List<T> *>(o);
}

template <class T>
PyObject *list_fail(const char *slot) {
    pyb::add_traceback((std::string(Member<T>::list_qualname) + "." + slot).c_str());
    return nullptr;
}

// The number of members; the interpreter's TypeError for a list that has no
// member list (None: __init__ never ran, or the collector cleared it).
template <class T>
Py_ssize_t member_count(const List<T> *self) {
    return PyList_Check(self->vecs) ? PyList_GET_SIZE(self->vecs) : PyObject_Length(self->vecs);
}

// Member i and its weight, read afresh: the weight with the container's
// bounds check (IndexError with its text), then the member with the list's,
// which must be a vector of the member class.  The member comes back as a
// strong reference, so it outlives any Python code its user runs.
template <class T>
bool pair_at(const List<T> *self, Py_ssize_t i, T &weight, pyb::Ref &member) {
    try {
        weight = self->weights.at(size_t(i));
    } catch (...) {
        pyb::translate_exception();
        return false;
    }
    PyObject *vecs = self->vecs;
    if (!PyList_Check(vecs)) {  // None: the interpreter's own error
        pyb::Ref key(PyLong_FromSsize_t(i));
        pyb::Ref none_item(key ? PyObject_GetItem(vecs, key.get()) : nullptr);
        return false;
    }
    if (i >= PyList_GET_SIZE(vecs)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return false;
    }
    PyObject *m = PyList_GET_ITEM(vecs, i);
    if (!pyb::cast_test(m, vector_type<T>(), false)) return false;
    member = pyb::Ref::borrow(m);
    return true;
}

// ---------------------------------------------------------------------------
// add (slot 1)

// Appends the member and its weight, or neither.
template <class T>
PyObject *append_member(List<T> *self, Vec<T> *vec, T weight) {
    try {
        std::vector<T> &w = self->weights;
        if (w.size() == w.capacity()) w.reserve(w.size() < 8 ? 8 : 2 * w.size());
        PyObject *vecs = self->vecs;
        if (PyList_CheckExact(vecs)) {
            if (PyList_Append(vecs, reinterpret_cast<PyObject *>(vec)) < 0) return nullptr;
        } else {
            // None: the interpreter's AttributeError.
            static PyObject *name = pyb::intern("append");
            pyb::Ref r(PyObject_CallMethodOneArg(vecs, name, reinterpret_cast<PyObject *>(vec)));
            if (!r) return nullptr;
        }
        self->weights.push_back(weight);  // room was made above: cannot fail after an exact list append
    } catch (...) {
        pyb::translate_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <class T>
PyObject *add_py(List<T> *self, pyb::After<pyb::Arg<Vec<T>>> vec, std::optional<T> weight);

template <class T>
PyObject *add(List<T> *self, Vec<T> *vec, T weight, int skip_dispatch) {
    if (skip_dispatch) return append_member(self, vec, weight);
    PyObject *result;
    if (pyb::override_object<&add_py<T>>(self, nullptr, result, vec, weight)) return result;
    result = append_member(self, vec, weight);
    if (!result) pyb::add_traceback(pyb::qualname<&add_py<T>>());
    return result;
}

// The weight converts before the member's type is tested.
template <class T>
PyObject *add_py(List<T> *self, pyb::After<pyb::Arg<Vec<T>>> vec, std::optional<T> weight) {
    return add(self, vec.p, weight.value_or(T(1)), 1);
}

// ---------------------------------------------------------------------------
// to_vec (slot 0)

// The weighted sum through a one-id count vector.  The accumulator is the
// system's own exact class, so its add_count is the built-in one: records
// are appended with its native c_add, the same append without the Python
// call per entry.
template <class T>
PyObject *sum_members(List<T> *self) {
    pyb::Ref acc_ref(reinterpret_cast<PyObject *>(new_count_vec<1, T>()));
    if (!acc_ref) return nullptr;
    auto *acc = reinterpret_cast<CountVecObject<1, T> *>(acc_ref.get());
    const Py_ssize_t n = member_count(self);
    if (n < 0) return nullptr;
    // Room for every entry at once.  Only the capacity changes; without the
    // room the records grow one by one as they come.
    if (PyList_Check(self->vecs)) {
        size_t total = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->vecs); ++i) {
            PyObject *m = PyList_GET_ITEM(self->vecs, i);
            if (PyObject_TypeCheck(m, vector_type<T>())) total += reinterpret_cast<Vec<T> *>(m)->my_len;
        }
        if (!reserve_count_vec(acc, total)) PyErr_Clear();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        T w;
        pyb::Ref member;
        if (!pair_at(self, i, w, member)) return nullptr;
        // c_add runs Python code only to report a record it could not
        // store: the member's fields are read afresh for every entry.
        const Vec<T> *v = reinterpret_cast<Vec<T> *>(member.get());
        for (uint32_t j = 0; j < v->my_len; ++j) acc->vtab->c_add(acc, ids_of(v)[j], wrap_mul<T>(values_of(v)[j], w));
    }
    return acc->vtab->to_sparse(acc, 0);
}

template <class T>
PyObject *to_vec_py(List<T> *self);

template <class T>
PyObject *to_vec(List<T> *self, int skip_dispatch) {
    if (skip_dispatch) return sum_members(self);
    PyObject *result;
    if (pyb::override_object<&to_vec_py<T>>(self, vector_type<T>(), result)) return result;
    result = sum_members(self);
    if (!result) pyb::add_traceback(pyb::qualname<&to_vec_py<T>>());
    return result;
}

template <class T>
PyObject *to_vec_py(List<T> *self) {
    return to_vec(self, 1);
}

// ---------------------------------------------------------------------------
// _dotFull (slot 2): the weighted sum's product with dense values, whose
// extent the caller guarantees.  Errors are reported, never raised.

template <class T>
T dotFull(List<T> *self, const T *dense) {
    const Py_ssize_t n = member_count(self);
    T s = T(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        T w;
        pyb::Ref member;
        if (!pair_at(self, i, w, member)) break;
        const Vec<T> *v = reinterpret_cast<Vec<T> *>(member.get());
        const uint32_t len = v->my_len;
        // Members (rows of a record lent by a buffer) and dense at any alignment.
        s = unaligned::visit(
            [s, w, len](auto vals, auto idx, auto d) {
                T sum = s;
                for (uint32_t j = 0; j < len; ++j)
                    sum = wrap_add<T>(sum, wrap_mul<T>(wrap_mul<T>(d[idx[j]], w), vals[j]));
                return sum;
            },
            static_cast<const T *>(v->vals_ptr), static_cast<const coordinate_t *>(v->idx_ptr), dense);
    }
    if (PyErr_Occurred()) {
        pyb::unraisable(ListState<T>::dotFull_qualname.c_str());
        return T(0);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Creation, __init__, collection, destruction

template <class T>
PyObject *tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) return list_fail<T>("__new__");
    List<T> *self = list_of<T>(o);
    self->vtab = &ListState<T>::table;
    Py_INCREF(Py_None);
    self->vecs = Py_None;
    new (&self->weights) std::vector<T>();
    return o;
}

template <class T>
int tp_init(PyObject *o, PyObject *args, PyObject *kwds) {
    PyObject *none[1];
    if (!pyb::parse_tuple("__init__", nullptr, 0, 0, args, kwds, none)) {
        list_fail<T>("__init__");
        return -1;
    }
    PyObject *fresh = PyList_New(0);
    if (!fresh) {
        list_fail<T>("__init__");
        return -1;
    }
    // Weights and members are emptied together; the old list goes last,
    // since releasing it may run Python code.
    List<T> *self = list_of<T>(o);
    self->weights.clear();
    Py_XSETREF(self->vecs, fresh);
    return 0;
}

template <class T>
int tp_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(list_of<T>(o)->vecs);
    return 0;
}

template <class T>
int tp_clear(PyObject *o) {
    Py_XSETREF(list_of<T>(o)->vecs, Py_NewRef(Py_None));
    return 0;
}

template <class T>
void tp_dealloc(PyObject *o) {
    List<T> *self = list_of<T>(o);
    PyObject_GC_UnTrack(o);
    self->weights.~vector();
    Py_CLEAR(self->vecs);
    Py_TYPE(o)->tp_free(o);
}

// ---------------------------------------------------------------------------
// Length and item access: (weight, member)

template <class T>
Py_ssize_t length(PyObject *o) {
    const Py_ssize_t n = member_count(list_of<T>(o));
    if (n < 0) list_fail<T>("__len__");
    return n;
}

// The member by the list's own indexing (its errors), then the position as
// an unsigned size (negative: OverflowError; a slice: TypeError), then the
// weight with the container's bounds check.  The member list is held while
// it is indexed: the key's __index__ may run __init__, which drops it.
template <class T>
PyObject *mp_subscript(PyObject *o, PyObject *key) {
    List<T> *self = list_of<T>(o);
    pyb::Ref vecs = pyb::Ref::borrow(self->vecs);
    pyb::Ref member(PyObject_GetItem(vecs.get(), key));
    if (!member) return list_fail<T>("__getitem__");
    pyb::Ref pos_obj(pyb::as_int_object(key));
    if (!pos_obj) return list_fail<T>("__getitem__");
    const size_t pos = PyLong_AsSize_t(pos_obj.get());
    if (pos == size_t(-1) && PyErr_Occurred()) return list_fail<T>("__getitem__");
    T w;
    try {
        w = self->weights.at(pos);
    } catch (...) {
        pyb::translate_exception();
        return list_fail<T>("__getitem__");
    }
    pyb::Ref weight(pyb::to_py(w));
    if (!weight) return list_fail<T>("__getitem__");
    PyObject *r = PyTuple_Pack(2, weight.get(), member.get());
    return r ? r : list_fail<T>("__getitem__");
}

template <class T>
PyObject *sq_item(PyObject *o, Py_ssize_t i) {
    pyb::Ref key(PyLong_FromSsize_t(i));
    return key ? mp_subscript<T>(o, key.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// -, +, *: new lists of the base class, made by a type call, filled through
// their native add.

// Adds src's pairs to dst in order, each weight passed through
// new_weight(w, out) (false with an exception set).
template <class T, class NewWeight>
bool add_pairs(List<T> *dst, List<T> *src, NewWeight new_weight) {
    const Py_ssize_t n = member_count(src);
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        T w, nw;
        pyb::Ref member;
        if (!pair_at(src, i, w, member) || !new_weight(w, nw)) return false;
        pyb::Ref done(dst->vtab->add(dst, reinterpret_cast<Vec<T> *>(member.get()), nw, 0));
        if (!done) return false;
    }
    return true;
}

template <class T>
pyb::Ref new_list() {
    return pyb::Ref(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(list_type<T>())));
}

template <class T>
PyObject *concat(PyObject *a, PyObject *b, bool negate, const char *slot) {
    pyb::Ref r = new_list<T>();
    if (!r) return list_fail<T>(slot);
    auto same = [](T w, T &out) { out = w; return true; };
    auto neg = [negate](T w, T &out) { out = negate ? wrap_neg(w) : w; return true; };
    List<T> *dst = list_of<T>(r.get());
    if (!add_pairs(dst, list_of<T>(a), same) || !add_pairs(dst, list_of<T>(b), neg)) return list_fail<T>(slot);
    return r.release();
}

// The left operand first ('self'), then the right ('others').
template <class T>
PyObject *nb_subtract(PyObject *a, PyObject *b) {
    if (!pyb::arg_type_test(a, list_type<T>(), "self", false) ||
        !pyb::arg_type_test(b, list_type<T>(), "others", false))
        return list_fail<T>("__sub__");
    return concat<T>(a, b, true, "__sub__");
}

// The right operand first (a conversion), then the left ('self').
template <class T>
PyObject *nb_add(PyObject *a, PyObject *b) {
    if (!pyb::cast_test(b, list_type<T>(), false) || !pyb::arg_type_test(a, list_type<T>(), "self", false))
        return list_fail<T>("__add__");
    return concat<T>(a, b, false, "__add__");
}

// Each weight times the factor with the interpreter's multiplication, the
// product converted back to the weight type.
template <class T>
PyObject *nb_multiply(PyObject *a, PyObject *factor) {
    if (!pyb::arg_type_test(a, list_type<T>(), "self", false)) return list_fail<T>("__mul__");
    pyb::Ref r = new_list<T>();
    if (!r) return list_fail<T>("__mul__");
    auto scaled = [factor](T w, T &out) {
        pyb::Ref weight(pyb::to_py(w));
        pyb::Ref product(weight ? PyNumber_Multiply(weight.get(), factor) : nullptr);
        return product && pyb::Conv<T>::from(product.get(), nullptr, out);
    };
    if (!add_pairs(list_of<T>(r.get()), list_of<T>(a), scaled)) return list_fail<T>("__mul__");
    return r.release();
}

// ---------------------------------------------------------------------------
// The type

template <class T>
struct DefaultWeight;
template <> struct DefaultWeight<int> { static constexpr const char *param = "weight=1"; };
template <> struct DefaultWeight<float> { static constexpr const char *param = "weight=1.0"; };
template <> struct DefaultWeight<double> { static constexpr const char *param = "weight=1.0"; };

template <class T>
PyMethodDef *method_list() {
    pyb::MethodList m(Member<T>::list_qualname);
    m.kw<&add_py<T>>("add", {"vec", DefaultWeight<T>::param});
    m.noargs<&to_vec_py<T>>("to_vec");
    return m.table();
}

}  // namespace
}  // namespace vectors

template <class T>
TypeEntry sparse_vectors_type() {
    using namespace vectors;
    using S = ListState<T>;
    if (!S::made) {
        S::made = true;
        S::dotFull_qualname = std::string(Member<T>::list_qualname) + "._dotFull";
        S::table.to_vec = &to_vec<T>;
        S::table.add = &add<T>;
        S::table._dotFull = &dotFull<T>;
        PyTypeObject &t = S::type;
        pyb::init_type(t, Member<T>::list_qualname, sizeof(List<T>),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
        pyb::set_type_doc(t, {});
        t.tp_new = &tp_new<T>;
        t.tp_init = &tp_init<T>;
        t.tp_dealloc = &tp_dealloc<T>;
        t.tp_traverse = &tp_traverse<T>;
        t.tp_clear = &tp_clear<T>;
        S::number = PyNumberMethods{};
        S::number.nb_add = &nb_add<T>;
        S::number.nb_subtract = &nb_subtract<T>;
        S::number.nb_multiply = &nb_multiply<T>;
        t.tp_as_number = &S::number;
        S::mapping.mp_length = &length<T>;
        S::mapping.mp_subscript = &mp_subscript<T>;
        t.tp_as_mapping = &S::mapping;
        S::sequence.sq_length = &length<T>;
        S::sequence.sq_item = &sq_item<T>;
        t.tp_as_sequence = &S::sequence;
        t.tp_methods = method_list<T>();
        pyb::TypeOf<List<T>>::type = &t;
    }
    return TypeEntry{&S::type, &S::table};
}

template TypeEntry sparse_vectors_type<int>();
template TypeEntry sparse_vectors_type<float>();
template TypeEntry sparse_vectors_type<double>();

}  // namespace nubrel
