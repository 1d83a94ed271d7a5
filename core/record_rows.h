// Conversion of rows of plain numbers (a strided two-dimensional array of
// one integer or float element type) into count-vector records, for the
// bulk intake of arrays.  The conversion is the one that single records get
// from Python numbers: ids and int counts are truncated toward zero, float
// counts go through a double.  A row holding a value that this conversion
// refuses (a negative or too large id, an int count outside 32 bits, NaN or
// an infinity where an integer is needed) is not converted here: the caller
// hands that row to the exact conversion, which raises the error.
#ifndef PALLUM_CORE_RECORD_ROWS_H
#define PALLUM_CORE_RECORD_ROWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "count_compact.h"
#include "unaligned.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pallum_detail {

// Stores a record around the cache: a large intake writes far more than the
// cache holds, and a plain store would first read every line it fills.
template <int N, class T>
inline void stream_item(CountItem<N, T> &dst, const CountItem<N, T> &src) {
#if defined(__SSE2__)
    static_assert(sizeof(CountItem<N, T>) % 4 == 0, "records are whole 32-bit words");
    int w[sizeof(CountItem<N, T>) / 4];
    std::memcpy(w, &src, sizeof w);
    int *d = reinterpret_cast<int *>(&dst);
    for (size_t k = 0; k < sizeof w / 4; ++k) _mm_stream_si32(d + k, w[k]);
#else
    copy_item(dst, src);
#endif
}

// An id: [0, 2^32) after truncation.
template <class E>
inline bool id_from_number(E x, coordinate_t &out) {
    bool ok;
    if constexpr (std::is_floating_point<E>::value)
        ok = x > E(-1) && x < E(4294967296.0);  // false for NaN
    else if constexpr (std::is_signed<E>::value)
        ok = x >= 0 && uint64_t(x) <= 0xFFFFFFFFu;
    else
        ok = uint64_t(x) <= 0xFFFFFFFFu;
    out = ok ? coordinate_t(x) : 0;
    return ok;
}

// A count of type T.  int: the signed 32-bit range after truncation;
// float: rounded to a double first, then to float, as a Python float
// would be; double: rounded once.
template <class T, class E>
inline bool count_from_number(E x, T &out) {
    if constexpr (std::is_same<T, int>::value) {
        bool ok;
        if constexpr (std::is_floating_point<E>::value)
            ok = double(x) > -2147483649.0 && double(x) < 2147483648.0;
        else if constexpr (std::is_signed<E>::value)
            ok = int64_t(x) >= INT32_MIN && int64_t(x) <= INT32_MAX;
        else
            ok = uint64_t(x) <= uint64_t(INT32_MAX);
        out = ok ? int(x) : 0;
        return ok;
    } else {
        out = T(double(x));
        return true;
    }
}

}  // namespace pallum_detail

namespace pallum_detail {

// Records that are whole 32-bit words taken from integers as they are: ids,
// and int counts (no pad, no rounding).
template <class E, int N, class T>
constexpr bool word_records() {
    return std::is_integral<E>::value && !std::is_same<E, bool>::value &&
           (std::is_void<T>::value || std::is_same<T, int>::value);
}

// An id's or int count's word, without a branch: `bad` gets a nonzero bit
// when the value is outside what the row-by-row conversion takes ([0, 2^32)
// for an id, the signed 32-bit range for a count).
template <class E>
inline uint32_t id_word(E x, uint64_t &bad) {
    bad |= uint64_t(x) >> 32;  // a negative value converts with its sign bits set
    return uint32_t(x);
}
template <class E>
inline uint32_t count_word(E x, uint64_t &bad) {
    if constexpr (std::is_signed<E>::value)
        bad |= (uint64_t(x) + (uint64_t(1) << 31)) >> 32;
    else
        bad |= uint64_t(x) >> 31;
    return uint32_t(x);
}

// Word records four rows at a time, from out[0] (16-byte aligned): each
// block of four is converted without a branch and leaves as whole 16-byte
// stores (past the cache when `stream`).  Stops before the first block that
// holds a value the conversion refuses, for the row loop to find it.
// Returns the rows converted (a multiple of four).
template <class E, int N, class T>
size_t word_rows_in_blocks(const char *base, size_t n, ptrdiff_t row_stride, ptrdiff_t col_stride,
                           CountItem<N, T> *out, bool stream) noexcept {
    using unaligned::load;
    constexpr int W = int(sizeof(CountItem<N, T>) / 4);
    static_assert(W == N + (std::is_void<T>::value ? 0 : 1), "word records hold no pad");
    char *dst = reinterpret_cast<char *>(out);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        alignas(16) uint32_t w[4 * W];
        uint64_t bad = 0;
        for (int r = 0; r < 4; ++r) {
            const char *row = base + ptrdiff_t(i + size_t(r)) * row_stride;
            for (int k = 0; k < N; ++k) w[r * W + k] = id_word(load<E>(row + k * col_stride), bad);
            if constexpr (!std::is_void<T>::value) w[r * W + N] = count_word(load<E>(row + N * col_stride), bad);
        }
        if (bad) break;
#if defined(__SSE2__)
        for (int j = 0; j < W; ++j) {
            const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(w + 4 * j));
            __m128i *d = reinterpret_cast<__m128i *>(dst + (i * W + size_t(j) * 4) * 4);
            if (stream)
                _mm_stream_si128(d, v);
            else
                _mm_store_si128(d, v);
        }
#else
        (void)stream;
        std::memcpy(dst + i * W * 4, w, sizeof w);
#endif
    }
    return i;
}

}  // namespace pallum_detail

// rows_to_records<E, N, T, Packed>(base, n, row_stride, col_stride, out[n],
// fresh): row i holds N ids (and, unless T is void, a count) as elements E
// at base + i*row_stride + k*col_stride (Packed: col_stride == sizeof(E)).
// Writes one record per row into out, pad bytes zeroed, and stops before
// the first row that needs the exact conversion.  Returns the number of
// rows converted.
// Integer elements into records of ids and int counts go four rows at a
// time, from the first record on a 16-byte boundary, with no branch per row.
// fresh: out was mapped during this call and is touched here first.  The
// kernel then zeroes each page as it is first written, which leaves its
// lines in the cache: plain stores land there (stores around the cache
// would first have to evict them, and take a third longer).  Otherwise
// many records are stored around the cache, which a large intake
// overflows: a plain store would first read every line it fills.
// Cost: one pass; reads each element once, writes each record once.
template <class E, int N, class T, bool Packed>
size_t rows_to_records(const char *base, size_t n, ptrdiff_t row_stride, ptrdiff_t col_stride,
                       CountItem<N, T> *out, bool fresh = false) noexcept {
    using unaligned::load;  // numpy buffers need not be aligned
    const ptrdiff_t cs = Packed ? ptrdiff_t(sizeof(E)) : col_stride;
    const bool stream = !fresh && n * sizeof(CountItem<N, T>) >= (size_t(1) << 22);
    auto convert = [&](size_t i) {
        const char *row = base + ptrdiff_t(i) * row_stride;
        CountItem<N, T> r;
        zero_item(r);
        bool ok = true;
        for (int k = 0; k < N; ++k) ok &= pallum_detail::id_from_number(load<E>(row + k * cs), r.addr[k]);
        if constexpr (!std::is_void<T>::value) {
            T count;
            ok &= pallum_detail::count_from_number<T>(load<E>(row + N * cs), count);
            r.count = count;
        }
        if (!ok) return false;
        if (stream)
            pallum_detail::stream_item(out[i], r);
        else
            copy_item(out[i], r);
        return true;
    };
    size_t i = 0;
    if constexpr (pallum_detail::word_records<E, N, T>()) {
        // Up to three rows one by one bring the records to a 16-byte boundary
        // (8-byte records 4 bytes off one never reach it and take no blocks).
        // A refused row stops this at itself, off the boundary, and the row
        // loop below meets it again.
        while (i < n && i < 4 && uintptr_t(out + i) % 16 != 0 && convert(i)) ++i;
        if (i < n && uintptr_t(out + i) % 16 == 0)
            i += pallum_detail::word_rows_in_blocks<E, N, T>(base + ptrdiff_t(i) * row_stride, n - i, row_stride, cs,
                                                             out + i, stream);
    }
    while (i < n && convert(i)) ++i;
    if (stream) pallum_detail::stream_fence();
    return i;
}

#endif
