// Exported helpers of the record layer: type codes, text escaping, and the
// exported instantiation of print_csr<int>.
#include "sparse_core.h"

template PALLUM_EXPORT void print_csr<int>(const CSRMatrix<int> *m);

extern "C" int32_t as_typecode(const char *s, int n) {
    uint32_t code = uint32_t(int32_t(int8_t(s[0]))) + uint32_t(int32_t(int8_t(s[1]))) * 256u +
                    uint32_t(int32_t(int8_t(s[2]))) * 65536u + uint32_t(n) * 16777216u + 0x30000000u;
    return int32_t(code);
}

namespace {

const char need_escape[] = "x:(){}$#= \n\\";
const int kNumEscapes = 12;
const size_t kBufSize = 8192;

char escape_buf[kBufSize];
char unescape_buf[kBufSize];

int escape_index(char c) {
    for (int i = 0; i < kNumEscapes; ++i)
        if (need_escape[i] == c) return i;
    return -1;
}

}  // namespace

// A result that would not fit in 8191 characters is cut before the first
// character (or escape pair) that does not fit, so the output always ends on
// a whole pair and unescapes to a prefix of the input.
extern "C" const char *escape_amis(const char *s) {
    size_t out = 0;
    for (; *s; ++s) {
        int i = escape_index(*s);
        size_t need = i >= 0 ? 2 : 1;
        if (out + need > kBufSize - 1) break;
        if (i >= 0) {
            escape_buf[out++] = 'x';
            escape_buf[out++] = char('A' + i);
        } else {
            escape_buf[out++] = *s;
        }
    }
    escape_buf[out] = 0;
    return escape_buf;
}

// An x at the end of the input, or before a character outside A to L, is
// not an escape pair and is copied as it stands; input beyond 8191 output
// characters is cut.
extern "C" const char *unescape_amis(const char *s) {
    size_t out = 0;
    while (*s && out < kBufSize - 1) {
        if (s[0] == 'x' && s[1] >= 'A' && s[1] < 'A' + kNumEscapes) {
            unescape_buf[out++] = need_escape[s[1] - 'A'];
            s += 2;
        } else {
            unescape_buf[out++] = *s++;
        }
    }
    unescape_buf[out] = 0;
    return unescape_buf;
}
