// CSR matrix row lookup m[k]: a sparse vector viewing row k in place, or the
// shared empty vector for an empty row; and whether such a view may write.
#include "matrix.h"

namespace nubrel {

namespace {

template <class T>
PyObject *fail_getitem() {
    return slot_failed(MatrixNames<T>::cls, "__getitem__");
}

// 1 when cmp(k, n) holds, 0 when not, -1 on error.  Exact ints compare
// without running Python code.
inline int compare_position(PyObject *k, Py_ssize_t n, int op) {
    pyb::Ref bound(PyLong_FromSsize_t(n));
    if (!bound) return -1;
    return PyObject_RichCompareBool(k, bound.get(), op);
}

}  // namespace

template <class T>
PyObject *Csr<T>::row_view(Self *self, Py_ssize_t k) {
    // The position was converted (and any Python code has run): check it
    // against the record as it is now, and read that very row.
    const CSRMatrix<T> &rec = record_of(self);
    if (k < 0 || k >= Py_ssize_t(rec.num_rows)) {
        PyErr_SetNone(PyExc_IndexError);
        return nullptr;
    }
    const int start = rec.offsets[k], end = rec.offsets[k + 1];
    if (start == end) {
        PyObject *e = EmptyVec<T>::obj;
        Py_INCREF(e);
        return e;
    }
    // The view takes a pin on the record before the vector is made: making
    // it may run Python code that refills the matrix, and the pinned record
    // then stays (retired) for the view.  The view gives the pin back when
    // it goes (release_row_view).
    CSRMatrix<T> *pinned = pin(self);
    if (!pinned) return nullptr;
    SparseVectorObject<T> *v = new_sparse_vector<T>();
    if (!v) {
        unpin(self, pinned);
        return nullptr;
    }
    Py_INCREF(self);
    Py_SETREF(v->owner, reinterpret_cast<PyObject *>(self));
    v->my_len = uint32_t(end - start);
    v->vals_ptr = pinned->values + start;
    v->idx_ptr = pinned->columns + start;
    return reinterpret_cast<PyObject *>(v);
}

template <class T>
void release_row_view(PyObject *owner, const coordinate_t *ids) {
    if (owner && PyObject_TypeCheck(owner, pyb::TypeOf<CSRMatrixObject<T>>::type))
        Csr<T>::unpin_containing(reinterpret_cast<CSRMatrixObject<T> *>(owner), ids);
}

template <class T>
PyObject *Csr<T>::mp_subscript(PyObject *o, PyObject *key) {
    Self *self = reinterpret_cast<Self *>(o);
    Py_ssize_t k;
    if (PyLong_CheckExact(key)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
        k = (overflow || v < 0 || v > PY_SSIZE_T_MAX) ? -1 : Py_ssize_t(v);
        if (k == -1 && PyErr_Occurred()) return fail_getitem<T>();
    } else {
        int r = compare_position(key, 0, Py_GE);
        if (r > 0) r = compare_position(key, Py_ssize_t(record_of(self).num_rows), Py_LT);
        if (r < 0) return fail_getitem<T>();
        if (r == 0) {
            PyErr_SetNone(PyExc_IndexError);
            return fail_getitem<T>();
        }
        k = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (k == -1 && PyErr_Occurred()) return fail_getitem<T>();
    }
    PyObject *v = row_view(self, k);
    return v ? v : fail_getitem<T>();
}

template <class T>
PyObject *Csr<T>::sq_item(PyObject *o, Py_ssize_t i) {
    pyb::Ref key(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return mp_subscript(o, key.get());
}

template <class T>
bool check_view_writable(PyObject *owner, const coordinate_t *ids) {
    if (!PyObject_TypeCheck(owner, pyb::TypeOf<CSRMatrixObject<T>>::type)) return true;
    return Csr<T>::check_writable_at(reinterpret_cast<CSRMatrixObject<T> *>(owner), ids);
}

template <class T>
void view_moved_columns(PyObject *owner) {
    if (PyObject_TypeCheck(owner, pyb::TypeOf<CSRMatrixObject<T>>::type))
        reinterpret_cast<CSRMatrixObject<T> *>(owner)->cached_maxcol = -1;
}

template bool check_view_writable<int>(PyObject *, const coordinate_t *);
template bool check_view_writable<float>(PyObject *, const coordinate_t *);
template bool check_view_writable<double>(PyObject *, const coordinate_t *);

template struct Csr<int>;
template struct Csr<float>;
template struct Csr<double>;
template void release_row_view<int>(PyObject *, const coordinate_t *);
template void release_row_view<float>(PyObject *, const coordinate_t *);
template void release_row_view<double>(PyObject *, const coordinate_t *);
template void view_moved_columns<int>(PyObject *);
template void view_moved_columns<float>(PyObject *);
template void view_moved_columns<double>(PyObject *);

}  // namespace nubrel
