"""Helpers shared by the CSR matrix tests."""
import traceback

import pytest

import pallum.nubrel as nubrel

MEMBERS = {"I": "int32", "F": "float32", "D": "float64"}


def matrix_class(code):
    return getattr(nubrel, "CSRMatrix" + code)


def raises_exact(exc_type, text, func, *args, entry=None, **kwargs):
    """Calls func and checks the exception's exact type and text, and the
    name of the innermost traceback entry when entry is given."""
    with pytest.raises(exc_type) as info:
        func(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == text
    if entry is not None:
        assert traceback.extract_tb(info.value.__traceback__)[-1].name == entry
    return info.value
