// Template bodies of the matrix record operations declared in sparse_core.h.
#ifndef PALLUM_CORE_CSR_OPS_H
#define PALLUM_CORE_CSR_OPS_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace pallum_detail {

constexpr int64_t kMaxEntries = 2147483647;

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
        m->offsets = new int[size_t(n_rows) + 1];
        m->offsets[0] = 0;
        if (n_rows > 0) {
            m->columns = new coordinate_t[size_t(nnz)];
            m->values = new T[size_t(nnz)];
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

}  // namespace pallum_detail

template <class T>
CSRMatrix<T> *new_csr(int n_rows, int nnz) {
    if (n_rows <= 0) return pallum_detail::alloc_csr<T>(0, 0);
    return pallum_detail::alloc_csr<T>(uint32_t(n_rows), nnz);
}

template <class T>
CSRMatrix<T> *add_csr(const CSRMatrix<T> *a, const CSRMatrix<T> *b) {
    using pallum_detail::add_values;
    const CSRMatrix<T> *longer = a->num_rows >= b->num_rows ? a : b;
    const uint32_t m = std::min(a->num_rows, b->num_rows);
    const uint32_t n = longer->num_rows;

    // Counting pass, in 64 bits so that an oversized result is refused
    // instead of wrapping into an undersized allocation.
    int64_t total = 0;
    for (uint32_t r = 0; r < m; ++r) {
        int i = a->offsets[r], ie = a->offsets[r + 1];
        int j = b->offsets[r], je = b->offsets[r + 1];
        while (i < ie && j < je) {
            coordinate_t ca = a->columns[i], cb = b->columns[j];
            if (ca <= cb) ++i;
            if (cb <= ca) ++j;
            ++total;
        }
        total += (ie - i) + (je - j);
    }
    total += int64_t(longer->offsets[n]) - longer->offsets[m];
    if (n == 0) return pallum_detail::alloc_csr<T>(0, 0);
    CSRMatrix<T> *res = pallum_detail::alloc_csr<T>(n, total);

    // Filling pass.
    int k = 0;
    for (uint32_t r = 0; r < m; ++r) {
        res->offsets[r] = k;
        int i = a->offsets[r], ie = a->offsets[r + 1];
        int j = b->offsets[r], je = b->offsets[r + 1];
        while (i < ie && j < je) {
            coordinate_t ca = a->columns[i], cb = b->columns[j];
            if (ca < cb) {
                res->columns[k] = ca;
                res->values[k++] = a->values[i++];
            } else if (cb < ca) {
                res->columns[k] = cb;
                res->values[k++] = b->values[j++];
            } else {
                res->columns[k] = ca;
                res->values[k++] = add_values(a->values[i++], b->values[j++]);
            }
        }
        for (; i < ie; ++i, ++k) {
            res->columns[k] = a->columns[i];
            res->values[k] = a->values[i];
        }
        for (; j < je; ++j, ++k) {
            res->columns[k] = b->columns[j];
            res->values[k] = b->values[j];
        }
    }
    const int base = longer->offsets[m];
    const int rest = longer->offsets[n] - base;
    if (rest > 0) {
        std::memcpy(res->columns + k, longer->columns + base, sizeof(coordinate_t) * size_t(rest));
        std::memcpy(res->values + k, longer->values + base, sizeof(T) * size_t(rest));
    }
    for (uint32_t r = m; r < n; ++r) res->offsets[r] = k + (longer->offsets[r] - base);
    res->offsets[n] = k + rest;
    return res;
}

// Counting sort over the column ids: two passes, no comparisons.  The row
// count follows the largest column stored anywhere (not only in the rows'
// last entries, which need not be the largest in a damaged record), and a
// record storing column 0xFFFFFFFF is refused before anything is written:
// its transpose would need 2^32 rows.
template <class T>
CSRMatrix<T> *CSRMatrix<T>::transpose() const {
    if (num_rows == 0) return pallum_detail::alloc_csr<T>(0, 0);
    const int nnz_ = offsets[num_rows];
    coordinate_t maxcol = 0;
    for (int k = 0; k < nnz_; ++k) maxcol = std::max(maxcol, columns[k]);
    if (maxcol == 0xFFFFFFFFu)
        throw std::overflow_error("transpose would need 4294967296 rows");
    const uint32_t n = maxcol + 1;
    CSRMatrix<T> *res = pallum_detail::alloc_csr<T>(n, nnz_);
    int *start = res->offsets;  // start[c] = next free slot of row c
    std::fill(start, start + size_t(n) + 1, 0);
    for (int k = 0; k < nnz_; ++k) ++start[size_t(columns[k]) + 1];
    for (uint32_t c = 0; c < n; ++c) start[c + 1] += start[c];
    for (uint32_t r = 0; r < num_rows; ++r) {
        for (int k = offsets[r]; k < offsets[r + 1]; ++k) {
            int pos = start[columns[k]]++;
            res->columns[pos] = r;
            res->values[pos] = values[k];
        }
    }
    // Each start[c] now holds the end of row c, i.e. the start of row c+1.
    for (uint32_t c = n; c > 0; --c) start[c] = start[c - 1];
    start[0] = 0;
    return res;
}

template <class T>
CSRMatrix<T> *vec2csr(const CountItem<2, T> *items, size_t n) {
    if (n == 0) return pallum_detail::alloc_csr<T>(0, 0);
    const int64_t last_row = items[n - 1].addr[0];
    // The offsets array needs last_row + 2 entries, counted in 32 bits.
    if (last_row + 2 > pallum_detail::kMaxEntries || int64_t(n) > pallum_detail::kMaxEntries)
        throw std::bad_alloc();
    const uint32_t num_rows = uint32_t(last_row + 1);
    CSRMatrix<T> *res = pallum_detail::alloc_csr<T>(num_rows, int64_t(n));
    uint32_t prev_row = 0;
    for (size_t i = 0; i < n; ++i) {
        const coordinate_t r = items[i].addr[0];
        if (r > num_rows) {
            std::fprintf(stderr, "num_rows[=%d] < addr[%td][0]=%d\n", int(num_rows), ptrdiff_t(i), int(r));
            delete_csr(res);
            return nullptr;
        }
        if (i > 0 && !smallerAddr<2, T>()(items[i - 1], items[i])) {
            delete_csr(res);
            return nullptr;
        }
        for (uint32_t rr = prev_row + 1; rr <= r && r > prev_row; ++rr) res->offsets[rr] = int(i);
        if (r > prev_row) prev_row = r;
        res->columns[i] = items[i].addr[1];
        res->values[i] = items[i].count;
    }
    res->offsets[num_rows] = int(n);
    return res;
}

template <class T>
void print_csr(const CSRMatrix<T> *m) {
    std::printf("%d rows.\n", int(m->num_rows));
    for (uint32_t i = 0; i < m->num_rows; ++i) {
        std::printf("%d: [%d,%d]|", int(i), m->offsets[i], m->offsets[i + 1] - 1);
        for (int k = m->offsets[i]; k < m->offsets[i + 1]; ++k) {
            if constexpr (std::is_same<T, int>::value)
                std::printf(" %d:%d", int(m->columns[k]), m->values[k]);
            else
                std::printf(" %d:%f", int(m->columns[k]), double(m->values[k]));
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

#endif
