// Start-up of pallum.nubrel and the module-level objects that the families
// share: the ordered type registry, the shared empty vectors, the module's
// namespace and the constants created once at start-up.
#ifndef PALLUM_NUBREL_MODULE_H
#define PALLUM_NUBREL_MODULE_H

#include "../bind/pyb.h"
#include "nubrel_types.h"

namespace nubrel {

// One type of the module as its family sets it up (see pyb::TypeEntry).
using TypeEntry = pyb::TypeEntry;
using TypeSetup = pyb::TypeSetup;

// The module's namespace (set at start-up) and lookups in it: a name is
// taken from the module first, then from the builtins; missing in both:
// NameError "name '%U' is not defined".  Returns a new reference.
extern PyObject *module_dict;
PyObject *lookup_global(const char *name);

// Constants created at start-up.
struct Constants {
    PyObject *int_100000;
    PyObject *float_0_6;
    PyObject *tuple_false;    // (False,)
    PyObject *slice_minus2;   // [-2:]
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyObject *empty_unicode;
};
extern Constants consts;

// The shared empty sparse vectors, one per value type; None until start-up
// creates them.  Row lookups hand them out for empty rows.
template <class T>
struct EmptyVec {
    static inline PyObject *obj = nullptr;
};

}  // namespace nubrel

#endif
