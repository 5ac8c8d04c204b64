// The uncompressed payload of one reply chunk. zstd chunks are decompressed with a context and an
// output buffer kept per thread (created on the thread's first zstd chunk, freed at thread exit;
// the buffer is given back after a query that grew it beyond kRetainedZstdCapacity). Payloads go
// through libzstd's one-shot call, which writes into the buffer and needs no window of the
// frame's size: neither a frame's window nor the room a thread's buffer happens to have decides
// whether a payload decompresses.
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
// frame names in its header), as far as the allowance goes; a larger claim is believed only as
// far as the data really decompresses. Neither decides whether a payload decodes.
inline constexpr size_t kTrustedOriginalSize = size_t{64} << 20;
// The per-thread output buffer's starting capacity.
inline constexpr size_t kInitialZstdCapacity = size_t{1} << 20;

// Capacity a thread's output buffer keeps between queries; grown beyond it, it is given back when
// the query ends (a hostile reply must not leave its peak behind for the thread's life, nor one
// rare large reply). Typical reply chunks decompress to a few MiB.
inline constexpr size_t kRetainedZstdCapacity = size_t{16} << 20;

// The payload within `allowance` bytes: a view of `chunk.compressed_data` or of this thread's
// output buffer, valid until this thread decompresses again (or `chunk` changes). The data alone
// decides: a payload that fits the allowance is given whatever `original_size` or the frame
// header say of its size and whatever the thread decompressed before; a larger one (compressed
// or not) gives Error Decompress "decompressed payload exceeds the limit of ...". Other failures
// give Error Decompress "unknown compression algorithm: N" or libzstd's name of the failure. No
// more than the allowance is ever allocated for a payload; a failed allocation throws
// std::bad_alloc. Throws FatalError when no zstd context can be made.
Result<std::string_view> payload_view(const ResponseData& chunk, const Allowance& allowance);

// The same without an allowance, for payloads that are trusted (tests, benchmarks): nothing but
// the memory there is bounds one. Replies from a server go through the overload above.
Result<std::string_view> payload_view(const ResponseData& chunk);

// The same as a new byte string.
Result<std::string> decompress_payload(const ResponseData& chunk);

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
