// AdaGrad: per-feature learning rates from the sum of squared gradients,
// with L1 truncation and L2 shrinking applied lazily, in closed form, to
// the steps a feature missed (lastUpdated), and the average of the weights
// kept alongside.
//
// The arithmetic follows the learner's documented rules to the operation,
// oddities included: the offset 10000 sits under the root for the rate of
// the missed steps and outside it for the rate of the current step, and a
// feature first touched at step t counts t - 1 missed steps (-1 at step 0).
#include "learner.h"

#include <cmath>

namespace learn {

namespace {

using Self = AdaGradObject;

constexpr double kOffset = 10000.0;

bool init(Self *self, PyObject *n_dimensions, std::optional<PyObject *> l1, std::optional<PyObject *> l2,
          std::optional<PyObject *> n_examples, std::optional<PyObject *> lazy_updates) {
    if (!zero_arrays(self, n_dimensions) || !pyb::to_int32(n_dimensions, self->n_dimensions)) return false;
    self->eta = 0.1;
    pyb::Ref zero(PyFloat_FromDouble(0.0)), one(PyFloat_FromDouble(1.0));
    if (!zero || !one) return false;
    PyObject *n = n_examples.value_or(one.get());
    pyb::Ref l1_step(PyNumber_TrueDivide(l1.value_or(zero.get()), n));
    if (!l1_step || !pyb::to_double(l1_step.get(), self->l1)) return false;
    pyb::Ref l2_step(PyNumber_TrueDivide(l2.value_or(zero.get()), n));
    if (!l2_step || !pyb::to_double(l2_step.get(), self->l2)) return false;
    int lazy = lazy_updates ? PyObject_IsTrue(*lazy_updates) : 0;
    if (lazy < 0) return false;
    self->lazy_updates = lazy != 0;
    return true;
}

// shrink * max(|v| - l1 * step, 0) with the sign bit of v (a NaN
// difference counts as 0).
double truncated(double v, double shrink, double l1, double step) {
    double m = std::fabs(v) - l1 * step;
    if (!(m > 0)) m = 0.0;
    return std::copysign(std::fabs(shrink * m), v);
}

// Tests i against every array an entry reads or writes, before any write.
bool all_within(const Self *self, coordinate_t i) {
    return within(self->gradSqSum, i) && within(self->weights, i) && within(self->lastUpdated, i) &&
           within(self->avgWeights, i);
}

// Brings the features of vec that missed steps up to date: their pending
// regularisation and their share of the average.
PyObject *lazyUpdate(Self *self, Vec *vec) {
    static const char *entry = qual<Self>("lazyUpdate");
    const double T = double(self->timestep);
    for (uint32_t k = 0, n = vec->my_len; k < n; ++k) {
        const coordinate_t i = id_at(vec, k);
        if (!within(self->lastUpdated, i)) goto fail;
        const double d = T - self->lastUpdated[i] - 1.0;
        if (!(d > 0)) continue;
        if (!within(self->weights, i) || !within(self->gradSqSum, i) || !within(self->avgWeights, i)) goto fail;
        const double s = std::sqrt(self->gradSqSum[i] + kOffset);
        if (s == 0) {
            float_division();
            goto fail;
        }
        const double w = self->weights[i];
        const double step = (self->eta / s) * d;
        const double shrink = std::pow(1.0 - self->l2, step);
        self->lastUpdated[i] = T;
        self->avgWeights[i] = d * w + self->avgWeights[i];
        self->weights[i] = truncated(w, shrink, self->l1, step);
    }
    Py_RETURN_NONE;
fail:
    pyb::add_traceback(entry);
    return nullptr;
}

// The averaged score uses avgWeights as they stand, over timestep; at
// timestep 0 (a new or rebuilt learner) the current weights serve instead.
double score(Self *self, Vec *vec, int skip_dispatch, bool use_avg) {
    double r;
    if (score_override(self, vec, skip_dispatch, use_avg, r)) return r;
    const bool averaged = use_avg && self->timestep > 0;
    const bool ready = averaged || !self->lazy_updates || pyb::Ref(self->vtab->lazyUpdate(self, vec));
    return averaged_or_current(self, vec, averaged, ready);
}

// One entry of an update: the gradient component g = x * val.
bool update_entry(Self *self, coordinate_t i, double x, double val) {
    if (!all_within(self, i)) return false;
    const double G = self->gradSqSum[i];
    const double s_old = std::sqrt(G + kOffset);
    if (s_old == 0) return float_division();
    const double g = x * val;
    self->gradSqSum[i] = g * g + G;
    const double s_new = std::sqrt(self->gradSqSum[i]) + kOffset;  // never 0
    const double w = self->weights[i];
    const double v = g * (self->eta / s_new) + w;
    const double T = double(self->timestep);
    const double d = T - self->lastUpdated[i] - 1.0;
    self->lastUpdated[i] = T;
    const double step = (self->eta / s_old) * d + self->eta / s_new;
    const double shrink = std::pow(1.0 - self->l2, step);
    self->avgWeights[i] = d * w + self->avgWeights[i];
    self->weights[i] = truncated(v, shrink, self->l1, step);
    return true;
}

PyObject *update(Self *self, PyObject *gradient) {
    auto step = [self](double val, Vec *vec) {
        for (uint32_t k = 0, n = vec->my_len; k < n; ++k)
            if (!update_entry(self, id_at(vec, k), val_at(vec, k), val)) return false;
        return true;
    };
    if (!for_each_pair(gradient, step)) return nullptr;
    ++self->timestep;
    Py_RETURN_NONE;
}

}  // namespace

pyb::TypeEntry adagrad_type() {
    Class<Self>::table.score = &score;
    Class<Self>::table.lazyUpdate = &lazyUpdate;
    pyb::MethodList m(Class<Self>::name);
    m.kw<&score_py<Self>>("score", {"vec", "use_avg=True"});
    m.pos<&update>("update", {"gradient"});
    m.pos<&set_weights<Self>>("set_weights", {"w"});
    m.pos<&save_binary<Self>>("save_binary", {"fname"});
    m.noargs<&reduce<Self>>("__reduce__");
    return setup_type<Self, &init>(
        {"n_dimensions", "l1=0.0", "l2=0.0", "n_examples=1.0", "lazy_updates=False"},
        "Online linear learner with per-feature adaptive learning rates and L1 and L2 regularization.\n\n"
        "The weight vector is updated lazily: a feature's regularization and averaging for the steps it\n"
        "missed are applied when the feature is next touched.",
        m.table(), averaged_attributes<Self>());
}

}  // namespace learn
