// UTF-8 checks for text that arrives from peers: well-formed only (no overlong forms, no
// surrogates, nothing above U+10FFFF).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::utf8 {

bool is_valid(std::span<const uint8_t> bytes);
inline bool is_valid(std::string_view text) {
    return is_valid({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy(std::span<const uint8_t> bytes);
inline std::string lossy(std::string_view text) {
    return lossy({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace quorvane::utf8
