// SgdMomentum: stochastic gradient descent with momentum, and L2
// regularisation by one global scale of the stored weights (real weight =
// weights[i] * weightScale).  An update brings the features it touches up
// to date, adds to their velocities and shrinks the scale; the momentum a
// velocity carries into later steps reaches the weights in closed form when
// the feature is next needed (hiddenUpdates, or the next update touching
// it).  A velocity thus only ever holds gradients since the feature was
// last brought up to date, so with l2 0 the weights are those of momentum
// applied step by step, whenever the features are read.
#include "learner.h"

#include <cmath>

namespace learn {

namespace {

using Self = SgdMomentumObject;

bool init(Self *self, PyObject *n_dimensions, std::optional<PyObject *> l2, std::optional<PyObject *> n_examples,
          std::optional<double> momentum, std::optional<double> eta) {
    self->momentum = momentum.value_or(0.9);
    self->eta = eta.value_or(0.1);
    if (!zero_arrays(self, n_dimensions)) return false;
    self->weightScale = 1.0;
    pyb::Ref one(PyFloat_FromDouble(1.0));
    if (!one) return false;
    PyObject *n = n_examples.value_or(one.get());
    if (!pyb::to_int32(n_dimensions, self->n_dimensions) || !pyb::to_int32(n, self->n_examples)) return false;
    self->timestep = 0;
    pyb::Ref zero(PyFloat_FromDouble(0.0));
    pyb::Ref l2_step(zero ? PyNumber_TrueDivide(l2.value_or(zero.get()), n) : nullptr);
    return l2_step && pyb::to_double(l2_step.get(), self->l2);
}

// Python indexing of one array: a negative i counts from its end.
template <class T>
bool wrapped(const Dense<T> &a, int64_t i, Py_ssize_t &at) {
    if (!is_set(a)) return false;
    if (i < 0) i += a.size();
    if (!a.in_bounds(Py_ssize_t(i))) return false;
    at = Py_ssize_t(i);
    return true;
}

// Gives feature i the momentum of the dt steps since lastUpdated[i]: the
// sum over k < dt of velocity * r^k, r = momentum / (1 - l2), in stored
// units; the velocity decays by momentum^dt.  dt is the wrapping 32-bit
// difference of the low halves of the step counts.  The index tests and
// the divisions of the closed form come first, for every feature: a zero
// 1 - l2, 1 - r or weightScale fails at any feature, also one up to date.
// With `behind_only` (update) a feature whose lastUpdated equals timestep
// is then left untouched; score and the range catch-ups run the closed
// form on it with dt 0 as well.
bool catch_up(Self *self, int64_t i, bool behind_only = false) {
    Py_ssize_t li, vi, wi;
    if (!wrapped(self->lastUpdated, i, li)) return false;
    const double q = 1.0 - self->l2;
    if (q == 0) return float_division();
    const double r = self->momentum / q;
    if (self->weightScale == 0) return float_division();
    if (!wrapped(self->velocity, i, vi)) return false;
    const double u = 1.0 - r;
    if (u == 0) return float_division();
    if (!wrapped(self->weights, i, wi)) return false;
    if (behind_only && self->lastUpdated[li] == self->timestep) return true;
    const double dt = double(int32_t(uint32_t(self->timestep) - uint32_t(self->lastUpdated[li])));
    const double t = std::pow(r, dt);
    self->weights[wi] = ((1.0 - t) * self->velocity[vi]) / u * (1.0 / self->weightScale) + self->weights[wi];
    self->velocity[vi] = std::pow(self->momentum, dt) * self->velocity[vi];
    self->lastUpdated[li] = self->timestep;
    return true;
}

// The features of vec (ids read as signed 32-bit numbers), or (vec None or
// null) start .. end-1, end -1 standing for n_dimensions.
PyObject *hiddenUpdates(Self *self, Vec *vec, int32_t start, int32_t end) {
    static const char *entry = qual<Self>("hiddenUpdates");
    bool ok = true;
    if (!no_vector(vec)) {
        for (uint32_t k = 0; ok && k < vec->my_len; ++k) ok = catch_up(self, int32_t(id_at(vec, k)));
    } else {
        if (end == -1) end = self->n_dimensions;
        for (int64_t i = start; ok && i < end; ++i) ok = catch_up(self, i);
    }
    if (!ok) {
        pyb::add_traceback(entry);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *score_entry(Self *self, pyb::Arg<Vec> vec, std::optional<PyObject *> is_testing);

// Raises its errors (the one learner score that does).
PyObject *score(Self *self, Vec *vec, int skip_dispatch, PyObject *is_testing) {
    PyObject *r;
    if (!skip_dispatch && pyb::override_object<&score_entry>(self, nullptr, r, vec, is_testing)) return r;
    pyb::Ref done(self->vtab->hiddenUpdates(self, vec, 0, -1));
    double s;
    if (!done || !dense_dot(vec, self->weights, s)) return nullptr;
    return PyFloat_FromDouble(s * self->weightScale);
}

// is_testing has no effect.
PyObject *score_entry(Self *self, pyb::Arg<Vec> vec, std::optional<PyObject *> is_testing) {
    return Class<Self>::table.score(self, vec, 1, is_testing.value_or(Py_True));
}

// Multiplies the scale into the stored weights and resets it to 1.
bool fold_scale(Self *self) {
    for (int32_t i = 0; i < self->n_dimensions; ++i) {
        if (!within(self->weights, uint32_t(i))) return false;
        self->weights[i] = self->weightScale * self->weights[i];
    }
    self->weightScale = 1.0;
    return true;
}

// loss has no effect.  Each entry's feature is brought up to date before
// its velocity grows, so that the new gradient takes no momentum for the
// steps before it.  The id is read unsigned: catch_up, handed it as a
// non-negative index, tests it against its arrays without wrapping.
PyObject *update(Self *self, PyObject *gradient, std::optional<PyObject *>) {
    const int32_t N = self->n_examples;
    const int64_t steps = self->timestep + N;
    if (steps == 0) {
        float_division();
        return nullptr;
    }
    const double eta_t = (double(N) * self->eta) / double(steps);
    auto step = [self, eta_t](double val, Vec *vec) {
        for (uint32_t k = 0, n = vec->my_len; k < n; ++k) {
            const coordinate_t i = id_at(vec, k);
            if (!within(self->velocity, i) || !catch_up(self, i, true)) return false;
            self->velocity[i] = (val_at(vec, k) * val) * eta_t + self->velocity[i];
        }
        return true;
    };
    if (!for_each_pair(gradient, step)) return nullptr;
    self->weightScale = (1.0 - eta_t * self->l2) * self->weightScale;
    if (self->weightScale < 1e-4) {
        pyb::Ref text(PyUnicode_FromFormat("SGD: rescaling, timestep=%lld", (long long)self->timestep));
        pyb::Ref printed(text ? PyObject_CallOneArg(kept.print, text.get()) : nullptr);
        if (!printed || !fold_scale(self)) return nullptr;
    }
    ++self->timestep;
    Py_RETURN_NONE;
}

// Brings every feature up to date and folds the scale: the live view then
// holds the real weights.
PyObject *get_weights(Self *self) {
    pyb::Ref done(self->vtab->hiddenUpdates(self, nullptr, 0, -1));
    if (!done || !fold_scale(self)) return nullptr;
    return live_view(self->weights);
}

// Real weights of start:end; with testing false the range is brought up
// to date first.
PyObject *get_dense(Self *self, PyObject *start, PyObject *end, std::optional<bool> testing) {
    if (!testing.value_or(true)) {
        int32_t s, e;
        if (!pyb::to_int32(start, s) || !pyb::to_int32(end, e)) return nullptr;
        pyb::Ref done(self->vtab->hiddenUpdates(self, nullptr, s, e));
        if (!done) return nullptr;
    }
    pyb::Ref r(dense_slice(self->weights, start, end));
    pyb::Ref scale(r ? PyFloat_FromDouble(self->weightScale) : nullptr);
    return scale ? PyNumber_InPlaceMultiply(r.get(), scale.get()) : nullptr;
}

// No catch-up: momentum not yet applied is left out.
double get_weights_l1(Self *self) {
    double sum = 0.0;
    for (int32_t i = 0; i < self->n_dimensions; ++i) {
        if (!within(self->weights, uint32_t(i))) return 0.0;
        sum += std::fabs(self->weights[i]);
    }
    return sum * self->weightScale;
}

// Every stored weight becomes w (so every real weight w * weightScale).
PyObject *fill_weights(Self *self, double w) {
    if (!is_set(self->weights)) return nullptr;
    for (Py_ssize_t i = 0; i < self->weights.size(); ++i) self->weights[i] = w;
    Py_RETURN_NONE;
}

// The weights that the object's get_weights gives (an override included).
PyObject *save_real_weights(Self *self, PyObject *fname) {
    pyb::Ref w(PyObject_CallMethod(reinterpret_cast<PyObject *>(self), "get_weights", nullptr));
    if (!w || !write_npy(fname, w.get())) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

pyb::TypeEntry sgd_momentum_type() {
    Class<Self>::table.score = &score;
    Class<Self>::table.hiddenUpdates = &hiddenUpdates;
    pyb::MethodList m(Class<Self>::name);
    m.kw<&score_entry>("score", {"vec", "is_testing=True"});
    m.kw<&update>("update", {"gradient", "loss=1.0"});
    m.noargs<&get_weights>("get_weights");
    m.kw<&get_dense>("get_dense", {"start", "end", "testing=True"});
    m.noargs<&get_weights_l1>("get_weights_l1");
    m.pos<&fill_weights>("set_weights", {"w"});
    m.pos<&save_real_weights>("save_binary", {"fname"});
    static PyGetSetDef getset[] = {
        {"n_dimensions", &get_n_dimensions<Self>, nullptr, nullptr, nullptr},
        {"weights", &get_view<Self, &Self::weights>, nullptr, nullptr, nullptr},
        {"velocity", &get_view<Self, &Self::velocity>, nullptr, nullptr, nullptr},
        {"lastUpdated", &get_view<Self, &Self::lastUpdated>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return setup_type<Self, &init>(
        {"n_dimensions", "l2=0.0", "n_examples=1.0", "momentum=0.9", "eta=0.1"},
        "Stochastic gradient descent with momentum and L2 regularization based on vector scaling.\n\n"
        "Momentum spreads each weight update over several time points.",
        m.table(), getset);
}

}  // namespace learn
