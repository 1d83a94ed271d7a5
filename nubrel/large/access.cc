// The read side: iteration, get_type_counts, remap and to_csr.  Each brings
// the vector into its one-part form through its own ensure_compact or
// get_compact and hands the whole job to that part.
#include "large_vec.h"

namespace nubrel::large {

// The iterator of the one part; an empty vector (IndexError from compact[0]
// or from the part's iterator) iterates over a new empty list.  Failures of
// ensure_compact are not covered by that fallback.
template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::tp_iter(PyObject *o) {
    Self *self = reinterpret_cast<Self *>(o);
    pyb::Ref done(call_own<&ensure_compact>(self));
    if (done) {
        pyb::Ref first(item_at(self->compact, 0));
        if (PyObject *it = first ? PyObject_GetIter(first.get()) : nullptr) return it;
        if (PyErr_ExceptionMatches(kept.IndexError)) {
            PyErr_Clear();
            pyb::Ref empty(PyList_New(0));
            if (PyObject *it = empty ? PyObject_GetIter(empty.get()) : nullptr) return it;
        }
    }
    pyb::add_traceback(F::qual_iter);
    return nullptr;
}

// k is handed on as it came (default 0), unconverted; the result unchecked.
template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::get_type_counts(Self *self,
                                                                                std::optional<PyObject *> k) {
    static PyObject *name = pyb::intern("get_type_counts");
    pyb::Ref part(call_own<&get_compact>(self));
    if (!part) return nullptr;
    if (k) return PyObject_CallMethodOneArg(part.get(), name, *k);
    pyb::Ref zero(PyLong_FromLong(0));
    return zero ? PyObject_CallMethodOneArg(part.get(), name, zero.get()) : nullptr;
}

template <int N, class T, size_t... I, class... V>
PyObject *Ops<N, T, std::index_sequence<I...>, ValuePack<V...>>::remap(Self *self, PyObject *k, PyObject *filt) {
    static PyObject *name = pyb::intern("remap");
    pyb::Ref part(call_own<&get_compact>(self));
    return part ? PyObject_CallMethodObjArgs(part.get(), name, k, filt, nullptr) : nullptr;
}

// The first part's to_csr, after ensure_compact: None or a CSR matrix of the
// member's value type (or of a subclass); no fallback for an empty vector.
template <class T>
PyObject *CsrOps<T>::to_csr_py(Self *self) {
    static PyObject *name = pyb::intern("to_csr");
    pyb::Ref done(Ops<2, T>::template call_own<&Ops<2, T>::ensure_compact>(self));
    pyb::Ref first(done ? item_at(self->compact, 0) : nullptr);
    pyb::Ref matrix(first ? PyObject_CallMethodNoArgs(first.get(), name) : nullptr);
    if (!matrix || !pyb::cast_test(matrix.get(), pyb::TypeOf<CSRMatrixObject<T>>::type, true)) return nullptr;
    return matrix.release();
}

template <class T>
PyObject *CsrOps<T>::to_csr(Self *self, int skip_dispatch) {
    PyObject *result = nullptr;
    if (!skip_dispatch &&
        pyb::override_object<&to_csr_py>(self, pyb::TypeOf<CSRMatrixObject<T>>::type, result))
        return result;
    result = to_csr_py(self);
    if (!result) pyb::add_traceback(pyb::qualname<&to_csr_py>());
    return result;
}

template struct CsrOps<int>;
template struct CsrOps<float>;
template struct CsrOps<double>;

#define PALLUM_LARGE_ACCESS(N, T) template struct Ops<N, T>;
PALLUM_LARGE_FAMILY(PALLUM_LARGE_ACCESS)
#undef PALLUM_LARGE_ACCESS

}  // namespace nubrel::large
