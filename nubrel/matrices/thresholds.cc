// Column thresholds of the CSR matrices and their application:
// thresholds_norm, thresholds_quantile, thresholds_nonzero, get_quantiles,
// and apply_threshold / apply_scaling, whose results are written row by row
// straight into a new CSRMatrixD, as the transforms write theirs.
//
// A threshold array holds one element per column id, of the member's
// element type (thresholds_norm of int matrices apart: means don't fit
// int32, so it computes and returns float64).  The rank methods read the
// stored values of each column from the rows of the transposed matrix; when
// that is of the member's exact class its rows are read in place, and a
// selection finds the element that sorting the column's values would put at
// the rank, instead of a sorted Python list per column.
#include "matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../../core/rank_select.h"

namespace nubrel {

namespace {

// Arrays that these methods read or make; a dtype mismatch names the
// element type as numpy's typedef ('float64_t').
constexpr unsigned kIn = pyb::kNumpyName;
constexpr unsigned kOut = pyb::kNumpyName | pyb::kWritable;

// Element type in which thresholds_norm computes.
template <class T>
using NormType = std::conditional_t<std::is_same<T, int>::value, double, T>;

// f(a, b) with Python arithmetic; a null operand (an earlier step failed,
// its exception pending) gives null, so a formula checks once at its end.
inline pyb::Ref py_op(PyObject *(*f)(PyObject *, PyObject *), PyObject *a, PyObject *b) {
    return pyb::Ref(a && b ? f(a, b) : nullptr);
}

inline pyb::Ref py_float(double v) { return pyb::Ref(PyFloat_FromDouble(v)); }

// A new list of the values as Python numbers.
template <class T>
pyb::Ref py_list(const std::vector<T> &vals) {
    pyb::Ref list(PyList_New(Py_ssize_t(vals.size())));
    if (!list) return list;
    for (size_t k = 0; k < vals.size(); ++k) {
        PyObject *v = pyb::to_py(vals[k]);
        if (!v) return pyb::Ref();
        PyList_SET_ITEM(list.get(), Py_ssize_t(k), v);
    }
    return list;
}

inline bool list_index_error() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return false;
}

// a is a one-dimensional numpy array of E (only tested: numpy does the
// arithmetic on it).
template <class E>
bool check_array(PyObject *a) {
    if (!a || !pyb::cast_test(a, pyb::ndarray_type, false)) return false;
    pyb::Buf<E, kIn> b;
    return b.acquire(a);
}

// The matrix's column sums (the array its method `method` returns), divided
// by the row count: in place for float matrices; int matrices, whose int32
// sums can't hold the means, divide into a new float64 array.
template <class T>
pyb::Ref column_means(PyObject *matrix, const char *method, PyObject *rows) {
    pyb::Ref sums(PyObject_CallMethod(matrix, method, nullptr));
    if (!check_array<T>(sums.get())) return pyb::Ref();
    pyb::Ref means = py_op(std::is_same<T, int>::value ? PyNumber_TrueDivide : PyNumber_InPlaceTrueDivide,
                           sums.get(), rows);
    if (!check_array<NormType<T>>(means.get())) return pyb::Ref();
    return means;
}

// The stored values of the source's columns, one column at a time, as the
// rows of the transposed matrix T (the result of the matrix's transpose,
// called by name) give them.
template <class T>
class ColumnValues {
public:
    bool open(CSRMatrixObject<T> *self) {
        static PyObject *const name = pyb::intern("transpose");
        PyTypeObject *cls = pyb::TypeOf<CSRMatrixObject<T>>::type;
        t_ = pyb::Ref(PyObject_CallMethodNoArgs(reinterpret_cast<PyObject *>(self), name));
        if (!t_ || !pyb::cast_test(t_.get(), cls, false)) return false;
        // The exact class's row lookup and its rows' iteration are the
        // system's own: its record is read in place.
        in_place_ = Py_TYPE(t_.get()) == cls;
        return true;
    }
    PyObject *transposed() const { return t_.get(); }

    // Takes the values of column i (row i of T).
    bool read(Py_ssize_t i) {
        list_ = pyb::Ref();
        if (!in_place_) return read_rows(i);
        const CSRMatrix<T> &rec = record_of(reinterpret_cast<CSRMatrixObject<T> *>(t_.get()));
        if (i >= Py_ssize_t(rec.num_rows)) {  // as T[i] raises
            PyErr_SetNone(PyExc_IndexError);
            slot_failed(MatrixNames<T>::cls, "__getitem__");
            return false;
        }
        const uint32_t b = uint32_t(rec.offsets[i]), e = uint32_t(rec.offsets[i + 1]);
        const auto values = rec.vals();
        vals_.resize(std::max(b, e) - b);
        for (size_t k = 0; k < vals_.size(); ++k) vals_[k] = values[ptrdiff_t(b + k)];
        // A NaN has no place in an order: a column holding one is sorted as
        // a Python list, whose outcome then depends on the input order.
        if constexpr (std::is_floating_point<T>::value) {
            if (std::any_of(vals_.begin(), vals_.end(), [](T v) { return v != v; })) return sort_as_list();
        }
        return true;
    }

    Py_ssize_t size() const { return list_ ? PyList_GET_SIZE(list_.get()) : Py_ssize_t(vals_.size()); }

    // The element at position idx (0 <= idx < size()) of the column's
    // values sorted ascending; read() must come first, once per pick.
    bool pick(Py_ssize_t idx, T &out) {
        if (list_) return pyb::Conv<T>::from(PyList_GET_ITEM(list_.get(), idx), "", out);
        out = stable_rank_value(vals_.data(), vals_.size(), size_t(idx));
        return true;
    }

private:
    // Row i of T through its row lookup and iteration: (index, value) pairs
    // whose values go into a list, which is sorted.
    bool read_rows(Py_ssize_t i) {
        pyb::Ref key(PyLong_FromSsize_t(i));
        pyb::Ref row(key ? PyObject_GetItem(t_.get(), key.get()) : nullptr);
        pyb::Ref it(row ? PyObject_GetIter(row.get()) : nullptr);
        pyb::Ref list(it ? PyList_New(0) : nullptr);
        if (!list) return false;
        while (PyObject *item = PyIter_Next(it.get())) {
            pyb::Ref pair(item);
            PyObject *v[2];
            if (!pyb::unpack(item, 2, v)) return false;
            pyb::Ref index(v[0]), value(v[1]);
            if (PyList_Append(list.get(), value.get()) < 0) return false;
        }
        if (PyErr_Occurred() || PyList_Sort(list.get()) < 0) return false;
        list_ = std::move(list);
        return true;
    }

    bool sort_as_list() {
        pyb::Ref list = py_list(vals_);
        if (!list || PyList_Sort(list.get()) < 0) return false;
        list_ = std::move(list);
        return true;
    }

    pyb::Ref t_;
    bool in_place_ = false;
    std::vector<T> vals_;  // in place: a copy of the column's values, in row order
    pyb::Ref list_;        // otherwise: the column's values as a sorted list
};

// The position that vals[int(L * q)] reads in a list of L values: Python's
// multiplication and int(), then list indexing (a negative position counts
// from the end).  False with the exception Python raises.
bool nonzero_position(Py_ssize_t L, PyObject *q, Py_ssize_t &pos) {
    Py_ssize_t p;
    const double x = PyFloat_CheckExact(q) ? double(L) * PyFloat_AS_DOUBLE(q) : NAN;
    if (std::isfinite(x) && std::fabs(x) < 0x1p62) {
        p = Py_ssize_t(x);  // int() of a float: truncation toward zero
    } else {
        // Any other q, and the products whose int() fails or is huge.
        pyb::Ref len(PyLong_FromSsize_t(L));
        pyb::Ref product = py_op(PyNumber_Multiply, len.get(), q);
        pyb::Ref index(product ? PyNumber_Long(product.get()) : nullptr);
        if (!index) return false;
        p = PyNumber_AsSsize_t(index.get(), PyExc_IndexError);
        if (p == -1 && PyErr_Occurred()) return false;
    }
    if (p < 0) p += L;
    if (p < 0 || p >= L) return list_index_error();
    pos = p;
    return true;
}

// A list or tuple of exact floats and ints: multiplying and converting them
// runs no Python code.
bool plain_numbers(PyObject *qs) {
    if (!PyList_CheckExact(qs) && !PyTuple_CheckExact(qs)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(qs);
    PyObject **items = PySequence_Fast_ITEMS(qs);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyFloat_CheckExact(items[i]) && !PyLong_CheckExact(items[i])) return false;
    return true;
}

}  // namespace

// apply_threshold: 1.0 where an entry reaches its column's threshold,
// compared in the element type; nothing elsewhere, also where either side
// is NaN.
struct Indicator {
    template <class T>
    static int entry(T v, T u, double &x) {
        if (!(v >= u)) return 0;
        x = 1.0;
        return 1;
    }
};

// apply_scaling: each entry divided by its column's threshold, capped at
// 1.0; every entry is kept.
struct CappedScale {
    static double quotient(double v, double u) { return v / u; }
    static double quotient(float v, float u) { return double(v / u); }
    // Floor division, in 64 bits: INT32_MIN / -1 does not fit 32 (and
    // traps); its quotient 2^31 caps at 1.0 like any other above 1.
    static double quotient(int v, int u) {
        const int64_t a = v, b = u;
        int64_t q = a / b;
        if (q * b != a && (a < 0) != (b < 0)) --q;
        return double(q);
    }
    template <class T>
    static int entry(T v, T u, double &x) {
        if (u == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError,
                            std::is_same<T, int>::value ? "integer division or modulo by zero" : "float division");
            return -1;
        }
        const double r = quotient(v, u);
        x = r >= 1.0 ? 1.0 : r;
        return 1;
    }
};

// mean + z·sqrt(f·(sq - mean·mean)) over the R rows, with z the inverse
// error function of 2q - 1, f = n / (n - 1) for the column count n; numpy
// does the array arithmetic.
template <class T>
PyObject *Csr<T>::thresholds_norm(Self *self, PyObject *q) {
    using E = NormType<T>;
    PyObject *me = reinterpret_cast<PyObject *>(self);
    pyb::Ref two = py_float(2.0), one = py_float(1.0);
    pyb::Ref twice = py_op(PyNumber_Multiply, two.get(), q);
    pyb::Ref arg = py_op(PyNumber_Subtract, twice.get(), one.get());
    double x;
    if (!arg || !pyb::to_double(arg.get(), x)) return nullptr;
    const double z = inverse_erf(x);
    // get_maxcol() + 1 in 32-bit arithmetic.
    const double n = double(int32_t(uint32_t(self->vtab->get_maxcol(self, 0)) + 1u));
    if (n - 1.0 == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        return nullptr;
    }
    const Py_ssize_t rows = PyObject_Length(me);
    if (rows < 0) return nullptr;
    pyb::Ref r(PyLong_FromSsize_t(rows));
    if (!r) return nullptr;
    pyb::Ref mean = column_means<T>(me, "right_marginals", r.get());
    if (!mean) return nullptr;
    pyb::Ref sq = column_means<T>(me, "right_squared_marginals", r.get());
    if (!sq) return nullptr;
    pyb::Ref f = py_float(n / (n - 1.0));
    pyb::Ref square = py_op(PyNumber_Multiply, mean.get(), mean.get());
    pyb::Ref excess = py_op(PyNumber_Subtract, sq.get(), square.get());
    pyb::Ref variance = py_op(PyNumber_Multiply, f.get(), excess.get());
    if (!variance) return nullptr;
    pyb::Ref np(lookup_global("numpy"));
    pyb::Ref sqrt(np ? PyObject_GetAttrString(np.get(), "sqrt") : nullptr);
    pyb::Ref deviation(sqrt ? PyObject_CallOneArg(sqrt.get(), variance.get()) : nullptr);
    if (!check_array<E>(deviation.get())) return nullptr;
    pyb::Ref zf = py_float(z);
    pyb::Ref shift = py_op(PyNumber_Multiply, zf.get(), deviation.get());
    return py_op(PyNumber_Add, mean.get(), shift.get()).release();
}

// Per column i of the transpose's n: the value of rank max(L - k, 0) among
// its L sorted values, k = int((1.0 - q)·n + 0.5) (at least 1) counting
// from the top.
template <class T>
PyObject *Csr<T>::thresholds_quantile(Self *self, PyObject *q) {
    ColumnValues<T> cols;
    if (!cols.open(self)) return nullptr;
    const Py_ssize_t n = PyObject_Length(cols.transposed());
    if (n < 0) return nullptr;
    pyb::Ref result;
    pyb::Buf<T, kOut> out;
    if (!numpy_array("zeros", n, MatrixNames<T>::dtype, result, out)) return nullptr;
    pyb::Ref one = py_float(1.0), half = py_float(0.5), count(PyLong_FromSsize_t(n));
    pyb::Ref rest = py_op(PyNumber_Subtract, one.get(), q);
    pyb::Ref scaled = py_op(PyNumber_Multiply, count.get(), rest.get());
    pyb::Ref rounded = py_op(PyNumber_Add, scaled.get(), half.get());
    int32_t k;
    if (!rounded || !pyb::to_int32(rounded.get(), k)) return nullptr;
    if (k == 0) k = 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!cols.read(i)) return nullptr;
        const Py_ssize_t len = cols.size();
        // In 64 bits: a k near INT32_MIN must not wrap into a valid rank.
        const int64_t idx = std::max<int64_t>(int64_t(len) - k, 0);
        if (idx >= len) {
            list_index_error();
            return nullptr;
        }
        T v;
        if (!cols.pick(Py_ssize_t(idx), v) || !out.in_bounds(i)) return nullptr;
        out[i] = v;
    }
    return result.release();
}

// Per column i up to get_maxcol(): the value at list position int(L·q) of
// its L sorted values.
template <class T>
PyObject *Csr<T>::thresholds_nonzero(Self *self, PyObject *q) {
    const int32_t n = int32_t(uint32_t(self->vtab->get_maxcol(self, 0)) + 1u);
    ColumnValues<T> cols;
    if (!cols.open(self)) return nullptr;
    pyb::Ref result;
    pyb::Buf<T, kOut> out;
    if (!numpy_array("zeros", n, MatrixNames<T>::dtype, result, out)) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        Py_ssize_t idx;
        T v;
        if (!cols.read(i) || !nonzero_position(cols.size(), q, idx) || !cols.pick(idx, v) || !out.in_bounds(i))
            return nullptr;
        out[i] = v;
    }
    return result.release();
}

// The values at the fractions qs of all stored values sorted ascending: the
// values are copied into a numpy array, which its sort orders.  When that is
// an exact ndarray (whose sort Python can't replace) and qs a list or tuple
// of plain numbers (whose positions are worked out without running Python
// code), the record is instead read in place and only the ranks asked for
// are selected, unless values that compare equal differ in their bits
// (0.0 beside -0.0, NaNs): there only the sort can tell which one it puts
// at a rank.
template <class T>
PyObject *Csr<T>::get_quantiles(Self *self, PyObject *qs) {
    const uint32_t nnz = uint32_t(record_of(self).nnz());
    pyb::Ref vals_obj;
    pyb::Buf<T, kOut> vals;
    if (!numpy_array("empty", Py_ssize_t(nnz), MatrixNames<T>::dtype, vals_obj, vals)) return nullptr;
    // numpy may have run Python code that refilled the matrix, or handed
    // back an array of another length: part of the array would hold no value
    // of any record, or the values would not fit.
    const uint32_t now = uint32_t(record_of(self).nnz());
    // The fill writes one element per value the matrix holds now: an array
    // shorter than that would be written past its end, which the bounds
    // test refuses.
    if (vals.size() < Py_ssize_t(now)) {
        pyb::raise_out_of_bounds(0);
        return nullptr;
    }
    if (now != nnz || vals.size() != Py_ssize_t(nnz)) {
        PyErr_Format(PyExc_RuntimeError,
                     "the matrix was refilled, or numpy.empty gave an array of another length, while get_quantiles "
                     "made its work array: %u values asked for, the matrix holds %u, the array %zd",
                     nnz, now, vals.size());
        return nullptr;
    }
    // From here no Python code runs before the array is filled: the fill
    // comes at once, or (selection) after the positions, which a list or
    // tuple of plain numbers gives without any.
    auto fill_and_sort = [&] {
        const CSRMatrix<T> &rec = record_of(self);
        for (Py_ssize_t j = 0; j < Py_ssize_t(nnz); ++j) vals[j] = rec.vals()[j];
        return pyb::Ref(PyObject_CallMethod(vals_obj.get(), "sort", nullptr)).get() != nullptr;
    };
    bool in_place = Py_TYPE(vals_obj.get()) == pyb::ndarray_type && plain_numbers(qs);
    if (!in_place && !fill_and_sort()) return nullptr;

    std::vector<size_t> positions;
    pyb::Ref count(PyLong_FromUnsignedLong(nnz));
    if (!count) return nullptr;
    // Position int(nnz * q), clamped; false with the exception that the
    // arithmetic, the conversion or the bounds test raises.
    auto add_position = [&](PyObject *q) {
        pyb::Ref product = py_op(PyNumber_Multiply, count.get(), q);
        coordinate_t p;
        if (!product || !pyb::to_coord(product.get(), p)) return false;
        if (p >= nnz) p = nnz - 1;  // unsigned: with no values, past any array
        if (!vals.in_bounds(Py_ssize_t(p))) return false;
        positions.push_back(p);
        return true;
    };
    if (in_place) {
        // By index: an iterator object is one the collector tracks, and
        // making one can start a collection, which runs Python code.
        PyObject **items = PySequence_Fast_ITEMS(qs);
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(qs); i < n; ++i)
            if (!add_position(items[i])) return nullptr;
    } else {
        pyb::Ref it(PyObject_GetIter(qs));
        if (!it) return nullptr;
        while (PyObject *item = PyIter_Next(it.get())) {
            pyb::Ref q(item);
            if (!add_position(q.get())) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }

    std::vector<T> picked(positions.size());
    if (in_place) {
        std::vector<size_t> ranks(positions);
        std::sort(ranks.begin(), ranks.end());
        ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
        std::vector<T> found(ranks.size());
        in_place = select_by_key(record_of(self).values, size_t(nnz), ranks.data(), ranks.size(), found.data());
        if (in_place)
            for (size_t k = 0; k < positions.size(); ++k)
                picked[k] = found[size_t(std::lower_bound(ranks.begin(), ranks.end(), positions[k]) - ranks.begin())];
        else if (!fill_and_sort())
            return nullptr;
    }
    if (!in_place)
        for (size_t k = 0; k < positions.size(); ++k) picked[k] = vals[Py_ssize_t(positions[k])];
    return py_list(picked).release();
}

template <class T>
template <class Rule>
PyObject *Csr<T>::apply(Self *self, pyb::NdBuf<T, pyb::kNumpyName> thr) {
    return apply_body<Rule>(self, thr);
}

template <class T>
template <class Rule>
PyObject *Csr<T>::apply_native(Self *self, PyObject *thr, int skip_dispatch) {
    PyObject *result;
    if (!skip_dispatch &&
        pyb::override_object<&Csr<T>::template apply<Rule>>(self, pyb::TypeOf<CSRMatrixObject<double>>::type, result,
                                                             thr))
        return result;
    pyb::Buf<T, pyb::kNumpyName> b;
    result = b.acquire(thr) ? apply_body<Rule>(self, b) : nullptr;
    if (!result) pyb::add_traceback(pyb::qualname<&Csr<T>::template apply<Rule>>());
    return result;
}

// Every entry's column is tested against the length of thr before its value
// is looked at, also where the entry would be dropped.
template <class T>
template <class Rule>
PyObject *Csr<T>::apply_body(Self *self, const pyb::Buf<T, pyb::kNumpyName> &thr) {
    CSRMatrix<double> *rec;
    try {
        // Nothing below runs Python code until the result is complete.
        const CSRMatrix<T> &m = record_of(self);
        CsrRowBuilder<double> out(m.num_rows, size_t(uint32_t(m.nnz())));
        const Py_ssize_t len = thr.size();
        const bool ok = unaligned::visit(
            [&](auto columns, auto values) {
                for (uint32_t i = 0; i < m.num_rows; ++i) {
                    for (uint32_t j = uint32_t(m.offsets[i]); j < uint32_t(m.offsets[i + 1]); ++j) {
                        const coordinate_t c = columns[j];
                        if (Py_ssize_t(c) >= len) {
                            pyb::raise_out_of_bounds(0);
                            return false;
                        }
                        double x;
                        const int keep = Rule::entry(T(values[j]), T(thr[c]), x);
                        if (keep < 0) return false;
                        if (keep) out.add(i, c, x);
                    }
                }
                return true;
            },
            static_cast<const coordinate_t *>(m.columns), static_cast<const T *>(m.values));
        if (!ok) return nullptr;
        rec = out.finish();
    } catch (...) {
        pyb::translate_exception();
        return nullptr;
    }
    return Csr<double>::wrap_record(rec);
}

#define PALLUM_THRESHOLDS(T)                                                                        \
    template struct Csr<T>;                                                                        \
    template PyObject *Csr<T>::apply<Indicator>(Self *, pyb::NdBuf<T, pyb::kNumpyName>);           \
    template PyObject *Csr<T>::apply<CappedScale>(Self *, pyb::NdBuf<T, pyb::kNumpyName>);         \
    template PyObject *Csr<T>::apply_native<Indicator>(Self *, PyObject *, int);                   \
    template PyObject *Csr<T>::apply_native<CappedScale>(Self *, PyObject *, int);

PALLUM_THRESHOLDS(int)
PALLUM_THRESHOLDS(float)
PALLUM_THRESHOLDS(double)

}  // namespace nubrel
