// Start-up pieces shared by pallum.nubrel and pallum.learn: the ordered
// type registration, the size checks against the build, the package-first
// imports, the kept builtins and the module-global lookup.
#include "pyb.h"

#include <cstring>
#include <string>

#ifndef PALLUM_SIZE_TYPE
#error "the build must define the instance sizes seen at configure time"
#endif

namespace pyb {

// Fills made in setup order, calling a setup only for entries still empty, so a retry after
// failure keeps types already built; each type is added under the text after the last dot of
// tp_name, e.g. "pallum.nubrel.Grid" becomes "Grid", and the first failure stops the loop.
bool add_types(PyObject *mod, std::initializer_list<TypeSetup> setups, std::vector<TypeEntry> &made) {
    made.resize(setups.size(), TypeEntry{nullptr, nullptr});
    size_t index = 0;
    for (TypeSetup setup : setups) {
        TypeEntry &e = made[index++];
        if (!e.type) e = setup();
        if (!e.type || !ready_type(e.type, e.table)) return false;
        const char *dot = std::strrchr(e.type->tp_name, '.');
        if (PyModule_AddObjectRef(mod, dot ? dot + 1 : e.type->tp_name, reinterpret_cast<PyObject *>(e.type)) < 0)
            return false;
    }
    return true;
}

// Compares instance sizes of builtins and numpy types with the values fixed at configure time;
// ndarray_type is replaced only when every check passes.
bool check_interpreter_sizes(unsigned how) {
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins || !check_type_size(builtins.get(), "builtins", "type", PALLUM_SIZE_TYPE, nullptr, how))
        return false;
    Ref np(PyImport_ImportModule("numpy"));
    if (!np) return false;
    PyTypeObject *ndarray = nullptr;
    if (!check_type_size(np.get(), "numpy", "dtype", PALLUM_SIZE_DTYPE, nullptr, how) ||
        !check_type_size(np.get(), "numpy", "flatiter", PALLUM_SIZE_FLATITER, nullptr, how) ||
        !check_type_size(np.get(), "numpy", "broadcast", PALLUM_SIZE_BROADCAST, nullptr, how) ||
        !check_type_size(np.get(), "numpy", "ndarray", PALLUM_SIZE_NDARRAY, &ndarray, how) ||
        !check_type_size(np.get(), "numpy", "ufunc", PALLUM_SIZE_UFUNC, nullptr, how))
        return false;
    // Py_XSETREF releases any earlier ndarray_type, so calling this again does not leak.
    Py_XSETREF(ndarray_type, ndarray);
    return true;
}

// Returns a new reference or null with an error set; ModuleNotFoundError also matches ImportError,
// so a missing local module falls back to the top-level name, while any other error propagates.
PyObject *import_package_first(const char *package, const char *name) {
    std::string local = std::string(package) + "." + name;
    PyObject *m = PyImport_ImportModule(local.c_str());
    if (m || !PyErr_ExceptionMatches(PyExc_ImportError)) return m;
    PyErr_Clear();
    return PyImport_ImportModule(name);
}

// Stops at the first missing name, leaving the earlier slots already updated.
bool keep_builtins(std::initializer_list<BuiltinSlot> names) {
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    for (const BuiltinSlot &b : names) {
        PyObject *v = builtins ? PyDict_GetItemString(builtins, b.name) : nullptr;
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", b.name);
            return false;
        }
        // Each slot owns a new reference; its old value is released.
        Py_XSETREF(*b.slot, Py_NewRef(v));
    }
    return true;
}

// Looks in the module dictionary first and then the builtins, returning a new reference, so module
// globals shadow builtins as in Python.
PyObject *lookup_global(PyObject *module_dict, const char *name) {
    PyObject *v = module_dict ? PyDict_GetItemString(module_dict, name) : nullptr;
    if (!v) {
        PyObject *builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (v) return Py_NewRef(v);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return nullptr;
}

}  // namespace pyb
