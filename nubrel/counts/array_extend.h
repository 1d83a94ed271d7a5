// The bulk intake of `extend`: an exact numpy array whose rows are the
// records is read straight from its buffer instead of one Python object per
// value.  Written once over the record type CountItem<N,T>, so that every
// vector family with an `items` array and a compact flag can use it: the
// count vectors (rows of N ids and a count) and valueless vectors
// (T = void: rows of N ids, or for N = 1 a one-dimensional array of ids,
// whose `extend` converts each element as one id).
#ifndef PALLUM_NUBREL_COUNTS_ARRAY_EXTEND_H
#define PALLUM_NUBREL_COUNTS_ARRAY_EXTEND_H

#include <algorithm>
#include <type_traits>

#include "../../core/record_rows.h"
#include "count_vec.h"

namespace nubrel::counts {

enum class ArrayExtend {
    kNotHandled,  // not an array this path reads: walk it as any iterable
    kDone,
    kFailed,      // an exception is set; the rows before the failing one stay
};

// The intake grows `items` once per array: to the exact size needed for a
// large array (no slack kept for the life of the vector), geometrically for
// a small one (many small arrays in a row stay amortised constant time).
template <int N, class T>
bool reserve_rows(ItemArray<N, T> &a, size_t rows) {
    constexpr size_t kMax = SIZE_MAX / 2 / sizeof(CountItem<N, T>);
    if (a.size > kMax || rows > kMax - a.size) {
        PyErr_NoMemory();
        return false;
    }
    const size_t need = a.size + rows;
    if (need <= a.capacity) return true;
    const size_t old = a.capacity;
    if (!reserve_items(a, rows >= old / 4 ? need : std::max(need, 2 * old))) return false;
    pallum_detail::prefault_pages(a.data + a.size, rows * sizeof(CountItem<N, T>));
    return true;
}

// Gives back, when the intake returns (whichever way), the pages that its
// growth mapped in (reserve_rows) for rows it never filled because a
// refused row ended it early: a failed call keeps resident only the
// records it keeps.  mapped_up_to(end) notes one past the last record
// position mapped in.  Positions at or past `items.size` hold no record,
// whatever Python code did to the vector meanwhile, so only they are given
// back, and only within the storage the vector has then.
template <int N, class T>
class MappedRows {
public:
    explicit MappedRows(ItemArray<N, T> &items) : items_(items) {}
    MappedRows(const MappedRows &) = delete;
    MappedRows &operator=(const MappedRows &) = delete;
    void mapped_up_to(size_t end) { end_ = std::max(end_, end); }
    ~MappedRows() {
        const size_t stop = std::min(end_, items_.capacity);
        if (stop > items_.size)
            pallum_detail::release_pages(items_.data + items_.size, (stop - items_.size) * sizeof(CountItem<N, T>));
    }

private:
    ItemArray<N, T> &items_;
    size_t end_ = 0;
};

// Appends the rows of `seq` when it is an exact numpy.ndarray (a subclass
// could change what iterating it yields) of plain numbers shaped as records:
// (n, W) with W = N + 1 (N for T = void), or one-dimensional where
// T = void and N = 1.  The records, the errors and the row at which an
// error is raised are those of the generic walk, which iterates the array
// and converts each row: a row that holds a value the bulk conversion does
// not take is handed to `append_row`, the generic one-record step, which
// raises its error there (and appends the row if it takes it after all).
// Vec: an object with the fields `items` (ItemArray<N,T>) and `compact`.
template <int N, class T, class Vec>
ArrayExtend extend_from_array(Vec *self, PyObject *seq, bool (*append_row)(Vec *, PyObject *)) {
    if (Py_TYPE(seq) != pyb::ndarray_type) return ArrayExtend::kNotHandled;
    constexpr int width = N + (std::is_void<T>::value ? 0 : 1);
    constexpr bool one_dim = std::is_void<T>::value && N == 1;
    pyb::NumberView view;
    if (!view.acquire(seq)) {
        PyErr_Clear();  // object arrays and the like: the generic walk reads them
        return ArrayExtend::kNotHandled;
    }
    if (view.kind() == pyb::NumberView::kOther) return ArrayExtend::kNotHandled;
    if (one_dim ? view.ndim() != 1 : (view.ndim() != 2 || view.shape(1) != width)) {
        // Only an empty array is taken as it stands: any other shape fails
        // at its first row, as the generic walk says.
        if (view.ndim() >= 1 && view.shape(0) == 0) return ArrayExtend::kDone;
        return ArrayExtend::kNotHandled;
    }
    const size_t n = size_t(view.shape(0));
    const ptrdiff_t row_stride = view.stride(0);
    const ptrdiff_t col_stride = one_dim ? 0 : view.stride(1);

    MappedRows<N, T> mapped(self->items);
    size_t i = 0;
    while (i < n) {
        ItemArray<N, T> &items = self->items;
        const size_t capacity = items.capacity;
        if (!reserve_rows(items, n - i)) {
            // No room for the rest at once: the generic step appends (or
            // reports) record by record.
            PyErr_Clear();
            for (; i < n; ++i) {
                pyb::Ref row(PySequence_GetItem(seq, Py_ssize_t(i)));
                if (!row || !append_row(self, row.get())) return ArrayExtend::kFailed;
            }
            return ArrayExtend::kDone;
        }
        size_t done = 0;
        const char *base = view.data() + ptrdiff_t(i) * row_stride;
        CountItem<N, T> *out = items.data + items.size;
        // Grown storage is taken as touched for the first time: a large block
        // is mapped afresh.  (A block of up to a few tens of megabytes may come
        // from memory the heap reuses, where plain stores read each line
        // first: a small cost beside the faults they save on a new mapping.)
        const bool fresh = items.capacity != capacity;
        if (fresh) mapped.mapped_up_to(items.size + (n - i));
        view.visit([&](auto e) {
            using E = decltype(e);
            done = col_stride == ptrdiff_t(sizeof(E))
                       ? rows_to_records<E, N, T, true>(base, n - i, row_stride, col_stride, out, fresh)
                       : rows_to_records<E, N, T, false>(base, n - i, row_stride, col_stride, out, fresh);
        });
        if (done > 0) {
            items.size += done;
            self->compact = 0;
        }
        i += done;
        if (i == n) break;
        // The exact conversion may run Python code: `items` is looked at
        // afresh on the next round.
        pyb::Ref row(PySequence_GetItem(seq, Py_ssize_t(i)));
        if (!row || !append_row(self, row.get())) return ArrayExtend::kFailed;
        ++i;
    }
    return ArrayExtend::kDone;
}

}  // namespace nubrel::counts

#endif
