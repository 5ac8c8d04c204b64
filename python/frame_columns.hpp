// DataFrame columns straight from reply chunks: each chunk's rows become one segment per frame
// column (int64 or float64, the values its dicts would hold), made on the decode threads. No
// Python objects here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "layouts.hpp"
#include "quorvane/direct/record_chunks.hpp"

namespace quorvane::python {

// Anonymous memory handed back to the system the moment it is released (the heap may keep
// freed blocks): the chunks already copied into a frame stop counting at once.
class MappedBuffer {
public:
    MappedBuffer() = default;
    // Throws std::bad_alloc when the system refuses.
    explicit MappedBuffer(size_t bytes);
    MappedBuffer(MappedBuffer&& other) noexcept;
    MappedBuffer& operator=(MappedBuffer&& other) noexcept;
    ~MappedBuffer();

    std::byte* data() const { return data_; }
    // Gives back the whole pages inside [offset, offset + bytes); they read as zeros after.
    void release(size_t offset, size_t bytes);

private:
    std::byte* data_ = nullptr;
    size_t size_ = 0;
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

struct FrameChunk : direct::ChunkProduct {
    size_t rows = 0;
    MappedBuffer values;  // column c: rows * 8 bytes at values + c * rows * 8

    const std::byte* column(size_t c) const { return values.data() + c * rows * 8; }
    void release_column(size_t c) { values.release(c * rows * 8, rows * 8); }
};

template <class R>
class FrameDecoding final : public direct::ChunkDecoding {
    static_assert(numeric_frame<R>());
    static constexpr auto& kCols = layout::Layout<R>::cols;
    // Records read at a time: a batch stays in the core's cache while its columns are written.
    static constexpr size_t kBatch = 256;

public:
    void resolve(const std::vector<std::string>& headers) override { records_.resolve(headers); }
    void report() const { records_.report(); }

    Result<std::unique_ptr<direct::ChunkProduct>> decode(const decode::DataTable& table) const override {
        auto chunk = std::make_unique<FrameChunk>();
        const size_t n = records_.columns().usable ? table.row_count() : 0;
        chunk->rows = n;
        if (n) chunk->values = MappedBuffer(n * kCols.size() * 8);
        R batch[kBatch];
        for (size_t first = 0; first < n; first += kBatch) {
            const size_t count = std::min(kBatch, n - first);
            decode::read_records(table, records_.columns(), first, count, batch);
            write_columns(batch, count, chunk->values.data() + first * 8, n,
                          std::make_index_sequence<kCols.size()>());
        }
        return std::unique_ptr<direct::ChunkProduct>(std::move(chunk));
    }

private:
    // Column by column, each a loop of its own with the column's kind and fields known here.
    template <size_t... C>
    static void write_columns(const R* rs, size_t count, std::byte* out, size_t rows,
                              std::index_sequence<C...>) {
        (write_column<C>(rs, count, out + C * rows * 8), ...);
    }

    template <size_t C>
    static void write_column(const R* rs, size_t count, std::byte* out) {
        static constexpr layout::Col<R> col = kCols[C];
        for (size_t i = 0; i < count; ++i) {
            const R& r = rs[i];
            if constexpr (is_float_column(col.kind)) {
                const double v = col.kind == layout::Kind::F64 ? r.*col.f64 : layout::scaled(r, col);
                std::memcpy(out + i * 8, &v, 8);
            } else {
                const int64_t v = col.kind == layout::Kind::I64 ? r.*col.i64 : r.*col.i32;
                std::memcpy(out + i * 8, &v, 8);
            }
        }
    }

    direct::RecordDecoding<R> records_;
};

}  // namespace quorvane::python
