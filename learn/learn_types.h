// Instance layouts and native method tables of the pallum.learn types.
//
// Every instance holds its type's table pointer as its first field
// (instances of Python subclasses point to the table of the learner they
// derive from); the capsule in each type's dict holds that table.  Field
// order follows the learners' state as documented; nothing outside the
// module reads these layouts.
//
// Dense state is held through typed views (Dense<T>): the exporting object
// (kept alive, its buffer export held for the view's life), the address of
// element 0, the length and the stride in bytes.  A view that was never
// set has no object; every element access tests that first ("Memoryview is
// not initialized"), then the index.
#ifndef PALLUM_LEARN_TYPES_H
#define PALLUM_LEARN_TYPES_H

#include "../bind/pyb.h"
#include "../nubrel/nubrel_types.h"

namespace learn {

// The feature vectors: SparseVectorD of pallum.nubrel, read through its
// fields and called through slots 1 (dotSelf) and 2 (_dotFull) of the
// table it points to.
using Vec = nubrel::SparseVectorObject<double>;

// A writable one-dimensional view of T elements, any stride.
template <class T>
using Dense = pyb::Buf<T, pyb::kWritable>;

// ---------------------------------------------------------------------------
// AdaGrad

struct AdaGradObject;

struct AdaGradTable {
    double (*score)(AdaGradObject *, Vec *, int skip_dispatch, bool use_avg);  // 0
    PyObject *(*lazyUpdate)(AdaGradObject *, Vec *);                           // 1
};

struct AdaGradObject {
    PyObject_HEAD
    const AdaGradTable *vtab;
    int32_t n_dimensions;
    PyObject *fc;                  // the caller's object, None at creation
    double eta;                    // 0.1
    double l1;                     // l1 / n_examples
    double l2;                     // l2 / n_examples
    Dense<double> weights;
    Dense<double> avgWeights;      // sum of each weight over the steps caught up
    Dense<double> gradSqSum;       // sum of the squared gradient components
    Dense<double> lastUpdated;     // step (as a double) each feature is caught up to
    int64_t timestep;              // completed updates
    bool lazy_updates;             // a current-weights score catches up first
};

// ---------------------------------------------------------------------------
// SgdMomentum

struct SgdMomentumObject;

// hiddenUpdates (SgdMomentum and AvgMira) catches up the features of vec,
// or, when vec is None or null (no vector), the features start .. end - 1.
struct SgdMomentumTable {
    PyObject *(*score)(SgdMomentumObject *, Vec *, int skip_dispatch, PyObject *is_testing);  // 0
    PyObject *(*hiddenUpdates)(SgdMomentumObject *, Vec *, int32_t start, int32_t end);      // 1
};

struct SgdMomentumObject {
    PyObject_HEAD
    const SgdMomentumTable *vtab;
    int32_t n_dimensions;
    double eta;
    double l2;                     // l2 / n_examples
    int32_t n_examples;
    Dense<double> weights;         // real weight = stored weight * weightScale
    Dense<double> velocity;        // in units of the real weights
    double momentum;
    double weightScale;
    Dense<int64_t> lastUpdated;    // timestep when momentum was last applied
    int64_t timestep;
};

// ---------------------------------------------------------------------------
// AvgPer

struct AvgPerObject;

struct AvgPerTable {
    double (*score)(AvgPerObject *, Vec *, int skip_dispatch, bool use_avg);  // 0
};

struct AvgPerObject {
    PyObject_HEAD
    const AvgPerTable *vtab;
    int32_t n_dimensions;
    PyObject *fc;
    Dense<double> weights;
    Dense<double> avgWeights;      // sum of each weight over steps 0 .. lastUpdated-1
    Dense<double> lastUpdated;
    int64_t timestep;
};

// ---------------------------------------------------------------------------
// AvgMira

struct AvgMiraObject;

// hiddenUpdates: vec None or null as for SgdMomentum.
struct AvgMiraTable {
    double (*score)(AvgMiraObject *, Vec *, int skip_dispatch, bool use_avg);      // 0
    PyObject *(*hiddenUpdates)(AvgMiraObject *, Vec *, int32_t start, int32_t end);  // 1
};

struct AvgMiraObject {
    PyObject_HEAD
    const AvgMiraTable *vtab;
    int32_t n_dimensions;
    PyObject *fc;
    double C;                      // kept, never read
    Dense<double> weights;
    Dense<double> avgWeights;
    Dense<double> lastUpdated;
    int64_t timestep;
};

// ---------------------------------------------------------------------------
// FileModel

struct FileModelObject;

struct FileModelTable {
    double (*score)(FileModelObject *, Vec *, int skip_dispatch, bool use_avg);  // 0
};

struct FileModelObject {
    PyObject_HEAD
    const FileModelTable *vtab;
    int32_t n_dimensions;
    PyObject *fc;
    Dense<double> weights;         // the loaded array itself
};

}  // namespace learn

#endif
