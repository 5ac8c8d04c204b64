#include "quorvane/decode/decompress.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include <zstd.h>
#include <zstd_errors.h>

#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"
#include "quorvane/base/thread_start.hpp"

namespace quorvane::decode {
namespace {

struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

Error zstd_error(size_t code) { return Error::decompress(ZSTD_getErrorName(code)); }

Error too_large(const Allowance& allowance) {
    return Error::decompress("decompressed payload exceeds " + allowance.limit_text("bytes"));
}

// The size the first frame of `src` names in its header when it names one that would be trusted
// as a claim, else 0. Frames compressed in one piece name it; a frame that does not hold what it
// names fails at its end.
size_t named_size(std::string_view src) {
    const unsigned long long n = ZSTD_getFrameContentSize(src.data(), src.size());
    return n < ZSTD_CONTENTSIZE_ERROR && n <= kTrustedOriginalSize ? static_cast<size_t>(n) : 0;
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
    ZstdState() : ctx_(make_context()) { reallocate(kInitialZstdCapacity); }

    size_t capacity() const { return capacity_; }

    // Never fails: what is given back is made again on next use.
    void release() noexcept {
        if (capacity_ > kRetainedZstdCapacity) {
            buf_.reset();
            capacity_ = 0;
        }
    }

    // Every payload is decompressed by the one-shot call, whatever room it is given: it writes
    // straight into the buffer and keeps no window of its own, so a frame's window size never
    // matters. The data alone decides the outcome: a payload that fits the allowance decodes,
    // one that does not gets the allowance's error, whatever the claim, the frame header and
    // the buffer's capacity (which only decide where the search for room starts).
    Result<std::string_view> decompress(std::string_view src, int32_t original_size,
                                        const Allowance& allowance) {
        const size_t claimed = original_size > 0 ? static_cast<size_t>(original_size) : 0;
        if (capacity_ < kInitialZstdCapacity) reallocate(kInitialZstdCapacity);
        // A trusted size (the claim, or the size the frame names) is made room for at once, as
        // far as the allowance goes; else the buffer starts at its capacity. While the payload
        // does not fit, the room doubles, decompressing again, up to the allowance: a size that
        // is missing or not believed costs only what the data holds (and the retries at most as
        // much again).
        const size_t trusted_claim = claimed <= kTrustedOriginalSize ? claimed : 0;
        const size_t left = allowance.left;
        size_t size = std::min(std::max({capacity_, trusted_claim, named_size(src)}), left);
        for (;;) {
            if (size > capacity_) reallocate(size);
            const size_t n =
                ZSTD_decompressDCtx(ctx_.get(), buf_.get(), size, src.data(), src.size());
            if (!ZSTD_isError(n)) return std::string_view(buf_.get(), n);
            if (ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation) throw std::bad_alloc();
            if (ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall) return zstd_error(n);
            if (size == left) return too_large(allowance);
            size = size > left / 2 ? left : 2 * size;
        }
    }

private:
    // Replaces the buffer by one of `capacity` bytes; its contents are not kept. Throws
    // std::bad_alloc with no buffer left.
    void reallocate(size_t capacity) {
        buf_.reset();
        capacity_ = 0;
        fault::fail_alloc_at("decompression buffer");
        buf_ = std::make_unique_for_overwrite<char[]>(capacity);
        capacity_ = capacity;
    }

    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx_;
    std::unique_ptr<char[]> buf_;
    size_t capacity_ = 0;
};

thread_local std::unique_ptr<ZstdState> t_zstd;
// Its destructor is recorded with glibc on a thread's first use: done when the thread is prepared.
[[maybe_unused]] const bool t_zstd_touched =
    thread_start::also_touch([]() noexcept { static_cast<void>(t_zstd.get()); });

ZstdState& zstd_state() {
    if (!t_zstd) t_zstd = std::make_unique<ZstdState>();
    return *t_zstd;
}

}  // namespace

Result<std::string_view> payload_view(const ResponseData& chunk, const Allowance& allowance) {
    const int32_t algo = chunk.compression_description ? chunk.compression_description->algo : 0;
    switch (algo) {
        case kCompressionNone:
            // Nothing is allocated for it, yet it counts against the reply's bounds all the same.
            if (chunk.compressed_data.size() > allowance.left) return too_large(allowance);
            return std::string_view(chunk.compressed_data);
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
