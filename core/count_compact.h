// Compaction of count-vector records: sort by smallerAddr<N,T> and sum the
// counts of equal keys, in place (records without a count, T = void: equal
// keys collapse to one).
#ifndef PALLUM_CORE_COUNT_COMPACT_H
#define PALLUM_CORE_COUNT_COMPACT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "sparse_core.h"

// Copies a record whole, pad bytes included (plain assignment may skip the
// pad, and the item vector file stores records byte for byte).
template <int N, class T>
inline void copy_item(CountItem<N, T> &dst, const CountItem<N, T> &src) {
    std::memcpy(static_cast<void *>(&dst), &src, sizeof(CountItem<N, T>));
}

// All bytes zero, pad included: how new records start.
template <int N, class T>
inline void zero_item(CountItem<N, T> &r) {
    std::memset(static_cast<void *>(&r), 0, sizeof(CountItem<N, T>));
}

template <int N, class T>
inline void swap_items(CountItem<N, T> &a, CountItem<N, T> &b) {
    CountItem<N, T> t;
    copy_item(t, a);
    copy_item(a, b);
    copy_item(b, t);
}

namespace pallum_detail {

// Byte b of a record's key, most significant first: bytes 0-3 are addr[0]
// from its high byte down, bytes 4-7 addr[1], ...  Ordering records by these
// bytes as unsigned numbers is exactly smallerAddr<N,T>.
template <int N, class T>
inline unsigned key_byte(const CountItem<N, T> &r, int b) {
    return (r.addr[b >> 2] >> (24 - 8 * (b & 3))) & 0xFFu;
}

template <int N, class T>
inline void insertion_sort(CountItem<N, T> *a, size_t n) {
    smallerAddr<N, T> less;
    for (size_t i = 1; i < n; ++i) {
        if (!less(a[i], a[i - 1])) continue;
        CountItem<N, T> v;
        copy_item(v, a[i]);
        size_t j = i;
        do {
            copy_item(a[j], a[j - 1]);
            --j;
        } while (j > 0 && less(v, a[j - 1]));
        copy_item(a[j], v);
    }
}

// Below this many records a bucket is finished by insertion sort.
constexpr size_t kSmallSort = 48;

// In-place MSD radix sort (American flag sort) over the key bytes from
// byte b on.  Records move whole (pad bytes included).  Levels where every
// record shares the byte cost one counting pass and no moves.  Recursion
// depth is at most 4N levels with two 256-entry tables per level; nothing
// is allocated.
template <int N, class T>
void radix_sort(CountItem<N, T> *a, size_t n, int b) {
    using Item = CountItem<N, T>;
    for (; b < 4 * N; ++b) {
        if (n < kSmallSort) {
            insertion_sort(a, n);
            return;
        }
        size_t count[256] = {};
        for (size_t i = 0; i < n; ++i) ++count[key_byte(a[i], b)];
        if (count[key_byte(a[0], b)] == n) continue;  // one bucket: next byte

        size_t next[256];  // next free slot of each bucket
        size_t end[256];
        size_t sum = 0;
        for (int c = 0; c < 256; ++c) {
            next[c] = sum;
            sum += count[c];
            end[c] = sum;
        }
        // Cycle leader permutation: each record is moved once into its bucket.
        for (int c = 0; c < 256; ++c) {
            while (next[c] < end[c]) {
                Item v;
                copy_item(v, a[next[c]]);
                unsigned d = key_byte(v, b);
                while (d != unsigned(c)) {
                    swap_items(v, a[next[d]++]);
                    d = key_byte(v, b);
                }
                copy_item(a[next[c]++], v);
            }
        }
        if (b + 1 == 4 * N) return;  // every bucket holds one key
        size_t start = 0;
        for (int c = 0; c < 256; ++c) {
            if (count[c] > 1) radix_sort(a + start, count[c], b + 1);
            start += count[c];
        }
        return;
    }
}

}  // namespace pallum_detail

// compact_items<N,T>(items[n]): sorts the records ascending by
// smallerAddr<N,T> and sums the counts of equal keys into the first record
// of each key (int sums wrap modulo 2^32; zero sums stay; T = void keeps
// the first record of each key).  Returns the new
// record count; records past it are left as garbage.
// Preconditions: none.  Records already non-decreasing are not sorted, and
// a strictly ascending array is only read.
// Cost: O(n) when already sorted; otherwise O(n * 4N) byte passes at worst,
// in place, allocation-free, never fails.  Equal keys are summed in an
// unspecified order (float sums of three or more may differ in the last bits).
template <int N, class T>
size_t compact_items(CountItem<N, T> *a, size_t n) noexcept {
    if (n < 2) return n;
    smallerAddr<N, T> less;
    size_t i = 1;
    while (i < n && !less(a[i], a[i - 1])) ++i;
    if (i < n) pallum_detail::radix_sort(a, n, 0);

    size_t o = 0;
    for (size_t r = 1; r < n; ++r) {
        if (same_addr(a[r], a[o])) {
            if constexpr (!std::is_void<T>::value) a[o].count = pallum_detail::add_values(a[o].count, a[r].count);
        } else if (++o != r) {
            copy_item(a[o], a[r]);
        }
    }
    return o + 1;
}

#endif
