// Order statistics without a full sort: the element that sorting would put
// at a given position, found by selection.
#ifndef PALLUM_CORE_RANK_SELECT_H
#define PALLUM_CORE_RANK_SELECT_H

#include <algorithm>
#include <cstddef>
#include <type_traits>

// stable_rank_value(vals[n], idx): the element that a stable ascending sort
// of vals (by operator<) puts at position idx.
// Preconditions: idx < n; vals holds no NaN (unordered values have no rank
// that a selection could find).
// Elements that compare equal are identical but for the zeros of the
// floating types (-0.0 == 0.0); among those a stable sort keeps the input
// order, so a rank that falls among the zeros is answered from the input
// order itself.
// vals is permuted.  Cost: O(n) expected, no allocation.
template <class T>
T stable_rank_value(T *vals, size_t n, size_t idx) {
    if constexpr (std::is_floating_point<T>::value) {
        size_t below = 0, zeros = 0;
        for (size_t i = 0; i < n; ++i) {
            below += vals[i] < 0;
            zeros += vals[i] == 0;
        }
        if (idx >= below && idx - below < zeros) {
            size_t j = idx - below;
            for (size_t i = 0; i < n; ++i)
                if (vals[i] == 0 && j-- == 0) return vals[i];
        }
    }
    std::nth_element(vals, vals + idx, vals + n);
    return vals[idx];
}

// Ascending order with every NaN after all numbers (the order of a numeric
// array sort); a strict weak order also when NaNs are present.
template <class T>
struct NanLast {
    bool operator()(T a, T b) const {
        if constexpr (std::is_floating_point<T>::value)
            return a < b || (b != b && a == a);
        else
            return a < b;
    }
};

// select_ranks(vals, lo, hi, ranks[k]): permutes vals[lo, hi) so that, for
// every r in ranks, vals[r] holds the element that sorting vals[lo, hi) by
// `less` would put there.
// Preconditions: ranks ascend strictly and lie in [lo, hi).
// Cost: O((hi - lo) log k) expected, no allocation.
template <class T, class Less>
void select_ranks(T *vals, size_t lo, size_t hi, const size_t *ranks, size_t k, Less less) {
    while (k > 0) {
        const size_t mid = k / 2, r = ranks[mid];
        std::nth_element(vals + lo, vals + r, vals + hi, less);
        select_ranks(vals, lo, r, ranks, mid, less);
        lo = r + 1;
        ranks += mid + 1;
        k -= mid + 1;
    }
}

#endif
