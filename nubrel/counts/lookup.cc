// Point lookup (get_count) and largest id (get_maxcol): both read the
// records as they stand, without compacting.
#include "count_vec.h"

#include <algorithm>

namespace nubrel::counts {

// Searches the records as they lie (a vector that is not compact may miss
// a key it holds): the key's count, or for the set vectors whether it is
// there.
template <int N, class T, size_t... I>
auto Ops<N, T, std::index_sequence<I...>>::get_count(Self *self, Coord<I>... ids, int skip_dispatch) -> Answer {
    Answer result{};
    if (!skip_dispatch && pyb::override_call<&get_count_py>(self, result, ids...)) return result;
    Item key{};
    ((key.addr[I] = ids), ...);
    const Item *begin = self->items.data, *end = begin + self->items.size;
    const Item *at = std::lower_bound(begin, end, key, smallerAddr<N, T>());
    const bool found = at != end && same_addr(*at, key);
    if constexpr (std::is_void<T>::value)
        return found;
    else
        return found ? at->count : T(0);
}

template <int N, class T, size_t... I>
auto Ops<N, T, std::index_sequence<I...>>::get_count_py(Self *self, WideId<I>... ids) -> Answer {
    return get_count(self, ids.v..., 1);
}

// Ids are read as signed 32-bit numbers here: an id of 2^31 or more counts
// as negative.  k = 0 reads the last record only (the largest first id of a
// compact vector).  Any record count is handled.
template <int N, class T, size_t... I>
int Ops<N, T, std::index_sequence<I...>>::get_maxcol(Self *self, int k, int skip_dispatch) {
    int result = 0;
    if (!skip_dispatch && pyb::override_call<&get_maxcol_py>(self, result, int32_t(k))) return result;
    if (k < 0 || k >= N) {
        PyErr_SetNone(PyExc_AssertionError);
        pyb::unraisable(pyb::qualname<&get_maxcol_py>());
        return 0;
    }
    const size_t n = self->items.size;
    if (n == 0) return -1;
    const Item *items = self->items.data;
    if (k == 0) return int32_t(items[n - 1].addr[0]);
    int m = -1;
    for (size_t i = 0; i < n; ++i) m = std::max(m, int(int32_t(items[i].addr[k])));
    return m;
}

template <int N, class T, size_t... I>
int Ops<N, T, std::index_sequence<I...>>::get_maxcol_flag_first(Self *self, int skip_dispatch, int k) {
    return get_maxcol(self, k, skip_dispatch);
}

template <int N, class T, size_t... I>
int32_t Ops<N, T, std::index_sequence<I...>>::get_maxcol_py(Self *self, std::optional<pyb::WideInt> k) {
    return get_maxcol(self, k ? int32_t(*k) : 0, 1);
}

#define PALLUM_COUNT_LOOKUP(N, T) template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_LOOKUP)
PALLUM_SET_FAMILY(PALLUM_COUNT_LOOKUP)
#undef PALLUM_COUNT_LOOKUP

}  // namespace nubrel::counts
