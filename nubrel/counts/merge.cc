// Merging two count vectors with `+` (for the set vectors: their union):
// one linear merge of two compact record arrays into a new vector of the
// member's own class.
#include "count_vec.h"

namespace nubrel::counts {

template <int N, class T, size_t... I>
PyObject *Ops<N, T, std::index_sequence<I...>>::nb_add(PyObject *a, PyObject *b) {
    if (!pyb::arg_type_test(a, &F::type, "self", false) || !pyb::arg_type_test(b, &F::type, "other", false)) {
        pyb::add_traceback(F::qual_add);
        return nullptr;
    }
    Self *x = reinterpret_cast<Self *>(a);
    Self *y = reinterpret_cast<Self *>(b);
    x->vtab->ensure_compact(x);
    y->vtab->ensure_compact(y);
    pyb::Ref res(reinterpret_cast<PyObject *>(new_count_vec<N, T>()));
    if (!res) {
        pyb::add_traceback(F::qual_add);
        return nullptr;
    }
    // Making the result may have run Python code (a collection running
    // finalizers); compact again and read the arrays only from here on.
    x->vtab->ensure_compact(x);
    y->vtab->ensure_compact(y);
    Self *r = reinterpret_cast<Self *>(res.get());
    const Item *xs = x->items.data, *ys = y->items.data;
    const size_t nx = x->items.size, ny = y->items.size;
    if (!reserve_items(r->items, nx > ny ? nx : ny)) {
        pyb::add_traceback(F::qual_add);
        return nullptr;
    }
    smallerAddr<N, T> less;
    size_t i = 0, j = 0;
    bool ok = true;
    while (ok && i < nx && j < ny) {
        if (less(xs[i], ys[j])) {
            ok = push_item(r->items, xs[i++]);
        } else if (less(ys[j], xs[i])) {
            ok = push_item(r->items, ys[j++]);
        } else {
            // Equal keys: one record, counts summed.
            Item sum;
            copy_item(sum, xs[i++]);
            if constexpr (!std::is_void<T>::value) sum.count = pallum_detail::add_values(sum.count, ys[j].count);
            ++j;
            ok = push_item(r->items, sum);
        }
    }
    while (ok && i < nx) ok = push_item(r->items, xs[i++]);
    while (ok && j < ny) ok = push_item(r->items, ys[j++]);
    if (!ok) {
        pyb::add_traceback(F::qual_add);
        return nullptr;
    }
    return res.release();
}

#define PALLUM_COUNT_MERGE(N, T) template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_MERGE)
PALLUM_SET_FAMILY(PALLUM_COUNT_MERGE)
#undef PALLUM_COUNT_MERGE

}  // namespace nubrel::counts
