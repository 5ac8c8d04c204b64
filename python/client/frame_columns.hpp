// DataFrame columns straight from reply chunks: each chunk's rows become one segment per frame
// column (int64 or float64, the values its dicts would hold), made on the decode threads. No
// Python objects here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/layouts.hpp"
#include "quorvane/base/anonymous_pages.hpp"
#include "quorvane/direct/record_chunks.hpp"

namespace quorvane::python {

// The bytes of column segments. A small buffer comes from the heap: a reply of many small
// messages would otherwise pay a mapping, a page and its fault per message. A large one is
// anonymous memory handed back to the system the moment it is released (the heap may keep freed
// blocks), so the chunks already copied into a frame stop counting at once; one that spans
// large pages asks for them.
class SegmentBuffer {
public:
    // Sizes from which a buffer is mapped, and from which it asks for large pages.
    static constexpr size_t kMapBytes = size_t{64} << 10;
    static constexpr size_t kLargePageBytes = size_t{2} << 20;

    SegmentBuffer() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit SegmentBuffer(size_t bytes);

    std::byte* data() const { return heap_ ? heap_.get() : pages_.data(); }
    bool mapped() const { return pages_.data() != nullptr; }
    // Gives back the whole pages inside [offset, offset + bytes) of a mapped buffer; they read
    // as zeros after. A heap buffer keeps its bytes until it goes.
    void release(size_t offset, size_t bytes) { pages_.release(offset, bytes); }

private:
    std::unique_ptr<std::byte[]> heap_;
    AnonymousPages pages_;
};

// Whether a frame column holds float64 (else int64).
constexpr bool is_float_column(layout::Kind k) {
    return k == layout::Kind::F64 || k == layout::Kind::Price || k == layout::Kind::QuotePrice;
}

// Record types whose frames hold only numbers (no text column).
template <class R>
constexpr bool numeric_frame() {
    for (const auto& c : layout::Layout<R>::cols)
        if (c.kind == layout::Kind::Text) return false;
    return true;
}

// Bytes a column takes per row in a chunk: 32-bit record fields stay 32-bit until the copy into
// the frame widens them, which halves what those columns cost to fault in, write and read.
template <class R>
constexpr size_t segment_width(const layout::Col<R>& c) {
    return c.kind == layout::Kind::I32 ? 4 : 8;
}

// Where each column of a chunk starts, in bytes per row of room: column c takes stride x
// (starts[c + 1] - starts[c]) bytes from stride x starts[c] (FrameChunk).
template <class R>
constexpr auto segment_starts() {
    constexpr auto& cols = layout::Layout<R>::cols;
    std::array<size_t, cols.size() + 1> starts{};
    for (size_t c = 0; c < cols.size(); ++c) starts[c + 1] = starts[c] + segment_width(cols[c]);
    return starts;
}

template <class R>
inline constexpr auto kSegmentStarts = segment_starts<R>();

// Rows in column segments: column c takes `stride` x width(c) bytes from stride x starts[c], of
// which the first `rows` values are set (a run of small chunks has room for more).
struct FrameChunk : direct::ChunkProduct {
    size_t rows = 0;
    size_t stride = 0;
    SegmentBuffer values;
    const size_t* starts = nullptr;  // segment_starts of the record type

    FrameChunk() = default;
    FrameChunk(size_t stride_rows, const size_t* segment_starts, size_t row_bytes)
        : stride(stride_rows), starts(segment_starts) {
        if (stride) values = SegmentBuffer(stride * row_bytes);
    }

    std::byte* column(size_t c) const { return values.data() + starts[c] * stride; }
    size_t width(size_t c) const { return starts[c + 1] - starts[c]; }
    void release_column(size_t c) { values.release(starts[c] * stride, width(c) * rows); }
};

template <class R>
class FrameDecoding final : public direct::ChunkDecoding {
    static_assert(numeric_frame<R>());
    static constexpr auto& kCols = layout::Layout<R>::cols;
    static constexpr auto& kStarts = kSegmentStarts<R>;
    // Records read at a time: a batch stays in the core's cache while its columns are written.
    static constexpr size_t kBatch = 256;

public:
    void resolve(const std::vector<std::string>& headers) override { records_.resolve(headers); }
    void report() const { records_.report(); }

    Result<std::unique_ptr<direct::ChunkProduct>> decode(
        const decode::DataTable& table) const override {
        const size_t n = records_.columns().usable ? table.row_count() : 0;
        auto chunk = std::make_unique<FrameChunk>(n, kStarts.data(), kStarts.back());
        chunk->rows = n;
        R batch[kBatch];
        for (size_t first = 0; first < n; first += kBatch) {
            const size_t count = std::min(kBatch, n - first);
            decode::read_records(table, records_.columns(), first, count, batch);
            write_columns(batch, count, first, *chunk, std::make_index_sequence<kCols.size()>());
        }
        return std::unique_ptr<direct::ChunkProduct>(std::move(chunk));
    }

private:
    // Column by column, each a loop of its own with the column's kind and fields known here.
    template <size_t... C>
    static void write_columns(const R* rs, size_t count, size_t first, FrameChunk& chunk,
                              std::index_sequence<C...>) {
        (write_column<C>(rs, count, chunk.column(C) + first * segment_width(kCols[C])), ...);
    }

    template <size_t C>
    static void write_column(const R* rs, size_t count, std::byte* out) {
        static constexpr layout::Col<R> col = kCols[C];
        for (size_t i = 0; i < count; ++i) {
            const R& r = rs[i];
            if constexpr (is_float_column(col.kind)) {
                const double v =
                    col.kind == layout::Kind::F64 ? r.*col.f64 : layout::scaled(r, col);
                std::memcpy(out + i * 8, &v, 8);
            } else if constexpr (col.kind == layout::Kind::I32) {
                const int32_t v = r.*col.i32;
                std::memcpy(out + i * 4, &v, 4);
            } else {
                const int64_t v = r.*col.i64;
                std::memcpy(out + i * 8, &v, 8);
            }
        }
    }

    direct::RecordDecoding<R> records_;
};

}  // namespace quorvane::python
