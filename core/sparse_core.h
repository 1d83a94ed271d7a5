// Record layer: the plain records that carry all bulk data of pallum, and the
// operations on them.  Nothing here knows the interpreter: no Python objects,
// no reference counts.  Allocation failure and the few refusals are reported
// with standard C++ exceptions, which the binding layer translates.
//
// Records:
//   coordinate_t       unsigned 32-bit id of every row, column and item;
//                      ids are compared unsigned everywhere.
//   CSRMatrix<T>       compressed-sparse-row matrix (T = int, float, double).
//   CountItem<N,T>     record of the count vectors: N ids, then a count
//                      (T = void: ids only).
#ifndef PALLUM_CORE_SPARSE_CORE_H
#define PALLUM_CORE_SPARSE_CORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "unaligned.h"

#if defined(__GNUC__)
#define PALLUM_EXPORT __attribute__((visibility("default")))
#else
#define PALLUM_EXPORT
#endif

typedef uint32_t coordinate_t;

// The matrix record.  Invariants every reader relies on (none checks them):
//   offsets[0] == 0, offsets never decrease, offsets[num_rows] == nnz;
//   columns ascend strictly (unsigned) within each row;
//   nnz fits a signed 32-bit number.
// The empty form has num_rows == 0, offsets == {0}, columns == values == null.
// A record and its arrays come from new / new[]; who releases the arrays is
// decided by the owner of the record (borrowed arrays are never released).
// Borrowed columns and values may lie at any address (a "FLT8" file's
// values sit 4 bytes off an 8-byte boundary when n + nnz is odd): every
// reader and writer goes through core/unaligned.h.  They may also change
// during a call (`lent`, see Changing below).
template <class T>
struct CSRMatrix {
    uint32_t num_rows;
    int *offsets;
    coordinate_t *columns;
    T *values;
    // The columns and values lie in a buffer that others may write while a
    // call reads them (the offsets are the record's own, never lent).
    bool lent = false;

    int nnz() const { return offsets[num_rows]; }

    // The columns and values at any alignment: a record lent by a buffer
    // may hold them at odd addresses (the offsets are always the record's
    // own, aligned).  Loops that matter take them through
    // unaligned::visit(f, columns, values) instead.
    unaligned::Ptr<coordinate_t> cols() const { return unaligned::Ptr<coordinate_t>(columns); }
    unaligned::Ptr<T> vals() const { return unaligned::Ptr<T>(values); }

    // Transposes the record into a new one (see csr_ops.h).
    CSRMatrix<T> *transpose() const;
};

// Arrays that others may write while a call reads them.  A record lent by
// a buffer (a map of a file that another process writes, a bytearray that
// another thread fills while the interpreter lock is released) can show
// other bytes at every read.  Single-pass readers are safe as they are: each
// position they compute from a value is bounded where it is used.  A kernel
// that reads such an array in more than one pass never lets a later pass
// trust what an earlier one found: each pass after the first bounds every
// position it computes by what an earlier pass sized, or the ids are read
// once into private memory (read_once) and every pass reads that.  The
// result then holds entries of either state of the bytes, never an access
// outside an array, and is a valid record with every slot written.
//
// Changing<P> marks such an array of ids where a kernel takes its arrays as
// a template parameter: reads go through P (a plain pointer, unaligned::Ptr,
// or any accessor with operator[]), and changing_v<A> lets the kernel pick
// its safe path at compile time; arrays that cannot change keep the plain
// path.  Each element is handed out as a coordinate_t value, read once:
// never a reference into the bytes (std::min over two references returns
// one of them, and the id it compared would be loaded again where it is
// used) nor a proxy that loads at each conversion, so that an id bounded
// by a kernel is the id it then uses.
template <class P>
struct Changing {
    P p;
    coordinate_t operator[](ptrdiff_t i) const { return p[i]; }
};
template <class A>
constexpr bool changing_v = false;
template <class P>
constexpr bool changing_v<Changing<P>> = true;
// Every build of the modules stops here if a lent id is handed out as
// anything but a value, for both kinds of pointer a record's columns take.
static_assert(std::is_same<decltype(std::declval<const Changing<const coordinate_t *> &>()[0]), coordinate_t>::value,
              "a lent id is a value");
static_assert(std::is_same<decltype(std::declval<const Changing<unaligned::Ptr<const coordinate_t>> &>()[0]),
                           coordinate_t>::value,
              "a lent id is a value");

// read_once(ids[n]): the ids copied into a new private array (at least one
// element), read once each.  Throws std::bad_alloc.
template <class I>
std::unique_ptr<coordinate_t[]> read_once(I ids, size_t n);

// visit_record(m, f): f(cols, vals) over m's columns and values as
// unaligned::visit gives them, the columns marked Changing when m is lent.
template <class T, class F>
PALLUM_ALWAYS_INLINE decltype(auto) visit_record(const CSRMatrix<T> &m, F &&f) {
    const coordinate_t *c = m.columns;
    const T *v = m.values;
    if (m.lent)
        return unaligned::visit([&f](auto cols, auto vals) { return f(Changing<decltype(cols)>{cols}, vals); }, c, v);
    return unaligned::visit(f, c, v);
}

// Releases a record together with the arrays it owns.
template <class T>
void delete_csr(CSRMatrix<T> *m) {
    if (!m) return;
    delete[] m->offsets;
    delete[] m->columns;
    delete[] m->values;
    delete m;
}

// Releases only the record, leaving its (borrowed) arrays alone.
template <class T>
void delete_csr_record(CSRMatrix<T> *m) {
    delete m;
}

// new_csr<T>(n_rows, nnz): a record whose arrays are allocated but not
// initialised; the caller writes every offset (offsets[0] included), column
// and value.  n_rows == 0 gives the empty form and ignores nnz.
// Cost: O(1) plus the allocations.
template <class T>
CSRMatrix<T> *new_csr(int n_rows, int nnz);

// The count-vector record.  Natural alignment gives the file layout:
// N=1..3 with int/float: 8, 12, 16 bytes; with double: 16, 16, 24 bytes
// (the pad after the ids is zero-filled on creation and ignored by readers).
template <int N, class T>
struct CountItem {
    coordinate_t addr[N];
    T count;
};

template <int N>
struct CountItem<N, void> {
    coordinate_t addr[N];
};

static_assert(sizeof(CountItem<1, int>) == 8, "record layout");
static_assert(sizeof(CountItem<2, float>) == 12, "record layout");
static_assert(sizeof(CountItem<3, int>) == 16, "record layout");
static_assert(sizeof(CountItem<1, double>) == 16, "record layout");
static_assert(sizeof(CountItem<2, double>) == 16, "record layout");
static_assert(sizeof(CountItem<3, double>) == 24, "record layout");
static_assert(sizeof(CountItem<3, void>) == 12, "record layout");

// Lexicographic order over the ids, compared unsigned; the count is ignored,
// so records with equal keys are equivalent.
template <int N, class T>
struct smallerAddr {
    bool operator()(const CountItem<N, T> &a, const CountItem<N, T> &b) const {
        for (int i = 0; i < N; ++i) {
            if (a.addr[i] != b.addr[i]) return a.addr[i] < b.addr[i];
        }
        return false;
    }
};

// A record's ids as one unsigned number that orders as smallerAddr<N,T>
// does: the first id in the highest bits.
template <int N, class T>
inline auto packed_key(const CountItem<N, T> &r) {
    if constexpr (N == 1) {
        return uint64_t(r.addr[0]);
    } else if constexpr (N == 2) {
        return uint64_t(r.addr[0]) << 32 | r.addr[1];
    } else {
        using U = unsigned __int128;
        return U(r.addr[0]) << 64 | U(r.addr[1]) << 32 | U(r.addr[2]);
    }
}

// Whether the n records ascend strictly by smallerAddr<N,T> (so each key
// occurs once).  The packed keys are compared without a branch per record
// (records in no order would mispredict most of them), a block at a time.
// Cost: one pass, no allocation.
template <int N, class T>
inline bool strictly_ascending(const CountItem<N, T> *a, size_t n) {
    if (n < 2) return true;
    constexpr size_t kBlock = 256;
    for (size_t i = 1; i < n;) {
        const size_t end = n - i > kBlock ? i + kBlock : n;
        bool ok = true;
        for (; i < end; ++i) ok &= packed_key(a[i - 1]) < packed_key(a[i]);
        if (!ok) return false;
    }
    return true;
}

template <int N, class T>
inline bool same_addr(const CountItem<N, T> &a, const CountItem<N, T> &b) {
    for (int i = 0; i < N; ++i)
        if (a.addr[i] != b.addr[i]) return false;
    return true;
}

// shift_ids(dst[n], src[n], k): dst[i] = src[i] + k modulo 2^32; dst may be
// src.  Ids that wrap past 2^32 - 1 leave their ascending order.
// Cost: O(n).
// Either array may lie at any alignment.
inline void shift_ids(coordinate_t *dst, const coordinate_t *src, size_t n, int32_t k) {
    const coordinate_t d = coordinate_t(k);
    unaligned::visit(
        [n, d](auto to, auto from) {
            for (size_t i = 0; i < n; ++i) to[i] = coordinate_t(from[i] + d);
        },
        dst, src);
}

// union_size(ai[na], bi[nb]) and union_fill<Op>(ai, av[na], bi, bv[nb], ri, rv)
// (the inputs at any alignment):
// the union merge of two id lists with their values.  The walk takes the
// smaller id first and equal ids together (compared unsigned), then the ids
// left over in A, then those left over in B; every step and every left-over
// id gives one entry.  union_size counts the entries; union_fill writes them
// into ri/rv (room for union_size entries): an id in both gets
// Op::both(a, b), one only in B gets Op::right(b), one only in A keeps its
// value.  Ids are expected ascending; other orders are not detected, and
// both functions then follow the same walk.
// Cost: O(na + nb), branch-free steps; nothing allocated.
inline uint64_t union_size(const coordinate_t *ai, size_t na, const coordinate_t *bi, size_t nb);
template <class Op, class T>
void union_fill(const coordinate_t *ai, const T *av, size_t na, const coordinate_t *bi, const T *bv, size_t nb,
                coordinate_t *ri, T *rv);

// add_csr<T>(A, B): element-wise sum as a new record with
// max(A.num_rows, B.num_rows) rows.  Equal columns add in T (int wraps);
// zero sums stay stored.
// Cost: O(rows + nnz(A) + nnz(B)); arrays allocated once at exact size.
// A lent operand's columns are read again by the filling pass, whose
// writes stay within the arrays (one spare slot past the entries takes
// any overrun); when a row comes out of another length than the counting
// pass sized (the columns changed in between), the sum is made again over
// the columns read once (see Changing).
// Throws std::bad_alloc when the result would exceed 2^31-1 entries.
template <class T>
CSRMatrix<T> *add_csr(const CSRMatrix<T> *a, const CSRMatrix<T> *b);

// CsrRowBuilder<T>: a record made row by row, for operations whose result
// holds at most max_entries entries in rows below max_rows (a subset of
// another matrix's entries, as the transforms keep).  add() takes the
// entries in strictly ascending (row, column) order; finish() returns the
// record, owned by the caller, with the last row that received an entry
// plus one rows (the empty form when none did).  A result of at least a
// quarter of max_entries keeps the arrays it was written into, whose unused
// ends go back to the system (their addresses stay reserved); a smaller
// one is copied to arrays of its size.  Cost: O(max_rows + max_entries)
// address space while building, memory for the entries written.
// The constructor and finish() throw std::bad_alloc.
template <class T>
class CsrRowBuilder {
public:
    CsrRowBuilder(uint32_t max_rows, size_t max_entries);
    CsrRowBuilder(const CsrRowBuilder &) = delete;
    CsrRowBuilder &operator=(const CsrRowBuilder &) = delete;
    ~CsrRowBuilder() { release(); }

    void add(uint32_t row, coordinate_t col, T value) {
        // Rows without entries between the last one and this one get empty ranges.
        while (row_ < row) offsets_[++row_] = int(size_);
        columns_[size_] = col;
        values_[size_] = value;
        ++size_;
    }
    // The same for a filter that visits a source's entries row by row:
    // offer(col, value, keep) once per source entry (at most max_entries
    // times in all) keeps the entry when `keep`, without a branch on it
    // (the slot is written either way); end_row(row) after the entries of
    // each row that may have kept some, rows ascending.
    void offer(coordinate_t col, T value, bool keep) {
        columns_[size_] = col;
        values_[size_] = value;
        size_ += keep;
    }
    void end_row(uint32_t row) {
        if (size_ == row_start_) return;
        while (row_ < row) offsets_[++row_] = int(row_start_);
        row_start_ = size_;
    }
    CSRMatrix<T> *finish();

private:
    void release();
    uint32_t max_rows_ = 0;
    size_t max_entries_ = 0;
    int *offsets_ = nullptr;  // offsets_[r + 1] set once row r + 1 starts, or at finish
    coordinate_t *columns_ = nullptr;
    T *values_ = nullptr;
    size_t size_ = 0;       // entries added
    uint32_t row_ = 0;      // row of the last entry (0 before the first)
    size_t row_start_ = 0;  // offer(): entries before the current row
};

// vec2csr<T>(items[n]): converts two-id records, strictly ascending under
// smallerAddr<2,T>, into a record with (last row id + 1) rows.
// Returns null (after releasing everything) when the records are out of
// order; a row id beyond the row count is also reported on stderr.
// Cost: one pass over the records.
// Throws std::bad_alloc when the row count + 1 or nnz exceed 2^31-1.
template <class T>
CSRMatrix<T> *vec2csr(const CountItem<2, T> *items, size_t n);

// print_csr<T>(m): the listing on the runtime library's stdout.
template <class T>
void print_csr(const CSRMatrix<T> *m);

extern template PALLUM_EXPORT void print_csr<int>(const CSRMatrix<int> *m);

extern "C" {
// Inverse of the error function; see inverse_erf.cc for the ranges.
PALLUM_EXPORT double inverse_erf(double x);
// s[0] + s[1]*256 + s[2]*65536 + n*2^24 + 0x30000000 (mod 2^32), each
// character a signed byte: "INT",4 -> "INT4" read little-endian.
PALLUM_EXPORT int32_t as_typecode(const char *s, int n);
// Reversible escaping of "x:(){}$#= \n\\" into x + 'A'..'L'.  Each returns
// its own static 8192-byte buffer; not re-entrant.
PALLUM_EXPORT const char *escape_amis(const char *s);
PALLUM_EXPORT const char *unescape_amis(const char *s);
}

#include "csr_ops.h"

#endif
