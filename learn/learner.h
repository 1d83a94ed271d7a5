// What the learners of pallum.learn share: the module state they read, the
// class traits (names, tags, tables, type objects), element access to the
// dense views, the feature-vector contract with its dense dot product, the
// walk over (value, vector) pairs, numpy helpers, and the Python-visible
// operations that several classes have in common (score, set_weights,
// save_binary, __reduce__, the attributes) with the type set-up.
//
// Files:
//   module.cc        start-up, module state, the binding to pallum.nubrel
//   learner.cc       the non-template helpers declared here
//   pickling.cc      make_classifier
//   file_model.cc    FileModel
//   adagrad.cc, sgd_momentum.cc, avg_per.cc, avg_mira.cc: the learners
#ifndef PALLUM_LEARN_LEARNER_H
#define PALLUM_LEARN_LEARNER_H

#include "learn_types.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace learn {

// ---------------------------------------------------------------------------
// Module state (module.cc)

// The module's namespace and lookups in it: the module first, then the
// builtins; NameError "name '%U' is not defined".  New reference.
extern PyObject *module_dict;
PyObject *lookup_global(const char *name);

// Builtins looked up once at start-up; later changes to the interpreter's
// builtins do not reach them.
struct KeptBuiltins {
    PyObject *open;
    PyObject *print;
    PyObject *ValueError;
    PyObject *SimpleNamespace;  // types.SimpleNamespace: write_npy's writer
};
extern KeptBuiltins kept;

// ---------------------------------------------------------------------------
// Class traits: one specialisation per learner type.  `views` lists the
// dense arrays in the order the constructor creates them.

template <class L>
struct Class;

// The native method table and the type object of a class.
template <class Table>
struct ClassState {
    static inline Table table{};
    static inline PyTypeObject type;
};

template <>
struct Class<AdaGradObject> : ClassState<AdaGradTable> {
    static constexpr const char *name = "pallum.learn.AdaGrad";
    static constexpr const char *tag = "adagrad";
    static constexpr bool has_fc = true;  // and takes part in garbage collection
    // Whether the averaged weights it saves and pickles add each feature's
    // pending steps (averaged_sum).  AdaGrad's do not: it shrinks the missed
    // steps' weights all at once at the next touch, so the weights of those
    // steps are never formed and its sums divide as they stand.
    static constexpr bool exact_average = false;
    static constexpr auto views = std::make_tuple(&AdaGradObject::weights, &AdaGradObject::avgWeights,
                                                  &AdaGradObject::gradSqSum, &AdaGradObject::lastUpdated);
};

template <>
struct Class<SgdMomentumObject> : ClassState<SgdMomentumTable> {
    static constexpr const char *name = "pallum.learn.SgdMomentum";
    static constexpr bool has_fc = false;
    static constexpr auto views = std::make_tuple(&SgdMomentumObject::weights, &SgdMomentumObject::velocity,
                                                  &SgdMomentumObject::lastUpdated);
};

template <>
struct Class<AvgPerObject> : ClassState<AvgPerTable> {
    static constexpr const char *name = "pallum.learn.AvgPer";
    static constexpr const char *tag = "avgper";
    static constexpr bool has_fc = true;
    static constexpr bool exact_average = true;
    static constexpr auto views =
        std::make_tuple(&AvgPerObject::weights, &AvgPerObject::avgWeights, &AvgPerObject::lastUpdated);
};

template <>
struct Class<AvgMiraObject> : ClassState<AvgMiraTable> {
    static constexpr const char *name = "pallum.learn.AvgMira";
    static constexpr const char *tag = "mira";
    static constexpr bool has_fc = true;
    static constexpr bool exact_average = true;
    static constexpr auto views =
        std::make_tuple(&AvgMiraObject::weights, &AvgMiraObject::avgWeights, &AvgMiraObject::lastUpdated);
};

template <>
struct Class<FileModelObject> : ClassState<FileModelTable> {
    static constexpr const char *name = "pallum.learn.FileModel";
    static constexpr bool has_fc = true;
    static constexpr auto views = std::make_tuple(&FileModelObject::weights);
};

// "pallum.learn.<Class>.<method>", for the traceback entries of native-only
// methods (process lifetime).
template <class L>
const char *qual(const char *method) {
    return (new std::string(std::string(Class<L>::name) + "." + method))->c_str();
}

// Type set-up of each class (in its file), in the module's order.
pyb::TypeEntry adagrad_type();
pyb::TypeEntry sgd_momentum_type();
pyb::TypeEntry avg_per_type();
pyb::TypeEntry avg_mira_type();
pyb::TypeEntry file_model_type();

// The module function make_classifier (pickling.cc), made for the module.
PyObject *make_classifier_function(PyObject *module);

// ---------------------------------------------------------------------------
// Element access

// The view must be set: AttributeError "Memoryview is not initialized".
template <class T>
bool is_set(const Dense<T> &a) {
    if (a.object()) return true;
    PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
    return false;
}

// The view must be set and i inside it: IndexError "Out of bounds on buffer
// access (axis 0)".  Feature ids are unsigned 32-bit, so never negative.
template <class T>
bool within(const Dense<T> &a, uint64_t i) {
    return is_set(a) && a.in_bounds(Py_ssize_t(i));
}

// Calls f with each array's elements: plain pointers where every array is
// contiguous and aligned (loops the compiler can vectorise), else the views
// themselves, indexed through their strides at any alignment.  Callers
// bound their indices first.
template <class F, class... T>
PALLUM_ALWAYS_INLINE decltype(auto) with_elements(F &&f, const Dense<T> &...a) {
    if (((a.contiguous() && unaligned::is_aligned(a.data())) && ...)) return f(a.data()...);
    return f(a...);
}

// ZeroDivisionError "float division"; false.
inline bool float_division() {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    return false;
}

// ---------------------------------------------------------------------------
// Feature vectors

// Entry k of a vector.  A row view of a memory-mapped file may hold its
// arrays at any address, so they are read with unaligned-safe loads (a
// plain load on x86-64).  Read the fields again after anything that can
// run Python code: such code may refill the vector.
inline double val_at(const Vec *v, uint32_t k) {
    return nubrel::values_of(v)[k];
}
inline coordinate_t id_at(const Vec *v, uint32_t k) {
    return nubrel::ids_of(v)[k];
}

// The dense dot product of vec against d: element 0 of d is tested first
// (also for an empty vec), then every id of vec against d's length, and
// only then is the sum taken, in entry order from 0.0: by the vector's own
// _dotFull for a contiguous d, else here through d's stride (both read the
// vector's arrays and d at any alignment).
bool dense_dot(Vec *vec, const Dense<double> &d, double &out);

// Walks gradient once (a list or tuple by index, anything else through its
// iterator), unpacking each item into (val, vec): val converted to a double
// first, then vec tested against SparseVectorD ("Cannot convert ...");
// step(val, vec) returns false with an exception set to stop the walk.
// Python code may run between two steps: a step reads the learner's views
// and the vector's fields afresh.
template <class Step>
bool for_each_pair(PyObject *gradient, Step &&step) {
    auto one = [&](PyObject *item) {
        PyObject *parts[2];
        if (!pyb::unpack(item, 2, parts)) return false;
        pyb::Ref val_obj(parts[0]), vec_obj(parts[1]);
        double val;
        if (!pyb::to_double(val_obj.get(), val)) return false;
        if (!pyb::cast_test(vec_obj.get(), pyb::TypeOf<Vec>::type, false)) return false;
        return step(val, reinterpret_cast<Vec *>(vec_obj.get()));
    };
    if (PyList_CheckExact(gradient) || PyTuple_CheckExact(gradient)) {
        pyb::Ref hold = pyb::Ref::borrow(gradient);
        // A list is re-measured at every step: the steps may change it.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(gradient); ++i) {
            pyb::Ref item = pyb::Ref::borrow(PySequence_Fast_GET_ITEM(gradient, i));
            if (!one(item.get())) return false;
        }
        return true;
    }
    pyb::Ref it(PyObject_GetIter(gradient));
    if (!it) return false;
    while (pyb::Ref item{PyIter_Next(it.get())}) {
        if (!one(item.get())) return false;
    }
    return !PyErr_Occurred();
}

// Whether a native caller's vec stands for no vector: None, as the native
// hiddenUpdates slots take it, or null.
inline bool no_vector(const Vec *vec) {
    return !vec || reinterpret_cast<const PyObject *>(vec) == Py_None;
}

// ---------------------------------------------------------------------------
// numpy and arrays

// numpy.zeros(n, code) (numpy.zeros(n) without a code), numpy looked up
// through the module attribute at each call.  New reference.
PyObject *numpy_zeros(PyObject *n, const char *code);

// The field's view becomes a new zero array of n elements of the type code,
// releasing what it held; on failure the field keeps its array.
template <class T>
bool set_zeros(Dense<T> &field, PyObject *n, const char *code) {
    pyb::Ref a(numpy_zeros(n, code));
    Dense<T> v;
    if (!a || !v.acquire(a.get())) return false;
    field = std::move(v);
    return true;
}

// The constructor's arrays: each of the class's views, in order, becomes a
// new zero array of n elements of its element type (codes "d" and "l");
// arrays made before a failure stay in place.
template <class L>
bool zero_arrays(L *self, PyObject *n) {
    return std::apply(
        [self, n](auto... field) {
            auto make = [self, n](auto f) {
                using T = typename std::remove_reference_t<decltype(self->*f)>::value_type;
                static_assert(std::is_same_v<T, double> || std::is_same_v<T, int64_t>, "float64 or int64 arrays");
                const char code[2] = {std::is_same_v<T, double> ? 'd' : 'l', 0};
                return set_zeros(self->*f, n, code);
            };
            return (make(field) && ...);
        },
        Class<L>::views);
}

// A new view object over the array's memory (a memoryview: buffer
// protocol, writes reach the learner); AttributeError when not set.  The
// array is held across the export: making the view allocates, and Python
// code run by a collection there (set_weights, __init__ again) may drop the
// learner's reference to it.
template <class T>
PyObject *live_view(const Dense<T> &a) {
    if (!is_set(a)) return nullptr;
    pyb::Ref array = pyb::Ref::borrow(a.object());
    return PyMemoryView_FromObject(array.get());
}

// numpy.zeros(end - start) filled with the slice start:end of the view (the
// argument objects, Python slice semantics); numpy's error when the lengths
// differ.  A new array, not a view.
PyObject *dense_slice(const Dense<double> &a, PyObject *start, PyObject *end);

// Where get_dense(start, end) with testing puts its values: `array` is
// numpy.zeros(end - start), `out` its elements, and first .. first + count
// - 1 the features of the slice start:end, resolved against the length of
// sized_by once the bounds' __index__ has run.  count is out.size() or 1,
// which numpy broadcasts; for any other count numpy's own error is raised
// (it is made by assigning the slice through numpy).
struct SliceTarget {
    pyb::Ref array;
    Dense<double> out;
    Py_ssize_t first = 0;
    Py_ssize_t count = 0;
};
bool slice_target(const Dense<double> &sized_by, PyObject *start, PyObject *end, SliceTarget &t);

// What numpy.zeros(end - start) assigned the slice start:end of a learner's
// values gives: fill(first, count, dst) computes the values of the count
// features of the slice into dst[0 .. count - 1] (also for a count of 0;
// dst a pointer or an array view), or returns false with an exception set.
// Only those features are read, and nothing between the bounds' __index__
// and fill runs Python code.
template <class Fill>
PyObject *values_slice(const Dense<double> &sized_by, PyObject *start, PyObject *end, Fill &&fill) {
    SliceTarget t;
    if (!slice_target(sized_by, start, end, t)) return nullptr;
    const Py_ssize_t n = t.out.size();
    if (t.count == n) {
        if (!with_elements([&](const auto &dst) { return fill(t.first, t.count, dst); }, t.out)) return nullptr;
    } else {
        // One feature, which numpy broadcasts over the result.
        double one = 0.0;
        if (!fill(t.first, t.count, &one)) return nullptr;
        for (Py_ssize_t j = 0; j < n; ++j) t.out[j] = one;
    }
    return t.array.release();
}

// AdaGrad's averaged weights (numpy.asarray looked up before avgWeights is
// tested): numpy.asarray over avgWeights divided by timestep,
// a new float64 array.  At timestep 0 (a new learner, or one rebuilt by
// make_classifier or set_weights) avgWeights is taken undivided: after
// set_weights it equals the weights, and a division by 0 would turn every
// weight into an infinity or NaN.
PyObject *averaged_weights(PyObject *numpy, const Dense<double> &avg, int64_t timestep);

// Writes arr to the file named fname as an NPY file: the kept builtin open
// with "wb", numpy.save, and the file closed also when the writing fails.
bool write_npy(PyObject *fname, PyObject *arr);

// ---------------------------------------------------------------------------
// Operations shared by the learners

// One averaged step over vec's entries (AvgPer, AvgMira): each feature's
// pending sum d * w is added to avgWeights, its step record set to the
// current step, and x * scale added to its weight.  Every id is tested
// against the three arrays before anything is written, so a failing entry
// changes nothing (those before it keep their changes).
template <class L>
bool averaged_step(L *self, Vec *vec, double scale) {
    const double t = double(self->timestep);
    for (uint32_t k = 0, n = vec->my_len; k < n; ++k) {
        const coordinate_t i = id_at(vec, k);
        if (!within(self->lastUpdated, i) || !within(self->weights, i) || !within(self->avgWeights, i))
            return false;
        const double d = t - self->lastUpdated[i];
        self->lastUpdated[i] = t;
        const double w = self->weights[i];
        self->avgWeights[i] = d * w + self->avgWeights[i];
        self->weights[i] = val_at(vec, k) * scale + w;
    }
    return true;
}

// A feature's running sum over all steps so far (AvgPer, AvgMira), from its
// weight w, its stored sum a and its pending steps d = timestep -
// lastUpdated: (w * d) + a when d > 0, else a (also for a NaN d).  Every
// read of the averages and AvgMira's catch-up take it from here, in this
// order, so that they agree to the bit.
inline double averaged_value(double w, double a, double d) {
    return d > 0 ? w * d + a : a;
}

// Feature i's averaged_value, nothing stored; i is tested against
// lastUpdated, weights and avgWeights.
template <class L>
bool averaged_sum(const L *self, uint64_t i, double &sum) {
    if (!within(self->lastUpdated, i) || !within(self->weights, i) || !within(self->avgWeights, i)) return false;
    sum = averaged_value(self->weights[i], self->avgWeights[i], double(self->timestep) - self->lastUpdated[i]);
    return true;
}

// Calls op(i, sum) for the features first .. first + count - 1 in order,
// sum each one's averaged_value (nothing stored).  The three arrays are
// bounded once: a range that passes the end of one raises, before op runs,
// what averaged_sum raises at the first feature past it.
template <class L, class Op>
bool for_each_averaged(const L *self, Py_ssize_t first, Py_ssize_t count, Op &&op) {
    if (count <= 0) return true;
    const Py_ssize_t limit = std::min({self->lastUpdated.size(), self->weights.size(), self->avgWeights.size()});
    if (first + count > limit) {
        double unused;
        averaged_sum(self, uint64_t(std::max(first, limit)), unused);
        return false;
    }
    const double t = double(self->timestep);
    const Py_ssize_t end = first + count;
    return with_elements(
        [&](const auto &lu, const auto &w, const auto &a) {
            for (Py_ssize_t i = first; i < end; ++i) op(i, averaged_value(w[i], a[i], t - lu[i]));
            return true;
        },
        self->lastUpdated, self->weights, self->avgWeights);
}

// The averaged weights of AvgPer and AvgMira: each feature's averaged_sum
// over timestep (over 1 at timestep 0), in a new float64 array made by
// numpy.empty with avgWeights' length; the learner's arrays are only read.
// They are read once the array is made, with nothing in between that runs
// Python code: making it can run code that gives the learner other arrays
// (which for_each_averaged bounds).
template <class L>
PyObject *caught_up_weights(PyObject *numpy, const L *self) {
    if (!is_set(self->avgWeights)) return nullptr;
    pyb::Ref out(PyObject_CallMethod(numpy, "empty", "ns", self->avgWeights.size(), "d"));
    Dense<double> o;
    if (!out || !o.acquire(out.get())) return nullptr;
    const double steps = double(self->timestep != 0 ? self->timestep : 1);
    const bool done = with_elements(
        [&](const auto &dst) {
            return for_each_averaged(self, 0, o.size(), [&](Py_ssize_t i, double sum) { dst[i] = sum / steps; });
        },
        o);
    return done ? out.release() : nullptr;
}

// What save_binary writes and __reduce__ carries (numpy looked up by the
// caller).
template <class L>
PyObject *averaged_array(PyObject *numpy, const L *self) {
    if constexpr (Class<L>::exact_average) {
        return caught_up_weights(numpy, self);
    } else {
        return averaged_weights(numpy, self->avgWeights, self->timestep);
    }
}

// score(vec, use_avg=True): the native score of the class that defines the
// method (its table's slot 0), without override lookup; the native reports
// its errors unraisably and returns 0.0.
template <class L>
double score_py(L *self, pyb::After<pyb::Arg<Vec>> vec, std::optional<bool> use_avg) {
    return Class<L>::table.score(self, vec, 1, use_avg.value_or(true));
}

// Start of every native score: a Python override of score, when the
// instance may carry one and dispatch is on.
template <class L>
bool score_override(L *self, Vec *vec, int skip_dispatch, bool use_avg, double &result) {
    return !skip_dispatch && pyb::override_call<&score_py<L>>(self, result, vec, use_avg);
}

// End of a native score that failed: the notice naming the score, and 0.0.
template <class L>
double score_failed() {
    pyb::unraisable(pyb::qualname<&score_py<L>>());
    return 0.0;
}

// The end of the native score of AdaGrad, AvgPer and AvgMira: with
// `averaged` (use_avg and timestep > 0) the dot product with avgWeights
// over timestep, else with the weights; `ready` false: the catch-up that
// the score made first failed (its exception is pending).
template <class L>
double averaged_or_current(L *self, Vec *vec, bool averaged, bool ready) {
    double r;
    if (ready && averaged) {
        if (dense_dot(vec, self->avgWeights, r)) return r / double(self->timestep);
    } else if (ready && dense_dot(vec, self->weights, r)) {
        return r;
    }
    return score_failed<L>();
}

// set_weights(w): adopts w (a writable one-dimensional float64 buffer of
// the weights' length) as the weights without copying; avgWeights becomes
// a contiguous copy of it.  A length mismatch raises the kept ValueError
// without a message and changes nothing.
template <class L>
PyObject *set_weights(L *self, PyObject *w) {
    Py_ssize_t n = PyObject_Length(w);
    if (n < 0 || !is_set(self->weights)) return nullptr;
    if (n != self->weights.size()) {
        PyErr_SetNone(kept.ValueError);
        return nullptr;
    }
    Dense<double> adopted;
    if (!adopted.acquire(w)) return nullptr;
    self->weights = std::move(adopted);
    pyb::Ref numpy(lookup_global("numpy"));
    pyb::Ref copy(numpy ? PyObject_CallMethod(numpy.get(), "empty", "ns", n, "d") : nullptr);
    Dense<double> avg;
    if (!copy || !avg.acquire(copy.get())) return nullptr;
    // Nothing here runs Python code: the new weights are read as adopted.
    const Dense<double> &src = self->weights;
    for (Py_ssize_t i = 0; i < n && i < src.size() && i < avg.size(); ++i) avg[i] = src[i];
    self->avgWeights = std::move(avg);
    Py_RETURN_NONE;
}

// save_binary(fname): the averaged weights as an NPY file.
template <class L>
PyObject *save_binary(L *self, PyObject *fname) {
    pyb::Ref numpy(lookup_global("numpy"));
    pyb::Ref avg(numpy ? averaged_array(numpy.get(), self) : nullptr);
    if (!avg || !write_npy(fname, avg.get())) return nullptr;
    Py_RETURN_NONE;
}

// __reduce__: (make_classifier, (tag, averaged weights, fc)).  fc is held
// while the tuples are made: a collection there may run code that sets it.
template <class L>
PyObject *reduce(L *self) {
    pyb::Ref make(lookup_global("make_classifier"));
    pyb::Ref numpy(make ? lookup_global("numpy") : nullptr);
    pyb::Ref avg(numpy ? averaged_array(numpy.get(), self) : nullptr);
    if (!avg) return nullptr;
    pyb::Ref fc = pyb::Ref::borrow(self->fc);
    return Py_BuildValue("(O(sOO))", make.get(), Class<L>::tag, avg.get(), fc.get());
}

// ---------------------------------------------------------------------------
// Attributes

template <class L>
PyObject *get_n_dimensions(PyObject *o, void *) {
    return PyLong_FromLong(reinterpret_cast<L *>(o)->n_dimensions);
}

template <class L>
PyObject *get_fc(PyObject *o, void *) {
    return Py_NewRef(reinterpret_cast<L *>(o)->fc);
}

// Deleting fc sets it to None.
template <class L>
int set_fc(PyObject *o, PyObject *value, void *) {
    Py_XSETREF(reinterpret_cast<L *>(o)->fc, Py_NewRef(value ? value : Py_None));
    return 0;
}

template <class L, auto Field>
PyObject *get_view(PyObject *o, void *) {
    return live_view(reinterpret_cast<L *>(o)->*Field);
}

// n_dimensions, fc, weights and avgWeights of AdaGrad, AvgPer and AvgMira.
template <class L>
PyGetSetDef *averaged_attributes() {
    static PyGetSetDef getset[] = {
        {"n_dimensions", &get_n_dimensions<L>, nullptr, nullptr, nullptr},
        {"fc", &get_fc<L>, &set_fc<L>, nullptr, nullptr},
        {"weights", &get_view<L, &L::weights>, nullptr, nullptr, nullptr},
        {"avgWeights", &get_view<L, &L::avgWeights>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return getset;
}

// ---------------------------------------------------------------------------
// Type set-up

template <class L>
PyObject *tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    L *self = reinterpret_cast<L *>(o);
    self->vtab = &Class<L>::table;
    std::apply([self](auto... field) { ((new (&(self->*field)) std::remove_reference_t<decltype(self->*field)>()), ...); },
               Class<L>::views);
    if constexpr (Class<L>::has_fc) self->fc = Py_NewRef(Py_None);
    return o;
}

template <class L>
void tp_dealloc(PyObject *o) {
    L *self = reinterpret_cast<L *>(o);
    if constexpr (Class<L>::has_fc) PyObject_GC_UnTrack(o);
    // Releasing the arrays can run Python code; keep a pending exception.
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    std::apply([self](auto... field) {
        (std::destroy_at(&(self->*field)), ...);
    }, Class<L>::views);
    if constexpr (Class<L>::has_fc) Py_CLEAR(self->fc);
    PyErr_Restore(et, ev, tb);
    Py_TYPE(o)->tp_free(o);
}

// The collector sees fc only; clearing sets it to None.
template <class L>
int tp_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<L *>(o)->fc);
    return 0;
}

template <class L>
int tp_clear(PyObject *o) {
    Py_XSETREF(reinterpret_cast<L *>(o)->fc, Py_NewRef(Py_None));
    return 0;
}

// Fills the class's type object (subclassable; garbage-collected when it
// holds fc) with its methods and attributes and the init F; returns the
// entry for the module's type table.
template <class L, auto Init>
pyb::TypeEntry setup_type(std::initializer_list<const char *> init_params, const char *doc, PyMethodDef *methods,
                          PyGetSetDef *getset) {
    PyTypeObject &t = Class<L>::type;
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    if constexpr (Class<L>::has_fc) flags |= Py_TPFLAGS_HAVE_GC;
    pyb::init_type(t, Class<L>::name, sizeof(L), flags);
    pyb::set_init<Init>(t, init_params, doc);
    t.tp_new = &tp_new<L>;
    t.tp_dealloc = &tp_dealloc<L>;
    if constexpr (Class<L>::has_fc) {
        t.tp_traverse = &tp_traverse<L>;
        t.tp_clear = &tp_clear<L>;
    }
    t.tp_methods = methods;
    t.tp_getset = getset;
    pyb::TypeOf<L>::type = &t;
    return pyb::TypeEntry{&t, &Class<L>::table};
}

}  // namespace learn

#endif
