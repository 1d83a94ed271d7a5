// The item vector file: tofile and fromfile (record_ops.h holds the format).
#include "record_ops.h"

namespace nubrel::counts {

template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::tofile(Self *self, PyObject *f) {
    write_item_file<N, T>(self, f);
}

template <int N, class T, size_t... I>
void Ops<N, T, std::index_sequence<I...>>::fromfile(Self *self, PyObject *f) {
    read_item_file<N, T>(self, f);
}

#define PALLUM_COUNT_FILES(N, T) template struct Ops<N, T>;
PALLUM_COUNT_FAMILY(PALLUM_COUNT_FILES)
PALLUM_SET_FAMILY(PALLUM_COUNT_FILES)
#undef PALLUM_COUNT_FILES

}  // namespace nubrel::counts
