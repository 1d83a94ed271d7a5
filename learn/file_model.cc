// FileModel: a read-only linear model whose weights are a float64 array
// loaded from an NPY file (as save_binary writes it).
#include "learner.h"

namespace learn {

namespace {

using Self = FileModelObject;

// The array comes from numpy.load without pickle support: an NPY file that
// holds an object array is refused instead of unpickling what it carries.
bool init(Self *self, PyObject *fname) {
    pyb::Ref numpy(lookup_global("numpy"));
    pyb::Ref load(numpy ? PyObject_GetAttrString(numpy.get(), "load") : nullptr);
    pyb::Ref args(load ? PyTuple_Pack(1, fname) : nullptr);
    pyb::Ref kwargs(args ? Py_BuildValue("{sO}", "allow_pickle", Py_False) : nullptr);
    pyb::Ref w(kwargs ? PyObject_Call(load.get(), args.get(), kwargs.get()) : nullptr);
    Dense<double> loaded;
    if (!w || !loaded.acquire(w.get())) return false;
    self->weights = std::move(loaded);
    Py_ssize_t n = PyObject_Length(w.get());
    pyb::Ref n_obj(n >= 0 ? PyLong_FromSsize_t(n) : nullptr);
    return n_obj && pyb::to_int32(n_obj.get(), self->n_dimensions);
}

// use_avg has no effect.
double score(Self *self, Vec *vec, int skip_dispatch, bool use_avg) {
    double r;
    if (score_override(self, vec, skip_dispatch, use_avg, r)) return r;
    return dense_dot(vec, self->weights, r) ? r : score_failed<Self>();
}

PyObject *get_dense(Self *self, PyObject *start, PyObject *end) {
    return dense_slice(self->weights, start, end);
}

}  // namespace

pyb::TypeEntry file_model_type() {
    Class<Self>::table.score = &score;
    pyb::MethodList m(Class<Self>::name);
    m.kw<&score_py<Self>>("score", {"vec", "use_avg=True"});
    m.kw<&get_dense>("get_dense", {"start", "end"});
    static PyGetSetDef getset[] = {
        {"n_dimensions", &get_n_dimensions<Self>, nullptr, nullptr, nullptr},
        {"fc", &get_fc<Self>, &set_fc<Self>, nullptr, nullptr},
        {"weights", &get_view<Self, &Self::weights>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return setup_type<Self, &init>({"fname"}, nullptr, m.table(), getset);
}

}  // namespace learn
