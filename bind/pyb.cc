// Non-template parts of the binding layer (see pyb.h for how to use it).
#include "pyb.h"

#include <frameobject.h>

#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace pyb {

// Borrowed pointer that stays null until start-up sets it. arg_type_test and cast_test treat a
// null type as matching nothing and name it "?" in their messages.
PyTypeObject *ndarray_type = nullptr;
// The NdBuf conversion sets this when its ndarray test fails. Method::finish reads it to leave out
// the traceback entry and then clears it. convert_and_call also clears it before each round of
// conversions.
bool skip_traceback_once = false;

namespace {
const char *tb_filename = "pallum";
// Owned reference to the globals of synthetic frames. set_traceback_context replaces it, and
// add_traceback creates an empty dict on first use if no module supplied one.
PyObject *tb_globals = nullptr;
}  // namespace

// The filename pointer is stored as given, so it must stay valid for every later add_traceback.
// The new globals are referenced before Py_XSETREF drops the old ones, so passing the current dict
// again keeps it alive.
void set_traceback_context(const char *filename, PyObject *globals) {
    tb_filename = filename;
    Py_XINCREF(globals);
    Py_XSETREF(tb_globals, globals);
}

void add_traceback(const char *qualname) {
    // The entry is a frame of an empty code object named after the operation,
    // so tracebacks read "pallum.nubrel.CSRMatrixD.transform_mi".
    PyObject *type, *value, *tb;
    // The pending exception is taken out because building the code object, dict and frame calls
    // into the interpreter. It is put back before PyTraceBack_Here, which attaches the frame to
    // it.
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject *code = PyCode_NewEmpty(tb_filename, qualname, 0);
    // If building the dict, code or frame fails, PyErr_Restore overwrites that error with the
    // original exception, and no entry is added.
    if (!tb_globals) tb_globals = PyDict_New();
    PyFrameObject *frame = nullptr;
    if (code && tb_globals) frame = PyFrame_New(PyThreadState_Get(), code, tb_globals, nullptr);
    PyErr_Restore(type, value, tb);
    // The frame is attached to the traceback, which takes its own reference, so the local
    // references to frame and code are dropped afterwards.
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

// The context string is built with the exception set aside. If building it fails, that error is
// cleared and None becomes the context. PyErr_WriteUnraisable reports the restored exception and
// clears it.
void unraisable(const char *qualname) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *ctx = PyUnicode_FromString(qualname);
    if (!ctx) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    PyErr_WriteUnraisable(ctx ? ctx : Py_None);
    Py_XDECREF(ctx);
}

// Rethrows the exception in flight, so it works only inside a catch block, and maps it by the
// first handler that matches. Derived types come before std::exception, so std::out_of_range
// becomes IndexError, not RuntimeError.
void translate_exception() {
    try {
        throw;
    } catch (const std::bad_alloc &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure &e) {
        PyErr_SetString(PyExc_IOError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Reports the bound the call missed. Below min it reports min with "at least", otherwise max with
// "at most", and exact replaces the wording. For example, min 1, max 3, given 0 gives "takes at
// least 1 positional argument (0 given)". Exact with 2, 2 and 3 given gives "takes exactly 2
// positional arguments (3 given)".
void raise_arg_count(const char *func, bool exact, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
    Py_ssize_t expected;
    const char *more_or_less;
    if (given < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, more_or_less,
                 expected, expected == 1 ? "" : "s", given);
}

// ---------------------------------------------------------------------------
// Conversions

PyObject *as_int_object(PyObject *o) {
    // An int, or an instance of an int subclass, comes back unchanged as a new reference. Anything
    // else goes through its type's nb_int. A result that is an int subclass is accepted, and any
    // other result raises "__int__ returned non-int".
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    PyNumberMethods *m = Py_TYPE(o)->tp_as_number;
    if (!m || !m->nb_int) {
        // An exception that is already pending is kept, not replaced by the generic message.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject *r = m->nb_int(o);
    if (r && !PyLong_CheckExact(r)) {
        if (PyLong_Check(r)) return r;
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int", Py_TYPE(r)->tp_name);
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

namespace {

// Runs from_long on o when it is an int, else on the int its own integer
// conversion gives.
template <class F>
bool with_int(PyObject *o, F from_long) {
    // An int goes straight to from_long with no extra reference. A converted temporary is released
    // after from_long whatever the outcome.
    if (PyLong_Check(o)) return from_long(o);
    PyObject *v = as_int_object(o);
    if (!v) return false;
    const bool ok = from_long(v);
    Py_DECREF(v);
    return ok;
}

bool coord_from_long(PyObject *v, coordinate_t &out, bool wide) {
    // Ids are small ints nearly always: the signed conversion handles them
    // without the interpreter's slower unsigned path.
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // -1 is both a valid result and the error marker, so it counts as failure only when no
    // overflow occurred and an exception is pending.
    if (x == -1 && !overflow && PyErr_Occurred()) return false;
    // Negative overflow means below -2^63. It shares the negative message with ordinary negatives:
    // -1 and -2^70 both raise "can't convert negative value".
    if (overflow < 0 || (!overflow && x < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to coordinate_t");
        return false;
    }
    if (overflow > 0 && wide) {
        // 2^63 and above: values below 2^64 get this module's message, larger
        // ones the interpreter's own unsigned-conversion error.
        if (PyLong_AsUnsignedLongLong(v) == (unsigned long long)-1 && PyErr_Occurred()) return false;
    }
    // Narrow mode reaches here with any positive overflow. Wide mode reaches here only with values
    // in [2^63, 2^64). Both get this module's message, as does anything above 2^32-1: 4294967295
    // converts, 4294967296 fails.
    if (overflow > 0 || (unsigned long long)x > 0xFFFFFFFFULL) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to coordinate_t");
        return false;
    }
    out = coordinate_t(x);
    return true;
}

// Signed 32-bit counterpart of coord_from_long. Negative values are allowed, and both directions
// out of range share one "too large" message, as with -2147483649 and 2147483648.
bool int32_from_long(PyObject *v, int32_t &out, bool wide) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && !overflow && PyErr_Occurred()) return false;
    if (overflow && wide) {
        // Beyond the signed 64-bit range: the interpreter's own error.
        if (PyLong_AsLong(v) == -1 && PyErr_Occurred()) return false;
    }
    if (overflow || x < INT32_MIN || x > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    out = int32_t(x);
    return true;
}

}  // namespace

// The four converters differ only in the wide flag. It decides whether an oversized int first gets
// the interpreter's own OverflowError instead of the module's message.
bool to_coord(PyObject *o, coordinate_t &out) {
    return with_int(o, [&](PyObject *v) { return coord_from_long(v, out, false); });
}
bool to_coord_wide(PyObject *o, coordinate_t &out) {
    return with_int(o, [&](PyObject *v) { return coord_from_long(v, out, true); });
}
bool to_int32(PyObject *o, int32_t &out) {
    return with_int(o, [&](PyObject *v) { return int32_from_long(v, out, false); });
}
bool to_int32_wide(PyObject *o, int32_t &out) {
    return with_int(o, [&](PyObject *v) { return int32_from_long(v, out, true); });
}

// An exact float is read directly. Anything else goes through PyFloat_AsDouble, where failure is
// -1.0 with an exception pending, so a genuine -1.0 still succeeds.
bool to_double(PyObject *o, double &out) {
    out = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    return !(out == -1.0 && PyErr_Occurred());
}

// Exact tuples and lists are size-checked first and their items copied as new references. Other
// iterables are drained item by item. Expecting 2, [1, 2, 3] gives "too many values to unpack
// (expected 2)" and (1,) gives "need more than 1 value to unpack".
bool unpack(PyObject *o, Py_ssize_t n, PyObject **out) {
    auto too_many = [&] { PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n); };
    auto too_few = [&](Py_ssize_t got) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    };
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
        if (size != n) {
            if (size > n) too_many(); else too_few(size);
            return false;
        }
        PyObject **items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_INCREF(items[i]);
            out[i] = items[i];
        }
        return true;
    }
    Ref it(PyObject_GetIter(o));
    if (!it) return false;
    Py_ssize_t got = 0;
    for (; got < n; ++got) {
        out[got] = PyIter_Next(it.get());
        if (!out[got]) break;
    }
    // A short iterator drops the items already taken. An error raised by the iterator itself is
    // kept instead of the count message.
    if (got < n) {
        for (Py_ssize_t i = 0; i < got; ++i) Py_CLEAR(out[i]);
        if (!PyErr_Occurred()) too_few(got);
        return false;
    }
    // One more item is requested to detect surplus. A surplus or an iteration error releases all n
    // items, so on failure out holds no references.
    Ref extra(PyIter_Next(it.get()));
    if (extra || PyErr_Occurred()) {
        for (Py_ssize_t i = 0; i < n; ++i) Py_CLEAR(out[i]);
        if (extra) too_many();
        return false;
    }
    return true;
}

bool assertions_enabled() {
    // The optimisation level is fixed for the life of the interpreter.
    static int optimize = -1;
    if (optimize < 0) {
        PyObject *flags = PySys_GetObject("flags");  // borrowed
        PyObject *et, *ev, *tb;
        // The read of sys.flags.optimize runs with the caller's exception set aside, and any error
        // from it is cleared. A failed read counts as level 0 (assertions on), and the result is
        // cached in the static after the first call.
        PyErr_Fetch(&et, &ev, &tb);
        Ref level(flags ? PyObject_GetAttrString(flags, "optimize") : nullptr);
        long v = level ? PyLong_AsLong(level.get()) : 0;
        PyErr_Clear();
        PyErr_Restore(et, ev, tb);
        optimize = v > 0 ? 1 : 0;
    }
    return optimize == 0;
}

// None passes only with none_ok. Otherwise instances of t or its subclasses pass, and a null t
// rejects every other object.
bool arg_type_test(PyObject *o, PyTypeObject *t, const char *argname, bool none_ok) {
    if (none_ok && o == Py_None) return true;
    if (t && PyObject_TypeCheck(o, t)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 t ? t->tp_name : "?", Py_TYPE(o)->tp_name);
    return false;
}

// The same rule as arg_type_test, with the conversion message, which names no argument.
bool cast_test(PyObject *o, PyTypeObject *t, bool none_ok) {
    if (none_ok && o == Py_None) return true;
    if (t && PyObject_TypeCheck(o, t)) return true;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, t ? t->tp_name : "?");
    return false;
}

// ---------------------------------------------------------------------------
// Buffers

namespace {
// The code 0 means the format ended right after its byte-order prefix.
const char *describe_format_char(char c) {
    switch (c) {
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'n': return "'Py_ssize_t'";
        case 'N': return "'size_t'";
        case 'f': return "'float'";
        case 'd': return "'double'";
        case 'g': return "'long double'";
        case '?': return "'bool'";
        case 'T': return "a struct";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's': case 'p': return "a string";
        case 0: return "end";
        default: return "unparseable format string";
    }
}
}  // namespace

// Accepts only a single format character, after an optional prefix in this machine's order, with
// the expected item size. 'l' also matches 'i' or 'q' when long has that width, so with 8-byte
// long an int64 array exporting "l" matches 'q'.
bool check_buffer_format(const Py_buffer &view, char code, size_t itemsize, const char *name) {
    // A missing format means unsigned bytes, as the buffer protocol defines.
    const char *f = view.format ? view.format : "B";
    // Native, standard or little-endian byte order prefixes are all this
    // machine's order; '>' and '!' are not.
    bool swapped = false;
    if (*f == '@' || *f == '=' || *f == '<') {
        ++f;
    } else if (*f == '>' || *f == '!') {
        swapped = true;
        ++f;
    }
    char c = *f;
    bool single = c != 0 && f[1] == 0;
    bool match = single && !swapped && size_t(view.itemsize) == itemsize &&
                 (c == code || (code == 'i' && c == 'l' && sizeof(long) == 4) ||
                  (code == 'q' && c == 'l' && sizeof(long) == 8));
    if (match) return true;
    // A longer format is described as "a struct". For example, "<ii" gives "but got a struct" and
    // ">d" gives "but got big-endian 'double'".
    const char *got = single ? describe_format_char(c) : (c ? "a struct" : "end");
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s%s", "'", name, "'",
                 swapped ? "big-endian " : "", got);
    return false;
}

// From here the buffer is held, and the destructor releases it even when the format is
// unrecognised. acquire then still returns true with kind kOther, so callers check kind() or the
// result of visit().
bool NumberView::acquire(PyObject *o) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) return false;
    held_ = true;
    const char *f = view_.format ? view_.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    const char c = f[1] == 0 ? f[0] : 0;  // '>' and '!' (swapped order) stay unrecognised
    const size_t size = size_t(view_.itemsize);
    // Integer kinds follow the item size, not the letter: 'l' with 8-byte items becomes kInt64,
    // and 'L' with 4-byte items becomes kUInt32.
    auto integer = [&](bool is_signed) {
        switch (size) {
            case 1: return is_signed ? kInt8 : kUInt8;
            case 2: return is_signed ? kInt16 : kUInt16;
            case 4: return is_signed ? kInt32 : kUInt32;
            case 8: return is_signed ? kInt64 : kUInt64;
            default: return kOther;
        }
    };
    switch (c) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': kind_ = integer(true); break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': kind_ = integer(false); break;
        case 'f': kind_ = size == sizeof(float) ? kFloat : kOther; break;
        case 'd': kind_ = size == sizeof(double) ? kDouble : kOther; break;
        default: kind_ = kOther;
    }
    return true;
}

bool check_buffer_ndim(const Py_buffer &view, int ndim) {
    if (view.ndim == ndim) return true;
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim, view.ndim);
    return false;
}

void raise_out_of_bounds(int axis) {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
}

// ---------------------------------------------------------------------------
// Argument parsing

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    // Interned names live for the life of the process.
    return o;
}

namespace {

// Places one keyword argument; returns false with an exception set.
bool place_keyword(const char *func, PyObject *const *names, Py_ssize_t nparams, Py_ssize_t nargs, PyObject *key,
                   PyObject *value, PyObject **out) {
    // Keywords are matched by identity first, which catches interned names, then by string
    // comparison.
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
        return false;
    }
    Py_ssize_t i = 0;
    for (; i < nparams; ++i)
        if (names[i] == key) break;
    if (i == nparams) {
        for (i = 0; i < nparams; ++i) {
            // PyUnicode_Compare returns -1 both for "less than" and on error, so only -1 with an
            // exception pending is treated as an error.
            int eq = PyUnicode_Compare(names[i], key);
            if (eq == 0) break;
            if (eq == -1 && PyErr_Occurred()) return false;
        }
    }
    if (i == nparams) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
        return false;
    }
    // A slot filled by position or by an earlier keyword is a duplicate. With parameters (a, b),
    // f(1, a=2) fails here because i=0 < nargs=1.
    if (i < nargs || out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", func, key);
        return false;
    }
    out[i] = value;
    return true;
}

// The first required slot still empty past the positional ones is reported, with its index as the
// count given. With nreq 2 and nparams 3, f(b=1) reports "takes at least 2 positional arguments (0
// given)".
bool check_required(const char *func, Py_ssize_t nparams, Py_ssize_t nreq, Py_ssize_t nargs, PyObject **out) {
    for (Py_ssize_t i = nargs; i < nreq; ++i) {
        if (!out[i]) {
            raise_arg_count(func, nreq == nparams, nreq, nparams, i);
            return false;
        }
    }
    return true;
}

}  // namespace

// Keyword values follow the positional ones in args, in kwnames order. Too many positional
// arguments fail at once. Too few can be judged only when no keywords came, since keywords may
// fill the gap.
bool parse_fast(const char *func, PyObject *const *names, Py_ssize_t nparams, Py_ssize_t nreq, PyObject *const *args,
                Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > nparams || (nkw == 0 && nargs < nreq)) {
        raise_arg_count(func, nreq == nparams, nreq, nparams, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (!place_keyword(func, names, nparams, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out))
            return false;
    return check_required(func, nparams, nreq, nargs, out);
}

// Keywords are placed in dict iteration order, so among several bad keywords the first in that
// order is reported.
bool parse_tuple(const char *func, PyObject *const *names, Py_ssize_t nparams, Py_ssize_t nreq, PyObject *args,
                 PyObject *kwds, PyObject **out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (nargs > nparams || (nkw == 0 && nargs < nreq)) {
        raise_arg_count(func, nreq == nparams, nreq, nparams, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (nkw) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value))
            if (!place_keyword(func, names, nparams, nargs, key, value, out)) return false;
    }
    return check_required(func, nparams, nreq, nargs, out);
}

// "k=0" yields a heap copy "k" that is never freed, which keeps the pointer valid for the
// process's life. A name without '=' such as "other" is returned as given.
const char *param_name(const char *declared) {
    const char *eq = std::strchr(declared, '=');
    if (!eq) return declared;
    return (new std::string(declared, eq))->c_str();
}

namespace {

// "(<first>, a, b=0, /)"
std::string signature_text(const char *first, std::initializer_list<const char *> params, bool positional_only) {
    // With first "$self" and {"k=0"}, this gives "($self, k=0)". Positional-only with no params
    // gives "($self, /)", and nothing at all gives "()".
    std::string sig = "(";
    bool any = false;
    auto add = [&](const char *p) {
        if (any) sig += ", ";
        sig += p;
        any = true;
    };
    if (first) add(first);
    for (const char *p : params) add(p);
    if (positional_only && any) add("/");
    return sig + ")";
}

// The signature, the "\n--\n\n" separator and the docstring go into one heap string that is never
// freed.
const char *doc_with_signature(const std::string &head, const char *doc) {
    return (new std::string(head + "\n--\n\n" + (doc ? doc : "")))->c_str();
}

}  // namespace

// For example, method_doc("get_type_counts", {"k=0"}, false, nullptr) gives
// "get_type_counts($self, k=0)\n--\n\n".
const char *method_doc(const char *name, std::initializer_list<const char *> params, bool positional_only,
                       const char *doc) {
    return doc_with_signature(name + signature_text("$self", params, positional_only), doc);
}

// The constructor signature uses the part of tp_name after the last dot and has no $self:
// "pallum.nubrel.X" with {"a", "b=None"} gives "X(a, b=None)\n--\n\n".
void set_type_doc(PyTypeObject &t, std::initializer_list<const char *> params, const char *doc) {
    const char *dot = std::strrchr(t.tp_name, '.');
    t.tp_doc = doc_with_signature((dot ? dot + 1 : t.tp_name) + signature_text(nullptr, params, false), doc);
}

// Appends the null sentinel that ends a method table, then moves the entries into a heap vector
// that is never freed.
PyMethodDef *MethodList::table() {
    defs_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    // The table must outlive the type: hand it to a process-lifetime copy.
    auto *copy = new std::vector<PyMethodDef>(std::move(defs_));
    return copy->data();
}

// ---------------------------------------------------------------------------
// Override dispatch

PyObject *find_override(PyObject *self, PyObject *name, PyCFunction own, bool *failed) {
    *failed = false;
    // A failed lookup sets *failed and leaves its exception pending. If the lookup finds a
    // built-in whose C function is this method's own wrapper, nothing overrides it: the reference
    // is dropped and null is returned.
    PyObject *meth = PyObject_GetAttr(self, name);
    if (!meth) {
        *failed = true;
        return nullptr;
    }
    if (PyCFunction_Check(meth) && PyCFunction_GET_FUNCTION(meth) == own) {
        Py_DECREF(meth);
        return nullptr;
    }
    return meth;
}

// ---------------------------------------------------------------------------
// Types

void init_type(PyTypeObject &t, const char *name, Py_ssize_t basicsize, unsigned long flags) {
    // Zeroes the object and gives it refcount 1 and type `type`, the state of a static type object
    // before PyType_Ready. Any slots filled earlier are lost, so this runs before the setup code
    // fills them.
    std::memset(static_cast<void *>(&t), 0, sizeof(t));
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
    Py_SET_TYPE(reinterpret_cast<PyObject *>(&t), &PyType_Type);
    t.tp_name = name;
    t.tp_basicsize = basicsize;
    t.tp_flags = flags;
}

// The capsule wraps the table pointer with no name and no destructor, so the table must outlive
// the type. PyType_Modified follows because tp_dict changed after readying.
bool ready_type(PyTypeObject *t, void *table) {
    if (PyType_Ready(t) < 0) return false;
    if (table) {
        Ref cap(PyCapsule_New(table, nullptr, nullptr));
        if (!cap || PyDict_SetItemString(t->tp_dict, kTableKey, cap.get()) < 0) return false;
        PyType_Modified(t);
    }
    return true;
}

void *table_of(PyTypeObject *t) {
    // The dict lookup gives a borrowed reference, and a missing key becomes KeyError with the key
    // as its message.
    PyObject *cap = PyDict_GetItemString(t->tp_dict, kTableKey);
    if (!cap) {
        PyErr_SetString(PyExc_KeyError, kTableKey);
        return nullptr;
    }
    void *p = PyCapsule_GetPointer(cap, nullptr);
    // This makes every null result come with an exception set.
    if (!p && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "empty method-table capsule");
    return p;
}

// The module is compiled for one interpreter version; a different major or
// minor version at run time only warns.
bool check_version(const char *module) {
    char built[32], running[32];
    // The built version is the headers' "major.minor".
    PyOS_snprintf(built, sizeof(built), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    // The interpreter's version string as Python code sees it (sys.version),
    // which is the text of Py_GetVersion() unless a program replaced it.
    const char *v = nullptr;
    PyObject *sysv = PySys_GetObject("version");  // borrowed
    if (sysv && PyUnicode_Check(sysv)) v = PyUnicode_AsUTF8(sysv);
    if (!v) {
        PyErr_Clear();
        v = Py_GetVersion();
    }
    // Copies leading digits and the first dot, stopping at the second dot, any other character or
    // the buffer limit. "3.11.4 (main...)" gives "3.11", and "3.9+" gives "3.9".
    size_t n = 0;
    int dots = 0;
    while (v[n] && n + 1 < sizeof(running)) {
        if (v[n] == '.' && ++dots == 2) break;
        if (v[n] != '.' && (v[n] < '0' || v[n] > '9')) break;
        running[n] = v[n];
        ++n;
    }
    running[n] = 0;
    if (std::strcmp(built, running) == 0) return true;
    char msg[200];
    PyOS_snprintf(msg, sizeof(msg), "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built, module, running);
    // A mismatch yields false only when the warning is raised as an exception.
    return PyErr_WarnEx(PyExc_RuntimeWarning, msg, 1) >= 0;
}

// A smaller tp_basicsize is always an error. A larger one is an error with kExact and otherwise a
// RuntimeWarning. kBuiltFirst only swaps the numbers in the messages: actual 88 against expected
// 80, kLenient, warns "Expected 88, got 80".
bool check_type_size(PyObject *mod, const char *modname, const char *clsname, Py_ssize_t expected,
                     PyTypeObject **out, unsigned how) {
    Ref obj(PyObject_GetAttrString(mod, clsname));
    if (!obj) return false;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", modname, clsname);
        return false;
    }
    Py_ssize_t size = reinterpret_cast<PyTypeObject *>(obj.get())->tp_basicsize;
    Py_ssize_t first = (how & kBuiltFirst) ? expected : size;
    Py_ssize_t second = (how & kBuiltFirst) ? size : expected;
    if (size < expected || (size != expected && (how & kExact))) {
        PyErr_Format(PyExc_ValueError, "%.200s.%.200s has the wrong size, try recompiling. Expected %zd, got %zd",
                     modname, clsname, first, second);
        return false;
    }
    if (size > expected) {
        char msg[300];
        PyOS_snprintf(msg, sizeof(msg), "%s.%s size changed, may indicate binary incompatibility. Expected %zd, got %zd",
                      modname, clsname, first, second);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg, 0) < 0) return false;
    }
    // The Ref hands its reference to *out, so the caller owns it. Without out, the reference is
    // dropped.
    if (out) *out = reinterpret_cast<PyTypeObject *>(obj.release());
    return true;
}

}  // namespace pyb
