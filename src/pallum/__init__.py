"""pallum: sparse numeric containers with all bulk data in native arrays.

pallum.nubrel holds count vectors over unsigned 32-bit ids, CSR matrices with
association-measure transforms, sparse vectors with similarity measures and
arithmetic, and weighted lists of sparse vectors.
pallum.learn holds online linear learners over sparse feature vectors.
"""
