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

    // Lets go of the matrix walked so far: the iterator is emptied (None,
    // no record) first, then the record's pin and the matrix reference are
    // given back, which may run Python code.
    static void leave_matrix(S *self) {
        PyObject *old = self->mat;
        CSRMatrix<T> *rec = self->c_mat;
        Py_INCREF(Py_None);
        self->mat = Py_None;
        self->c_mat = nullptr;
        if (old && old != Py_None && rec) Csr<T>::unpin(reinterpret_cast<M *>(old), rec);
        Py_XDECREF(old);
    }

    static int tp_init(PyObject *o, PyObject *args, PyObject *kwds) {
        static PyObject *names[] = {pyb::intern("mat")};
        S *self = reinterpret_cast<S *>(o);
        PyObject *mat = nullptr;
        CSRMatrix<T> *rec = nullptr;
        if (!pyb::parse_tuple("__init__", names, 1, 1, args, kwds, &mat) ||
            !pyb::cast_test(mat, pyb::TypeOf<M>::type, false) || !(rec = Csr<T>::pin(reinterpret_cast<M *>(mat)))) {
            slot_failed(MatrixNames<T>::iter, "__init__");
            return -1;
        }
        // The new state is complete before the old matrix is let go: that
        // may free the old record and run Python code.
        PyObject *old = self->mat;
        CSRMatrix<T> *old_rec = self->c_mat;
        Py_INCREF(mat);
        self->mat = mat;
        self->c_mat = rec;  // pinned while this iterator holds it
        self->row = 0;
        self->pos = 0;
        if (old && old != Py_None && old_rec) Csr<T>::unpin(reinterpret_cast<M *>(old), old_rec);
        Py_XDECREF(old);
        return 0;
    }

    // The entry is read and the iterator advanced before anything is
    // allocated: an allocation may run Python code that steps this iterator
    // or initialises it afresh.
    static PyObject *next(PyObject *o) {
        S *self = reinterpret_cast<S *>(o);
        const CSRMatrix<T> *rec = self->mat == Py_None ? nullptr : self->c_mat;
        if (rec) {
            while (self->row < rec->num_rows && self->pos == rec->offsets[self->row + 1]) ++self->row;
            if (self->row < rec->num_rows) {
                const uint32_t row = self->row;
                const coordinate_t column = rec->cols()[self->pos];
                const T value = rec->vals()[self->pos];
                ++self->pos;
                PyObject *r = PyLong_FromUnsignedLong(row);
                PyObject *c = r ? PyLong_FromUnsignedLong(column) : nullptr;
                PyObject *v = c ? pyb::to_py(value) : nullptr;
                PyObject *t = v ? PyTuple_New(3) : nullptr;
                if (!t) {
                    Py_XDECREF(r);
                    Py_XDECREF(c);
                    Py_XDECREF(v);
                    return slot_failed(MatrixNames<T>::iter, "__next__");
                }
                PyTuple_SET_ITEM(t, 0, r);
                PyTuple_SET_ITEM(t, 1, c);
                PyTuple_SET_ITEM(t, 2, v);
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
        leave_matrix(reinterpret_cast<S *>(o));
        return 0;
    }

    static void dealloc(PyObject *o) {
        PyObject_GC_UnTrack(o);
        S *self = reinterpret_cast<S *>(o);
        leave_matrix(self);
        Py_CLEAR(self->mat);  // the None put there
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
