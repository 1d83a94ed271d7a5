"""Record layer: builds the C++ unit tests in tests/core and runs them, and
checks the record layer's exported symbols in the built module."""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import pallum.nubrel

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def _compiler():
    return os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")


@pytest.mark.skipif(_compiler() is None, reason="no C++ compiler")
def test_record_layer_unit_tests(tmp_path):
    exe = tmp_path / "test_core"
    flags = ["-std=c++17", "-O1", "-g", "-Wall", "-Wextra"]
    if os.environ.get("PALLUM_SANITIZE"):
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]
    sources = [HERE / "core" / "test_core.cc", ROOT / "core" / "sparse_core.cc", ROOT / "core" / "inverse_erf.cc"]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([_compiler(), *flags, *map(str, sources), "-o", str(exe)], check=True, env=env)
    run = subprocess.run([str(exe)], capture_output=True, text=True, env=env)
    print(run.stdout, run.stderr)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " 0 failed" in run.stdout


@pytest.mark.skipif(shutil.which("nm") is None, reason="no nm")
def test_exported_symbols():
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", pallum.nubrel.__file__],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split(None, 2)[2] for line in out.splitlines() if len(line.split(None, 2)) == 3}
    # Exactly these: nothing of the C++ library's inline templates.
    assert names == {"PyInit_nubrel", "as_typecode", "escape_amis", "unescape_amis", "inverse_erf",
                     "void print_csr<int>(CSRMatrix<int> const*)"}


def test_exported_functions_through_ctypes():
    import ctypes
    lib = ctypes.CDLL(pallum.nubrel.__file__)
    lib.as_typecode.restype = ctypes.c_int32
    lib.as_typecode.argtypes = [ctypes.c_char_p, ctypes.c_int]
    assert lib.as_typecode(b"FLT", 8).to_bytes(4, "little", signed=True) == b"FLT8"
    lib.inverse_erf.restype = ctypes.c_double
    lib.inverse_erf.argtypes = [ctypes.c_double]
    assert lib.inverse_erf(0.0) == 0.0
    lib.escape_amis.restype = ctypes.c_char_p
    lib.escape_amis.argtypes = [ctypes.c_char_p]
    lib.unescape_amis.restype = ctypes.c_char_p
    lib.unescape_amis.argtypes = [ctypes.c_char_p]
    assert lib.escape_amis(b"max(1)") == b"maxAxC1xD"
    assert lib.unescape_amis(b"maxAxC1xD") == b"max(1)"


def _inverse_erf_formula(x):
    """The three rational approximations, in double precision and in the
    order their parentheses give."""
    import math
    a = abs(x)
    if a <= 0.75:
        t = x * x - 0.5625
        return (((-9.289057635 * t + 26.78522576) * t - 13.0959967422) * x
                / (((t - 17.149977991) * t + 30.960614529) * t - 12.0749426297))
    if a <= 0.9375:
        t = x * x - 0.87890625
        return ((((0.4230581357 * t - 1.9594556078) * t + 1.0688059574) * t - 0.12402565221) * x
                / (((t - 2.1757031196) * t + 0.8900743359) * t - 0.08827697997))
    t = 1 / math.sqrt(-math.log(1 - a))
    p = ((((-0.16444156791 * t + 0.680544246825) * t - 1.128081391617) * t + 0.690969348887) * t
         + (0.1550470003116 / t + 1.382719649631))
    q = (1.385228141995 + t) * t + 0.155024849822
    return math.copysign(abs(p / q), x)


@pytest.mark.parametrize("x", [0.0, 0.5, -0.5, 0.75, -0.75, 0.76, 0.9375, -0.9375, 0.95, -0.95, 0.999999])
def test_inverse_erf_follows_its_formula_on_each_range(x):
    import ctypes
    import math
    f = ctypes.CDLL(pallum.nubrel.__file__).inverse_erf
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double]
    assert f(x) == _inverse_erf_formula(x)
    assert math.erf(f(x)) == pytest.approx(x, abs=1e-6)
