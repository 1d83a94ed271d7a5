// PyInit_nubrel: builds the module once per process, in a fixed order.
#include "module.h"

#include "families.h"

#include <initializer_list>
#include <vector>

namespace nubrel {

PyObject *module_dict = nullptr;
KeptBuiltins kept = {};
Constants consts = {};

PyObject *lookup_global(const char *name) { return pyb::lookup_global(module_dict, name); }

namespace {

// The module's 48 types in registration order.  Each family adds its types
// here at their places in the order.
const std::initializer_list<TypeSetup> kTypes = {
    // 1 CSRMatrixD, 2 CSRMatrixI
    &csr_matrix_type<double>,
    &csr_matrix_type<int>,
    // 3 SparseVectorI
    &sparse_vector_type<int>,
    // 4-6 VecI1, VecI2, VecI3
    &count_vec_type<1, int>, &count_vec_type<2, int>, &count_vec_type<3, int>,
    // 7 SparseVectorsI
    &sparse_vectors_type<int>,
    // 8 CSRMatrixF
    &csr_matrix_type<float>,
    // 9 SparseVectorF
    &sparse_vector_type<float>,
    // 10-12 VecF1, VecF2, VecF3
    &count_vec_type<1, float>, &count_vec_type<2, float>, &count_vec_type<3, float>,
    // 13 SparseVectorsF
    &sparse_vectors_type<float>,
    // 14 SparseVectorD
    &sparse_vector_type<double>,
    // 15-17 VecD1, VecD2, VecD3
    &count_vec_type<1, double>, &count_vec_type<2, double>, &count_vec_type<3, double>,
    // 18 SparseVectorsD
    &sparse_vectors_type<double>,
    // 19-21 VecV1, VecV2, VecV3
    &count_vec_type<1, void>, &count_vec_type<2, void>, &count_vec_type<3, void>,
    // 22-24 CSRMatrixI_item_iter, CSRMatrixF_item_iter, CSRMatrixD_item_iter
    &csr_item_iter_type<int>,
    &csr_item_iter_type<float>,
    &csr_item_iter_type<double>,
    // 25-30 IVecI1_iter, LargeVecI1, IVecI2_iter, LargeVecI2, IVecI3_iter, LargeVecI3
    &count_vec_iter_type<1, int>, &large_vec_type<1, int>,
    &count_vec_iter_type<2, int>, &large_vec_type<2, int>,
    &count_vec_iter_type<3, int>, &large_vec_type<3, int>,
    // 31-36 IVecF1_iter, LargeVecF1, IVecF2_iter, LargeVecF2, IVecF3_iter, LargeVecF3
    &count_vec_iter_type<1, float>, &large_vec_type<1, float>,
    &count_vec_iter_type<2, float>, &large_vec_type<2, float>,
    &count_vec_iter_type<3, float>, &large_vec_type<3, float>,
    // 37-42 IVecD1_iter, LargeVecD1, IVecD2_iter, LargeVecD2, IVecD3_iter, LargeVecD3
    &count_vec_iter_type<1, double>, &large_vec_type<1, double>,
    &count_vec_iter_type<2, double>, &large_vec_type<2, double>,
    &count_vec_iter_type<3, double>, &large_vec_type<3, double>,
    // 43-48 IVecV1_iter, LargeVecV1, IVecV2_iter, LargeVecV2, IVecV3_iter, LargeVecV3
    &count_vec_iter_type<1, void>, &large_vec_type<1, void>,
    &count_vec_iter_type<2, void>, &large_vec_type<2, void>,
    &count_vec_iter_type<3, void>, &large_vec_type<3, void>,
};

// Step 7: looked up in the builtins in this order and kept; print (used by
// the self-check) is checked and kept the same way.
const std::initializer_list<pyb::BuiltinSlot> kBuiltins = {
    {"IndexError", &kept.IndexError},     {"StopIteration", &kept.StopIteration}, {"ValueError", &kept.ValueError},
    {"sum", &kept.sum},                   {"open", &kept.open},                   {"range", &kept.range},
    {"RuntimeError", &kept.RuntimeError}, {"ImportError", &kept.ImportError},     {"MemoryError", &kept.MemoryError},
    {"enumerate", &kept.enumerate},       {"Ellipsis", &kept.Ellipsis},           {"TypeError", &kept.TypeError},
    {"id", &kept.id},                     {"print", &kept.print}};

// Module functions bound to the module (their __self__) under the module
// name "pallum.nubrel".
bool add_functions(PyObject *mod, PyMethodDef *defs) {
    pyb::Ref modname(PyUnicode_FromString("pallum.nubrel"));
    if (!modname) return false;
    for (PyMethodDef *def = defs; def->ml_name; ++def) {
        pyb::Ref f(PyCFunction_NewEx(def, mod, modname.get()));
        if (!f || PyModule_AddObjectRef(mod, def->ml_name, f.get()) < 0) return false;
    }
    return true;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "nubrel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

bool make_constants() {
    consts.int_100000 = PyLong_FromLong(100000);
    consts.float_0_6 = PyFloat_FromDouble(0.6);
    consts.tuple_false = PyTuple_Pack(1, Py_False);
    pyb::Ref lo(PyLong_FromLong(-2));
    consts.slice_minus2 = lo ? PySlice_New(lo.get(), Py_None, Py_None) : nullptr;
    return consts.int_100000 && consts.float_0_6 && consts.tuple_false && consts.slice_minus2;
}

PyObject *init() {
    if (!pyb::check_version("pallum.nubrel")) return nullptr;
    consts.empty_tuple = PyTuple_New(0);
    consts.empty_bytes = PyBytes_FromStringAndSize("", 0);
    consts.empty_unicode = PyUnicode_FromStringAndSize("", 0);
    if (!consts.empty_tuple || !consts.empty_bytes || !consts.empty_unicode) return nullptr;

    pyb::Ref mod(PyModule_Create(&module_def));
    if (!mod) return nullptr;
    PyObject *d = PyModule_GetDict(mod.get());  // borrowed
    PyObject *sys_modules = PyImport_GetModuleDict();
    bool registered = false;  // this start-up entered the module in sys.modules
    auto fail = [&]() -> PyObject * {
        if (d) pyb::add_traceback("init pallum.nubrel");
        // A half-built module must not stay importable: a later import would
        // otherwise find it in sys.modules and take it for a working one.
        if (registered && PyDict_GetItemString(sys_modules, "pallum.nubrel") == mod.get()) {
            PyObject *et, *ev, *tb;
            PyErr_Fetch(&et, &ev, &tb);
            if (PyDict_DelItemString(sys_modules, "pallum.nubrel") < 0) PyErr_Clear();
            PyErr_Restore(et, ev, tb);
        }
        return nullptr;
    };
    Py_XSETREF(module_dict, Py_NewRef(d));
    pyb::set_traceback_context("pallum/nubrel", d);

    PyObject *builtins_module = PyImport_AddModule("builtins");  // borrowed
    if (!builtins_module || PyModule_AddObjectRef(mod.get(), "__builtins__", builtins_module) < 0) return fail();
    if (!make_constants()) return fail();
    if (!PyDict_GetItemString(sys_modules, "pallum.nubrel")) {
        if (PyDict_SetItemString(sys_modules, "pallum.nubrel", mod.get()) < 0) return fail();
        registered = true;
    }
    if (!pyb::keep_builtins(kBuiltins)) return fail();
    // io.RawIOBase, kept as the builtins are: tofile completes the short
    // writes of its instances only.
    pyb::Ref io(PyImport_ImportModule("io"));
    PyObject *raw = io ? PyObject_GetAttrString(io.get(), "RawIOBase") : nullptr;
    if (!raw) return fail();
    Py_XSETREF(kept.RawIOBase, raw);
    // One reference to None per global: creating the vectors releases each.
    for (PyObject **slot : {&EmptyVec<int>::obj, &EmptyVec<float>::obj, &EmptyVec<double>::obj})
        Py_XSETREF(*slot, Py_NewRef(Py_None));

    static std::vector<TypeEntry> made;
    if (!pyb::add_types(mod.get(), kTypes, made)) return fail();
    if (!pyb::check_interpreter_sizes(pyb::kLenient)) return fail();
    for (const char *name : {"mmap", "sys", "numpy"}) {
        PyObject *m = pyb::import_package_first("pallum", name);
        if (!m || PyModule_AddObject(mod.get(), name, m) < 0) {
            Py_XDECREF(m);
            return fail();
        }
    }
    // 12: csrFromBuffer, mmapCSR
    if (!add_functions(mod.get(), binary_file_functions())) return fail();
    // 13: the shared empty vectors (after the module functions, before run_test)
    if (!make_empty_vectors()) return fail();
    // 14: run_test
    if (!add_functions(mod.get(), self_check_functions())) return fail();
    pyb::Ref test(PyDict_New());
    if (!test || PyModule_AddObjectRef(mod.get(), "__test__", test.get()) < 0) return fail();
    return mod.release();
}

}  // namespace
}  // namespace nubrel

PyMODINIT_FUNC PyInit_nubrel(void) {
    PyObject *m = nubrel::init();
    if (!m && !PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init pallum.nubrel");
    return m;
}
