"""CSR matrix object: construction, length, size, printing, item_iter."""
import subprocess
import sys

import pytest

import pallum.nubrel as nubrel
from matrix_helpers import MEMBERS, matrix_class, raises_exact


@pytest.fixture(params=sorted(MEMBERS))
def code(request):
    return request.param


def test_empty_matrix(code):
    m = matrix_class(code)()
    assert len(m) == 0
    assert m.get_size() == 0
    assert m.item_iter() == ()


@pytest.mark.parametrize("vecs", [[], ()])
def test_empty_vecs(code, vecs):
    m = matrix_class(code)(vecs)
    assert len(m) == 0 and m.get_size() == 0
    m2 = matrix_class(code)(vecs=vecs)
    assert len(m2) == 0


def test_constructor_argument_count(code):
    cls = matrix_class(code)
    raises_exact(TypeError, "__new__() takes at most 1 positional argument (2 given)", cls, 1, 2,
                 entry="pallum.nubrel.CSRMatrix%s.__new__" % code)
    raises_exact(TypeError, "__new__() got an unexpected keyword argument 'other'", cls, other=1)


def test_types_registered(code):
    cls = matrix_class(code)
    assert cls.__module__ == "pallum.nubrel"
    assert cls.__qualname__ == "CSRMatrix" + code
    assert "__pallum_methods__" in cls.__dict__
    it = getattr(nubrel, "CSRMatrix%s_item_iter" % code)
    assert "__pallum_methods__" not in it.__dict__


def test_print_csr_empty():
    code = "import pallum.nubrel as n; n.CSRMatrixD().print_csr()"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "0 rows.\n"
