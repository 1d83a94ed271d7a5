// CSR matrix object: creation, record installation, fromVectors, release,
// garbage collection, length, size, printing, the native method table, the
// Python-visible method list and the type.
#include "matrix.h"

#include <limits>
#include <new>

namespace nubrel {

namespace {

template <class T>
using Self = CSRMatrixObject<T>;

// Releases one record: its arrays only when they are the matrix's own.
template <class T>
void release_record(CSRMatrix<T> *rec, bool owns_arrays) {
    if (owns_arrays)
        delete_csr(rec);
    else
        delete_csr_record(rec);
}

// The matrix's pin bookkeeping, made on first use; null with MemoryError.
template <class T>
RecordKeep *keep_of(CSRMatrixObject<T> *self) {
    if (!self->keep) self->keep = new (std::nothrow) RecordKeep();
    if (!self->keep) PyErr_NoMemory();
    return self->keep;
}

// Releases a retired record that nothing pins any more: first the record,
// then (last, since that may run Python code) its lender.
template <class T>
void release_held(const RecordKeep::Held &h) {
    release_record(static_cast<CSRMatrix<T> *>(h.record), h.owns_arrays);
    Py_XDECREF(h.lender);
}

// Takes the retired entry at i out of the list and releases it.
template <class T>
void drop_retired(RecordKeep *keep, size_t i) {
    const RecordKeep::Held h = keep->retired[i];
    keep->retired.erase(keep->retired.begin() + Py_ssize_t(i));
    release_held<T>(h);
}

// The pins on the record the matrix shows, handed over with that record;
// the count starts afresh for the next one.
template <class T>
Py_ssize_t take_current_pins(CSRMatrixObject<T> *self) {
    if (!self->keep) return 0;
    const Py_ssize_t pins = self->keep->current_pins;
    self->keep->current_pins = 0;
    return pins;
}

// Whether ids points into rec's columns (compared as addresses: ids may
// belong to another record altogether).
template <class T>
bool holds_ids(const CSRMatrix<T> *rec, const coordinate_t *ids) {
    if (rec->num_rows == 0 || rec->nnz() == 0) return false;
    const uintptr_t p = reinterpret_cast<uintptr_t>(ids), start = reinterpret_cast<uintptr_t>(rec->columns);
    return p >= start && p < start + sizeof(coordinate_t) * size_t(rec->nnz());
}

}  // namespace

template <class T>
void Csr<T>::retire(Self *self, CSRMatrix<T> *rec, PyObject *lender, bool owns_arrays, bool readonly,
                    Py_ssize_t pins) {
    const RecordKeep::Held h{rec, lender, owns_arrays, readonly, pins};
    if (pins == 0) {
        release_held<T>(h);
        return;
    }
    // The room was reserved when the record was first pinned; without it
    // (never expected) the record and its lender are kept for good, which
    // leaves every pointer into them valid.
    try {
        self->keep->retired.push_back(h);
    } catch (...) {
    }
}

// The new record is in place (owner None, writable) before the old one is
// retired, so Python code run by releasing the old lender finds the matrix
// whole.  Pins taken on the old record move with it.
template <class T>
void Csr<T>::set_matrix(Self *self, CSRMatrix<T> *rec) {
    CSRMatrix<T> *old = self->mat;
    PyObject *lender = self->owner == Py_None ? nullptr : self->owner;
    const bool old_readonly = self->readonly != 0;
    const Py_ssize_t pins = take_current_pins(self);
    self->mat = rec;
    self->readonly = 0;
    self->cached_maxcol = -1;
    if (lender) {
        Py_INCREF(Py_None);
        self->owner = Py_None;  // the lender's reference goes with the old record
    }
    if (old) {
        retire(self, old, lender, lender == nullptr, old_readonly, pins);
    } else {
        Py_XDECREF(lender);
    }
}

template <class T>
CSRMatrix<T> *Csr<T>::pin(Self *self) {
    if (!self->mat) return &EmptyRecord<T>::rec;
    RecordKeep *keep = keep_of(self);
    if (!keep) return nullptr;
    if (keep->current_pins == 0 && keep->retired.capacity() == keep->retired.size()) {
        try {
            keep->retired.reserve(keep->retired.size() + 1);
        } catch (...) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    ++keep->current_pins;
    return self->mat;
}

template <class T>
void Csr<T>::unpin(Self *self, const CSRMatrix<T> *rec) {
    RecordKeep *keep = self->keep;
    if (!keep || rec == &EmptyRecord<T>::rec) return;
    if (rec == self->mat) {
        if (keep->current_pins > 0) --keep->current_pins;
        return;
    }
    for (size_t i = 0; i < keep->retired.size(); ++i) {
        if (keep->retired[i].record == rec) {
            if (--keep->retired[i].pins == 0) drop_retired<T>(keep, i);
            return;
        }
    }
}

template <class T>
void Csr<T>::unpin_containing(Self *self, const coordinate_t *ids) {
    RecordKeep *keep = self->keep;
    if (!keep || !ids) return;
    if (self->mat && holds_ids(self->mat, ids)) {
        if (keep->current_pins > 0) --keep->current_pins;
        return;
    }
    for (size_t i = 0; i < keep->retired.size(); ++i) {
        if (holds_ids(static_cast<const CSRMatrix<T> *>(keep->retired[i].record), ids)) {
            if (--keep->retired[i].pins == 0) drop_retired<T>(keep, i);
            return;
        }
    }
}

template <class T>
bool Csr<T>::check_writable(Self *self) {
    if (!self->readonly) return true;
    PyErr_SetString(PyExc_ValueError, "the matrix's arrays are read-only");
    return false;
}

// A row view may point into a record the matrix has since replaced: the
// record's own flag decides, not the one of the record shown now.
template <class T>
bool Csr<T>::check_writable_at(Self *self, const coordinate_t *ids) {
    if (RecordKeep *keep = self->keep) {
        if (!(self->mat && holds_ids(self->mat, ids)))
            for (const RecordKeep::Held &h : keep->retired)
                if (holds_ids(static_cast<const CSRMatrix<T> *>(h.record), ids)) {
                    if (!h.readonly) return true;
                    PyErr_SetString(PyExc_ValueError, "the matrix's arrays are read-only");
                    return false;
                }
    }
    return check_writable(self);
}

template <class T>
PyObject *Csr<T>::wrap_record(CSRMatrix<T> *rec) {
    CSRMatrixObject<T> *m = new_csr_matrix<T>();
    if (!m) {
        delete_csr(rec);
        return nullptr;
    }
    m->vtab->set_matrix(m, rec);
    return reinterpret_cast<PyObject *>(m);
}

// Native callers get the method's traceback entry on failure, as Python
// callers get it from the method wrapper.
template <class T>
PyObject *Csr<T>::fromVectors_native(Self *self, PyObject *vecs, int skip_dispatch) {
    PyObject *result;
    if (!skip_dispatch &&
        pyb::override_object<&Csr<T>::fromVectors>(self, pyb::TypeOf<Self>::type, result, vecs))
        return result;
    result = build_from_vectors(self, vecs);
    if (!result) pyb::add_traceback(pyb::qualname<&Csr<T>::fromVectors>());
    return result;
}

// One row per vector: the vectors' ids and values copied in their order.
template <class T>
PyObject *Csr<T>::build_from_vectors(Self *self, PyObject *vecs) {
    // Both passes must see the same rows: a one-shot iterable is taken once.
    pyb::Ref rows;
    if (PyList_Check(vecs) || PyTuple_Check(vecs)) {
        rows = pyb::Ref::borrow(vecs);
    } else {
        pyb::Ref it(PyObject_GetIter(vecs));
        if (!it) return nullptr;
        rows = pyb::Ref(PySequence_List(it.get()));
        if (!rows) return nullptr;
    }
    const Py_ssize_t n_rows = PySequence_Fast_GET_SIZE(rows.get());
    PyObject **items = PySequence_Fast_ITEMS(rows.get());
    PyTypeObject *vec_type = pyb::TypeOf<SparseVectorObject<T>>::type;
    // Summed in 64 bits: a record holds at most 2^31 - 1 entries and rows.
    int64_t nnz = 0;
    for (Py_ssize_t i = 0; i < n_rows; ++i) {
        if (!pyb::cast_test(items[i], vec_type, false)) return nullptr;
        nnz += reinterpret_cast<SparseVectorObject<T> *>(items[i])->my_len;
    }
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (nnz > kMax || n_rows >= kMax) {
        PyErr_Format(PyExc_OverflowError, "a CSR matrix holds at most %lld entries and %lld rows", (long long)kMax,
                     (long long)(kMax - 1));
        return nullptr;
    }
    CSRMatrix<T> *rec;
    try {
        rec = new_csr<T>(int(n_rows), int(nnz));
    } catch (...) {
        pyb::translate_exception();
        return nullptr;
    }
    int t = 0;
    for (Py_ssize_t i = 0; i < n_rows; ++i) {
        auto *v = reinterpret_cast<SparseVectorObject<T> *>(items[i]);
        rec->offsets[i] = t;
        if (v->my_len) {
            std::memcpy(rec->columns + t, v->idx_ptr, sizeof(coordinate_t) * v->my_len);
            std::memcpy(rec->values + t, v->vals_ptr, sizeof(T) * v->my_len);
        }
        t += int(v->my_len);
    }
    rec->offsets[n_rows] = t;
    self->vtab->set_matrix(self, rec);
    Py_INCREF(self);
    return reinterpret_cast<PyObject *>(self);
}

template <class T>
PyObject *Csr<T>::fromVectors(Self *self, PyObject *vecs) {
    return build_from_vectors(self, vecs);
}

template <class T>
PyObject *Csr<T>::print_csr(Self *self) {
    ::print_csr<T>(&record_of(self));
    Py_RETURN_NONE;
}

template <class T>
PyObject *Csr<T>::get_size(Self *self) {
    return PyLong_FromLong(record_of(self).nnz());
}

template <class T>
PyObject *Csr<T>::item_iter(Self *self) {
    if (record_of(self).num_rows == 0) {
        Py_INCREF(consts.empty_tuple);
        return consts.empty_tuple;
    }
    return new_item_iter<T>(self);
}

namespace {

template <class T>
struct MatrixType {
    using S = Self<T>;
    static inline PyTypeObject type;
    static inline PyNumberMethods number;
    static inline PySequenceMethods sequence;
    static inline PyMappingMethods mapping;
    static inline CSRMatrixTable<T> table;

    // The matrix constructor: CSRMatrixD(vecs=None).
    static PyObject *tp_new(PyTypeObject *t, PyObject *args, PyObject *kwds) {
        static PyObject *names[] = {pyb::intern("vecs")};
        pyb::Ref o(t->tp_alloc(t, 0));
        if (!o) return fail();
        S *self = reinterpret_cast<S *>(o.get());
        self->vtab = &table;
        Py_INCREF(Py_None);
        self->owner = Py_None;
        PyObject *vecs = nullptr;
        if (!pyb::parse_tuple("__new__", names, 1, 0, args, kwds, &vecs)) return fail();
        self->mat = nullptr;
        self->cached_maxcol = -1;
        if (vecs && vecs != Py_None) {
            PyObject *r = self->vtab->fromVectors(self, vecs, 0);
            if (!r) return fail();
            Py_DECREF(r);
        }
        return o.release();
    }
    static PyObject *fail() { return slot_failed(MatrixNames<T>::cls, "__new__"); }

    static int traverse(PyObject *o, visitproc visit, void *arg) {
        S *self = reinterpret_cast<S *>(o);
        Py_VISIT(self->owner);
        if (self->keep)
            for (auto &h : self->keep->retired) Py_VISIT(h.lender);
        return 0;
    }

    // Clearing never turns borrowed arrays into owned ones: a record with
    // borrowed arrays is replaced by none, as set_matrix replaces any, and so
    // given up (its arrays marked borrowed) together with its lender, which
    // stays while views and iterators pin the record: the lender holds the
    // memory the record points into (a buffer export and the offsets read from
    // it), which a view's release still reads to find its record, and the
    // collector may clear the matrix before its views. A lender is a buffer
    // lease, which the collector does not track, so no cycle it could find runs
    // through one: keeping lenders breaks none.
    static int clear(PyObject *o) {
        S *self = reinterpret_cast<S *>(o);
        if (self->mat && self->owner != Py_None) Csr<T>::set_matrix(self, nullptr);
        return 0;
    }

    // Nothing points into the records any more: views and iterators hold
    // the matrix alive while they pin them.
    static void dealloc(PyObject *o) {
        S *self = reinterpret_cast<S *>(o);
        PyObject_GC_UnTrack(o);
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        if (self->mat) release_record(self->mat, self->owner == Py_None || self->owner == nullptr);
        self->mat = nullptr;
        if (RecordKeep *keep = self->keep) {
            self->keep = nullptr;
            for (auto &h : keep->retired) release_held<T>(h);
            delete keep;
        }
        Py_CLEAR(self->owner);
        PyErr_Restore(et, ev, tb);
        Py_TYPE(o)->tp_free(o);
    }

    static Py_ssize_t length(PyObject *o) { return record_of(reinterpret_cast<S *>(o)).num_rows; }

    static TypeEntry setup() {
        using C = Csr<T>;
        table = CSRMatrixTable<T>{};
        table.set_matrix = &C::set_matrix;
        table.get_count = &C::get_count_native;
        table.get_maxcol = &C::get_maxcol_native;
        table.transform_mi = &C::template transform_native<PositivePMI>;
        table.transform_mi_discount = &C::template transform_native<DiscountedPMI>;
        table.transform_ll = &C::template transform_native<LogLikelihood>;
        table.transform_l1 = &C::template transform_native<RowShare>;
        table.apply_threshold = &C::template apply_native<Indicator>;
        table.apply_scaling = &C::template apply_native<CappedScale>;
        table.fromVectors = &C::fromVectors_native;

        pyb::MethodList m(MatrixNames<T>::cls);
        m.template pos<&C::fromVectors>("fromVectors", {"vecs"});
        m.template noargs<&C::print_csr>("print_csr");
        m.template noargs<&C::get_size>("get_size");
        m.template noargs<&C::item_iter>("item_iter");
        m.template noargs<&C::to_scipy>("to_scipy");
        m.template noargs<&C::get_maxcol>("get_maxcol");
        m.template noargs<&C::template transform<PositivePMI>>("transform_mi");
        m.template noargs<&C::template transform<DiscountedPMI>>("transform_mi_discount");
        m.template noargs<&C::template transform<LogLikelihood>>("transform_ll");
        m.template noargs<&C::template transform<RowShare>>("transform_l1");
        m.template pos<&C::thresholds_norm>("thresholds_norm", {"q"});
        m.template pos<&C::thresholds_quantile>("thresholds_quantile", {"q"});
        m.template pos<&C::thresholds_nonzero>("thresholds_nonzero", {"q"});
        m.template pos<&C::get_quantiles>("get_quantiles", {"qs"});
        m.template pos<&C::template apply<Indicator>>("apply_threshold", {"thr"});
        m.template pos<&C::template apply<CappedScale>>("apply_scaling", {"thr"});
        m.template pos<&C::scale_columns>("scale_columns", {"factors"});
        m.template pos<&C::scale_rows>("scale_rows", {"factors"});
        m.template noargs<&C::left_marginals>("left_marginals");
        m.template noargs<&C::right_marginals>("right_marginals");
        m.template noargs<&C::right_squared_marginals>("right_squared_marginals");
        m.template kw<&C::get_count>("get_count", {"k", "k2"});
        m.template pos<&C::write_binary>("write_binary", {"f"}, "writes the matrix in binary format");
        m.template noargs<&C::transpose>("transpose");
        m.template noargs<&C::reduce>("__reduce__");
        m.template pos<&C::setstate>("__setstate__", {"tmp"});

        pyb::init_type(type, MatrixNames<T>::cls, sizeof(S),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
        pyb::set_type_doc(type, {"vecs=None"});
        sequence = PySequenceMethods{};
        sequence.sq_length = &length;
        sequence.sq_item = &C::sq_item;
        mapping = PyMappingMethods{};
        mapping.mp_length = &length;
        mapping.mp_subscript = &C::mp_subscript;
        number = PyNumberMethods{};
        number.nb_add = &C::nb_add;
        number.nb_lshift = &C::nb_lshift;
        number.nb_inplace_lshift = &C::nb_inplace_lshift;
        type.tp_as_number = &number;
        type.tp_as_sequence = &sequence;
        type.tp_as_mapping = &mapping;
        type.tp_new = &tp_new;
        type.tp_dealloc = &dealloc;
        type.tp_traverse = &traverse;
        type.tp_clear = &clear;
        type.tp_methods = m.table();
        pyb::TypeOf<S>::type = &type;
        return TypeEntry{&type, &table};
    }
};

}  // namespace

template <class T>
TypeEntry csr_matrix_type() {
    return MatrixType<T>::setup();
}

template <class T>
CSRMatrixObject<T> *new_csr_matrix() {
    PyObject *o = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&MatrixType<T>::type));
    return reinterpret_cast<CSRMatrixObject<T> *>(o);
}

#define PALLUM_MATRIX_MEMBER(T)                              \
    template TypeEntry csr_matrix_type<T>();                 \
    template CSRMatrixObject<T> *new_csr_matrix<T>();

PALLUM_MATRIX_MEMBER(int)
PALLUM_MATRIX_MEMBER(float)
PALLUM_MATRIX_MEMBER(double)

template struct Csr<int>;
template struct Csr<float>;
template struct Csr<double>;

}  // namespace nubrel
