// CSR matrices CSRMatrixI, CSRMatrixF, CSRMatrixD and their item iterators:
// what the family's sources share.  The object layout lives in
// nubrel_types.h; here are the per-member names, the record access rules and
// the operations, one template over the value type, defined in the area
// files (object.cc, rows.cc, lookups.cc, transforms.cc, thresholds.cc,
// arith.cc, item_iter.cc).
#ifndef PALLUM_NUBREL_MATRICES_MATRIX_H
#define PALLUM_NUBREL_MATRICES_MATRIX_H

#include "../families.h"

#include <string>
#include <vector>

namespace nubrel {

// Records that a matrix no longer shows but must keep until it is destroyed:
// row views and item iterators made earlier may still point into them.
struct RetiredRecords {
    struct Entry {
        void *record;     // CSRMatrix<T> of the matrix's own value type
        PyObject *owner;  // strong reference keeping borrowed arrays alive, or null
        bool owns_arrays; // false: the arrays are borrowed and never released here
    };
    std::vector<Entry> entries;
};

template <class T>
struct MatrixNames;
template <>
struct MatrixNames<int> {
    static constexpr const char *cls = "pallum.nubrel.CSRMatrixI";
    static constexpr const char *iter = "pallum.nubrel.CSRMatrixI_item_iter";
    static constexpr const char *dtype = "int32";
};
template <>
struct MatrixNames<float> {
    static constexpr const char *cls = "pallum.nubrel.CSRMatrixF";
    static constexpr const char *iter = "pallum.nubrel.CSRMatrixF_item_iter";
    static constexpr const char *dtype = "float32";
};
template <>
struct MatrixNames<double> {
    static constexpr const char *cls = "pallum.nubrel.CSRMatrixD";
    static constexpr const char *iter = "pallum.nubrel.CSRMatrixD_item_iter";
    static constexpr const char *dtype = "float64";
};

// The record that a matrix without one behaves as: 0 rows, offsets {0}.
// Shared, never released, never written (it has no entries to write).
template <class T>
struct EmptyRecord {
    static inline int offsets[1] = {0};
    static inline CSRMatrix<T> rec = {0, offsets, nullptr, nullptr};
};

// Adds the traceback entry "<cls>.<slot>" of a type slot (which the binding
// layer does not wrap) to the pending exception; returns null to hand on.
inline PyObject *slot_failed(const char *cls, const char *slot) {
    const std::string q = std::string(cls) + "." + slot;
    pyb::add_traceback(q.c_str());
    return nullptr;
}

// The record every operation works on.  Re-read it after anything that can
// run Python code: an override or a callback may install another record.
template <class T>
inline CSRMatrix<T> &record_of(CSRMatrixObject<T> *m) {
    return m->mat ? *m->mat : EmptyRecord<T>::rec;
}

// Item iterator instance: the matrix it walks and where it stands.
template <class T>
struct CSRItemIterObject {
    PyObject_HEAD
    PyObject *mat;       // the matrix walked (strong), None until __init__
    CSRMatrix<T> *c_mat; // the matrix's record at __init__; kept alive by the matrix
    uint32_t row;        // current row
    int pos;             // next entry to yield in columns/values
};

// numpy.<func>(n, numpy.<dtype>) through the module's numpy (zeros, empty),
// required to be an ndarray and opened as a writable one-dimensional buffer
// of E.  False with an exception set.
template <class E, unsigned Flags>
bool numpy_array(const char *func, Py_ssize_t n, const char *dtype, pyb::Ref &arr, pyb::Buf<E, Flags> &buf) {
    pyb::Ref np(lookup_global("numpy"));
    if (!np) return false;
    pyb::Ref make(PyObject_GetAttrString(np.get(), func));
    if (!make) return false;
    pyb::Ref dt(PyObject_GetAttrString(np.get(), dtype));
    if (!dt) return false;
    pyb::Ref len(PyLong_FromSsize_t(n));
    if (!len) return false;
    PyObject *argv[2] = {len.get(), dt.get()};
    arr = pyb::Ref(PyObject_Vectorcall(make.get(), argv, 2, nullptr));
    if (!arr || !pyb::cast_test(arr.get(), pyb::ndarray_type, false)) return false;
    return buf.acquire(arr.get());
}

// The result of the association transforms and of the threshold
// applications: a new CSRMatrixD made of entries given row by row and,
// within a row, in ascending column order (so sorted and unique).  The
// entries go into an exact VecD2 through its native append, and its to_csr
// makes the matrix.
class ResultBuilder {
public:
    // Makes the accumulator (a type call: it can run Python code) and gives
    // it room for the entries that `source` can yield, reading its record
    // only afterwards.  False with an exception set.
    template <class T>
    bool start(CSRMatrixObject<T> *source) {
        if (!make()) return false;
        const CSRMatrix<T> &m = record_of(source);
        return reserve(m.num_rows, m.nnz());
    }
    // Runs no Python code but the unraisable notice of an append that finds
    // no memory (the entry is then missing from the result).
    void add(uint32_t row, coordinate_t col, double value) { c_add_(acc_, row, col, value); }
    // The matrix (new reference), or null with an exception set.
    PyObject *finish();

private:
    bool make();
    bool reserve(uint32_t num_rows, int nnz);

    pyb::Ref ref_;
    CountVecObject<2, double> *acc_ = nullptr;
    void (*c_add_)(CountVecObject<2, double> *, coordinate_t, coordinate_t, double) = nullptr;
};

// The association transforms' rules (transforms.cc).
struct PositivePMI;
struct DiscountedPMI;
struct LogLikelihood;
struct RowShare;

// What apply_threshold (Indicator) and apply_scaling (CappedScale) make of
// an entry and its column's threshold (thresholds.cc).
struct Indicator;
struct CappedScale;

// The operations of one member.  Python-visible methods take the converted
// arguments; the *_native functions fill the native method table.
template <class T>
struct Csr {
    using Self = CSRMatrixObject<T>;

    // object.cc
    static void set_matrix(Self *self, CSRMatrix<T> *rec);
    static PyObject *fromVectors_native(Self *self, PyObject *vecs, int skip_dispatch);
    static PyObject *fromVectors(Self *self, PyObject *vecs);
    static PyObject *build_from_vectors(Self *self, PyObject *vecs);
    static PyObject *print_csr(Self *self);
    static PyObject *get_size(Self *self);
    static PyObject *item_iter(Self *self);
    // Refuses (ValueError) when the arrays must not be written.
    static bool check_writable(Self *self);
    // A new matrix of the member's own class holding rec (taken over, also
    // on failure).
    static PyObject *wrap_record(CSRMatrix<T> *rec);

    // rows.cc: m[k] and the sequence item slot.
    static PyObject *row_view(Self *self, Py_ssize_t k);
    static PyObject *mp_subscript(PyObject *self, PyObject *key);
    static PyObject *sq_item(PyObject *self, Py_ssize_t i);

    // lookups.cc
    static T get_count_native(Self *self, coordinate_t k, coordinate_t k2, int skip_dispatch);
    static T get_count(Self *self, coordinate_t k, coordinate_t k2);
    static int get_maxcol_native(Self *self, int skip_dispatch);
    static int32_t get_maxcol(Self *self);
    static PyObject *left_marginals(Self *self);
    static PyObject *right_marginals(Self *self);
    static PyObject *right_squared_marginals(Self *self);
    static PyObject *scale_columns(Self *self, pyb::CastNdArray factors);
    static PyObject *scale_rows(Self *self, PyObject *factors);
    static PyObject *to_scipy(Self *self);

    // transforms.cc: transform_mi (PositivePMI), transform_mi_discount
    // (DiscountedPMI), transform_ll (LogLikelihood), transform_l1 (RowShare).
    template <class Rule>
    static PyObject *transform_native(Self *self, int skip_dispatch);
    template <class Rule>
    static PyObject *transform(Self *self);

    // thresholds.cc.  Every array these read or make is named by numpy's
    // typedef in a dtype mismatch.
    static PyObject *thresholds_norm(Self *self, PyObject *q);
    static PyObject *thresholds_quantile(Self *self, PyObject *q);
    static PyObject *thresholds_nonzero(Self *self, PyObject *q);
    static PyObject *get_quantiles(Self *self, PyObject *qs);
    template <class Rule>
    static PyObject *apply(Self *self, pyb::NdBuf<T, pyb::kNumpyName> thr);
    template <class Rule>
    static PyObject *apply_native(Self *self, PyObject *thr, int skip_dispatch);
    template <class Rule>
    static PyObject *apply_body(Self *self, const pyb::Buf<T, pyb::kNumpyName> &thr);

    // arith.cc
    static PyObject *transpose(Self *self);
    static PyObject *nb_add(PyObject *a, PyObject *b);
    static PyObject *nb_lshift(PyObject *m, PyObject *k);
    static PyObject *nb_inplace_lshift(PyObject *m, PyObject *k);
};

// item_iter.cc: a new iterator over m (the iterator type called with m).
template <class T>
PyObject *new_item_iter(CSRMatrixObject<T> *m);

}  // namespace nubrel

#endif
