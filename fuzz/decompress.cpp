// One reply payload decompressed within a claimed size and an allowance, as a decode thread does
// it: however the buffer reaches its room, the result is what one call of libzstd's one-shot
// function gives in that room (the payload or libzstd's error), or the allowance's error where
// the allowance cut the room short and the payload does not fit it; and the buffer never grows
// beyond that room. Input: the claimed size (4 bytes), the allowance (4 bytes: an odd number for
// none), then the compressed bytes.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/decompress.hpp"

namespace {

using namespace quorvane;

// Rooms stay within what one run may allocate, while claims still reach past the trusted size.
constexpr uint32_t kMostClaimed = decode::kTrustedOriginalSize + (8u << 20);
constexpr uint32_t kMostAllowed = 24u << 20;

uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    static const std::unique_ptr<ZSTD_DCtx, DCtxFree> reference_ctx(ZSTD_createDCtx());
    static const std::unique_ptr<char[]> reference = std::make_unique_for_overwrite<char[]>(
        std::max<size_t>(kMostClaimed, decode::kRetainedZstdCapacity));

    const auto claimed_bits = static_cast<int32_t>(read_u32(data));
    const int32_t claimed =
        claimed_bits > 0 ? static_cast<int32_t>(claimed_bits % kMostClaimed) : claimed_bits;
    decode::Allowance allowance;
    if (const uint32_t allowed = read_u32(data + 4); allowed % 2 == 0) {
        allowance.left = allowance.limit = (allowed / 2) % kMostAllowed;
        allowance.received = size;
    }
    decode::ResponseData chunk;
    chunk.compressed_data = fuzz::chars({data + 8, size - 8});
    chunk.compression_description = decode::CompressionDescription{decode::kCompressionZstd, 3};
    chunk.original_size = claimed;

    // The room: the buffer's capacity, or the claim when larger, cut short by the allowance.
    const size_t capacity = std::max(decode::zstd_buffer_capacity(), decode::kInitialZstdCapacity);
    const size_t wanted = std::max(capacity, static_cast<size_t>(std::max(claimed, 0)));
    const size_t room = std::min(wanted, allowance.left);
    const size_t n =
        ZSTD_decompressDCtx(reference_ctx.get(), reference.get(), room,
                            chunk.compressed_data.data(), chunk.compressed_data.size());

    auto payload = decode::payload_view(chunk, allowance);
    if (ZSTD_isError(n)) {
        const bool stopped_by_allowance =
            ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall && room < wanted;
        fuzz::require(!payload);
        fuzz::require(payload.error().message() ==
                      (stopped_by_allowance
                           ? "decompressed payload exceeds " + allowance.limit_text("bytes")
                           : std::string(ZSTD_getErrorName(n))));
    } else {
        fuzz::require(payload && payload->size() == n &&
                      (n == 0 || std::memcmp(payload->data(), reference.get(), n) == 0));
    }
    fuzz::require(decode::zstd_buffer_capacity() <= std::max(capacity, room));
    decode::release_grown_buffers();
    return 0;
}
