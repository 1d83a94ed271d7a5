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

// rows_to_records<E, N, T, Packed>(base, n, row_stride, col_stride, out[n]):
// row i holds N ids (and, unless T is void, a count) as elements E at
// base + i*row_stride + k*col_stride (Packed: col_stride == sizeof(E)).
// Writes one record per row into out, pad bytes zeroed, and stops before
// the first row that needs the exact conversion.  Returns the number of
// rows converted.
// Cost: one pass; reads each element once, writes each record once (past
// the cache when there are many).
template <class E, int N, class T, bool Packed>
size_t rows_to_records(const char *base, size_t n, ptrdiff_t row_stride, ptrdiff_t col_stride,
                       CountItem<N, T> *out) noexcept {
    using unaligned::load;  // numpy buffers need not be aligned
    const ptrdiff_t cs = Packed ? ptrdiff_t(sizeof(E)) : col_stride;
    const bool stream = n * sizeof(CountItem<N, T>) >= (size_t(1) << 22);
    size_t i = 0;
    for (; i < n; ++i) {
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
        if (!ok) break;
        if (stream)
            pallum_detail::stream_item(out[i], r);
        else
            copy_item(out[i], r);
    }
    if (stream) pallum_detail::stream_fence();
    return i;
}

#endif
