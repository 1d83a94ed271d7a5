// Template bodies of the matrix record operations declared in sparse_core.h.
#ifndef PALLUM_CORE_CSR_OPS_H
#define PALLUM_CORE_CSR_OPS_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pallum_detail {

constexpr int64_t kMaxEntries = 2147483647;

// Large arrays are filled right after allocation: asking for huge pages
// first saves most of the page faults of the first touch.  Advice only;
// the memory is an ordinary heap block either way.  The advice covers whole
// pages around the block, so that a block the allocator mapped on its own
// stays one mapping (splitting it would keep realloc from moving it by
// remapping, and make it copy instead).  Blocks from `least` bytes on take
// it: 4 MiB, or 2 MiB (one huge page) for arrays read and written at random,
// where huge pages also save misses of the address translation cache.
inline void advise_huge_pages(void *p, size_t bytes, size_t least = size_t(4) << 20) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < least) return;
    const uintptr_t page = 4096;
    const uintptr_t b = uintptr_t(p) & ~(page - 1);
    const uintptr_t e = (uintptr_t(p) + bytes + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void *>(b), e - b, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
    (void)least;
#endif
}

// Gives the advice to the whole pages inside [p, p + bytes), leaving alone
// the pages that the block shares with its neighbours.
inline void advise_inner_pages(void *p, size_t bytes, int advice) {
#if defined(__linux__)
    const uintptr_t page = 4096;
    const uintptr_t b = (uintptr_t(p) + page - 1) & ~(page - 1);
    const uintptr_t e = (uintptr_t(p) + bytes) & ~(page - 1);
    if (e > b) madvise(reinterpret_cast<void *>(b), e - b, advice);
#else
    (void)p;
    (void)bytes;
    (void)advice;
#endif
}

// Maps in the whole pages inside [p, p + bytes) at once, small pages, as
// if each were written: for the largest blocks, which take more memory than
// the process has lately given back (a count vector's records, compaction's
// scratch).  Where the system runs on a host that takes free memory back,
// huge pages for such blocks come from memory the host must hand over
// again, and their first touch costs up to ten times that of small pages
// (2.7 against 0.3 ms per MB measured); small pages faulted in one call
// cost a fifth less than faulting them one by one.  Advice only: the bytes
// are unchanged, and kernels without it refuse it.
inline void prefault_pages(void *p, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    if (bytes >= (size_t(4) << 20)) advise_inner_pages(p, bytes, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Gives the whole pages inside [p, p + bytes) back to the system: a block
// that stays allocated but whose end will never be read or written.  They
// read as zeros if touched again.  Advice only.
inline void release_pages(void *p, size_t bytes) {
#if defined(MADV_DONTNEED)
    advise_inner_pages(p, bytes, MADV_DONTNEED);
#else
    (void)p;
    (void)bytes;
#endif
}

template <class E>
E *new_array(size_t n, size_t huge_from = size_t(4) << 20) {
    E *p = new E[n];
    advise_huge_pages(p, n * sizeof(E), huge_from);
    return p;
}

// Allocates a record and its arrays; everything is released again when one
// of the allocations fails, so no half-built record escapes.
template <class T>
CSRMatrix<T> *alloc_csr(uint32_t n_rows, int64_t nnz) {
    if (nnz < 0 || nnz > kMaxEntries || int64_t(n_rows) + 1 > kMaxEntries)
        throw std::bad_alloc();
    CSRMatrix<T> *m = new CSRMatrix<T>();
    m->num_rows = n_rows;
    m->offsets = nullptr;
    m->columns = nullptr;
    m->values = nullptr;
    try {
        m->offsets = new_array<int>(size_t(n_rows) + 1);
        m->offsets[0] = 0;
        if (n_rows > 0) {
            m->columns = new_array<coordinate_t>(size_t(nnz));
            m->values = new_array<T>(size_t(nnz));
        }
    } catch (...) {
        delete_csr(m);
        throw;
    }
    return m;
}

// Wrap-around addition for int (two's complement), plain addition otherwise.
template <class T>
inline T add_values(T a, T b) {
    if constexpr (std::is_same<T, int>::value)
        return int(uint32_t(a) + uint32_t(b));
    else
        return a + b;
}

// One of three values chosen by masks instead of branches (the choice
// follows random column patterns, which branch prediction cannot learn):
// sum when both flags hold, a when only take_a, b when only take_b.
template <class T>
inline T select_merged(bool take_a, bool take_b, T a, T b, T sum) {
    using U = typename std::conditional<sizeof(T) == 8, uint64_t, uint32_t>::type;
    static_assert(sizeof(T) == sizeof(U), "value width");
    U ua, ub, us;
    std::memcpy(&ua, &a, sizeof(T));
    std::memcpy(&ub, &b, sizeof(T));
    std::memcpy(&us, &sum, sizeof(T));
    const U both = U(0) - U(take_a & take_b);
    const U only_a = U(0) - U(take_a & !take_b);
    const U only_b = U(0) - U(take_b & !take_a);
    const U r = (us & both) | (ua & only_a) | (ub & only_b);
    T out;
    std::memcpy(&out, &r, sizeof(T));
    return out;
}

}  // namespace pallum_detail

template <class T>
CSRMatrix<T> *new_csr(int n_rows, int nnz) {
    if (n_rows <= 0) return pallum_detail::alloc_csr<T>(0, 0);
    return pallum_detail::alloc_csr<T>(uint32_t(n_rows), nnz);
}

namespace pallum_detail {

// Position in the merge of row r of A with row r of B (or of two id lists);
// k counts the merged entries (or is the write position, when the merge
// fills a result).
template <class Ix>
struct MergeCursorOf {
    Ix i, ie, j, je, k;
    bool open() const { return i < ie && j < je; }
};
using MergeCursor = MergeCursorOf<int>;

// The merge steps take the input arrays as plain pointers or as
// unaligned::Ptr (records lent by a buffer), the output arrays as plain
// pointers (always the record layer's own).

// One merge step that only counts.
template <class C, class I>
inline void count_step(C &c, I ac, I bc) {
    const coordinate_t ca = ac[c.i], cb = bc[c.j];
    c.i += ca <= cb;
    c.j += cb <= ca;
    ++c.k;
}

// One merge step that writes entry k: the smaller id, with Op::both of the
// two values when the ids are equal, the value from A when A's id is
// smaller, Op::right of B's value when B's is.
template <class Op, class C, class I, class V, class T>
inline void fill_step(C &c, I ac, V av, I bc, V bv, coordinate_t *rc, T *rv) {
    const coordinate_t ca = ac[c.i], cb = bc[c.j];
    const T va = av[c.i], vb = bv[c.j];
    const bool take_a = ca <= cb, take_b = cb <= ca;
    rc[c.k] = std::min(ca, cb);
    rv[c.k] = select_merged(take_a, take_b, va, Op::right(vb), Op::both(va, vb));
    ++c.k;
    c.i += take_a;
    c.j += take_b;
}

// After the merge stopped: what is left of A, unchanged, then what is left
// of B through Op::right.
template <class Op, class C, class I, class V, class T>
inline void fill_rest(const C &c, I ac, V av, I bc, V bv, coordinate_t *rc, T *rv) {
    auto k = c.k;
    for (auto i = c.i; i < c.ie; ++i, ++k) {
        rc[k] = ac[i];
        rv[k] = av[i];
    }
    for (auto j = c.j; j < c.je; ++j, ++k) {
        rc[k] = bc[j];
        rv[k] = Op::right(T(bv[j]));
    }
}

// The merge of add_csr: equal columns sum; otherwise the smaller column's
// entry is taken unchanged (selected, not added to zero, so that -0.0 stays).
template <class T>
struct SumMerge {
    static T both(T a, T b) { return add_values(a, b); }
    static T right(T b) { return b; }
};

// Runs step(cursor) until the merge of each row r < m is used up, two rows
// at a time: one merge is a chain of dependent loads and compares, so two
// independent chains keep the processor twice as busy.  Each cursor's k
// starts at k0[r] (0 without k0); done(r, cursor) is called for every row
// once its merge has stopped.
template <class Step, class Done>
void merge_rows(const int *ap, const int *bp, uint32_t m, const int *k0, Step step, Done done) {
    uint32_t r = 0;
    for (; r + 1 < m; r += 2) {
        MergeCursor x{ap[r], ap[r + 1], bp[r], bp[r + 1], k0 ? k0[r] : 0};
        MergeCursor y{ap[r + 1], ap[r + 2], bp[r + 1], bp[r + 2], k0 ? k0[r + 1] : 0};
        while (x.open() && y.open()) {
            step(x);
            step(y);
        }
        while (x.open()) step(x);
        while (y.open()) step(y);
        done(r, x);
        done(r + 1, y);
    }
    if (r < m) {
        MergeCursor x{ap[r], ap[r + 1], bp[r], bp[r + 1], k0 ? k0[r] : 0};
        while (x.open()) step(x);
        done(r, x);
    }
}

}  // namespace pallum_detail

template <class I>
std::unique_ptr<coordinate_t[]> read_once(I ids, size_t n) {
    std::unique_ptr<coordinate_t[]> p(pallum_detail::new_array<coordinate_t>(n ? n : 1));
    for (size_t k = 0; k < n; ++k) p[k] = ids[k];
    return p;
}

namespace pallum_detail {

// The sum of a and b, whose columns and values are read through ac, av, bc
// and bv (plain pointers or unaligned::Ptr, possibly Changing).  Columns
// that change between the counting and the filling pass may merge a row
// into another number of entries than its room: the filling pass then
// writes nowhere beyond the arrays, and null (nothing kept) says that a
// row came out of another length.
template <class T, class I, class V>
CSRMatrix<T> *add_merge(const CSRMatrix<T> *a, I ac, V av, const CSRMatrix<T> *b, I bc, V bv) {
    const CSRMatrix<T> *longer = a->num_rows >= b->num_rows ? a : b;
    const uint32_t m = std::min(a->num_rows, b->num_rows);
    const uint32_t n = longer->num_rows;
    if (n == 0) return pallum_detail::alloc_csr<T>(0, 0);
    if (int64_t(n) + 1 > pallum_detail::kMaxEntries) throw std::bad_alloc();
    const int *ap = a->offsets, *bp = b->offsets;

    // The offsets come first: the counting pass leaves each row's start in
    // them, so the rows can be filled in any order afterwards.
    CSRMatrix<T> *res = new CSRMatrix<T>{n, nullptr, nullptr, nullptr};
    try {
        res->offsets = pallum_detail::new_array<int>(size_t(n) + 1);
        int *rp = res->offsets;

        // Counting pass (branch-free merge steps: random column patterns
        // defeat branch prediction).  Totals in 64 bits, so that an oversized
        // result is refused instead of wrapping into an undersized allocation.
        int64_t total = 0;
        rp[0] = 0;
        pallum_detail::merge_rows(
            ap, bp, m, nullptr, [&](MergeCursor &c) { pallum_detail::count_step(c, ac, bc); },
            [&](uint32_t r, const MergeCursor &c) {
                total += c.k + (c.ie - c.i) + (c.je - c.j);
                if (total > pallum_detail::kMaxEntries) throw std::bad_alloc();
                rp[r + 1] = int(total);
            });
        const int *lp = longer->offsets;
        for (uint32_t r = m; r < n; ++r) {
            total += lp[r + 1] - lp[r];
            if (total > pallum_detail::kMaxEntries) throw std::bad_alloc();
            rp[r + 1] = int(total);
        }
        // Changing columns: one spare slot past the entries (see below).
        if (changing_v<I> && total == kMaxEntries) {
            delete_csr(res);
            return nullptr;
        }
        res->columns = pallum_detail::new_array<coordinate_t>(size_t(total) + changing_v<I>);
        res->values = pallum_detail::new_array<T>(size_t(total) + changing_v<I>);
    } catch (...) {
        delete_csr(res);
        throw;
    }
    int *rp = res->offsets;
    coordinate_t *rc = res->columns;
    T *rv = res->values;

    // Filling pass.
    using Sum = pallum_detail::SumMerge<T>;
    if constexpr (changing_v<I>) {
        // A merge step writes at k, or at the spare slot `total` once k
        // has reached it, and k stops at total + 1.  A row whose merge
        // stopped with k plus what is left of its inputs at the end of its
        // room wrote exactly its room (k never reached the spare slot,
        // which lies beyond every room); any other row makes the sum
        // again, so what rows that overran into others wrote is dropped.
        const int total = rp[n];
        bool same = true;
        merge_rows(
            ap, bp, m, rp,
            [&](MergeCursor &c) {
                c.k = std::min(c.k, total);
                fill_step<Sum>(c, ac, av, bc, bv, rc, rv);
            },
            [&](uint32_t r, const MergeCursor &c) {
                if (int64_t(c.k) + (c.ie - c.i) + (c.je - c.j) == rp[r + 1])
                    fill_rest<Sum>(c, ac, av, bc, bv, rc, rv);
                else
                    same = false;
            });
        if (!same) {
            delete_csr(res);
            return nullptr;
        }
    } else {
        pallum_detail::merge_rows(
            ap, bp, m, rp, [&](MergeCursor &c) { pallum_detail::fill_step<Sum>(c, ac, av, bc, bv, rc, rv); },
            [&](uint32_t, const MergeCursor &c) { pallum_detail::fill_rest<Sum>(c, ac, av, bc, bv, rc, rv); });
    }
    // Rows beyond the shorter operand are the longer one's, copied whole.
    const int base = longer->offsets[m];
    const int rest = longer->offsets[n] - base;
    if (rest > 0) {
        std::memcpy(rc + rp[m], longer->columns + base, sizeof(coordinate_t) * size_t(rest));
        std::memcpy(rv + rp[m], longer->values + base, sizeof(T) * size_t(rest));
    }
    return res;
}

// The sum as add_merge makes it; when the columns changed between its
// passes, it is made again over the columns read once into private memory.
template <class T, class I, class V>
CSRMatrix<T> *add_over(const CSRMatrix<T> *a, I ac, V av, const CSRMatrix<T> *b, I bc, V bv) {
    CSRMatrix<T> *res = add_merge(a, ac, av, b, bc, bv);
    if constexpr (changing_v<I>) {
        if (!res) {
            const auto a_ids = read_once(ac, size_t(a->nnz())), b_ids = read_once(bc, size_t(b->nnz()));
            res = add_merge(a, static_cast<const coordinate_t *>(a_ids.get()), av, b,
                            static_cast<const coordinate_t *>(b_ids.get()), bv);
        }
    }
    return res;
}

}  // namespace pallum_detail

template <class T>
CSRMatrix<T> *add_csr(const CSRMatrix<T> *a, const CSRMatrix<T> *b) {
    const coordinate_t *ac = a->columns, *bc = b->columns;
    const T *av = a->values, *bv = b->values;
    if (a->lent || b->lent)
        return unaligned::visit(
            [&](auto ai, auto avals, auto bi, auto bvals) {
                return pallum_detail::add_over(a, Changing<decltype(ai)>{ai}, avals, b, Changing<decltype(bi)>{bi},
                                               bvals);
            },
            ac, av, bc, bv);
    return unaligned::visit(
        [&](auto ai, auto avals, auto bi, auto bvals) { return pallum_detail::add_over(a, ai, avals, b, bi, bvals); },
        ac, av, bc, bv);
}

inline uint64_t union_size(const coordinate_t *ai, size_t na, const coordinate_t *bi, size_t nb) {
    pallum_detail::MergeCursorOf<size_t> c{0, na, 0, nb, 0};
    unaligned::visit(
        [&c](auto a, auto b) {
            while (c.open()) pallum_detail::count_step(c, a, b);
        },
        ai, bi);
    return uint64_t(c.k) + (na - c.i) + (nb - c.j);
}

template <class Op, class T>
void union_fill(const coordinate_t *ai, const T *av, size_t na, const coordinate_t *bi, const T *bv, size_t nb,
                coordinate_t *ri, T *rv) {
    pallum_detail::MergeCursorOf<size_t> c{0, na, 0, nb, 0};
    unaligned::visit(
        [&](auto ac, auto avals, auto bc, auto bvals) {
            while (c.open()) pallum_detail::fill_step<Op>(c, ac, avals, bc, bvals, ri, rv);
            pallum_detail::fill_rest<Op>(c, ac, avals, bc, bvals, ri, rv);
        },
        ai, av, bi, bv);
}

namespace pallum_detail {

// Transposition is a counting sort over the column ids in two passes,
// counting each id and placing each entry at its result row's next free
// slot, the result's offsets themselves serving as the cursors: no array
// beside the result is as long as the result has rows.  The counts go where
// they take no memory of their own: into the result's column array (nnz
// ids, not yet written) while the ids stay below nnz, as they do whenever
// the result has no more rows than entries; at the first id >= nnz, into
// the result's offsets, sized after a scan of every id for the largest,
// which also refuses a transpose that cannot be had before anything sized
// by the ids is allocated.
//
// A lent record's bytes may change between the passes, so the placing pass
// trusts nothing it reads beyond what the counting pass sized: it skips an
// id >= n and a write position >= nnz, and stops at the counted entry total
// whatever the offsets say.  With unchanged bytes every result row ends up
// filled exactly to its end; a lent record's row ends are kept aside to check
// that, and when a row ends elsewhere the transpose is made again over the
// ids read once into private memory.

// The placing state of a transpose: cur[c] is the next free slot of result
// row c (< n), nnz the entry total.
struct TransposeCursors {
    int *cur;
    uint32_t n;
    int nnz;
};

// The largest id whose transpose a record can hold: its id + 1 rows take
// id + 2 offsets, and those must count in 32 bits.
constexpr coordinate_t kMaxTransposeColumn = coordinate_t(kMaxEntries - 2);

// The result's offsets, the placing pass's cursors, are read and written at
// random: huge pages from this size on (see advise_huge_pages).
constexpr size_t kRandomHugeFrom = size_t(2) << 20;

[[noreturn]] inline void refuse_full_width_transpose() {
    throw std::overflow_error("transpose would need 4294967296 rows");
}

// Calls f(r, k) for the entries k = 0, 1, ... of the input in order, r being
// the row that holds entry k.  Each row end is read once and kept within
// [k, nnz], so that k never leaves the entries the counting pass counted,
// whatever the offsets say by now.
template <class F>
PALLUM_ALWAYS_INLINE void for_each_entry(const int *off, uint32_t num_rows, int nnz, F f) {
    int k = 0;
    for (uint32_t r = 0; r < num_rows && k < nnz; ++r) {
        const int end = off[r + 1];
        const int ke = std::min(std::max(end, k), nnz);
        for (; k < ke; ++k) f(r, k);
    }
}

// The largest of cols[0, nnz); column 0xFFFFFFFF is refused, its transpose
// needing 2^32 rows.  Linear in nnz, allocates nothing.
template <class I>
coordinate_t largest_column(I cols, int nnz) {
    coordinate_t mx = 0;
    for (int k = 0; k < nnz; ++k) mx = std::max(mx, coordinate_t(cols[k]));
    if (mx == 0xFFFFFFFFu) refuse_full_width_transpose();
    return mx;
}

// Counts each id c of cols[k, nnz) in count[c] while c < cap.  n is the
// largest id counted so far + 1, count[0, n) its counts so far; count[n, c]
// is zeroed as a larger id c comes.  Returns the entry at which it stopped:
// nnz, or the first whose id is >= cap.  Linear in the entries counted plus
// the growth of n.
template <class I, class C>
int count_columns(I cols, int k, int nnz, uint32_t cap, C *count, uint32_t &n) {
    uint32_t top = n;  // kept in a register: the counts' stores could alias n
    for (; k < nnz; ++k) {
        const coordinate_t c = cols[k];
        if (c >= top) {
            if (c >= cap) break;
            std::fill(count + top, count + size_t(c) + 1, C(0));
            top = c + 1;
        }
        ++count[c];
    }
    n = top;
    return k;
}

// Places entry (r, c, v) at the next free slot of result row c, unless c or
// the slot is beyond the result (bytes changed since the counting pass).
template <class T>
PALLUM_ALWAYS_INLINE void place_entry(TransposeCursors t, uint32_t r, coordinate_t c, T v, coordinate_t *rc,
                                      T *rv) {
    if (c >= t.n) return;
    const int pos = t.cur[c];
    if (pos >= t.nnz) return;
    t.cur[c] = pos + 1;
    rc[pos] = r;
    rv[pos] = v;
}

// Places every entry straight at its result slot, in input order.  With
// Prefetch, the slots of the entry kDist ahead are fetched meanwhile: over
// more result rows than the cache holds each placing misses, and the misses
// then overlap.  For 4-byte values the cursor of the entry 2 * kDist ahead is
// fetched a step earlier too, so that reading it to find the slots does not
// stall: on Zipf-column int32 matrices of 10^6 result rows the placing takes
// 10-15% less time so, while float64 ones, whose slots span twice the lines,
// gain nothing and keep the shorter distance.
template <bool Prefetch, class T, class I, class V>
void place_direct(const int *off, uint32_t num_rows, int nnz, I cols, V vals, TransposeCursors t,
                 coordinate_t *rc, T *rv) {
    constexpr bool kCursorAhead = sizeof(T) == 4;
    constexpr int kDist = kCursorAhead ? 64 : 32;
    for_each_entry(off, num_rows, nnz, [&](uint32_t r, int k) {
        if (Prefetch && kCursorAhead && k + 2 * kDist < nnz)
            __builtin_prefetch(t.cur + std::min<coordinate_t>(cols[k + 2 * kDist], t.n - 1), 1);
        if (Prefetch && k + kDist < nnz) {
            const int q = t.cur[std::min<coordinate_t>(cols[k + kDist], t.n - 1)];
            __builtin_prefetch(rc + q, 1);
            __builtin_prefetch(rv + q, 1);
        }
        place_entry(t, r, coordinate_t(cols[k]), T(vals[k]), rc, rv);
    });
}

// An entry of a light result row, parked in its block.
template <class T>
struct ParkedEntry {
    coordinate_t row, col;
    T val;
};

// Result rows of fewer entries than this are light.
constexpr int kHeavyRow = 64;

// Places the entries of heavy result rows straight at their slots (few
// rows, whose write positions stay in cache) and parks the entries of light
// rows, in input order, in at most 256 blocks of neighbouring result rows,
// each block written sequentially; each block is then placed in turn,
// within its own rows only, which stay in cache.  Both moves keep the input
// order, so every result row still lists its input rows ascending.
// off is the input's offsets, t's cursors the result rows' starts (nothing
// placed yet), light_total the number of entries counted in light rows.
// Returns false, having placed nothing, when the scratch arrays cannot be
// had.
template <class T, class I, class V>
bool place_by_column_blocks(const int *off, uint32_t num_rows, int nnz, I cols, V vals, TransposeCursors t,
                            size_t light_total, coordinate_t *rc, T *rv) {
    const uint32_t n = t.n;
    int shift = 0;
    while (((n - 1) >> shift) >= 256) ++shift;
    const uint32_t blocks = ((n - 1) >> shift) + 1;
    std::unique_ptr<ParkedEntry<T>[]> parked;
    std::unique_ptr<unsigned char[]> heavy;
    std::unique_ptr<int[]> bcur;
    try {
        parked.reset(new_array<ParkedEntry<T>>(light_total));
        heavy.reset(new_array<unsigned char>(n));
        bcur.reset(new int[2 * size_t(blocks) + 1]);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Block b parks its entries in [bstart[b], bstart[b + 1]); bcur[b] is
    // its next free slot.  Row c's count is read before any cursor moves.
    int *bstart = bcur.get() + blocks;
    std::fill(bstart, bstart + blocks + 1, 0);
    bool any_heavy = false;
    for (uint32_t c = 0; c < n; ++c) {
        const int k = (c + 1 < n ? t.cur[c + 1] : t.nnz) - t.cur[c];
        heavy[c] = k >= kHeavyRow;
        any_heavy |= k >= kHeavyRow;
        if (k < kHeavyRow) bstart[(c >> shift) + 1] += k;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        bstart[b + 1] += bstart[b];
        bcur[b] = bstart[b];
    }
    ParkedEntry<T> *p = parked.get();
    const unsigned char *h = heavy.get();
    // Without heavy rows the flags are not read (over 10^6 result rows they
    // would be one more array to keep in cache).
    auto park = [&](auto with_heavy) {
        for_each_entry(off, num_rows, nnz, [&](uint32_t r, int k) {
            const coordinate_t c = cols[k];
            if (c >= n) return;
            if (decltype(with_heavy)::value && h[c]) {
                place_entry(t, r, c, T(vals[k]), rc, rv);
            } else {
                const uint32_t b = c >> shift;
                const int q = bcur[b];
                if (q >= bstart[b + 1]) return;  // the block is full
                bcur[b] = q + 1;
                p[q] = ParkedEntry<T>{r, c, T(vals[k])};
            }
        });
    };
    if (any_heavy)
        park(std::true_type());
    else
        park(std::false_type());
    for (uint32_t b = 0; b < blocks; ++b)
        for (int q = bstart[b]; q < bcur[b]; ++q) place_entry(t, p[q].row, p[q].col, p[q].val, rc, rv);
    return true;
}

// The counting and placing passes of the transpose of m, whose columns and
// values are read through cols and vals (plain pointers or unaligned::Ptr,
// possibly Changing).  Returns null, having released all it took, when
// columns marked Changing are better read once into private memory first:
// a result row did not come out of the length counted, or the result has
// more rows than the record has entries (its ids then take less memory than
// the row ends kept aside for the check would).
//
// Memory: the result, with nothing beside it but the parking's scratch (at
// most one entry per light entry and one byte per result row) and, for
// Changing columns, the n row ends kept aside (n <= nnz, or 1 without
// entries).
//
// Placing path (measured on uniform, Zipf-column and co-occurrence
// matrices): records under 2^21 entries or 4096 result rows place straight;
// over 2^17 result rows, when light rows hold less than half the entries,
// straight with prefetching (there the parking's flag and cursor lookups of
// the light rows miss the cache as often as the straight placing does;
// co-occurrence matrices of 1.7 * 10^5 rows, a fifth to a quarter of their
// entries light, place 5-10% faster so than by blocks); otherwise by blocks.
template <class T, class I, class V>
CSRMatrix<T> *transpose_placed(const CSRMatrix<T> &m, I cols, V vals) {
    const uint32_t num_rows = m.num_rows;
    const int nnz = m.offsets[num_rows];
    if (nnz < 0) throw std::bad_alloc();
    std::unique_ptr<CSRMatrix<T>, void (*)(CSRMatrix<T> *)> res(new CSRMatrix<T>{0, nullptr, nullptr, nullptr},
                                                                  delete_csr<T>);
    // At least one slot: a record without entries counts its one row there.
    res->columns = new_array<coordinate_t>(size_t(std::max(nnz, 1)));
    coordinate_t *rc = res->columns;
    uint32_t n = 0;
    int k = count_columns(cols, 0, nnz, uint32_t(nnz), rc, n);
    const coordinate_t *in_columns = rc;
    if (k < nnz) {
        // An id >= nnz: more result rows than entries.  The scan refuses
        // what cannot be had before a lent record's ids are copied.
        const coordinate_t mx = largest_column(cols, nnz);
        if (mx > kMaxTransposeColumn) throw std::bad_alloc();
        if (changing_v<I>) return nullptr;
        res->offsets = new_array<int>(size_t(mx) + 2, kRandomHugeFrom);
        int *counted = res->offsets + 1;
        std::copy(rc, rc + n, counted);
        k = count_columns(cols, k, nnz, mx + 1, counted, n);
        // Only ids that changed since the scan can stop the count short.
        if (k < nnz || n != mx + 1) return nullptr;
        in_columns = nullptr;
    } else {
        if (n == 0) rc[n++] = 0;
        if (n - 1 > kMaxTransposeColumn) throw std::bad_alloc();
        res->offsets = new_array<int>(size_t(n) + 1, kRandomHugeFrom);
    }
    res->num_rows = n;
    int *off = res->offsets;
    off[0] = 0;
    // off[c + 1] becomes row c's start, its cursor; placing leaves it at
    // row c's end.  Changing columns: the ends are kept aside too.
    std::unique_ptr<int[]> ends(changing_v<I> ? new_array<int>(n) : nullptr);
    int *e = ends.get();
    size_t light_total = 0;
    int s = 0;
    for (uint32_t c = 0; c < n; ++c) {
        const int count = in_columns ? int(in_columns[c]) : off[c + 1];
        off[c + 1] = s;
        s += count;
        if (changing_v<I>) e[c] = s;
        if (count < kHeavyRow) light_total += size_t(count);
    }
    res->values = new_array<T>(size_t(nnz));
    T *rv = res->values;
    const TransposeCursors t{off + 1, n, nnz};
    if (nnz < (1 << 21) || n < (1u << 12))
        place_direct<false>(m.offsets, num_rows, nnz, cols, vals, t, rc, rv);
    else if ((n > (1u << 17) && light_total < size_t(nnz) / 2) ||
             !place_by_column_blocks(m.offsets, num_rows, nnz, cols, vals, t, light_total, rc, rv))
        place_direct<true>(m.offsets, num_rows, nnz, cols, vals, t, rc, rv);
    if (changing_v<I> && !std::equal(off + 1, off + n + 1, e)) return nullptr;
    return res.release();
}

// The transpose of m, whose columns and values are read through cols and
// vals.  The passes read the ids as they lie, each bounded by what the
// counting pass sized; only when transpose_placed gives up (the ids of a
// lent record changed between the passes, or they are fewer than the
// result's rows) is the transpose made over the ids read once into private
// memory, where the passes agree, so that the result is a whole transpose
// of one state.
//
// Memory that runs out before the scan for the largest id has run (the
// result's column array, the copy of the ids) still gives the refusal of
// column 0xFFFFFFFF: with everything taken given back, the ids are scanned
// once more, allocating nothing, before the failure is passed on.
template <class T, class I, class V>
CSRMatrix<T> *transpose_over(const CSRMatrix<T> &m, I cols, V vals) {
    try {
        if (CSRMatrix<T> *res = transpose_placed(m, cols, vals)) return res;
        const auto ids = read_once(cols, size_t(m.nnz()));
        return transpose_placed(m, static_cast<const coordinate_t *>(ids.get()), vals);
    } catch (const std::bad_alloc &) {
        largest_column(cols, m.nnz());
        throw;
    }
}

}  // namespace pallum_detail

// Counting sort over the column ids: two passes, no comparisons.  The row
// count follows the largest column stored anywhere (not only in the rows'
// last entries, which need not be the largest in a damaged record).  A
// record storing column 0xFFFFFFFF (its transpose would need 2^32 rows:
// std::overflow_error), or one whose transpose has more rows than a record
// can count (std::bad_alloc), is refused before anything sized by its ids
// is allocated.  What comes before the refusal: the result's column array,
// one id per entry, in which the ids met before the first one of at least
// the entry count are counted (only the slots of those ids are touched),
// then a scan of the ids where they lie, which allocates nothing; a lent
// record's ids are copied only after it.  Where memory runs out before the
// scan (that column array, or a later copy of a lent record's ids), the
// ids are scanned once more after all is given back, so column 0xFFFFFFFF
// is refused as such whatever memory is free.  A lent record's columns are
// marked Changing (visit_record): the passes must not trust each other.
// Cost: linear in rows plus entries plus the result's rows.
template <class T>
CSRMatrix<T> *CSRMatrix<T>::transpose() const {
    if (num_rows == 0) return pallum_detail::alloc_csr<T>(0, 0);
    return visit_record(*this, [this](auto cols, auto vals) { return pallum_detail::transpose_over(*this, cols, vals); });
}

template <class T>
CsrRowBuilder<T>::CsrRowBuilder(uint32_t max_rows, size_t max_entries) {
    if (int64_t(max_entries) > pallum_detail::kMaxEntries || int64_t(max_rows) + 1 > pallum_detail::kMaxEntries)
        throw std::bad_alloc();
    max_rows_ = max_rows;
    max_entries_ = max_entries;
    try {
        offsets_ = pallum_detail::new_array<int>(size_t(max_rows) + 1);
        columns_ = pallum_detail::new_array<coordinate_t>(max_entries);
        values_ = pallum_detail::new_array<T>(max_entries);
    } catch (...) {
        release();
        throw;
    }
    offsets_[0] = 0;
}

template <class T>
void CsrRowBuilder<T>::release() {
    delete[] offsets_;
    delete[] columns_;
    delete[] values_;
    offsets_ = nullptr;
    columns_ = nullptr;
    values_ = nullptr;
}

template <class T>
CSRMatrix<T> *CsrRowBuilder<T>::finish() {
    const uint32_t num_rows = size_ ? row_ + 1 : 0;
    if (num_rows == 0) {
        release();
        return pallum_detail::alloc_csr<T>(0, 0);
    }
    offsets_[num_rows] = int(size_);
    CSRMatrix<T> *m;
    if (4 * size_ >= max_entries_) {
        // The arrays become the result's as they are: copying the entries
        // to arrays of the exact size would write them all again, into
        // memory touched for the first time.  Their ends, never written
        // (or written once, by offer's last slot, which counts for nothing),
        // go back to the system, so the result holds the memory of its
        // entries; only their addresses stay reserved, at most four times
        // the entries'.
        pallum_detail::release_pages(offsets_ + num_rows + 1, sizeof(int) * (max_rows_ - num_rows));
        pallum_detail::release_pages(columns_ + size_, sizeof(coordinate_t) * (max_entries_ - size_));
        pallum_detail::release_pages(values_ + size_, sizeof(T) * (max_entries_ - size_));
        m = new CSRMatrix<T>{num_rows, offsets_, columns_, values_};
        offsets_ = nullptr;
        columns_ = nullptr;
        values_ = nullptr;
    } else {
        m = pallum_detail::alloc_csr<T>(num_rows, int64_t(size_));
        std::memcpy(m->offsets, offsets_, sizeof(int) * (size_t(num_rows) + 1));
        std::memcpy(m->columns, columns_, sizeof(coordinate_t) * size_);
        std::memcpy(m->values, values_, sizeof(T) * size_);
        release();
    }
    size_ = 0;
    row_ = 0;
    row_start_ = 0;
    return m;
}

template <class T>
CSRMatrix<T> *vec2csr(const CountItem<2, T> *items, size_t n) {
    if (n == 0) return pallum_detail::alloc_csr<T>(0, 0);
    const int64_t last_row = items[n - 1].addr[0];
    // The offsets array needs last_row + 2 entries, counted in 32 bits.
    if (last_row + 2 > pallum_detail::kMaxEntries || int64_t(n) > pallum_detail::kMaxEntries)
        throw std::bad_alloc();
    const uint32_t num_rows = uint32_t(last_row + 1);
    // Strictly ascending (the usual case, checked without a branch per
    // record): every row id is then at most the last, and the offsets come
    // from a count of the records of each row.
    bool ascending = true;
    uint64_t prev = (uint64_t(items[0].addr[0]) << 32) | items[0].addr[1];
    for (size_t i = 1; i < n; ++i) {
        const uint64_t key = (uint64_t(items[i].addr[0]) << 32) | items[i].addr[1];
        ascending &= prev < key;
        prev = key;
    }
    if (ascending) {
        CSRMatrix<T> *res = pallum_detail::alloc_csr<T>(num_rows, int64_t(n));
        int *off = res->offsets;
        std::fill(off, off + size_t(num_rows) + 1, 0);
        for (size_t i = 0; i < n; ++i) {
            ++off[items[i].addr[0] + 1];
            res->columns[i] = items[i].addr[1];
            res->values[i] = items[i].count;
        }
        for (uint32_t r = 0; r < num_rows; ++r) off[r + 1] += off[r];
        return res;
    }
    // Out of order: refused at the first record at fault, as a walk in
    // order finds it (a row id beyond the row count is reported).
    for (size_t i = 0; i < n; ++i) {
        const coordinate_t r = items[i].addr[0];
        if (r > num_rows) {
            std::fprintf(stderr, "num_rows[=%d] < addr[%td][0]=%d\n", int(num_rows), ptrdiff_t(i), int(r));
            return nullptr;
        }
        if (i > 0 && !smallerAddr<2, T>()(items[i - 1], items[i])) break;
    }
    return nullptr;
}

template <class T>
void print_csr(const CSRMatrix<T> *m) {
    std::printf("%d rows.\n", int(m->num_rows));
    for (uint32_t i = 0; i < m->num_rows; ++i) {
        std::printf("%d: [%d,%d]|", int(i), m->offsets[i], m->offsets[i + 1] - 1);
        for (int k = m->offsets[i]; k < m->offsets[i + 1]; ++k) {
            if constexpr (std::is_same<T, int>::value)
                std::printf(" %d:%d", int(m->cols()[k]), int(m->vals()[k]));
            else
                std::printf(" %d:%f", int(m->cols()[k]), double(T(m->vals()[k])));
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

#endif
