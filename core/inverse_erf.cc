// Inverse of the error function by rational approximations on three ranges
// of |x|; thresholds_norm evaluates it at 2q - 1 to turn a quantile q into a
// multiple of the standard deviation.
#include <cfloat>
#include <cmath>

#include "sparse_core.h"

extern "C" double inverse_erf(double x) {
    const double a = std::fabs(x);
    if (a <= 0.75) {
        const double t = x * x - 0.5625;
        return ((-9.289057635 * t + 26.78522576) * t - 13.0959967422) * x /
               (((t - 17.149977991) * t + 30.960614529) * t - 12.0749426297);
    }
    if (a <= 0.9375) {
        const double t = x * x - 0.87890625;
        return (((0.4230581357 * t - 1.9594556078) * t + 1.0688059574) * t - 0.12402565221) * x /
               (((t - 2.1757031196) * t + 0.8900743359) * t - 0.08827697997);
    }
    if (a <= 1.0) {
        const double t = 1.0 / std::sqrt(-std::log(1.0 - a));
        const double p = ((((-0.16444156791 * t + 0.680544246825) * t - 1.128081391617) * t + 0.690969348887) * t) +
                         (0.1550470003116 / t + 1.382719649631);
        const double q = (1.385228141995 + t) * t + 0.155024849822;
        return std::copysign(std::fabs(p / q), x);
    }
    // |x| > 1 or NaN: the largest finite double with the sign bit of x.
    return std::copysign(DBL_MAX, x);
}
