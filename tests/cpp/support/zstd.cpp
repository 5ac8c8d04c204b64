/*
 * Produces zstd frames for tests: a one-shot frame at a chosen level, a frame whose header leaves
 * out the content size, and a frame built by hand from raw and repeated-byte blocks. The first two
 * throw std::runtime_error with the library's error name when compression fails.
 */
#include "support/zstd.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <zstd.h>

namespace quorvane::testing {

std::string zstd_compress(std::string_view data, int level) {
    // ZSTD_compressBound gives the worst-case size, so one call always fits; the string is then
    // cut to the bytes actually written.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::string zstd_compress_unsized(std::string_view data) {
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw std::runtime_error("no zstd compression context");
    // With the content-size flag off, the frame header carries no size, so a decoder can learn the
    // size only by reading the blocks.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::string zstd_wide_window_frame(std::string_view raw, size_t repeated) {
    // Magic number; frame header descriptor 0 (no content size, no checksum, a window
    // descriptor); window descriptor: exponent 17, mantissa 1, so 2^27 + 2^27 / 8 = 144 MiB.
    std::string frame("\x28\xb5\x2f\xfd\x00\x89", 6);
    enum : uint32_t { kRaw = 0, kRepeated = 1 };
    const auto block = [&frame](uint32_t type, size_t size, bool last) {
        // A block header is 24 bits, little-endian: the size from bit 3, the block type in bits 1
        // and 2, and the last-block flag in bit 0. Example: a last repeated block of 131072 bytes
        // gives 1048576 | 2 | 1 = 1048579.
        const uint32_t header = static_cast<uint32_t>(size) << 3 | type << 1 | (last ? 1 : 0);
        for (int i = 0; i < 3; ++i) frame += static_cast<char>(header >> (8 * i) & 0xff);
    };
    // A block may describe at most 128 KiB, so a longer run is split. Each repeated-byte block
    // carries just one 'x' on the wire.
    constexpr size_t kMaxBlock = size_t{128} << 10;
    // The raw block is written when there is raw data, or when nothing follows it, so the frame
    // always ends with a block that has the last flag set.
    if (!raw.empty() || repeated == 0) {
        block(kRaw, raw.size(), repeated == 0);
        frame += raw;
    }
    for (size_t left = repeated; left > 0;) {
        const size_t n = std::min(left, kMaxBlock);
        left -= n;
        block(kRepeated, n, left == 0);
        frame += 'x';
    }
    return frame;
}

}  // namespace quorvane::testing
