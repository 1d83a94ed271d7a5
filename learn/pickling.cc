// make_classifier: rebuilds a learner from the tag, averaged weights and fc
// of its pickled form (each class's __reduce__ gives them; see learner.h).
#include "learner.h"

namespace learn {

namespace {

// The learners with a pickled form, by tag, in the order the tag is
// compared.
struct Tagged {
    const char *tag;
    PyTypeObject *type;
};
const Tagged kTagged[] = {
    {Class<AdaGradObject>::tag, &Class<AdaGradObject>::type},
    {Class<AvgPerObject>::tag, &Class<AvgPerObject>::type},
    {Class<AvgMiraObject>::tag, &Class<AvgMiraObject>::type},
};

// A learner of the type with len(weights) features and every other
// constructor argument at its default, adopting weights through its
// set_weights (looked up by name), with fc set.
PyObject *rebuild(PyTypeObject *type, PyObject *weights, PyObject *fc) {
    Py_ssize_t n = PyObject_Length(weights);
    if (n < 0) return nullptr;
    pyb::Ref n_obj(PyLong_FromSsize_t(n));
    pyb::Ref learner(n_obj ? PyObject_CallOneArg(reinterpret_cast<PyObject *>(type), n_obj.get()) : nullptr);
    pyb::Ref set(learner ? PyObject_CallMethod(learner.get(), "set_weights", "O", weights) : nullptr);
    if (!set || PyObject_SetAttrString(learner.get(), "fc", fc) < 0) return nullptr;
    return learner.release();
}

PyObject *make_classifier(PyObject *, PyObject *tp, PyObject *weights, std::optional<PyObject *> fc) {
    for (const Tagged &t : kTagged) {
        pyb::Ref tag(PyUnicode_FromString(t.tag));
        int eq = tag ? PyObject_RichCompareBool(tp, tag.get(), Py_EQ) : -1;
        if (eq < 0) return nullptr;
        if (eq) return rebuild(t.type, weights, fc.value_or(Py_None));
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject *make_classifier_function(PyObject *module) {
    static PyMethodDef *def = nullptr;
    if (!def) {
        pyb::MethodList m("pallum.learn");
        m.kw<&make_classifier>("make_classifier", {"tp", "weights", "fc=None"});
        def = m.table();
    }
    pyb::Ref name(PyUnicode_FromString("pallum.learn"));
    return name ? PyCFunction_NewEx(def, module, name.get()) : nullptr;
}

}  // namespace learn
