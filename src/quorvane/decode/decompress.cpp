#include "quorvane/decode/decompress.hpp"

#include <algorithm>
#include <memory>

#include <zstd.h>
#include <zstd_errors.h>

#include "quorvane/runtime.hpp"

namespace quorvane::decode {
namespace {

struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

Error zstd_error(size_t code) { return Error::decompress(ZSTD_getErrorName(code)); }
Error zstd_error(ZSTD_ErrorCode code) { return Error::decompress(ZSTD_getErrorString(code)); }

// One thread's decompression context and output buffer. The buffer's capacity only grows.
class ZstdState {
public:
    ZstdState() : ctx_(ZSTD_createDCtx()) {
        if (!ctx_) throw FatalError("zstd decompressor creation failed (possible OOM)");
        reallocate(kInitialZstdCapacity, 0);
    }

    size_t capacity() const { return capacity_; }

    Result<std::string_view> decompress(std::string_view src, int32_t original_size) {
        const size_t claimed = original_size > 0 ? static_cast<size_t>(original_size) : 0;
        if (claimed > kTrustedOriginalSize) return decompress_growing(src, claimed);
        if (claimed > capacity_) reallocate(claimed, 0);
        // One call for every frame of the payload, with the whole capacity as room: a payload
        // larger than `original_size` still fits as long as it fits the buffer.
        const size_t n = ZSTD_decompressDCtx(ctx_.get(), buf_.get(), capacity_, src.data(), src.size());
        if (ZSTD_isError(n)) return zstd_error(n);
        return std::string_view(buf_.get(), n);
    }

private:
    // For a claimed size too large to allocate on trust: the buffer grows as output arrives, up
    // to the claimed size, so a false claim costs only what the data really holds.
    Result<std::string_view> decompress_growing(std::string_view src, size_t limit) {
        if (src.empty()) return std::string_view();  // as the one-shot call: no frames, no bytes
        ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
        ZSTD_inBuffer in{src.data(), src.size(), 0};
        size_t used = 0;
        for (;;) {
            if (used == capacity_ && capacity_ < limit) reallocate(std::min(limit, 2 * capacity_), used);
            // A full buffer at its limit is still offered (with no room): what follows may be an
            // empty or skippable frame, which the one-shot call accepts too.
            ZSTD_outBuffer out{buf_.get(), capacity_, used};
            const size_t in_before = in.pos;
            const size_t ret = ZSTD_decompressStream(ctx_.get(), &out, &in);
            if (ZSTD_isError(ret)) {
                ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
                return zstd_error(ret);
            }
            const bool moved = out.pos != used || in.pos != in_before;
            used = out.pos;
            if (ret == 0 && in.pos == in.size) return std::string_view(buf_.get(), used);
            if (!moved) {
                // Stuck: the output wants room the buffer may not grow to, or the input ended
                // inside a frame.
                return zstd_error(used == capacity_ ? ZSTD_error_dstSize_tooSmall : ZSTD_error_srcSize_wrong);
            }
        }
    }

    // Grows the buffer to `capacity`, keeping its first `keep` bytes.
    void reallocate(size_t capacity, size_t keep) {
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (keep) std::copy_n(buf_.get(), keep, bigger.get());
        buf_ = std::move(bigger);
        capacity_ = capacity;
    }

    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx_;
    std::unique_ptr<char[]> buf_;
    size_t capacity_ = 0;
};

thread_local std::unique_ptr<ZstdState> t_zstd;

ZstdState& zstd_state() {
    if (!t_zstd) t_zstd = std::make_unique<ZstdState>();
    return *t_zstd;
}

}  // namespace

Result<std::string_view> payload_view(const ResponseData& chunk) {
    const int32_t algo = chunk.compression_description ? chunk.compression_description->algo : 0;
    switch (algo) {
        case kCompressionNone: return std::string_view(chunk.compressed_data);
        case kCompressionZstd: return zstd_state().decompress(chunk.compressed_data, chunk.original_size);
        default: return Error::decompress("unknown compression algorithm: " + std::to_string(algo));
    }
}

Result<std::string> decompress_payload(const ResponseData& chunk) {
    auto view = payload_view(chunk);
    if (!view) return std::move(view).error();
    return std::string(*view);
}

size_t zstd_buffer_capacity() { return t_zstd ? t_zstd->capacity() : 0; }

}  // namespace quorvane::decode
