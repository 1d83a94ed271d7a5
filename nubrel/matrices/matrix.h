// CSR matrices CSRMatrixI, CSRMatrixF, CSRMatrixD and their item iterators:
// what the family's sources share.  The object layout lives in
// nubrel_types.h; here are the per-member names, the record access rules and
// the operations, one template over the value type, defined in the area
// files (object.cc, rows.cc, lookups.cc, transforms.cc, thresholds.cc,
// arith.cc, item_iter.cc, binary_file.cc).
#ifndef PALLUM_NUBREL_MATRICES_MATRIX_H
#define PALLUM_NUBREL_MATRICES_MATRIX_H

#include "../families.h"

#include <string>
#include <vector>

namespace nubrel {

// Pins on a matrix's records.  A record is pinned by every row view made
// from it, every item iterator walking it and every native operation that
// holds it across a call into Python.  A record that set_matrix replaces is
// released at once when nothing pins it; otherwise it waits here, together
// with the reference that keeps its borrowed arrays alive, until its last
// pin goes.  So memory stays bounded however often a matrix is refilled,
// and nothing is released while something may still point into it.
struct RecordKeep {
    struct Held {
        void *record;      // CSRMatrix<T> of the matrix's own value type
        PyObject *lender;  // strong reference keeping borrowed arrays alive, or null
        bool owns_arrays;  // false: the arrays are borrowed and never released here
        bool readonly;     // the arrays must never be written (the matrix's flag when it showed them)
        Py_ssize_t pins;   // > 0 while held here
    };
    Py_ssize_t current_pins = 0;  // pins on the record the matrix shows
    // Replaced records that are still pinned.  While current_pins > 0 its
    // capacity exceeds its size, so retiring a pinned record never allocates.
    std::vector<Held> retired;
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
    CSRMatrix<T> *c_mat; // the matrix's record at __init__, pinned while mat holds it
    uint32_t row;        // current row
    int pos;             // next entry to yield in columns/values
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
    // Installs rec (taken over) as the matrix's record with owner None and
    // the arrays writable; the record it replaces goes through retire() with
    // the old owner as its lender.  A producer that lends arrays sets owner
    // (the object whose memory they lie in) and readonly after installing.
    // Never fails; may run Python code (releasing a replaced record's
    // lender), but only once the matrix shows rec.
    static void set_matrix(Self *self, CSRMatrix<T> *rec);
    // The retire step: a record the matrix no longer shows, with the pins it
    // had and the reference keeping its arrays alive (null: none), is
    // released now when unpinned (its arrays too when owns_arrays), else
    // kept until its last pin goes.  May run Python code (the lender).
    static void retire(Self *self, CSRMatrix<T> *rec, PyObject *lender, bool owns_arrays, bool readonly,
                       Py_ssize_t pins);
    // Pins the record the matrix shows and returns it; null with MemoryError
    // set when the bookkeeping can't be had.  The shared empty record is
    // never released and needs no pin.
    static CSRMatrix<T> *pin(Self *self);
    // Gives back one pin of rec (current or retired); a retired record whose
    // last pin goes is released.  May run Python code (the lender).
    static void unpin(Self *self, const CSRMatrix<T> *rec);
    // The same for the record whose columns contain `ids` (a row view's
    // idx_ptr); nothing when no pinned record holds them.
    static void unpin_containing(Self *self, const coordinate_t *ids);
    static PyObject *fromVectors_native(Self *self, PyObject *vecs, int skip_dispatch);
    static PyObject *fromVectors(Self *self, PyObject *vecs);
    static PyObject *build_from_vectors(Self *self, PyObject *vecs);
    static PyObject *print_csr(Self *self);
    static PyObject *get_size(Self *self);
    static PyObject *item_iter(Self *self);
    // Refuses (ValueError) when the arrays must not be written.
    static bool check_writable(Self *self);
    static bool check_writable_at(Self *self, const coordinate_t *ids);  // the record holding ids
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
    template <class Rule>
    static PyObject *transform_body(Self *self);

    // binary_file.cc: the binary CSR file's writer and pickling.
    static PyObject *write_binary(Self *self, PyObject *f);
    static PyObject *reduce(Self *self);
    static PyObject *setstate(Self *self, pyb::Arg<CountVecObject<2, T>> tmp);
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

// A pin on a matrix's current record for the length of a native operation
// that calls into Python while it reads the record.  The matrix must outlive
// the pin (a method's self does).
template <class T>
class RecordPin {
public:
    explicit RecordPin(CSRMatrixObject<T> *m) : m_(m), rec_(Csr<T>::pin(m)) {}
    RecordPin(const RecordPin &) = delete;
    RecordPin &operator=(const RecordPin &) = delete;
    ~RecordPin() {
        if (rec_) Csr<T>::unpin(m_, rec_);
    }
    explicit operator bool() const { return rec_ != nullptr; }  // false: MemoryError set
    const CSRMatrix<T> &operator*() const { return *rec_; }

private:
    CSRMatrixObject<T> *m_;
    CSRMatrix<T> *rec_;
};

}  // namespace nubrel

#endif
