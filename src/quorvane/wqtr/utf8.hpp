// UTF-8 checks for text that arrives from the server.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorvane::wqtr {

bool is_valid_utf8(std::span<const uint8_t> bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace quorvane::wqtr
