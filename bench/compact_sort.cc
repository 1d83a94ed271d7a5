// Compaction of count-vector records against std::sort + the same merging
// pass, on 10^7 two-id records: uniform ids, and rows and columns that each
// follow a Zipf law of exponent 1.1 over a span (ranks scattered over it);
// built and run by bench_counts.py.
// Prints: "<name> <seconds compact_items> <seconds std::sort>" per case.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "../core/count_compact.h"

namespace {

using Item = CountItem<2, int>;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t sort_then_merge(Item *a, size_t n) {
    std::sort(a, a + n, smallerAddr<2, int>());
    size_t o = 0;
    for (size_t r = 1; r < n; ++r) {
        if (same_addr(a[r], a[o])) a[o].count += a[r].count;
        else a[++o] = a[r];
    }
    return n ? o + 1 : 0;
}

// n ids of [0, span): rank k drawn with probability proportional to
// k^-1.1, mapped to an id by a random permutation of the span.
std::vector<uint32_t> zipf_ids(std::mt19937_64 &rng, size_t n, uint32_t span) {
    std::vector<double> cdf(span);
    double sum = 0;
    for (uint32_t k = 0; k < span; ++k) cdf[k] = sum += std::pow(double(k + 1), -1.1);
    std::vector<uint32_t> id(span);
    for (uint32_t k = 0; k < span; ++k) id[k] = k;
    std::shuffle(id.begin(), id.end(), rng);
    std::uniform_real_distribution<double> u(0, sum);
    std::vector<uint32_t> out(n);
    for (auto &x : out) x = id[std::min<size_t>(std::upper_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin(), span - 1)];
    return out;
}

void run(const char *name, const std::vector<Item> &base) {
    double best_radix = 1e9, best_std = 1e9;
    size_t k1 = 0, k2 = 0;
    for (int rep = 0; rep < 3; ++rep) {
        std::vector<Item> a = base, b = base;
        auto t0 = std::chrono::steady_clock::now();
        k1 = compact_items(a.data(), a.size());
        best_radix = std::min(best_radix, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        k2 = sort_then_merge(b.data(), b.size());
        best_std = std::min(best_std, seconds_since(t0));
    }
    if (k1 != k2) std::printf("MISMATCH %zu %zu\n", k1, k2);
    std::printf("%s %.4f %.4f\n", name, best_radix, best_std);
}

std::vector<Item> uniform(uint32_t rows, uint32_t cols, size_t n) {
    std::mt19937_64 rng(42);
    std::vector<Item> base(n);
    for (auto &it : base) it = Item{{uint32_t(rng() % rows), uint32_t(rng() % cols)}, 1};
    return base;
}

std::vector<Item> zipf(uint32_t span, size_t n) {
    std::mt19937_64 rng(42);
    const std::vector<uint32_t> rows = zipf_ids(rng, n, span), cols = zipf_ids(rng, n, span);
    std::vector<Item> base(n);
    for (size_t i = 0; i < n; ++i) base[i] = Item{{rows[i], cols[i]}, 1};
    return base;
}

}  // namespace

int main() {
    run("pairs_1000x1000", uniform(1000, 1000, 10000000));
    run("pairs_full_range", uniform(0xFFFFFFFFu, 0xFFFFFFFFu, 10000000));
    run("pairs_1e6x100", uniform(1000000, 100, 10000000));
    run("zipf_3e4", zipf(30000, 10000000));
    run("zipf_1e5", zipf(100000, 10000000));
    run("zipf_1e6", zipf(1000000, 10000000));
    return 0;
}
