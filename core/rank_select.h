// Order statistics without a full sort: the element that sorting would put
// at a given position, found by selection.
#ifndef PALLUM_CORE_RANK_SELECT_H
#define PALLUM_CORE_RANK_SELECT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "unaligned.h"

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

// select_ranks(vals, lo, hi, ranks[k], less): permutes vals[lo, hi) so
// that, for every r in ranks, vals[r] holds the element that sorting
// vals[lo, hi) by `less` would put there.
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

inline int trailing_zeros(uint32_t d) { return __builtin_ctz(d); }
inline int trailing_zeros(uint64_t d) { return __builtin_ctzll(d); }

// Unsigned keys that order like the values: ints with the sign bit flipped,
// floats by their bits (those of negatives reversed), every NaN one key
// above all numbers.  Values of equal key are identical but for NaN
// payloads; value() gives a value of a key.
template <class T>
struct OrderKey;
template <>
struct OrderKey<int> {
    using K = uint32_t;
    static K of(int v) { return uint32_t(v) ^ 0x80000000u; }
    static int value(K k) { return int(k ^ 0x80000000u); }
};
template <class T, class K>
struct FloatOrderKey {
    static constexpr K kSign = K(1) << (8 * sizeof(K) - 1);
    static K of(T v) {
        K b;
        std::memcpy(&b, &v, sizeof b);
        using S = std::make_signed_t<K>;
        const K key = b ^ (K(S(b) >> (8 * sizeof(K) - 1)) | kSign);
        return v != v ? ~K(0) : key;
    }
    static T value(K k) {
        const K b = (k & kSign) ? k & ~kSign : ~k;
        T v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
};
template <>
struct OrderKey<float> : FloatOrderKey<float, uint32_t> {
    using K = uint32_t;
};
template <>
struct OrderKey<double> : FloatOrderKey<double, uint64_t> {
    using K = uint64_t;
};

// equal_values_differ(vals[n]): whether vals hold values that compare equal
// but differ in their bits: 0.0 beside -0.0, or any NaN (whose payloads and
// signs may differ).  Cost: one pass, no allocation.  P: const T * or an
// unaligned pointer (core/unaligned.h).
template <class T, class P>
bool equal_values_differ(P vals, size_t n) {
    if constexpr (std::is_floating_point<T>::value) {
        using Key = OrderKey<T>;
        using K = typename Key::K;
        // Bit 0: +0.0 seen, bit 1: -0.0, bit 2: a NaN.
        unsigned seen = 0;
        for (size_t i = 0; i < n; ++i) {
            const K x = Key::of(vals[i]);
            seen |= unsigned(x == Key::kSign) | unsigned(x == Key::kSign - 1) << 1 | unsigned(x == ~K(0)) << 2;
        }
        return seen == 3 || seen >= 4;
    } else {
        (void)vals;
        (void)n;
        return false;
    }
}

// Whether the values out[k] found at ranks of vals[n] are the only ones a
// sort can put there: a zero or a NaN found may have equals of other bits
// (the other zero, a NaN of another payload), and which of those a sort
// puts at the rank is that sort's own choice.  Any other value's equals all
// have its bits.
template <class T, class P>
bool answers_fixed(P vals, size_t n, const T *out, size_t k) {
    for (size_t j = 0; j < k; ++j)
        if (out[j] == 0 || out[j] != out[j]) return !equal_values_differ<T>(vals, n);
    return true;
}

// select_by_key(vals[n], ranks[k], out[k]): out[j] = the element that
// sorting vals ascending (every NaN last) puts at position ranks[j].
// Preconditions: ranks ascend strictly and are below n < 2^32.
// The keys go into at most 2^16 buckets of equal width spanning the keys of
// a sample (keys beyond it go to a first and a last bucket), and a histogram
// finds the bucket of each rank.  A bucket that holds one key (but the first
// and the last: when all keys lie on a grid as wide as a bucket, such as
// whole numbers stored as floats) gives its key as the answer; the elements
// of the other buckets wanted are gathered and selected among.
// Returns false (out then of no use) when those are more than half of vals,
// values crowded into few buckets (a sample foretells most such cases before
// the first pass): sorting all of them costs no more.  Returns false when
// vals changed between the passes (a buffer that others write: a bucket
// then gathers more or fewer elements than it counted).  Returns false too when
// a value found is a zero or a NaN and vals hold values that compare equal
// but differ in their bits (see answers_fixed): only the sort at hand can
// tell which of them it puts at such a rank.
// Cost: one pass over vals for the histogram, and one more when elements
// are gathered, plus a selection among them; allocates a sample of 4096
// keys, four tables of 2^16 entries and the gathered elements.
// vals may lie at any alignment (a record lent by a buffer): the body is
// one template over the array's pointer type (see core/unaligned.h).
template <class T, class P>
bool select_by_key_in(P vals, size_t n, const size_t *ranks, size_t k, T *out);

template <class T>
bool select_by_key(const T *vals, size_t n, const size_t *ranks, size_t k, T *out) {
    return unaligned::visit([&](auto v) { return select_by_key_in<T>(v, n, ranks, k, out); }, vals);
}

template <class T, class P>
bool select_by_key_in(P vals, size_t n, const size_t *ranks, size_t k, T *out) {
    using Key = OrderKey<T>;
    using K = typename Key::K;
    constexpr size_t kBuckets = size_t(1) << 16, kSample = 4096;
    if (n == 0 || k == 0) return true;
    // The span of the numbers among evenly spread elements.
    std::vector<K> sample;
    sample.reserve(kSample + 1);
    for (size_t i = 0, step = n > kSample ? n / kSample : 1; i < n; i += step) sample.push_back(Key::of(vals[i]));
    std::sort(sample.begin(), sample.end());
    const auto numbers = std::is_floating_point<T>::value
                             ? std::lower_bound(sample.begin(), sample.end(), ~K(0))  // NaNs last
                             : sample.end();
    const K lo = numbers == sample.begin() ? ~K(0) : sample.front();
    const K hi = numbers == sample.begin() ? ~K(0) : *(numbers - 1);
    // Bucket 0 takes the keys below the sampled ones, the last bucket those
    // beyond (NaNs included), the others one step of 2^shift keys each.
    int shift = 0;
    while ((K(hi - lo) >> shift) >= kBuckets - 2) ++shift;
    // Numbers often lie on a grid (whole numbers stored as floats have keys
    // that share their low zero bits): when the sampled ones do, and the
    // grid is no finer than the buckets need, a bucket is one grid step
    // wide.  If all elements prove to lie on it, each bucket holds one key.
    int grid = int(8 * sizeof(K)) - 1;
    for (auto x = sample.begin(); x != numbers; ++x)
        if (*x != lo) grid = std::min(grid, trailing_zeros(K(*x - lo)));
    const bool on_grid = grid >= shift;
    if (on_grid) shift = grid;
    const K off_grid = (K(1) << shift) - 1;
    auto bucket_of_key = [&](K x) {
        const K steps = K(x - lo) >> shift;
        return x < lo ? 0 : steps < kBuckets - 2 ? size_t(steps) + 1 : kBuckets - 1;
    };
    auto bucket = [&](T v) { return bucket_of_key(Key::of(v)); };
    // The sample foretells what is to be gathered (unless buckets may prove
    // to hold one key each): when the buckets of the ranks hold most of it,
    // sorting is the cheaper way.
    if (!on_grid) {
        const size_t m = sample.size();
        size_t wanted = 0, last = kBuckets;
        for (size_t j = 0; j < k; ++j) {
            const size_t b = bucket_of_key(sample[std::min(m - 1, ranks[j] * m / n)]);
            if (b == last) continue;
            last = b;
            const auto from =
                std::partition_point(sample.begin(), sample.end(), [&](K x) { return bucket_of_key(x) < b; });
            const auto to = std::partition_point(from, sample.end(), [&](K x) { return bucket_of_key(x) == b; });
            wanted += size_t(to - from);
        }
        if (wanted > m / 2) return false;
    }

    // first[b]: where bucket b starts in sorted order.  Buckets but the
    // first and the last hold one key each unless an element lies off the
    // grid.
    // strays[b]: the bits off the grid of bucket b's keys (none: the bucket
    // holds one key), kept per bucket so that a few numbers off the grid
    // (sums of whole numbers beyond the sampled span, say) cost only their
    // own buckets.
    std::vector<uint32_t> first(kBuckets + 1, 0);
    std::vector<K> strays(kBuckets, 0);
    for (size_t i = 0; i < n; ++i) {
        const K x = Key::of(vals[i]);
        const size_t b = bucket_of_key(x);
        ++first[b + 1];
        strays[b] |= K(x - lo) & off_grid;
    }
    for (size_t b = 0; b < kBuckets; ++b) first[b + 1] += first[b];

    // Each bucket to gather gets a stretch of `got`; fill[b] is where its
    // next element goes.  The others all point at one spare slot past the
    // end, which every element not wanted overwrites: no branch per element.
    std::vector<size_t> of_rank(k), local(k);
    std::vector<uint32_t> fill(kBuckets, 0);
    std::vector<bool> gathered(kBuckets, false);
    size_t total = 0;
    for (size_t j = 0; j < k; ++j) {
        const size_t b = size_t(std::upper_bound(first.begin(), first.end(), ranks[j]) - first.begin()) - 1;
        of_rank[j] = b;
        if (strays[b] == 0 && b > 0 && b < kBuckets - 1) {
            out[j] = Key::value(K(lo + (K(b - 1) << shift)));
            continue;
        }
        if (!gathered[b]) {
            gathered[b] = true;
            fill[b] = uint32_t(total);
            total += first[b + 1] - first[b];
        }
        local[j] = fill[b] + (ranks[j] - first[b]);
    }
    if (total == 0) return answers_fixed(vals, n, out, k);
    if (total > n / 2) return false;
    const uint32_t spare = uint32_t(total);
    for (size_t b = 0; b < kBuckets; ++b)
        if (!gathered[b]) fill[b] = spare;
    std::vector<T> got(total + 1);
    for (size_t i = 0; i < n; ++i) {
        const T v = vals[i];  // once: the element stored is the one whose bucket was taken
        uint32_t &f = fill[bucket(v)];
        got[f] = v;
        f += f != spare;
    }
    // Each stretch must now be full, and no fuller: values that changed
    // between the histogram and this pass (a buffer that others write) may
    // have sent more or fewer elements to a bucket.  Writes stayed within
    // got either way (a cursor that passes its stretch runs at most up to
    // the spare slot, where it stops); the sort then answers instead.
    // Stretches follow in bucket order.
    for (size_t b = 0, at = 0; b < kBuckets; ++b) {
        if (!gathered[b]) continue;
        at += first[b + 1] - first[b];
        if (fill[b] != at) return false;
    }
    // Now fill[b] is where the stretch of bucket b ends.  Ranks of one
    // bucket are neighbours in `ranks`.
    auto less = [](T a, T b) { return Key::of(a) < Key::of(b); };
    for (size_t j = 0; j < k;) {
        const size_t b = of_rank[j];
        size_t e = j;
        while (e < k && of_rank[e] == b) ++e;
        if (gathered[b]) {
            select_ranks(got.data(), fill[b] - (first[b + 1] - first[b]), fill[b], local.data() + j, e - j, less);
            for (size_t t = j; t < e; ++t) out[t] = got[local[t]];
        }
        j = e;
    }
    return answers_fixed(vals, n, out, k);
}

#endif
