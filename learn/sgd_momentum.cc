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

// What the closed form of a catch-up takes: r = momentum / (1 - l2),
// u = 1 - r, and the weight scale with its inverse.
struct ClosedForm {
    double r, u, scale, inv_scale;
    // Feature i's stored weight w with the momentum that its velocity v
    // carries over the missed steps added, t = r^dt: the sum over k < dt of
    // v * r^k, in stored units.
    double weight(double w, double v, double t) const { return ((1.0 - t) * v) / u * inv_scale + w; }
};

// Index positions of feature i in the three arrays.
struct At {
    Py_ssize_t lu, vel, w;
};

// The tests of feature i's catch-up, in the order it meets them: i within
// lastUpdated, a zero 1 - l2, a zero weightScale, i within velocity, a zero
// 1 - r, i within weights.  So a division by zero fails at any feature.
bool closed_form_at(const Self *self, int64_t i, At &at, ClosedForm &c) {
    if (!wrapped(self->lastUpdated, i, at.lu)) return false;
    const double q = 1.0 - self->l2;
    if (q == 0) return float_division();
    c.r = self->momentum / q;
    if (self->weightScale == 0) return float_division();
    c.scale = self->weightScale;
    c.inv_scale = 1.0 / self->weightScale;
    if (!wrapped(self->velocity, i, at.vel)) return false;
    c.u = 1.0 - c.r;
    if (c.u == 0) return float_division();
    return wrapped(self->weights, i, at.w);
}

// The steps feature i has missed: the wrapping 32-bit difference of the
// low halves of timestep and its lastUpdated.
inline double missed_steps(int64_t timestep, int64_t last) {
    return double(int32_t(uint32_t(timestep) - uint32_t(last)));
}

// Gives feature i the momentum of the dt steps since lastUpdated[i]
// (ClosedForm::weight); the velocity decays by momentum^dt.  With
// `behind_only` (update) a feature whose lastUpdated equals timestep is
// left untouched once the tests pass; score and the range catch-ups run the
// closed form on it with dt 0 as well.
bool catch_up(Self *self, int64_t i, bool behind_only = false) {
    At at;
    ClosedForm c;
    if (!closed_form_at(self, i, at, c)) return false;
    if (behind_only && self->lastUpdated[at.lu] == self->timestep) return true;
    const double dt = missed_steps(self->timestep, self->lastUpdated[at.lu]);
    self->weights[at.w] = c.weight(self->weights[at.w], self->velocity[at.vel], std::pow(c.r, dt));
    self->velocity[at.vel] = std::pow(self->momentum, dt) * self->velocity[at.vel];
    self->lastUpdated[at.lu] = self->timestep;
    return true;
}

// r^dt for the features of one read, each power std::pow's as catch_up
// takes it, but taken once for each dt below 1024 and for a run of one
// larger dt: features mostly miss few steps, and many miss the same number
// (all those never touched miss every step).
class Powers {
public:
    explicit Powers(double r) : r_(r) {}
    double operator()(double dt) {
        if (dt >= 0 && dt < kKept) {
            const int k = int(dt);
            if (!have_[k]) {
                kept_[k] = std::pow(r_, dt);
                have_[k] = true;
            }
            return kept_[k];
        }
        if (dt != last_dt_) {
            last_dt_ = dt;
            last_ = std::pow(r_, dt);
        }
        return last_;
    }

private:
    static constexpr int kKept = 1024;
    double r_;
    double kept_[kKept];
    bool have_[kKept] = {};
    double last_dt_ = 0.0, last_ = 1.0;  // never used for dt 0, which is kept
};

// Calls op(i, weight) for the features first .. first + count - 1 in order,
// weight each one's real weight with its pending momentum added, to the bit
// what catching the feature up and multiplying by the scale gives
// (get_dense(first, first + count, False)); nothing is stored.  The tests
// of catch_up run once, at the first feature and (when the range passes
// the end of an array) at the first feature past it, so that the range
// raises what its catch-up would.
template <class Op>
bool for_each_real_weight(const Self *self, Py_ssize_t first, Py_ssize_t count, Op &&op) {
    if (count <= 0) return true;
    At at;
    ClosedForm c;
    if (!closed_form_at(self, first, at, c)) return false;
    const Py_ssize_t limit = std::min({self->lastUpdated.size(), self->velocity.size(), self->weights.size()});
    if (first + count > limit) {
        closed_form_at(self, std::max(first, limit), at, c);
        return false;
    }
    const int64_t now = self->timestep;
    const Py_ssize_t end = first + count;
    Powers power(c.r);
    return with_elements(
        [&](const auto &lu, const auto &v, const auto &w) {
            for (Py_ssize_t i = first; i < end; ++i)
                op(i, c.weight(w[i], v[i], power(missed_steps(now, lu[i]))) * c.scale);
            return true;
        },
        self->lastUpdated, self->velocity, self->weights);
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

// Brings every feature up to date and folds the scale: the stored weights
// are then the real ones.
bool catch_up_all(Self *self) {
    pyb::Ref done(self->vtab->hiddenUpdates(self, nullptr, 0, -1));
    return done && fold_scale(self);
}

// The live view of the real weights.
PyObject *get_weights(Self *self) {
    return catch_up_all(self) ? live_view(self->weights) : nullptr;
}

// Real weights of start:end.  With testing false the range is brought up
// to date first and the stored weights times the scale are returned; else
// nothing is stored, and each feature's pending momentum is added as that
// would add it (for_each_real_weight), as numpy assigns the slice
// (values_slice).
PyObject *get_dense(Self *self, PyObject *start, PyObject *end, std::optional<bool> testing) {
    if (testing.value_or(true)) {
        return values_slice(self->weights, start, end, [self](Py_ssize_t first, Py_ssize_t count, const auto &dst) {
            return for_each_real_weight(self, first, count, [&](Py_ssize_t i, double w) { dst[i - first] = w; });
        });
    }
    int32_t s, e;
    if (!pyb::to_int32(start, s) || !pyb::to_int32(end, e)) return nullptr;
    pyb::Ref done(self->vtab->hiddenUpdates(self, nullptr, s, e));
    pyb::Ref r(done ? dense_slice(self->weights, start, end) : nullptr);
    pyb::Ref scale(r ? PyFloat_FromDouble(self->weightScale) : nullptr);
    return scale ? PyNumber_InPlaceMultiply(r.get(), scale.get()) : nullptr;
}

// The L1 norm of the real weights with their pending momentum added
// (for_each_real_weight); nothing is stored.
double get_weights_l1(Self *self) {
    double sum = 0.0;
    if (!for_each_real_weight(self, 0, self->n_dimensions, [&](Py_ssize_t, double w) { sum += std::fabs(w); }))
        return 0.0;
    return sum;
}

// Every real weight becomes w: every feature is brought up to date and the
// scale folded, as get_weights does, and then every weight set to w; the
// velocities carry on.  The tests of the catch-up run first, at the first
// and the last feature (the divisions fail at any feature, an index past an
// array at the last), so that where get_weights would raise, this raises
// the same error and changes nothing.
PyObject *set_real_weights(Self *self, double w) {
    static const char *entry = qual<Self>("hiddenUpdates");
    At at;
    ClosedForm c;
    const int32_t n = self->n_dimensions;
    if (n > 0 && (!closed_form_at(self, 0, at, c) || !closed_form_at(self, n - 1, at, c))) {
        pyb::add_traceback(entry);
        return nullptr;
    }
    if (!is_set(self->weights) || !catch_up_all(self)) return nullptr;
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
    m.pos<&set_real_weights>("set_weights", {"w"});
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
