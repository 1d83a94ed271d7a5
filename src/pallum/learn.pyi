"""Type stubs of pallum.learn: online linear learners over SparseVectorD
feature vectors, a read-only model loaded from a NumPy array file, and the
function that rebuilds a pickled learner.

A gradient, as `update` takes it, is an iterable of (value, vector) pairs
(tuples, lists or other two-item iterables) such as a SparseVectorsD; AvgMira
takes an object with `to_vec` instead.
"""
from collections.abc import Callable, Iterable, Sequence
from typing import Any, ClassVar, Literal, Protocol, SupportsFloat, SupportsIndex, overload, type_check_only

import numpy as np
from _typeshed import FileDescriptorOrPath
from numpy.typing import NDArray
from typing_extensions import TypeAlias, disjoint_base

from pallum.alphabet import PythonAlphabet as PythonAlphabet
from pallum.nubrel import SparseVectorD

__test__: dict[str, Any]

# What the float conversion takes: floats, ints and numpy scalars.
_Float: TypeAlias = SupportsFloat | SupportsIndex
# One (value, vector) pair of a gradient: a tuple, or a list of the two.
_Pair: TypeAlias = tuple[_Float, SparseVectorD] | Sequence[_Float | SparseVectorD]

@type_check_only
class _HasToVec(Protocol):
    def to_vec(self) -> SparseVectorD: ...

@overload
def make_classifier(tp: Literal["adagrad"], weights: NDArray[np.float64], fc: Any = None) -> AdaGrad:
    """A new learner of the class that the tag names ("adagrad", "avgper", "mira") with the weights and fc; None for another tag."""
@overload
def make_classifier(tp: Literal["avgper"], weights: NDArray[np.float64], fc: Any = None) -> AvgPer:
    """A new learner of the class that the tag names ("adagrad", "avgper", "mira") with the weights and fc; None for another tag."""
@overload
def make_classifier(tp: Literal["mira"], weights: NDArray[np.float64], fc: Any = None) -> AvgMira:
    """A new learner of the class that the tag names ("adagrad", "avgper", "mira") with the weights and fc; None for another tag."""
@overload
def make_classifier(tp: object, weights: NDArray[np.float64], fc: Any = None) -> AdaGrad | AvgPer | AvgMira | None:
    """A new learner of the class that the tag names ("adagrad", "avgper", "mira") with the weights and fc; None for another tag."""

@disjoint_base
class AdaGrad:
    """Online linear learner with per-feature AdaGrad rates, lazy L1 and L2 regularisation and averaged weights."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(
        self, n_dimensions: SupportsIndex, l1: _Float = 0.0, l2: _Float = 0.0, n_examples: _Float = 1.0, lazy_updates: bool = False
    ) -> None:
        """A learner of n_dimensions zero weights; l1 and l2 are divided by n_examples; its learning rate is fixed at 0.1."""
    @property
    def n_dimensions(self) -> int:
        """The number of features."""
    @property
    def fc(self) -> Any:
        """Any object of the caller's, carried through pickling."""
    @fc.setter
    def fc(self, value: Any, /) -> None: ...
    @fc.deleter
    def fc(self) -> None: ...
    @property
    def weights(self) -> memoryview[float]:
        """A live view of the current weights (float64)."""
    @property
    def avgWeights(self) -> memoryview[float]:
        """A live view of the running sums of the weights over the steps (float64)."""
    def score(self, vec: SparseVectorD, use_avg: object = True) -> float:
        """The dot product of vec with the averaged or the current weights (errors unraisable, 0.0)."""
    def update(self, gradient: Iterable[_Pair], /) -> None:
        """One step: adds value * vector for each (value, vector) pair, at each feature's own rate."""
    def set_weights(self, w: NDArray[np.float64], /) -> None:
        """Adopts the 1-D float64 array w as the weights (not copied) and a copy of it as the averaged weights."""
    def save_binary(self, fname: FileDescriptorOrPath, /) -> None:
        """Writes the averaged weights to the file fname as a NumPy array file, which FileModel reads."""
    def __reduce__(self) -> tuple[Callable[[str, NDArray[np.float64], Any], AdaGrad | None], tuple[str, NDArray[np.float64], Any]]:
        """The pickled form: make_classifier with the tag, the averaged weights and fc."""

@disjoint_base
class SgdMomentum:
    """Stochastic gradient descent with momentum and L2 regularisation by a global weight scale, applied lazily."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(
        self, n_dimensions: SupportsIndex, l2: _Float = 0.0, n_examples: _Float = 1.0, momentum: _Float = 0.9, eta: _Float = 0.1
    ) -> None:
        """A learner of n_dimensions zero weights; l2 is divided by n_examples (taken as an int), which also sets the decay of eta."""
    @property
    def n_dimensions(self) -> int:
        """The number of features."""
    @property
    def weights(self) -> memoryview[float]:
        """A live view of the stored weights (float64), which the global scale multiplies."""
    @property
    def velocity(self) -> memoryview[float]:
        """A live view of the momentum velocities (float64)."""
    @property
    def lastUpdated(self) -> memoryview[int]:
        """A live view of the step at which each feature was last brought up to date (int64)."""
    def score(self, vec: SparseVectorD, is_testing: object = True) -> float:
        """Brings vec's features up to date and returns its dot product with the real weights; raises its errors (is_testing has no effect)."""
    def update(self, gradient: Iterable[_Pair], loss: _Float = 1.0) -> None:
        """One step: brings the vectors' features up to date, adds value * vector times the step's rate to their velocities and shrinks the weight scale (loss has no effect)."""
    def get_weights(self) -> memoryview[float]:
        """Brings every feature up to date, folds the scale into the weights and returns the live view of them."""
    def get_dense(self, start: SupportsIndex, end: SupportsIndex, testing: object = True) -> NDArray[np.float64]:
        """The real weights of features start to end as numpy.zeros(end - start) assigned that slice gives them (a one-feature slice broadcast, numpy's error otherwise): with testing, each with its pending momentum added and nothing stored; else the features are brought up to date first."""
    def get_weights_l1(self) -> float:
        """The L1 norm of the real weights, each with its pending momentum added; nothing is stored."""
    def set_weights(self, w: _Float, /) -> None:
        """Brings every feature up to date and folds the scale, as get_weights does, then sets every weight to the number w; the velocities carry on. Raises what get_weights would, changing nothing."""
    def save_binary(self, fname: FileDescriptorOrPath, /) -> None:
        """Writes the weights that get_weights returns to the file fname as a NumPy array file, which FileModel reads."""

@disjoint_base
class AvgPer:
    """Averaged perceptron over a fixed number of features."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self, n_dimensions: SupportsIndex) -> None:
        """A perceptron of n_dimensions zero weights."""
    @property
    def n_dimensions(self) -> int:
        """The number of features."""
    @property
    def fc(self) -> Any:
        """Any object of the caller's, carried through pickling."""
    @fc.setter
    def fc(self, value: Any, /) -> None: ...
    @fc.deleter
    def fc(self) -> None: ...
    @property
    def weights(self) -> memoryview[float]:
        """A live view of the current weights (float64)."""
    @property
    def avgWeights(self) -> memoryview[float]:
        """A live view of the running sums of the weights over the steps (float64), caught up when a feature is updated."""
    def set_weights(self, w: NDArray[np.float64], /) -> None:
        """Adopts the 1-D float64 array w as the weights (not copied) and a copy of it as the averaged weights."""
    def score(self, vec: SparseVectorD, use_avg: object = True) -> float:
        """The dot product of vec with the averaged weights (each feature's steps since its last update added, nothing stored) or the current ones (errors unraisable, 0.0)."""
    def update(self, gradient: Iterable[_Pair], /) -> None:
        """One step: adds value * vector to the weights for each (value, vector) pair."""
    def __reduce__(self) -> tuple[Callable[[str, NDArray[np.float64], Any], AvgPer | None], tuple[str, NDArray[np.float64], Any]]:
        """The pickled form: make_classifier with the tag, the averaged weights and fc."""
    def save_binary(self, fname: FileDescriptorOrPath, /) -> None:
        """Writes the averaged weights to the file fname as a NumPy array file, which FileModel reads."""

@disjoint_base
class AvgMira:
    """Averaged MIRA: each step moves the weights just far enough for the vector to score the given loss."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self, n_dimensions: SupportsIndex, C: _Float = 0.1, l1: _Float = 0.0, l2: _Float = 0.0, n_examples: _Float | None = None) -> None:
        """A learner of n_dimensions zero weights; C and n_examples are not used, and a nonzero l1 or l2 only warns."""
    @property
    def n_dimensions(self) -> int:
        """The number of features."""
    @property
    def fc(self) -> Any:
        """Any object of the caller's, carried through pickling."""
    @fc.setter
    def fc(self, value: Any, /) -> None: ...
    @fc.deleter
    def fc(self) -> None: ...
    @property
    def weights(self) -> memoryview[float]:
        """A live view of the current weights (float64)."""
    @property
    def avgWeights(self) -> memoryview[float]:
        """A live view of the running sums of the weights over the steps (float64), caught up lazily."""
    def set_weights(self, w: NDArray[np.float64], /) -> None:
        """Adopts the 1-D float64 array w as the weights (not copied) and a copy of it as the averaged weights."""
    def get_weights_l1(self) -> float:
        """The L1 norm of the averaged weights over all features, divided by the step count."""
    def score(self, vec: SparseVectorD, use_avg: object = True) -> float:
        """The dot product of vec with the averaged weights (its features caught up) or the current ones (errors unraisable, 0.0)."""
    def update(self, gradient: _HasToVec, loss: _Float = 1.0) -> None:
        """One step on gradient.to_vec(): adds the multiple of it that makes its current score equal loss."""
    def get_dense(self, start: SupportsIndex, end: SupportsIndex, testing: object = True) -> NDArray[np.float64]:
        """The averaged weights of features start to end (nothing caught up) as numpy.zeros(end - start) assigned that slice gives them (a one-feature slice broadcast, numpy's error otherwise), or with testing false a copy of the current ones after catching them up."""
    def __reduce__(self) -> tuple[Callable[[str, NDArray[np.float64], Any], AvgMira | None], tuple[str, NDArray[np.float64], Any]]:
        """The pickled form: make_classifier with the tag, the averaged weights and fc."""
    def save_binary(self, fname: FileDescriptorOrPath, /) -> None:
        """Writes the averaged weights to the file fname as a NumPy array file, which FileModel reads."""

@disjoint_base
class FileModel:
    """Read-only linear model whose weights are the float64 array of a NumPy array file, as save_binary writes it."""
    __pallum_methods__: ClassVar[object]  # capsule of the native method table
    def __init__(self, fname: Any) -> None:
        """Loads the weights with numpy.load(fname)."""
    @property
    def n_dimensions(self) -> int:
        """The number of features: the length of the loaded array."""
    @property
    def fc(self) -> Any:
        """Any object of the caller's."""
    @fc.setter
    def fc(self, value: Any, /) -> None: ...
    @fc.deleter
    def fc(self) -> None: ...
    @property
    def weights(self) -> memoryview[float]:
        """A live view of the loaded weights (float64)."""
    def score(self, vec: SparseVectorD, use_avg: object = True) -> float:
        """The dot product of vec with the weights; use_avg has no effect (errors unraisable, 0.0)."""
    def get_dense(self, start: SupportsIndex, end: SupportsIndex) -> NDArray[np.float64]:
        """A copy of the weights of features start to end."""
