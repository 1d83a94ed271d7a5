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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Level-2 buckets whose rows hold at most this many records are sorted
// whole rather than row by row.
constexpr uint32_t kThinRow = 16;

// The scatters stage their writes when the scratch takes this many bytes
// or more.
constexpr size_t kStagedBytes = size_t(4) << 20;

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

// Sums the counts of equal neighbours among sorted records a[n] (n >= 1,
// records or row entries) into the first of each key and calls emit(first)
// for each key, in order, after its last record is added.  emit may
// overwrite records before the one it is given.
template <class Item, class Emit>
void merge_runs(Item *a, size_t n, Emit emit) {
    size_t k = 0;
    for (size_t j = 1; j < n; ++j) {
        if (same_addr(a[j], a[k])) {
            add_count_of(a[k], a[j]);
        } else {
            emit(a[k]);
            k = j;
        }
    }
    emit(a[k]);
}

// Copies a record that may be the destination itself.
template <int N, class T>
inline void move_item(CountItem<N, T> &dst, const CountItem<N, T> &src) {
    if (&dst != &src) copy_item(dst, src);
}

// Merges sorted records a[n] (n >= 1) into out[0..] (apart from a, or
// before it, or at it); returns how many were written.
template <int N, class T>
size_t merge_sorted_into(CountItem<N, T> *a, size_t n, CountItem<N, T> *out) {
    size_t o = 0;
    merge_runs(a, n, [&](const CountItem<N, T> &r) { move_item(out[o++], r); });
    return o;
}

// ---------------------------------------------------------------------------
// Compaction by rows, with scratch memory, as a CSR matrix is built from
// unordered entries.  The census counts the records of each row (or group
// of rows); a scatter moves every record into its bucket in a scratch
// array; each row is then summed in dense arrays indexed by column (two
// ids, rows with many records for the width of the columns) or sorted and
// merged, and the result written from the start of the record array.
//
// Up to kDirectRows rows, and up to kCensusPages rows where a set of rows
// small enough for the cache holds nearly all the records (direct_rows), a
// bucket is one row, and the scratch holds the records without their row
// id where they carry no pad bytes.  With more rows the scatter has two
// levels: level 1 takes at most kTopBuckets buckets of consecutive rows
// balanced by their records (TopBuckets), with the records whole; level 2
// takes one bucket at a time (a few hundred kilobytes, inside the
// second-level cache, or a few busy rows) and sorts it by row into a
// buffer, stripped, that lies at the end of the record array (which the
// records have left).  A bucket whose rows hold at most
// kThinRow records each (or groups of rows, where rows far outnumber
// records) is instead sorted by row whole and finished by one insertion
// sort, and busy groups among sparse rows are sorted in place.  Either
// scatter, when its scratch outgrows the caches, stages the records of
// each bucket a block of cache lines at a time, so that its write
// positions stay in the cache, however many buckets there are.

// The rows of two-id records with many records for the width of their
// column range are summed in dense arrays indexed by column instead of
// sorted: a bit per column marks the columns met, and over wide ranges a
// bit per 64 columns the words of marks that are not zero.  The arrays are
// allocated once, for `capacity` columns, and each row uses the first
// columns of them from its own start (start).  A float or double column
// takes its first count as it is (a lone -0.0 or NaN keeps its bits) and
// adds later ones; int sums start from 0, to which the draining returns
// them.  Draining visits the marked columns in ascending order.
template <class T>
struct DenseRow {
    static constexpr bool counted = !std::is_void<T>::value;
    static constexpr bool exact_first = std::is_floating_point<T>::value;
    static constexpr size_t kSummaryWords = 256;  // up to this many words, draining reads every word
    static constexpr size_t kAhead = 32;          // entries between a sum's prefetch and its add
    using Sum = typename std::conditional<counted, T, char>::type;
    size_t capacity = 0;          // columns of the arrays
    coordinate_t lo = 0;          // the row's first column
    size_t words = 0;             // words of marks the row uses
    uint64_t *seen = nullptr;     // bit k % 64 of word k / 64: column lo + k met
    uint64_t *summary = nullptr;  // bit w % 64 of word w / 64: seen[w] != 0 (rows of wide ranges)
    Sum *sums = nullptr;

    static size_t words_of(size_t width) { return (width + 63) / 64; }
    bool open(size_t width) {
        const size_t all = words_of(width);
        const size_t marks = all + (all > kSummaryWords ? words_of(all) : 0);
        seen = static_cast<uint64_t *>(std::calloc(marks, sizeof(uint64_t)));
        if (counted)
            sums = static_cast<Sum *>(exact_first ? std::malloc(width * sizeof(Sum)) : std::calloc(width, sizeof(Sum)));
        if (!seen || (counted && !sums)) {
            std::free(seen);
            std::free(sums);
            seen = nullptr;
            sums = nullptr;
            return false;
        }
        capacity = width;
        summary = all > kSummaryWords ? seen + all : nullptr;
        return true;
    }
    ~DenseRow() {
        std::free(seen);
        std::free(sums);
    }
    // The next row's columns lie in [first, first + width), width <= capacity.
    void start(coordinate_t first, size_t width) {
        lo = first;
        words = words_of(width);
    }
    bool summarized() const { return words > kSummaryWords; }
    template <bool Summarized>
    void add(coordinate_t c, Sum v) {
        const size_t k = c - lo;
        const uint64_t bit = uint64_t(1) << (k & 63);
        const uint64_t w = seen[k >> 6];
        if constexpr (exact_first)
            sums[k] = (w & bit) ? sums[k] + v : v;
        else if constexpr (counted)
            sums[k] = add_values(sums[k], v);
        seen[k >> 6] = w | bit;
        if constexpr (Summarized) summary[k >> 12] |= uint64_t(1) << ((k >> 6) & 63);
    }
    // Adds the last id and count of each of entries[m].
    template <class Entry>
    void add_all(const Entry *entries, size_t m) {
        constexpr int last = sizeof(entries->addr) / sizeof(coordinate_t) - 1;
        auto count_of = [](const Entry &e) {
            if constexpr (counted) return e.count; else return Sum();
        };
        if (summarized())
            for (size_t k = 0; k < m; ++k) {
                // Sums over wide ranges outgrow the second-level cache:
                // fetch the sum a later entry adds to while this one adds.
                if constexpr (counted)
                    if (k + kAhead < m) __builtin_prefetch(sums + (entries[k + kAhead].addr[last] - lo), 1);
                add<true>(entries[k].addr[last], count_of(entries[k]));
            }
        else
            for (size_t k = 0; k < m; ++k) add<false>(entries[k].addr[last], count_of(entries[k]));
    }
    // Calls out(column, sum) in ascending column order and clears the marks.
    template <class Out>
    void drain(Out out) {
        auto word = [&](size_t w) {
            uint64_t bits = seen[w];
            seen[w] = 0;
            while (bits) {
                const size_t k = w * 64 + size_t(__builtin_ctzll(bits));
                bits &= bits - 1;
                if constexpr (!counted) {
                    out(coordinate_t(lo + k), Sum());
                } else {
                    out(coordinate_t(lo + k), sums[k]);
                    if constexpr (!exact_first) sums[k] = 0;
                }
            }
        };
        if (!summarized()) {
            for (size_t w = 0; w < words; ++w) word(w);
            return;
        }
        for (size_t s = 0; s < words_of(words); ++s) {
            uint64_t nonzero = summary[s];
            summary[s] = 0;
            while (nonzero) {
                const size_t w = s * 64 + size_t(__builtin_ctzll(nonzero));
                nonzero &= nonzero - 1;
                word(w);
            }
        }
    }
};

// What a level-2 buffer holds of a record: the whole record, or (Strip) the
// record without its row id.  Records are written out as bytes (memcpy),
// since a buffer may lie in the record array, under the output, and field
// by field from registers: a record assembled on the stack and copied
// whole would be read back before its parts were stored.
template <int N, class T, bool Strip>
struct RowEntry {
    using Rest = CountItem<N, T>;
    static constexpr int shift_ids = 0;  // ids of Rest start at id 0
    static void strip(Rest &out, const CountItem<N, T> &r) { copy_item(out, r); }
    static void join(CountItem<N, T> &out, coordinate_t, const Rest &r) { move_item(out, r); }
};

template <int N, class T>
struct RowEntry<N, T, true> {
    using Rest = CountItem<N - 1, T>;
    static constexpr int shift_ids = 1;  // Rest's id k is the record's id k+1
    static void strip(Rest &out, const CountItem<N, T> &r) {
        for (int k = 1; k < N; ++k) out.addr[k - 1] = r.addr[k];
        if constexpr (!std::is_void<T>::value) out.count = r.count;
    }
    // The record may overlap the entry it is made from (see RowMerger):
    // every field is read before any is written.
    static void join(CountItem<N, T> &out, coordinate_t row, const Rest &r) {
        coordinate_t ids[N];
        ids[0] = row;
        for (int k = 1; k < N; ++k) ids[k] = r.addr[k - 1];
        if constexpr (!std::is_void<T>::value) {
            const T count = r.count;
            for (int k = 0; k < N; ++k) std::memcpy(&out.addr[k], &ids[k], sizeof(coordinate_t));
            std::memcpy(&out.count, &count, sizeof(T));
        } else {
            for (int k = 0; k < N; ++k) std::memcpy(&out.addr[k], &ids[k], sizeof(coordinate_t));
        }
    }
};

// Sums the m entries of one row, writing the merged records to out[0..]
// in ascending order.  out lies before seg's entries (or at them) or apart
// from them; where it lies before them, writing the k-th record may
// overwrite the bytes of entries [0, k) (records are at least as large as
// entries).  Returns how many were written.
// A row of two ids is summed densely when it has 16 entries or more and
// its columns span at most 256 per entry, or 48 and more, and in either
// case at most dense_cap columns (at most the records of the whole array,
// so that the dense arrays never take more memory than the records).  The
// span is the vector's column range, or where that is too wide, the row's
// own (one more pass over the row).  Cost O(m + span / 4096 + merged
// records).  Other rows are sorted (insertion sort below kSmallSort
// entries, else the in-place radix sort) and merged.
template <int N, class T, bool Strip>
struct RowMerger {
    using E = RowEntry<N, T, Strip>;
    using Rest = typename E::Rest;
    static constexpr int M = N - E::shift_ids;  // ids in Rest
    uint32_t varying = 0;     // key bytes of Rest that vary within a row
    uint64_t width = 0;       // span of the last id over all rows (dense rows of two ids)
    coordinate_t lo_col = 0;  // its smallest value
    uint64_t dense_cap = 0;   // widest span summed densely
    DenseRow<T> dense;
    bool dense_tried = false;

    bool dense_rule(uint64_t span, size_t m) const {
        return span <= dense_cap && (span <= 256 * uint64_t(m) || m >= kSmallSort);
    }

    size_t operator()(coordinate_t row, Rest *seg, size_t m, CountItem<N, T> *out) {
        if constexpr (N == 2) {
            if (m >= 16) {
                coordinate_t first = lo_col;
                uint64_t span = width;
                if (!dense_rule(span, m)) {
                    coordinate_t lo = seg[0].addr[M - 1], hi = lo;
                    for (size_t k = 1; k < m; ++k) {
                        lo = std::min(lo, seg[k].addr[M - 1]);
                        hi = std::max(hi, seg[k].addr[M - 1]);
                    }
                    first = lo;
                    span = uint64_t(hi) - lo + 1;
                }
                if (dense_rule(span, m)) {
                    if (!dense_tried) {
                        dense_tried = true;
                        dense.open(size_t(std::min(width, dense_cap)));
                    }
                    if (dense.seen) {
                        dense.start(first, size_t(span));
                        dense.add_all(seg, m);
                        size_t o = 0;
                        dense.drain([&](coordinate_t c, typename DenseRow<T>::Sum v) {
                            CountItem<N, T> &rec = out[o++];
                            std::memcpy(&rec.addr[0], &row, sizeof row);
                            std::memcpy(&rec.addr[1], &c, sizeof c);
                            if constexpr (!std::is_void<T>::value) std::memcpy(&rec.count, &v, sizeof v);
                        });
                        return o;
                    }
                }
            }
        }
        if (m < kSmallSort)
            insertion_sort(seg, m);
        else
            radix_sort(seg, m, 0, varying);
        size_t o = 0;
        merge_runs(seg, m, [&](const Rest &r) { E::join(out[o++], row, r); });
        return o;
    }
};

// Largest row range taken by the row path, for n records.
inline uint64_t max_row_range(size_t n) { return uint64_t(n) + (uint64_t(1) << 20); }

// Row ranges up to kDirectRows take one bucket per row, and so do those up
// to kCensusPages whose busiest kHotRows rows hold nearly all the records
// (direct_rows): the write positions of the scatter are then mostly those
// of a set of rows that stays in the cache, and the records go to their
// rows in one pass, stripped.  Other ranges take two levels, with at most
// kTopBuckets buckets at level 1.
constexpr uint64_t kDirectRows = 1 << 16;
constexpr uint64_t kCensusPages = 1 << 18;
constexpr uint64_t kHotRows = 1 << 15;
constexpr size_t kTopBuckets = 256;

// The census: the smallest and largest row id, and how many records fall
// on each page of 2^shift consecutive row ids (counts[(row >> shift) -
// base]), in a table that starts small and doubles as wider row ids come,
// up to kCensusPages pages; beyond that, its pages double in size instead.
// So pages are single rows (shift 0) exactly when the row ids span at most
// kCensusPages values.  No table (counts null) without memory or for 2^32
// records and more.
struct RowCensus {
    uint32_t *counts = nullptr;
    uint64_t base = 0, size = 0;
    int shift = 0;
    coordinate_t lo = 0, hi = 0;  // the smallest and largest row id

    RowCensus() = default;
    RowCensus(const RowCensus &) = delete;
    RowCensus &operator=(const RowCensus &) = delete;
    ~RowCensus() { std::free(counts); }

    // Makes room for row id x, the rows counted so far lying in pages of
    // the table; false, the table given up, without memory.
    bool widen(coordinate_t x) {
        uint64_t first = 0, last = size - 1;
        while (!counts[first]) ++first;
        while (!counts[last]) --last;
        const uint64_t lo = std::min((base + first) << shift, uint64_t(x));
        const uint64_t hi = std::max(((base + last + 1) << shift) - 1, uint64_t(x));
        int sh = shift;
        while ((hi >> sh) - (lo >> sh) >= kCensusPages) ++sh;
        const uint64_t need = (hi >> sh) - (lo >> sh) + 1;
        const uint64_t want = std::min(kCensusPages, std::max(need, 2 * size));
        // Growing down, the table ends at the last page; growing up, it
        // starts at the first.
        const uint64_t top = hi >> sh;
        const uint64_t new_base = x == lo ? (top + 1 >= want ? top + 1 - want : 0) : lo >> sh;
        uint32_t *table = static_cast<uint32_t *>(std::calloc(size_t(want), sizeof(uint32_t)));
        if (!table) {
            std::free(counts);
            counts = nullptr;
            return false;
        }
        for (uint64_t i = 0; i < size; ++i)
            if (counts[i]) table[((base + i) << shift >> sh) - new_base] += counts[i];
        std::free(counts);
        counts = table;
        base = new_base;
        size = want;
        shift = sh;
        return true;
    }
};

template <int N, class T>
void take_census(const CountItem<N, T> *a, size_t n, RowCensus &c) {
    if (n >= UINT32_MAX) return;
    c.base = a[0].addr[0];
    c.size = 4096;
    c.shift = 0;
    c.counts = static_cast<uint32_t *>(std::calloc(size_t(c.size), sizeof(uint32_t)));
    // Locals, which the counting stores cannot alias.
    uint32_t *counts = c.counts;
    uint64_t base = c.base, size = c.size;
    int shift = 0;
    coordinate_t lo = a[0].addr[0], hi = lo;
    for (size_t i = 0; i < n && counts; ++i) {
        const coordinate_t row = a[i].addr[0];
        lo = std::min(lo, row);
        hi = std::max(hi, row);
        if ((uint64_t(row) >> shift) - base >= size) {  // below the base wraps far up
            if (!c.widen(row)) break;
            counts = c.counts;
            base = c.base;
            size = c.size;
            shift = c.shift;
        }
        ++counts[(uint64_t(row) >> shift) - base];
    }
    c.lo = lo;
    c.hi = hi;
}

// Whether the rows of a census of single rows take one bucket each (see
// kDirectRows): up to kDirectRows rows always, up to kCensusPages rows and
// n when the kHotRows busiest rows hold at least 15/16 of the n records
// (where rows outnumber records, two levels cost less).  Their
// records are bounded from below by a histogram of the rows by the leading
// three bits of their count (classes of counts within a factor 5/4).
// Cost: O(rows).
inline bool direct_rows(const RowCensus &c, size_t n) {
    if (c.shift != 0) return false;
    const uint64_t rows = uint64_t(c.hi) - c.lo + 1;
    if (rows <= kDirectRows) return true;
    if (rows > n) return false;
    // Class of a count k >= 4 with bit length L and next two bits t:
    // 4 * (L - 2) + t, whose smallest count is (4 + t) << (L - 3).
    constexpr int kClasses = 4 * 31;
    auto least = [](int cls) { return cls < 4 ? uint64_t(cls) : uint64_t(4 + cls % 4) << (cls / 4 - 1); };
    uint64_t rows_of[kClasses] = {}, records_of[kClasses] = {};
    const uint32_t *counts = c.counts + (c.lo - c.base);
    for (uint64_t i = 0; i < rows; ++i) {
        const uint32_t k = counts[i];
        const int len = k ? 32 - __builtin_clz(k) : 0;
        const int cls = k < 4 ? int(k) : 4 * (len - 2) + int((k >> (len - 3)) & 3);
        ++rows_of[cls];
        records_of[cls] += k;
    }
    uint64_t taken = 0, held = 0;
    for (int cls = kClasses - 1; cls > 0 && taken < kHotRows; --cls) {
        const uint64_t r = std::min(rows_of[cls], kHotRows - taken);
        held += r == rows_of[cls] ? records_of[cls] : r * least(cls);
        taken += r;
    }
    return held >= n - n / 16;
}

// Copies bytes (a multiple of 16) to dst (on a 16-byte boundary) around
// the cache.
inline void stream_bytes(void *dst, const void *src, size_t bytes) {
#if defined(__SSE2__)
    __m128i *d = static_cast<__m128i *>(dst);
    const __m128i *s = static_cast<const __m128i *>(src);
    for (size_t k = 0; k < bytes / 16; ++k) _mm_stream_si128(d + k, _mm_loadu_si128(s + k));
#else
    std::memcpy(dst, src, bytes);
#endif
}

// Orders the streamed stores before whatever follows.
inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The scatter of records to buckets (one per row, or level 1) stages the
// entries of each bucket in a block of whole cache lines and writes the
// block out at once with stores around the cache: it then neither reads
// the lines it fills nor relies on the hardware following one stream per
// bucket.  A bucket's entries before its first line boundary in the
// destination are written directly (entries are whole 32-bit words, so a
// destination on a 16-byte boundary reaches a line boundary).
template <class Entry>
struct LineStage {
    static constexpr size_t kLine = 64;
    static constexpr size_t gcd(size_t x, size_t y) { return y ? gcd(y, x % y) : x; }
    static constexpr size_t kBytes = sizeof(Entry) / gcd(sizeof(Entry), kLine) * kLine;  // lcm
    static constexpr size_t kPer = kBytes / sizeof(Entry);
    static_assert(kPer < 256, "fill counts fit a byte");
};

// Scatters a[0, n) into dest (on a 16-byte boundary): the entry make(a[i])
// of bucket b = bucket_of(a[i]) goes to dest[next[b]++], a[0, first)
// directly, the others through stage (a block of LineStage<Entry>::kBytes
// per bucket, on a cache line; it may lie over a[0, first)) with fill (a
// byte per bucket, zero).  Sets span's ids 1.. to their span.  Cost: O(n).
template <class Entry, int N, class T, class BucketOf, class Make>
void staged_scatter(const CountItem<N, T> *a, size_t n, size_t first, BucketOf bucket_of, Make make, Entry *dest,
                    uint32_t *next, char *stage, uint8_t *fill, KeySpan<N> &span) {
    using LS = LineStage<Entry>;
    // Locals, which the scatter's stores cannot alias.
    coordinate_t ids_lo[N], ids_hi[N];
    for (int k = 0; k < N; ++k) ids_lo[k] = ids_hi[k] = a[0].addr[k];
    auto note = [&](const CountItem<N, T> &r) {
        for (int k = 1; k < N; ++k) {
            ids_lo[k] = std::min(ids_lo[k], r.addr[k]);
            ids_hi[k] = std::max(ids_hi[k], r.addr[k]);
        }
    };
    for (size_t i = 0; i < first; ++i) {
        note(a[i]);
        Entry e;
        make(e, a[i]);
        copy_item(dest[next[bucket_of(a[i])]++], e);
    }
    for (size_t i = first; i < n; ++i) {
        note(a[i]);
        const size_t b = bucket_of(a[i]);
        const uint32_t p = next[b];
        uint32_t f = fill[b];
        if (f == 0 && reinterpret_cast<uintptr_t>(dest + p) % LS::kLine != 0) {
            make(dest[p], a[i]);
            next[b] = p + 1;
            continue;
        }
        Entry *st = reinterpret_cast<Entry *>(stage + b * LS::kBytes);
        make(st[f], a[i]);
        if (++f == LS::kPer) {
            stream_bytes(dest + p, st, LS::kBytes);
            next[b] = p + uint32_t(LS::kPer);
            f = 0;
        }
        fill[b] = uint8_t(f);
    }
    stream_fence();
    for (int k = 1; k < N; ++k) {
        span.lo[k] = ids_lo[k];
        span.hi[k] = ids_hi[k];
    }
}

// Writes out what staged_scatter left in the stage blocks; next[b]
// becomes bucket b's end.
template <class Entry>
void drain_stage(size_t buckets, Entry *dest, uint32_t *next, const char *stage, const uint8_t *fill) {
    using LS = LineStage<Entry>;
    for (size_t b = 0; b < buckets; ++b) {
        std::memcpy(static_cast<void *>(dest + next[b]), stage + b * LS::kBytes, fill[b] * sizeof(Entry));
        next[b] += fill[b];
    }
}

// Level-1 buckets of the two-level scatter: runs of consecutive census
// pages, each holding at most about n / (kTopBuckets / 2) records unless it
// is one page, and at most 2^16 rows unless that is less than a page; the
// bounds double until kTopBuckets buckets are enough.  So a busy group of
// rows (in real vocabularies, the frequent words, whose ids are the
// smallest) is split into buckets that level 2 takes within the cache.
struct TopBuckets {
    static_assert(kTopBuckets <= 256, "a bucket number fits a byte");
    uint64_t first_page;          // census page of lo
    size_t count = 0;             // buckets
    size_t widest = 0;            // rows of the widest bucket
    uint8_t *of_page = nullptr;   // bucket of each page from first_page (kTopBuckets <= 256)
    uint32_t start[kTopBuckets];  // first page of each bucket, from first_page

    // pages: the census pages from lo's to hi's.
    void plan(const RowCensus &census, size_t n, uint64_t pages) {
        const uint32_t *counts = census.counts + (first_page - census.base);
        uint64_t most = std::max<uint64_t>(n / (kTopBuckets / 2), 1);
        uint64_t span = std::max<uint64_t>((uint64_t(1) << 16) >> census.shift, 1);
        for (;; most *= 2, span *= 2) {
            count = 0;
            uint64_t held = 0, from = 0;
            for (uint64_t i = 0; i < pages && count < kTopBuckets; ++i) {
                if (i > from && (held + counts[i] > most || i - from == span)) {
                    start[count++] = uint32_t(from);
                    from = i;
                    held = 0;
                }
                held += counts[i];
            }
            if (count < kTopBuckets) {
                start[count++] = uint32_t(from);
                break;
            }
        }
        widest = 0;
        for (size_t b = 0; b < count; ++b) {
            const uint64_t end = b + 1 < count ? start[b + 1] : pages;
            std::fill(of_page + start[b], of_page + end, uint8_t(b));
            widest = std::max<size_t>(widest, size_t(end - start[b]) << census.shift);
        }
    }
};

// The row path.  Returns false, having changed nothing, when the census
// has no table, the row range is too wide or the scratch memory cannot be
// had.  Scratch: n entries (stripped with one bucket per row, whole with
// two levels), a counter and a byte per bucket, and with two levels a byte
// per census page and two counters per row of the widest level-1 bucket,
// and for rows of two ids summed densely, a count and a bit for each of at
// most min(n, 2^22) columns (see RowMerger); the stage blocks lie in the
// record array, over its first records, which are scattered first (a
// scratch below kStagedBytes is written without staging).  Cost: O(n + row range) and the sums within rows (see
// RowMerger).
template <int N, class T>
bool compact_by_rows(CountItem<N, T> *a, size_t n, const RowCensus &census, size_t &out_n) noexcept {
    using Item = CountItem<N, T>;
    constexpr bool strip = N >= 2 && !has_pad<N, T>();
    using E = RowEntry<N, T, strip>;
    using Rest = typename E::Rest;
    const coordinate_t lo = census.lo, hi = census.hi;
    if (!census.counts || uint64_t(hi) - lo + 1 > max_row_range(n)) return false;
    const bool direct = direct_rows(census, n);
    const int cs = census.shift;
    TopBuckets top;
    top.first_page = uint64_t(lo) >> cs;
    const uint64_t pages = (uint64_t(hi) >> cs) - top.first_page + 1;
    uint8_t *of_page = direct ? nullptr : static_cast<uint8_t *>(std::malloc(size_t(pages)));
    if (!direct) {
        if (!of_page) return false;
        top.of_page = of_page;
        top.plan(census, n, pages);
    }
    const size_t buckets = direct ? size_t(hi - lo) + 1 : top.count;
    const size_t entry = direct ? sizeof(Rest) : sizeof(Item);
    const size_t stage_bytes = buckets * (direct ? LineStage<Rest>::kBytes : LineStage<Item>::kBytes);
    // Staging pays where the scratch is larger than the caches; a smaller
    // one is written and read back within them.
    const bool staged = n * entry >= kStagedBytes && n * sizeof(Item) >= 2 * (stage_bytes + 64);
    const size_t row_counters = direct ? 0 : 2 * (top.widest + 1);
    // Exactly n entries: an allocation just above the size of the record
    // array would be mapped afresh each time after the allocator has seen
    // such an array freed (its threshold for mapping follows the blocks freed).
    char *scratch = static_cast<char *>(std::malloc(n * entry));
    uint32_t *next = static_cast<uint32_t *>(std::malloc((buckets + 1 + row_counters) * sizeof(uint32_t) + buckets));
    if (!scratch || !next) {
        std::free(scratch);
        std::free(next);
        std::free(of_page);
        return false;
    }
    prefault_pages(scratch, n * entry);
    char *stage = staged ? reinterpret_cast<char *>((uintptr_t(a) + 63) & ~uintptr_t(63)) : nullptr;
    const size_t first = staged ? (size_t(stage - reinterpret_cast<char *>(a)) + stage_bytes + sizeof(Item) - 1) / sizeof(Item) : n;
    uint32_t *local = next + buckets + 1;  // level 2: two counters per row of a bucket, and two
    uint8_t *fill = reinterpret_cast<uint8_t *>(local + row_counters);
    std::fill(fill, fill + buckets, uint8_t(0));
    // next[b]: bucket b's first place; next[buckets] = n.
    std::fill(next, next + buckets + 1, 0u);
    const uint32_t *counts = census.counts + (top.first_page - census.base);
    for (uint64_t i = 0; i < pages; ++i) next[(direct ? size_t(i) : of_page[i]) + 1] += counts[i];
    for (size_t b = 0; b < buckets; ++b) next[b + 1] += next[b];

    KeySpan<N> span;  // the rows', and those of ids 1.. from the scatter
    span.lo[0] = lo;
    span.hi[0] = hi;
    RowMerger<N, T, strip> merge;
    auto scatter = [&](auto *dest, auto bucket_of, auto make) {
        staged_scatter(a, n, first, bucket_of, make, dest, next, stage, fill, span);
        if (staged) drain_stage(buckets, dest, next, stage, fill);
        merge.varying = varying_bytes(span, 1) >> (4 * E::shift_ids);
        merge.width = uint64_t(span.hi[N - 1]) - span.lo[N - 1] + 1;
        merge.lo_col = span.lo[N - 1];
        merge.dense_cap = std::min<uint64_t>(uint64_t(1) << 22, n);
    };
    size_t o = 0;  // records written to a
    if (direct) {
        Rest *dest = reinterpret_cast<Rest *>(scratch);
        scatter(dest, [lo](const Item &r) { return size_t(r.addr[0] - lo); },
                [](Rest &e, const Item &r) { E::strip(e, r); });
        // next[b] is now bucket b's end, next[b - 1] its start.
        uint32_t from = 0;
        for (size_t b = 0; b < buckets; ++b) {
            const uint32_t to = next[b];
            if (to > from) o += merge(coordinate_t(lo + b), dest + from, to - from, a + o);
            from = to;
        }
    } else {
        Item *dest = reinterpret_cast<Item *>(scratch);
        const uint64_t first_page = top.first_page;
        scatter(dest, [of_page, cs, first_page](const Item &r) { return size_t(of_page[(uint64_t(r.addr[0]) >> cs) - first_page]); },
                [](Item &e, const Item &r) { copy_item(e, r); });
        // Level 2, bucket by bucket: the m records of a bucket are sorted by
        // row into a buffer of entries that ends where the record array
        // ends, and each row is summed into a + o.  As o + m <= n and
        // sizeof(Rest) <= sizeof(Item), a record written when k entries are
        // read (and at most k records written) stays clear of the entries
        // not read:
        //   sizeof(Item) * (o + k) <= sizeof(Item) * n - sizeof(Rest) * (m - k).
        uint32_t from = 0;
        for (size_t b = 0; b < buckets; ++b) {
            const size_t m = next[b] - from;
            Item *seg = dest + from;
            from = next[b];
            if (m == 0) continue;
            const uint64_t end_page = first_page + (b + 1 < buckets ? top.start[b + 1] : pages);
            const uint64_t r0 = std::max<uint64_t>((first_page + top.start[b]) << cs, lo);
            const size_t rows = size_t(std::min<uint64_t>(end_page << cs, uint64_t(hi) + 1) - r0);
            // Records are counted by group of 2^g rows: single rows, unless
            // the rows outnumber the records eight times over, when groups
            // of about one record keep the counting within the records'
            // cost.  Two tables, filled by alternate records and summed, so
            // that runs of one row do not chain every increment on the one
            // before; a bucket of one row needs no count.
            int g = 0;
            if (rows > 8 * m)
                while (((rows - 1) >> g) >= m) ++g;
            const size_t groups = ((rows - 1) >> g) + 1;
            uint32_t longest = uint32_t(m);
            if (groups == 1) {
                local[0] = 0;
            } else {
                uint32_t *other = local + groups + 1;
                std::fill(local, local + 2 * (groups + 1), 0u);
                size_t k = 0;
                for (; k + 1 < m; k += 2) {
                    ++local[((seg[k].addr[0] - r0) >> g) + 1];
                    ++other[((seg[k + 1].addr[0] - r0) >> g) + 1];
                }
                if (k < m) ++local[((seg[k].addr[0] - r0) >> g) + 1];
                longest = 0;
                for (size_t r = 1; r <= groups; ++r) {
                    longest = std::max(longest, local[r] + other[r]);
                    local[r] += local[r - 1] + other[r];
                }
            }
            if (longest <= kThinRow) {
                // Groups of a few records: sorted by group whole, then one
                // insertion sort over the bucket (which moves records only
                // within their group) and one merge, with no work per row.
                // The buffer of m records ends where the record array ends,
                // as below.
                Item *whole = a + (n - m);
                for (size_t k = 0; k < m; ++k) copy_item(whole[local[(seg[k].addr[0] - r0) >> g]++], seg[k]);
                insertion_sort(whole, m);
                o += merge_sorted_into(whole, m, a + o);
                continue;
            }
            if (g > 0) {
                // Busy groups among many empty rows: sorted in place (rows and
                // the other ids) and merged.
                KeySpan<N> ids = span;
                ids.lo[0] = coordinate_t(r0);
                ids.hi[0] = coordinate_t(r0 + rows - 1);
                radix_sort(seg, m, 0, varying_bytes(ids));
                o += merge_sorted_into(seg, m, a + o);
                continue;
            }
            Rest *buf = reinterpret_cast<Rest *>(reinterpret_cast<char *>(a + n) - m * sizeof(Rest));
            for (size_t k = 0; k < m; ++k) E::strip(buf[local[seg[k].addr[0] - r0]++], seg[k]);
            uint32_t row_from = 0;
            for (size_t r = 0; r < rows; ++r) {
                const uint32_t to = local[r];
                if (to > row_from) o += merge(coordinate_t(r0 + r), buf + row_from, to - row_from, a + o);
                row_from = to;
            }
        }
    }
    std::free(scratch);
    std::free(next);
    std::free(of_page);
    out_n = o;
    return true;
}

}  // namespace pallum_detail

// compact_items<N,T>(items[n]): sorts the records ascending by
// smallerAddr<N,T> and sums the counts of equal keys into one record per
// key (int sums wrap modulo 2^32; zero sums stay; the record that survives
// keeps its pad bytes).  Returns the new record count; records past it are
// left as garbage.
// Preconditions: none.  Records already non-decreasing are not sorted, and
// a strictly ascending array is only read.
// Method: below kSmallSort records, an insertion sort.  Otherwise one pass
// (the census) finds the row range and counts the records of each row (or
// group of rows).  When the row ids span at most n + 2^20 values and
// scratch memory can be had, the records are scattered by row (in two
// levels beyond 2^16 rows, unless up to 2^18 rows and n the busiest 2^15
// hold 15/16 of the records) and summed row by row (compact_by_rows):
// O(n + row range) plus the sums within rows, scratch of n records
// (without their row id where they have no pad bytes, with one level)
// and, for busy rows of two ids, a count and a bit for each of at most
// min(n, 2^22) columns.
// Otherwise an in-place radix sort over the key bytes that vary:
// O(n * varying bytes), allocation-free.  Never fails.  Equal keys are
// summed in an unspecified order (float sums of three or more may differ
// in the last bits).
template <int N, class T>
size_t compact_items(CountItem<N, T> *a, size_t n) noexcept {
    if (n < 2) return n;
    smallerAddr<N, T> less;
    size_t i = 1;
    while (i < n && !less(a[i], a[i - 1])) ++i;
    if (i < n && n < pallum_detail::kSmallSort) {
        pallum_detail::insertion_sort(a, n);
    } else if (i < n) {
        pallum_detail::RowCensus census;
        pallum_detail::take_census(a, n, census);
        size_t out;
        if (pallum_detail::compact_by_rows(a, n, census, out)) return out;
        pallum_detail::radix_sort(a, n, 0, pallum_detail::varying_bytes(pallum_detail::key_span(a, n)));
    }
    return pallum_detail::merge_sorted_into(a, n, a);
}

#endif
