// How a sparse vector leaves the process and comes back: the pair text of
// write_pairs, the pickled form (__reduce_ex__, __setstate__) and the
// compressed-sparse-row triple of to_scipy.  Owning vectors and row views
// are written, pickled and exported alike; a view pickles by value.
//
// State (every pickle protocol but 0): (index bytes, value bytes), the ids
// as unsigned 32-bit and the values as int32 / binary32 / binary64, all
// little-endian, byte for byte the vector's arrays, no header.
#include "vector.h"

#include <cstring>

namespace nubrel {
namespace vectors {

namespace {

// The bytes of a bytes or bytearray object (or of a subclass); anything
// else raises the interpreter's TypeError.
bool bytes_of(PyObject *o, const char *&data, Py_ssize_t &len) {
    if (PyByteArray_Check(o)) {
        data = PyByteArray_AS_STRING(o);
        len = PyByteArray_GET_SIZE(o);
        return true;
    }
    char *p;
    if (PyBytes_AsStringAndSize(o, &p, &len) < 0) return false;
    data = p;
    return true;
}

}  // namespace

template <class T>
PyObject *write_pairs_py(Vec<T> *self, PyObject *f, std::optional<PyObject *> delim_arg) {
    static PyObject *format = pyb::intern(" %d%s%s");
    static PyObject *colon = pyb::intern(":");
    PyObject *delim = delim_arg ? *delim_arg : colon;
    pyb::Ref write(PyObject_GetAttrString(f, "write"));
    if (!write) return nullptr;
    const uint32_t n = self->my_len;
    // write() may run any Python code, also code that gives this vector
    // other arrays: each entry is read afresh, and never past the length
    // the vector has at that moment.
    for (uint32_t i = 0; i < n && i < self->my_len; ++i) {
        const uint64_t id = uint64_t(ids_of(self)[i]) + 1;  // 1-based, without wrapping
        const T value = values_of(self)[i];
        pyb::Ref args(PyTuple_New(3));
        if (!args) return nullptr;
        PyObject *id_obj = PyLong_FromUnsignedLongLong(id);
        if (!id_obj) return nullptr;
        PyTuple_SET_ITEM(args.get(), 0, id_obj);
        Py_INCREF(delim);
        PyTuple_SET_ITEM(args.get(), 1, delim);
        PyObject *value_obj = pyb::to_py(value);
        if (!value_obj) return nullptr;
        PyTuple_SET_ITEM(args.get(), 2, value_obj);
        pyb::Ref text(PyUnicode_Format(format, args.get()));
        if (!text) return nullptr;
        pyb::Ref ignored(PyObject_CallOneArg(write.get(), text.get()));
        if (!ignored) return nullptr;
    }
    Py_RETURN_NONE;
}

template <class T>
PyObject *reduce_ex_py(Vec<T> *self, PyObject *protocol) {
    static PyObject *zero = PyLong_FromLong(0);
    PyObject *cls = reinterpret_cast<PyObject *>(vector_type<T>());
    const int text_form = PyObject_RichCompareBool(protocol, zero, Py_EQ);
    if (text_form < 0) return nullptr;
    if (text_form) {
        // Protocol 0: the items as item access yields them, from position 0
        // until IndexError.
        pyb::Ref pairs(PyList_New(0));
        if (!pairs) return nullptr;
        PyObject *o = reinterpret_cast<PyObject *>(self);
        for (Py_ssize_t i = 0;; ++i) {
            pyb::Ref item(PySequence_GetItem(o, i));
            if (!item) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
                PyErr_Clear();
                break;
            }
            if (PyList_Append(pairs.get(), item.get()) < 0) return nullptr;
        }
        return Py_BuildValue("(O(O)O)", cls, pairs.get(), consts.empty_tuple);
    }
    // Bytes objects are not tracked by the collector: making them runs no
    // Python code, so the arrays stay valid while they are copied.
    const uint32_t n = self->my_len;
    pyb::Ref ids(PyBytes_FromStringAndSize(n ? reinterpret_cast<const char *>(self->idx_ptr) : "",
                                           Py_ssize_t(sizeof(coordinate_t)) * n));
    if (!ids) return nullptr;
    pyb::Ref vals(PyBytes_FromStringAndSize(n ? reinterpret_cast<const char *>(self->vals_ptr) : "",
                                            Py_ssize_t(sizeof(T)) * n));
    if (!vals) return nullptr;
    return Py_BuildValue("(O(O)(OO))", cls, Py_None, ids.get(), vals.get());
}

template <class T>
PyObject *setstate_py(Vec<T> *self, PyObject *state) {
    const Py_ssize_t len = PyObject_Length(state);
    if (len < 0) return nullptr;
    if (len != 2) Py_RETURN_NONE;  // () and other lengths change nothing
    // The shared empty vectors never gain entries, whatever the mode; the
    // test for a vector that already holds arrays is an assertion.
    const bool has_arrays = self->idx_ptr || self->vals_ptr;
    if (is_shared_empty(self) || (has_arrays && pyb::assertions_enabled())) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    if (!check_refillable(self)) return nullptr;  // a view, with assertions disabled
    PyObject *parts[2];
    if (!pyb::unpack(state, 2, parts)) return nullptr;
    pyb::Ref id_data(parts[0]), value_data(parts[1]);
    const char *id_bytes, *value_bytes;
    Py_ssize_t id_len, value_len;
    if (!bytes_of(id_data.get(), id_bytes, id_len) || !bytes_of(value_data.get(), value_bytes, value_len))
        return nullptr;
    const size_t n = size_t(id_len) / sizeof(coordinate_t);  // bytes past a multiple of 4 are ignored
    if (n > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "too many ids for a sparse vector (at most 4294967295)");
        return nullptr;
    }
    if (size_t(value_len) < n * sizeof(T)) {
        PyErr_Format(PyExc_ValueError, "value data too short: %zu ids need %zu bytes, got %zd", n, n * sizeof(T),
                     value_len);
        return nullptr;
    }
    // PyMem_Malloc runs no Python code: the byte pointers stay valid.
    MemArray<coordinate_t> idx = mem_alloc<coordinate_t>(n);
    MemArray<T> vals = mem_alloc<T>(n);
    if (!idx || !vals) return PyErr_NoMemory();
    if (n) {
        std::memcpy(idx.get(), id_bytes, n * sizeof(coordinate_t));
        std::memcpy(vals.get(), value_bytes, n * sizeof(T));
    }
    // Python code run while unpacking may have refilled the vector; the
    // arrays it owns now are released, those of a view never.
    if (!check_refillable(self)) return nullptr;
    install_arrays(self, idx.release(), vals.release(), uint32_t(n));
    Py_RETURN_NONE;
}

template <class T>
PyObject *to_scipy_py(Vec<T> *self) {
    const uint32_t n = self->my_len;
    pyb::Ref indptr, indices, data;
    pyb::Buf<int, pyb::kWritable> bp, bi;
    pyb::Buf<T, pyb::kWritable> bd;
    if (!numpy_zeros<int>(2, "int32", indptr, bp) || !numpy_zeros<int>(n, "int32", indices, bi) ||
        !numpy_zeros<T>(n, Member<T>::numpy_dtype, data, bd))
        return nullptr;
    // numpy may have run Python code that refilled the vector, and a
    // replaced numpy.zeros may hand back arrays of any length.  Arrays too
    // short for the vector as it is now would be written past their ends:
    // the bounds test refuses them.  Arrays sized for the old length would
    // end in entries of no vector; a refill of the same length gives the
    // new arrays.
    const uint32_t len = self->my_len;
    if (!bp.in_bounds(1) || (len > 0 && (!bi.in_bounds(len - 1) || !bd.in_bounds(len - 1)))) return nullptr;
    if (len != n) {
        PyErr_Format(PyExc_RuntimeError,
                     "the vector was refilled while to_scipy made its arrays: %u entries asked for, the vector holds %u",
                     n, len);
        return nullptr;
    }
    bp[1] = int(len);
    copy_to_buffer(bi, reinterpret_cast<const int *>(self->idx_ptr), len);  // ids >= 2^31 read negative
    copy_to_buffer(bd, self->vals_ptr, len);
    return PyTuple_Pack(3, data.get(), indices.get(), indptr.get());
}

#define PALLUM_VECTOR_STATE(T)                                                                \
    template PyObject *write_pairs_py<T>(Vec<T> *, PyObject *, std::optional<PyObject *>);    \
    template PyObject *reduce_ex_py<T>(Vec<T> *, PyObject *);                                 \
    template PyObject *setstate_py<T>(Vec<T> *, PyObject *);                                  \
    template PyObject *to_scipy_py<T>(Vec<T> *);

PALLUM_VECTOR_STATE(int)
PALLUM_VECTOR_STATE(float)
PALLUM_VECTOR_STATE(double)

}  // namespace vectors
}  // namespace nubrel
