"""Large count vector intake: add_count, the flush at 100000 raw records, the
merge rule and what failures leave behind."""
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pallum.nubrel as nubrel
from counts_helpers import raises_exact
from helpers import TESTS_DIR, last_tb_name, native_heap_bytes
from large_helpers import (FLUSH, MEMBER_IDS, MEMBERS, capacity, cls_of, cycle_counts, expected_items, feed, key,
                           raw_sizes)

try:
    import _testcapi
except ImportError:  # an interpreter without its test module
    _testcapi = None


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_flush_at_the_threshold(name, part, n, letter):
    lv = cls_of(name)()
    first = lv.loose
    feed(lv, n, range(10), FLUSH - 1)
    assert lv.compact == [] and lv.loose is first and first.get_size(False) == FLUSH - 1
    assert lv.add_count(*key(9, n)) is None
    assert len(lv.compact) == 1 and lv.compact[0] is first
    assert first.get_size(False) == 10  # compacted in place: one record per key
    assert list(first) == expected_items(cycle_counts(n, range(10), FLUSH, letter), letter)
    assert type(lv.loose) is cls_of(part) and lv.loose is not first
    assert lv.loose.get_size(False) == 0 and capacity(lv.loose) == FLUSH


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_threshold_counts_raw_records(name, part, n, letter):
    lv = cls_of(name)()
    feed(lv, n, [5], FLUSH)
    assert [list(p) for p in lv.compact] == [expected_items({key(5, n): FLUSH}, letter)]


@pytest.mark.parametrize("name", ["LargeVecI2", "LargeVecF1", "LargeVecD3", "LargeVecV1", "LargeVecV2"])
@pytest.mark.parametrize("second, sizes", [(6, [16]), (5, [10, 5])])
def test_merge_rule(name, second, sizes):
    n, letter = int(name[-1]), name[-2]
    lv = cls_of(name)()
    feed(lv, n, range(10), FLUSH)
    older = lv.compact[0]
    feed(lv, n, range(100, 100 + second), FLUSH)
    assert raw_sizes(lv) == sizes  # 0.6 * 10 is exactly 6.0
    assert (lv.compact[0] is older) == (len(sizes) == 2)
    assert older.get_size(False) == 10  # merged parts are dropped, not changed
    expected = cycle_counts(n, range(10), FLUSH, letter)
    expected.update(cycle_counts(n, range(100, 100 + second), FLUSH, letter))
    assert list(lv) == expected_items(expected, letter)


def test_merges_cascade_from_the_newest_end():
    lv = nubrel.LargeVecI2()
    feed(lv, 2, range(10), FLUSH)
    feed(lv, 2, range(100, 105), FLUSH)
    assert raw_sizes(lv) == [10, 5]
    feed(lv, 2, range(200, 204), FLUSH)  # 4 >= 3.0, then 9 >= 6.0
    assert raw_sizes(lv) == [19]


def test_merge_sums_counts():
    lv = nubrel.LargeVecI2()
    add = lv.add_count
    for _ in range(3):
        add(0, 0)
    feed(lv, 2, range(1, 10), FLUSH - 3)
    for _ in range(2):
        add(0, 0)
    feed(lv, 2, range(1, 10), FLUSH - 2)
    assert raw_sizes(lv) == [10]
    assert lv.compact[0].get_count(0, 0) == 5


def test_parts_shrink_along_the_list():
    rng = random.Random(5)
    lv = nubrel.LargeVecI2()
    add = lv.add_count
    total = {}
    for chunk in range(12):
        width = rng.choice([3, 40, 400, 5000, 60000])
        for _ in range(FLUSH):
            k = rng.randrange(width)
            add(k, chunk)
            total[(k, chunk)] = total.get((k, chunk), 0) + 1
        sizes = [p.get_size() for p in lv.compact]
        assert all(newer < 0.6 * older for older, newer in zip(sizes, sizes[1:])), sizes
    assert list(lv) == [k + (c,) for k, c in sorted(total.items())]


@pytest.mark.parametrize("name, args, kwargs, exc, text", [
    ("LargeVecI2", (1, 2, 2**31), {}, OverflowError, "value too large to convert to int"),
    ("LargeVecI2", (1, 2, 2**70), {}, OverflowError, None),
    ("LargeVecI2", (1, 2, "x"), {}, TypeError, "an integer is required"),
    ("LargeVecI2", (-1, 2), {}, OverflowError, "can't convert negative value to coordinate_t"),
    ("LargeVecI2", (1, 2**32), {}, OverflowError, "value too large to convert to coordinate_t"),
    ("LargeVecI2", (1, 2**64), {}, OverflowError, None),
    ("LargeVecD1", ("a",), {}, TypeError, "an integer is required"),
    ("LargeVecD1", (1, "a"), {}, TypeError, "must be real number, not str"),
    ("LargeVecF3", (1, 2, 3, None), {}, TypeError, "must be real number, not NoneType"),
    ("LargeVecF3", (1, 2, 3, 1e300), {}, None, None),  # float conversion saturates, as the part's does
    ("LargeVecV1", (2**32,), {}, OverflowError, "value too large to convert to coordinate_t"),
    ("LargeVecV1", (), {"k0": 1}, TypeError, "LargeVecV1.add_count() takes no keyword arguments"),
    ("LargeVecV1", (1, 2), {}, TypeError, "add_count() takes exactly 1 positional argument (2 given)"),
    ("LargeVecV2", (1,), {}, TypeError, "add_count() takes exactly 2 positional arguments (1 given)"),
    ("LargeVecV2", (1, 2, 1), {}, TypeError, "add_count() takes exactly 2 positional arguments (3 given)"),
    ("LargeVecV3", (1, 2, -3), {}, OverflowError, "can't convert negative value to coordinate_t"),
    ("LargeVecV3", (1, 2, 3.9), {}, None, None),
])
def test_conversion_errors_add_nothing(name, args, kwargs, exc, text):
    lv = cls_of(name)()
    part = cls_of(name.replace("Large", ""))()
    if exc is None:
        lv.add_count(*args, **kwargs)
        part.add_count(*args, **kwargs)
        assert list(lv) == list(part)
        return
    # the interpreter refuses keywords of a positional-only method itself, without an entry
    entry = None if text and text.startswith(name) else f"pallum.nubrel.{name}.add_count"
    e = raises_exact(exc, text, lv.add_count, *args, **kwargs, tb_name=entry)
    assert lv.get_size(False) == 0
    # the same conversion as the part's own add_count
    e2 = raises_exact(exc, None, part.add_count, *args, **kwargs)
    assert str(e) == str(e2).replace("Vec", "LargeVec")


@pytest.mark.parametrize("name", MEMBER_IDS)
@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((1,) * 5, {}), ((1,), {"k0": 1}), ((), {"k9": 1}),
])
def test_argument_errors_match_the_parts(name, args, kwargs):
    lv = cls_of(name)()
    e = raises_exact(TypeError, None, lv.add_count, *args, **kwargs)
    e2 = raises_exact(TypeError, None, cls_of(name.replace("Large", "")).add_count, lv.loose, *args, **kwargs)
    assert str(e) == str(e2).replace("Vec", "LargeVec") and "add_count()" in str(e)
    assert lv.get_size(False) == 0


@pytest.mark.parametrize("name, item, stored", [
    ("LargeVecI2", 2.7, 2), ("LargeVecI2", -2.7, -2), ("LargeVecI2", True, 1),
    ("LargeVecF2", 0.1, float(np.float32(0.1))), ("LargeVecF2", 3, 3.0),
    ("LargeVecD2", 0.1, 0.1), ("LargeVecD2", 2**60, float(2**60)),
])
def test_item_conversion(name, item, stored):
    lv = cls_of(name)()
    lv.add_count(k1=4, k0=3, item=item)
    lv.add_count(3, 5)
    assert list(lv) == [(3, 4, stored), (3, 5, 1)]
    assert type(list(lv)[1][2]) is type(stored)


def test_compact_without_append_fails_at_the_flush():
    lv = nubrel.LargeVecI2()
    lv.compact = ()
    loose = lv.loose
    feed(lv, 2, range(10), FLUSH - 1)
    raises_exact(AttributeError, "'tuple' object has no attribute 'append'", lv.add_count, 0, 1,
                 tb_name="pallum.nubrel.LargeVecI2.add_count")
    assert lv.compact == () and lv.loose is loose
    assert loose.get_size(False) == 10  # compacted, every record kept
    feed(lv, 2, range(10), 5)  # far below the threshold again
    assert lv.compact == () and loose.get_size(False) == 15
    lv.compact = []
    assert lv.get_size() == 10
    assert sum(c for *_, c in lv) == FLUSH + 5


def test_subclassed_parts_are_asked_by_name():
    calls = []

    class Part(nubrel.VecI2):
        report = None

        def get_size(self, compactify=True):
            calls.append(("get_size", self.tag, compactify))
            size = super().get_size(compactify)
            return self.report if self.report is not None and not compactify else size

        def __add__(self, other):
            calls.append(("add", self.tag, other.tag))
            return super().__add__(other)

    older, newer = Part(), Part()
    older.tag, newer.tag = "older", "newer"
    feed(older, 2, range(10), 10)
    lv = nubrel.LargeVecI2()
    lv.compact = [older]
    lv.loose = newer
    lv.add_count(50, 51)
    lv.add_count(50, 51, 2)
    assert calls == [("get_size", "newer", False)] * 2 and raw_sizes(lv) == [10]
    newer.report = FLUSH
    feed(newer, 2, range(20, 30), 10)
    calls.clear()
    lv.add_count(60, 61)
    assert calls == [("get_size", "newer", False), ("get_size", "newer", True), ("get_size", "older", True),
                     ("add", "older", "newer")]
    assert len(lv.compact) == 1 and type(lv.compact[0]) is nubrel.VecI2
    assert type(lv.loose) is nubrel.VecI2 and capacity(lv.loose) == FLUSH
    assert lv.compact[0].get_count(50, 51) == 3 and lv.get_size() == 22


def test_threshold_result_is_compared_by_the_interpreter():
    class Part(nubrel.VecD1):
        def get_size(self, compactify=True):
            return self.answer

    lv = nubrel.LargeVecD1()
    lv.loose = Part()
    for answer, flushed in [(99999.5, False), (2**80, True), (FLUSH * 1.0, True)]:
        lv.compact = []
        part = lv.loose = Part()
        part.answer = answer
        lv.add_count(1)
        assert (lv.compact == [part]) == flushed
    bad = Part()
    bad.answer = "many"
    lv.loose = bad
    raises_exact(TypeError, "'>=' not supported between instances of 'str' and 'int'", lv.add_count, 1,
                 tb_name="pallum.nubrel.LargeVecD1.add_count")
    assert bad.get_size(False) == "many" and list(nubrel.VecD1.__iter__(bad)) == [(1, 1.0)]  # kept its record


@pytest.mark.skipif(_testcapi is None, reason="needs the interpreter's _testcapi")
@pytest.mark.parametrize("name", ["LargeVecI2", "LargeVecD3"])
def test_failed_flush_leaves_each_part_in_one_place(name):
    n = int(name[-1])
    lv = cls_of(name)()
    feed(lv, n, range(7), 3 * FLUSH)
    feed(lv, n, range(7), FLUSH - 1)
    old_compact = list(lv.compact)
    loose = lv.loose
    add, args, err = lv.add_count, key(3, n), None
    _testcapi.set_nomemory(0, 1)  # the first allocation fails: the new part
    try:
        add(*args)
    except MemoryError as e:
        err = e
    finally:
        _testcapi.remove_mem_hooks()
    assert last_tb_name(err) == f"pallum.nubrel.{name}.add_count"
    assert lv.compact == old_compact and lv.loose is loose and all(p is not loose for p in lv.compact)
    assert loose.get_size(False) == 7
    feed(lv, n, range(7), FLUSH)
    assert lv.loose is not loose and lv.loose.get_size(False) == 7
    assert sum(r[-1] for r in lv) == 5 * FLUSH


LIMITED = """
import resource, sys
sys.path.insert(0, %r)
import pallum.nubrel as nubrel
from helpers import cap_address_space

def limited(action, headroom):
    # runs action() with the address space capped just above what is in use
    old = cap_address_space(headroom)
    try:
        return action()
    finally:
        resource.setrlimit(resource.RLIMIT_AS, old)
""" % TESTS_DIR


def run_limited(code):
    if os.environ.get("PALLUM_SANITIZE") is not None:
        pytest.skip("address-space limit breaks ASan")
    proc = subprocess.run([sys.executable, "-c", LIMITED + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


def test_record_dropped_when_the_loose_part_cannot_grow():
    # a loose part stored from outside, full to its capacity (2^16 records):
    # the next append must grow it and can't
    out = run_limited("""
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.object, type(u.exc_value).__name__))
        lv = nubrel.LargeVecD3()
        part = nubrel.VecD3()
        for i in range(1 << 16):
            part.add_count(i, 0, 0)
        lv.loose = part
        result = limited(lambda: lv.add_count(1, 2, 3, 4.0), 1 << 19)
        print(result, seen, part.get_size(False) == 1 << 16, lv.compact == [])
        lv.add_count(1, 2, 3, 4.0)
        print(part.get_size(False) - (1 << 16))
    """)
    assert out == ["None", "[('pallum.nubrel.VecD3.c_add',", "'MemoryError')]", "True", "True", "1"]


def test_hook_that_replaces_loose_during_a_failed_append():
    out = run_limited("""
        lv = nubrel.LargeVecI1()
        part = nubrel.VecI1()
        for i in range(1 << 16):
            part.add_count(i)
        lv.loose = part
        del part  # the vector holds the only reference
        seen = []
        def hook(u):
            seen.append(u.object)
            lv.loose = nubrel.VecI1()
        sys.unraisablehook = hook
        limited(lambda: lv.add_count(1), 1 << 18)
        lv.add_count(2)
        print(seen, lv.get_size(False))
    """)
    assert out == ["['pallum.nubrel.VecI1.c_add']", "1"]


def test_flushes_and_merges_release_what_they_drop():
    lv = nubrel.LargeVecI2()
    chunks = [[key(i, 2) for i in numbers] for numbers in (range(50), range(100, 140), range(200, 210))]

    def run():
        lv.__init__()
        add = lv.add_count
        for keys in chunks:  # merged, then kept apart
            for j in range(FLUSH):
                add(*keys[j % len(keys)])
        assert raw_sizes(lv) == [90, 10]

    run()
    before = native_heap_bytes()
    for _ in range(3):
        run()
    if before is not None:
        assert native_heap_bytes() - before < 100_000  # a lost part would hold 1.2 MB


def test_part_asked_for_its_raw_size_stays_while_it_answers():
    """Looking up a subclassed part's get_size may run Python code (a key of
    the part's own dict that the lookup compares with "get_size") that
    stores another part in `loose`, dropping the one asked: that one stays
    alive until it has answered, then goes with the record it took."""
    lv = nubrel.LargeVecI1()

    class Part(nubrel.VecI1):
        pass

    class SizeKey:
        def __hash__(self):
            return hash("get_size")

        def __eq__(self, other):
            if type(lv.loose) is Part:
                lv.loose = nubrel.VecI1()
            return False

    part = Part()
    vars(part)[SizeKey()] = None
    lv.loose = part
    del part
    lv.add_count(1)
    assert type(lv.loose) is nubrel.VecI1 and lv.get_size(False) == 0
    lv.add_count(2)
    assert list(lv) == [(2, 1)]


def test_loose_part_stays_while_compact_looks_up_append():
    """Moving the loose part into a `compact` that is not an exact list
    looks up its append, which may run Python code (a key of its own dict
    that the lookup compares with "append") that stores another part in
    `loose`: the part being moved stays alive and arrives with its
    records."""
    lv = nubrel.LargeVecI1()

    class Compact(list):
        pass

    class AppendKey:
        def __hash__(self):
            return hash("append")

        def __eq__(self, other):
            lv.loose = nubrel.VecI1()
            return False

    compact = Compact()
    vars(compact)[AppendKey()] = None
    lv.compact = compact
    for i in [5, 7, 5]:
        lv.add_count(i)
    lv.ensure_compact()
    assert lv.compact is compact and len(compact) == 1 and list(compact[0]) == [(5, 2), (7, 1)]
    assert list(lv) == [(5, 2), (7, 1)] and lv.loose.get_size(False) == 0
