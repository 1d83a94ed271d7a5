"""The self-check run_test and the builtins that start-up keeps for it."""
import builtins
import inspect
import os
import subprocess
import sys
import traceback

import pytest

import pallum.nubrel as nubrel
from helpers import check_raises

STEPS_1_TO_10 = """\
0 0 23
0 1 24
0 13 1312
1 0 16
2 rows.
0: [0,2]| 0:23 1:24 13:1312
1: [3,3]| 0:16
mat[0,1]==24
0 1 12
0 2 23
0 12 2412
1 0 16
1 13 1312
2 1 12
3 rows.
0: [0,2]| 1:12 2:23 12:2412
1: [3,4]| 0:16 13:1312
2: [5,5]| 1:12
3 rows.
0: [0,4]| 0:23 1:36 2:23 12:2412 13:1312
1: [5,6]| 0:32 13:1312
2: [7,7]| 1:12
"""
SUM = STEPS_1_TO_10[STEPS_1_TO_10.rindex("3 rows."):]  # the listing of mat3

LISTING = STEPS_1_TO_10 + SUM + """\
14 rows.
0: [0,1]| 0:23 1:32
1: [2,3]| 0:36 2:12
2: [4,4]| 0:23
""" + "".join("%d: [5,4]|\n" % r for r in range(3, 12)) + """\
12: [5,5]| 0:2412
13: [6,7]| 0:1312 1:1312
""" + SUM + """\
0 0 23
0 1 36
0 2 23
0 12 2412
0 13 1312
1 0 32
1 13 1312
2 1 12
SparseVectorI([(0,23),(1,36),(2,23),(12,2412),(13,1312)])
SparseVectorI([(0,32),(13,1312)])
SparseVectorI([(1,12)])
"""


def test_listing_in_order_through_a_pipe(tmp_path):
    # Both streams go to one pipe: the lines keep the order of the steps.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", "import pallum.nubrel as n; print(n.run_test())"],
                          capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == LISTING + "None\n"
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def private_tmp(monkeypatch, tmp_path):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


def test_private_temporary_file(capfd, monkeypatch, private_tmp):
    seen = []
    reader = nubrel.mmapCSR

    def spy(f):
        st = os.stat(f.name)
        seen.append((os.path.dirname(f.name), st.st_mode & 0o777, f.mode))
        return reader(f)

    monkeypatch.setattr(nubrel, "mmapCSR", spy)
    capfd.readouterr()
    assert nubrel.run_test() is None
    assert capfd.readouterr().out == LISTING
    assert seen == [(str(private_tmp), 0o600, "r")]
    assert list(private_tmp.iterdir()) == []
    # Each call makes a new name.
    names = []
    monkeypatch.setattr(nubrel, "mmapCSR", lambda f: (names.append(f.name), reader(f))[1])
    nubrel.run_test()
    nubrel.run_test()
    assert len(set(names)) == 2


def test_missing_reader_stops_after_the_sum(capfd, monkeypatch, private_tmp):
    monkeypatch.delattr(nubrel, "mmapCSR")
    capfd.readouterr()
    e = check_raises(NameError, "name 'mmapCSR' is not defined", nubrel.run_test)
    assert traceback.extract_tb(e.__traceback__)[-1].name == "pallum.nubrel.run_test"
    assert capfd.readouterr().out == STEPS_1_TO_10
    assert list(private_tmp.iterdir()) == []


def test_failing_reader_removes_the_file(capfd, monkeypatch, private_tmp):
    def broken(f):
        raise OSError("no map today")

    monkeypatch.setattr(nubrel, "mmapCSR", broken)
    check_raises(OSError, "no map today", nubrel.run_test)
    assert list(private_tmp.iterdir()) == []


def test_unusable_temporary_directory(monkeypatch, tmp_path):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    e = check_raises(FileNotFoundError, None, nubrel.run_test)
    assert traceback.extract_tb(e.__traceback__)[-1].name == "pallum.nubrel.run_test"


def test_kept_builtins_are_used(capfd, monkeypatch, private_tmp):
    def refuse(*args, **kwargs):
        raise AssertionError("a builtin looked up after start-up")

    monkeypatch.setattr(builtins, "open", refuse)
    monkeypatch.setattr(builtins, "print", refuse)
    capfd.readouterr()
    nubrel.run_test()
    assert capfd.readouterr().out == LISTING


def test_arguments():
    e = check_raises(TypeError, None, nubrel.run_test, 1)  # the interpreter's own refusal
    assert str(e).endswith("run_test() takes no arguments (1 given)")
    assert nubrel.run_test.__doc__ is None and nubrel.run_test.__module__ == "pallum.nubrel"
    assert list(inspect.signature(nubrel.run_test).parameters) == []
