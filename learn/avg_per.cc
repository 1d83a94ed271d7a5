// AvgPer: the averaged perceptron.  Training adds val * vec to the weights
// for each (val, vec) pair; the average of the weights over all steps is
// kept lazily (see averaged_step), and its reads add each feature's pending
// steps (averaged_sum).
#include "learner.h"

namespace learn {

namespace {

using Self = AvgPerObject;

bool init(Self *self, PyObject *n_dimensions) {
    if (!zero_arrays(self, n_dimensions)) return false;
    self->timestep = 0;
    return pyb::to_int32(n_dimensions, self->n_dimensions);
}

// The dot product of vec with each feature's sum over all steps so far
// (averaged_sum: its pending steps added, nothing stored), in entry order
// from 0.0 as dense_dot sums; element 0 of avgWeights is tested first, as
// dense_dot tests it.
bool averaged_dot(const Self *self, Vec *vec, double &out) {
    if (!within(self->avgWeights, 0)) return false;
    double s = 0.0;
    for (uint32_t k = 0, n = vec->my_len; k < n; ++k) {
        double sum;
        if (!averaged_sum(self, id_at(vec, k), sum)) return false;
        s += val_at(vec, k) * sum;
    }
    out = s;
    return true;
}

// The averaged score is the dot product with the exact average over the
// steps so far and changes nothing; with timestep 0 the current weights
// serve whatever use_avg says.
double score(Self *self, Vec *vec, int skip_dispatch, bool use_avg) {
    double r;
    if (score_override(self, vec, skip_dispatch, use_avg, r)) return r;
    if (!use_avg || self->timestep == 0) return averaged_or_current(self, vec, false, true);
    if (averaged_dot(self, vec, r)) return r / double(self->timestep);
    return score_failed<Self>();
}

PyObject *update(Self *self, PyObject *gradient) {
    if (!for_each_pair(gradient, [self](double val, Vec *vec) { return averaged_step(self, vec, val); }))
        return nullptr;
    ++self->timestep;
    Py_RETURN_NONE;
}

}  // namespace

pyb::TypeEntry avg_per_type() {
    Class<Self>::table.score = &score;
    pyb::MethodList m(Class<Self>::name);
    m.pos<&set_weights<Self>>("set_weights", {"w"});
    m.kw<&score_py<Self>>("score", {"vec", "use_avg=True"});
    m.pos<&update>("update", {"gradient"});
    m.noargs<&reduce<Self>>("__reduce__");
    m.pos<&save_binary<Self>>("save_binary", {"fname"});
    return setup_type<Self, &init>({"n_dimensions"}, "Simple averaged perceptron", m.table(), averaged_attributes<Self>());
}

}  // namespace learn
