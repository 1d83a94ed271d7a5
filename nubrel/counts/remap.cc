// Id selection and renumbering: remap keeps the records whose id at one
// position a mask selects and renumbers those ids by the mask's running sum.
#include "record_ops.h"

namespace nubrel::counts {

namespace {

// VecV1 takes any k and renumbers its one position.
template <int N, class T>
PyObject *renumber(CountVecObject<N, T> *self, int k, PyObject *filt) {
    const int position = std::is_void<T>::value && N == 1 ? 0 : k;
    return renumber_ids<N, T>(self, position, filt, &Family<N, T>::type);
}

}  // namespace

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::remap(Self *self, int k, PyObject *filt, int skip_dispatch) {
    PyObject *result = nullptr;
    if (!skip_dispatch && pyb::override_object<&remap_py>(self, &F::type, result, int32_t(k), filt)) return result;
    result = renumber(self, k, filt);
    if (!result) pyb::add_traceback(pyb::qualname<&remap_py>());
    return result;
}

// The result is of the member's own class, also for a subclass instance.
template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::remap_py(Self *self, pyb::WideInt k, pyb::NdArray filt) {
    return renumber(self, k, filt.o);
}

#define PALLUM_COUNT_REMAP(N, T) template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_REMAP)
PALLUM_SET_FAMILY(PALLUM_COUNT_REMAP)
#undef PALLUM_COUNT_REMAP

}  // namespace nubrel::counts
