#include "quorvane/base/utf8.hpp"

#include <cstring>

#include <unicode/utf8.h>

namespace quorvane::utf8 {

// ICU's U8_NEXT takes one well-formed sequence, or one maximal ill-formed subpart (a negative
// code point); the index is 64-bit, so texts past 2^31 bytes are walked whole.

bool is_valid(std::span<const uint8_t> bytes) {
    const uint8_t* s = bytes.data();
    const int64_t n = static_cast<int64_t>(bytes.size());
    for (int64_t i = 0; i < n;) {
        // Hot on reply tables: skip eight ASCII bytes at a time.
        if (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string lossy(std::span<const uint8_t> bytes) {
    const uint8_t* s = bytes.data();
    const int64_t n = static_cast<int64_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    for (int64_t i = 0; i < n;) {
        const int64_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(reinterpret_cast<const char*>(s + start), static_cast<size_t>(i - start));
    }
    return out;
}

}  // namespace quorvane::utf8
