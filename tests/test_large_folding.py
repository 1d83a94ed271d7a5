"""Large count vector folding and sizes: ensure_compact, get_compact and
get_size, with their failures."""
import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import raises_exact
from helpers import check_refcounts, last_tb_name, tb_names
from large_helpers import (FLUSH, MEMBER_IDS, MEMBERS, capacity, cls_of, cycle_counts, expected_items, feed, key,
                           raw_sizes)

try:
    import _testcapi
except ImportError:  # an interpreter without its test module
    _testcapi = None


def part_of(name, *records):
    p = cls_of(name)()
    for r in records:
        p.add_count(*r)
    return p


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_new_vector_sizes(name, part, n, letter):
    lv = cls_of(name)()
    loose = lv.loose
    assert lv.get_size(False) == 0
    assert lv.loose is loose
    assert lv.get_size() == 0
    assert lv.compact == [] and lv.loose is not loose
    assert type(lv.loose) is cls_of(part) and lv.loose.get_size(False) == 0


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_get_compact_of_an_empty_vector_is_new_every_time(name, part, n, letter):
    lv = cls_of(name)()
    a, b = lv.get_compact(), lv.get_compact()
    assert type(a) is cls_of(part) and a is not b
    a.add_count(*key(1, n))
    assert lv.get_size() == 0 and lv.compact == []


def test_duplicate_keys_count_raw_then_distinct():
    lv = nubrel.LargeVecI2()
    lv.add_count(4, 5)
    lv.add_count(4, 5)
    assert lv.get_size(False) == 2
    assert lv.get_size() == 1
    assert lv.get_size(False) == 1 and len(lv.compact) == 1
    assert list(lv.compact[0]) == [(4, 5, 2)]


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_ensure_compact_leaves_one_part(name, part, n, letter):
    lv = cls_of(name)()
    feed(lv, n, range(10), FLUSH)
    feed(lv, n, range(100, 105), FLUSH)
    feed(lv, n, range(5, 12), 30)
    assert raw_sizes(lv) == [10, 5] and lv.get_size(False) == 45
    assert lv.ensure_compact() is None
    assert len(lv.compact) == 1 and type(lv.compact[0]) is cls_of(part)
    assert lv.get_size() == lv.compact[0].get_size() == 17
    assert lv.loose.get_size(False) == 0 and capacity(lv.loose) == 0  # no room reserved here
    expected = cycle_counts(n, range(10), FLUSH, letter)
    for extra in (cycle_counts(n, range(100, 105), FLUSH, letter), cycle_counts(n, range(5, 12), 30, letter)):
        for k, c in extra.items():
            expected[k] = expected.get(k, 0) + c
    assert list(lv.compact[0]) == expected_items(expected, letter)
    part_before = lv.compact[0]
    lv.ensure_compact()
    assert lv.compact[0] is part_before  # nothing left to merge


def test_parts_fold_from_the_newest_end():
    # 1 + (1e8 + -1e8) is 1 in float32; (1 + 1e8) + -1e8 is 0
    a, b, c = 1.0, 1e8, -1e8
    lv = nubrel.LargeVecF1()
    lv.compact = [part_of("VecF1", (7, a)), part_of("VecF1", (7, b)), part_of("VecF1", (7, c))]
    lv.ensure_compact()
    expected = np.float32(a) + (np.float32(b) + np.float32(c))
    assert expected != (np.float32(a) + np.float32(b)) + np.float32(c)
    assert list(lv) == [(7, float(expected))]
    # the loose part comes last
    lv.compact = [part_of("VecF1", (7, a)), part_of("VecF1", (7, b))]
    lv.add_count(7, c)
    assert list(lv) == [(7, float(expected))]


def test_summation_order_in_doubles_with_flushed_parts():
    lv = nubrel.LargeVecD1()
    values = [0.1, 1e16, -1e16, 0.3, 2.5e-3]
    lv.compact = [part_of("VecD1", (0, v)) for v in values[:-1]]
    lv.add_count(0, values[-1])
    total = values[-1]
    for v in reversed(values[:-1]):
        total = v + total
    assert list(lv) == [(0, total)]


def test_get_compact_hands_out_the_live_part():
    lv = nubrel.LargeVecI2()
    feed(lv, 2, range(3), 9)
    part = lv.get_compact()
    assert part is lv.compact[0]
    part.add_count(50, 50)
    assert lv.get_size() == 4
    feed(lv, 2, [9], 2)
    lv.ensure_compact()
    assert lv.compact[0] is not part and part.get_size() == 4 and lv.get_size() == 5


@pytest.mark.parametrize("args, kwargs, raw", [
    ((0,), {}, True), ((None,), {}, True), ((), {"compactify": False}, True), (([],), {}, True),
    ((1,), {}, False), (([0],), {}, False), ((), {}, False), ((), {"compactify": "yes"}, False),
])
def test_get_size_judges_its_argument_by_truth(args, kwargs, raw):
    lv = nubrel.LargeVecD2()
    feed(lv, 2, [1], 3)
    loose = lv.loose
    assert lv.get_size(*args, **kwargs) == (3 if raw else 1)
    assert (lv.loose is loose) == raw


def test_get_size_truth_error_comes_first():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    lv = nubrel.LargeVecI1()
    lv.add_count(1)
    loose = lv.loose
    e = raises_exact(ZeroDivisionError, "no truth", lv.get_size, Bad())
    assert tb_names(e)[-2:] == ["pallum.nubrel.LargeVecI1.get_size", "__bool__"]
    assert lv.loose is loose and lv.compact == []


@pytest.mark.parametrize("method, args, kwargs, text", [
    ("get_size", (1, 2), {}, "get_size() takes at most 1 positional argument (2 given)"),
    ("get_size", (), {"other": 1}, "get_size() got an unexpected keyword argument 'other'"),
    ("ensure_compact", (1,), {}, "LargeVecI2.ensure_compact() takes no arguments (1 given)"),
    ("get_compact", (), {"x": 1}, "LargeVecI2.get_compact() takes no keyword arguments"),
])
def test_argument_errors(method, args, kwargs, text):
    lv = nubrel.LargeVecI2()
    lv.add_count(1, 1)
    loose = lv.loose
    raises_exact(TypeError, text, getattr(lv, method), *args, **kwargs)
    assert lv.loose is loose and lv.compact == []


def test_compact_set_to_none():
    lv = nubrel.LargeVecI2()
    feed(lv, 2, [1], 3)
    loose = lv.loose
    lv.compact = None
    raises_exact(TypeError, "'NoneType' object is not iterable", lv.get_size, False,
                 tb_name="pallum.nubrel.LargeVecI2.get_size")
    assert lv.loose is loose and loose.get_size(False) == 3
    raises_exact(AttributeError, "'NoneType' object has no attribute 'append'", lv.ensure_compact,
                 tb_name="pallum.nubrel.LargeVecI2.ensure_compact")
    assert lv.loose is loose and loose.get_size(False) == 1  # compacted, still in place
    empty = nubrel.LargeVecI2()
    empty.compact = None
    old = empty.loose
    raises_exact(TypeError, "object of type 'NoneType' has no len()", empty.ensure_compact)
    assert empty.loose is not old  # already replaced


@pytest.mark.parametrize("call", [
    lambda lv: lv.ensure_compact(), lambda lv: lv.get_compact(), lambda lv: lv.get_size(),
    lambda lv: lv.get_size(False),
])
def test_loose_set_to_none(call):
    lv = nubrel.LargeVecI2()
    lv.compact.append(part_of("VecI2", (1, 1, 1)))
    compact = list(lv.compact)
    lv.loose = None
    raises_exact(AttributeError, "'NoneType' object has no attribute 'get_size'", call, lv)
    assert lv.compact == compact and lv.loose is None


def test_compact_as_a_tuple():
    lv = nubrel.LargeVecI2()
    two = (part_of("VecI2", (1, 1, 1)), part_of("VecI2", (2, 2, 2)))
    lv.compact = two
    raises_exact(TypeError, "'tuple' object does not support slice assignment", lv.ensure_compact,
                 tb_name="pallum.nubrel.LargeVecI2.ensure_compact")
    assert lv.compact is two
    assert lv.get_size(False) == 2  # a tuple is walked too
    one = (two[0],)
    lv.compact = one
    lv.ensure_compact()
    assert lv.get_compact() is two[0] and lv.compact is one


def test_compact_with_a_foreign_part():
    lv = nubrel.LargeVecI2()
    lv.compact = [part_of("VecI2", (1, 1, 1)), part_of("VecF2", (2, 2, 2.0)), part_of("VecI2", (3, 3, 3))]
    e = raises_exact(TypeError, "Argument 'other' has incorrect type (expected pallum.nubrel.VecF2, got "
                     "pallum.nubrel.VecI2)", lv.ensure_compact)
    assert tb_names(e)[-2:] == ["pallum.nubrel.LargeVecI2.ensure_compact", "pallum.nubrel.VecF2.__add__"]
    assert len(lv.compact) == 3  # the failed step keeps its two parts


class RawSizes(nubrel.VecI2):
    def get_size(self, compactify=True):
        return self.raw if not compactify else super().get_size()


def raw_part(raw):
    p = RawSizes()
    p.raw = raw
    return p


@pytest.mark.parametrize("parts, loose, result", [
    ([5, 7], 3, 15),
    ([2**31 - 1], 0, 2**31 - 1),
    ([2**31 - 1], 1, OverflowError),
    ([2**31 - 2, 2], 0, OverflowError),
    ([-(2**31)], -1, OverflowError),
    ([2**70], 0, OverflowError),
    ([2.9, 3.9], 1.5, 7),  # the sum truncates, then the total with the loose part
])
def test_raw_size_is_a_signed_32_bit_total(parts, loose, result):
    lv = nubrel.LargeVecI2()
    lv.compact = [raw_part(r) for r in parts]
    lv.loose = raw_part(loose)
    if result is OverflowError:
        text = None if max(parts) > 2**64 else "value too large to convert to int"
        raises_exact(OverflowError, text, lv.get_size, False, tb_name="pallum.nubrel.LargeVecI2.get_size")
    else:
        assert lv.get_size(False) == result and type(lv.get_size(False)) is int


def test_raw_size_walks_any_iterable_and_sums_with_the_builtin():
    lv = nubrel.LargeVecI1()
    parts = [part_of("VecI1", (1, 1), (1, 1)), part_of("VecI1", (2, 1))]
    lv.compact = iter(parts)
    assert lv.get_size(False) == 3
    lv.compact = [nubrel.VecI1(), object()]
    raises_exact(AttributeError, "'object' object has no attribute 'get_size'", lv.get_size, False)


def test_subclass_ensure_compact_is_used_by_name():
    calls = []

    class Sub(nubrel.LargeVecI2):
        def ensure_compact(self):
            calls.append("ensure_compact")

    lv = Sub()
    lv.add_count(1, 1)
    assert lv.get_size() == 0 and calls == ["ensure_compact"]
    assert type(lv.get_compact()) is nubrel.VecI2 and lv.compact == []
    assert calls == ["ensure_compact"] * 2
    nubrel.LargeVecI2.ensure_compact(lv)
    assert lv.get_size() == 1


@pytest.mark.skipif(_testcapi is None, reason="needs the interpreter's _testcapi")
def test_failed_fold_leaves_each_part_in_one_place():
    lv = nubrel.LargeVecI2()
    feed(lv, 2, range(7), FLUSH)
    feed(lv, 2, range(3), 30)
    old_compact, loose = list(lv.compact), lv.loose
    fold, err = lv.ensure_compact, None
    _testcapi.set_nomemory(0, 1)  # the first allocation fails: the new part
    try:
        fold()
    except MemoryError as e:
        err = e
    finally:
        _testcapi.remove_mem_hooks()
    assert last_tb_name(err) == "pallum.nubrel.LargeVecI2.ensure_compact"
    assert lv.compact == old_compact and lv.loose is loose and loose.get_size(False) == 3
    lv.ensure_compact()
    assert len(lv.compact) == 1 and sum(c for *_, c in lv) == FLUSH + 30


def test_reference_counts_of_the_error_paths():
    lv = nubrel.LargeVecI2()
    lv.add_count(1, 1)
    lv.compact = (nubrel.VecI2(), nubrel.VecI2())
    check_refcounts(lv.ensure_compact, watch=[lv.compact, *lv.compact])
    lv.compact = [raw_part(2**31)]
    check_refcounts(lv.get_size, False, watch=[lv.compact])
    lv.compact = []
    check_refcounts(lv.get_size, 0)
