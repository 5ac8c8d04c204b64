#include "quorvane/utf8.hpp"

#include <cstring>

namespace quorvane::utf8 {
namespace {

// Length of the well-formed sequence at the start of `s` (positive), or minus the length of its
// maximal invalid subpart (the longest prefix that could have begun a well-formed sequence).
int sequence_length(std::span<const uint8_t> s) {
    const uint8_t lead = s[0];
    if (lead < 0x80) return 1;
    int need;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < need; ++i) {
        if (static_cast<size_t>(i) >= s.size()) return -i;
        const uint8_t b = s[static_cast<size_t>(i)];
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return -i;
    }
    return need;
}

}  // namespace

bool is_valid(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // Hot on reply tables: skip eight ASCII bytes at a time.
        if (bytes.size() >= 8) {
            uint64_t w;
            std::memcpy(&w, bytes.data(), 8);
            if ((w & 0x8080808080808080ull) == 0) {
                bytes = bytes.subspan(8);
                continue;
            }
        }
        const int n = sequence_length(bytes);
        if (n < 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

std::string lossy(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int n = sequence_length(bytes);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(n));
        } else {
            out += "\xEF\xBF\xBD";
        }
        bytes = bytes.subspan(static_cast<size_t>(n > 0 ? n : -n));
    }
    return out;
}

}  // namespace quorvane::utf8
