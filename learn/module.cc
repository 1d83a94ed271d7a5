// PyInit_learn: builds the module once per process, in a fixed order, and
// binds it to the pallum.nubrel types it was built against.
#include "learner.h"

#include <initializer_list>
#include <vector>

namespace learn {

PyObject *module_dict = nullptr;
KeptBuiltins kept = {};

PyObject *lookup_global(const char *name) { return pyb::lookup_global(module_dict, name); }

namespace {

// The learner types in registration order.
const std::initializer_list<pyb::TypeSetup> kTypes = {
    &adagrad_type,       // 1
    &sgd_momentum_type,  // 2
    &avg_per_type,       // 3
    &avg_mira_type,      // 4
    &file_model_type,    // 5
};

// The pallum.nubrel types bound at start-up, in binding order, each with
// the instance size of the shared declarations: the exact size is required,
// and the method-table capsule in the type's own dict.
struct BoundType {
    const char *name;
    Py_ssize_t size;
};
using nubrel::CountVecObject;
using nubrel::CSRMatrixObject;
using nubrel::SparseVectorObject;
using nubrel::SetVecObject;
using nubrel::SparseVectorsObject;
const BoundType kBound[] = {
    {"CSRMatrixD", sizeof(CSRMatrixObject<double>)},        // 1
    {"CSRMatrixI", sizeof(CSRMatrixObject<int>)},           // 2
    {"SparseVectorI", sizeof(SparseVectorObject<int>)},     // 3
    {"VecI1", sizeof(CountVecObject<1, int>)},              // 4
    {"VecI2", sizeof(CountVecObject<2, int>)},              // 5
    {"VecI3", sizeof(CountVecObject<3, int>)},              // 6
    {"SparseVectorsI", sizeof(SparseVectorsObject<int>)},   // 7
    {"CSRMatrixF", sizeof(CSRMatrixObject<float>)},         // 8
    {"SparseVectorF", sizeof(SparseVectorObject<float>)},   // 9
    {"VecF1", sizeof(CountVecObject<1, float>)},            // 10
    {"VecF2", sizeof(CountVecObject<2, float>)},            // 11
    {"VecF3", sizeof(CountVecObject<3, float>)},            // 12
    {"SparseVectorsF", sizeof(SparseVectorsObject<float>)}, // 13
    {"SparseVectorD", sizeof(SparseVectorObject<double>)},  // 14
    {"VecD1", sizeof(CountVecObject<1, double>)},           // 15
    {"VecD2", sizeof(CountVecObject<2, double>)},           // 16
    {"VecD3", sizeof(CountVecObject<3, double>)},           // 17
    {"SparseVectorsD", sizeof(SparseVectorsObject<double>)}, // 18
    {"VecV1", sizeof(SetVecObject<1>)},                     // 19
    {"VecV2", sizeof(SetVecObject<2>)},                     // 20
    {"VecV3", sizeof(SetVecObject<3>)},                     // 21
};
constexpr size_t kNumBound = sizeof(kBound) / sizeof(kBound[0]);

// The bound types and the tables read from their capsules.  Only
// SparseVectorD is used afterwards (type tests); calls into vectors go
// through the table each vector points to.
PyTypeObject *bound_types[kNumBound] = {};
void *bound_tables[kNumBound] = {};

bool bind_nubrel_types() {
    for (size_t k = 0; k < kNumBound; ++k) {
        pyb::Ref nubrel(PyImport_ImportModule("pallum.nubrel"));
        PyTypeObject *type = nullptr;
        if (!nubrel || !pyb::check_type_size(nubrel.get(), "pallum.nubrel", kBound[k].name, kBound[k].size, &type,
                                             pyb::kExact | pyb::kBuiltFirst))
            return false;
        Py_XSETREF(bound_types[k], type);
        bound_tables[k] = pyb::table_of(type);
        if (!bound_tables[k]) return false;
        if (std::strcmp(kBound[k].name, "SparseVectorD") == 0) pyb::TypeOf<Vec>::type = type;
    }
    return true;
}

// sys, numpy and alphabet.PythonAlphabet, each package first.
bool import_modules(PyObject *mod) {
    for (const char *name : {"sys", "numpy"}) {
        PyObject *m = pyb::import_package_first("pallum", name);
        if (!m || PyModule_AddObject(mod, name, m) < 0) {
            Py_XDECREF(m);
            return false;
        }
    }
    pyb::Ref alphabet(pyb::import_package_first("pallum", "alphabet"));
    if (!alphabet) return false;
    pyb::Ref name(PyUnicode_FromString("PythonAlphabet"));
    pyb::Ref cls(name ? PyObject_GetAttr(alphabet.get(), name.get()) : nullptr);
    if (!cls) {
        if (name && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
        }
        return false;
    }
    return PyModule_AddObjectRef(mod, "PythonAlphabet", cls.get()) == 0;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "learn", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject *init() {
    if (!pyb::check_version("pallum.learn")) return nullptr;
    pyb::Ref mod(PyModule_Create(&module_def));
    if (!mod) return nullptr;
    PyObject *d = PyModule_GetDict(mod.get());  // borrowed
    // The import machinery enters the module in sys.modules only after a
    // successful start-up, so a failure leaves nothing half-built behind.
    auto fail = [&]() -> PyObject * {
        if (d) pyb::add_traceback("init pallum.learn");
        return nullptr;
    };
    Py_XSETREF(module_dict, Py_NewRef(d));
    pyb::set_traceback_context("pallum/learn", d);

    PyObject *builtins_module = PyImport_AddModule("builtins");  // borrowed
    if (!builtins_module || PyModule_AddObjectRef(mod.get(), "__builtins__", builtins_module) < 0) return fail();
    if (!pyb::keep_builtins({{"open", &kept.open}, {"print", &kept.print}, {"ValueError", &kept.ValueError}}))
        return fail();
    pyb::Ref types(PyImport_ImportModule("types"));
    PyObject *ns = types ? PyObject_GetAttrString(types.get(), "SimpleNamespace") : nullptr;
    if (!ns) return fail();
    Py_XSETREF(kept.SimpleNamespace, ns);
    static std::vector<pyb::TypeEntry> made;
    if (!pyb::add_types(mod.get(), kTypes, made)) return fail();
    // The array attributes hand out memoryviews: no view type of our own.
    if (!pyb::check_interpreter_sizes(pyb::kLenient | pyb::kBuiltFirst)) return fail();
    if (!bind_nubrel_types()) return fail();
    if (!import_modules(mod.get())) return fail();
    pyb::Ref make(make_classifier_function(mod.get()));
    if (!make || PyModule_AddObjectRef(mod.get(), "make_classifier", make.get()) < 0) return fail();
    pyb::Ref test(PyDict_New());
    if (!test || PyModule_AddObjectRef(mod.get(), "__test__", test.get()) < 0) return fail();
    return mod.release();
}

}  // namespace
}  // namespace learn

PyMODINIT_FUNC PyInit_learn(void) {
    PyObject *m = learn::init();
    if (!m && !PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init pallum.learn");
    return m;
}
