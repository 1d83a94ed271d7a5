// Item iterators CSRMatrixI_item_iter, CSRMatrixF_item_iter,
// CSRMatrixD_item_iter: (row, column, value) per stored entry, in row order.
#include "matrix.h"

namespace nubrel {

namespace {

template <class T>
struct ItemIterType {
    using S = CSRItemIterObject<T>;
    using M = CSRMatrixObject<T>;
    static inline PyTypeObject type;

    static PyObject *tp_new(PyTypeObject *t, PyObject *, PyObject *) {
        PyObject *o = t->tp_alloc(t, 0);
        if (!o) return nullptr;
        S *self = reinterpret_cast<S *>(o);
        Py_INCREF(Py_None);
        self->mat = Py_None;
        self->c_mat = nullptr;
        return o;
    }

    static int tp_init(PyObject *o, PyObject *args, PyObject *kwds) {
        static PyObject *names[] = {pyb::intern("mat")};
        S *self = reinterpret_cast<S *>(o);
        PyObject *mat = nullptr;
        if (!pyb::parse_tuple("__init__", names, 1, 1, args, kwds, &mat) ||
            !pyb::cast_test(mat, pyb::TypeOf<M>::type, false)) {
            slot_failed(MatrixNames<T>::iter, "__init__");
            return -1;
        }
        Py_INCREF(mat);
        Py_SETREF(self->mat, mat);
        // The matrix keeps every record it ever held until it is destroyed,
        // and this iterator keeps the matrix alive.
        self->c_mat = &record_of(reinterpret_cast<M *>(mat));
        self->row = 0;
        self->pos = 0;
        return 0;
    }

    static PyObject *next(PyObject *o) {
        S *self = reinterpret_cast<S *>(o);
        const CSRMatrix<T> *rec = self->mat == Py_None ? nullptr : self->c_mat;
        if (rec) {
            while (self->row < rec->num_rows && self->pos == rec->offsets[self->row + 1]) ++self->row;
            if (self->row < rec->num_rows) {
                PyObject *t = PyTuple_New(3);
                PyObject *r = PyLong_FromUnsignedLong(self->row);
                PyObject *c = PyLong_FromUnsignedLong(rec->columns[self->pos]);
                PyObject *v = pyb::to_py(rec->values[self->pos]);
                if (!t || !r || !c || !v) {
                    Py_XDECREF(t);
                    Py_XDECREF(r);
                    Py_XDECREF(c);
                    Py_XDECREF(v);
                    return slot_failed(MatrixNames<T>::iter, "__next__");
                }
                PyTuple_SET_ITEM(t, 0, r);
                PyTuple_SET_ITEM(t, 1, c);
                PyTuple_SET_ITEM(t, 2, v);
                ++self->pos;
                return t;
            }
        }
        PyErr_SetNone(PyExc_StopIteration);
        return slot_failed(MatrixNames<T>::iter, "__next__");
    }

    static int traverse(PyObject *o, visitproc visit, void *arg) {
        Py_VISIT(reinterpret_cast<S *>(o)->mat);
        return 0;
    }

    static int clear(PyObject *o) {
        S *self = reinterpret_cast<S *>(o);
        self->c_mat = nullptr;  // only valid while the matrix is held
        Py_INCREF(Py_None);
        Py_SETREF(self->mat, Py_None);
        return 0;
    }

    static void dealloc(PyObject *o) {
        PyObject_GC_UnTrack(o);
        Py_CLEAR(reinterpret_cast<S *>(o)->mat);
        Py_TYPE(o)->tp_free(o);
    }

    static TypeEntry setup() {
        pyb::init_type(type, MatrixNames<T>::iter, sizeof(S),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
        pyb::set_type_doc(type, {"mat"});
        type.tp_new = &tp_new;
        type.tp_init = &tp_init;
        type.tp_dealloc = &dealloc;
        type.tp_traverse = &traverse;
        type.tp_clear = &clear;
        type.tp_iter = &PyObject_SelfIter;
        type.tp_iternext = &next;
        return TypeEntry{&type, nullptr};
    }
};

}  // namespace

template <class T>
TypeEntry csr_item_iter_type() {
    return ItemIterType<T>::setup();
}

template <class T>
PyObject *new_item_iter(CSRMatrixObject<T> *m) {
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&ItemIterType<T>::type), reinterpret_cast<PyObject *>(m));
}

template TypeEntry csr_item_iter_type<int>();
template TypeEntry csr_item_iter_type<float>();
template TypeEntry csr_item_iter_type<double>();
template PyObject *new_item_iter<int>(CSRMatrixObject<int> *);
template PyObject *new_item_iter<float>(CSRMatrixObject<float> *);
template PyObject *new_item_iter<double>(CSRMatrixObject<double> *);

}  // namespace nubrel
