// Compression as the service applies it to reply payloads, for fixtures and benchmarks.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::testing {

// One zstd frame holding `data`, compressed at `level`.
std::string zstd_compress(std::string_view data, int level = 3);

}  // namespace quorvane::testing
