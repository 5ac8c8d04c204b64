// One reply payload decompressed within a claimed size and an allowance, as a decode thread does
// it, on a fresh thread and on one whose buffer an earlier payload grew: on both, the result is
// what one call of libzstd's one-shot function gives in the whole room the allowance leaves (the
// payload or libzstd's error), or the allowance's error where the payload does not fit it. The
// buffer never grows beyond the allowance, and under a claim that is not believed and a frame
// that names no size, to no more than twice the payload. Input: the claimed size (4 bytes), the
// allowance (4 bytes), then the compressed bytes.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/decompress.hpp"

namespace {

using namespace quorvane;

// Allowances stay within what one run may allocate; claims reach past the trusted size.
constexpr uint32_t kMostAllowed = 24u << 20;
constexpr uint32_t kMostClaimed = decode::kTrustedOriginalSize + (8u << 20);

uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// What one call of the one-shot function gives with the allowance's whole room.
struct Reference {
    std::string_view payload;
    std::string error;  // the error's text in the payload's place, or empty
};

Reference reference(std::string_view src, const decode::Allowance& allowance) {
    static const std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    static const std::unique_ptr<char[]> room =
        std::make_unique_for_overwrite<char[]>(kMostAllowed);
    const size_t n =
        ZSTD_decompressDCtx(ctx.get(), room.get(), allowance.left, src.data(), src.size());
    if (!ZSTD_isError(n)) return {std::string_view(room.get(), n), {}};
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall)
        return {{}, "decompressed payload exceeds " + allowance.limit_text("bytes")};
    return {{}, ZSTD_getErrorName(n)};
}

// Whether a size the chunk gives is trusted: a claim, or the size the frame header names, of no
// more than kTrustedOriginalSize.
bool size_trusted(const decode::ResponseData& chunk) {
    const std::string_view src = chunk.compressed_data;
    const unsigned long long named = ZSTD_getFrameContentSize(src.data(), src.size());
    const auto trusted = [](unsigned long long n) { return n <= decode::kTrustedOriginalSize; };
    return (chunk.original_size > 0 &&
            trusted(static_cast<unsigned long long>(chunk.original_size))) ||
           (named < ZSTD_CONTENTSIZE_ERROR && trusted(named));
}

// Decompresses `chunk` on the calling thread and checks the outcome against `want`.
void check(const decode::ResponseData& chunk, const decode::Allowance& allowance,
           const Reference& want) {
    const size_t before = std::max(decode::zstd_buffer_capacity(), decode::kInitialZstdCapacity);
    auto payload = decode::payload_view(chunk, allowance);
    if (!want.error.empty()) {
        fuzz::require(!payload && payload.error().message() == want.error);
    } else {
        fuzz::require(payload && *payload == want.payload);
    }
    const size_t after = decode::zstd_buffer_capacity();
    if (after > before) {
        fuzz::require(after <= allowance.left);
        if (payload && !size_trusted(chunk)) fuzz::require(after <= 2 * payload->size());
    }
}

// Gives this thread's buffer a capacity that a fresh one lacks, as earlier replies leave it.
void keep_grown() {
    static const std::string earlier = [] {
        const std::string data(decode::kRetainedZstdCapacity, 'g');
        std::string frame(ZSTD_compressBound(data.size()), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 1));
        return frame;
    }();
    if (decode::zstd_buffer_capacity() == decode::kRetainedZstdCapacity) return;
    decode::ResponseData chunk;
    chunk.compressed_data = earlier;
    chunk.compression_description = decode::CompressionDescription{decode::kCompressionZstd, 1};
    chunk.original_size = static_cast<int32_t>(decode::kRetainedZstdCapacity);
    fuzz::require(static_cast<bool>(decode::payload_view(chunk)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const auto claimed_bits = static_cast<int32_t>(read_u32(data));
    decode::ResponseData chunk;
    chunk.original_size =
        claimed_bits > 0 ? static_cast<int32_t>(claimed_bits % kMostClaimed) : claimed_bits;
    const size_t allowed = read_u32(data + 4) % (kMostAllowed + 1);
    const decode::Allowance allowance{allowed, allowed, size};
    chunk.compressed_data = fuzz::chars({data + 8, size - 8});
    chunk.compression_description = decode::CompressionDescription{decode::kCompressionZstd, 3};

    const Reference want = reference(chunk.compressed_data, allowance);
    std::thread([&] { check(chunk, allowance, want); }).join();
    keep_grown();
    check(chunk, allowance, want);
    decode::release_grown_buffers();
    return 0;
}
