"""Large count vector object: the family, creation, __init__, the attributes
`compact` and `loose`, garbage collection, and what the classes leave out."""
import gc
import inspect
import pickle
import weakref

import pytest

import pallum.nubrel as nubrel
from helpers import check_refcounts, run_python
from counts_helpers import raises_exact
from large_helpers import FLUSH, MEMBER_IDS, MEMBERS, capacity, cls_of, feed


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_family_member(name, part, n, letter):
    cls = cls_of(name)
    assert cls.__name__ == name and cls.__module__ == "pallum.nubrel"
    assert cls.__doc__ is None
    assert ("__pallum_methods__" in cls.__dict__) == (n == 2 and letter != "V")
    methods = [m for m, f in vars(cls).items() if type(f).__name__ == "method_descriptor"]
    to_csr = ["to_csr"] if n == 2 and letter != "V" else []
    assert methods == ["ensure_compact", "add_count", "get_compact", "get_size", *to_csr, "get_type_counts", "remap"]
    assert all(getattr(cls, m).__doc__ is None for m in methods)
    assert {m for m, f in vars(cls).items() if type(f).__name__ == "getset_descriptor"} == {"compact", "loose"}
    assert str(inspect.signature(cls)) == "()"
    sigs = {m: str(inspect.signature(getattr(cls, m))) for m in methods}
    ids = ", ".join(f"k{i}" for i in range(n))
    add_count = {"V": "(self, k0, /)" if n == 1 else f"(self, /, {ids})"}.get(letter, f"(self, /, {ids}, item=1)")
    assert sigs == {"ensure_compact": "(self, /)", "add_count": add_count,
                    "get_compact": "(self, /)", "get_size": "(self, /, compactify=True)",
                    **({"to_csr": "(self, /)"} if to_csr else {}),
                    "get_type_counts": "(self, /, k=0)", "remap": "(self, /, k, filt)"}


@pytest.mark.parametrize("name, part, n, letter", MEMBERS, ids=MEMBER_IDS)
def test_new_vector_is_ready_with_a_reserved_part(name, part, n, letter):
    lv = cls_of(name)()
    assert lv.compact == [] and type(lv.compact) is list
    assert type(lv.loose) is cls_of(part)
    assert lv.loose.get_size(False) == 0 and capacity(lv.loose) == FLUSH
    assert gc.is_tracked(lv)
    assert gc.get_referents(lv)[:2] == [lv.compact, lv.loose]


@pytest.mark.parametrize("name", MEMBER_IDS)
def test_allocation_without_init_holds_none(name):
    cls = cls_of(name)
    lv = cls.__new__(cls, 1, x=2)  # allocation ignores its arguments
    assert lv.compact is None and lv.loose is None
    raises_exact(AttributeError, "'NoneType' object has no attribute 'c_add'", lv.add_count, *range(int(name[-1])),
                 tb_name=f"pallum.nubrel.{name}.add_count")
    assert lv.compact is None and lv.loose is None


@pytest.mark.parametrize("args, kwargs, text", [
    ((1,), {}, "__init__() takes exactly 0 positional arguments (1 given)"),
    ((), {"x": 1}, "__init__() got an unexpected keyword argument 'x'"),
])
def test_init_refuses_arguments(args, kwargs, text):
    raises_exact(TypeError, text, nubrel.LargeVecI2, *args, **kwargs, tb_name="pallum.nubrel.LargeVecI2.__init__")
    lv = nubrel.LargeVecD1()
    old = lv.loose
    raises_exact(TypeError, text, lv.__init__, *args, **kwargs, tb_name="pallum.nubrel.LargeVecD1.__init__")
    assert lv.loose is old


def test_second_init_discards_everything():
    lv = nubrel.LargeVecF2()
    feed(lv, 2, range(3), FLUSH + 5)
    compact, loose = lv.compact, lv.loose
    lv.__init__()
    assert lv.compact == [] and lv.compact is not compact and lv.loose is not loose
    assert lv.get_size(False) == 0 and capacity(lv.loose) == FLUSH
    assert len(compact) == 1 and loose.get_size(False) == 5  # the old objects keep their records


def test_compact_attribute_takes_anything_and_is_live():
    lv = nubrel.LargeVecI1()
    for value in (None, (1, 2), "text", 5):
        lv.compact = value
        assert lv.compact is value
    lst = []
    lv.compact = lst
    part = nubrel.VecI1()
    part.add_count(4, 3)
    lv.compact.append(part)
    assert lst == [part] and lv.get_size() == 1
    del lv.compact
    assert lv.compact is None


def test_loose_attribute_takes_parts_and_none_only():
    lv = nubrel.LargeVecI2()
    old = lv.loose
    raises_exact(TypeError, "Cannot convert pallum.nubrel.VecF2 to pallum.nubrel.VecI2", setattr, lv, "loose",
                 nubrel.VecF2(), tb_name="pallum.nubrel.LargeVecI2.loose.__set__")
    assert lv.loose is old
    raises_exact(TypeError, "Cannot convert int to pallum.nubrel.VecI2", setattr, lv, "loose", 3)

    class Part(nubrel.VecI2):
        pass

    sub = Part()
    lv.loose = sub
    assert lv.loose is sub and capacity(sub) == 0  # nothing reserved for a part stored from outside
    lv.add_count(1, 2, 5)
    assert list(sub) == [(1, 2, 5)]
    lv.loose = None
    assert lv.loose is None
    lv.loose = old
    del lv.loose
    assert lv.loose is None


def test_deleted_loose_refuses_records_and_changes_nothing():
    lv = nubrel.LargeVecI2()
    lv.add_count(1, 1)
    del lv.loose
    raises_exact(AttributeError, "'NoneType' object has no attribute 'c_add'", lv.add_count, 1, 2,
                 tb_name="pallum.nubrel.LargeVecI2.add_count")
    assert lv.compact == [] and lv.loose is None


def test_cycles_are_collected():
    class Sub(nubrel.LargeVecD3):
        pass

    lv = Sub()
    lv.add_count(1, 2, 3)
    lv.compact.append(lv)
    ref = weakref.ref(lv)
    loose = lv.loose
    del lv
    gc.collect()
    assert ref() is None
    assert loose.get_size(False) == 1  # a part outlives the vector while held elsewhere


def test_finaliser_of_a_subclass_runs_and_may_resurrect():
    kept = []

    class Sub(nubrel.LargeVecI1):
        def __del__(self):
            kept.append(self)

    lv = Sub()
    lv.add_count(3, 4)
    del lv
    assert len(kept) == 1 and kept[0].get_size() == 1


def test_long_chain_through_compact_is_released_without_exhausting_the_stack():
    # `compact` takes any object, so large vectors can hold one another to
    # any depth; releasing the head of such a chain must not recurse once
    # per link (a fresh interpreter, so that a crash fails only this test).
    rc, out, err = run_python("""
        import pallum.nubrel as nubrel
        head = None
        for cls in [nubrel.LargeVecI1, nubrel.LargeVecV2, nubrel.LargeVecD2] * 400000:
            lv = cls.__new__(cls)
            lv.compact = head
            head = lv
        del lv, head
        print("released")
    """)
    assert (rc, out) == (0, "released\n"), err[-2000:]


@pytest.mark.parametrize("name", ["LargeVecI2", "LargeVecF1", "LargeVecD3"])
def test_no_pickling_and_no_length(name):
    lv = cls_of(name)()
    with pytest.raises(TypeError):
        pickle.dumps(lv)
    raises_exact(TypeError, f"object of type 'pallum.nubrel.{name}' has no len()", len, lv)
    assert bool(lv) is True
    assert not hasattr(lv, "__dict__")


def test_reference_counts_balance():
    lv = nubrel.LargeVecI2()
    item = 7
    check_refcounts(lv.add_count, 1, 2, item, watch=[lv.compact])
    check_refcounts(lv.get_size, False)
    check_refcounts(lv.get_size)
    check_refcounts(lv.ensure_compact)
    check_refcounts(lv.get_compact)
    check_refcounts(lambda: list(lv))
    check_refcounts(lv.get_type_counts, 1)
    check_refcounts(setattr, lv, "loose", nubrel.VecF2())  # refused
    check_refcounts(setattr, lv, "compact", (1,), watch=[lv])
