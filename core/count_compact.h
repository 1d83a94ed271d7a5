// Compaction of count-vector records: sort by smallerAddr<N,T> and sum the
// counts of equal keys, in place.  T = void (records without a count) is
// taken as well: equal keys then simply collapse into one.
#ifndef PALLUM_CORE_COUNT_COMPACT_H
#define PALLUM_CORE_COUNT_COMPACT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Adds src's count to dst's, in the count type (int wraps); nothing for
// records without a count.
template <int N, class T>
inline void add_count_of(CountItem<N, T> &dst, const CountItem<N, T> &src) {
    if constexpr (!std::is_void<T>::value) dst.count = add_values(dst.count, src.count);
}

// Whether the record type has bytes that are neither ids nor count.
template <int N, class T>
constexpr bool has_pad() {
    if constexpr (std::is_void<T>::value)
        return sizeof(CountItem<N, T>) != N * sizeof(coordinate_t);
    else
        return sizeof(CountItem<N, T>) != N * sizeof(coordinate_t) + sizeof(T);
}

// Byte b of a record's key, most significant first: bytes 0-3 are addr[0]
// from its high byte down, bytes 4-7 addr[1], ...  Ordering records by these
// bytes as unsigned numbers is exactly smallerAddr<N,T>.
template <int N, class T>
inline unsigned key_byte(const CountItem<N, T> &r, int b) {
    return (r.addr[b >> 2] >> (24 - 8 * (b & 3))) & 0xFFu;
}

// The smallest and largest value of each id over a range of records.
template <int N>
struct KeySpan {
    coordinate_t lo[N], hi[N];
};

template <int N, class T>
KeySpan<N> key_span(const CountItem<N, T> *a, size_t n) {
    KeySpan<N> s;
    for (int k = 0; k < N; ++k) s.lo[k] = s.hi[k] = a[0].addr[k];
    for (size_t i = 1; i < n; ++i) {
        for (int k = 0; k < N; ++k) {
            s.lo[k] = std::min(s.lo[k], a[i].addr[k]);
            s.hi[k] = std::max(s.hi[k], a[i].addr[k]);
        }
    }
    return s;
}

// The key bytes that can differ between records of the span, as a bit mask
// (bit b: key byte b): an id's leading bytes that its smallest and largest
// value share are the same in every record, and a sort skips them.
template <int N>
uint32_t varying_bytes(const KeySpan<N> &s, int first_id = 0) {
    uint32_t mask = 0;
    for (int k = first_id; k < N; ++k) {
        const coordinate_t diff = s.lo[k] ^ s.hi[k];
        for (int j = 0; j < 4; ++j)
            if (diff >> (24 - 8 * j)) mask |= 1u << (4 * k + j);
    }
    return mask;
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

// Counts the records of each value of key byte b.  Two tables, filled by
// alternate records and summed, so that runs of one byte value (a frequent
// id) do not chain every increment on the one before.
template <int N, class T>
void count_key_byte(const CountItem<N, T> *a, size_t n, int b, size_t count[256]) {
    size_t other[256] = {};
    std::fill(count, count + 256, size_t(0));
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        ++count[key_byte(a[i], b)];
        ++other[key_byte(a[i + 1], b)];
    }
    if (i < n) ++count[key_byte(a[i], b)];
    for (int c = 0; c < 256; ++c) count[c] += other[c];
}

// Moves every record into its bucket, in place (cycle leader permutation):
// bucket_of(record) < nb; bucket b's slots are [next[b], end[b]) on entry,
// and next[b] is advanced to end[b].  Each record is moved once.
template <int N, class T, class Idx, class BucketOf>
void permute_to_buckets(CountItem<N, T> *a, size_t nb, Idx *next, const Idx *end, BucketOf bucket_of) {
    for (size_t c = 0; c < nb; ++c) {
        while (next[c] < end[c]) {
            CountItem<N, T> v;
            copy_item(v, a[next[c]]);
            size_t d = bucket_of(v);
            while (d != c) {
                swap_items(v, a[next[d]++]);
                d = bucket_of(v);
            }
            copy_item(a[next[c]++], v);
        }
    }
}

// In-place MSD radix sort (American flag sort) over the key bytes from
// byte b on that `varying` marks (see varying_bytes); the others hold the
// same value in every record.  Records move whole (pad bytes included).
// Levels where every record of a bucket shares the byte cost one counting
// pass and no moves.  Recursion depth is at most 4N levels with two
// 256-entry tables per level; nothing is allocated.
template <int N, class T>
void radix_sort(CountItem<N, T> *a, size_t n, int b, uint32_t varying) {
    using Item = CountItem<N, T>;
    for (; b < 4 * N; ++b) {
        if (!(varying >> b & 1u)) continue;
        if (n < kSmallSort) {
            insertion_sort(a, n);
            return;
        }
        size_t count[256];
        count_key_byte(a, n, b, count);
        if (count[key_byte(a[0], b)] == n) continue;  // one bucket: next byte

        size_t next[256];  // next free slot of each bucket
        size_t end[256];
        size_t sum = 0;
        for (int c = 0; c < 256; ++c) {
            next[c] = sum;
            sum += count[c];
            end[c] = sum;
        }
        permute_to_buckets(a, 256, next, end, [b](const Item &r) { return size_t(key_byte(r, b)); });
        if ((varying >> (b + 1)) == 0) return;  // every bucket holds one key
        size_t start = 0;
        for (int c = 0; c < 256; ++c) {
            if (count[c] > 1) radix_sort(a + start, count[c], b + 1, varying);
            start += count[c];
        }
        return;
    }
}

// Sums the counts of equal neighbours of sorted records into the first of
// each key, moving the survivors to the front; returns their number.
template <int N, class T>
size_t merge_sorted(CountItem<N, T> *a, size_t n) {
    size_t o = 0;
    for (size_t r = 1; r < n; ++r) {
        if (same_addr(a[r], a[o])) {
            add_count_of(a[o], a[r]);
        } else if (++o != r) {
            copy_item(a[o], a[r]);
        }
    }
    return o + 1;
}

// The same from sorted records a[n] into out[0..] (apart from a, or
// before it); returns how many were written.
template <int N, class T>
size_t merge_sorted_into(CountItem<N, T> *a, size_t n, CountItem<N, T> *out) {
    size_t o = 0, k = 0;
    for (size_t j = 1; j < n; ++j) {
        if (same_addr(a[j], a[k])) {
            add_count_of(a[k], a[j]);
        } else {
            copy_item(out[o++], a[k]);
            k = j;
        }
    }
    copy_item(out[o++], a[k]);
    return o;
}

// ---------------------------------------------------------------------------
// Compaction by rows, with scratch memory, as a CSR matrix is built from
// unordered entries.  One counting pass over the first id (the row) gives
// each row's place in the sorted order; one scatter moves every record into
// its bucket in a scratch array, keeping order; each bucket is then sorted
// and merged, and the result written from the start of the record array.
//
// A bucket is one row when there are few rows (at most kDirectRows): the
// scatter's open write positions then stay in the cache, and the scratch
// holds the records without their row id where they carry no pad bytes.
// With more rows a bucket is a block of 2^shift consecutive rows, about
// kBlock records on average, sorted by row through a buffer (a second
// counting sort, inside the cache) before its rows are.

constexpr uint64_t kDirectRows = 1 << 16;
constexpr size_t kBlock = 16384;

// The rows of two-id records with many records for the width of their
// column range are summed in dense arrays indexed by column instead of
// sorted: a bit per column marks the columns met; the first count of a
// column is taken as it is (a lone -0.0 or NaN keeps its bits), later ones
// are added.  Draining visits the marked columns in ascending order.
template <class T>
struct DenseRow {
    static constexpr bool counted = !std::is_void<T>::value;
    using Sum = typename std::conditional<counted, T, char>::type;
    coordinate_t lo = 0;
    size_t words = 0;
    uint64_t *seen = nullptr;
    Sum *sums = nullptr;

    bool open(coordinate_t first, size_t width) {
        lo = first;
        words = (width + 63) / 64;
        seen = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
        if (counted) sums = static_cast<Sum *>(std::malloc(width * sizeof(Sum)));
        if (!seen || (counted && !sums)) {
            std::free(seen);
            std::free(sums);
            seen = nullptr;
            sums = nullptr;
        }
        return seen != nullptr;
    }
    ~DenseRow() {
        std::free(seen);
        std::free(sums);
    }
    void add(coordinate_t c, Sum v) {
        const size_t k = c - lo;
        const uint64_t bit = uint64_t(1) << (k & 63);
        if constexpr (counted) sums[k] = (seen[k >> 6] & bit) ? add_values(sums[k], v) : v;
        seen[k >> 6] |= bit;
    }
    // Calls out(column, sum) in ascending column order and clears the marks.
    template <class Out>
    void drain(Out out) {
        for (size_t w = 0; w < words; ++w) {
            uint64_t bits = seen[w];
            if (!bits) continue;
            seen[w] = 0;
            do {
                const size_t k = w * 64 + size_t(__builtin_ctzll(bits));
                bits &= bits - 1;
                out(coordinate_t(lo + k), counted ? sums[k] : Sum());
            } while (bits);
        }
    }
};

// What the scratch holds of a record: the whole record, or (Strip) the
// record without its row id.
template <int N, class T, bool Strip>
struct RowEntry {
    using Rest = CountItem<N, T>;
    static constexpr int shift_ids = 0;  // ids of Rest start at id 0
    static void strip(Rest &out, const CountItem<N, T> &r) { copy_item(out, r); }
    static void join(CountItem<N, T> &out, coordinate_t, const Rest &r) { copy_item(out, r); }
};

template <int N, class T>
struct RowEntry<N, T, true> {
    using Rest = CountItem<N - 1, T>;
    static constexpr int shift_ids = 1;  // Rest's id k is the record's id k+1
    static void strip(Rest &out, const CountItem<N, T> &r) {
        for (int k = 1; k < N; ++k) out.addr[k - 1] = r.addr[k];
        if constexpr (!std::is_void<T>::value) out.count = r.count;
    }
    static void join(CountItem<N, T> &out, coordinate_t row, const Rest &r) {
        out.addr[0] = row;
        for (int k = 1; k < N; ++k) out.addr[k] = r.addr[k - 1];
        if constexpr (!std::is_void<T>::value) out.count = r.count;
    }
};

// Sorts and merges the m entries of one row, writing the merged records to
// out[0..]; out lies before seg's records or apart from them.  Returns how
// many were written.
template <int N, class T, bool Strip>
struct RowMerger {
    using E = RowEntry<N, T, Strip>;
    using Rest = typename E::Rest;
    static constexpr int M = N - E::shift_ids;  // ids in Rest
    uint32_t varying;     // key bytes of Rest that vary within a row
    uint64_t width;       // span of the last id (dense rows of two ids)
    coordinate_t lo_col;  // its smallest value
    DenseRow<T> dense;
    bool dense_tried = false;

    size_t operator()(coordinate_t row, Rest *seg, size_t m, CountItem<N, T> *out) {
        if constexpr (N == 2) {
            if (m >= 16 && width <= 256 * uint64_t(m)) {
                if (!dense_tried) {
                    dense_tried = true;
                    dense.open(lo_col, size_t(width));
                }
                if (dense.seen) {
                    for (size_t k = 0; k < m; ++k) {
                        if constexpr (std::is_void<T>::value)
                            dense.add(seg[k].addr[M - 1], 0);
                        else
                            dense.add(seg[k].addr[M - 1], seg[k].count);
                    }
                    size_t o = 0;
                    dense.drain([&](coordinate_t c, typename DenseRow<T>::Sum v) {
                        CountItem<N, T> &rec = out[o++];
                        rec.addr[0] = row;
                        rec.addr[1] = c;
                        if constexpr (!std::is_void<T>::value) rec.count = v;
                    });
                    return o;
                }
            }
        }
        if (m < kSmallSort)
            insertion_sort(seg, m);
        else
            radix_sort(seg, m, 0, varying);
        size_t o = 0, k = 0;
        for (size_t j = 1; j < m; ++j) {
            if (same_addr(seg[j], seg[k])) {
                add_count_of(seg[k], seg[j]);
            } else {
                E::join(out[o++], row, seg[k]);
                k = j;
            }
        }
        E::join(out[o++], row, seg[k]);
        return o;
    }
};

// Largest row range taken by the row path, for n records (the counters take
// 4 bytes per row id in the range).
inline uint64_t max_row_range(size_t n) { return uint64_t(n) + (uint64_t(1) << 20); }

// The row path for buckets of 2^shift rows (Strip: shift 0, records
// stripped of their row id).  at[b]: first place of bucket b in the sorted
// order, at[buckets] = n.
template <int N, class T, bool Strip>
bool compact_in_buckets(CountItem<N, T> *a, size_t n, coordinate_t lo, uint32_t rows, int shift, uint32_t *at,
                        size_t buckets, size_t &out_n) noexcept {
    using Item = CountItem<N, T>;
    using E = RowEntry<N, T, Strip>;
    using Rest = typename E::Rest;
    auto bucket_of = [&](const Item &r) { return size_t((r.addr[0] - lo) >> shift); };

    // Blocks of rows are sorted by row through `buf`, as large as the
    // largest block, with one counter per row of a block in `local`.
    size_t widest = 0;
    if (shift > 0)
        for (size_t b = 0; b < buckets; ++b) widest = std::max<size_t>(widest, at[b + 1] - at[b]);
    Rest *scratch = static_cast<Rest *>(std::malloc(n * sizeof(Rest)));
    Item *buf = shift > 0 ? static_cast<Item *>(std::malloc(widest * sizeof(Item))) : nullptr;
    uint32_t *local =
        shift > 0 ? static_cast<uint32_t *>(std::malloc((std::max<size_t>(size_t(1) << shift, 256) + 1) * sizeof(uint32_t)))
                  : nullptr;
    if (!scratch || (shift > 0 && (!buf || !local))) {
        std::free(scratch);
        std::free(buf);
        std::free(local);
        return false;
    }
    advise_huge_pages(scratch, n * sizeof(Rest));

    // at[b] becomes bucket b's next free slot, and its end once filled.  The
    // span of the other ids comes along (the rows' span is known already).
    KeySpan<N> span;
    for (int k = 0; k < N; ++k) span.lo[k] = span.hi[k] = a[0].addr[k];
    span.lo[0] = lo;
    span.hi[0] = coordinate_t(lo + (rows - 1));
    coordinate_t ids_lo[N], ids_hi[N];  // locals: the scatter's stores cannot alias them
    for (int k = 0; k < N; ++k) ids_lo[k] = ids_hi[k] = a[0].addr[k];
    for (size_t i = 0; i < n; ++i) {
        for (int k = 1; k < N; ++k) {
            ids_lo[k] = std::min(ids_lo[k], a[i].addr[k]);
            ids_hi[k] = std::max(ids_hi[k], a[i].addr[k]);
        }
        E::strip(scratch[at[bucket_of(a[i])]++], a[i]);
    }
    for (int k = 1; k < N; ++k) {
        span.lo[k] = ids_lo[k];
        span.hi[k] = ids_hi[k];
    }
    RowMerger<N, T, Strip> merge;
    merge.varying = varying_bytes(span, 1) >> (4 * E::shift_ids);
    merge.width = uint64_t(span.hi[N - 1]) - span.lo[N - 1] + 1;
    merge.lo_col = span.lo[N - 1];
    size_t o = 0;  // records written to the output
    uint32_t from = 0;
    for (size_t b = 0; b < buckets; ++b) {
        const uint32_t to = at[b];
        const size_t m = to - from;
        Rest *seg = scratch + from;
        from = to;
        if (m == 0) continue;
        const coordinate_t first_row = coordinate_t(lo + (uint64_t(b) << shift));
        if (shift == 0) {
            o += merge(first_row, seg, m, a + o);
            continue;
        }
        // A block of rows: sorted by row through the buffer (a counting
        // sort inside the cache); rows of a few records then take one
        // insertion sort over the whole block (it only ever moves records
        // within their row).  A block with a longer row is sorted instead by
        // a least-significant-digit radix sort: the varying bytes of ids
        // 1.., then the row.  Then one merge of equal neighbours.
        if constexpr (!Strip) {
            const uint32_t span_rows = uint32_t(std::min<uint64_t>(uint64_t(1) << shift, rows - (first_row - lo)));
            Item *src = seg, *dst = buf;
            uint32_t longest = 0;
            auto pass = [&](size_t width, auto digit) {
                std::fill(local, local + width + 1, 0u);
                for (size_t k = 0; k < m; ++k) ++local[digit(src[k]) + 1];
                for (size_t d = 1; d <= width; ++d) {
                    longest = std::max(longest, local[d]);
                    local[d] += local[d - 1];
                }
                for (size_t k = 0; k < m; ++k) copy_item(dst[local[digit(src[k])]++], src[k]);
                std::swap(src, dst);
            };
            auto by_row = [first_row](const Item &r) { return r.addr[0] - first_row; };
            pass(span_rows, by_row);
            if (longest <= 16) {
                insertion_sort(src, m);
            } else {
                std::swap(src, dst);  // start again from the block as scattered
                for (int kb = 4 * N - 1; kb >= 4; --kb)
                    if (merge.varying >> kb & 1u) pass(256, [kb](const Item &r) { return key_byte(r, kb); });
                pass(span_rows, by_row);
            }
            o += merge_sorted_into(src, m, a + o);
        }
    }
    std::free(scratch);
    std::free(buf);
    std::free(local);
    out_n = o;
    return true;
}

// The smallest and largest row id and, while the row ids span at most
// kDirectRows values, how many records each has, from one pass: the table
// of counts grows as wider row ids come, and is given up beyond that (or
// for 2^32 records and more).
struct RowCensus {
    coordinate_t lo = 0, hi = 0;  // smallest and largest row id
    uint32_t *counts = nullptr;   // counts[r - base] for row id r; null when given up
    coordinate_t base = 0;
    uint64_t size = 0;

    RowCensus() = default;
    RowCensus(const RowCensus &) = delete;
    RowCensus &operator=(const RowCensus &) = delete;
    ~RowCensus() { std::free(counts); }

    void give_up() {
        std::free(counts);
        counts = nullptr;
    }
    // Makes room for row id x (doubling the table, at least); false, the
    // counting given up, beyond the limit or without memory.
    bool widen(coordinate_t x, uint64_t limit) {
        const uint64_t low = std::min<uint64_t>(base, x), high = std::max<uint64_t>(base + size - 1, x);
        const uint64_t need = high - low + 1;
        if (need > limit) {
            give_up();
            return false;
        }
        const uint64_t want = std::max(need, std::min(2 * size, limit));
        uint32_t *wider = static_cast<uint32_t *>(std::calloc(size_t(want), sizeof(uint32_t)));
        if (!wider) {
            give_up();
            return false;
        }
        // Growing down, the table ends at the largest id met; growing up, it
        // starts at the smallest.
        const uint64_t new_base = x < base ? (high + 1 >= want ? high + 1 - want : 0) : low;
        std::memcpy(wider + (base - new_base), counts, size_t(size) * sizeof(uint32_t));
        std::free(counts);
        counts = wider;
        base = coordinate_t(new_base);
        size = want;
        return true;
    }
};

template <int N, class T>
void take_census(const CountItem<N, T> *a, size_t n, RowCensus &c) {
    const uint64_t limit = kDirectRows;
    coordinate_t lo = a[0].addr[0], hi = lo;
    if (n < UINT32_MAX) {
        c.base = lo;
        c.size = std::min<uint64_t>(uint64_t(1) << 12, limit);
        c.counts = static_cast<uint32_t *>(std::calloc(size_t(c.size), sizeof(uint32_t)));
    }
    // Locals, which the counting stores cannot alias.
    uint32_t *counts = c.counts;
    coordinate_t base = c.base;
    uint64_t size = c.size;
    size_t i = 0;
    for (; i < n && counts; ++i) {
        const coordinate_t row = a[i].addr[0];
        lo = std::min(lo, row);
        hi = std::max(hi, row);
        if (uint64_t(coordinate_t(row - base)) >= size) {  // below the base wraps far up
            if (!c.widen(row, limit)) break;
            counts = c.counts;
            base = c.base;
            size = c.size;
        }
        ++counts[row - base];
    }
    for (; i < n; ++i) {
        lo = std::min(lo, a[i].addr[0]);
        hi = std::max(hi, a[i].addr[0]);
    }
    c.lo = lo;
    c.hi = hi;
}

// Returns false, having changed nothing, when the row range is too wide or
// the scratch memory cannot be had.
template <int N, class T>
bool compact_by_rows(CountItem<N, T> *a, size_t n, const RowCensus &census, size_t &out_n) noexcept {
    const coordinate_t lo = census.lo;
    const uint64_t rows = uint64_t(census.hi) - lo + 1;
    if (n >= UINT32_MAX || rows > max_row_range(n)) return false;
    int shift = 0;
    if (rows > kDirectRows)
        while ((rows >> shift) > std::max<uint64_t>(n / kBlock, 1)) ++shift;
    const size_t buckets = size_t(((rows - 1) >> shift) + 1);
    // at[b]: first place of bucket b in the sorted order; at[buckets] = n.
    // Rows were counted by the census when few; blocks of rows are counted here.
    uint32_t *at = static_cast<uint32_t *>(std::calloc(buckets + 1, sizeof(uint32_t)));
    if (!at) return false;
    if (census.counts && shift == 0) {
        std::memcpy(at + 1, census.counts + (lo - census.base), size_t(rows) * sizeof(uint32_t));
    } else {
        for (size_t i = 0; i < n; ++i) ++at[((a[i].addr[0] - lo) >> shift) + 1];
    }
    for (size_t b = 1; b <= buckets; ++b) at[b] += at[b - 1];
    constexpr bool strip = N >= 2 && !has_pad<N, T>();
    const bool ok = shift == 0 ? compact_in_buckets<N, T, strip>(a, n, lo, uint32_t(rows), 0, at, buckets, out_n)
                               : compact_in_buckets<N, T, false>(a, n, lo, uint32_t(rows), shift, at, buckets, out_n);
    std::free(at);
    return ok;
}

}  // namespace pallum_detail

// compact_items<N,T>(items[n]): sorts the records ascending by
// smallerAddr<N,T> and sums the counts of equal keys into one record per
// key (int sums wrap modulo 2^32; zero sums stay; the record that survives
// keeps its pad bytes).  Returns the new record count; records past it are
// left as garbage.
// Preconditions: none.  Records already non-decreasing are not sorted, and
// a strictly ascending array is only read.
// Method: one pass finds the smallest and largest row id (and counts the
// records of each row when there are few rows).  When the row ids span at
// most n + 2^20 values and scratch memory for the records can be had, the
// records are sorted by row with one counting pass and then within rows
// (compact_by_rows): O(n + row range) plus the sorts within rows, scratch
// of n records (without their row id where they have no pad bytes).
// Otherwise an in-place radix sort over the key bytes that vary: O(n *
// varying bytes), allocation-free.  Never fails.  Equal keys are summed in
// an unspecified order (float sums of three or more may differ in the
// last bits).
template <int N, class T>
size_t compact_items(CountItem<N, T> *a, size_t n) noexcept {
    if (n < 2) return n;
    smallerAddr<N, T> less;
    size_t i = 1;
    while (i < n && !less(a[i], a[i - 1])) ++i;
    if (i < n) {
        pallum_detail::RowCensus census;
        pallum_detail::take_census(a, n, census);
        size_t out;
        if (pallum_detail::compact_by_rows(a, n, census, out)) return out;
        pallum_detail::radix_sort(a, n, 0, pallum_detail::varying_bytes(pallum_detail::key_span(a, n)));
    }
    return pallum_detail::merge_sorted(a, n);
}

#endif
