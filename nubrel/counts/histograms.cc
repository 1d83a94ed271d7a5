// Id histograms: get_type_counts, the number of keys per id at one position.
#include "record_ops.h"

namespace nubrel::counts {

namespace {

// The array is as long as get_maxcol (overrides honoured) plus one.  The
// count vectors form that exactly (a largest id of 2^31 - 1 asks for 2^31
// entries); the set vectors form it in signed 32 bits, wrapping at 2^31 - 1
// to -2^31, which numpy refuses as a length.
template <int N, class T>
PyObject *histogram(CountVecObject<N, T> *self, int k) {
    if constexpr (std::is_void<T>::value)
        return id_histogram<N, T>(self, k, [self, k] {
            return int64_t(int32_t(uint32_t(self->vtab->get_maxcol(self, 0, k)) + 1u));
        });
    else
        return id_histogram<N, T>(self, k, [self, k] { return int64_t(self->vtab->get_maxcol(self, k, 0)) + 1; });
}

}  // namespace

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::get_type_counts(Self *self, int skip_dispatch, int k) {
    PyObject *result = nullptr;
    if (!skip_dispatch && pyb::override_object<&get_type_counts_py>(self, pyb::ndarray_type, result, int32_t(k)))
        return result;
    result = histogram(self, k);
    if (!result) pyb::add_traceback(pyb::qualname<&get_type_counts_py>());
    return result;
}

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::get_type_counts_py(Self *self, std::optional<pyb::WideInt> k) {
    return histogram(self, k.value_or(pyb::WideInt{}));
}

#define PALLUM_COUNT_HISTOGRAMS(N, T) template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_HISTOGRAMS)
PALLUM_SET_FAMILY(PALLUM_COUNT_HISTOGRAMS)
#undef PALLUM_COUNT_HISTOGRAMS

}  // namespace nubrel::counts
