"""The package around the two modules: its version and the type stubs that
ship beside the modules."""
import importlib.metadata
import os
import pathlib
import re
import runpy
import subprocess
import sys
import types
import typing

import numpy as np
import packaging.specifiers
import pytest

import pallum
import pallum.learn
import pallum.nubrel
from helpers import run_python

PACKAGE_DIR = pathlib.Path(pallum.__file__).resolve().parent
ALLOWLIST = pathlib.Path(__file__).resolve().parent / "stubtest_allowlist.txt"
TYPED_CALLS = pathlib.Path(__file__).resolve().parent / "typed_calls.py"


def test_version_comes_from_the_metadata_of_the_distribution():
    try:
        want = importlib.metadata.version("pallum")
    except importlib.metadata.PackageNotFoundError:
        want = "0+unknown"
    assert pallum.__version__ == want
    from pallum import __version__
    assert __version__ == want


def test_version_of_a_found_distribution(tmp_path):
    info = tmp_path / "pallum-9.8.7.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: pallum\nVersion: 9.8.7\n")
    rc, out, err = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import pallum
        print(pallum.__version__)
    """)
    assert rc == 0, err
    assert out.strip() == "9.8.7"


def test_version_without_a_distribution():
    rc, out, err = run_python("""
        import importlib.metadata

        def version(name):
            raise importlib.metadata.PackageNotFoundError(name)

        importlib.metadata.version = version
        import pallum
        print(pallum.__version__, pallum.__version__ is pallum.__dict__["__version__"])
    """)
    assert rc == 0, err
    assert out.split() == ["0+unknown", "True"]


def test_other_missing_attributes_still_raise():
    with pytest.raises(AttributeError, match="^module 'pallum' has no attribute 'nothing'$"):
        pallum.nothing
    from pallum import alphabet  # a submodule found through the import system
    assert alphabet.PythonAlphabet is pallum.learn.PythonAlphabet


def stubtest_env():
    """The environment of this run with its PYTHONPATH made absolute, so that
    a process started in another directory imports the same modules."""
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in paths if p))


def test_stubs_ship_beside_the_modules():
    for name in ["nubrel.pyi", "learn.pyi", "py.typed"]:
        assert (PACKAGE_DIR / name).is_file(), name
    for module in [pallum.nubrel, pallum.learn]:
        assert pathlib.Path(module.__file__).resolve().parent == PACKAGE_DIR


@pytest.mark.skipif(os.environ.get("PALLUM_SANITIZE") is not None,
                    reason="the stubs are checked against the ordinary build")
def test_stubs_match_the_modules(tmp_path):
    """mypy's stubtest compares every class, method, signature and attribute
    of the stubs with the modules that these tests import."""
    env = stubtest_env()
    # Started in tmp_path (where mypy leaves its cache), a process finds the
    # same package as this one.
    where = subprocess.run([sys.executable, "-c", "import pallum; print(pallum.__file__)"],
                           cwd=tmp_path, env=env, capture_output=True, text=True)
    assert where.returncode == 0, where.stderr
    assert pathlib.Path(where.stdout.strip()).resolve().parent == PACKAGE_DIR
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "pallum.nubrel", "pallum.learn",
                           "--allowlist", str(ALLOWLIST)],
                          cwd=tmp_path, env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def has_type(value, expected):
    """Whether value is of the type expected, as the stubs spell it: exact
    classes (an int where a float is declared does not pass), tuples and
    lists item by item, numpy arrays by their element type, unions."""
    origin, args = typing.get_origin(expected), typing.get_args(expected)
    if origin in (typing.Union, types.UnionType):
        return any(has_type(value, a) for a in args)
    if origin is tuple:
        return type(value) is tuple and len(value) == len(args) and all(map(has_type, value, args))
    if origin is list:
        return type(value) is list and all(has_type(v, args[0]) for v in value)
    if origin is np.ndarray:
        return isinstance(value, np.ndarray) and value.dtype == typing.get_args(args[1])[0]
    return type(value) is expected


def test_typed_calls_give_the_types_they_assert(monkeypatch):
    """The ordinary calls that the stubs must accept run, and each result
    has the type that the stubs give it."""
    typing_extensions = pytest.importorskip("typing_extensions")  # comes with mypy

    def checked_assert_type(value, expected):
        assert has_type(value, expected), f"{value!r} is not of the type {expected}"
        return value

    monkeypatch.setattr(typing_extensions, "assert_type", checked_assert_type)
    runpy.run_path(str(TYPED_CALLS))


def oldest_python():
    """The oldest Python that the package installs on (requires-python)."""
    text = (pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
    return re.search(r'^requires-python = ">=(3\.\d+)"$', text, re.M).group(1)


def numpy_installs_on(version):
    """Whether the installed numpy supports Python `version`: its stubs are
    written for the Pythons it supports."""
    requires = importlib.metadata.metadata("numpy")["Requires-Python"]
    return requires is None or packaging.specifiers.SpecifierSet(requires).contains(version)


@pytest.mark.skipif(os.environ.get("PALLUM_SANITIZE") is not None,
                    reason="the stubs are checked against the ordinary build")
@pytest.mark.parametrize("python_version", [None, oldest_python()], ids=["running", "oldest"])
def test_typed_calls_pass_a_strict_type_check(tmp_path, python_version):
    """mypy --strict accepts ordinary calls, numpy scalars and lists of two
    items included, and reads the results as the typed file asserts; on the
    running Python and as the oldest supported one, where parts of the
    stubs read differently (before 3.12, numpy's arrays declare no
    __buffer__)."""
    version = [] if python_version is None else ["--python-version", python_version]
    if python_version is not None and not numpy_installs_on(python_version):
        # A numpy that no longer installs there imports names its stubs need
        # (typing.Self) from where that Python lacks them, so its scalars
        # read as Any: the calls must still be accepted, but their results
        # are compared on the running Python only.
        version += ["--disable-error-code", "assert-type"]
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", *version,
                           str(TYPED_CALLS)],
                          cwd=tmp_path, env=stubtest_env(), capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
