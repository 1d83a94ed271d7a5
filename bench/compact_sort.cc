// Compaction of count-vector records against std::sort + the same merging
// pass, on 10^7 random two-id records; built and run by bench_counts.py.
// Prints: "<name> <seconds compact_items> <seconds std::sort>" per case.
#include <algorithm>
#include <chrono>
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

void run(const char *name, uint32_t rows, uint32_t cols, size_t n) {
    std::mt19937_64 rng(42);
    std::vector<Item> base(n);
    for (auto &it : base) it = Item{{uint32_t(rng() % rows), uint32_t(rng() % cols)}, 1};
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

}  // namespace

int main() {
    run("pairs_1000x1000", 1000, 1000, 10000000);
    run("pairs_full_range", 0xFFFFFFFFu, 0xFFFFFFFFu, 10000000);
    run("pairs_1e6x100", 1000000, 100, 10000000);
    return 0;
}
