// CSR matrix arithmetic and shape: +, <<, <<= and transpose.  New matrices
// are always of the member's own class, whatever subclass the operands are.
#include "matrix.h"

#include <cstring>
#include <limits>
#include <new>

namespace nubrel {

namespace {

template <class T>
PyObject *fail(const char *slot) {
    return slot_failed(MatrixNames<T>::cls, slot);
}

}  // namespace

template <class T>
PyObject *Csr<T>::transpose(Self *self) {
    return wrap_record(record_of(self).transpose());
}

template <class T>
PyObject *Csr<T>::nb_add(PyObject *a, PyObject *b) {
    PyTypeObject *cls = pyb::TypeOf<Self>::type;
    if (!pyb::cast_test(a, cls, false) || !pyb::cast_test(b, cls, false)) return fail<T>("__add__");
    try {
        CSRMatrix<T> *rec = add_csr<T>(&record_of(reinterpret_cast<Self *>(a)), &record_of(reinterpret_cast<Self *>(b)));
        PyObject *r = wrap_record(rec);
        return r ? r : fail<T>("__add__");
    } catch (...) {
        pyb::translate_exception();
        return fail<T>("__add__");
    }
}

template <class T>
PyObject *Csr<T>::nb_lshift(PyObject *m, PyObject *k) {
    int32_t shift;
    if (!pyb::to_int32(k, shift) || !pyb::arg_type_test(m, pyb::TypeOf<Self>::type, "self", false))
        return fail<T>("__lshift__");
    try {
        const CSRMatrix<T> &src = record_of(reinterpret_cast<Self *>(m));
        // A record lent by a buffer may hold more rows than a new record can
        // (its offsets are counted in 32 bits); refuse before narrowing the
        // row count, which would otherwise allocate too small an offsets array.
        if (int64_t(src.num_rows) + 1 > int64_t(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
        const int nnz = src.nnz();
        CSRMatrix<T> *rec = new_csr<T>(int(src.num_rows), nnz);
        if (src.num_rows > 0) {
            std::memcpy(rec->offsets, src.offsets, sizeof(int) * (size_t(src.num_rows) + 1));
            if (nnz > 0) {
                shift_ids(rec->columns, src.columns, size_t(nnz), shift);
                std::memcpy(rec->values, src.values, sizeof(T) * size_t(nnz));
            }
        }
        PyObject *r = wrap_record(rec);
        return r ? r : fail<T>("__lshift__");
    } catch (...) {
        pyb::translate_exception();
        return fail<T>("__lshift__");
    }
}

template <class T>
PyObject *Csr<T>::nb_inplace_lshift(PyObject *m, PyObject *k) {
    int32_t shift;
    if (!pyb::to_int32(k, shift) || !pyb::arg_type_test(m, pyb::TypeOf<Self>::type, "self", false))
        return fail<T>("__ilshift__");
    Self *self = reinterpret_cast<Self *>(m);
    CSRMatrix<T> &rec = record_of(self);
    if (rec.nnz() > 0) {
        if (!check_writable(self)) return fail<T>("__ilshift__");
        shift_ids(rec.columns, rec.columns, size_t(rec.nnz()), shift);
    }
    self->cached_maxcol = -1;
    Py_INCREF(m);
    return m;
}

template struct Csr<int>;
template struct Csr<float>;
template struct Csr<double>;

}  // namespace nubrel
