// Read-only measures of one vector (norms, dotSelf) and of two vectors
// (dot product, squared distance, weighted Jaccard, cosine, min-sum and the
// unnormalised Jensen-Shannon and skew divergences).
//
// Every two-vector measure walks both index arrays with index_merge
// (vector.h); the measures differ only in the terms they add for entries
// found in self only, in other only, or in both.  The built-in computations allocate
// nothing, create no Python object and never raise: an error is handed to
// the unraisable notice and the measure returns 0.
#include "vector.h"

#include <cmath>
#include <type_traits>

namespace nubrel {
namespace vectors {

namespace {

// Weight of an entry found in one vector only in jsd_unnorm: with the other value 0 the mixture is
// x/2, and x*log(x/(x/2)) is x times this constant; kTwoLn2 is twice it and divides the final
// jsd_unnorm sum.
constexpr double kLn2 = 0.6931471805599453;
constexpr double kTwoLn2 = 1.3862943611198906;

// Reports ZeroDivisionError "float division" as an unraisable error of the
// method PyF; the measure then returns 0.
template <auto PyF>
double report_float_division() {
    // Sets the exception, passes it to pyb::unraisable under the Python method's qualified name,
    // and gives the 0.0 that every failing measure returns in place of raising.
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    pyb::unraisable(pyb::qualname<PyF>());
    return 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// One-vector measures

template <class T>
T dotSelf(Vec<T> *self, int skip_dispatch) {
    // Sums x*x over all my_len stored values in the value type T, combining with wrap_mul and
    // wrap_add; an empty vector gives T(0). When dispatch is on and override_call reports a result
    // in r, that result is returned and the built-in sum is skipped.
    T r;
    if (!skip_dispatch && pyb::override_call<&dotSelf_py<T>>(self, r)) return r;
    return over_values(self, [n = self->my_len](auto v) {
        T s = T(0);
        for (uint32_t i = 0; i < n; ++i) {
            const T x = v[i];
            s = wrap_add<T>(s, wrap_mul<T>(x, x));
        }
        return s;
    });
}

// Sums |x| in double over the stored values, each read through T before widening; an empty vector
// gives 0.0.
template <class T>
double norm_l1(Vec<T> *self, int skip_dispatch) {
    double r;
    if (!skip_dispatch && pyb::override_call<&norm_l1_py<T>>(self, r)) return r;
    return over_values(self, [n = self->my_len](auto v) {
        double s = 0.0;
        for (uint32_t i = 0; i < n; ++i) s += std::fabs(double(T(v[i])));
        return s;
    });
}

// Square root of the sum of squares taken in double, so integer values are squared after widening;
// for values 3 and 4 the sum is 25 and the result 5.
template <class T>
double norm_l2(Vec<T> *self, int skip_dispatch) {
    double r;
    if (!skip_dispatch && pyb::override_call<&norm_l2_py<T>>(self, r)) return r;
    return std::sqrt(over_values(self, [n = self->my_len](auto v) {
        double s = 0.0;
        for (uint32_t i = 0; i < n; ++i) {
            const double x = double(T(v[i]));
            s += x * x;
        }
        return s;
    }));
}

// The p-th root of the sum of |x|^p; for p = 2 and values 3, 4 the sum is 25 and 25^(1/2) gives 5.
template <class T>
double norm_lp(Vec<T> *self, double p, int skip_dispatch) {
    double r;
    if (!skip_dispatch && pyb::override_call<&norm_lp_py<T>>(self, r, p)) return r;
    const double s = over_values(self, [n = self->my_len, p](auto v) {
        double sum = 0.0;
        for (uint32_t i = 0; i < n; ++i) sum += std::pow(std::fabs(double(T(v[i]))), p);
        return sum;
    });
    // The sum is formed first even when p is 0; only the root 1/p is refused, so p = 0 always ends
    // in the reported error and 0.0.
    if (p == 0.0) return report_float_division<&norm_lp_py<T>>();
    return std::pow(s, 1.0 / p);
}

// ---------------------------------------------------------------------------
// Two-vector measures

template <class T>
T dotSparse(Vec<T> *self, Vec<T> *other, int skip_dispatch) {
    T r;
    if (!skip_dispatch && pyb::override_call<&dotSparse_py<T>>(self, r, other)) return r;
    // Only ids found in both vectors contribute; each callback returns true so index_merge keeps
    // walking. For self {1:2, 3:5} and other {3:4, 7:1} only id 3 is common and the result is 4*5
    // = 20.
    struct : CommonOnly<T> {
        T s = T(0);
        bool common(T x, T y) { s = wrap_add(s, wrap_mul(x, y)); return true; }
    } t;
    index_merge(self, other, t);
    return t.s;
}

template <class T>
T sqdist(Vec<T> *self, Vec<T> *other, int skip_dispatch) {
    T r;
    if (!skip_dispatch && pyb::override_call<&sqdist_py<T>>(self, r, other)) return r;
    // All three cases add a square, in T: a one-sided entry counts as its difference from 0. For
    // self {0:3} and other {0:1, 2:2} the result is (3-1)^2 + 2^2 = 8.
    struct : Rest<true, true> {
        T s = T(0);
        bool self_only(T x) { s = wrap_add(s, wrap_mul(x, x)); return true; }
        bool other_only(T y) { s = wrap_add(s, wrap_mul(y, y)); return true; }
        bool common(T x, T y) {
            T d = wrap_sub(x, y);
            s = wrap_add(s, wrap_mul(d, d));
            return true;
        }
    } t;
    index_merge(self, other, t);
    return t.s;
}

template <class T>
double jaccard(Vec<T> *self, Vec<T> *other, int skip_dispatch) {
    double r;
    if (!skip_dispatch && pyb::override_call<&jaccard_py<T>>(self, r, other)) return r;
    // num sums the smaller value over common ids; den sums the larger one plus every one-sided
    // value. For self {1:2, 2:3} and other {2:5} num is 3, den is 2 + 5 = 7, giving 3/7; two empty
    // vectors give den 0 and the result 0.0.
    struct : Rest<true, true> {
        double num = 0.0, den = 0.0;
        bool self_only(T x) { den += double(x); return true; }
        bool other_only(T y) { den += double(y); return true; }
        bool common(T x, T y) {
            num += double(x < y ? x : y);
            den += double(x < y ? y : x);
            return true;
        }
    } t;
    index_merge(self, other, t);
    return t.den != 0.0 ? t.num / t.den : 0.0;  // a NaN denominator divides
}

template <class T>
double cosine(Vec<T> *self, Vec<T> *other, int skip_dispatch) {
    double r;
    if (!skip_dispatch && pyb::override_call<&cosine_py<T>>(self, r, other)) return r;
    // Each product is formed in double from int32 values, so that none
    // wraps, and in the value type otherwise (float32 rounds each product);
    // the sums are in double.
    struct : Rest<true, true> {
        // sx and sy collect each vector's full sum of squares, one-sided entries included, while d
        // collects the dot product over common ids only.
        double sx = 0.0, sy = 0.0, d = 0.0;
        static double product(T x, T y) {
            if constexpr (std::is_same<T, int>::value)
                return double(x) * double(y);
            else
                return double(x * y);
        }
        bool self_only(T x) { sx += product(x, x); return true; }
        bool other_only(T y) { sy += product(y, y); return true; }
        bool common(T x, T y) {
            sx += product(x, x);
            sy += product(y, y);
            d += product(x, y);
            return true;
        }
    } t;
    index_merge(self, other, t);
    // For self {0:3, 1:4} and other {1:1}: sx = 25, sy = 1, d = 4, root = 5, result 0.8. An empty
    // vector, or one whose squares sum to 0, makes root 0 and is reported.
    double root = std::sqrt(t.sy * t.sx);
    if (root == 0.0) return report_float_division<&cosine_py<T>>();
    return t.d / root;
}

template <class T>
double min_sum(Vec<T> *self, Vec<T> *other, int skip_dispatch) {
    double r;
    if (!skip_dispatch && pyb::override_call<&min_sum_py<T>>(self, r, other)) return r;
    struct : CommonOnly<T> {
        double s = 0.0;
        bool common(T x, T y) { s += double(x < y ? x : y); return true; }
    } t;
    index_merge(self, other, t);
    return t.s;
}

template <class T>
double jsd_unnorm(Vec<T> *self, Vec<T> *other, int skip_dispatch) {
    double r;
    if (!skip_dispatch && pyb::override_call<&jsd_unnorm_py<T>>(self, r, other)) return r;
    struct : Rest<true, true> {
        double s = 0.0;
        bool self_only(T x) { s += double(x) * kLn2; return true; }
        bool other_only(T y) { s += double(y) * kLn2; return true; }
        bool common(T xv, T yv) {
            double x = double(xv), y = double(yv);
            double m = (x + y) * 0.5;
            // A zero mixture (both zero, or values of opposite sign and equal size) makes x/m
            // divide by zero; returning false stops the merge and index_merge then reports failure
            // to the caller.
            if (m == 0.0) return false;
            s += x * std::log(x / m) + y * std::log(y / m);
            return true;
        }
    } t;
    // For self {0:2} and other {1:2} both entries are one-sided: s = 4*ln2 and the result is
    // 4*ln2/(2*ln2) = 2; equal vectors give 0.
    if (!index_merge(self, other, t)) return report_float_division<&jsd_unnorm_py<T>>();
    return t.s / kTwoLn2;
}

template <class T>
double skew_unnorm(Vec<T> *self, Vec<T> *other, double alpha, int skip_dispatch) {
    double r;
    if (!skip_dispatch && pyb::override_call<&skew_unnorm_py<T>>(self, r, other, alpha)) return r;
    // b weights self in the mixture b*x + alpha*y; alpha = 1 makes b zero and log(1/b) undefined,
    // so it is refused before any walk, even for an empty self.
    const double b = 1.0 - alpha;
    if (b == 0.0) return report_float_division<&skew_unnorm_py<T>>();
    // Entries found in other only add nothing; a self-only entry adds x*log(x/(b*x)) = x*log(1/b),
    // precomputed in c.
    struct : Rest<true, false> {
        double s = 0.0, b = 0.0, alpha = 0.0, c = 0.0;
        bool self_only(T x) { s += double(x) * c; return true; }
        bool other_only(T) { return true; }
        bool common(T xv, T yv) {
            double x = double(xv);
            double m = b * x + double(yv) * alpha;
            if (m == 0.0) return false;
            s += x * std::log(x / m);
            return true;
        }
    } t;
    // The walker's members start at 0.0 and must be set here, before index_merge reads them in
    // self_only and common.
    t.b = b;
    t.alpha = alpha;
    t.c = std::log(1.0 / b);
    // With no entries in self the sum is 0, so the merge is skipped; with alpha = 0.5 and self
    // {0:2}, other empty, the merge adds 2*ln2.
    if (self->my_len == 0) return 0.0;
    if (!index_merge(self, other, t)) return report_float_division<&skew_unnorm_py<T>>();
    return t.s;
}

// ---------------------------------------------------------------------------
// Python-visible methods: the built-in computation with dispatch off

template <class T> T dotSelf_py(Vec<T> *self) { return dotSelf(self, 1); }
template <class T> double norm_l1_py(Vec<T> *self) { return norm_l1(self, 1); }
template <class T> double norm_l2_py(Vec<T> *self) { return norm_l2(self, 1); }
template <class T> double norm_lp_py(Vec<T> *self, double p) { return norm_lp(self, p, 1); }
// Each Python-visible method passes skip_dispatch 1 so the built-in computation runs directly and
// override_call is never consulted.
template <class T> T dotSparse_py(Vec<T> *self, pyb::Arg<Vec<T>> other) { return dotSparse(self, other.p, 1); }
template <class T> T sqdist_py(Vec<T> *self, pyb::Arg<Vec<T>> other) { return sqdist(self, other.p, 1); }
template <class T> double jaccard_py(Vec<T> *self, pyb::Arg<Vec<T>> other) { return jaccard(self, other.p, 1); }
template <class T> double cosine_py(Vec<T> *self, pyb::Arg<Vec<T>> other) { return cosine(self, other.p, 1); }
template <class T> double min_sum_py(Vec<T> *self, pyb::Arg<Vec<T>> other) { return min_sum(self, other.p, 1); }
template <class T>
double jsd_unnorm_py(Vec<T> *self, pyb::Arg<Vec<T>> other) {
    return jsd_unnorm(self, other.p, 1);
}
template <class T>
double skew_unnorm_py(Vec<T> *self, pyb::After<pyb::Arg<Vec<T>>> other, double alpha) {
    return skew_unnorm(self, other.p, alpha, 1);
}

// Counts the ids present in both vectors; for self {1:_, 3:_} and other {3:_, 7:_} it returns 1.
// It has no native version and checks for no override.
template <class T>
uint32_t count_intersection_py(Vec<T> *self, pyb::Arg<Vec<T>> other) {
    struct : CommonOnly<T> {
        uint32_t n = 0;
        bool common(T, T) { ++n; return true; }
    } t;
    index_merge(self, other.p, t);
    return t.n;
}

// Explicitly instantiates every measure and its Python-visible method for one value type, so other
// files can link to them.
#define PALLUM_VECTOR_MEASURES(T)                                                           \
    template T dotSelf<T>(Vec<T> *, int);                                                   \
    template T dotSparse<T>(Vec<T> *, Vec<T> *, int);                                       \
    template T sqdist<T>(Vec<T> *, Vec<T> *, int);                                          \
    template double jaccard<T>(Vec<T> *, Vec<T> *, int);                                    \
    template double cosine<T>(Vec<T> *, Vec<T> *, int);                                     \
    template double min_sum<T>(Vec<T> *, Vec<T> *, int);                                    \
    template double jsd_unnorm<T>(Vec<T> *, Vec<T> *, int);                                 \
    template double skew_unnorm<T>(Vec<T> *, Vec<T> *, double, int);                       \
    template double norm_l1<T>(Vec<T> *, int);                                              \
    template double norm_l2<T>(Vec<T> *, int);                                              \
    template double norm_lp<T>(Vec<T> *, double, int);                                      \
    template T dotSelf_py<T>(Vec<T> *);                                                     \
    template T dotSparse_py<T>(Vec<T> *, pyb::Arg<Vec<T>>);                                 \
    template T sqdist_py<T>(Vec<T> *, pyb::Arg<Vec<T>>);                                    \
    template double jaccard_py<T>(Vec<T> *, pyb::Arg<Vec<T>>);                              \
    template double cosine_py<T>(Vec<T> *, pyb::Arg<Vec<T>>);                               \
    template double min_sum_py<T>(Vec<T> *, pyb::Arg<Vec<T>>);                              \
    template double jsd_unnorm_py<T>(Vec<T> *, pyb::Arg<Vec<T>>);                           \
    template double skew_unnorm_py<T>(Vec<T> *, pyb::After<pyb::Arg<Vec<T>>>, double);     \
    template double norm_l1_py<T>(Vec<T> *);                                                \
    template double norm_l2_py<T>(Vec<T> *);                                                \
    template double norm_lp_py<T>(Vec<T> *, double);                                        \
    template uint32_t count_intersection_py<T>(Vec<T> *, pyb::Arg<Vec<T>>);

// The three value types the templates are built for; cosine's int branch and the double results
// rely on T being one of these.
PALLUM_VECTOR_MEASURES(int)
PALLUM_VECTOR_MEASURES(float)
PALLUM_VECTOR_MEASURES(double)

}  // namespace vectors
}  // namespace nubrel
