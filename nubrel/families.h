// What the type families offer each other and the start-up: the set-up
// function of each type (in the module's registration order, see
// module.cc) and the producers through which one family creates objects of
// another.  Each family defines its own entries.
#ifndef PALLUM_NUBREL_FAMILIES_H
#define PALLUM_NUBREL_FAMILIES_H

#include "module.h"

namespace nubrel {

// ---- Sparse vectors (nubrel/vectors/)
template <class T> TypeEntry sparse_vector_type();

// A new vector of the exact class with no arrays and owner None, made by a
// type call without arguments (no Python override runs).  New reference, or
// null with an exception set.
template <class T> SparseVectorObject<T> *new_sparse_vector();

// Step 13 of start-up: the shared empty vectors (EmptyVec<T>::obj).
bool make_empty_vectors();

// ---- Weighted lists of sparse vectors (nubrel/vectors/)
template <class T> TypeEntry sparse_vectors_type();

// ---- CSR matrices (nubrel/matrices/)
template <class T> TypeEntry csr_matrix_type();
template <class T> TypeEntry csr_item_iter_type();

// A new matrix of the exact class without a record, made by a type call
// without arguments.  New reference, or null with an exception set.
template <class T> CSRMatrixObject<T> *new_csr_matrix();

// A row view going away (a vector whose owner is not None, before it drops
// the owner): when owner is a matrix of value type T, gives back the pin
// that the view holds on the record its ids (idx_ptr) point into; anything
// else is left alone.  May run Python code.
template <class T> void release_row_view(PyObject *owner, const coordinate_t *ids);

// Step 12 of start-up: the module functions csrFromBuffer and mmapCSR
// (binary_file.cc), a process-lifetime table.
PyMethodDef *binary_file_functions();

// ---- Module frame
// Step 14 of start-up: the self-check run_test (self_check.cc).
PyMethodDef *self_check_functions();

// Whether a vector viewing memory of `owner` (its ids at `ids`) may write
// into it: false with the matrix's ValueError when owner is a matrix and the
// record the view points into must not be written; true for any other owner.
template <class T> bool check_view_writable(PyObject *owner, const coordinate_t *ids);

// A vector viewing memory of `owner` has changed the column ids there (an
// in-place shift): when owner is a matrix of value type T, its cached
// largest column is dropped, to be found again when asked for.
template <class T> void view_moved_columns(PyObject *owner);

// ---- Count vectors and set vectors (nubrel/counts/; T = void: VecV1 .. VecV3)
template <int N, class T> TypeEntry count_vec_type();
template <int N, class T> TypeEntry count_vec_iter_type();

// A new empty count vector of the exact class (compact flag set).
template <int N, class T> CountVecObject<N, T> *new_count_vec();

// Reserves room for n records in the vector's `items` (exactly n when the
// capacity is below n, else nothing); records, order and compact flag stay.
// False with MemoryError set when the storage can't be had.
template <int N, class T> bool reserve_count_vec(CountVecObject<N, T> *v, size_t n);

// Makes v compact and converts its records with vec2csr: a new record that
// the caller owns, or null with ValueError (records out of order) or
// MemoryError set.
template <class T> CSRMatrix<T> *count_vec_record(CountVecObject<2, T> *v);

// ---- Large count vectors (nubrel/large/)
template <int N, class T> TypeEntry large_vec_type();

}  // namespace nubrel

#endif
