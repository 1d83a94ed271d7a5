// AvgPer: the averaged perceptron.  Training adds val * vec to the weights
// for each (val, vec) pair; the average of the weights over all steps is
// kept lazily (see averaged_step).
#include "learner.h"

namespace learn {

namespace {

using Self = AvgPerObject;

bool init(Self *self, PyObject *n_dimensions) {
    if (!zero_arrays(self, n_dimensions)) return false;
    self->timestep = 0;
    return pyb::to_int32(n_dimensions, self->n_dimensions);
}

// With timestep 0 the current weights serve whatever use_avg says.  The
// averaged score leaves out each feature's pending sum.
double score(Self *self, Vec *vec, int skip_dispatch, bool use_avg) {
    double r;
    if (score_override(self, vec, skip_dispatch, use_avg, r)) return r;
    return averaged_or_current(self, vec, use_avg && self->timestep > 0, true);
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
