// The uncompressed payload of one reply chunk. zstd chunks are decompressed with a context and an
// output buffer kept per thread (created on the thread's first zstd chunk, freed at thread exit;
// the buffer is given back after a query that grew it beyond kRetainedZstdCapacity). Payloads go
// through libzstd's one-shot call, which writes into the buffer and needs no window of the
// frame's size: a frame's window never decides whether it decompresses, whatever its room.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quorvane/base/error.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/reply.hpp"

namespace quorvane::decode {

// Compression codes of CompressionDescription.algo.
inline constexpr int32_t kCompressionNone = 0;
inline constexpr int32_t kCompressionZstd = 1;

// Sizes at or below this are trusted from `original_size` and allocated up front (as is the size a
// frame names in its header); a larger claim is believed only as far as the data really
// decompresses.
inline constexpr size_t kTrustedOriginalSize = size_t{64} << 20;
// The per-thread output buffer's starting capacity.
inline constexpr size_t kInitialZstdCapacity = size_t{1} << 20;

// Capacity a thread's output buffer keeps between queries; grown beyond it, it is given back when
// the query ends (a hostile reply must not leave its peak behind for the thread's life, nor one
// rare large reply). Typical reply chunks decompress to a few MiB.
inline constexpr size_t kRetainedZstdCapacity = size_t{16} << 20;

// The payload as a new byte string, or Error Decompress: "unknown compression algorithm: N" or
// libzstd's name of the failure. Throws FatalError when no zstd context can be made.
Result<std::string> decompress_payload(const ResponseData& chunk);

// The same without the copy: a view of `chunk.compressed_data` or of this thread's output buffer,
// valid until this thread decompresses again (or `chunk` changes).
Result<std::string_view> payload_view(const ResponseData& chunk);

// The same within `allowance` bytes, which can only cut a payload's room (the buffer's capacity,
// or `original_size` when larger) short. A payload that does not fit a room the allowance cut
// short gives Error Decompress "decompressed payload exceeds the limit of ..."; one that does not
// fit a room the allowance left whole gives libzstd's error as above. An uncompressed payload
// larger than the allowance gives the allowance's error too. No more than the allowance is ever
// allocated for a payload; allocation failure gives Error Decompress too.
Result<std::string_view> payload_view(const ResponseData& chunk, const Allowance& allowance);

// Gives back the calling thread's output buffer when it has grown beyond kRetainedZstdCapacity.
// Every thread that decompressed for a query calls it when the query ends;
// ReleaseGrownBuffers does so for the thread that makes it.
void release_grown_buffers();

class ReleaseGrownBuffers {
public:
    ReleaseGrownBuffers() = default;
    ReleaseGrownBuffers(const ReleaseGrownBuffers&) = delete;
    ReleaseGrownBuffers& operator=(const ReleaseGrownBuffers&) = delete;
    ~ReleaseGrownBuffers() { release_grown_buffers(); }
};

// Capacity of the calling thread's output buffer (0 before its first zstd chunk and once given
// back); for tests.
size_t zstd_buffer_capacity();

}  // namespace quorvane::decode
