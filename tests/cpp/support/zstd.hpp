// Compression as the service applies it to reply payloads, for fixtures and benchmarks.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::testing {

// One zstd frame holding `data`, compressed at `level`.
std::string zstd_compress(std::string_view data, int level = 3);

// One zstd frame holding `data` without its size in the header, as a streaming compressor that
// is not told the size writes it.
std::string zstd_compress_unsized(std::string_view data);

// One zstd frame whose header names a window of 144 MiB and no content size: `raw` as it is,
// then `repeated` bytes 'x' in blocks of one repeated byte. A few bytes on the wire whatever
// `repeated` is.
std::string zstd_wide_window_frame(std::string_view raw, size_t repeated);

}  // namespace quorvane::testing
