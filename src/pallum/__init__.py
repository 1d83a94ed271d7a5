"""pallum: sparse numeric containers with all bulk data in native arrays.

pallum.nubrel holds count vectors over unsigned 32-bit ids, CSR matrices with
association-measure transforms, and sparse vectors with similarity measures.
pallum.learn holds linear models over sparse feature vectors.
"""
