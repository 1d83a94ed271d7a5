// AvgMira: averaged MIRA.  Each update takes one vector (its argument's
// to_vec()) and adds the multiple of it that brings the vector's current
// score to `loss`; the average of the weights is kept lazily, and caught up
// by the averaged score, get_dense and the update itself.  The other reads
// of the averages add each feature's pending steps without storing them
// (averaged_sum).
#include "learner.h"

#include <cmath>

namespace learn {

namespace {

using Self = AvgMiraObject;

// Prints text and a line break on the stderr of the module's sys, through
// the kept print, unless value == 0.0.
bool warn_unless_zero(PyObject *value, const char *text) {
    pyb::Ref zero(PyFloat_FromDouble(0.0));
    int differs = zero ? PyObject_RichCompareBool(value, zero.get(), Py_NE) : -1;
    if (differs <= 0) return differs == 0;
    pyb::Ref sys(lookup_global("sys"));
    pyb::Ref err(sys ? PyObject_GetAttrString(sys.get(), "stderr") : nullptr);
    pyb::Ref args(err ? Py_BuildValue("(s)", text) : nullptr);
    pyb::Ref kwargs(args ? Py_BuildValue("{sO}", "file", err.get()) : nullptr);
    pyb::Ref printed(kwargs ? PyObject_Call(kept.print, args.get(), kwargs.get()) : nullptr);
    return bool(printed);
}

// n_examples is accepted and not used; l1 and l2 only warn.
bool init(Self *self, PyObject *n_dimensions, std::optional<PyObject *> C, std::optional<PyObject *> l1,
          std::optional<PyObject *> l2, std::optional<PyObject *>) {
    if (!zero_arrays(self, n_dimensions)) return false;
    self->timestep = 0;
    if (!pyb::to_int32(n_dimensions, self->n_dimensions)) return false;
    if (C) {
        if (!pyb::to_double(*C, self->C)) return false;
    } else {
        self->C = 0.1;
    }
    return (!l1 || warn_unless_zero(*l1, "WARNING: AvgMira does not support l1 reg")) &&
           (!l2 || warn_unless_zero(*l2, "WARNING: AvgMira does not support l2 reg"));
}

// Adds feature i's pending sum to avgWeights and marks it up to date.
bool catch_up(Self *self, coordinate_t i) {
    if (!within(self->lastUpdated, i)) return false;
    const double d = double(self->timestep) - self->lastUpdated[i];
    if (d > 0) {
        if (!within(self->weights, i) || !within(self->avgWeights, i)) return false;
        self->avgWeights[i] = averaged_value(self->weights[i], self->avgWeights[i], d);
        self->lastUpdated[i] = double(self->timestep);
    }
    return true;
}

// The features of vec, or (vec None or null) start .. end-1 with end -1
// standing for n_dimensions, both compared unsigned: a negative bound is a
// huge one.
PyObject *hiddenUpdates(Self *self, Vec *vec, int32_t start, int32_t end) {
    static const char *entry = qual<Self>("hiddenUpdates");
    bool ok = true;
    if (!no_vector(vec)) {
        for (uint32_t k = 0; ok && k < vec->my_len; ++k) ok = catch_up(self, id_at(vec, k));
    } else {
        if (end == -1) end = self->n_dimensions;
        for (uint32_t i = uint32_t(start); ok && i < uint32_t(end); ++i) ok = catch_up(self, i);
    }
    if (!ok) {
        pyb::add_traceback(entry);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The averaged score catches vec's features up first, so it is the dot
// product with the exact average over all steps.
double score(Self *self, Vec *vec, int skip_dispatch, bool use_avg) {
    double r;
    if (score_override(self, vec, skip_dispatch, use_avg, r)) return r;
    const bool averaged = use_avg && self->timestep > 0;
    const bool ready = !averaged || pyb::Ref(self->vtab->hiddenUpdates(self, vec, 0, -1));
    return averaged_or_current(self, vec, averaged, ready);
}

PyObject *update(Self *self, PyObject *gradient, std::optional<double> loss) {
    pyb::Ref got(PyObject_CallMethod(gradient, "to_vec", nullptr));
    if (!got || !pyb::cast_test(got.get(), pyb::TypeOf<Vec>::type, false)) return nullptr;
    Vec *vec = reinterpret_cast<Vec *>(got.get());
    // A Python score or dotSelf may run here and even refill vec: its fields
    // are read only afterwards, by averaged_step.
    const double margin = loss.value_or(1.0) - self->vtab->score(self, vec, 0, false);
    if (pyb::assertions_enabled() && !(margin >= 0)) {
        pyb::Ref m(PyFloat_FromDouble(margin));
        if (m) PyErr_SetObject(PyExc_AssertionError, m.get());
        return nullptr;
    }
    const double ss = vec->vtab->dotSelf(vec, 0);
    if (ss == 0.0) {
        float_division();
        return nullptr;
    }
    if (!averaged_step(self, vec, margin / ss)) return nullptr;
    ++self->timestep;
    Py_RETURN_NONE;
}

// L1 norm of the features' sums over all steps (averaged_sum: nothing is
// caught up), divided by timestep.
double get_weights_l1(Self *self) {
    double norm = 0.0;
    if (!for_each_averaged(self, 0, self->n_dimensions, [&](Py_ssize_t, double sum) { norm += std::fabs(sum); }))
        return 0.0;
    if (self->timestep == 0) return float_division();
    return norm / double(self->timestep);
}

// testing: the averages of start:end, each feature's sum over all steps
// (averaged_sum, nothing caught up) times 1.0 / timestep, as numpy assigns
// the slice (values_slice); else the range is caught up and the current
// weights returned.
PyObject *get_dense(Self *self, PyObject *start, PyObject *end, std::optional<bool> testing) {
    if (!testing.value_or(true)) {
        int32_t s, e;
        if (!pyb::to_int32(start, s) || !pyb::to_int32(end, e)) return nullptr;
        pyb::Ref done(self->vtab->hiddenUpdates(self, nullptr, s, e));
        return done ? dense_slice(self->weights, start, end) : nullptr;
    }
    return values_slice(self->avgWeights, start, end, [self](Py_ssize_t first, Py_ssize_t count, const auto &dst) {
        if (self->timestep == 0) return float_division();
        const double scale = 1.0 / double(self->timestep);
        return for_each_averaged(self, first, count, [&](Py_ssize_t i, double sum) { dst[i - first] = sum * scale; });
    });
}

}  // namespace

pyb::TypeEntry avg_mira_type() {
    Class<Self>::table.score = &score;
    Class<Self>::table.hiddenUpdates = &hiddenUpdates;
    pyb::MethodList m(Class<Self>::name);
    m.pos<&set_weights<Self>>("set_weights", {"w"});
    m.noargs<&get_weights_l1>("get_weights_l1");
    m.kw<&score_py<Self>>("score", {"vec", "use_avg=True"});
    m.kw<&update>("update", {"gradient", "loss=1.0"});
    m.kw<&get_dense>("get_dense", {"start", "end", "testing=True"});
    m.noargs<&reduce<Self>>("__reduce__");
    m.pos<&save_binary<Self>>("save_binary", {"fname"});
    return setup_type<Self, &init>({"n_dimensions", "C=0.1", "l1=0.0", "l2=0.0", "n_examples=None"},
                                   "Simple averaged MIRA", m.table(), averaged_attributes<Self>());
}

}  // namespace learn
