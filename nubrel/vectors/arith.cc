// Element-wise arithmetic of sparse vectors: the union operators +, - and |,
// min_vals over the common ids, the shifted copy <<, and the in-place *= and
// <<=.  New vectors are always of the member's own class (whatever subclass
// the operands are) and own their arrays; the in-place operators change the
// arrays where they lie, so through a row view they change the matrix.
//
// The two-operand slots test both operands themselves and raise TypeError
// for a foreign one (the left operand first): they never hand the operation
// back to the interpreter.
#include "vector.h"

#include <algorithm>
#include <cstring>

namespace nubrel {
namespace vectors {

namespace {

template <class T>
PyObject *slot_fail(const char *slot) {
    add_slot_traceback<T>(slot);
    return nullptr;
}

// The value written at an id that both operands hold, and at an id that only
// the right operand holds (an id only in the left keeps its value); the
// record layer's union merge computes both and selects one without a branch.
template <class T>
struct Plus {
    static constexpr const char *slot = "__add__";
    static T both(T x, T y) { return wrap_add(x, y); }
    static T right(T y) { return y; }
};
template <class T>
struct Minus {
    static constexpr const char *slot = "__sub__";
    static T both(T x, T y) { return wrap_sub(x, y); }
    static T right(T y) { return wrap_neg(y); }
};
// Ordered comparison: y on ties and whenever either side is NaN.
template <class T>
struct Max {
    static constexpr const char *slot = "__or__";
    static T both(T x, T y) { return x > y ? x : y; }
    static T right(T y) { return y; }
};

// x + y, x - y, x | y: a new vector over the union of the ids, allocated
// once at its exact size after a counting pass of the same walk.
template <class T, class Op>
PyObject *union_slot(PyObject *a, PyObject *b) {
    PyTypeObject *cls = vector_type<T>();
    if (!pyb::arg_type_test(a, cls, "self", false) || !pyb::arg_type_test(b, cls, "other", false))
        return slot_fail<T>(Op::slot);
    // The result is made first: creating it may run Python code, after which
    // the operands' fields are read afresh.
    pyb::Ref r(reinterpret_cast<PyObject *>(new_sparse_vector<T>()));
    if (!r) return slot_fail<T>(Op::slot);
    const Vec<T> *x = reinterpret_cast<Vec<T> *>(a), *y = reinterpret_cast<Vec<T> *>(b);
    const auto too_long = [](uint64_t n) {
        if (n <= 0xFFFFFFFFull) return false;
        PyErr_SetString(PyExc_OverflowError, "the result would hold more than 4294967295 entries");
        return true;
    };
    // A view's ids are copied for the passes below (as much memory as the
    // ids take): a result too long to hold is refused before that, on a
    // count over the ids as they lie.  The union holds at most len(x) +
    // len(y) entries, so shorter operands need no such count, nor do
    // operands that own their ids (nothing is copied; the count below
    // serves).
    if (uint64_t(x->my_len) + y->my_len > 0xFFFFFFFFull && (!owns_arrays(x) || !owns_arrays(y)) &&
        too_long(union_size(x->idx_ptr, x->my_len, y->idx_ptr, y->my_len)))
        return slot_fail<T>(Op::slot);
    // The filling pass must walk the merge that the counting pass sized:
    // the result is sized by a count over the ids that pass reads (a
    // view's bytes may have changed since the count above).
    std::unique_ptr<coordinate_t[]> x_copy, y_copy;
    const coordinate_t *xi, *yi;
    try {
        xi = ids_for_passes(x, x_copy);
        yi = ids_for_passes(y, y_copy);
    } catch (...) {
        pyb::translate_exception();
        return slot_fail<T>(Op::slot);
    }
    const uint64_t total = union_size(xi, x->my_len, yi, y->my_len);
    if (too_long(total)) return slot_fail<T>(Op::slot);
    MemArray<coordinate_t> idx = mem_alloc<coordinate_t>(size_t(total));
    MemArray<T> vals = mem_alloc<T>(size_t(total));
    if (!idx || !vals) {
        PyErr_NoMemory();
        return slot_fail<T>(Op::slot);
    }
    union_fill<Op>(xi, x->vals_ptr, x->my_len, yi, y->vals_ptr, y->my_len, idx.get(), vals.get());
    install_arrays(reinterpret_cast<Vec<T> *>(r.get()), idx.release(), vals.release(), uint32_t(total));
    return r.release();
}

// The minimum over the common ids, in arrays allocated for the shorter
// operand's length.
template <class T>
PyObject *min_vals_body(Vec<T> *self, Vec<T> *other) {
    pyb::Ref r(reinterpret_cast<PyObject *>(new_sparse_vector<T>()));
    if (!r) return nullptr;
    const uint32_t cap = std::min(self->my_len, other->my_len);
    MemArray<coordinate_t> idx = mem_alloc<coordinate_t>(cap);
    MemArray<T> vals = mem_alloc<T>(cap);
    if (!idx || !vals) return PyErr_NoMemory();
    struct : CommonOnly<T, true> {
        coordinate_t *idx;
        T *vals;
        uint32_t w = 0;
        bool common(coordinate_t id, T x, T y) {
            idx[w] = id;
            vals[w] = x < y ? x : y;  // y on ties and whenever either side is NaN
            ++w;
            return true;
        }
    } t;
    t.idx = idx.get();
    t.vals = vals.get();
    index_merge(self, other, t);
    install_arrays(reinterpret_cast<Vec<T> *>(r.get()), idx.release(), vals.release(), t.w);
    return r.release();
}

// x << n: a copy whose every id is raised by n modulo 2^32.
template <class T>
PyObject *nb_lshift(PyObject *a, PyObject *b) {
    int32_t n;
    if (!pyb::to_int32(b, n) || !pyb::arg_type_test(a, vector_type<T>(), "self", false))
        return slot_fail<T>("__lshift__");
    pyb::Ref r(reinterpret_cast<PyObject *>(new_sparse_vector<T>()));
    if (!r) return slot_fail<T>("__lshift__");
    const Vec<T> *x = reinterpret_cast<Vec<T> *>(a);
    const uint32_t len = x->my_len;
    MemArray<coordinate_t> idx = mem_alloc<coordinate_t>(len);
    MemArray<T> vals = mem_alloc<T>(len);
    if (!idx || !vals) {
        PyErr_NoMemory();
        return slot_fail<T>("__lshift__");
    }
    shift_ids(idx.get(), x->idx_ptr, len, n);
    if (len) std::memcpy(vals.get(), x->vals_ptr, sizeof(T) * len);
    install_arrays(reinterpret_cast<Vec<T> *>(r.get()), idx.release(), vals.release(), len);
    return r.release();
}

// In place: the operand converts first (it may run Python code); only then
// are the vector's arrays read, and the loop that writes them calls nothing.
// A view may write only where its owner allows it (not into memory a
// matrix borrowed read-only); a vector without entries writes nothing.
template <class T>
bool may_write(const Vec<T> *v) {
    return v->my_len == 0 || owns_arrays(v) || check_view_writable<T>(v->owner, v->idx_ptr);
}

template <class T>
PyObject *nb_inplace_multiply(PyObject *a, PyObject *b) {
    T s;
    if (!pyb::Conv<T>::from(b, nullptr, s)) return slot_fail<T>("__imul__");
    Vec<T> *v = reinterpret_cast<Vec<T> *>(a);
    if (!may_write(v)) return slot_fail<T>("__imul__");
    unaligned::visit(
        [s, n = v->my_len](auto vals) {
            for (uint32_t i = 0; i < n; ++i) vals[i] = wrap_mul<T>(vals[i], s);
        },
        v->vals_ptr);
    Py_INCREF(a);
    return a;
}

template <class T>
PyObject *nb_inplace_lshift(PyObject *a, PyObject *b) {
    int32_t n;
    if (!pyb::to_int32(b, n)) return slot_fail<T>("__ilshift__");
    Vec<T> *v = reinterpret_cast<Vec<T> *>(a);
    if (!may_write(v)) return slot_fail<T>("__ilshift__");
    shift_ids(v->idx_ptr, v->idx_ptr, v->my_len, n);
    if (!owns_arrays(v)) view_moved_columns<T>(v->owner);
    Py_INCREF(a);
    return a;
}

}  // namespace

template <class T>
void fill_number_slots(PyNumberMethods &m) {
    m = PyNumberMethods{};
    m.nb_add = &union_slot<T, Plus<T>>;
    m.nb_subtract = &union_slot<T, Minus<T>>;
    m.nb_or = &union_slot<T, Max<T>>;
    m.nb_lshift = &nb_lshift<T>;
    m.nb_inplace_multiply = &nb_inplace_multiply<T>;
    m.nb_inplace_lshift = &nb_inplace_lshift<T>;
}

template <class T>
PyObject *min_vals(Vec<T> *self, Vec<T> *other, int skip_dispatch) {
    if (skip_dispatch) return min_vals_body(self, other);
    PyObject *result;
    if (pyb::override_object<&min_vals_py<T>>(self, vector_type<T>(), result, other)) return result;
    result = min_vals_body(self, other);
    if (!result) pyb::add_traceback(pyb::qualname<&min_vals_py<T>>());
    return result;
}

template <class T>
PyObject *min_vals_py(Vec<T> *self, pyb::Arg<Vec<T>> other) {
    return min_vals(self, other.p, 1);
}

#define PALLUM_VECTOR_ARITH(T)                                        \
    template void fill_number_slots<T>(PyNumberMethods &);            \
    template PyObject *min_vals<T>(Vec<T> *, Vec<T> *, int);          \
    template PyObject *min_vals_py<T>(Vec<T> *, pyb::Arg<Vec<T>>);

PALLUM_VECTOR_ARITH(int)
PALLUM_VECTOR_ARITH(float)
PALLUM_VECTOR_ARITH(double)

}  // namespace vectors
}  // namespace nubrel
