"""Adding records: add_count, append, extend and the native c_add."""
import ctypes
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import (MEMBERS, MEMBER_IDS, Native, check_failed_extend_resident, cls_of, encode,  # noqa: F401
                            raises_exact, unraisable, vec_fields)
from helpers import TESTS_DIR, last_tb_name


def raw(v):
    """Records as stored, without compacting."""
    return list(getattr(nubrel, f"I{type(v).__name__}_iter")(v))


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_add_count_default_item_and_no_merging(name, n, letter):
    v = cls_of(name)()
    ids = tuple(range(3, 3 + n))
    assert v.add_count(*ids) is None
    v.add_count(*ids)
    one = 1 if letter == "I" else 1.0
    assert raw(v) == [ids + (one,), ids + (one,)]
    assert type(raw(v)[0][-1]) is type(one)
    assert v.get_size() == 1 and list(v) == [ids + (2 * one,)]


def test_add_count_keywords():
    v = nubrel.VecD3()
    v.add_count(k2=3, k0=1, k1=2, item=0.5)
    v.add_count(4, 5, k2=6)
    assert raw(v) == [(1, 2, 3, 0.5), (4, 5, 6, 1.0)]


@pytest.mark.parametrize("name, item, stored", [
    ("VecI2", 2.9, 2), ("VecI2", -2.9, -2), ("VecI2", -2**31, -2**31), ("VecI2", True, 1),
    ("VecI2", 2**31 - 1, 2**31 - 1),
    ("VecF2", 0.1, float(np.float32(0.1))), ("VecF2", 1e39, float("inf")), ("VecF2", -1e39, float("-inf")),
    ("VecF2", 3, 3.0), ("VecD2", 0.1, 0.1), ("VecD2", 2**60, float(2**60)),
])
def test_item_conversion(name, item, stored):
    v = cls_of(name)()
    v.add_count(1, 2, item)
    assert raw(v) == [(1, 2, stored)]


@pytest.mark.parametrize("name, item, exc, text", [
    ("VecI2", 2**31, OverflowError, "value too large to convert to int"),
    ("VecI2", -2**31 - 1, OverflowError, "value too large to convert to int"),
    ("VecI2", 2**64, OverflowError, None),
    ("VecI2", "3", TypeError, "an integer is required"),
    ("VecF2", "3", TypeError, None),
    ("VecD2", "x", TypeError, None),
])
def test_item_conversion_errors(name, item, exc, text):
    v = cls_of(name)()
    e = raises_exact(exc, text, v.add_count, 1, 2, item, tb_name=f"pallum.nubrel.{name}.add_count")
    if text is None and exc is OverflowError:
        assert str(e) != "value too large to convert to int"
    assert raw(v) == []


@pytest.mark.parametrize("bad_id, exc, text", [
    (-1, OverflowError, "can't convert negative value to coordinate_t"),
    (2**32, OverflowError, "value too large to convert to coordinate_t"),
    (2**64 - 1, OverflowError, "value too large to convert to coordinate_t"),
    (2**64, OverflowError, None),
    ("a", TypeError, "an integer is required"),
])
@pytest.mark.parametrize("position", [0, 1])
def test_id_conversion_errors(bad_id, exc, text, position):
    v = nubrel.VecI2()
    ids = [1, 2]
    ids[position] = bad_id
    e = raises_exact(exc, text, v.add_count, *ids, tb_name="pallum.nubrel.VecI2.add_count")
    if bad_id == 2**64:
        assert "coordinate_t" not in str(e)
    assert raw(v) == []


def test_id_extremes_and_float_ids():
    v = nubrel.VecI2()
    v.add_count(4294967295, 3.7)
    assert raw(v) == [(-1, 3, 1)]
    assert v.get_count(4294967295, 3) == 1


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "add_count() takes at least 2 positional arguments (0 given)"),
    ((1,), {}, "add_count() takes at least 2 positional arguments (1 given)"),
    ((1, 2, 3, 4), {}, "add_count() takes at most 3 positional arguments (4 given)"),
    ((1, 2), {"k3": 1}, "add_count() got an unexpected keyword argument 'k3'"),
    ((1, 2), {"k0": 1}, "add_count() got multiple values for keyword argument 'k0'"),
])
def test_add_count_argument_errors(args, kwargs, text):
    v = nubrel.VecI2()
    raises_exact(TypeError, text, v.add_count, *args, **kwargs, tb_name="pallum.nubrel.VecI2.add_count")


@pytest.mark.parametrize("name, value, text", [
    ("VecI2", (1, 2), "need more than 2 values to unpack"),
    ("VecI2", [1, 2, 3, 4], "too many values to unpack (expected 3)"),
    ("VecI2", (), "need more than 0 values to unpack"),
    ("VecI1", [5], "need more than 1 value to unpack"),
    ("VecI2", iter([1, 2]), "need more than 2 values to unpack"),
    ("VecI2", iter([1, 2, 3, 4]), "too many values to unpack (expected 3)"),
    ("VecD3", (1, 2, 3, 4, 5), "too many values to unpack (expected 4)"),
])
def test_append_unpacking_errors(name, value, text):
    v = cls_of(name)()
    raises_exact(ValueError, text, v.append, value, tb_name=f"pallum.nubrel.{name}.append")
    assert raw(v) == []


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("value", [(1, 2, 3), [1, 2, 3], iter([1, 2, 3]), range(1, 4), TupleSub((1, 2, 3)),
                                   np.array([1, 2, 3])])
def test_append_accepts_sequences_and_iterables(value):
    v = nubrel.VecI2()
    assert v.append(value) is None
    assert raw(v) == [(1, 2, 3)]


def test_append_errors_from_the_value():
    v = nubrel.VecI2()
    raises_exact(TypeError, None, v.append, 5, tb_name="pallum.nubrel.VecI2.append")
    raises_exact(TypeError, None, v.append)
    raises_exact(TypeError, None, v.append, (1, 2, 3), (1, 2, 3))
    raises_exact(TypeError, None, v.append, values=(1, 2, 3))

    def gen():
        yield 1
        raise KeyError("inner")

    raises_exact(KeyError, "'inner'", v.append, gen())
    raises_exact(OverflowError, "can't convert negative value to coordinate_t", v.append, (1, -2, 3))
    raises_exact(TypeError, "an integer is required", v.append, (1, 2, "3"))
    assert raw(v) == []


def test_extend_stops_at_the_first_bad_record():
    v = nubrel.VecI2()
    v.__init__()
    raises_exact(ValueError, "need more than 2 values to unpack", v.extend, [(1, 2, 3), [4, 5, 6], (7, 8)],
                 tb_name="pallum.nubrel.VecI2.extend")
    assert raw(v) == [(1, 2, 3), (4, 5, 6)]
    assert list(v) == [(1, 2, 3), (4, 5, 6)]


def test_extend_walks_iterables_lazily():
    fetched = []

    def gen():
        for i in range(3):
            fetched.append(i)
            yield (i, i + 1, i * 10)
        raise RuntimeError("late")

    v = nubrel.VecI2()
    raises_exact(RuntimeError, "late", v.extend, gen())
    assert raw(v) == [(0, 1, 0), (1, 2, 10), (2, 3, 20)] and fetched == [0, 1, 2]

    w = nubrel.VecI2()
    w.extend(([1, 2, 3], (4, 5, 6)))
    w.extend(iter([(7, 8, 9)]))
    w.extend(v)
    assert raw(w) == [(1, 2, 3), (4, 5, 6), (7, 8, 9), (0, 1, 0), (1, 2, 10), (2, 3, 20)]
    raises_exact(TypeError, None, w.extend, 5, tb_name="pallum.nubrel.VecI2.extend")


def test_extend_with_nothing_keeps_the_flag():
    v = nubrel.VecI1()
    v.fromfile(io.BytesIO(encode("VecI1", [(1, 1), (3, 1)])))  # marked compact as read, in order
    v.extend([])
    v.extend(iter(()))
    assert vec_fields(v).compact == 1 and list(v) == [(1, 1), (3, 1)]


def test_extend_with_a_list_that_grows_while_walked():
    class Grow:
        def __init__(self, lst):
            self.lst = lst

        def __index__(self):
            if len(self.lst) < 4:
                self.lst.append((9, 9, 9))
            return 1

        __int__ = __index__

    lst = []
    lst.append((Grow(lst), 0, 1))
    v = nubrel.VecI2()
    v.extend(lst)
    assert raw(v) == [(1, 0, 1), (9, 9, 9)]


@pytest.mark.parametrize("make_arg", [lambda v: v, lambda v: iter(v), lambda v: v.item_iter()])
def test_extend_with_itself_ends(make_arg):
    v = nubrel.VecI2()
    v.extend([(2, 1, 5), (0, 0, 1), (2, 1, 1)])
    v.extend(make_arg(v))
    assert v.get_size(False) == 4
    assert list(v) == [(0, 0, 2), (2, 1, 12)]


def test_extend_with_a_partly_used_own_iterator():
    v = nubrel.VecI1()
    v.extend([(1, 1), (2, 1), (3, 1)])
    it = iter(v)
    next(it)
    v.extend(it)
    assert list(v) == [(1, 1), (2, 2), (3, 2)]
    assert list(it) == []  # the snapshot used it up


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_native_c_add(name, n, letter):
    nat = Native(name)
    v = cls_of(name)()
    ids = tuple(range(7, 7 + n))
    nat.c_add(v, *ids, 5)
    nat.c_add(v, *ids, 2)
    assert raw(v) == [ids + (5,), ids + (2,)]
    assert list(v) == [ids + (7,)]


@pytest.mark.skipif(os.environ.get("PALLUM_SANITIZE") is not None, reason="address-space limit breaks ASan")
def test_failed_growth_is_reported_not_raised():
    code = textwrap.dedent("""
        import ctypes, resource, sys
        sys.path.insert(0, %r)
        import pallum.nubrel as nubrel
        from helpers import cap_address_space
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.object, type(u.exc_value).__name__))
        v = nubrel.VecD3()
        for i in range(1 << 16):
            v.add_count(i, 0, 0)
        old = cap_address_space(64 << 20)
        results, row = set(), 1 << 16
        while not seen:  # ascending keys, so that __init__ below finds them in order
            results.add(v.add_count(row, 2, 3, 4.0))
            row += 1
        before = v.get_size(False)
        results.add(v.append((row, 2, 3, 4.0)))
        v.extend([(row, 2, 3, 4.0), (row + 1, 2, 3, 4.0)])
        v.__init__()  # flag set, storage still full: the failed append keeps the flag
        v.add_count(row, 2, 3)
        flag = ctypes.c_int.from_address(id(v) + 6 * ctypes.sizeof(ctypes.c_void_p)).value
        resource.setrlimit(resource.RLIMIT_AS, old)
        print(results, seen[0], len(seen), v.get_size(False) == before, flag)
    """) % TESTS_DIR
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["{None}", "('pallum.nubrel.VecD3.c_add',", "'MemoryError')", "5", "True", "1"]


# --- bulk intake of numpy arrays --------------------------------------------
# An exact ndarray of numbers handed to extend is read from its buffer; the
# generic walk sees the same array through iter(array).  Both must leave the
# same records (byte for byte), the same error at the same row and the same
# compact flag.

RECORD_SIZE = {1: {"I": 8, "F": 8, "D": 16, "V": 4}, 2: {"I": 12, "F": 12, "D": 16, "V": 8},
               3: {"I": 16, "F": 16, "D": 24, "V": 12}}
NUMBER_DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64"]


def record_bytes(v, n, letter):
    f = vec_fields(v)
    return ctypes.string_at(f.data, f.size * RECORD_SIZE[n][letter]) if f.size else b""


def outcome(name, arg, flag=None):
    """(records as bytes, error as (type, text, traceback name), compact flag)
    after extend(arg) on a new vector (whose flag is first set to `flag`)."""
    n, letter = int(name[-1]), name[-2]
    v = cls_of(name)()
    if flag is not None:
        vec_fields(v).compact = flag
    try:
        v.extend(arg)
        err = None
    except Exception as e:  # noqa: BLE001 - compared, not handled
        err = (type(e), str(e), last_tb_name(e))
    return record_bytes(v, n, letter), err, vec_fields(v).compact


class Walk:
    """The array as any other iterable: extend iterates it."""

    def __init__(self, arr):
        self.arr = arr

    def __iter__(self):
        return iter(self.arr)


def same_both_ways(name, arr, flag=None):
    bulk = outcome(name, arr, flag)
    generic = outcome(name, Walk(arr), flag)
    # The generic walk's innermost frame may be Walk.__iter__.
    assert bulk[0] == generic[0] and bulk[2] == generic[2]
    assert (bulk[1] is None) == (generic[1] is None)
    if bulk[1] is not None:
        assert bulk[1][:2] == generic[1][:2] and bulk[1][2] == f"pallum.nubrel.{name}.extend"
    return bulk


def records_array(n_ids, rows, dtype, rng):
    ids = rng.integers(0, 100, size=(rows, n_ids))
    counts = rng.integers(-50, 50, size=(rows, 1))
    if np.dtype(dtype).kind == "u":
        counts = np.abs(counts)
    return np.hstack([ids, counts]).astype(dtype)


@pytest.mark.parametrize("name, n, letter", MEMBERS, ids=MEMBER_IDS)
@pytest.mark.parametrize("dtype", NUMBER_DTYPES)
def test_array_intake_matches_the_generic_walk(name, n, letter, dtype):
    rng = np.random.default_rng(len(name) * 31 + NUMBER_DTYPES.index(dtype))
    arr = records_array(n, 200, dtype, rng)
    if np.dtype(dtype).kind == "f":
        arr[::7, :n] += 0.75  # ids truncated toward zero
        arr[::5, n] *= 1.37  # counts truncated (I) or rounded (F, D)
    records, err, flag = same_both_ways(name, arr)
    assert err is None and flag == 0 and len(records) == 200 * RECORD_SIZE[n][letter]


@pytest.mark.parametrize("layout", ["fortran", "transposed_stack", "reversed", "every_other", "unaligned",
                                    "count_column_repeated"])
def test_array_intake_reads_any_layout(layout):
    rng = np.random.default_rng(7)
    base = records_array(2, 300, "int64", rng)
    if layout == "fortran":
        arr = np.asfortranarray(base)
    elif layout == "transposed_stack":
        arr = np.stack([base[:, 0], base[:, 1], base[:, 2]]).T
    elif layout == "reversed":
        arr = base[::-1]
    elif layout == "every_other":
        arr = base[::2]
    elif layout == "unaligned":
        raw_bytes = np.zeros(base.nbytes + 1, dtype=np.uint8)
        arr = np.frombuffer(raw_bytes.data, dtype=np.int64, count=base.size, offset=1).reshape(base.shape)
        arr[...] = base
        assert not arr.flags.aligned
    else:
        arr = np.lib.stride_tricks.as_strided(base, shape=base.shape, strides=(base.strides[0], 0))
    assert type(arr) is np.ndarray
    records, err, _ = same_both_ways("VecI2", arr)
    assert err is None
    v = nubrel.VecI2()
    v.extend(arr)
    assert raw(v) == [tuple(r) for r in arr.tolist()]


@pytest.mark.parametrize("name, dtype, row, bad", [
    ("VecI2", "int64", 3, (-1, 0, 1)),                       # negative id
    ("VecI2", "int8", 0, (2, -5, 1)),
    ("VecD3", "uint64", 5, (0, 1, 2**32, 1)),               # id too large
    ("VecI2", "uint64", 2, (2**63 + 5, 0, 1)),
    ("VecF2", "float64", 4, (-1.0, 0, 1)),                   # -1.0 truncates to -1
    ("VecF2", "float64", 4, (4294967296.0, 0, 1)),
    ("VecD1", "float64", 1, (float("nan"), 1)),
    ("VecD1", "float32", 1, (float("inf"), 1)),
    ("VecI1", "float64", 6, (1, float("-inf"))),
    ("VecI2", "int64", 2, (0, 0, 2**31)),                    # count beyond int
    ("VecI2", "int64", 2, (0, 0, -2**31 - 1)),
    ("VecI3", "uint64", 1, (0, 0, 0, 2**63)),                # beyond the interpreter's long
    ("VecI2", "float64", 3, (0, 0, 2147483648.0)),
    ("VecI2", "float32", 3, (0, 0, float("nan"))),
])
def test_array_intake_raises_at_the_same_row(name, dtype, row, bad):
    n = int(name[-1])
    arr = records_array(n, 9, dtype, np.random.default_rng(row))
    arr[row] = np.array(bad, dtype=dtype)
    records, err, flag = same_both_ways(name, arr)
    assert err is not None and err[2] == f"pallum.nubrel.{name}.extend"
    assert len(records) == row * RECORD_SIZE[n][name[-2]]
    assert flag == (0 if row else 1)


# The set vectors take rows of ids only; VecV1 takes a one-dimensional
# array, as its generic walk converts each element to one id.
def set_records_array(n_ids, rows, dtype, rng):
    ids = rng.integers(0, 100, size=(rows, n_ids)).astype(dtype)
    return ids[:, 0] if n_ids == 1 else ids


@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("dtype", NUMBER_DTYPES)
def test_set_vector_array_intake_matches_the_generic_walk(n, dtype):
    arr = set_records_array(n, 200, dtype, np.random.default_rng(n * 11 + NUMBER_DTYPES.index(dtype)))
    if np.dtype(dtype).kind == "f":
        arr[::7] += 0.75  # ids truncated toward zero
    records, err, flag = same_both_ways("VecV%d" % n, arr)
    assert err is None and flag == 0 and len(records) == 200 * 4 * n


@pytest.mark.parametrize("n, dtype, row, bad", [
    (1, "int64", 3, -1),
    (1, "float64", 2, float("nan")),
    (1, "uint64", 4, 2**32),
    (2, "int16", 0, (5, -2)),
    (2, "float32", 5, (1.0, float("inf"))),
    (3, "uint64", 1, (0, 2**63, 1)),
])
def test_set_vector_array_intake_raises_at_the_same_row(n, dtype, row, bad):
    arr = set_records_array(n, 9, dtype, np.random.default_rng(row))
    arr[row] = np.array(bad, dtype=dtype)
    records, err, flag = same_both_ways("VecV%d" % n, arr)
    assert err is not None and len(records) == row * 4 * n
    assert flag == (0 if row else 1)


@pytest.mark.parametrize("name, arr", [
    ("VecV1", np.array([[1], [2]])),           # rows are converted as elements: the walk's error
    ("VecV2", np.array([[1, 2, 3]])),          # a row of three is not two ids
    ("VecV2", np.array([1, 2])),
])
def test_set_vector_arrays_left_to_the_generic_walk(name, arr):
    same_both_ways(name, arr)


@pytest.mark.parametrize("name, dtype, values, stored", [
    ("VecF2", "int64", (1, 2, 2**60 + 2**36 + 1), 2.0**60),  # rounded to a double first, as a Python float is
    ("VecF1", "float64", (3, 0.1), float(np.float32(0.1))),
    ("VecF1", "float64", (3, 1e39), float("inf")),
    ("VecI1", "float64", (3.99, -2.9), -2),
    ("VecI1", "float32", (-0.5, 7.5), 7),                     # -0.5 truncates to id 0
    ("VecD1", "uint64", (1, 2**64 - 1), float(2**64)),
])
def test_array_intake_converts_as_python_numbers(name, dtype, values, stored):
    arr = np.array([values], dtype=dtype)
    same_both_ways(name, arr)
    v = cls_of(name)()
    v.extend(arr)
    assert raw(v)[0][-1] == stored


@pytest.mark.parametrize("name, arr", [
    ("VecI2", np.array([[1, 2, 3]], dtype=">i4")),                      # byte-swapped
    ("VecI2", np.array([[True, False, True]])),
    ("VecD2", np.array([[1, 2, 3]], dtype=np.float16)),
    ("VecD2", np.array([[1, 2, 3j]])),
    ("VecI2", np.array([[1, 2, 3], [4, 2**70, 1]], dtype=object)),
    ("VecI2", np.array([(1, 2, 3)], dtype=[("a", "i4"), ("b", "i4"), ("c", "i4")])),
    ("VecI2", np.zeros((4, 2), dtype=np.int32)),                          # need more than 2 values
    ("VecI2", np.zeros((4, 4), dtype=np.int32)),                          # too many values
    ("VecI1", np.arange(5)),                                              # rows that are numbers
    ("VecI2", np.zeros((2, 3, 3), dtype=np.int32)),
    ("VecI2", np.array(5)),
])
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_arrays_the_bulk_intake_leaves_to_the_generic_walk(name, arr):
    same_both_ways(name, arr)


@pytest.mark.parametrize("arr", [np.zeros((0, 3), dtype=np.int32), np.zeros((0, 7)), np.zeros(0)])
def test_empty_arrays_keep_the_flag(arr):
    records, err, flag = same_both_ways("VecI2", arr, flag=1)
    assert (records, err, flag) == (b"", None, 1)


def test_array_subclasses_are_iterated():
    class Rows(np.ndarray):
        def __iter__(self):
            yield (7, 7, 7)

    arr = np.zeros((3, 3), dtype=np.int32).view(Rows)
    v = nubrel.VecI2()
    v.extend(arr)
    assert raw(v) == [(7, 7, 7)]


def test_large_array_with_a_bad_row_keeps_the_rows_before_it():
    rows = 400_000  # past the size that is written around the cache
    arr = records_array(2, rows, "int64", np.random.default_rng(3))
    arr[rows - 10, 1] = -3
    records, err, flag = same_both_ways("VecI2", arr)
    assert err[:2] == (OverflowError, "can't convert negative value to coordinate_t")
    assert len(records) == (rows - 10) * 12 and flag == 0
    v = nubrel.VecI2()
    v.extend(arr[: rows - 10])
    assert record_bytes(v, 2, "I") == records


# The intake maps in the storage of all the rows to come at once; when a
# refused row ends it, the pages mapped for the rows after it are given
# back, so the call leaves resident only the records it keeps (measured in
# a fresh process, over arrays whose records take 16 to 48 MiB).
BIG_ROWS = 2_000_000


@pytest.mark.parametrize("name, dtype, refused, err", [
    ("VecI2", "int32", None, None),
    ("VecI2", "int32", (5, 0, -1), ("OverflowError", "can't convert negative value to coordinate_t")),
    ("VecI2", "int64", (BIG_ROWS // 2, 2, 2**31), ("OverflowError", "value too large to convert to int")),
    ("VecF1", "uint64", (BIG_ROWS // 2, 0, 2**32), ("OverflowError", "value too large to convert to coordinate_t")),
    ("VecD3", "float64", (5, 1, float("nan")), ("ValueError", "cannot convert float NaN to integer")),
])
def test_failed_array_intake_keeps_resident_only_the_kept_records(name, dtype, refused, err):
    n, letter = int(name[-1]), name[-2]
    check_failed_extend_resident(name, (BIG_ROWS, n + 1), dtype, RECORD_SIZE[n][letter], refused, err)


# The give-back covers the rows after the refused one and ends where the
# vector's storage ends.  Reaching one record further releases, whenever
# the storage ends within a record of a page boundary, the page that holds
# the heap's own word just past it: the size of the next block, which
# malloc then finds zero and aborts on.  Thousands of vectors of every
# length from 2000 to 8999 records, all kept, put the storage's end at
# every place in a page.  In a fresh process, which such an abort ends;
# with glibc's allocator the next block's size word is also read after
# each call.
_GIVE_BACK_ENDS_AT_THE_STORAGE = textwrap.dedent("""
    import ctypes, platform, sys
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import pallum.nubrel as nubrel
    from counts_helpers import vec_fields
    usable = None
    if platform.libc_ver()[0] == "glibc" and len(sys.argv) < 3:
        usable = ctypes.CDLL(None).malloc_usable_size
        usable.restype, usable.argtypes = ctypes.c_size_t, [ctypes.c_void_p]
    arr = np.ones((12000, 3), np.int32)
    arr[1, 1] = -1
    kept, zeroed = [], []
    for n in range(2000, 9000):
        v = nubrel.VecI2()
        try:
            v.extend(arr[:n])
        except OverflowError:
            pass
        f = vec_fields(v)
        assert (f.size, f.capacity) == (1, n), (n, f.size, f.capacity)
        if usable is not None:
            # the size of the block after this one, as malloc keeps it
            if ctypes.c_size_t.from_address(f.data + usable(f.data)).value < 32:
                zeroed.append(n)
        kept.append(v)
    del kept
    print(zeroed)
""")


def test_failed_array_intake_gives_back_nothing_past_the_storage():
    flags = ["sanitizer"] if "PALLUM_SANITIZE" in os.environ else []  # its heap keeps no such word
    proc = subprocess.run([sys.executable, "-c", _GIVE_BACK_ENDS_AT_THE_STORAGE, TESTS_DIR, *flags],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["[]"]


# An extend that grows nothing gives nothing back: after clear() the
# storage of a million records stays, and ten new ones leave it resident.
_EXTEND_AFTER_CLEAR = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[3])
    import numpy as np
    import pallum.nubrel as nubrel
    from counts_helpers import vec_fields
    from helpers import proc_status
    v = getattr(nubrel, sys.argv[1])()
    v.extend(np.ones((1_000_000, 3), sys.argv[2]))
    v.clear()
    small = np.ones((10, 3), sys.argv[2])
    before = proc_status("VmRSS")
    v.extend(small)
    print(v.get_size(False), vec_fields(v).capacity, proc_status("VmRSS") - before)
""")


@pytest.mark.parametrize("name, dtype", [("VecI2", "int32"), ("VecD2", "float64")])
def test_array_intake_into_room_already_there_keeps_it_resident(name, dtype):
    proc = subprocess.run([sys.executable, "-c", _EXTEND_AFTER_CLEAR, name, dtype, TESTS_DIR],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    size, capacity, rise = map(int, proc.stdout.split())
    assert (size, capacity) == (10, 1_000_000)
    assert rise > -(1 << 20), rise  # the room of a million records is 11.4 or 15.3 MiB


# A row refused halfway: the pages given back hold the rows after it, not
# the records kept before it, which must read as the rows they came from.
@pytest.mark.parametrize("name, shape, dtype, column", [
    ("VecI2", (BIG_ROWS, 3), "int32", 1),
    ("VecV2", (BIG_ROWS, 2), "int32", 0),
    ("VecV1", (BIG_ROWS,), "int64", None),
])
def test_array_intake_refused_halfway_keeps_the_records_before_it(name, shape, dtype, column):
    arr = np.random.default_rng(11).integers(0, 2**31, size=shape, dtype=dtype)
    kept = BIG_ROWS // 2
    arr[kept if column is None else (kept, column)] = -1
    v = cls_of(name)()
    raises_exact(OverflowError, "can't convert negative value to coordinate_t", v.extend, arr)
    assert v.get_size(False) == kept
    got = np.ctypeslib.as_array((ctypes.c_int32 * arr[:kept].size).from_address(vec_fields(v).data))
    got = got.reshape((kept,) + shape[1:])  # the records in place: ids and int counts, 4 bytes each
    wrong = np.flatnonzero((got != arr[:kept]).reshape(kept, -1).any(axis=1))
    assert wrong.size == 0, f"{wrong.size} records differ from their rows, the first at {wrong[0]}: {got[wrong[0]]}"


def test_array_intake_reserves_once():
    v = nubrel.VecD2()
    v.extend(np.ones((1000, 3)))
    assert vec_fields(v).capacity == 1000  # a large array: exactly what it needs
    for _ in range(10):
        v.extend(np.ones((10, 3)))  # small ones: room grows geometrically
    assert vec_fields(v).capacity == 2000 and v.get_size(False) == 1100
    v.add_count(1, 1)
    v.extend(np.ones((5000, 3)))
    assert vec_fields(v).capacity == 6101


# Integer arrays into records of ids and int counts (VecI*, VecV*) are
# converted four rows at a time from the first record on a 16-byte boundary,
# after up to three rows one by one: a refused value must stop the intake at
# its own row wherever it falls (in the rows before the first block, at
# each place in a block, in the rows after the last), whatever the vector
# held before.
INT_DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]


def refused_cells(n_ids, word_count, dtype):
    """(column, value) pairs the conversion refuses for this dtype."""
    info = np.iinfo(dtype)
    cells = []
    if info.min < 0:
        cells.append((n_ids - 1, -1))  # a negative id
    if info.max >= 2**32:
        cells.append((0, 2**32))  # an id past 32 bits
    if word_count:
        if info.max >= 2**31:
            cells.append((n_ids, 2**31))
        if info.min < -2**31:
            cells.append((n_ids, -2**31 - 1))
    return cells


def accepted_extremes(n_ids, word_count, dtype, arr):
    """The largest ids and the extreme counts the dtype can hold and the
    conversion takes, written into a few rows."""
    info = np.iinfo(dtype)
    arr[1::5, 0] = min(info.max, 2**32 - 1)
    if word_count:
        arr[2::5, n_ids] = min(info.max, 2**31 - 1)
        arr[3::5, n_ids] = max(info.min, -2**31)


def outcome_after(name, held, arg):
    """outcome() on a vector that holds `held` records before extend(arg)."""
    n, letter = int(name[-1]), name[-2]
    v = cls_of(name)()
    v.extend(held)
    try:
        v.extend(arg)
        err = None
    except Exception as e:  # noqa: BLE001 - compared, not handled
        err = (type(e), str(e))
    return record_bytes(v, n, letter), err, vec_fields(v).compact


@pytest.mark.parametrize("name", ["VecI1", "VecI2", "VecI3", "VecV1", "VecV2", "VecV3"])
@pytest.mark.parametrize("dtype", INT_DTYPES)
@pytest.mark.parametrize("held", [0, 1, 2, 3])
@pytest.mark.parametrize("layout", ["rows", "columns"])
def test_word_records_stop_at_the_refused_row_wherever_it_falls(name, dtype, held, layout):
    n, letter = int(name[-1]), name[-2]
    word_count = letter == "I"
    width = n + word_count
    rows = 14
    base = np.random.default_rng(held * 97 + INT_DTYPES.index(dtype)).integers(0, 100, size=(rows, width))
    base = base.astype(dtype)
    accepted_extremes(n, word_count, dtype, base)
    held_records = [tuple([5] * width)] * held if width > 1 else [5] * held
    cases = [(None, None)] + [(row, cell) for cell in refused_cells(n, word_count, dtype) for row in range(rows)]
    for row, cell in cases:
        arr = base.copy()
        if row is not None:
            arr[row, cell[0]] = cell[1]
        if layout == "columns":  # each column contiguous, as a stack of columns transposed
            arr = np.ascontiguousarray(arr.T).T
        if name == "VecV1":
            arr = arr[:, 0]
        bulk = outcome_after(name, held_records, arr)
        generic = outcome_after(name, held_records, Walk(arr))
        assert bulk == generic, (row, cell)
        kept = rows if row is None else row
        assert len(bulk[0]) == (held + kept) * RECORD_SIZE[n][letter]
        assert (bulk[1] is None) == (row is None)


@pytest.mark.parametrize("dtype", ["int32", "int64", "uint32"])
@pytest.mark.parametrize("held", [0, 1, 3])
def test_large_word_arrays_into_new_and_reused_storage(dtype, held):
    # Past the size written around the cache: storage grown by the intake is
    # written with plain stores, storage the vector already had around the
    # cache; both leave the records that numpy's own conversion gives.
    rows = 400_003
    rng = np.random.default_rng(held)
    arr = np.stack([rng.integers(0, 2**31 - 1, rows), rng.integers(0, 2**31 - 1, rows),
                    rng.integers(0, 2**31 - 1, rows)]).T.astype(dtype)
    first = np.array([[9, 8, 7]] * held, dtype="<i4").tobytes()
    expected = first + np.ascontiguousarray(arr, dtype="<i4").tobytes()
    v = nubrel.VecI2()
    for _ in range(held):
        v.add_count(9, 8, 7)
    v.extend(arr)
    assert record_bytes(v, 2, "I") == expected
    capacity = vec_fields(v).capacity
    v.clear()
    for _ in range(held):
        v.add_count(9, 8, 7)
    v.extend(arr)
    assert vec_fields(v).capacity == capacity and record_bytes(v, 2, "I") == expected
