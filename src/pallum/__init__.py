"""pallum: sparse numeric containers with all bulk data in native arrays.

pallum.nubrel holds count vectors, set vectors and large (two-level) count
vectors over unsigned 32-bit ids, CSR matrices with association-measure
transforms, thresholds and a binary file that can be read in place, sparse
vectors with similarity measures and arithmetic, and weighted lists of
sparse vectors.
pallum.learn holds online linear learners over sparse feature vectors.
"""
