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

// The builtins that start-up looks up and checks (step 7), kept from then
// on: the module's code uses these objects, whatever the builtins module
// holds later.
struct KeptBuiltins {
    PyObject *IndexError, *StopIteration, *ValueError, *sum, *open, *range, *RuntimeError, *ImportError,
        *MemoryError, *enumerate, *Ellipsis, *TypeError, *id, *print;
    PyObject *RawIOBase;  // io.RawIOBase: the files whose short writes tofile completes
};
extern KeptBuiltins kept;

// numpy.<func>(n, numpy.<dtype>) through the module's numpy (zeros,
// empty), required to be an ndarray (or None, where the view takes None as
// empty) and opened as a writable one-dimensional buffer of E.  False with
// an exception set.
template <class E, unsigned Flags>
bool numpy_array(const char *func, Py_ssize_t n, const char *dtype, pyb::Ref &arr, pyb::Buf<E, Flags> &buf) {
    static_assert(Flags & pyb::kWritable, "the array is filled through the view");
    pyb::Ref np(lookup_global("numpy"));
    if (!np) return false;
    pyb::Ref make(PyObject_GetAttrString(np.get(), func));
    if (!make) return false;
    pyb::Ref dt(PyObject_GetAttrString(np.get(), dtype));
    if (!dt) return false;
    pyb::Ref len(PyLong_FromSsize_t(n));
    if (!len) return false;
    PyObject *argv[2] = {len.get(), dt.get()};
    arr = pyb::Ref(PyObject_Vectorcall(make.get(), argv, 2, nullptr));
    if (!arr || !pyb::cast_test(arr.get(), pyb::ndarray_type, (Flags & pyb::kNoneEmpty) != 0)) return false;
    return buf.acquire(arr.get());
}

template <class E, unsigned Flags>
bool numpy_zeros(Py_ssize_t n, const char *dtype, pyb::Ref &arr, pyb::Buf<E, Flags> &buf) {
    return numpy_array("zeros", n, dtype, arr, buf);
}

// Copies n elements into dst (which holds at least n), through its stride;
// src and dst at any alignment.
template <class E>
void copy_to_buffer(const pyb::Buf<E, pyb::kWritable> &dst, const E *src, Py_ssize_t n) {
    if (n == 0) return;
    if (dst.contiguous()) {
        std::memcpy(dst.data(), src, sizeof(E) * size_t(n));
    } else {
        const unaligned::Ptr<const E> from(src);
        for (Py_ssize_t i = 0; i < n; ++i) dst[i] = from[i];
    }
}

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
