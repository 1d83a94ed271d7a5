// Point lookup (get_count) and largest id (get_maxcol).  Neither compacts
// the vector nor changes its records.  The native slots search the records
// as if they were compact (their one caller in this module,
// get_type_counts, compacts first); the Python methods answer right on any
// vector: one whose flag is clear is checked once, and while it is not in
// fact compact each lookup reads all its records.
#include "count_vec.h"

#include <algorithm>

namespace nubrel::counts {

namespace {

// Whether the records are compact.  A clear flag is set where one pass
// finds them strictly ascending (the flag then tells what was already
// true: no record moves).
template <int N, class T>
bool settle_compact(CountVecObject<N, T> *self) {
    if (!self->compact && strictly_ascending(self->items.data, self->items.size)) self->compact = 1;
    return self->compact != 0;
}

// The answer for `key` from records a[n] in any order, in one pass: the sum
// of the counts of every record with the key, in record order and in the
// count type, starting from the first such record's count (T(0) when no
// record has it); for the set vectors whether any record has it.
template <class Answer, int N, class T>
Answer count_unordered(const CountItem<N, T> *a, size_t n, const CountItem<N, T> &key) {
    size_t i = 0;
    while (i < n && !same_addr(a[i], key)) ++i;
    if (i == n) return Answer{};
    if constexpr (std::is_void<T>::value) {
        return true;
    } else {
        T sum = a[i].count;
        for (++i; i < n; ++i)
            if (same_addr(a[i], key)) sum = pallum_detail::add_values(sum, a[i].count);
        return sum;
    }
}

// The largest first id of records a[n] (n >= 1) in any order, compared
// unsigned and read as a signed 32-bit number: what the last record holds
// once they are compact.
template <int N, class T>
int largest_first_id(const CountItem<N, T> *a, size_t n) {
    coordinate_t m = a[0].addr[0];
    for (size_t i = 1; i < n; ++i) m = std::max(m, a[i].addr[0]);
    return int32_t(m);
}

}  // namespace

// Searches the records as compact ones: on a vector that is not compact it
// may miss a key it holds, or give one record's count of several.  The
// key's count, or for the set vectors whether it is there.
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

// The ids are converted (which may run Python code that changes the
// vector) before the body reads the records.
template <int N, class T, size_t... I>
auto Ops<N, T, std::index_sequence<I...>>::get_count_py(Self *self, WideId<I>... ids) -> Answer {
    if (settle_compact(self)) return get_count(self, ids.v..., 1);
    Item key{};
    ((key.addr[I] = ids.v), ...);
    return count_unordered<Answer>(self->items.data, self->items.size, key);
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

// k = 0 on a vector that is not compact scans the first ids; every other k
// (k > 0 scans anyway) goes to the native computation.
template <int N, class T, size_t... I>
int32_t Ops<N, T, std::index_sequence<I...>>::get_maxcol_py(Self *self, std::optional<pyb::WideInt> k) {
    const int32_t at = k ? int32_t(*k) : 0;
    if (at == 0 && !settle_compact(self)) return largest_first_id(self->items.data, self->items.size);
    return get_maxcol(self, at, 1);
}

#define PALLUM_COUNT_LOOKUP(N, T) template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_LOOKUP)
PALLUM_SET_FAMILY(PALLUM_COUNT_LOOKUP)
#undef PALLUM_COUNT_LOOKUP

}  // namespace nubrel::counts
