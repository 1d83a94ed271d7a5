"""Start-up of pallum.learn: module attributes, the binding to the
pallum.nubrel types, the size checks, the package-first imports, the kept
builtins and the failure path."""
import builtins
import ctypes
import pickle
import shutil
import subprocess
import sys

import numpy
import pytest

import pallum.alphabet
import pallum.learn as learn
import pallum.nubrel as nubrel
from helpers import TABLE_KEY, check_raises, last_tb_name, run_python

LEARNERS = ["AdaGrad", "SgdMomentum", "AvgPer", "AvgMira", "FileModel"]
GC_LEARNERS = {"AdaGrad", "AvgPer", "AvgMira", "FileModel"}


def test_module_attributes():
    assert learn.__name__ == "pallum.learn"
    assert learn.__doc__ is None
    assert learn.__test__ == {}
    assert learn.__builtins__ is builtins
    assert learn.sys is sys and learn.numpy is numpy
    assert learn.PythonAlphabet is pallum.alphabet.PythonAlphabet
    assert sys.modules["pallum.learn"] is learn
    types = [name for name, value in vars(learn).items() if isinstance(value, type)]
    assert types == [name for name in LEARNERS if hasattr(learn, name)] + ["PythonAlphabet"]
    assert "FileModel" in types
    for name in types[:-1]:
        cls = getattr(learn, name)
        assert cls.__module__ == "pallum.learn" and cls.__qualname__ == name
        assert repr(cls) == f"<class 'pallum.learn.{name}'>"
        assert cls.__flags__ & (1 << 10), name                                # subclassable
        assert bool(cls.__flags__ & (1 << 14)) == (name in GC_LEARNERS), name  # garbage-collected
        assert TABLE_KEY in cls.__dict__


def test_make_classifier_is_a_module_function():
    import inspect
    make = learn.make_classifier
    assert make.__module__ == "pallum.learn" and make.__name__ == "make_classifier"
    assert make.__self__ is learn and make.__doc__ is None
    assert str(inspect.signature(make)) == "(tp, weights, fc=None)"
    assert pickle.loads(pickle.dumps(make)) is make


def test_exports_init_function_and_record_layer_only():
    lib = ctypes.CDLL(learn.__file__)
    for name in ["PyInit_learn", "as_typecode", "escape_amis", "unescape_amis", "_Z9print_csrIiEvPK9CSRMatrixIT_E"]:
        assert hasattr(lib, name), name
    assert not hasattr(lib, "inverse_erf")
    nm = shutil.which("nm")
    if nm:
        out = subprocess.run([nm, "-D", "--defined-only", learn.__file__], capture_output=True, text=True).stdout
        names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        assert names == sorted(["PyInit_learn", "as_typecode", "escape_amis", "unescape_amis",
                                "_Z9print_csrIiEvPK9CSRMatrixIT_E"])


def test_record_layer_functions_work():
    lib = ctypes.CDLL(learn.__file__)
    lib.as_typecode.restype = ctypes.c_int32
    assert lib.as_typecode(b"FLT", 8) == int.from_bytes(b"FLT8", "little")
    lib.escape_amis.restype = ctypes.c_char_p
    lib.unescape_amis.restype = ctypes.c_char_p
    assert lib.escape_amis(b"a b") == b"axJb"
    assert lib.unescape_amis(b"axJb") == b"a b"


# --- failure paths, each in a fresh interpreter -------------------------------

REPORT = """
try:
    import pallum.learn
except BaseException as e:
    import traceback
    print(type(e).__name__ + ": " + str(e))
    print("init pallum.learn" in [f.name for f in traceback.extract_tb(e.__traceback__)])
    print("pallum.learn" in sys.modules)
else:
    print("imported")
"""


def start_up(setup, after=""):
    """Runs setup, then the import of pallum.learn; returns the printed
    lines: the exception, whether "init pallum.learn" is in its traceback,
    whether a module was left in sys.modules; then what `after` prints."""
    rc, out, err = run_python("import sys, numpy\n" + setup + REPORT + after)
    assert rc == 0, err
    return out.splitlines()


def sizes(name):
    return getattr(nubrel, name).__basicsize__


@pytest.mark.parametrize("setup, message", [
    ("class Small: pass\nnumpy.ndarray = Small",
     "ValueError: numpy.ndarray has the wrong size, try recompiling. Expected {ndarray}, got {small}"),
    ("numpy.ufunc = 5", "TypeError: numpy.ufunc is not a type object"),
    ("del numpy.dtype", "AttributeError: module 'numpy' has no attribute 'dtype'"),
    ("import pallum.nubrel as n\nclass X(n.VecV2 if hasattr(n, 'VecV2') else n.VecD2): __slots__ = ('a',)\n"
     "setattr(n, X.__base__.__name__, X)",
     "ValueError: pallum.nubrel.{last} has the wrong size, try recompiling. Expected {last_size}, got {bigger}"),
    ("import pallum.nubrel as n\nclass X(n.CSRMatrixD): __slots__ = ()\nn.CSRMatrixD = X",
     "KeyError: '__pallum_methods__'"),
    ("import pallum.nubrel as n\nclass X(n.SparseVectorD): __slots__ = (); __pallum_methods__ = 5\n"
     "n.SparseVectorD = X",
     "ValueError: PyCapsule_GetPointer called with invalid PyCapsule object"),
    ("import pallum.nubrel as n\nn.VecF3 = 5", "TypeError: pallum.nubrel.VecF3 is not a type object"),
    ("import pallum.nubrel as n\ndel n.SparseVectorI",
     "AttributeError: module 'pallum.nubrel' has no attribute 'SparseVectorI'"),
    ("import builtins\nprint = builtins.print\ndel builtins.print", "NameError: name 'print' is not defined"),
    ("sys.modules['pallum.alphabet'] = None\nsys.modules['alphabet'] = None",
     "ModuleNotFoundError: import of alphabet halted; None in sys.modules"),
    ("import types\nsys.modules['pallum.alphabet'] = types.ModuleType('pallum.alphabet')",
     "ImportError: cannot import name PythonAlphabet"),
])
def test_start_up_failures(setup, message):
    import pallum.nubrel as n
    last = "VecV2" if hasattr(n, "VecV2") else "VecD2"
    class Small:
        pass
    expected = message.format(ndarray=numpy.ndarray.__basicsize__, small=Small.__basicsize__,
                              last=last, last_size=sizes(last),
                              bigger=sizes(last) + 8)
    lines = start_up(setup)
    assert lines[0] == expected
    assert lines[1:] == ["True", "False"]


def test_failed_start_up_can_be_retried():
    lines = start_up("import pallum.nubrel as n\nreal = n.VecD1\nn.VecD1 = 5", """
n.VecD1 = real
import pallum.learn
print(pallum.learn.make_classifier.__module__, pallum.learn.FileModel.__name__)
""")
    assert lines == ["TypeError: pallum.nubrel.VecD1 is not a type object", "True", "False",
                     "pallum.learn FileModel"]


def test_types_outside_the_binding_do_not_matter():
    assert start_up("import pallum.nubrel as n\nn.CSRMatrixD_item_iter = 5\nn.IVecD2_iter = None") == ["imported"]


def test_larger_interpreter_type_only_warns_with_built_size_first():
    lines = start_up("""
import warnings
class Big(numpy.ndarray):
    __slots__ = ("a", "b")
numpy.ndarray = Big
caught = warnings.catch_warnings(record=True)
w = caught.__enter__()
warnings.simplefilter("always")
""", "print([str(x.message) for x in w if x.category is RuntimeWarning])")
    assert lines[0] == "imported"
    built = numpy.ndarray.__basicsize__
    # pallum.learn's warning first; pallum.nubrel, imported after the check,
    # gives its own.
    assert eval(lines[1])[0] == ("numpy.ndarray size changed, may indicate binary incompatibility. "
                                 f"Expected {built}, got {built + 16}")


def test_size_warning_as_error_fails_import():
    lines = start_up("""
import warnings
class Big(numpy.ndarray):
    __slots__ = ("a", "b")
numpy.ndarray = Big
warnings.simplefilter("error")
""")
    assert lines[0].startswith("RuntimeWarning: numpy.ndarray size changed")
    assert lines[1:] == ["True", "False"]


def test_version_mismatch_only_warns():
    rc, out, err = run_python("""
        import sys, warnings
        import pallum.nubrel
        built = "%d.%d" % sys.version_info[:2]
        sys.version = "2.7.18 (default) [GCC]"
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            import pallum.learn
        print([str(x.message) for x in w if x.category is RuntimeWarning] ==
              [f"compiletime version {built} of module 'pallum.learn' does not match runtime version 2.7"])
    """)
    assert rc == 0, err
    assert out.strip() == "True"


def test_version_warning_as_error_fails_import_without_entry():
    lines = start_up("import pallum.nubrel, warnings\nsys.version = '2.7.18'\n"
                     "warnings.simplefilter('error', RuntimeWarning)")
    assert lines[0].startswith("RuntimeWarning: compiletime version")
    assert lines[1:] == ["False", "False"]


def test_alphabet_from_package_before_top_level(tmp_path):
    (tmp_path / "alphabet.py").write_text("class PythonAlphabet: top_level = True\n")
    lines = start_up(f"sys.path.insert(0, {str(tmp_path)!r})", """
import pallum.alphabet, alphabet
print(pallum.learn.PythonAlphabet is pallum.alphabet.PythonAlphabet, alphabet.PythonAlphabet.top_level)
""")
    assert lines == ["imported", "True True"]


def test_alphabet_at_top_level_when_package_has_none(tmp_path):
    (tmp_path / "alphabet.py").write_text("class PythonAlphabet: top_level = True\n")
    lines = start_up(f"sys.path.insert(0, {str(tmp_path)!r})\nsys.modules['pallum.alphabet'] = None",
                     "print(pallum.learn.PythonAlphabet.top_level)")
    assert lines == ["imported", "True"]


def test_package_module_preferred_for_sys_and_numpy():
    lines = start_up("import types\nfake = types.ModuleType('pallum.sys')\nsys.modules['pallum.sys'] = fake",
                     "print(pallum.learn.sys is fake, pallum.learn.numpy is numpy)")
    assert lines == ["imported", "True True"]


# --- make_classifier with the classes of this module --------------------------

@pytest.mark.parametrize("tp", ["sgd", "", None, 3, b"adagrad", "AdaGrad"])
def test_make_classifier_other_tags_give_none(tp):
    assert learn.make_classifier(tp, numpy.zeros(3)) is None
    assert learn.make_classifier(tp=tp, weights=None, fc=1) is None


def test_make_classifier_arguments():
    check_raises(TypeError, "make_classifier() takes at least 2 positional arguments (1 given)",
                 learn.make_classifier, "x")
    check_raises(TypeError, "make_classifier() got an unexpected keyword argument 'w'",
                 learn.make_classifier, "x", w=1)

