// pyb: the binding layer shared by pallum.nubrel and pallum.learn.
//
// How to ...
//
// * declare a Python-visible method: write it as a static function whose
//   first parameter is the object and whose other parameters are converted
//   arguments, then list it once in the type's method list:
//
//       static PyObject *skew_unnorm(Self *self, Arg<Self> other, double alpha);
//       ...
//       pyb::MethodList m("pallum.nubrel.SparseVectorD");
//       m.kw<&skew_unnorm>("skew_unnorm", {"other", "alpha"});   // by position or keyword
//       m.pos<&jaccard>("jaccard", {"other"});                   // exactly N positional
//       m.noargs<&dotSelf_py>("dotSelf");                        // no arguments
//
//   A parameter with a default is named with it ("k=0"): the name before
//   '=' is the keyword, the whole text goes into the method's text
//   signature ("get_type_counts($self, k=0)\n--\n\n"), which help() and
//   inspect.signature show; the signature changes no behaviour, and a
//   method without a docstring keeps __doc__ None.  Positional-only lists
//   (pos, noargs) end their signature with "/".
//
//   The wrapper parses arguments with the shared messages, converts each one
//   by its parameter type (see Conv below), runs the body inside a C++
//   exception guard and, on failure, adds the traceback entry named by the
//   qualified name ("pallum.nubrel.SparseVectorD.skew_unnorm").
//   A body returns a new reference (null on error) or a plain number; a
//   number result is an error only while an exception is pending.
//
// * convert an argument: use one of these parameter types
//       PyObject *          any object, borrowed
//       coordinate_t        id: "can't convert negative value to coordinate_t", ...
//       WideCoord           id, where ids of 2^64 and above raise the
//                           interpreter's own OverflowError (count vectors)
//       int32_t             "value too large to convert to int" (any int
//                           outside the signed 32-bit range)
//       WideInt             the same, but ints beyond the signed 64-bit
//                           range raise the interpreter's own OverflowError
//                           (count vectors)
//       double, float       the interpreter's float conversion
//       bool                the interpreter's truth test
//       Arg<X> / ArgOrNone<X>   instance of X's type, else "Argument '%.200s'
//                           has incorrect type (expected %.200s, got %.200s)"
//       Cast<X>             instance of X's type, else "Cannot convert ..."
//       NdArray             numpy.ndarray instance or None ("Argument ...")
//       CastNdArray         numpy.ndarray instance or None ("Cannot convert ...")
//       Buf<T, flags>       typed strided buffer view ("Buffer dtype mismatch ...")
//       NdBuf<T, flags>     the same, of a numpy.ndarray instance only (None
//                           refused with "Argument ..."; that refusal adds
//                           no traceback entry)
//       After<A>            converted as A, but after every parameter that is
//                           not After<...> (e.g. a scalar that must be
//                           reported before an object's type test)
//       std::optional<A>    an argument with a default: empty when not given
//
// * raise with a traceback entry: set the exception and return null from a
//   declared method (the wrapper adds the entry); elsewhere (type slots)
//   call add_traceback(qualname) yourself.
//
// * report unraisably: the operations whose result is a plain number never
//   raise.  On an error they call unraisable(qualname<&py_method>()) and
//   return 0; the interpreter prints its notice on stderr.
//
// * honour a Python override in a native method: start the body with
//       if (!skip_dispatch && pyb::override_call<&py_method>(self, result, args...))
//           return result;
//   (see Override dispatch below).
#ifndef PALLUM_BIND_PYB_H
#define PALLUM_BIND_PYB_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "../core/sparse_core.h"

namespace pyb {

// ---------------------------------------------------------------------------
// Errors, traceback entries, unraisable reports

// Name of the "file" shown in traceback entries and the globals used for
// their frames; each module sets them during start-up.
void set_traceback_context(const char *filename, PyObject *globals);

// Adds a traceback entry named qualname to the pending exception.
void add_traceback(const char *qualname);

// Hands the pending exception to the interpreter's unraisable notice, with
// the qualified name as context, and clears it.
void unraisable(const char *qualname);

// Translates the C++ exception being handled into a Python exception; call
// inside catch (...).
void translate_exception();

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_arg_count(const char *func, bool exact, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given);

// A reference that is released when it leaves scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *o) : o_(o) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&r) noexcept : o_(r.o_) { r.o_ = nullptr; }
    Ref &operator=(Ref &&r) noexcept {
        if (this != &r) { Py_XDECREF(o_); o_ = r.o_; r.o_ = nullptr; }
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    PyObject *get() const { return o_; }
    PyObject *release() { PyObject *o = o_; o_ = nullptr; return o; }
    explicit operator bool() const { return o_ != nullptr; }
    static Ref borrow(PyObject *o) { Py_XINCREF(o); return Ref(o); }
private:
    PyObject *o_ = nullptr;
};

// ---------------------------------------------------------------------------
// Scalar conversions (false with an exception set on failure)

// Integer conversion of a non-int through its own __int__ ("an integer is
// required" without one); a new reference to an int, or null.
PyObject *as_int_object(PyObject *o);

bool to_coord(PyObject *o, coordinate_t &out);       // every value >= 2^32: "value too large ..."
bool to_coord_wide(PyObject *o, coordinate_t &out);  // >= 2^64: the interpreter's own OverflowError
bool to_int32(PyObject *o, int32_t &out);            // every int out of range: "value too large to convert to int"
bool to_int32_wide(PyObject *o, int32_t &out);       // beyond 64 bits: the interpreter's own OverflowError
bool to_double(PyObject *o, double &out);

// too many values / need more than: unpacks o into exactly n new references.
bool unpack(PyObject *o, Py_ssize_t n, PyObject **out);

// Type tests with the shared messages.
bool arg_type_test(PyObject *o, PyTypeObject *t, const char *argname, bool none_ok);
bool cast_test(PyObject *o, PyTypeObject *t, bool none_ok);

// Whether the interpreter runs with assertions enabled (no -O): checks that
// behave as the interpreter's own assertions are skipped otherwise.
bool assertions_enabled();

// numpy.ndarray, set by the module at start-up.
extern PyTypeObject *ndarray_type;

// Fields of the object's type that tell whether instances carry a dict
// (Python subclasses, unless they declare __slots__ = ()).
inline bool has_instance_dict(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) return true;
#endif
    return t->tp_dictoffset != 0;
}

// ---------------------------------------------------------------------------
// Types of the system: TypeOf<X>::type is the Python type whose instances
// have the C layout X; set when the type is created.

template <class X>
struct TypeOf {
    static inline PyTypeObject *type = nullptr;
};

template <class X>
struct Arg {
    X *p = nullptr;
    X *operator->() const { return p; }
    operator X *() const { return p; }
};
template <class X>
struct ArgOrNone {
    X *p = nullptr;  // null for None
    X *operator->() const { return p; }
    operator X *() const { return p; }
};
template <class X>
struct Cast {
    X *p = nullptr;
    X *operator->() const { return p; }
    operator X *() const { return p; }
};
struct NdArray {
    PyObject *o = nullptr;  // borrowed; Py_None for None
};
struct CastNdArray {
    PyObject *o = nullptr;  // borrowed; Py_None for None
};
struct WideCoord {
    coordinate_t v = 0;
    operator coordinate_t() const { return v; }
};
struct WideInt {
    int32_t v = 0;
    operator int32_t() const { return v; }
};

// ---------------------------------------------------------------------------
// Typed strided buffer views

enum BufFlags : unsigned {
    kReadOnly = 0,
    kWritable = 1,   // request a writable buffer
    kNoneEmpty = 2,  // None stands for an array of length 0
    kNumpyName = 4,  // the dtype mismatch names the element type as numpy's
                     // typedef ('float64_t') instead of the C type ('double')
};

// Element types of buffer views, with the format code they accept and the
// name that the dtype mismatch message gives them.
template <class T>
struct BufTypeName;
template <> struct BufTypeName<int> {
    static constexpr const char *name = "int", *numpy_name = "int32_t";
    static constexpr char code = 'i';
};
template <> struct BufTypeName<float> {
    static constexpr const char *name = "float", *numpy_name = "float32_t";
    static constexpr char code = 'f';
};
template <> struct BufTypeName<double> {
    static constexpr const char *name = "double", *numpy_name = "float64_t";
    static constexpr char code = 'd';
};
template <> struct BufTypeName<signed char> {
    static constexpr const char *name = "int8_t", *numpy_name = "int8_t";
    static constexpr char code = 'b';
};
// numpy's default integer: 'l' or 'q', whichever is 64 bits on the platform.
template <> struct BufTypeName<int64_t> {
    static constexpr const char *name = "int_t", *numpy_name = "int_t";
    static constexpr char code = 'q';
};

// Checks a buffer's format against the element type; raises the mismatch.
bool check_buffer_format(const Py_buffer &view, char code, size_t itemsize, const char *name);
bool check_buffer_ndim(const Py_buffer &view, int ndim);
void raise_out_of_bounds(int axis);

// A one- or two-dimensional view of T elements with any strides.  The
// exporter object stays referenced by the view while it lives.
template <class T, unsigned Flags = kReadOnly, int Dims = 1>
class Buf {
public:
    using value_type = T;
    Buf() = default;
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    Buf(Buf &&b) noexcept { *this = std::move(b); }
    // The view takes b's array before it lets go of its own: letting go can
    // run Python code (the array's last reference), which must find the view
    // whole, never pointing at the array being freed.
    Buf &operator=(Buf &&b) noexcept {
        if (this == &b) return *this;
        Buf old;
        old.take(*this);
        take(b);
        return *this;
    }
    ~Buf() { release(); }

    bool acquire(PyObject *o) {
        release();
        if (o == Py_None && (Flags & kNoneEmpty)) {
            obj_ = o;
            Py_INCREF(o);
            for (int i = 0; i < Dims; ++i) { shape_[i] = 0; strides_[i] = sizeof(T); }
            return true;
        }
        int req = PyBUF_STRIDES | PyBUF_FORMAT | ((Flags & kWritable) ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(o, &view_, req) < 0) return false;
        held_ = true;
        if (!check_buffer_ndim(view_, Dims) ||
            !check_buffer_format(view_, BufTypeName<T>::code, sizeof(T),
                                 (Flags & kNumpyName) ? BufTypeName<T>::numpy_name : BufTypeName<T>::name)) {
            release();
            return false;
        }
        data_ = static_cast<char *>(view_.buf);
        for (int i = 0; i < Dims; ++i) {
            shape_[i] = view_.shape ? view_.shape[i] : view_.len / Py_ssize_t(sizeof(T));
            strides_[i] = view_.strides ? view_.strides[i] : Py_ssize_t(sizeof(T));
        }
        obj_ = o;
        Py_INCREF(o);
        return true;
    }

    Py_ssize_t size(int axis = 0) const { return shape_[axis]; }
    Py_ssize_t stride(int axis = 0) const { return strides_[axis]; }
    bool contiguous() const { return Dims == 1 && strides_[0] == Py_ssize_t(sizeof(T)); }
    // Element 0, which need not be aligned for T (an array over a buffer at
    // an odd offset, a field of a packed structured array): hand it only to
    // code that reads through unaligned-safe accesses (core/unaligned.h).
    T *data() const { return reinterpret_cast<T *>(data_); }
    PyObject *object() const { return obj_; }  // the exporter (or None)

    // Unchecked element access at any alignment; callers check bounds first.
    unaligned::Ref<T> operator[](Py_ssize_t i) const { return unaligned::Ref<T>(data_ + i * strides_[0]); }
    unaligned::Ref<T> operator()(Py_ssize_t i, Py_ssize_t j) const {
        return unaligned::Ref<T>(data_ + i * strides_[0] + j * strides_[Dims - 1]);
    }
    // The address of element i, for prefetching.
    const char *address(Py_ssize_t i) const { return data_ + i * strides_[0]; }
    // Checked access: raises "Out of bounds on buffer access (axis %d)".
    bool in_bounds(Py_ssize_t i, int axis = 0) const {
        if (i >= 0 && i < shape_[axis]) return true;
        raise_out_of_bounds(axis);
        return false;
    }

private:
    // Moves b's state here (this holds nothing) and leaves b empty.
    void take(Buf &b) {
        view_ = b.view_; held_ = b.held_; data_ = b.data_; obj_ = b.obj_;
        for (int i = 0; i < Dims; ++i) { shape_[i] = b.shape_[i]; strides_[i] = b.strides_[i]; }
        b.clear_fields();
    }
    void clear_fields() {
        held_ = false;
        obj_ = nullptr;
        data_ = nullptr;
        for (int i = 0; i < Dims; ++i) shape_[i] = 0;
    }
    // The view is emptied first and the export and reference let go of
    // afterwards, since that can run Python code.
    void release() {
        Py_buffer view = view_;
        const bool held = held_;
        PyObject *obj = obj_;
        clear_fields();
        if (held) PyBuffer_Release(&view);
        Py_XDECREF(obj);
    }
    Py_buffer view_{};
    bool held_ = false;
    char *data_ = nullptr;
    PyObject *obj_ = nullptr;
    Py_ssize_t shape_[Dims] = {};
    Py_ssize_t strides_[Dims] = {};
};

// A read-only view of a buffer of plain numbers whose element type is
// known only at run time (bulk intake of arrays of any integer or float
// dtype).  Any number of dimensions and any strides.
class NumberView {
public:
    // The element type: integers of 1, 2, 4 or 8 bytes, signed or not,
    // float or double, in this machine's byte order; kOther for anything
    // else (bool, half floats, complex, structs, swapped byte order).
    enum Kind { kOther, kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kInt64, kUInt64, kFloat, kDouble };

    NumberView() = default;
    NumberView(const NumberView &) = delete;
    NumberView &operator=(const NumberView &) = delete;
    ~NumberView() { if (held_) PyBuffer_Release(&view_); }

    // False with the exporter's exception set when it gives no buffer.
    bool acquire(PyObject *o);
    Kind kind() const { return kind_; }
    int ndim() const { return view_.ndim; }
    Py_ssize_t shape(int axis) const { return view_.shape[axis]; }
    Py_ssize_t stride(int axis) const { return view_.strides[axis]; }
    const char *data() const { return static_cast<const char *>(view_.buf); }

    // Calls f(E()) with E the C type of the element kind; false for kOther.
    template <class F>
    bool visit(F &&f) const {
        switch (kind_) {
            case kInt8: f(int8_t()); return true;
            case kUInt8: f(uint8_t()); return true;
            case kInt16: f(int16_t()); return true;
            case kUInt16: f(uint16_t()); return true;
            case kInt32: f(int32_t()); return true;
            case kUInt32: f(uint32_t()); return true;
            case kInt64: f(int64_t()); return true;
            case kUInt64: f(uint64_t()); return true;
            case kFloat: f(float()); return true;
            case kDouble: f(double()); return true;
            default: return false;
        }
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    Kind kind_ = kOther;
};

// A Buf of a numpy.ndarray instance (or of a subclass).
template <class T, unsigned Flags = kReadOnly, int Dims = 1>
struct NdBuf : Buf<T, Flags, Dims> {};

// A parameter converted after the others (see Conv below).
template <class A>
struct After : A {};

// Set by a conversion whose failure must not add the method's traceback
// entry; the method wrapper consumes it.
extern bool skip_traceback_once;

// ---------------------------------------------------------------------------
// Argument conversion by parameter type

template <class A, class = void>
struct Conv;

template <>
struct Conv<PyObject *> {
    static bool from(PyObject *o, const char *, PyObject *&out) { out = o; return true; }
};
template <>
struct Conv<coordinate_t> {
    static bool from(PyObject *o, const char *, coordinate_t &out) { return to_coord(o, out); }
};
template <>
struct Conv<WideCoord> {
    static bool from(PyObject *o, const char *, WideCoord &out) { return to_coord_wide(o, out.v); }
};
template <>
struct Conv<int32_t> {
    static bool from(PyObject *o, const char *, int32_t &out) { return to_int32(o, out); }
};
template <>
struct Conv<WideInt> {
    static bool from(PyObject *o, const char *, WideInt &out) { return to_int32_wide(o, out.v); }
};
template <>
struct Conv<double> {
    static bool from(PyObject *o, const char *, double &out) { return to_double(o, out); }
};
template <>
struct Conv<float> {
    static bool from(PyObject *o, const char *, float &out) {
        double d;
        if (!to_double(o, d)) return false;
        out = float(d);
        return true;
    }
};
template <>
struct Conv<bool> {
    static bool from(PyObject *o, const char *, bool &out) {
        int r = PyObject_IsTrue(o);
        if (r < 0) return false;
        out = r != 0;
        return true;
    }
};
template <class X>
struct Conv<Arg<X>> {
    static bool from(PyObject *o, const char *name, Arg<X> &out) {
        if (!arg_type_test(o, TypeOf<X>::type, name, false)) return false;
        out.p = reinterpret_cast<X *>(o);
        return true;
    }
};
template <class X>
struct Conv<ArgOrNone<X>> {
    static bool from(PyObject *o, const char *name, ArgOrNone<X> &out) {
        if (!arg_type_test(o, TypeOf<X>::type, name, true)) return false;
        out.p = o == Py_None ? nullptr : reinterpret_cast<X *>(o);
        return true;
    }
};
template <class X>
struct Conv<Cast<X>> {
    static bool from(PyObject *o, const char *, Cast<X> &out) {
        if (!cast_test(o, TypeOf<X>::type, false)) return false;
        out.p = reinterpret_cast<X *>(o);
        return true;
    }
};
template <>
struct Conv<NdArray> {
    static bool from(PyObject *o, const char *name, NdArray &out) {
        if (!arg_type_test(o, ndarray_type, name, true)) return false;
        out.o = o;
        return true;
    }
};
template <>
struct Conv<CastNdArray> {
    static bool from(PyObject *o, const char *, CastNdArray &out) {
        if (!cast_test(o, ndarray_type, true)) return false;
        out.o = o;
        return true;
    }
};
template <class T, unsigned F, int D>
struct Conv<Buf<T, F, D>> {
    static bool from(PyObject *o, const char *, Buf<T, F, D> &out) { return out.acquire(o); }
};
template <class T, unsigned F, int D>
struct Conv<NdBuf<T, F, D>> {
    static bool from(PyObject *o, const char *name, NdBuf<T, F, D> &out) {
        if (!arg_type_test(o, ndarray_type, name, false)) {
            skip_traceback_once = true;
            return false;
        }
        return out.acquire(o);
    }
};
template <class A>
struct Conv<After<A>> {
    static bool from(PyObject *o, const char *name, After<A> &out) { return Conv<A>::from(o, name, out); }
};
template <class A>
struct Conv<std::optional<A>> {
    static bool from(PyObject *o, const char *name, std::optional<A> &out) {
        out.emplace();
        return Conv<A>::from(o, name, *out);
    }
};

// Parameters converted in the second pass.
template <class A>
struct IsLate : std::false_type {};
template <class A>
struct IsLate<After<A>> : std::true_type {};
template <class A>
struct IsLate<std::optional<After<A>>> : std::true_type {};

template <class A>
struct IsOptional : std::false_type {};
template <class A>
struct IsOptional<std::optional<A>> : std::true_type {};

// ---------------------------------------------------------------------------
// Results: native values to Python objects

inline PyObject *to_py(PyObject *o) { return o; }  // already a new reference
inline PyObject *to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject *to_py(float v) { return PyFloat_FromDouble(double(v)); }
inline PyObject *to_py(int32_t v) { return PyLong_FromLong(v); }
inline PyObject *to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject *to_py(int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject *to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject *to_py(bool v) { return PyBool_FromLong(v); }

// Native arguments handed to a Python override (new references).
inline PyObject *arg_to_py(PyObject *o) { Py_XINCREF(o); return o; }
inline PyObject *arg_to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject *arg_to_py(float v) { return PyFloat_FromDouble(double(v)); }
inline PyObject *arg_to_py(int32_t v) { return PyLong_FromLong(v); }
inline PyObject *arg_to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject *arg_to_py(bool v) { return PyBool_FromLong(v); }
template <class X>
PyObject *arg_to_py(X *o) {
    PyObject *p = reinterpret_cast<PyObject *>(o);
    if (!p) p = Py_None;
    Py_INCREF(p);
    return p;
}
template <class T, unsigned F, int D>
PyObject *arg_to_py(const Buf<T, F, D> &b) {
    PyObject *o = b.object() ? b.object() : Py_None;
    Py_INCREF(o);
    return o;
}

// Override results to native values.
inline bool result_from_py(PyObject *o, double &out) {
    out = PyFloat_AsDouble(o);
    return !(out == -1.0 && PyErr_Occurred());
}
inline bool result_from_py(PyObject *o, float &out) {
    double d;
    if (!result_from_py(o, d)) return false;
    out = float(d);
    return true;
}
inline bool result_from_py(PyObject *o, int32_t &out) { return to_int32(o, out); }
inline bool result_from_py(PyObject *o, bool &out) {
    int r = PyObject_IsTrue(o);
    if (r < 0) return false;
    out = r != 0;
    return true;
}

// ---------------------------------------------------------------------------
// Argument parsing

// Parses a fast call against the parameter names: positional first, then
// keywords; fills out[i] (borrowed) or leaves it null when not given.
// nreq leading parameters are required.
bool parse_fast(const char *func, PyObject *const *names, Py_ssize_t nparams, Py_ssize_t nreq,
                PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

// The same for a tuple and a dict (type slots: __init__, __new__).
bool parse_tuple(const char *func, PyObject *const *names, Py_ssize_t nparams, Py_ssize_t nreq,
                 PyObject *args, PyObject *kwds, PyObject **out);

// Interned text of a C string, kept for the life of the process.
PyObject *intern(const char *s);

// ---------------------------------------------------------------------------
// Declared methods

// The keyword of a parameter declared as "name" or "name=default"
// (a process-lifetime string).
const char *param_name(const char *declared);

// "name($self, a, b=0, /)\n--\n\n" followed by the docstring: the text
// signature the interpreter reads from a method's doc (process lifetime).
const char *method_doc(const char *name, std::initializer_list<const char *> params, bool positional_only,
                       const char *doc);

template <auto F, class Fn = decltype(F)>
struct Method;

enum class Kind { NoArgs, Positional, Keywords };

template <auto F, class R, class S, class... A>
struct Method<F, R (*)(S *, A...)> {
    static constexpr Py_ssize_t N = sizeof...(A);
    static inline std::string qualname;
    static inline const char *name = nullptr;
    static inline PyObject *name_obj = nullptr;
    static inline PyObject *kw[N > 0 ? N : 1] = {};
    static inline const char *argnames[N > 0 ? N : 1] = {};
    static inline PyCFunction ml_meth = nullptr;  // identifies the built-in method

    static constexpr Py_ssize_t required() {
        Py_ssize_t n = 0;
        bool opt[] = {IsOptional<A>::value..., false};
        while (n < N && !opt[n]) ++n;
        return n;
    }

    template <size_t... I>
    static PyObject *convert_and_call(S *self, PyObject *const *vals, std::index_sequence<I...>) {
        std::tuple<A...> conv;
        bool ok = true;
        skip_traceback_once = false;
        // Two passes: plain parameters in order, then the After<...> ones.
        ((ok = ok && (IsLate<A>::value || vals[I] == nullptr ||
                      Conv<A>::from(vals[I], argnames[I], std::get<I>(conv)))), ...);
        ((ok = ok && (!IsLate<A>::value || vals[I] == nullptr ||
                      Conv<A>::from(vals[I], argnames[I], std::get<I>(conv)))), ...);
        if (!ok) return nullptr;
        return invoke(self, std::get<I>(conv)...);
    }

    template <class... P>
    static PyObject *invoke(S *self, P &...p) {
        try {
            if constexpr (std::is_same<R, PyObject *>::value) {
                return F(self, std::move(p)...);
            } else if constexpr (std::is_void<R>::value) {
                F(self, std::move(p)...);
                if (PyErr_Occurred()) return nullptr;
                Py_RETURN_NONE;
            } else {
                R r = F(self, std::move(p)...);
                if (PyErr_Occurred()) return nullptr;
                return to_py(r);
            }
        } catch (...) {
            translate_exception();
            return nullptr;
        }
    }

    static PyObject *finish(PyObject *r) {
        if (!r && !skip_traceback_once) add_traceback(qualname.c_str());
        skip_traceback_once = false;
        return r;
    }

    static PyObject *noargs(PyObject *self, PyObject *) {
        PyObject *vals[1] = {nullptr};
        return finish(convert_and_call(reinterpret_cast<S *>(self), vals, std::index_sequence_for<A...>()));
    }
    static PyObject *positional(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
        if (nargs != N) {
            raise_arg_count(name, true, N, N, nargs);
            return finish(nullptr);
        }
        return finish(convert_and_call(reinterpret_cast<S *>(self), args, std::index_sequence_for<A...>()));
    }
    static PyObject *keywords(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        PyObject *vals[N > 0 ? N : 1] = {};
        if (!parse_fast(name, kw, N, required(), args, nargs, kwnames, vals)) return finish(nullptr);
        return finish(convert_and_call(reinterpret_cast<S *>(self), vals, std::index_sequence_for<A...>()));
    }

    // tp_init: the arguments of the type call, by position or keyword.
    static int init(PyObject *self, PyObject *args, PyObject *kwds) {
        PyObject *vals[N > 0 ? N : 1] = {};
        PyObject *r = parse_tuple(name, kw, N, required(), args, kwds, vals)
                          ? convert_and_call(reinterpret_cast<S *>(self), vals, std::index_sequence_for<A...>())
                          : nullptr;
        if (!finish(r)) return -1;
        Py_DECREF(r);
        return 0;
    }

    static void bind(const std::string &cls, const char *n, std::initializer_list<const char *> names) {
        qualname = cls + "." + n;
        name = n;
        name_obj = intern(n);
        size_t i = 0;
        for (const char *a : names) {
            if (i < size_t(N)) {
                argnames[i] = param_name(a);
                kw[i] = intern(argnames[i]);
            }
            ++i;
        }
    }
};

// The qualified name of a declared method ("pallum.nubrel.X.name").
template <auto F>
const char *qualname() {
    return Method<F>::qualname.c_str();
}

// Declares F as the type's __init__, taking its arguments by position or
// keyword under the given names (trailing std::optional parameters may be
// left out), and sets the type's doc to the constructor's signature and
// the docstring (see set_type_doc).  Messages name "__init__", tracebacks
// "<tp_name>.__init__".
template <auto F>
void set_init(PyTypeObject &t, std::initializer_list<const char *> params, const char *doc = nullptr);

// One type's Python-visible method list.
class MethodList {
public:
    explicit MethodList(std::string cls) : cls_(std::move(cls)) {}

    template <auto F>
    MethodList &noargs(const char *name, const char *doc = nullptr) {
        using M = Method<F>;
        static_assert(M::N == 0, "noargs method with parameters");
        M::bind(cls_, name, {});
        return add(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::noargs)), METH_NOARGS,
                   method_doc(name, {}, true, doc), M::ml_meth);
    }
    // Exactly N positional arguments, no keywords.
    template <auto F>
    MethodList &pos(const char *name, std::initializer_list<const char *> args = {}, const char *doc = nullptr) {
        using M = Method<F>;
        M::bind(cls_, name, args);
        return add(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::positional)), METH_FASTCALL,
                   method_doc(name, args, true, doc), M::ml_meth);
    }
    // By position or keyword under the given names; trailing std::optional
    // parameters may be left out.
    template <auto F>
    MethodList &kw(const char *name, std::initializer_list<const char *> args, const char *doc = nullptr) {
        using M = Method<F>;
        M::bind(cls_, name, args);
        return add(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::keywords)),
                   METH_FASTCALL | METH_KEYWORDS, method_doc(name, args, false, doc), M::ml_meth);
    }
    // A method written directly against the C API (e.g. __reduce_ex__
    // wrappers); `params` and `positional_only` give its text signature.
    MethodList &raw(const char *name, PyCFunction f, int flags, std::initializer_list<const char *> params,
                    bool positional_only, const char *doc = nullptr) {
        PyCFunction dummy;
        return add(name, f, flags, method_doc(name, params, positional_only, doc), dummy);
    }
    // A null-terminated table that lives as long as the process.
    PyMethodDef *table();
    const std::string &cls() const { return cls_; }

private:
    MethodList &add(const char *name, PyCFunction f, int flags, const char *doc, PyCFunction &slot) {
        slot = f;
        defs_.push_back(PyMethodDef{name, f, flags, doc});
        return *this;
    }
    std::string cls_;
    std::vector<PyMethodDef> defs_;
};

// ---------------------------------------------------------------------------
// Override dispatch
//
// An overridable native method called with dispatch on first checks whether
// the instance can carry overrides (its type has an instance dict); if so it
// looks the method's name up on the instance, and unless it finds the
// built-in method itself, calls what it found with the native arguments as
// Python objects and converts the result.  Returns true when an override ran
// (or failed): then `result` holds the converted value.
//   - number and truth results: failures are reported unraisably and the
//     result is 0 / false;
//   - object results (override_object): must be None or an instance of
//     `expected`, else TypeError "Cannot convert ..."; failures propagate
//     with the method's traceback entry (result null).

// Looks the name up; returns a new reference to an override, or null with
// *failed false when there is none, or null with *failed true on error.
PyObject *find_override(PyObject *self, PyObject *name, PyCFunction own, bool *failed);

template <class... A>
PyObject *call_override(PyObject *meth, A &&...args) {
    PyObject *argv[sizeof...(A) + 1] = {nullptr, arg_to_py(args)...};
    bool ok = true;
    for (size_t i = 1; i <= sizeof...(A); ++i) ok = ok && argv[i] != nullptr;
    PyObject *r = ok ? PyObject_Vectorcall(meth, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                     : nullptr;
    for (size_t i = 1; i <= sizeof...(A); ++i) Py_XDECREF(argv[i]);
    return r;
}

template <auto PyF, class R, class S, class... A>
bool override_call(S *self, R &result, A &&...args) {
    using M = Method<PyF>;
    PyObject *o = reinterpret_cast<PyObject *>(self);
    if (!has_instance_dict(o)) return false;
    bool failed = false;
    Ref meth(find_override(o, M::name_obj, M::ml_meth, &failed));
    if (!meth && !failed) return false;
    result = R();
    if (meth) {
        Ref r(call_override(meth.get(), std::forward<A>(args)...));
        if (r && result_from_py(r.get(), result)) return true;
    }
    result = R();
    unraisable(M::qualname.c_str());
    return true;
}

template <auto PyF, class S, class... A>
bool override_object(S *self, PyTypeObject *expected, PyObject *&result, A &&...args) {
    using M = Method<PyF>;
    PyObject *o = reinterpret_cast<PyObject *>(self);
    result = nullptr;
    if (!has_instance_dict(o)) return false;
    bool failed = false;
    Ref meth(find_override(o, M::name_obj, M::ml_meth, &failed));
    if (!meth && !failed) return false;
    if (meth) {
        Ref r(call_override(meth.get(), std::forward<A>(args)...));
        if (r && (!expected || cast_test(r.get(), expected, true))) result = r.release();
    }
    if (!result) add_traceback(M::qualname.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Static types and native method tables

// Key of the method-table capsule in every type's attribute dictionary.
constexpr const char *kTableKey = "__pallum_methods__";

// Resets a static type object for the family's setup code to fill.
void init_type(PyTypeObject &t, const char *name, Py_ssize_t basicsize, unsigned long flags);

// Sets the type's doc to its constructor's text signature ("Cls(a, b=None)"
// from the parameters as declared for methods) followed by the docstring;
// with no docstring, __doc__ stays None.
void set_type_doc(PyTypeObject &t, std::initializer_list<const char *> params, const char *doc = nullptr);

template <auto F>
void set_init(PyTypeObject &t, std::initializer_list<const char *> params, const char *doc) {
    Method<F>::bind(t.tp_name, "__init__", params);
    t.tp_init = &Method<F>::init;
    set_type_doc(t, params, doc);
}

// Readies the type and, when a table is given, stores its capsule.
bool ready_type(PyTypeObject *t, void *table);

// Reads the table capsule from a type's own dict (pallum.learn): null with
// KeyError when missing, the interpreter's ValueError for an object that
// is not an unnamed capsule.
void *table_of(PyTypeObject *t);

// ---------------------------------------------------------------------------
// Start-up pieces shared by both modules

// One type of a module as its family sets it up: the type object (filled,
// not yet readied) and its native method table (null for none).
struct TypeEntry {
    PyTypeObject *type;
    void *table;
};
using TypeSetup = TypeEntry (*)();

// Sets up (once per process: a start-up that failed after readying some
// types leaves them readied, and a static type object must not be reset),
// readies, publishes the table capsule of, and binds under its short name
// each type in order.  `made` has one entry per setup and lives as long as
// the process.
bool add_types(PyObject *mod, std::initializer_list<TypeSetup> setups, std::vector<TypeEntry> &made);

// The interpreter's version against the one the module was built for; a
// different major or minor version only warns.
bool check_version(const char *module);

// How a type's instance size is held against the size seen at build time.
enum SizeCheck : unsigned {
    kLenient = 0,     // smaller: ValueError; larger: RuntimeWarning only
    kExact = 1,       // any difference: ValueError
    kBuiltFirst = 2,  // the messages give the built-against size first
};
// Looks clsname up in mod: TypeError "%.200s.%.200s is not a type object"
// unless a type; then the size rule.  *out (when given) gets a new
// reference to the type.
bool check_type_size(PyObject *mod, const char *modname, const char *clsname, Py_ssize_t expected,
                     PyTypeObject **out, unsigned how = kLenient);

// builtins.type and numpy's dtype, flatiter, broadcast, ndarray and ufunc
// against the sizes seen at build time (kLenient, with kBuiltFirst for the
// order of the numbers in the messages); sets ndarray_type.
bool check_interpreter_sizes(unsigned how);

// Imports `name` as a module of the package first and, when that raises
// ImportError (or a subclass), at top level.  New reference or null.
PyObject *import_package_first(const char *package, const char *name);

// Looks each name up in the interpreter's builtins once and keeps a new
// reference in *slot (NameError "name '%U' is not defined" when missing),
// so later changes to the builtins do not reach the module.
struct BuiltinSlot {
    const char *name;
    PyObject **slot;
};
bool keep_builtins(std::initializer_list<BuiltinSlot> names);

// A module global by name: the module's dict first, then the builtins;
// NameError "name '%U' is not defined" when missing.  New reference.
PyObject *lookup_global(PyObject *module_dict, const char *name);

}  // namespace pyb

#endif
