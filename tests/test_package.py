"""The package around the two modules: its version."""
import importlib.metadata

import pytest

import pallum
import pallum.learn
from helpers import run_python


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
