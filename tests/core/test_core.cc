// Unit tests of the record layer (plain C++, no interpreter).  Built and run
// by tests/test_core.py; prints "N passed, M failed" and exits non-zero on a
// failure.
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../core/count_compact.h"
#include "../../core/rank_select.h"
#include "../../core/record_rows.h"
#include "../../core/sparse_core.h"

// Every array of the program (the record layer allocates all of its arrays
// with new[]) carries its size before it and guard bytes after it, checked
// when it is released: a write past the end of an array shows as a failure
// of the test that made it.  The guard bytes are zeros, so that a position
// read one past an array (a cursor) is a valid one and its write follows
// into the guard; tests that look for a zero written past an array set
// `guard` to another byte meanwhile (each array keeps the byte it got).
// The live array bytes, their peak and the largest request are counted,
// and a request above `limit` fails as one that the system refuses would.
namespace arrays {
constexpr size_t kHead = 16, kGuard = 64;
size_t live = 0, peak = 0, largest = 0, limit = SIZE_MAX;
int overwritten = 0;
char guard = 0;
}  // namespace arrays

void *operator new[](size_t n) {
    arrays::largest = std::max(arrays::largest, n);
    if (n > arrays::limit) throw std::bad_alloc();
    char *p = static_cast<char *>(std::malloc(arrays::kHead + n + arrays::kGuard));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    p[sizeof n] = arrays::guard;
    std::memset(p + arrays::kHead + n, arrays::guard, arrays::kGuard);
    arrays::live += n;
    arrays::peak = std::max(arrays::peak, arrays::live);
    return p + arrays::kHead;
}

void operator delete[](void *q) noexcept {
    if (!q) return;
    char *p = static_cast<char *>(q) - arrays::kHead;
    size_t n;
    std::memcpy(&n, p, sizeof n);
    for (size_t i = 0; i < arrays::kGuard; ++i)
        if (p[arrays::kHead + n + i] != p[sizeof n]) {
            ++arrays::overwritten;
            break;
        }
    arrays::live -= n;
    std::free(p);
}

void operator delete[](void *q, size_t) noexcept { operator delete[](q); }

namespace {

int passed = 0, failed = 0;
std::string current;

#define CHECK(cond)                                                                              \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::printf("FAIL %s: %s (line %d)\n", current.c_str(), #cond, __LINE__);            \
            ok = false;                                                                          \
        }                                                                                        \
    } while (0)

struct Row {
    std::vector<std::pair<coordinate_t, int>> entries;
};

// Builds an int record from rows of (column, value).
CSRMatrix<int> *make(const std::vector<Row> &rows) {
    int nnz = 0;
    for (auto &r : rows) nnz += int(r.entries.size());
    CSRMatrix<int> *m = new_csr<int>(int(rows.size()), nnz);
    int k = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        m->offsets[i] = k;
        for (auto &e : rows[i].entries) {
            m->columns[k] = e.first;
            m->values[k++] = e.second;
        }
    }
    m->offsets[rows.size()] = k;
    return m;
}

std::vector<Row> rows_of(const CSRMatrix<int> *m) {
    std::vector<Row> out(m->num_rows);
    for (uint32_t r = 0; r < m->num_rows; ++r)
        for (int k = m->offsets[r]; k < m->offsets[r + 1]; ++k) out[r].entries.push_back({m->columns[k], m->values[k]});
    return out;
}

bool same(const CSRMatrix<int> *m, const std::vector<Row> &rows) {
    auto got = rows_of(m);
    if (got.size() != rows.size()) return false;
    for (size_t i = 0; i < rows.size(); ++i)
        if (got[i].entries != rows[i].entries) return false;
    return m->offsets[0] == 0;
}

void test(const char *name, const std::function<bool()> &body) {
    current = name;
    bool ok = false;
    const int overwritten = arrays::overwritten;
    try {
        ok = body();
    } catch (const std::exception &e) {
        std::printf("FAIL %s: unexpected exception %s\n", name, e.what());
    }
    if (arrays::overwritten != overwritten) {
        std::printf("FAIL %s: %d array(s) written past their end\n", name, arrays::overwritten - overwritten);
        ok = false;
    }
    (ok ? passed : failed)++;
}

// The rise of the live array bytes' peak and the largest request while it
// lives, requests above `limit` refused meanwhile.
struct ArrayWatch {
    size_t base, saved_limit;
    explicit ArrayWatch(size_t limit = SIZE_MAX) : base(arrays::live), saved_limit(arrays::limit) {
        arrays::peak = arrays::live;
        arrays::largest = 0;
        arrays::limit = limit;
    }
    ~ArrayWatch() { arrays::limit = saved_limit; }
    size_t peak_rise() const { return arrays::peak - base; }
    size_t largest() const { return arrays::largest; }
};

// What f writes to `stream` (stdout or stderr), read back from a temporary file.
std::string capture(FILE *stream, const std::function<void()> &f) {
    std::fflush(stream);
    FILE *tmp = std::tmpfile();
    int saved = dup(fileno(stream));
    dup2(fileno(tmp), fileno(stream));
    f();
    std::fflush(stream);
    dup2(saved, fileno(stream));
    close(saved);
    std::rewind(tmp);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

std::string capture_stdout(const std::function<void()> &f) { return capture(stdout, f); }

// Compacts n records whose first id row_of(i, random) gives (the others
// random in small ranges, the third near 2^31) and whose pad, if any, holds
// a tag of the key, and compares with std::sort and a merge: same keys and
// sums (small whole counts, exact in any order), strictly ascending, every
// pad the tag of its key (a record that moved whole keeps it).
template <int N, class T>
bool compaction_matches(int n, unsigned seed, const std::function<uint32_t(int, unsigned)> &row_of) {
    bool ok = true;
    using Item = CountItem<N, T>;
    constexpr size_t pad = sizeof(Item) - N * sizeof(coordinate_t) - sizeof(T);
    auto tag_of = [](const Item &r) {
        uint32_t tag = 0;
        for (int k = 0; k < N; ++k) tag ^= r.addr[k] * (2u * k + 1);
        return tag;
    };
    std::vector<Item> a;
    auto next = [&] { seed = seed * 1103515245u + 12345u; return seed >> 8; };
    for (int i = 0; i < n; ++i) {
        Item r;
        std::memset(&r, 0, sizeof r);
        r.addr[0] = row_of(i, next());
        if (N > 1) r.addr[1] = next() % 5000;
        if (N > 2) r.addr[2] = next() % 3 + 0x80000000u;
        r.count = T(next() % 8);
        const uint32_t tag = tag_of(r);
        if (pad) std::memcpy(reinterpret_cast<char *>(&r) + N * sizeof(coordinate_t), &tag, 4);
        a.push_back(r);
    }
    std::vector<Item> b = a;
    size_t m = compact_items(a.data(), a.size());
    std::sort(b.begin(), b.end(), smallerAddr<N, T>());
    size_t o = 0;
    for (size_t i = 1; i < b.size(); ++i) {
        if (same_addr(b[i], b[o])) b[o].count += b[i].count;
        else b[++o] = b[i];
    }
    CHECK(m == o + 1);
    for (size_t i = 0; i < m && ok; ++i) {
        CHECK(same_addr(a[i], b[i]) && a[i].count == b[i].count);
        uint32_t tag = tag_of(a[i]);
        if (pad) std::memcpy(&tag, reinterpret_cast<char *>(&a[i]) + N * sizeof(coordinate_t), 4);
        CHECK(tag == tag_of(a[i]));
        if (i) CHECK((smallerAddr<N, T>()(a[i - 1], a[i])));
    }
    return ok;
}


// An array whose bytes another writer changes during a call, as a buffer
// that others write: element i reads at(i, r) at the read numbered r
// (copies share the count).
template <class E>
struct ChangingAt {
    uint64_t *reads;
    std::function<E(ptrdiff_t, uint64_t)> at;
    E operator[](ptrdiff_t i) const { return at(i, (*reads)++); }
};

uint32_t mix(uint64_t x) {
    x = (x ^ (x >> 31)) * 0x7FB5D329728EA185ull;
    return uint32_t(x ^ (x >> 27));
}

// A record of `rows` rows with about `per_row` entries each over columns
// below `cols`, ascending, values 1, 2, 3, ... in entry order; the last
// row holds every column of parity `last` below cols instead, when given.
CSRMatrix<int> *numbered(uint32_t rows, uint32_t per_row, uint32_t cols, unsigned seed, int last = -1) {
    std::vector<Row> rs(rows);
    int value = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        std::vector<coordinate_t> c;
        for (uint32_t k = 0, n = mix(seed * 7919u + r) % (2 * per_row + 1); k < n; ++k)
            c.push_back(mix(seed * 104729u + r * 31u + k) % cols);
        if (last >= 0 && r + 1 == rows) {
            c.clear();
            for (uint32_t x = uint32_t(last); x < cols; x += 2) c.push_back(x);
        }
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        for (coordinate_t x : c) rs[r].entries.push_back({x, ++value});
    }
    return make(rs);
}

// Whether m is a valid record of at most `entries` entries: offsets from
// 0, never decreasing, to nnz.
bool valid_offsets(const CSRMatrix<int> *m, int entries) {
    if (m->offsets[0] != 0 || m->nnz() > entries) return false;
    for (uint32_t r = 0; r < m->num_rows; ++r)
        if (m->offsets[r + 1] < m->offsets[r]) return false;
    return true;
}

// The row of entry k (0-based) of m.
uint32_t row_of_entry(const CSRMatrix<int> *m, int k) {
    return uint32_t(std::upper_bound(m->offsets, m->offsets + m->num_rows + 1, k) - m->offsets) - 1;
}

// Whether packed_key orders every pair of keys of N ids, each id one of 0,
// 2^31 - 1, 2^31 and 2^32 - 1, as smallerAddr does (equal keys alike).
template <int N>
bool packed_key_orders() {
    bool ok = true;
    const smallerAddr<N, int> lt;
    const coordinate_t border[] = {0, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    std::vector<CountItem<N, int>> keys(size_t(1) << (2 * N));
    for (size_t code = 0; code < keys.size(); ++code)
        for (int k = 0; k < N; ++k) keys[code].addr[k] = border[(code >> (2 * k)) & 3];
    for (size_t i = 0; i < keys.size() && ok; ++i)
        for (size_t j = 0; j < keys.size() && ok; ++j)
            CHECK((packed_key(keys[i]) < packed_key(keys[j])) == lt(keys[i], keys[j]));
    return ok;
}
}  // namespace


// Column ids of a record whose bytes change while it is read: the first nnz
// reads (the counting pass) see base(k); every later read sees another id,
// drawn from the read count: the largest counted id (overfilling its row,
// the last), an id far beyond the counted ones, or one spread over them.
struct ShiftingColumns {
    std::function<coordinate_t(int)> base;
    int nnz;
    coordinate_t last;
    std::shared_ptr<long> reads;
    coordinate_t operator[](ptrdiff_t k) const {
        const long i = (*reads)++;
        if (i < nnz) return base(int(k));
        if (i % 3 == 0) return last;
        if (i % 3 == 1) return coordinate_t(last + 1 + uint32_t(i % 1000));
        return coordinate_t((uint64_t(i) * 2654435761u) % (uint64_t(last) + 1));
    }
};

// A record's arrays, held by vectors; rec() shows them as a record (which
// delete_csr must not release).
template <class T>
struct RecordArrays {
    std::vector<int> off;
    std::vector<coordinate_t> cols;
    std::vector<T> vals;
    CSRMatrix<T> rec() { return CSRMatrix<T>{uint32_t(off.size() - 1), off.data(), cols.data(), vals.data()}; }
};

// `rows` rows of `per_row` entries, entry j of row r at column column(r, j),
// values 1, 2, 3, ... in entry order.
template <class T>
RecordArrays<T> record_of_columns(int rows, int per_row, const std::function<coordinate_t(int, int)> &column) {
    RecordArrays<T> a;
    for (int r = 0; r < rows; ++r) {
        a.off.push_back(int(a.cols.size()));
        for (int j = 0; j < per_row; ++j) {
            a.cols.push_back(column(r, j));
            a.vals.push_back(T(a.cols.size()));
        }
    }
    a.off.push_back(int(a.cols.size()));
    return a;
}

// Records that reach each placing path of the transpose: straight (few
// entries); by blocks (2^21 entries over 99840 light result rows); straight
// with prefetching (2^21 entries, most in 400 heavy result rows, the rest
// spread over 135400 rows).  Rows ascend.
template <class T>
std::vector<RecordArrays<T>> placing_path_records() {
    return {
        record_of_columns<T>(64, 16, [](int r, int j) { return coordinate_t(j * 7 + r % 7); }),
        record_of_columns<T>(1 << 12, 1 << 9, [](int r, int j) { return coordinate_t(j * 195 + r % 195); }),
        record_of_columns<T>(1 << 12, 1 << 9, [](int r, int j) {
            return coordinate_t(j < 400 ? j : 1000 + (j - 400) * 1200 + r % 1200);
        }),
    };
}

// The transpose of the record off, ids, vals, entry by entry (int values).
std::vector<Row> transposed_rows(const std::vector<int> &off, const std::vector<coordinate_t> &ids,
                                 const std::vector<int> &vals) {
    std::vector<Row> t(*std::max_element(ids.begin(), ids.end()) + size_t(1));
    for (size_t r = 0; r + 1 < off.size(); ++r)
        for (int k = off[r]; k < off[r + 1]; ++k) t[ids[size_t(k)]].entries.push_back({coordinate_t(r), vals[size_t(k)]});
    return t;
}

template <class T>
bool identical(const CSRMatrix<T> *a, const CSRMatrix<T> *b) {
    const int nnz = a->nnz();
    return a->num_rows == b->num_rows && std::equal(a->offsets, a->offsets + a->num_rows + 1, b->offsets) &&
           std::equal(a->columns, a->columns + nnz, b->columns) && std::equal(a->values, a->values + nnz, b->values);
}

// Column ids read through an accessor that notes any read outside the
// entries [0, nnz).
struct RecordingColumns {
    const coordinate_t *ids;
    ptrdiff_t nnz;
    std::shared_ptr<bool> outside;
    coordinate_t operator[](ptrdiff_t k) const {
        if (k >= 0 && k < nnz) return ids[k];
        *outside = true;
        return 0;
    }
};

// Column ids of which entry `at` changes to `later` after its first read
// (the counting pass's).
struct OneChangingColumn {
    const coordinate_t *ids;
    ptrdiff_t at;
    coordinate_t later;
    std::shared_ptr<int> reads;
    coordinate_t operator[](ptrdiff_t k) const {
        if (k != at) return ids[k];
        return (*reads)++ ? later : ids[k];
    }
};

int main() {
    test("new_csr empty form", [] {
        bool ok = true;
        CSRMatrix<double> *m = new_csr<double>(0, 5);
        CHECK(m->num_rows == 0 && m->offsets[0] == 0 && !m->columns && !m->values);
        delete_csr(m);
        CSRMatrix<double> *m3 = new_csr<double>(3, 0);
        CHECK(m3->num_rows == 3);
        delete_csr(m3);
        return ok;
    });

    test("smallerAddr compares unsigned, ignores counts", [] {
        bool ok = true;
        smallerAddr<2, int> lt;
        CountItem<2, int> a{{1, 4294967295u}, 0}, b{{2, 0}, 0}, c{{0, 2147483648u}, 0}, d{{0, 5}, 0};
        CHECK(lt(a, b) && !lt(b, a));
        CHECK(lt(d, c) && !lt(c, d));
        CountItem<2, int> e{{3, 3}, 1}, f{{3, 3}, 99};
        CHECK(!lt(e, f) && !lt(f, e));
        using D1 = CountItem<1, double>;
        using D3 = CountItem<3, double>;
        CHECK(offsetof(D1, count) == 8 && offsetof(D3, count) == 16);
        return ok;
    });

    test("packed_key orders keys of 1, 2 and 3 ids at the unsigned borders", [] {
        return packed_key_orders<1>() && packed_key_orders<2>() && packed_key_orders<3>();
    });

    test("strictly_ascending sees one pair out of order at any position, block borders too", [] {
        // Ascending ids that cross 2^31 (at 400 records), in runs of about
        // one, two and three blocks of 256 comparisons and at their ends;
        // at each position two neighbors swapped, or a key repeated.
        bool ok = true;
        for (size_t n : {0, 1, 2, 256, 257, 258, 513, 514, 515, 800}) {
            std::vector<CountItem<1, int>> a(n);
            for (size_t i = 0; i < n; ++i) a[i] = {{coordinate_t(i * (0xFFFFFFFFu / 800))}, 0};
            CHECK(strictly_ascending(a.data(), n));
            for (size_t at = 0; at + 1 < n && ok; ++at) {
                std::swap(a[at], a[at + 1]);
                CHECK(!strictly_ascending(a.data(), n));
                std::swap(a[at], a[at + 1]);
                const coordinate_t next = a[at + 1].addr[0];
                a[at + 1].addr[0] = a[at].addr[0];
                CHECK(!strictly_ascending(a.data(), n));
                a[at + 1].addr[0] = next;
            }
        }
        return ok;
    });

    test("add_csr sums, keeps zero entries, copies longer rows", [] {
        bool ok = true;
        CSRMatrix<int> *a = make({{{{1, 12}}}, {{{0, 8}}}});
        CSRMatrix<int> *b = make({{{{1, -12}}}, {{{0, 8}, {13, 1312}}}, {{{5, 1}}}});
        CSRMatrix<int> *s = add_csr(a, b);
        CHECK(same(s, {{{{1, 0}}}, {{{0, 16}, {13, 1312}}}, {{{5, 1}}}}));
        CSRMatrix<int> *s2 = add_csr(b, a);
        CHECK(same(s2, rows_of(s)));
        delete_csr(s);
        delete_csr(s2);
        CSRMatrix<int> *e = new_csr<int>(0, 0);
        CSRMatrix<int> *ee = add_csr(e, e);
        CHECK(ee->num_rows == 0 && ee->offsets[0] == 0 && !ee->columns);
        CSRMatrix<int> *ae = add_csr(a, e);
        CHECK(same(ae, rows_of(a)));
        delete_csr(ee);
        delete_csr(ae);
        delete_csr(e);
        delete_csr(a);
        delete_csr(b);
        return ok;
    });

    test("add_csr orders columns unsigned", [] {
        bool ok = true;
        CSRMatrix<int> *a = make({{{{5, 1}}}});
        CSRMatrix<int> *b = make({{{{2147483653u, 2}}}});
        CSRMatrix<int> *s = add_csr(b, a);
        CHECK(same(s, {{{{5, 1}, {2147483653u, 2}}}}));
        CHECK(s->offsets[1] == 2);
        delete_csr(s);
        delete_csr(a);
        delete_csr(b);
        return ok;
    });

    test("add_csr int values wrap", [] {
        bool ok = true;
        CSRMatrix<int> *a = make({{{{0, 2147483647}}}});
        CSRMatrix<int> *s = add_csr(a, a);
        CHECK(s->values[0] == -2);
        delete_csr(s);
        delete_csr(a);
        return ok;
    });

    test("transpose shapes and double transpose", [] {
        bool ok = true;
        CSRMatrix<int> *e = new_csr<int>(0, 0);
        CSRMatrix<int> *et = e->transpose();
        CHECK(et->num_rows == 0 && !et->columns);
        CSRMatrix<int> *z = make({{}, {}, {}, {}});
        CSRMatrix<int> *zt = z->transpose();
        CHECK(zt->num_rows == 1 && zt->offsets[1] == 0);
        std::vector<Row> rows = {{{{0, 23}, {1, 36}, {2, 23}, {12, 2412}, {13, 1312}}}, {{{0, 32}, {13, 1312}}}, {{{1, 12}}}};
        CSRMatrix<int> *m = make(rows);
        CSRMatrix<int> *t = m->transpose();
        std::vector<Row> expect(14);
        expect[0].entries = {{0, 23}, {1, 32}};
        expect[1].entries = {{0, 36}, {2, 12}};
        expect[2].entries = {{0, 23}};
        expect[12].entries = {{0, 2412}};
        expect[13].entries = {{0, 1312}, {1, 1312}};
        CHECK(same(t, expect));
        CSRMatrix<int> *tt = t->transpose();
        CHECK(same(tt, rows));
        for (auto p : {e, et, z, zt, m, t, tt}) delete_csr(p);
        return ok;
    });

    test("transpose of rows without entries writes nothing past its arrays", [] {
        bool ok = true;
        // Guard bytes that a written zero changes.  Owned and lent.
        arrays::guard = 0x5A;
        for (size_t rows : {1, 4, 1000})
            for (bool changing : {false, true}) {
                CSRMatrix<int> *z = make(std::vector<Row>(rows));
                CSRMatrix<int> *t = changing ? pallum_detail::transpose_over(*z, Changing<const coordinate_t *>{z->columns}, z->values)
                                             : z->transpose();
                CHECK(t->num_rows == 1 && t->offsets[0] == 0 && t->offsets[1] == 0);
                delete_csr(t);
                delete_csr(z);
            }
        arrays::guard = 0;
        return ok;
    });

    test("transpose sizes from the largest column, not the last", [] {
        bool ok = true;
        // Row 0 is not ascending: its last column (1) is not its largest (9).
        CSRMatrix<int> *m = make({{{{9, 1}, {1, 2}}}});
        CSRMatrix<int> *t = m->transpose();
        CHECK(t->num_rows == 10 && t->offsets[10] == 2);
        delete_csr(t);
        delete_csr(m);
        return ok;
    });

    test("transpose of columns changing between its passes stays a whole record", [] {
        bool ok = true;
        // Sizes reach each placing path: straight; parked by blocks (over
        // 2^21 entries, few columns); straight with prefetching (over 2^17
        // columns, most entries in heavy ones).
        struct Case {
            int rows, per_row;
            std::function<coordinate_t(int)> base;
        };
        const std::vector<Case> cases = {
            {10, 3, [](int k) { return coordinate_t(k % 7); }},
            {1 << 12, 1 << 9, [](int k) { return coordinate_t((k * 7919u) % 100000u); }},
            {1 << 12, 1 << 9, [](int k) { return k % 5 ? coordinate_t(k % 1000) : coordinate_t(300000 + k % 50000); }},
        };
        // Values of 8 and of 4 bytes: the straight placing prefetches
        // differently for each.
        auto run = [&](auto one) {
            using T = decltype(one);
            for (const Case &c : cases) {
                const int nnz = c.rows * c.per_row;
                std::vector<int> off(size_t(c.rows) + 1);
                for (int r = 0; r <= c.rows; ++r) off[size_t(r)] = r * c.per_row;
                std::vector<T> vals(size_t(nnz), one);
                CSRMatrix<T> m{uint32_t(c.rows), off.data(), nullptr, vals.data()};
                coordinate_t mx = 0;
                for (int k = 0; k < nnz; ++k) mx = std::max(mx, c.base(k));
                ShiftingColumns cols{c.base, nnz, mx, std::make_shared<long>(0)};
                CSRMatrix<T> *t = pallum_detail::transpose_over(m, Changing<ShiftingColumns>{cols}, vals.data());
                // The changed ids did not fill the rows as counted: the result
                // is the transpose of the ids as read once more, a whole record.
                CHECK(t->num_rows <= mx + 1001 && t->offsets[0] == 0 && t->offsets[t->num_rows] == nnz);
                bool ascending = true, written = true;
                for (uint32_t r = 0; r < t->num_rows; ++r) {
                    ascending &= t->offsets[r] <= t->offsets[r + 1];
                    for (int k = t->offsets[r] + 1; k < t->offsets[r + 1]; ++k) ascending &= t->columns[k - 1] <= t->columns[k];
                }
                for (int k = 0; k < nnz; ++k) written &= t->columns[k] < coordinate_t(c.rows) && t->values[k] == one;
                CHECK(ascending);
                CHECK(written);
                CHECK(*cols.reads >= 3L * nnz);
                delete_csr(t);
            }
        };
        run(1.5);
        run(7);
        // Row ends beyond the entry total, or before the row's start, do not
        // move the placing pass outside the counted entries.
        std::vector<int> off = {0, 9, 2, 4};
        std::vector<coordinate_t> cols = {1, 0, 2, 1};
        std::vector<int> vals = {1, 2, 3, 4};
        CSRMatrix<int> m{3, off.data(), cols.data(), vals.data()};
        CSRMatrix<int> *t = m.transpose();
        CHECK(same(t, {{{{0, 2}}}, {{{0, 1}, {0, 4}}}, {{{0, 3}}}}));
        delete_csr(t);
        return ok;
    });

    test("transpose refuses column 0xFFFFFFFF", [] {
        bool ok = true;
        CSRMatrix<int> *m = make({{{{4294967295u, 1}}}});
        bool threw = false;
        try {
            m->transpose();
        } catch (const std::overflow_error &) {
            threw = true;
        }
        CHECK(threw);
        delete_csr(m);
        return ok;
    });

    test("transpose reads no column outside the entries on any placing path", [] {
        bool ok = true;
        // Values of 4 and of 8 bytes (the straight placing prefetches
        // differently for each), the columns marked Changing or not.
        auto run = [&](auto one) {
            using T = decltype(one);
            for (RecordArrays<T> &a : placing_path_records<T>()) {
                CSRMatrix<T> m = a.rec();
                CSRMatrix<T> *ref = pallum_detail::transpose_over(m, a.cols.data(), a.vals.data());
                for (bool changing : {false, true}) {
                    RecordingColumns cols{a.cols.data(), ptrdiff_t(a.cols.size()), std::make_shared<bool>(false)};
                    CSRMatrix<T> *t = changing ? pallum_detail::transpose_over(m, Changing<RecordingColumns>{cols}, a.vals.data())
                                               : pallum_detail::transpose_over(m, cols, a.vals.data());
                    CHECK(!*cols.outside);
                    CHECK(identical(t, ref));
                    delete_csr(t);
                }
                delete_csr(ref);
            }
        };
        run(int());
        run(double());
        return ok;
    });

    test("transpose of a column changing to exactly the row count, or overfilling the last block", [] {
        bool ok = true;
        // Entry 1 (row 0, column 2 or 195) reads n in the placing pass,
        // where the rows' cursors are n slots; or n - 1, a light row of the
        // parking's last block, which the counting pass sized one short.
        // Entry 3 (row 0, column 6, the last result row) reads n or far
        // beyond, so that the last result row ends one short.  The result
        // is the transpose of the ids as read last.
        struct Case {
            RecordArrays<int> a;
            ptrdiff_t at;
            coordinate_t later;
        };
        auto evens = [] { return record_of_columns<int>(8, 4, [](int, int j) { return coordinate_t(2 * j); }); };
        std::vector<Case> cases;
        cases.push_back({evens(), 1, 7});
        cases.push_back({placing_path_records<int>()[1], 1, 99839});
        cases.push_back({evens(), 3, 7});
        cases.push_back({evens(), 3, 1000});
        for (Case &c : cases) {
            CSRMatrix<int> m = c.a.rec();
            OneChangingColumn cols{c.a.cols.data(), c.at, c.later, std::make_shared<int>(0)};
            CSRMatrix<int> *t = pallum_detail::transpose_over(m, Changing<OneChangingColumn>{cols}, c.a.vals.data());
            CHECK(*cols.reads >= 2);
            std::vector<coordinate_t> ids = c.a.cols;
            ids[size_t(c.at)] = c.later;
            CHECK(same(t, transposed_rows(c.a.off, ids, c.a.vals)));
            delete_csr(t);
        }
        return ok;
    });

    test("transpose refuses before allocating anything sized by its ids", [] {
        bool ok = true;
        const coordinate_t full = 4294967295u, too_many = 2147483646u;
        // Rows (ascending or not) and the error ('O' OverflowError, 'M'
        // memory).  Nothing larger than the result's column array (one id
        // per entry) is asked for, and nothing beside it (a lent record's
        // ids are not copied first), but for column 2^31 - 3, the largest
        // whose transpose a record holds: its offsets are asked for (and
        // refused here, over 1 GiB).  The same errors where not even the
        // column array can be had.
        struct Case {
            std::vector<Row> rows;
            char error;
        };
        const std::vector<Case> cases = {
            {{{{{1u << 29, 1}}}, {{{full, 1}}}}, 'O'},
            {{{{{full, 1}, {5, 1}}}, {{{1u << 28, 1}}}}, 'O'},
            {{{{{full, 1}, {1, 1}}}, {{{2, 1}}}, {{{3, 1}}}}, 'O'},
            {{{{{0, 1}, {0, 1}, {0, 1}, {0, 1}, {full, 1}}}}, 'O'},
            {{{{{1u << 29, 1}}}, {{{too_many, 1}}}}, 'M'},
            {{{{{too_many, 1}, {1, 1}}}}, 'M'},
            {{{{{too_many - 1, 1}}}}, 'M'},
        };
        for (const Case &c : cases) {
            CSRMatrix<int> *m = make(c.rows);
            const size_t ids = 4 * size_t(m->nnz());
            const bool accepted = m->columns[0] == too_many - 1;
            for (size_t limit : {size_t(1) << 30, ids - 1})
                for (bool changing : {false, true}) {
                    ArrayWatch watch(limit);
                    char error = 0;
                    try {
                        if (changing)
                            pallum_detail::transpose_over(*m, Changing<const coordinate_t *>{m->columns}, m->values);
                        else
                            m->transpose();
                    } catch (const std::overflow_error &e) {
                        error = std::string(e.what()) == "transpose would need 4294967296 rows" ? 'O' : '?';
                    } catch (const std::bad_alloc &) {
                        error = 'M';
                    }
                    CHECK(error == c.error);
                    CHECK(watch.largest() == (accepted && limit > ids ? size_t(4) * (too_many + 1) : ids));
                    CHECK(accepted || watch.peak_rise() <= (limit > ids ? ids : 0));
                }
            delete_csr(m);
        }
        return ok;
    });

    test("transpose takes no memory beside its result but a lent record's row ends or ids", [] {
        bool ok = true;
        std::vector<Row> rising(1);
        for (coordinate_t c = 1u << 10; c <= 1u << 20; c <<= 1) rising[0].entries.push_back({c, 1});
        std::vector<Row> late(40);  // 41 entries, ids below 40 but the last of row 39, 1000
        for (int r = 0; r < 40; ++r) late[size_t(r)].entries = {{coordinate_t(r), 1}};
        late[39].entries.push_back({1000, 1});
        const std::vector<std::vector<Row>> cases = {
            {{{{1u << 20, 1}}}},
            rising,
            {{{{(1u << 19) + 1, 1}, {1u << 20, 1}}}},
            {{{{1u << 20, 1}, {(1u << 19) + 1, 1}}}},
            late,
            {{{{0, 1}, {2, 1}, {4, 1}, {6, 1}}}, {{{0, 1}, {2, 1}, {4, 1}, {6, 1}}}},
            // The largest id nnz - 1, counted in the column array, and nnz,
            // which is not.
            {{{{0, 1}, {2, 1}}}, {{{1, 1}}}},
            {{{{0, 1}, {3, 1}}}, {{{1, 1}}}},
        };
        for (const std::vector<Row> &rows : cases) {
            CSRMatrix<int> *m = make(rows);
            const size_t nnz = size_t(m->nnz());
            for (bool changing : {false, true}) {
                ArrayWatch watch;
                CSRMatrix<int> *t = changing ? pallum_detail::transpose_over(*m, Changing<const coordinate_t *>{m->columns}, m->values)
                                             : m->transpose();
                const size_t n = t->num_rows;
                const size_t result = 4 * (n + 1) + 8 * nnz;
                // A lent record's row ends are kept aside for the check, or
                // its ids read once when they are fewer.
                CHECK(watch.peak_rise() <= result + (changing ? 4 * std::min(n, nnz) : 0));
                CHECK(same(t, transposed_rows(std::vector<int>(m->offsets, m->offsets + m->num_rows + 1),
                                              std::vector<coordinate_t>(m->columns, m->columns + nnz),
                                              std::vector<int>(m->values, m->values + nnz))));
                delete_csr(t);
            }
            delete_csr(m);
        }
        return ok;
    });

    test("vec2csr converts sorted records", [] {
        bool ok = true;
        std::vector<CountItem<2, int>> v = {{{0, 1}, 24}, {{0, 13}, 1312}, {{1, 0}, 16}};
        CSRMatrix<int> *m = vec2csr(v.data(), v.size());
        CHECK(same(m, {{{{1, 24}, {13, 1312}}}, {{{0, 16}}}}));
        delete_csr(m);
        std::vector<CountItem<2, int>> w = {{{2, 5}, 1}};
        CSRMatrix<int> *m2 = vec2csr(w.data(), w.size());
        CHECK(same(m2, {{}, {}, {{{5, 1}}}}));
        delete_csr(m2);
        CSRMatrix<int> *m0 = vec2csr<int>(nullptr, 0);
        CHECK(m0->num_rows == 0 && m0->offsets[0] == 0);
        delete_csr(m0);
        return ok;
    });

    test("vec2csr refuses records out of order", [] {
        bool ok = true;
        std::vector<CountItem<2, int>> a = {{{1, 0}, 1}, {{0, 0}, 1}};
        std::vector<CountItem<2, int>> b = {{{5, 0}, 1}, {{0, 0}, 1}};
        std::vector<CountItem<2, int>> c = {{{0, 3}, 1}, {{0, 3}, 2}};
        CSRMatrix<int> *r = nullptr;
        // A row id beyond the row count is named on stderr; other disorder is not.
        CHECK(capture(stderr, [&] { r = vec2csr(a.data(), a.size()); }) == "");
        CHECK(r == nullptr);
        CHECK(capture(stderr, [&] { r = vec2csr(b.data(), b.size()); }) == "num_rows[=1] < addr[0][0]=5\n");
        CHECK(r == nullptr);
        CHECK(capture(stderr, [&] { r = vec2csr(c.data(), c.size()); }) == "");
        CHECK(r == nullptr);
        return ok;
    });

    test("vec2csr refuses row counts beyond 32 bits", [] {
        bool ok = true;
        for (coordinate_t last : {4294967295u, 2147483646u}) {
            std::vector<CountItem<2, int>> v = {{{last, 0}, 1}};
            bool threw = false;
            try {
                vec2csr(v.data(), v.size());
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            CHECK(threw);
        }
        return ok;
    });

    test("print_csr listing", [] {
        bool ok = true;
        CSRMatrix<int> *m = make({{{{0, 23}, {1, 36}, {2, 23}}}, {{{0, 32}}}, {}});
        std::string out = capture_stdout([&] { print_csr(m); });
        CHECK(out == "3 rows.\n0: [0,2]| 0:23 1:36 2:23\n1: [3,3]| 0:32\n2: [4,3]|\n");
        delete_csr(m);
        CSRMatrix<double> *e = new_csr<double>(0, 0);
        CHECK(capture_stdout([&] { print_csr(e); }) == "0 rows.\n");
        delete_csr(e);
        CSRMatrix<float> *f = new_csr<float>(1, 1);
        f->offsets[0] = 0;
        f->offsets[1] = 1;
        f->columns[0] = 2147483648u;
        f->values[0] = 0.5f;
        CHECK(capture_stdout([&] { print_csr(f); }) == "1 rows.\n0: [0,0]| -2147483648:0.500000\n");
        delete_csr(f);
        return ok;
    });

    test("inverse_erf ranges", [] {
        bool ok = true;
        CHECK(inverse_erf(0.0) == 0.0);
        double v = inverse_erf(0.5);
        CHECK(std::fabs(std::erf(v) - 0.5) < 1e-8 && std::fabs(v - 0.4769362762) < 1e-8);
        CHECK(inverse_erf(-0.5) == -v);
        for (double x : {0.75, 0.9375, 0.95, 0.999}) CHECK(std::fabs(std::erf(inverse_erf(x)) - x) < 1e-6);
        CHECK(std::isinf(inverse_erf(1.0)) && inverse_erf(1.0) > 0);
        CHECK(std::isinf(inverse_erf(-1.0)) && inverse_erf(-1.0) < 0);
        CHECK(inverse_erf(1.5) == DBL_MAX && inverse_erf(-2.0) == -DBL_MAX);
        CHECK(std::fabs(inverse_erf(NAN)) == DBL_MAX);
        return ok;
    });

    test("as_typecode", [] {
        bool ok = true;
        CHECK(as_typecode("INT", 4) == 0x34544E49);
        CHECK(as_typecode("FLT", 4) == 0x34544C46);
        CHECK(as_typecode("FLT", 8) == 0x38544C46);
        return ok;
    });

    test("escape and unescape", [] {
        bool ok = true;
        CHECK(std::string(escape_amis("a=b c")) == "axIbxJc");
        CHECK(std::string(escape_amis("x")) == "xA");
        CHECK(std::string(escape_amis("")) == "");
        CHECK(std::string(escape_amis("max(1)")) == "maxAxC1xD");
        CHECK(std::string(unescape_amis("maxAxC1xD")) == "max(1)");
        const char *first = escape_amis("one");
        const char *second = escape_amis("two");
        CHECK(first == second && std::string(first) == "two");
        std::string all = "x:(){}$#= \n\\plain";
        CHECK(std::string(unescape_amis(escape_amis(all.c_str()))) == all);
        std::string longtext(4095, ' ');
        CHECK(std::string(unescape_amis(escape_amis(longtext.c_str()))) == longtext);
        return ok;
    });

    test("escape and unescape stay within their buffers", [] {
        bool ok = true;
        std::string big(20000, '=');
        std::string e = escape_amis(big.c_str());
        CHECK(e.size() == 8190 && e.substr(0, 4) == "xIxI");
        std::string plain(20000, 'a');
        CHECK(std::string(escape_amis(plain.c_str())).size() == 8191);
        CHECK(std::string(unescape_amis(plain.c_str())).size() == 8191);
        CHECK(std::string(unescape_amis("abx")) == "abx");
        CHECK(std::string(unescape_amis("xZy")) == "xZy");
        CHECK(std::string(unescape_amis("xM")) == "xM");
        return ok;
    });

    test("compact_items matches sort + merge, pad bytes travel with records", [] {
        // Rows far apart (the in-place radix sort).
        return compaction_matches<3, double>(20000, 7, [](int i, unsigned x) { return x % 5 + (i % 3 ? 0u : 0xFFFFFFF0u); });
    });

    test("compact_items leaves ascending runs, sums ints with wrap-around", [] {
        bool ok = true;
        std::vector<CountItem<1, int>> a;
        for (uint32_t i = 0; i < 1000; ++i) a.push_back({{i * 4000000u}, int(i)});
        std::vector<CountItem<1, int>> before = a;
        CHECK(compact_items(a.data(), a.size()) == 1000);
        CHECK(std::memcmp(a.data(), before.data(), a.size() * sizeof a[0]) == 0);
        const CountItem<1, int> big{{9}, 2147483647};
        std::vector<CountItem<1, int>> same(100, big);
        CHECK((compact_items(same.data(), same.size()) == 1));
        CHECK(same[0].count == int(uint32_t(2147483647) * 100u));
        CHECK(compact_items(same.data(), 0) == 0);
        return ok;
    });

    test("compact_items on the row roads keeps pads and matches sort + merge", [] {
        // Few rows (one bucket per row), many rows (two levels), one busy row.
        bool ok = true;
        for (uint32_t rows : {5u, 200000u, 1u})
            ok = compaction_matches<3, double>(60000, 11 + rows, [rows](int, unsigned x) { return x % rows + 1000; }) && ok;
        return ok;
    });

    test("compact_items on the row roads with staged scatters (scratch of megabytes)", [] {
        // One bucket per row and two levels, each with a scratch large
        // enough that the scatters stage their writes; ten busy rows among
        // the others (dense sums), a pad that travels, one id and three.
        bool ok = true;
        auto busy_among = [](uint32_t rows) {
            return [rows](int, unsigned x) { return x % 1000 < 400 ? (x >> 10) % 10 * (rows / 10) : x % rows; };
        };
        ok = compaction_matches<2, int>(700000, 3, busy_among(30000)) && ok;
        ok = compaction_matches<2, int>(500000, 4, busy_among(1000000)) && ok;
        ok = compaction_matches<2, float>(500000, 5, busy_among(200000)) && ok;
        ok = compaction_matches<1, int>(600000, 6, busy_among(20000)) && ok;
        ok = compaction_matches<1, double>(300000, 6, busy_among(150000)) && ok;
        ok = compaction_matches<3, double>(200000, 7, busy_among(5)) && ok;
        ok = compaction_matches<3, double>(200000, 8, busy_among(200000)) && ok;
        return ok;
    });

    test("compact_items when the level-1 plan takes exactly kTopBuckets buckets, or needs more", [] {
        // 255 pages of 500 records, 2048 rows apart (pages of 4 rows), then
        // one record on a far row: from the last busy page, more than one
        // bucket's span of pages and less than two (256 buckets at the first
        // try), or more than two or three (the first try reaches 256 buckets
        // before its end, and the plan widens its buckets; a plan that went
        // on would write past its table, which the sanitizer run sees).
        bool ok = true;
        using namespace pallum_detail;
        for (uint32_t far : {600000u, 700000u, 760000u}) {
            const int n = 255 * 500 + 1;
            auto row_of = [far](int i, unsigned x) { return i < 255 * 500 ? uint32_t(i / 500) * 2048 + x % 4 : far; };
            std::vector<CountItem<2, int>> a(n);
            for (int i = 0; i < n; ++i) a[i] = CountItem<2, int>{{row_of(i, unsigned(i)), 0}, 1};
            RowCensus census;
            take_census(a.data(), a.size(), census);
            CHECK(census.counts && census.shift == 2);
            TopBuckets top;
            top.first_page = uint64_t(census.lo) >> census.shift;
            const uint64_t pages = (uint64_t(census.hi) >> census.shift) - top.first_page + 1;
            std::vector<uint8_t> of_page(pages);
            top.of_page = of_page.data();
            top.plan(census, a.size(), pages);
            CHECK(far == 600000 ? top.count == kTopBuckets : top.count < kTopBuckets);
            ok = compaction_matches<2, int>(n, far, row_of) && ok;
        }
        return ok;
    });

    test("compact_items of records without a count collapses equal keys", [] {
        bool ok = true;
        // Few rows (one bucket per row) and many (two levels).
        for (uint32_t rows : {50u, 300000u}) {
            for (uint32_t cols : {3u, 100000u, 0xFFFFFFFFu}) {
                std::vector<CountItem<2, void>> a;
                unsigned seed = 5;
                auto next = [&] { seed = seed * 1103515245u + 12345u; return seed >> 4; };
                for (int i = 0; i < 30000; ++i) a.push_back({{next() % rows, next() % cols}});
                std::vector<std::pair<uint32_t, uint32_t>> want;
                for (auto &r : a) want.push_back({r.addr[0], r.addr[1]});
                std::sort(want.begin(), want.end());
                want.erase(std::unique(want.begin(), want.end()), want.end());
                size_t n = compact_items(a.data(), a.size());
                CHECK(n == want.size());
                for (size_t i = 0; i < n && ok; ++i) CHECK(a[i].addr[0] == want[i].first && a[i].addr[1] == want[i].second);
            }
        }
        std::vector<CountItem<1, void>> ids = {{{9}}, {{2}}, {{9}}, {{0xFFFFFFFFu}}, {{2}}};
        CHECK(compact_items(ids.data(), ids.size()) == 3);
        CHECK(ids[0].addr[0] == 2 && ids[1].addr[0] == 9 && ids[2].addr[0] == 0xFFFFFFFFu);
        return ok;
    });

    test("CsrRowBuilder: rows without entries, exact arrays, empty result", [] {
        bool ok = true;
        {
            CsrRowBuilder<int> b(6, 10);
            b.add(1, 4, 7);
            b.add(1, 9, 8);
            b.add(4, 0, 9);  // rows 2 and 3 get empty ranges; row 5 is cut off
            CSRMatrix<int> *m = b.finish();
            CHECK(same(m, {Row{}, Row{{{4, 7}, {9, 8}}}, Row{}, Row{}, Row{{{0, 9}}}}));
            CHECK(m->num_rows == 5 && m->nnz() == 3);
            delete_csr(m);
        }
        {
            // offer/end_row: kept or not without a branch, same result.
            CsrRowBuilder<int> b(4, 6);
            const int cols[] = {0, 2, 5, 1, 3, 4};
            const bool keep[] = {false, true, false, false, false, true};
            const int rows[] = {0, 0, 1, 2, 2, 3};
            for (int k = 0; k < 6; ++k) {
                b.offer(coordinate_t(cols[k]), 10 + k, keep[k]);
                if (k == 5 || rows[k + 1] != rows[k]) b.end_row(uint32_t(rows[k]));
            }
            CSRMatrix<int> *m = b.finish();
            CHECK(same(m, {Row{{{2, 11}}}, Row{}, Row{}, Row{{{4, 15}}}}));
            delete_csr(m);
        }
        {
            CsrRowBuilder<double> b(3, 5);
            b.offer(1, 2.0, false);
            b.end_row(0);
            CSRMatrix<double> *m = b.finish();
            CHECK(m->num_rows == 0 && m->offsets[0] == 0 && !m->columns && !m->values);
            delete_csr(m);
        }
        {
            // Every row and entry used: the arrays are taken over as they are.
            CsrRowBuilder<int> b(2, 2);
            b.add(0, 1, 1);
            b.add(1, 0, 2);
            CSRMatrix<int> *m = b.finish();
            CHECK(same(m, {Row{{{1, 1}}}, Row{{{0, 2}}}}));
            delete_csr(m);
        }
        return ok;
    });

    test("rows_to_records converts as Python numbers and stops at a refused row", [] {
        bool ok = true;
        const double rows[][3] = {{1.9, 2.0, -2.9}, {-0.5, 4294967295.5, 2147483647.0}, {3, -1.0, 1}, {0, 0, 0}};
        CountItem<2, int> out[4];
        size_t n = rows_to_records<double, 2, int, true>(reinterpret_cast<const char *>(rows), 4, 24, 8, out);
        CHECK(n == 2);
        CHECK(out[0].addr[0] == 1 && out[0].addr[1] == 2 && out[0].count == -2);
        CHECK(out[1].addr[0] == 0 && out[1].addr[1] == 0xFFFFFFFFu && out[1].count == 2147483647);
        const uint64_t big[][2] = {{5, (uint64_t(1) << 60) + (uint64_t(1) << 36) + 1}, {uint64_t(1) << 32, 1}};
        CountItem<1, float> f[2];
        n = rows_to_records<uint64_t, 1, float, false>(reinterpret_cast<const char *>(big), 2, 16, 8, f);
        CHECK(n == 1 && f[0].addr[0] == 5 && f[0].count == float(double(big[0][1])));
        const int8_t ids[] = {3, -1};
        CountItem<1, void> v[2];
        CHECK((rows_to_records<int8_t, 1, void, false>(reinterpret_cast<const char *>(ids), 2, 1, 0, v) == 1));
        CountItem<1, double> d[1];
        std::memset(d, 0xAB, sizeof d);
        const int32_t one[] = {7, 9};
        CHECK((rows_to_records<int32_t, 1, double, true>(reinterpret_cast<const char *>(one), 1, 8, 4, d) == 1));
        uint32_t pad;
        std::memcpy(&pad, reinterpret_cast<char *>(d) + 4, 4);
        CHECK(pad == 0 && d[0].count == 9.0);
        return ok;
    });


    // Columns that change at every read (a map of a file that another
    // process writes): no access outside an array, a valid record with
    // every slot written, each entry placed once at a column it had.
    test("transpose of columns that change at every read", [] {
        bool ok = true;
        for (unsigned seed = 1; seed <= 6 && ok; ++seed) {
            CSRMatrix<int> *m = numbered(300, 6, 900, seed);
            const int nnz = m->nnz();
            uint64_t reads = 0;
            // Every other read gives another id: small, beyond every
            // column, or the largest that a transpose takes.
            const coordinate_t *ids = m->columns;
            ChangingAt<coordinate_t> cols{&reads, [seed, ids](ptrdiff_t i, uint64_t r) {
                                              const uint32_t h = mix(r * 131 + uint64_t(i) + seed);
                                              if (r % 2 == 0) return ids[i];
                                              return coordinate_t(h % 3 == 0 ? h % 7 : h % 3 == 1 ? 900 + h % 5000 : 7000);
                                          }};
            CSRMatrix<int> *t = pallum_detail::transpose_over(*m, Changing<ChangingAt<coordinate_t>>{cols}, m->values);
            CHECK(reads >= uint64_t(nnz));
            CHECK(valid_offsets(t, nnz) && t->nnz() == nnz && t->num_rows <= 7001);
            std::vector<int> seen(size_t(nnz) + 1, 0);
            for (uint32_t c = 0; c < t->num_rows && ok; ++c)
                for (int k = t->offsets[c]; k < t->offsets[c + 1]; ++k) {
                    const int v = t->values[k];
                    CHECK(v >= 1 && v <= nnz);
                    if (!ok) break;
                    ++seen[size_t(v)];
                    // From its own row, at the column read or one of the others.
                    CHECK(t->columns[k] == row_of_entry(m, v - 1));
                    CHECK(c == m->columns[v - 1] || c < 7 || (c >= 900 && c <= 7000));
                    if (k > t->offsets[c]) CHECK(t->columns[k - 1] <= t->columns[k]);
                }
            for (int v = 1; v <= nnz && ok; ++v) CHECK(seen[size_t(v)] == 1);
            delete_csr(t);
            delete_csr(m);
        }
        return ok;
    });

    test("add_csr of columns that change at every read", [] {
        bool ok = true;
        for (unsigned seed = 1; seed <= 16 && ok; ++seed) {
            // Values of b are multiples of 2^16: a sum tells both entries.
            // Odd seeds: as many rows as b (the last row's room ends the
            // arrays), the last rows interleaved (their merge is long).
            CSRMatrix<int> *a = numbered(seed % 2 ? 230 : 200 + seed * 3, 5, 40, seed, seed % 2 ? 0 : -1);
            CSRMatrix<int> *b = numbered(230, 5, 40, seed + 100, seed % 2 ? 1 : -1);
            for (int k = 0; k < b->nnz(); ++k) b->values[k] <<= 16;
            const int na = a->nnz(), nb = b->nnz();
            uint64_t ra = 0, rb = 0;
            // Seeds 1-6: another id at every other read, so that the filling
            // pass finds other rows than the counting pass sized; 7-10: at
            // one read in 500 only, so that it mostly finds the same; 11-16:
            // the last ten rows read 7 in the counting pass (their entries
            // merge) and their own distinct ids in the filling pass, which
            // starts over from the first entries.
            auto changing = [seed](const CSRMatrix<int> *x) {
                const coordinate_t *ids = x->columns;
                const int last_rows = x->offsets[x->num_rows - 10];
                auto filling = std::make_shared<bool>(false);
                auto last = std::make_shared<ptrdiff_t>(0);
                return [=](ptrdiff_t i, uint64_t r) {
                    const uint32_t h = mix(r * 977 + uint64_t(i));
                    if (seed <= 6) return r % 2 ? coordinate_t(h % 45) : ids[i];
                    if (seed <= 10) return h % 500 ? ids[i] : coordinate_t(h % 45);
                    if (i + 100 < *last) *filling = true;
                    *last = i;
                    return !*filling && i >= last_rows ? coordinate_t(7) : ids[i];
                };
            };
            using Flip = Changing<ChangingAt<coordinate_t>>;
            CSRMatrix<int> *s = pallum_detail::add_over(a, Flip{{&ra, changing(a)}}, a->values, b,
                                                        Flip{{&rb, changing(b)}}, b->values);
            CHECK(ra >= uint64_t(na) && rb >= uint64_t(nb));
            CHECK(s->num_rows == std::max(a->num_rows, b->num_rows));
            CHECK(valid_offsets(s, na + nb) && s->nnz() <= na + nb);
            std::vector<int> seen_a(size_t(na) + 1, 0), seen_b(size_t(nb) + 1, 0);
            for (uint32_t r = 0; r < s->num_rows && ok; ++r)
                for (int k = s->offsets[r]; k < s->offsets[r + 1]; ++k) {
                    const int x = s->values[k] & 0xFFFF, y = s->values[k] >> 16;
                    const coordinate_t c = s->columns[k];
                    CHECK((x || y) && x <= na && y <= nb);
                    if (!ok) break;
                    if (x) {
                        ++seen_a[size_t(x)];
                        CHECK(row_of_entry(a, x - 1) == r && (c == a->columns[x - 1] || c < 45));
                    }
                    if (y) {
                        ++seen_b[size_t(y)];
                        CHECK(row_of_entry(b, y - 1) == r && (c == b->columns[y - 1] || c < 45));
                    }
                }
            for (int x = 1; x <= na && ok; ++x) CHECK(seen_a[size_t(x)] == 1);
            for (int y = 1; y <= nb && ok; ++y) CHECK(seen_b[size_t(y)] == 1);
            delete_csr(s);
            delete_csr(a);
            delete_csr(b);
        }
        return ok;
    });

    test("select_by_key over values that change at every read", [] {
        bool ok = true;
        for (unsigned seed = 1; seed <= 20 && ok; ++seed) {
            const size_t n = 20000;
            std::vector<double> vals(n);
            for (size_t i = 0; i < n; ++i) vals[i] = double(mix(seed * 7u + i) % 100000) / 7.0;
            uint64_t reads = 0;
            // Every other read gives a value crowded into one part of the
            // range, so that buckets gather other counts than the histogram
            // found.
            const double *v = vals.data();
            ChangingAt<double> flip{&reads, [seed, v](ptrdiff_t i, uint64_t r) {
                                        return r % 2 ? double(mix(r + seed * uint64_t(i)) % 1000) / 7.0 : v[i];
                                    }};
            const size_t ranks[] = {0, 100, 9999, 10000, 15000, n - 1};
            double out[6];
            if (select_by_key_in<double>(flip, n, ranks, 6, out))
                for (double v : out) CHECK(v >= 0 && v < 100000.0 / 7.0);
        }
        return ok;
    });

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
