#include "quorvane/decode/decompress.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include <zstd.h>
#include <zstd_errors.h>

#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"

namespace quorvane::decode {
namespace {

struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

Error zstd_error(size_t code) { return Error::decompress(ZSTD_getErrorName(code)); }
Error zstd_error(ZSTD_ErrorCode code) { return Error::decompress(ZSTD_getErrorString(code)); }

Error too_large(const Allowance& allowance) {
    return Error::decompress("decompressed payload exceeds " + allowance.limit_text("bytes"));
}

std::unique_ptr<ZSTD_DCtx, DCtxFree> make_context() {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(
        fault::alloc_fails_at("zstd-context") ? nullptr : ZSTD_createDCtx());
    if (!ctx) throw FatalError("zstd decompressor creation failed (possible OOM)");
    return ctx;
}

// One thread's decompression context and output buffer. Within a query the buffer's capacity
// only grows; release() gives back what grew beyond kRetainedZstdCapacity.
class ZstdState {
public:
    ZstdState() : ctx_(make_context()) { reallocate(kInitialZstdCapacity, 0); }

    size_t capacity() const { return capacity_; }

    Result<std::string_view> decompress(std::string_view src, int32_t original_size,
                                        const Allowance& allowance) {
        try {
            return decompress_within(
                src, original_size > 0 ? static_cast<size_t>(original_size) : 0, allowance);
        } catch (const std::bad_alloc&) {
            return Error::decompress("out of memory for the decompressed payload");
        }
    }

    // Never fails: what is given back is made again on next use.
    void release() noexcept {
        if (capacity_ > kRetainedZstdCapacity) {
            buf_.reset();
            capacity_ = 0;
        }
        if (ctx_ && ZSTD_sizeof_DCtx(ctx_.get()) > kRetainedZstdCapacity) ctx_.reset();
    }

private:
    Result<std::string_view> decompress_within(std::string_view src, size_t claimed,
                                               const Allowance& allowance) {
        if (!ctx_) ctx_ = make_context();
        if (capacity_ < kInitialZstdCapacity) reallocate(kInitialZstdCapacity, 0);
        // The room a payload may fill is the buffer's capacity, or the claimed size when that is
        // larger; the allowance may cut it shorter.
        const size_t wanted = std::max(capacity_, claimed);
        const size_t room = std::min(wanted, allowance.left);
        if (claimed > kTrustedOriginalSize || room < wanted)
            return decompress_growing(src, room, room < wanted, allowance);
        if (claimed > capacity_) reallocate(claimed, 0);
        // One call for every frame of the payload, with the whole capacity as room: a payload
        // larger than `original_size` still fits as long as it fits the buffer.
        const size_t n =
            ZSTD_decompressDCtx(ctx_.get(), buf_.get(), capacity_, src.data(), src.size());
        if (ZSTD_isError(n)) return zstd_error(n);
        return std::string_view(buf_.get(), n);
    }

    // For a claimed size too large to allocate on trust, or a room the allowance cuts short: the
    // buffer grows as output arrives, up to `room`, so a false claim costs only what the data
    // really holds.
    Result<std::string_view> decompress_growing(std::string_view src, size_t room, bool cut_short,
                                                const Allowance& allowance) {
        if (src.empty()) return std::string_view();  // as the one-shot call: no frames, no bytes
        ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
        ZSTD_inBuffer in{src.data(), src.size(), 0};
        size_t used = 0;
        for (;;) {
            if (used == capacity_ && capacity_ < room)
                reallocate(std::min(room, 2 * capacity_), used);
            // A full buffer at its limit is still offered (with no room): what follows may be an
            // empty or skippable frame, which the one-shot call accepts too.
            const size_t size = std::min(capacity_, room);
            ZSTD_outBuffer out{buf_.get(), size, used};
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
                ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
                if (used < size) return zstd_error(ZSTD_error_srcSize_wrong);
                return cut_short ? too_large(allowance) : zstd_error(ZSTD_error_dstSize_tooSmall);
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

Result<std::string_view> payload_view(const ResponseData& chunk, const Allowance& allowance) {
    const int32_t algo = chunk.compression_description ? chunk.compression_description->algo : 0;
    switch (algo) {
        case kCompressionNone: return std::string_view(chunk.compressed_data);
        case kCompressionZstd:
            return zstd_state().decompress(chunk.compressed_data, chunk.original_size, allowance);
        default: return Error::decompress("unknown compression algorithm: " + std::to_string(algo));
    }
}

Result<std::string_view> payload_view(const ResponseData& chunk) {
    return payload_view(chunk, Allowance{});
}

void release_grown_buffers() {
    if (t_zstd) t_zstd->release();
}

Result<std::string> decompress_payload(const ResponseData& chunk) {
    auto view = payload_view(chunk);
    if (!view) return std::move(view).error();
    return std::string(*view);
}

size_t zstd_buffer_capacity() { return t_zstd ? t_zstd->capacity() : 0; }

}  // namespace quorvane::decode
