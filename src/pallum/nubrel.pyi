"""Type stubs of pallum.nubrel: sparse vectors and weighted lists of them, CSR
matrices and their item iterators, count vectors, set vectors and large
(two-level) count vectors over unsigned 32-bit ids, and the binary CSR file
readers.

Ids are unsigned 32-bit integers throughout; the count and set vectors give
ids of 2**31 and above back as negative ints (id - 2**32) in their
iteration, text form and arrays.  Operations whose result is a
plain number and that report errors unraisably (through sys.unraisablehook)
say so; they then return 0, 0.0 or False.
"""
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, ClassVar, NoReturn, Protocol, SupportsFloat, SupportsIndex, type_check_only

import numpy as np
from _typeshed import HasFileno, SupportsWrite
from numpy.typing import NDArray
from typing_extensions import Buffer, Never, Self, TypeAlias, disjoint_base

__test__: dict[str, Any]

# Integer arguments (ids, positions, shift amounts, int values and weights)
# are typed SupportsIndex: their conversion takes any integer, numpy's
# included.  Float arguments take what the float conversion takes: floats,
# ints and numpy scalars.  A pair, (id, value), is any two-item sequence.
_Float: TypeAlias = SupportsFloat | SupportsIndex

@type_check_only
class _RecordReader(Protocol):
    def readline(self) -> bytes: ...
    def read(self, size: int, /) -> bytes | bytearray: ...

@type_check_only
class _SeekableFile(HasFileno, Protocol):
    def seek(self, offset: int, whence: int, /) -> object: ...
    def tell(self) -> int: ...

# numpy's arrays have the buffer protocol on every Python, but their stubs
# declare __buffer__ only from 3.12 on: they are named beside Buffer.
def csrFromBuffer(buf: Buffer | NDArray[Any], /) -> CSRMatrixI | CSRMatrixF | CSRMatrixD:
    """A matrix read in place from a binary CSR file image in any buffer, which it keeps alive; the type code picks the class."""

def mmapCSR(f: _SeekableFile, /) -> CSRMatrixI | CSRMatrixF | CSRMatrixD:
    """A matrix read in place from a read-only memory map of the whole binary CSR file open as f."""

def run_test() -> None:
    """Walks the main road once (counts, CSR, file, transposition, rows) and prints what it sees."""

@disjoint_base
class SparseVectorI:
    """Sparse vector of 32-bit int values over ids that must be strictly ascending; owns its arrays or views a matrix row."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self, pairs: Sequence[Sequence[SupportsIndex]] | NDArray[Any] | None = None) -> None:
        """Holds the (id, value) pairs (or the rows of a 2-D array) in the order given (nothing is sorted or merged); None: no entries."""
    def __repr__(self) -> str:
        """The text SparseVectorI([(id,value),...])."""
    def __len__(self) -> int:
        """The number of entries."""
    def __getitem__(self, key: SupportsIndex, /) -> tuple[int, int]:
        """Entry key (negative: from the end) as an (id, value) tuple."""
    def __iter__(self) -> Iterator[tuple[int, int]]:
        """The (id, value) entries in order, through item access."""
    def __add__(self, value: SparseVectorI, /) -> SparseVectorI:
        """A new vector over the union of ids, the values of shared ids summed."""
    def __radd__(self, value: SparseVectorI, /) -> SparseVectorI:
        """value + self: a new vector over the union of ids, shared ids summed."""
    def __sub__(self, value: SparseVectorI, /) -> SparseVectorI:
        """A new vector over the union of ids: self's values minus value's."""
    def __rsub__(self, value: SparseVectorI, /) -> SparseVectorI:
        """value - self: a new vector over the union of ids, value's values minus self's."""
    def __or__(self, value: SparseVectorI, /) -> SparseVectorI:
        """A new vector over the union of ids, holding the larger value at shared ids."""
    def __ror__(self, value: SparseVectorI, /) -> SparseVectorI:
        """value | self: a new vector over the union of ids, the larger value at shared ids."""
    def __lshift__(self, value: SupportsIndex, /) -> SparseVectorI:
        """A copy with every id increased by value (modulo 2**32)."""
    def __rlshift__(self, value: Never, /) -> NoReturn:
        """Always refused: the shift count stands right of <<."""
    def __imul__(self, value: SupportsIndex, /) -> Self:
        """Multiplies every value by value in place (through a row view: in the matrix)."""
    def __ilshift__(self, value: SupportsIndex, /) -> Self:
        """Adds value to every id in place (modulo 2**32; through a row view: in the matrix)."""
    def from_dense(self, dense: NDArray[np.int32] | None, /) -> int:
        """Fills a vector without entries from the nonzero elements of a 1-D int32 array; their number (errors unraisable, 0)."""
    def dotSelf(self) -> int:
        """The sum of the squared values (errors unraisable, 0)."""
    def jaccard(self, other: SparseVectorI, /) -> float:
        """Weighted Jaccard similarity: the sum of minima over the sum of maxima, one-sided values included (errors unraisable, 0.0)."""
    def dotSparse(self, other: SparseVectorI, /) -> int:
        """The dot product with another sparse vector (errors unraisable, 0)."""
    def count_intersection(self, other: SparseVectorI, /) -> int:
        """The number of ids that both vectors hold."""
    def min_sum(self, other: SparseVectorI, /) -> float:
        """The sum of the smaller values over the shared ids (errors unraisable, 0.0)."""
    def cosine(self, other: SparseVectorI, /) -> float:
        """Cosine similarity; an unraisable ZeroDivisionError and 0.0 when a norm is 0."""
    def jsd_unnorm(self, other: SparseVectorI, /) -> float:
        """Jensen-Shannon divergence in bits of the two vectors as unnormalised distributions (errors unraisable, 0.0)."""
    def skew_unnorm(self, other: SparseVectorI, alpha: _Float) -> float:
        """Skew divergence of self from (1 - alpha) * self + alpha * other, over self's ids (errors unraisable, 0.0)."""
    def norm_l1(self) -> float:
        """The sum of the absolute values (errors unraisable, 0.0)."""
    def norm_l2(self) -> float:
        """The Euclidean norm (errors unraisable, 0.0)."""
    def norm_lp(self, p: _Float, /) -> float:
        """The p-norm; an unraisable ZeroDivisionError and 0.0 for p = 0."""
    def dotFull(self, full: NDArray[np.int32], /) -> int:
        """The dot product with a dense 1-D int32 array, dropping the trailing ids at or beyond its end."""
    def dotFull_check(self, full: NDArray[np.int32], /) -> int:
        """The dot product with a dense 1-D int32 array; IndexError when an id lies at or beyond its end."""
    def dotMatrix(self, full: NDArray[np.int32], /) -> NDArray[np.int32]:
        """The sum of value * full[id] over the entries: a combination of the rows of a 2-D int32 array."""
    def axpy(self, x: NDArray[np.int32], a: SupportsIndex = 1) -> None:
        """Adds a times this vector into the dense 1-D int32 array x, in place."""
    def sqdist(self, other: SparseVectorI, /) -> int:
        """The squared Euclidean distance ||x-y||^2 (errors unraisable, 0)."""
    def write_pairs(self, f: SupportsWrite[str], delim: str = ":") -> None:
        """Writes ' id+1<delim>value' to f for each entry (ids 1-based)."""
    def min_vals(self, other: SparseVectorI, /) -> SparseVectorI:
        """A new vector over the shared ids, holding the smaller value."""
    def scale_array(self, a: NDArray[np.int32], /) -> SparseVectorI:
        """A new vector with each value multiplied by a[id] of a 1-D int32 array."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[type[SparseVectorI], tuple[list[tuple[int, int]] | None], tuple[bytes, bytes] | tuple[()]]:
        """The pickled form: the (id, value) pairs for protocol 0, else the raw id and value bytes."""
    def __setstate__(self, state: tuple[bytes, bytes] | tuple[()], /) -> None:
        """Gives a vector without arrays the entries of the raw id and value bytes of a pickle."""
    def to_scipy(self) -> tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int32]]:
        """The (data, indices, indptr) arrays of a one-row CSR matrix, as copies."""

@disjoint_base
class SparseVectorF:
    """Sparse vector of 32-bit float values over ids that must be strictly ascending; owns its arrays or views a matrix row."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self, pairs: Sequence[Sequence[_Float]] | NDArray[Any] | None = None) -> None:
        """Holds the (id, value) pairs (or the rows of a 2-D array) in the order given (nothing is sorted or merged); None: no entries."""
    def __repr__(self) -> str:
        """The text SparseVectorF([(id,value),...])."""
    def __len__(self) -> int:
        """The number of entries."""
    def __getitem__(self, key: SupportsIndex, /) -> tuple[int, float]:
        """Entry key (negative: from the end) as an (id, value) tuple."""
    def __iter__(self) -> Iterator[tuple[int, float]]:
        """The (id, value) entries in order, through item access."""
    def __add__(self, value: SparseVectorF, /) -> SparseVectorF:
        """A new vector over the union of ids, the values of shared ids summed."""
    def __radd__(self, value: SparseVectorF, /) -> SparseVectorF:
        """value + self: a new vector over the union of ids, shared ids summed."""
    def __sub__(self, value: SparseVectorF, /) -> SparseVectorF:
        """A new vector over the union of ids: self's values minus value's."""
    def __rsub__(self, value: SparseVectorF, /) -> SparseVectorF:
        """value - self: a new vector over the union of ids, value's values minus self's."""
    def __or__(self, value: SparseVectorF, /) -> SparseVectorF:
        """A new vector over the union of ids, holding the larger value at shared ids."""
    def __ror__(self, value: SparseVectorF, /) -> SparseVectorF:
        """value | self: a new vector over the union of ids, the larger value at shared ids."""
    def __lshift__(self, value: SupportsIndex, /) -> SparseVectorF:
        """A copy with every id increased by value (modulo 2**32)."""
    def __rlshift__(self, value: Never, /) -> NoReturn:
        """Always refused: the shift count stands right of <<."""
    def __imul__(self, value: _Float, /) -> Self:
        """Multiplies every value by value in place (through a row view: in the matrix)."""
    def __ilshift__(self, value: SupportsIndex, /) -> Self:
        """Adds value to every id in place (modulo 2**32; through a row view: in the matrix)."""
    def from_dense(self, dense: NDArray[np.float32] | None, /) -> int:
        """Fills a vector without entries from the nonzero elements of a 1-D float32 array; their number (errors unraisable, 0)."""
    def dotSelf(self) -> float:
        """The sum of the squared values (errors unraisable, 0)."""
    def jaccard(self, other: SparseVectorF, /) -> float:
        """Weighted Jaccard similarity: the sum of minima over the sum of maxima, one-sided values included (errors unraisable, 0.0)."""
    def dotSparse(self, other: SparseVectorF, /) -> float:
        """The dot product with another sparse vector (errors unraisable, 0)."""
    def count_intersection(self, other: SparseVectorF, /) -> int:
        """The number of ids that both vectors hold."""
    def min_sum(self, other: SparseVectorF, /) -> float:
        """The sum of the smaller values over the shared ids (errors unraisable, 0.0)."""
    def cosine(self, other: SparseVectorF, /) -> float:
        """Cosine similarity; an unraisable ZeroDivisionError and 0.0 when a norm is 0."""
    def jsd_unnorm(self, other: SparseVectorF, /) -> float:
        """Jensen-Shannon divergence in bits of the two vectors as unnormalised distributions (errors unraisable, 0.0)."""
    def skew_unnorm(self, other: SparseVectorF, alpha: _Float) -> float:
        """Skew divergence of self from (1 - alpha) * self + alpha * other, over self's ids (errors unraisable, 0.0)."""
    def norm_l1(self) -> float:
        """The sum of the absolute values (errors unraisable, 0.0)."""
    def norm_l2(self) -> float:
        """The Euclidean norm (errors unraisable, 0.0)."""
    def norm_lp(self, p: _Float, /) -> float:
        """The p-norm; an unraisable ZeroDivisionError and 0.0 for p = 0."""
    def dotFull(self, full: NDArray[np.float32], /) -> float:
        """The dot product with a dense 1-D float32 array, dropping the trailing ids at or beyond its end."""
    def dotFull_check(self, full: NDArray[np.float32], /) -> float:
        """The dot product with a dense 1-D float32 array; IndexError when an id lies at or beyond its end."""
    def dotMatrix(self, full: NDArray[np.float32], /) -> NDArray[np.float32]:
        """The sum of value * full[id] over the entries: a combination of the rows of a 2-D float32 array."""
    def axpy(self, x: NDArray[np.float32], a: _Float = 1) -> None:
        """Adds a times this vector into the dense 1-D float32 array x, in place."""
    def sqdist(self, other: SparseVectorF, /) -> float:
        """The squared Euclidean distance ||x-y||^2 (errors unraisable, 0)."""
    def write_pairs(self, f: SupportsWrite[str], delim: str = ":") -> None:
        """Writes ' id+1<delim>value' to f for each entry (ids 1-based)."""
    def min_vals(self, other: SparseVectorF, /) -> SparseVectorF:
        """A new vector over the shared ids, holding the smaller value."""
    def scale_array(self, a: NDArray[np.float32], /) -> SparseVectorF:
        """A new vector with each value multiplied by a[id] of a 1-D float32 array."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[type[SparseVectorF], tuple[list[tuple[int, float]] | None], tuple[bytes, bytes] | tuple[()]]:
        """The pickled form: the (id, value) pairs for protocol 0, else the raw id and value bytes."""
    def __setstate__(self, state: tuple[bytes, bytes] | tuple[()], /) -> None:
        """Gives a vector without arrays the entries of the raw id and value bytes of a pickle."""
    def to_scipy(self) -> tuple[NDArray[np.float32], NDArray[np.int32], NDArray[np.int32]]:
        """The (data, indices, indptr) arrays of a one-row CSR matrix, as copies."""

@disjoint_base
class SparseVectorD:
    """Sparse vector of 64-bit float values over ids that must be strictly ascending; owns its arrays or views a matrix row."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self, pairs: Sequence[Sequence[_Float]] | NDArray[Any] | None = None) -> None:
        """Holds the (id, value) pairs (or the rows of a 2-D array) in the order given (nothing is sorted or merged); None: no entries."""
    def __repr__(self) -> str:
        """The text SparseVectorD([(id,value),...])."""
    def __len__(self) -> int:
        """The number of entries."""
    def __getitem__(self, key: SupportsIndex, /) -> tuple[int, float]:
        """Entry key (negative: from the end) as an (id, value) tuple."""
    def __iter__(self) -> Iterator[tuple[int, float]]:
        """The (id, value) entries in order, through item access."""
    def __add__(self, value: SparseVectorD, /) -> SparseVectorD:
        """A new vector over the union of ids, the values of shared ids summed."""
    def __radd__(self, value: SparseVectorD, /) -> SparseVectorD:
        """value + self: a new vector over the union of ids, shared ids summed."""
    def __sub__(self, value: SparseVectorD, /) -> SparseVectorD:
        """A new vector over the union of ids: self's values minus value's."""
    def __rsub__(self, value: SparseVectorD, /) -> SparseVectorD:
        """value - self: a new vector over the union of ids, value's values minus self's."""
    def __or__(self, value: SparseVectorD, /) -> SparseVectorD:
        """A new vector over the union of ids, holding the larger value at shared ids."""
    def __ror__(self, value: SparseVectorD, /) -> SparseVectorD:
        """value | self: a new vector over the union of ids, the larger value at shared ids."""
    def __lshift__(self, value: SupportsIndex, /) -> SparseVectorD:
        """A copy with every id increased by value (modulo 2**32)."""
    def __rlshift__(self, value: Never, /) -> NoReturn:
        """Always refused: the shift count stands right of <<."""
    def __imul__(self, value: _Float, /) -> Self:
        """Multiplies every value by value in place (through a row view: in the matrix)."""
    def __ilshift__(self, value: SupportsIndex, /) -> Self:
        """Adds value to every id in place (modulo 2**32; through a row view: in the matrix)."""
    def from_dense(self, dense: NDArray[np.float64] | None, /) -> int:
        """Fills a vector without entries from the nonzero elements of a 1-D float64 array; their number (errors unraisable, 0)."""
    def dotSelf(self) -> float:
        """The sum of the squared values (errors unraisable, 0)."""
    def jaccard(self, other: SparseVectorD, /) -> float:
        """Weighted Jaccard similarity: the sum of minima over the sum of maxima, one-sided values included (errors unraisable, 0.0)."""
    def dotSparse(self, other: SparseVectorD, /) -> float:
        """The dot product with another sparse vector (errors unraisable, 0)."""
    def count_intersection(self, other: SparseVectorD, /) -> int:
        """The number of ids that both vectors hold."""
    def min_sum(self, other: SparseVectorD, /) -> float:
        """The sum of the smaller values over the shared ids (errors unraisable, 0.0)."""
    def cosine(self, other: SparseVectorD, /) -> float:
        """Cosine similarity; an unraisable ZeroDivisionError and 0.0 when a norm is 0."""
    def jsd_unnorm(self, other: SparseVectorD, /) -> float:
        """Jensen-Shannon divergence in bits of the two vectors as unnormalised distributions (errors unraisable, 0.0)."""
    def skew_unnorm(self, other: SparseVectorD, alpha: _Float) -> float:
        """Skew divergence of self from (1 - alpha) * self + alpha * other, over self's ids (errors unraisable, 0.0)."""
    def norm_l1(self) -> float:
        """The sum of the absolute values (errors unraisable, 0.0)."""
    def norm_l2(self) -> float:
        """The Euclidean norm (errors unraisable, 0.0)."""
    def norm_lp(self, p: _Float, /) -> float:
        """The p-norm; an unraisable ZeroDivisionError and 0.0 for p = 0."""
    def dotFull(self, full: NDArray[np.float64], /) -> float:
        """The dot product with a dense 1-D float64 array, dropping the trailing ids at or beyond its end."""
    def dotFull_check(self, full: NDArray[np.float64], /) -> float:
        """The dot product with a dense 1-D float64 array; IndexError when an id lies at or beyond its end."""
    def dotMatrix(self, full: NDArray[np.float64], /) -> NDArray[np.float64]:
        """The sum of value * full[id] over the entries: a combination of the rows of a 2-D float64 array."""
    def axpy(self, x: NDArray[np.float64], a: _Float = 1) -> None:
        """Adds a times this vector into the dense 1-D float64 array x, in place."""
    def sqdist(self, other: SparseVectorD, /) -> float:
        """The squared Euclidean distance ||x-y||^2 (errors unraisable, 0)."""
    def write_pairs(self, f: SupportsWrite[str], delim: str = ":") -> None:
        """Writes ' id+1<delim>value' to f for each entry (ids 1-based)."""
    def min_vals(self, other: SparseVectorD, /) -> SparseVectorD:
        """A new vector over the shared ids, holding the smaller value."""
    def scale_array(self, a: NDArray[np.float64], /) -> SparseVectorD:
        """A new vector with each value multiplied by a[id] of a 1-D float64 array."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[type[SparseVectorD], tuple[list[tuple[int, float]] | None], tuple[bytes, bytes] | tuple[()]]:
        """The pickled form: the (id, value) pairs for protocol 0, else the raw id and value bytes."""
    def __setstate__(self, state: tuple[bytes, bytes] | tuple[()], /) -> None:
        """Gives a vector without arrays the entries of the raw id and value bytes of a pickle."""
    def to_scipy(self) -> tuple[NDArray[np.float64], NDArray[np.int32], NDArray[np.int32]]:
        """The (data, indices, indptr) arrays of a one-row CSR matrix, as copies."""

@disjoint_base
class SparseVectorsI:
    """Weighted list of SparseVectorI members that stands for their weighted sum, which to_vec computes."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty list."""
    def add(self, vec: SparseVectorI, weight: SupportsIndex = 1) -> None:
        """Appends a member (not copied) with its weight."""
    def to_vec(self) -> SparseVectorI:
        """The weighted sum of the members as a new SparseVectorI."""
    def __len__(self) -> int:
        """The number of members."""
    def __getitem__(self, key: SupportsIndex, /) -> tuple[int, SparseVectorI]:
        """Member key as a (weight, vector) tuple."""
    def __iter__(self) -> Iterator[tuple[int, SparseVectorI]]:
        """The (weight, vector) pairs in order, through item access."""
    def __add__(self, value: SparseVectorsI, /) -> SparseVectorsI:
        """A new list of the members of both with their weights."""
    def __radd__(self, value: SparseVectorsI, /) -> SparseVectorsI:
        """value + self: a new list of the members of both with their weights."""
    def __sub__(self, value: SparseVectorsI, /) -> SparseVectorsI:
        """A new list of the members of both, value's weights negated."""
    def __rsub__(self, value: SparseVectorsI, /) -> SparseVectorsI:
        """value - self: a new list of the members of both, self's weights negated."""
    def __mul__(self, value: _Float, /) -> SparseVectorsI:
        """A new list of the same members with every weight multiplied by value, the products truncated to ints."""
    def __rmul__(self, value: Never, /) -> NoReturn:
        """Always refused: the factor stands right of *."""

@disjoint_base
class SparseVectorsF:
    """Weighted list of SparseVectorF members that stands for their weighted sum, which to_vec computes."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty list."""
    def add(self, vec: SparseVectorF, weight: _Float = 1.0) -> None:
        """Appends a member (not copied) with its weight."""
    def to_vec(self) -> SparseVectorF:
        """The weighted sum of the members as a new SparseVectorF."""
    def __len__(self) -> int:
        """The number of members."""
    def __getitem__(self, key: SupportsIndex, /) -> tuple[float, SparseVectorF]:
        """Member key as a (weight, vector) tuple."""
    def __iter__(self) -> Iterator[tuple[float, SparseVectorF]]:
        """The (weight, vector) pairs in order, through item access."""
    def __add__(self, value: SparseVectorsF, /) -> SparseVectorsF:
        """A new list of the members of both with their weights."""
    def __radd__(self, value: SparseVectorsF, /) -> SparseVectorsF:
        """value + self: a new list of the members of both with their weights."""
    def __sub__(self, value: SparseVectorsF, /) -> SparseVectorsF:
        """A new list of the members of both, value's weights negated."""
    def __rsub__(self, value: SparseVectorsF, /) -> SparseVectorsF:
        """value - self: a new list of the members of both, self's weights negated."""
    def __mul__(self, value: _Float, /) -> SparseVectorsF:
        """A new list of the same members with every weight multiplied by value."""
    def __rmul__(self, value: Never, /) -> NoReturn:
        """Always refused: the factor stands right of *."""

@disjoint_base
class SparseVectorsD:
    """Weighted list of SparseVectorD members that stands for their weighted sum, which to_vec computes."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty list."""
    def add(self, vec: SparseVectorD, weight: _Float = 1.0) -> None:
        """Appends a member (not copied) with its weight."""
    def to_vec(self) -> SparseVectorD:
        """The weighted sum of the members as a new SparseVectorD."""
    def __len__(self) -> int:
        """The number of members."""
    def __getitem__(self, key: SupportsIndex, /) -> tuple[float, SparseVectorD]:
        """Member key as a (weight, vector) tuple."""
    def __iter__(self) -> Iterator[tuple[float, SparseVectorD]]:
        """The (weight, vector) pairs in order, through item access."""
    def __add__(self, value: SparseVectorsD, /) -> SparseVectorsD:
        """A new list of the members of both with their weights."""
    def __radd__(self, value: SparseVectorsD, /) -> SparseVectorsD:
        """value + self: a new list of the members of both with their weights."""
    def __sub__(self, value: SparseVectorsD, /) -> SparseVectorsD:
        """A new list of the members of both, value's weights negated."""
    def __rsub__(self, value: SparseVectorsD, /) -> SparseVectorsD:
        """value - self: a new list of the members of both, self's weights negated."""
    def __mul__(self, value: _Float, /) -> SparseVectorsD:
        """A new list of the same members with every weight multiplied by value."""
    def __rmul__(self, value: Never, /) -> NoReturn:
        """Always refused: the factor stands right of *."""

@disjoint_base
class CSRMatrixI:
    """Compressed-sparse-row matrix of 32-bit int values: m[k] is a view of row k; write_binary gives its binary CSR file."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __new__(cls, vecs: Iterable[SparseVectorI] | None = None) -> Self:
        """A matrix of one row per sparse vector, copied as it stands; without vecs: 0 rows."""
    def __add__(self, value: CSRMatrixI, /) -> CSRMatrixI:
        """The element-wise sum as a new matrix, with the rows of the longer."""
    def __radd__(self, value: CSRMatrixI, /) -> CSRMatrixI:
        """value + self: the element-wise sum as a new matrix."""
    def __lshift__(self, value: SupportsIndex, /) -> CSRMatrixI:
        """A copy with every column id increased by value (modulo 2**32)."""
    def __rlshift__(self, value: Never, /) -> NoReturn:
        """Always refused: the shift count stands right of <<."""
    def __ilshift__(self, value: SupportsIndex, /) -> Self:
        """Adds value to every column id in place (modulo 2**32)."""
    def __len__(self) -> int:
        """The number of rows."""
    def __getitem__(self, key: SupportsIndex, /) -> SparseVectorI:
        """Row key (0 to len - 1) as a SparseVectorI that views the matrix's arrays."""
    def __iter__(self) -> Iterator[SparseVectorI]:
        """The rows in order as views, through item access."""
    def fromVectors(self, vecs: Iterable[SparseVectorI], /) -> Self:
        """Replaces the matrix by one row per sparse vector, copied as it stands; returns the matrix."""
    def print_csr(self) -> None:
        """Lists the row count and every row on the process's standard output."""
    def get_size(self) -> int:
        """The number of stored entries."""
    def item_iter(self) -> CSRMatrixI_item_iter | tuple[()]:
        """An iterator of (row, column, value) over the stored entries in row order; () for 0 rows."""
    def to_scipy(self) -> tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int32]]:
        """The (data, indices, indptr) arrays, as copies."""
    def get_maxcol(self) -> int:
        """The largest column id, 0 without entries (errors unraisable, 0)."""
    def transform_mi(self) -> CSRMatrixD:
        """Positive pointwise mutual information of each entry against its row and column sums, as a new CSRMatrixD.

        With v an entry's value, L and R the sums of its row and column (the
        matrix's own left_marginals and right_marginals: int32 sums, which
        raise OverflowError outside int32), N the sum of all entries (of
        left_marginals) and ln the natural logarithm:
        s = ln v - ln R - (ln L - ln N), that is ln(v*N / (L*R)).  An entry is kept where v > 0 and s > 0; the
        result's rows run to the last row that keeps an entry.  Entries that
        are not positive are never kept but count in L, R and N.
        """
    def transform_mi_discount(self) -> CSRMatrixD:
        """Pointwise mutual information discounted for small counts, positive scores only, as a new CSRMatrixD.

        s = the score of transform_mi + ln(v/(v+1)) + ln(m/(m+1)), with m
        the smaller of L and R (v, L, R and ln as in transform_mi).  An
        entry is kept where v > 0 and s > 0.  ZeroDivisionError where m is
        -1 (rely on the type, not the text, which is the interpreter's own).
        """
    def transform_ll(self) -> CSRMatrixD:
        """Log-likelihood score of each positively associated entry, as a new CSRMatrixD.

        With v, L, R, N and ln as in transform_mi, p = R/N, p1 = v/L,
        p2 = (R-v)/(N-L) and B(q, k, n) = k ln q + (n-k) ln(1-q), taken as 0
        where q is 0 or 1: s = B(p1, v, L) + B(p2, R-v, N-L) - B(p, v, L)
        - B(p, R-v, N-L), the log-likelihood ratio of the entry's 2 x 2
        table of counts: half the usual G-squared statistic (not doubled).
        An entry is kept where v > 0 and p1 > p, whatever the sign of s.
        ZeroDivisionError at an entry with v > 0 where L or N is 0, and at a
        kept entry where N - L is 0 (rely on the type: the text is the
        interpreter's own and differs by case and member, "float division"
        or "float division by zero").  The terms nearly cancel: a score is
        exact only to an absolute error of up to about 1e-15 * R * ln(N/R).
        """
    def transform_l1(self) -> CSRMatrixD:
        """Each positive value divided by its row sum, as a new CSRMatrixD.

        s = v / L, a true division (L the row's left_marginals entry, the
        only marginal it reads); every entry with v > 0 is kept.
        ZeroDivisionError for a positive value in a row whose sum is 0 (rely
        on the type, not the text, which is the interpreter's own).
        """
    def thresholds_norm(self, q: _Float, /) -> NDArray[np.float64]:
        """Per column: mean + z * sqrt(n / (n - 1) * (mean of squares - square of mean)), in float64.

        Means over all len(self) rows, absent entries 0; n = get_maxcol() + 1, the column count, not the row count;
        z = inverse_erf(2q - 1), without the sqrt(2) of a normal quantile.  ZeroDivisionError where n is 1.
        """
    def thresholds_quantile(self, q: _Float, /) -> NDArray[np.int32]:
        """Per column: the stored value of rank (1 - q) * column count, counted from the top."""
    def thresholds_nonzero(self, q: _Float, /) -> NDArray[np.int32]:
        """Per column: the stored value at the fraction q of the column's sorted stored values."""
    def get_quantiles(self, qs: Iterable[_Float], /) -> list[int]:
        """For each fraction in qs, the stored value found at that fraction of all stored values, sorted."""
    def apply_threshold(self, thr: NDArray[np.int32] | None, /) -> CSRMatrixD:
        """A new CSRMatrixD with 1.0 at each entry that reaches thr[column]."""
    def apply_scaling(self, thr: NDArray[np.int32] | None, /) -> CSRMatrixD:
        """A new CSRMatrixD of each entry divided by thr[column], capped at 1.0."""
    def scale_columns(self, factors: NDArray[np.int32] | None, /) -> None:
        """Multiplies each entry by factors[column] in place."""
    def scale_rows(self, factors: Sequence[_Float] | NDArray[Any], /) -> None:
        """Multiplies the entries of row i by factors[i], truncated toward zero to an int (0.5 zeroes the row), in place; products wrap."""
    def left_marginals(self) -> NDArray[np.int32]:
        """The row sums, in int32: a sum outside int32 raises OverflowError."""
    def right_marginals(self) -> NDArray[np.int32]:
        """The column sums, for the column ids 0 to get_maxcol(), in int32: a sum outside int32 raises OverflowError."""
    def right_squared_marginals(self) -> NDArray[np.int32]:
        """The column sums of the squared values, for the column ids 0 to get_maxcol(), in int32: a square or sum past 2**31 - 1 raises OverflowError."""
    def get_count(self, k: SupportsIndex, k2: SupportsIndex) -> int:
        """The value stored at row k, column k2, or 0 (errors unraisable, 0)."""
    def write_binary(self, f: HasFileno, /) -> None:
        """Writes the binary CSR file to f's file descriptor at once, past f's own buffer."""
    def transpose(self) -> CSRMatrixI:
        """The transpose as a new matrix."""
    def __reduce__(self) -> tuple[type[CSRMatrixI], tuple[()], VecI2]:
        """The pickled form: the class and a VecI2 of the entries."""
    def __setstate__(self, tmp: VecI2, /) -> None:
        """Takes the entries of the VecI2 of a pickled matrix."""

@disjoint_base
class CSRMatrixF:
    """Compressed-sparse-row matrix of 32-bit float values: m[k] is a view of row k; write_binary gives its binary CSR file."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __new__(cls, vecs: Iterable[SparseVectorF] | None = None) -> Self:
        """A matrix of one row per sparse vector, copied as it stands; without vecs: 0 rows."""
    def __add__(self, value: CSRMatrixF, /) -> CSRMatrixF:
        """The element-wise sum as a new matrix, with the rows of the longer."""
    def __radd__(self, value: CSRMatrixF, /) -> CSRMatrixF:
        """value + self: the element-wise sum as a new matrix."""
    def __lshift__(self, value: SupportsIndex, /) -> CSRMatrixF:
        """A copy with every column id increased by value (modulo 2**32)."""
    def __rlshift__(self, value: Never, /) -> NoReturn:
        """Always refused: the shift count stands right of <<."""
    def __ilshift__(self, value: SupportsIndex, /) -> Self:
        """Adds value to every column id in place (modulo 2**32)."""
    def __len__(self) -> int:
        """The number of rows."""
    def __getitem__(self, key: SupportsIndex, /) -> SparseVectorF:
        """Row key (0 to len - 1) as a SparseVectorF that views the matrix's arrays."""
    def __iter__(self) -> Iterator[SparseVectorF]:
        """The rows in order as views, through item access."""
    def fromVectors(self, vecs: Iterable[SparseVectorF], /) -> Self:
        """Replaces the matrix by one row per sparse vector, copied as it stands; returns the matrix."""
    def print_csr(self) -> None:
        """Lists the row count and every row on the process's standard output."""
    def get_size(self) -> int:
        """The number of stored entries."""
    def item_iter(self) -> CSRMatrixF_item_iter | tuple[()]:
        """An iterator of (row, column, value) over the stored entries in row order; () for 0 rows."""
    def to_scipy(self) -> tuple[NDArray[np.float32], NDArray[np.int32], NDArray[np.int32]]:
        """The (data, indices, indptr) arrays, as copies."""
    def get_maxcol(self) -> int:
        """The largest column id, 0 without entries (errors unraisable, 0)."""
    def transform_mi(self) -> CSRMatrixD:
        """Positive pointwise mutual information of each entry against its row and column sums, as a new CSRMatrixD.

        With v an entry's value and L, R and N the sums of its row, of its
        column and of all entries (from this matrix's own left_marginals and
        right_marginals: float32 sums, which round above 2**24):
        s = ln(v*N / (L*R)), natural logarithms, kept where v > 0 and s > 0
        (CSRMatrixI.transform_mi).
        Entries that are NaN or not positive are never kept but count in L,
        R and N: one NaN entry leaves transform_mi, transform_mi_discount
        and transform_ll without any entry.
        """
    def transform_mi_discount(self) -> CSRMatrixD:
        """Pointwise mutual information discounted for small counts, positive scores only, as a new CSRMatrixD.

        The score of transform_mi plus ln(v/(v+1)) plus ln(m/(m+1)), m the
        smaller of L and R; kept where v > 0 and it is > 0
        (CSRMatrixI.transform_mi_discount); ZeroDivisionError where m is -1.
        """
    def transform_ll(self) -> CSRMatrixD:
        """Log-likelihood score of each positively associated entry, as a new CSRMatrixD.

        Half the usual G-squared statistic of the entry's 2 x 2 table (not
        doubled; v, L, R, N as in transform_mi), kept where v > 0 and
        p1 = v/L > p = R/N, whatever its sign (CSRMatrixI.transform_ll).
        ZeroDivisionError at an entry with v > 0 where L or N is 0, and at a
        kept entry where N - L is 0 (rely on the type, not the text).
        Exact only to an absolute error of up to about 1e-15 * R * ln(N/R).
        """
    def transform_l1(self) -> CSRMatrixD:
        """Each positive value divided by its row sum, as a new CSRMatrixD.

        s = v / L for every entry with v > 0 (L from left_marginals, the
        only marginal it reads); ZeroDivisionError for a positive value in a
        row whose sum is 0.
        """
    def thresholds_norm(self, q: _Float, /) -> NDArray[np.float32]:
        """Per column: mean + z * sqrt(n / (n - 1) * (mean of squares - square of mean)), in float32.

        Means over all len(self) rows, absent entries 0; n = get_maxcol() + 1, the column count, not the row count;
        z = inverse_erf(2q - 1), without the sqrt(2) of a normal quantile.  ZeroDivisionError where n is 1.
        """
    def thresholds_quantile(self, q: _Float, /) -> NDArray[np.float32]:
        """Per column: the stored value of rank (1 - q) * column count, counted from the top."""
    def thresholds_nonzero(self, q: _Float, /) -> NDArray[np.float32]:
        """Per column: the stored value at the fraction q of the column's sorted stored values."""
    def get_quantiles(self, qs: Iterable[_Float], /) -> list[float]:
        """For each fraction in qs, the stored value found at that fraction of all stored values, sorted."""
    def apply_threshold(self, thr: NDArray[np.float32] | None, /) -> CSRMatrixD:
        """A new CSRMatrixD with 1.0 at each entry that reaches thr[column]."""
    def apply_scaling(self, thr: NDArray[np.float32] | None, /) -> CSRMatrixD:
        """A new CSRMatrixD of each entry divided by thr[column], capped at 1.0."""
    def scale_columns(self, factors: NDArray[np.float32] | None, /) -> None:
        """Multiplies each entry by factors[column] in place."""
    def scale_rows(self, factors: Sequence[_Float] | NDArray[Any], /) -> None:
        """Multiplies the entries of row i by factors[i] in place."""
    def left_marginals(self) -> NDArray[np.float32]:
        """The row sums."""
    def right_marginals(self) -> NDArray[np.float32]:
        """The column sums, for the column ids 0 to get_maxcol()."""
    def right_squared_marginals(self) -> NDArray[np.float32]:
        """The column sums of the squared values, for the column ids 0 to get_maxcol()."""
    def get_count(self, k: SupportsIndex, k2: SupportsIndex) -> float:
        """The value stored at row k, column k2, or 0 (errors unraisable, 0)."""
    def write_binary(self, f: HasFileno, /) -> None:
        """Writes the binary CSR file to f's file descriptor at once, past f's own buffer."""
    def transpose(self) -> CSRMatrixF:
        """The transpose as a new matrix."""
    def __reduce__(self) -> tuple[type[CSRMatrixF], tuple[()], VecF2]:
        """The pickled form: the class and a VecF2 of the entries."""
    def __setstate__(self, tmp: VecF2, /) -> None:
        """Takes the entries of the VecF2 of a pickled matrix."""

@disjoint_base
class CSRMatrixD:
    """Compressed-sparse-row matrix of 64-bit float values: m[k] is a view of row k; write_binary gives its binary CSR file."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __new__(cls, vecs: Iterable[SparseVectorD] | None = None) -> Self:
        """A matrix of one row per sparse vector, copied as it stands; without vecs: 0 rows."""
    def __add__(self, value: CSRMatrixD, /) -> CSRMatrixD:
        """The element-wise sum as a new matrix, with the rows of the longer."""
    def __radd__(self, value: CSRMatrixD, /) -> CSRMatrixD:
        """value + self: the element-wise sum as a new matrix."""
    def __lshift__(self, value: SupportsIndex, /) -> CSRMatrixD:
        """A copy with every column id increased by value (modulo 2**32)."""
    def __rlshift__(self, value: Never, /) -> NoReturn:
        """Always refused: the shift count stands right of <<."""
    def __ilshift__(self, value: SupportsIndex, /) -> Self:
        """Adds value to every column id in place (modulo 2**32)."""
    def __len__(self) -> int:
        """The number of rows."""
    def __getitem__(self, key: SupportsIndex, /) -> SparseVectorD:
        """Row key (0 to len - 1) as a SparseVectorD that views the matrix's arrays."""
    def __iter__(self) -> Iterator[SparseVectorD]:
        """The rows in order as views, through item access."""
    def fromVectors(self, vecs: Iterable[SparseVectorD], /) -> Self:
        """Replaces the matrix by one row per sparse vector, copied as it stands; returns the matrix."""
    def print_csr(self) -> None:
        """Lists the row count and every row on the process's standard output."""
    def get_size(self) -> int:
        """The number of stored entries."""
    def item_iter(self) -> CSRMatrixD_item_iter | tuple[()]:
        """An iterator of (row, column, value) over the stored entries in row order; () for 0 rows."""
    def to_scipy(self) -> tuple[NDArray[np.float64], NDArray[np.int32], NDArray[np.int32]]:
        """The (data, indices, indptr) arrays, as copies."""
    def get_maxcol(self) -> int:
        """The largest column id, 0 without entries (errors unraisable, 0)."""
    def transform_mi(self) -> CSRMatrixD:
        """Positive pointwise mutual information of each entry against its row and column sums, as a new CSRMatrixD.

        With v an entry's value and L, R and N the sums of its row, of its
        column and of all entries (from this matrix's own left_marginals and
        right_marginals): s = ln(v*N / (L*R)), natural logarithms, kept where
        v > 0 and s > 0 (CSRMatrixI.transform_mi).
        Entries that are NaN or not positive are never kept but count in L,
        R and N: one NaN entry leaves transform_mi, transform_mi_discount
        and transform_ll without any entry.
        """
    def transform_mi_discount(self) -> CSRMatrixD:
        """Pointwise mutual information discounted for small counts, positive scores only, as a new CSRMatrixD.

        The score of transform_mi plus ln(v/(v+1)) plus ln(m/(m+1)), m the
        smaller of L and R; kept where v > 0 and it is > 0
        (CSRMatrixI.transform_mi_discount); ZeroDivisionError where m is -1.
        """
    def transform_ll(self) -> CSRMatrixD:
        """Log-likelihood score of each positively associated entry, as a new CSRMatrixD.

        Half the usual G-squared statistic of the entry's 2 x 2 table (not
        doubled; v, L, R, N as in transform_mi), kept where v > 0 and
        p1 = v/L > p = R/N, whatever its sign (CSRMatrixI.transform_ll).
        ZeroDivisionError at an entry with v > 0 where L or N is 0, and at a
        kept entry where N - L is 0 (rely on the type, not the text).
        Exact only to an absolute error of up to about 1e-15 * R * ln(N/R).
        """
    def transform_l1(self) -> CSRMatrixD:
        """Each positive value divided by its row sum, as a new CSRMatrixD.

        s = v / L for every entry with v > 0 (L from left_marginals, the
        only marginal it reads); ZeroDivisionError for a positive value in a
        row whose sum is 0.
        """
    def thresholds_norm(self, q: _Float, /) -> NDArray[np.float64]:
        """Per column: mean + z * sqrt(n / (n - 1) * (mean of squares - square of mean)), in float64.

        Means over all len(self) rows, absent entries 0; n = get_maxcol() + 1, the column count, not the row count;
        z = inverse_erf(2q - 1), without the sqrt(2) of a normal quantile.  ZeroDivisionError where n is 1.
        """
    def thresholds_quantile(self, q: _Float, /) -> NDArray[np.float64]:
        """Per column: the stored value of rank (1 - q) * column count, counted from the top."""
    def thresholds_nonzero(self, q: _Float, /) -> NDArray[np.float64]:
        """Per column: the stored value at the fraction q of the column's sorted stored values."""
    def get_quantiles(self, qs: Iterable[_Float], /) -> list[float]:
        """For each fraction in qs, the stored value found at that fraction of all stored values, sorted."""
    def apply_threshold(self, thr: NDArray[np.float64] | None, /) -> CSRMatrixD:
        """A new CSRMatrixD with 1.0 at each entry that reaches thr[column]."""
    def apply_scaling(self, thr: NDArray[np.float64] | None, /) -> CSRMatrixD:
        """A new CSRMatrixD of each entry divided by thr[column], capped at 1.0."""
    def scale_columns(self, factors: NDArray[np.float64] | None, /) -> None:
        """Multiplies each entry by factors[column] in place."""
    def scale_rows(self, factors: Sequence[_Float] | NDArray[Any], /) -> None:
        """Multiplies the entries of row i by factors[i] in place."""
    def left_marginals(self) -> NDArray[np.float64]:
        """The row sums."""
    def right_marginals(self) -> NDArray[np.float64]:
        """The column sums, for the column ids 0 to get_maxcol()."""
    def right_squared_marginals(self) -> NDArray[np.float64]:
        """The column sums of the squared values, for the column ids 0 to get_maxcol()."""
    def get_count(self, k: SupportsIndex, k2: SupportsIndex) -> float:
        """The value stored at row k, column k2, or 0 (errors unraisable, 0)."""
    def write_binary(self, f: HasFileno, /) -> None:
        """Writes the binary CSR file to f's file descriptor at once, past f's own buffer."""
    def transpose(self) -> CSRMatrixD:
        """The transpose as a new matrix."""
    def __reduce__(self) -> tuple[type[CSRMatrixD], tuple[()], VecD2]:
        """The pickled form: the class and a VecD2 of the entries."""
    def __setstate__(self, tmp: VecD2, /) -> None:
        """Takes the entries of the VecD2 of a pickled matrix."""

@disjoint_base
class CSRMatrixI_item_iter:
    """Iterator over the stored entries of a CSRMatrixI: (row, column, value) in row order."""
    def __init__(self, mat: CSRMatrixI) -> None:
        """Starts at the first stored entry of mat."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, int]:
        """The next stored entry as (row, column, value)."""

@disjoint_base
class CSRMatrixF_item_iter:
    """Iterator over the stored entries of a CSRMatrixF: (row, column, value) in row order."""
    def __init__(self, mat: CSRMatrixF) -> None:
        """Starts at the first stored entry of mat."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, float]:
        """The next stored entry as (row, column, value)."""

@disjoint_base
class CSRMatrixD_item_iter:
    """Iterator over the stored entries of a CSRMatrixD: (row, column, value) in row order."""
    def __init__(self, mat: CSRMatrixD) -> None:
        """Starts at the first stored entry of mat."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, float]:
        """The next stored entry as (row, column, value)."""

@disjoint_base
class VecI1:
    """Count vector of 32-bit int counts keyed by one id: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecI1([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecI1_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecI1, /) -> VecI1:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecI1, /) -> VecI1:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecI1_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, /) -> int:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, item: SupportsIndex = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def to_sparse(self) -> SparseVectorI:
        """The records as a new SparseVectorI (compacts the vector)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "I1 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag I1, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecI1:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[SupportsIndex], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[SupportsIndex]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecI1], tuple[()], tuple[()], IVecI1_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecI2:
    """Count vector of 32-bit int counts keyed by 2 ids: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecI2([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecI2_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecI2, /) -> VecI2:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecI2, /) -> VecI2:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecI2_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, k1: SupportsIndex) -> int:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, item: SupportsIndex = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def to_csr(self) -> CSRMatrixI:
        """The records as a new CSRMatrixI, the first id the row and the second the column (compacts the vector)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "I2 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag I2, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecI2:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[SupportsIndex], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[SupportsIndex]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecI2], tuple[()], tuple[()], IVecI2_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecI3:
    """Count vector of 32-bit int counts keyed by 3 ids: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecI3([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecI3_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecI3, /) -> VecI3:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecI3, /) -> VecI3:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecI3_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex) -> int:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex, item: SupportsIndex = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "I3 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag I3, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecI3:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[SupportsIndex], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[SupportsIndex]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecI3], tuple[()], tuple[()], IVecI3_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecF1:
    """Count vector of 32-bit float counts keyed by one id: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecF1([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecF1_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecF1, /) -> VecF1:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecF1, /) -> VecF1:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecF1_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, /) -> float:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def to_sparse(self) -> SparseVectorF:
        """The records as a new SparseVectorF (compacts the vector)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "F1 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag F1, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecF1:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[_Float], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[_Float]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecF1], tuple[()], tuple[()], IVecF1_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecF2:
    """Count vector of 32-bit float counts keyed by 2 ids: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecF2([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecF2_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecF2, /) -> VecF2:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecF2, /) -> VecF2:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecF2_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, k1: SupportsIndex) -> float:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def to_csr(self) -> CSRMatrixF:
        """The records as a new CSRMatrixF, the first id the row and the second the column (compacts the vector)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "F2 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag F2, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecF2:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[_Float], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[_Float]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecF2], tuple[()], tuple[()], IVecF2_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecF3:
    """Count vector of 32-bit float counts keyed by 3 ids: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecF3([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecF3_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecF3, /) -> VecF3:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecF3, /) -> VecF3:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecF3_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex) -> float:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "F3 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag F3, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecF3:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[_Float], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[_Float]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecF3], tuple[()], tuple[()], IVecF3_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecD1:
    """Count vector of 64-bit float counts keyed by one id: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecD1([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecD1_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecD1, /) -> VecD1:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecD1, /) -> VecD1:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecD1_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, /) -> float:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def to_sparse(self) -> SparseVectorD:
        """The records as a new SparseVectorD (compacts the vector)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "D1 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag D1, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecD1:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[_Float], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[_Float]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecD1], tuple[()], tuple[()], IVecD1_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecD2:
    """Count vector of 64-bit float counts keyed by 2 ids: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecD2([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecD2_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecD2, /) -> VecD2:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecD2, /) -> VecD2:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecD2_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, k1: SupportsIndex) -> float:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def to_csr(self) -> CSRMatrixD:
        """The records as a new CSRMatrixD, the first id the row and the second the column (compacts the vector)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "D2 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag D2, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecD2:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[_Float], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[_Float]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecD2], tuple[()], tuple[()], IVecD2_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecD3:
    """Count vector of 64-bit float counts keyed by 3 ids: records are appended as they come and made compact (sorted, equal keys summed) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecD3([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecD3_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecD3, /) -> VecD3:
        """A new compact vector of the keys of both, the counts of shared keys summed."""
    def __radd__(self, value: VecD3, /) -> VecD3:
        """value + self: a new compact vector of the keys of both, shared counts summed."""
    def __len__(self) -> int:
        """The number of distinct keys (compacts the vector)."""
    def item_iter(self) -> IVecD3_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex) -> float:
        """The count under the key, 0 when absent; without compacting, a vector that is not compact is read whole (errors unraisable, 0)."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "D3 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag D3, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecD3:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[_Float], /) -> None:
        """Appends one record given as its ids followed by its count."""
    def extend(self, seq: Iterable[Iterable[_Float]] | NDArray[Any], /) -> None:
        """Appends every record of an iterable of records, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecD3], tuple[()], tuple[()], IVecD3_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecV1:
    """Set of ids: records are appended as they come and made compact (sorted, repeats dropped) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecV1([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecV1_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecV1, /) -> VecV1:
        """The union as a new compact set vector."""
    def __radd__(self, value: VecV1, /) -> VecV1:
        """value + self: the union as a new compact set vector."""
    def __len__(self) -> int:
        """The number of distinct records (compacts the vector)."""
    def item_iter(self) -> IVecV1_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, /) -> bool:
        """Whether the key is held; without compacting, a vector that is not compact is read whole (errors unraisable, False)."""
    def add_count(self, k0: SupportsIndex, /) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def to_array(self) -> NDArray[np.int32]:
        """The ids as a new ascending int32 array (compacts the vector)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "V1 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag V1, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecV1:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: SupportsIndex, /) -> None:
        """Appends the id values."""
    def extend(self, seq: Iterable[SupportsIndex] | NDArray[Any], /) -> None:
        """Appends every id of an iterable or a 1-D array."""
    def __reduce__(self) -> tuple[type[VecV1], tuple[()], tuple[()], IVecV1_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecV2:
    """Set of 2-id tuples: records are appended as they come and made compact (sorted, repeats dropped) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecV2([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecV2_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecV2, /) -> VecV2:
        """The union as a new compact set vector."""
    def __radd__(self, value: VecV2, /) -> VecV2:
        """value + self: the union as a new compact set vector."""
    def __len__(self) -> int:
        """The number of distinct records (compacts the vector)."""
    def item_iter(self) -> IVecV2_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, k1: SupportsIndex) -> bool:
        """Whether the key is held; without compacting, a vector that is not compact is read whole (errors unraisable, False)."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "V2 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag V2, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecV2:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[SupportsIndex], /) -> None:
        """Appends one tuple of 2 ids."""
    def extend(self, seq: Iterable[Iterable[SupportsIndex]] | NDArray[Any], /) -> None:
        """Appends every tuple of an iterable of 2-id tuples, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecV2], tuple[()], tuple[()], IVecV2_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class VecV3:
    """Set of 3-id tuples: records are appended as they come and made compact (sorted, repeats dropped) on demand."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self) -> None:
        """An empty vector."""
    def __repr__(self) -> str:
        """The text VecV3([...]) of the records in key order (compacts the vector)."""
    def __iter__(self) -> IVecV3_iter:
        """The records in key order, through item_iter (compacts the vector)."""
    def __add__(self, value: VecV3, /) -> VecV3:
        """The union as a new compact set vector."""
    def __radd__(self, value: VecV3, /) -> VecV3:
        """value + self: the union as a new compact set vector."""
    def __len__(self) -> int:
        """The number of distinct records (compacts the vector)."""
    def item_iter(self) -> IVecV3_iter:
        """Makes the vector compact and returns an iterator over its records in key order."""
    def get_size(self, compactify: object = True) -> int:
        """The number of records: distinct keys after compacting, or the raw count when compactify is false."""
    def clear(self) -> None:
        """Removes every record, keeping the storage."""
    def get_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex) -> bool:
        """Whether the key is held; without compacting, a vector that is not compact is read whole (errors unraisable, False)."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex) -> None:
        """Appends one record without searching (an unraisable MemoryError when it cannot grow)."""
    def tofile(self, f: SupportsWrite[bytes], /) -> None:
        """Writes the item vector file to f: the header line "V3 <count>" and the raw records (compacts the vector)."""
    def fromfile(self, f: _RecordReader, /) -> None:
        """Replaces the records by those of an item vector file with the tag V3, read from f."""
    def get_maxcol(self, k: SupportsIndex = 0) -> int:
        """The largest id at key position k, read as a signed 32-bit int, -1 when empty (k = 0: the largest compared unsigned); does not compact."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (compacts the vector)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecV3:
        """A new vector of the records whose id at position k is selected by filt[id], renumbered by the running sum of filt."""
    def append(self, values: Iterable[SupportsIndex], /) -> None:
        """Appends one tuple of 3 ids."""
    def extend(self, seq: Iterable[Iterable[SupportsIndex]] | NDArray[Any], /) -> None:
        """Appends every tuple of an iterable of 3-id tuples, or every row of a 2-D array."""
    def __reduce__(self) -> tuple[type[VecV3], tuple[()], tuple[()], IVecV3_iter]:
        """The pickled form: the class and an iterator over the records (compacts the vector)."""
    def __setstate__(self, state: object, /) -> None:
        """Ignores the state: the records come back through append and extend."""

@disjoint_base
class IVecI1_iter:
    """Iterator over the records of a VecI1, in the order in which they stand."""
    def __init__(self, vec: VecI1) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecI2_iter:
    """Iterator over the records of a VecI2, in the order in which they stand."""
    def __init__(self, vec: VecI2) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, int]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecI3_iter:
    """Iterator over the records of a VecI3, in the order in which they stand."""
    def __init__(self, vec: VecI3) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, int, int]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecF1_iter:
    """Iterator over the records of a VecF1, in the order in which they stand."""
    def __init__(self, vec: VecF1) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, float]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecF2_iter:
    """Iterator over the records of a VecF2, in the order in which they stand."""
    def __init__(self, vec: VecF2) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, float]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecF3_iter:
    """Iterator over the records of a VecF3, in the order in which they stand."""
    def __init__(self, vec: VecF3) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, int, float]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecD1_iter:
    """Iterator over the records of a VecD1, in the order in which they stand."""
    def __init__(self, vec: VecD1) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, float]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecD2_iter:
    """Iterator over the records of a VecD2, in the order in which they stand."""
    def __init__(self, vec: VecD2) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, float]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecD3_iter:
    """Iterator over the records of a VecD3, in the order in which they stand."""
    def __init__(self, vec: VecD3) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, int, float]:
        """The next record as its ids followed by its count."""

@disjoint_base
class IVecV1_iter:
    """Iterator over the records of a VecV1, in the order in which they stand."""
    def __init__(self, vec: VecV1) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> int:
        """The next id."""

@disjoint_base
class IVecV2_iter:
    """Iterator over the records of a VecV2, in the order in which they stand."""
    def __init__(self, vec: VecV2) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int]:
        """The next tuple of ids."""

@disjoint_base
class IVecV3_iter:
    """Iterator over the records of a VecV3, in the order in which they stand."""
    def __init__(self, vec: VecV3) -> None:
        """Starts at the first record of vec."""
    def __iter__(self) -> Self:
        """The iterator itself."""
    def __next__(self) -> tuple[int, int, int]:
        """The next tuple of ids."""

@disjoint_base
class LargeVecI1:
    """Two-level count vector: new records go into a loose VecI1, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecI1]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecI1], /) -> None: ...
    @property
    def loose(self) -> VecI1:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecI1 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecI1_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, item: SupportsIndex = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecI1:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecI1:
        """A new VecI1 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecI2:
    """Two-level count vector: new records go into a loose VecI2, folded every 100000 records into compact parts that are merged as they grow."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    @property
    def compact(self) -> list[VecI2]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecI2], /) -> None: ...
    @property
    def loose(self) -> VecI2:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecI2 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecI2_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, item: SupportsIndex = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecI2:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def to_csr(self) -> CSRMatrixI:
        """The records as a new CSRMatrixI (merges all parts first)."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecI2:
        """A new VecI2 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecI3:
    """Two-level count vector: new records go into a loose VecI3, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecI3]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecI3], /) -> None: ...
    @property
    def loose(self) -> VecI3:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecI3 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecI3_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex, item: SupportsIndex = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecI3:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecI3:
        """A new VecI3 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecF1:
    """Two-level count vector: new records go into a loose VecF1, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecF1]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecF1], /) -> None: ...
    @property
    def loose(self) -> VecF1:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecF1 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecF1_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecF1:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecF1:
        """A new VecF1 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecF2:
    """Two-level count vector: new records go into a loose VecF2, folded every 100000 records into compact parts that are merged as they grow."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    @property
    def compact(self) -> list[VecF2]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecF2], /) -> None: ...
    @property
    def loose(self) -> VecF2:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecF2 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecF2_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecF2:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def to_csr(self) -> CSRMatrixF:
        """The records as a new CSRMatrixF (merges all parts first)."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecF2:
        """A new VecF2 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecF3:
    """Two-level count vector: new records go into a loose VecF3, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecF3]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecF3], /) -> None: ...
    @property
    def loose(self) -> VecF3:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecF3 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecF3_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecF3:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecF3:
        """A new VecF3 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecD1:
    """Two-level count vector: new records go into a loose VecD1, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecD1]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecD1], /) -> None: ...
    @property
    def loose(self) -> VecD1:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecD1 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecD1_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecD1:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecD1:
        """A new VecD1 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecD2:
    """Two-level count vector: new records go into a loose VecD2, folded every 100000 records into compact parts that are merged as they grow."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    @property
    def compact(self) -> list[VecD2]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecD2], /) -> None: ...
    @property
    def loose(self) -> VecD2:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecD2 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecD2_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecD2:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def to_csr(self) -> CSRMatrixD:
        """The records as a new CSRMatrixD (merges all parts first)."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecD2:
        """A new VecD2 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecD3:
    """Two-level count vector: new records go into a loose VecD3, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecD3]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecD3], /) -> None: ...
    @property
    def loose(self) -> VecD3:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecD3 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecD3_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex, item: _Float = 1) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecD3:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecD3:
        """A new VecD3 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecV1:
    """Two-level set vector: new records go into a loose VecV1, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecV1]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecV1], /) -> None: ...
    @property
    def loose(self) -> VecV1:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecV1 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecV1_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, /) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecV1:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecV1:
        """A new VecV1 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecV2:
    """Two-level set vector: new records go into a loose VecV2, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecV2]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecV2], /) -> None: ...
    @property
    def loose(self) -> VecV2:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecV2 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecV2_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecV2:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecV2:
        """A new VecV2 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""

@disjoint_base
class LargeVecV3:
    """Two-level set vector: new records go into a loose VecV3, folded every 100000 records into compact parts that are merged as they grow."""
    @property
    def compact(self) -> list[VecV3]:
        """The compact parts, oldest first."""
    @compact.setter
    def compact(self, value: list[VecV3], /) -> None: ...
    @property
    def loose(self) -> VecV3:
        """The part that takes new records."""
    @loose.setter
    def loose(self, value: VecV3 | None, /) -> None: ...
    def __init__(self) -> None:
        """An empty vector."""
    def __iter__(self) -> IVecV3_iter:
        """The records in key order, from the one part that ensure_compact leaves."""
    def ensure_compact(self) -> None:
        """Merges the loose part and all compact parts into one compact part."""
    def add_count(self, k0: SupportsIndex, k1: SupportsIndex, k2: SupportsIndex) -> None:
        """Appends one record to the loose part, folding it into the compact parts every 100000 records."""
    def get_compact(self) -> VecV3:
        """The one compact part after ensure_compact (live: changes through it show), or a new empty part."""
    def get_size(self, compactify: object = True) -> int:
        """The number of distinct keys after merging, or the raw record count of all parts when compactify is false."""
    def get_type_counts(self, k: SupportsIndex = 0) -> NDArray[np.int32]:
        """Per id, the number of distinct keys that hold it at position k (merges all parts first)."""
    def remap(self, k: SupportsIndex, filt: NDArray[Any]) -> VecV3:
        """A new VecV3 of the records whose id at position k is selected by filt[id], renumbered (merges all parts first)."""
