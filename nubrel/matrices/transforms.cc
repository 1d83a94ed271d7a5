// Association transforms of the CSR matrices: transform_mi,
// transform_mi_discount, transform_ll and transform_l1.
//
// All four run in one frame: the retained entries, which come row by row in
// ascending column order, are written straight into the resulting
// CSRMatrixD's arrays (CsrRowBuilder: one scoring pass, and a copy to the
// exact size only when fewer than a quarter are kept); the result has as
// many rows as reach the last retained entry, as a VecD2 accumulator
// converted by its to_csr would give.  The row marginals come from the
// matrix's own left_marginals, which is all that transform_l1 reads; the
// other three also read its right_marginals and take the total as the sum
// of the row marginals.  Both methods are called by name so that Python
// overrides take effect.
#include <array>
#include <cmath>
#include <type_traits>
#include <vector>

#include "matrix.h"

namespace nubrel {

namespace {

constexpr const char *kFloatDivision = "float division";
// The interpreter's own text for a float division by zero, which the int
// and float32 members give where a log-likelihood divisor is 0.
constexpr const char *kFloatDivisionByZero = "float division by zero";

// Per-entry outcome of a rule.
enum Outcome { kError = -1, kSkip = 0, kKeep = 1 };

Outcome zero_division(const char *text) {
    PyErr_SetString(PyExc_ZeroDivisionError, text);
    return kError;
}

// ln of a value.  Int matrices hold mostly small counts and sums of them,
// whose logarithms come from a table made once (the same values std::log
// gives; ln 0 is -inf, and a negative int goes to std::log, which gives NaN).
inline double ln_value(double v) { return std::log(v); }
inline double ln_value(float v) { return std::log(double(v)); }
inline double ln_value(int v) {
    constexpr int kTableSize = 4096;
    static const std::array<double, kTableSize> table = [] {
        std::array<double, kTableSize> t{};
        for (int k = 0; k < kTableSize; ++k) t[size_t(k)] = std::log(double(k));
        return t;
    }();
    return unsigned(v) < unsigned(kTableSize) ? table[size_t(v)] : std::log(double(v));
}

// A marginal array returned by a method of the matrix, opened for reading.
template <class T>
struct Marginal {
    pyb::Ref array;
    pyb::Buf<T> buf;

    bool open(PyObject *matrix, const char *method) {
        array = pyb::Ref(PyObject_CallMethod(matrix, method, nullptr));
        return array && pyb::cast_test(array.get(), pyb::ndarray_type, false) && buf.acquire(array.get());
    }
    // ln of every element, so that a score takes one logarithm per column
    // instead of one per entry.
    std::vector<double> logs() const {
        std::vector<double> out(size_t(buf.size()));
        for (Py_ssize_t i = 0; i < buf.size(); ++i) out[size_t(i)] = ln_value(T(buf[i]));
        return out;
    }
};

}  // namespace

// The rules: start() once with the total N (rules that read the column
// marginals only), row() once per row with its marginal L and ln L (rules
// that use it), score() once per positive entry with its value v, its column
// marginal R (rules that use it) and ln R.

// Positive pointwise mutual information.
struct PositivePMI {
    static constexpr bool needs_lnL = true;  // ln of the row marginal
    static constexpr bool needs_right = true;
    static constexpr bool needs_R = false;  // ln R only
    double lnN = 0, a = 0;
    template <class T>
    void start(double N) { lnN = std::log(N); }
    void row(double, double lnL) { a = lnL - lnN; }
    template <class V>
    Outcome score(V v, double, double lnR, double &s) const {
        s = (ln_value(v) - lnR) - a;
        return s > 0 ? kKeep : kSkip;
    }
};

// PMI plus ln(v/(v+1)) plus ln(m/(m+1)) for the smaller marginal m.
struct DiscountedPMI {
    static constexpr bool needs_lnL = true;  // ln of the row marginal
    static constexpr bool needs_right = true;
    static constexpr bool needs_R = true;
    double lnN = 0, a = 0, L = 0;
    template <class T>
    void start(double N) { lnN = std::log(N); }
    void row(double left, double ln_left) {
        a = ln_left - lnN;
        L = left;
    }
    template <class V>
    Outcome score(V value, double R, double lnR, double &s) const {
        const double v = double(value);
        const double d1 = v + 1;
        if (d1 == 0) return zero_division(kFloatDivision);
        const double t1 = std::log1p(-1 / d1);
        const double m = R > L ? L : R;
        const double d2 = m + 1;
        if (d2 == 0) return zero_division(kFloatDivision);
        const double t2 = std::log1p(-1 / d2);
        s = (t1 + ((ln_value(value) - lnR) - a)) + t2;
        return s > 0 ? kKeep : kSkip;
    }
};

// Log-likelihood score of the entries that occur more often in their row
// than in the whole matrix.
struct LogLikelihood {
    static constexpr bool needs_lnL = false;  // ln of the row marginal
    static constexpr bool needs_right = true;
    static constexpr bool needs_R = true;
    double N = 0, N1 = 0, N2 = 0;
    const char *zero_text = kFloatDivision;
    template <class T>
    void start(double total) {
        N = total;
        zero_text = std::is_same<T, double>::value ? kFloatDivision : kFloatDivisionByZero;
    }
    void row(double left, double) {
        N1 = left;
        N2 = N - N1;
    }
    static double B(double q, double k, double n) {
        if (q == 0 || q == 1) return 0;
        return k * std::log(q) + (n - k) * std::log1p(-q);
    }
    template <class V>
    Outcome score(V value, double R, double, double &s) const {
        const double k1 = double(value);
        if (N == 0) return zero_division(kFloatDivision);
        if (N1 == 0) return zero_division(zero_text);
        const double p = R / N, p1 = k1 / N1;
        if (!(p1 > p)) return kSkip;
        if (N2 == 0) return zero_division(zero_text);
        const double k2 = R - k1, p2 = k2 / N2;
        s = ((-B(p, k1, N1) - B(p, k2, N2)) + B(p1, k1, N1)) + B(p2, k2, N2);
        return kKeep;
    }
};

// Each positive value divided by its row marginal.
struct RowShare {
    static constexpr bool needs_lnL = false;  // ln of the row marginal
    static constexpr bool needs_right = false;
    static constexpr bool needs_R = false;
    double L = 0;
    template <class T>
    void start(double) {}
    void row(double left, double) { L = left; }
    template <class V>
    Outcome score(V v, double, double, double &s) const {
        if (L == 0) return zero_division(kFloatDivision);
        s = double(v) / L;
        return kKeep;
    }
};

template <class T>
template <class Rule>
PyObject *Csr<T>::transform(Self *self) {
    return transform_body<Rule>(self);
}

// Native callers get the method's traceback entry on failure, as Python
// callers get it from the method wrapper.
template <class T>
template <class Rule>
PyObject *Csr<T>::transform_native(Self *self, int skip_dispatch) {
    PyObject *result;
    if (!skip_dispatch &&
        pyb::override_object<&Csr<T>::template transform<Rule>>(self, pyb::TypeOf<CSRMatrixObject<double>>::type,
                                                                 result))
        return result;
    result = transform_body<Rule>(self);
    if (!result) pyb::add_traceback(pyb::qualname<&Csr<T>::template transform<Rule>>());
    return result;
}

template <class T>
template <class Rule>
PyObject *Csr<T>::transform_body(Self *self) {
    PyObject *me = reinterpret_cast<PyObject *>(self);

    Marginal<T> left, right;
    Rule rule;
    if (!left.open(me, "left_marginals")) return nullptr;
    if (Rule::needs_right) {
        if (!right.open(me, "right_marginals")) return nullptr;
        pyb::Ref total(PyObject_CallMethod(left.array.get(), "sum", nullptr));
        double N;
        if (!total || !pyb::to_double(total.get(), N)) return nullptr;
        rule.template start<T>(N);
    }
    CSRMatrix<double> *rec;
    try {
        // The marginal methods may have run Python code: the record is taken
        // now, and nothing below runs any until the result is complete.
        const CSRMatrix<T> &m = record_of(self);
        const size_t nnz = size_t(uint32_t(m.offsets[m.num_rows]));
        // ln of the column marginals, one per column rather than one per
        // entry, when the array is not much longer than the entries that
        // read it (a marginal array may be far longer than the matrix, e.g.
        // a broadcast view; its logarithms are then taken per entry).
        const bool ln_table = Rule::needs_right && size_t(right.buf.size()) <= 2 * nnz + 4096;
        std::vector<double> ln_right;
        if (ln_table) ln_right = right.logs();
        CsrRowBuilder<double> out(m.num_rows, nnz);
        const int *offsets = m.offsets;
        const Py_ssize_t right_len = right.buf.size();
        // The column marginals of entries a little ahead are fetched early:
        // columns follow no order across rows, and a wide matrix's marginals
        // do not stay in the cache.
        constexpr uint32_t kAhead = 16;
        const double *ln_right_at = ln_right.data();
        const bool ok = unaligned::visit(
            [&](auto columns, auto values) {
                for (uint32_t i = 0; i < m.num_rows; ++i) {
                    if (!left.buf.in_bounds(i)) return false;
                    const T L = left.buf[i];
                    rule.row(double(L), Rule::needs_lnL ? ln_value(L) : 0.0);
                    for (uint32_t j = uint32_t(offsets[i]); j < uint32_t(offsets[i + 1]); ++j) {
                        if (Rule::needs_right && j + kAhead < nnz) {
                            const coordinate_t ahead = columns[j + kAhead];
                            if (Py_ssize_t(ahead) < right_len) {
                                if (ln_table) __builtin_prefetch(ln_right_at + ahead);
                                if (Rule::needs_R || !ln_table) __builtin_prefetch(right.buf.address(ahead));
                            }
                        }
                        const T v = values[j];
                        if (!(v > 0)) continue;
                        const coordinate_t c = columns[j];
                        double R = 0, lnR = 0, s = 0;
                        if (Rule::needs_right) {
                            if (!right.buf.in_bounds(c)) return false;
                            if (Rule::needs_R || !ln_table) R = double(right.buf[c]);
                            lnR = ln_table ? ln_right[c] : std::log(R);
                        }
                        const Outcome keep = rule.score(v, R, lnR, s);
                        if (keep == kError) return false;
                        // Kept or not follows no pattern: no branch on it.
                        out.offer(c, s, keep == kKeep);
                    }
                    out.end_row(i);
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

#define PALLUM_TRANSFORMS(T)                                                   \
    template PyObject *Csr<T>::transform<PositivePMI>(Self *);                 \
    template PyObject *Csr<T>::transform<DiscountedPMI>(Self *);               \
    template PyObject *Csr<T>::transform<LogLikelihood>(Self *);               \
    template PyObject *Csr<T>::transform<RowShare>(Self *);                    \
    template PyObject *Csr<T>::transform_native<PositivePMI>(Self *, int);     \
    template PyObject *Csr<T>::transform_native<DiscountedPMI>(Self *, int);   \
    template PyObject *Csr<T>::transform_native<LogLikelihood>(Self *, int);   \
    template PyObject *Csr<T>::transform_native<RowShare>(Self *, int);

PALLUM_TRANSFORMS(int)
PALLUM_TRANSFORMS(float)
PALLUM_TRANSFORMS(double)

}  // namespace nubrel
