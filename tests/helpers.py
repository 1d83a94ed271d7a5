"""Shared test helpers."""
import subprocess
import sys
import textwrap
import traceback

import pytest


def check_raises(exc_type, text, fn, *args, **kwargs):
    """Calls fn and checks that it raises exactly exc_type with exactly the
    message text (None: no check of the text); returns the exception."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    e = info.value
    assert type(e) is exc_type, f"{type(e).__name__}: {e}"
    if text is not None:
        assert str(e) == text
    return e


def run_python(code, *flags):
    """Runs code in a fresh interpreter (with the given interpreter flags);
    returns (returncode, stdout, stderr)."""
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    return proc.returncode, proc.stdout, proc.stderr


def tb_names(e):
    """Names of the traceback entries of an exception, outermost first."""
    return [f.name for f in traceback.extract_tb(e.__traceback__)]


def last_tb_name(e):
    """Name of the innermost traceback entry of an exception."""
    return tb_names(e)[-1]


# --- native side of the sparse vectors, reached through ctypes ----------------
import ctypes

TABLE_KEY = "__pallum_methods__"


class VectorFields(ctypes.Structure):
    """The instance layout of a sparse vector (after the object header)."""
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("vtab", ctypes.c_void_p), ("owner", ctypes.c_void_p),
                ("vals_ptr", ctypes.c_void_p), ("idx_ptr", ctypes.c_void_p),
                ("my_len", ctypes.c_uint32)]


def fields(v):
    return VectorFields.from_address(id(v))


def native_table(cls):
    """Address of the native method table published in cls's capsule."""
    cap = cls.__dict__[TABLE_KEY]
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(cap, None)


def native_slot(cls, slot, restype, *argtypes):
    """The native method at `slot` of cls's table as a callable that keeps
    the interpreter lock (first argument: the object)."""
    addr = ctypes.c_void_p.from_address(native_table(cls) + slot * ctypes.sizeof(ctypes.c_void_p)).value
    proto = ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes)
    return proto(addr)


def make_view(owner_vec, owner_obj, cls):
    """A vector of cls viewing owner_vec's arrays, with owner_obj as its
    owner (the way row lookups make views)."""
    v = cls()
    src, dst = fields(owner_vec), fields(v)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(owner_obj))
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(None))
    dst.owner = id(owner_obj)
    dst.vals_ptr, dst.idx_ptr, dst.my_len = src.vals_ptr, src.idx_ptr, src.my_len
    return v
