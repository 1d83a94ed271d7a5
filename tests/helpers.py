"""Shared test helpers."""
import contextlib
import gc
import os
import resource
import subprocess
import sys
import textwrap
import traceback
import types

import numpy as np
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


def check_refcounts(fn, *args, watch=(), repeat=50, **kwargs):
    """Checks that fn(*args, **kwargs) neither keeps nor loses references.

    Calls fn once unmeasured (caches filled on first use do not count), then
    `repeat` more times, and compares sys.getrefcount of every argument,
    every keyword value, every object in `watch` and of None, True and False
    before and after those calls: a reference leaked per call shows as a
    count grown by `repeat`, one released too often as a count fallen by
    it (a change of less than half of that is taken for the interpreter's
    own caching of shared objects such as small ints).  An exception that fn raises is part of the run (error paths are
    checked the same way) and is dropped with its traceback; results are
    dropped at once, and the garbage collector runs before each reading.
    Returns what the first call returned, or the exception it raised.  Use
    the `unraisables` fixture where fn reports unraisably: pytest's own hook
    keeps what it is handed."""
    watched = list(args) + list(kwargs.values()) + list(watch) + [None, True, False]

    def run():
        try:
            return fn(*args, **kwargs)
        except Exception as e:
            e.__traceback__ = None  # its frames would hold the arguments
            return e

    first = run()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(repeat):
        run()
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    changed = [(repr(o)[:60], b, a) for o, b, a in zip(watched, before, after) if abs(a - b) >= repeat // 2]
    assert not changed, "reference counts changed (object, before, after): %r" % changed
    return first


@contextlib.contextmanager
def collections_run(action):
    """Runs action() at the start of every garbage collection while the
    block runs, with collections as frequent as the collector allows (about
    every second container object made, so inside the allocations of a
    native call); the thresholds and callbacks are restored afterwards."""
    def hook(phase, info):
        if phase == "start":
            action()

    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(hook)
    gc.set_threshold(1, 1, 1)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(hook)


# The directory of these helpers, for a script run in a fresh interpreter
# to put on its sys.path.
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def cap_address_space(headroom):
    """Caps the address space of this process `headroom` bytes above what it
    has mapped now, so that an allocation past that fails; returns the
    limits it replaced.  For fresh interpreters only, and not under
    AddressSanitizer, whose shadow memory the cap breaks."""
    old = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        usage = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (usage + headroom, old[1]))
    return old


def proc_status(key):
    """A figure of this process's /proc/self/status (VmRSS, VmHWM, ...), in
    bytes."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))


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


# --- native heap ------------------------------------------------------------------

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def native_heap_bytes():
    """Bytes the process holds from the C heap (malloc, new) right now, or
    None where that can't be read.  Under AddressSanitizer its own count is
    used (freed blocks waiting in its quarantine are not counted), else the
    C library's mallinfo2.  The interpreter's small objects come from its
    own arenas and hardly show, except under PYTHONMALLOC=malloc (as the
    sanitizer run sets it), where every Python object counts: compare two
    readings loosely, as a bound on growth far below what a lost record or
    part would hold, never for an exact size."""
    libc = ctypes.CDLL(None)
    asan = getattr(libc, "__sanitizer_get_current_allocated_bytes", None)
    if asan is not None:
        asan.restype = ctypes.c_size_t
        return asan()
    mallinfo2 = getattr(libc, "mallinfo2", None)
    if mallinfo2 is None:
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


# --- a numpy whose zeros hands back one array one element short ------------------

class OneShortZeros:
    """Stands in for numpy.zeros where the operations look it up (the module
    attribute pallum.nubrel.numpy: set it to module()).  The array of call
    `short` (counted from 0) is one element shorter than asked for: an
    array of its own, or (guarded) the front of one whose last element, just
    past the array handed out, holds 0x5A bytes; intact() says whether those
    bytes are all as they were.  The other calls get what they ask for."""

    def __init__(self, short, guarded):
        self.short, self.guarded, self.calls, self.wholes = short, guarded, 0, []

    def __call__(self, n, dtype):
        self.calls += 1
        if self.calls - 1 != self.short:
            return np.zeros(n, dtype)
        if not self.guarded:
            return np.zeros(n - 1, dtype)
        whole = np.zeros(n, dtype)
        whole[-1:].view(np.uint8)[:] = 0x5A
        self.wholes.append(whole)
        return whole[:-1]

    def intact(self):
        return all((w[-1:].view(np.uint8) == 0x5A).all() for w in self.wholes)

    def module(self):
        return types.SimpleNamespace(zeros=self, int32=np.int32, float32=np.float32, float64=np.float64)
