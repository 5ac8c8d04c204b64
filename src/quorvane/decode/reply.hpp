// The reply messages of the historical service as the client holds them: one ResponseData per
// streamed chunk, and the DataTable its payload carries.
//
// A table is stored flat for speed: every cell of every row in one array of 8-byte storage forms
// (cell_store.hpp), row boundaries in a second array, and all cell texts in one byte store.
// Decoding a table therefore allocates nothing per cell or per row, and appending one table's rows
// to another is a bulk copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/decode/cell_store.hpp"

namespace quorvane::decode {

// A raw integer price and its price type (vxbe::price_to_f64 gives its value).
struct Price {
    int32_t value = 0;
    int32_t type = 0;
};

// Time zones of ZonedDateTime.zone; other numbers are kept as they arrive.
inline constexpr int32_t kZoneNewYork = 0;
inline constexpr int32_t kZoneUtc = 1;

struct ZonedDateTime {
    uint64_t epoch_ms = 0;
    int32_t zone = 0;
};

// The state of a cell: which member of its oneof is present, or none.
enum class CellKind : uint8_t { Absent, Text, Number, Price, Timestamp, NullValue };

// One cell. Texts live in the owning table's text store; the cell keeps their place in it.
class DataValue {
public:
    constexpr DataValue() = default;

    static constexpr DataValue number(int64_t n) {
        return {CellKind::Number, 0, static_cast<uint64_t>(n)};
    }
    static constexpr DataValue price(Price p) {
        return {CellKind::Price, static_cast<uint32_t>(p.type),
                static_cast<uint64_t>(static_cast<uint32_t>(p.value))};
    }
    static constexpr DataValue timestamp(ZonedDateTime t) {
        return {CellKind::Timestamp, static_cast<uint32_t>(t.zone), t.epoch_ms};
    }
    static constexpr DataValue null_value(int32_t v) {
        return {CellKind::NullValue, static_cast<uint32_t>(v), 0};
    }
    static constexpr DataValue text_at(uint64_t offset, uint32_t length) {
        return {CellKind::Text, length, offset};
    }

    constexpr CellKind kind() const { return kind_; }
    // Each accessor is meaningful only for the kind it names.
    constexpr int64_t as_number() const { return static_cast<int64_t>(wide_); }
    constexpr Price as_price() const {
        return {static_cast<int32_t>(static_cast<uint32_t>(wide_)), static_cast<int32_t>(small_)};
    }
    constexpr ZonedDateTime as_timestamp() const { return {wide_, static_cast<int32_t>(small_)}; }
    constexpr int32_t as_null_value() const { return static_cast<int32_t>(small_); }
    constexpr uint64_t text_offset() const { return wide_; }
    constexpr uint32_t text_length() const { return small_; }

    // The eight-byte storage form (cell_store.hpp), or kSpilled when the content does not fit.
    constexpr uint64_t packed() const;
    // The cell of a storage form other than kSpilled.
    static constexpr DataValue unpack(uint64_t bits);

private:
    constexpr DataValue(CellKind k, uint32_t s, uint64_t w) : kind_(k), small_(s), wide_(w) {}

    CellKind kind_ = CellKind::Absent;
    uint32_t small_ = 0;  // Price.type, zone, NullValue, text length
    uint64_t wide_ = 0;   // Number, Price.value, epoch_ms, text offset
};
static_assert(sizeof(DataValue) == 16);

// Storage form, by kind (tag = kind in bits 0..2):
//   Number     bits 3..63: the value (61-bit signed)
//   Price      bits 3..31: type (29-bit signed), bits 32..63: value
//   Timestamp  bits 3..15: zone (13-bit signed), bits 16..63: epoch_ms (48 bits)
//   NullValue  bits 32..63: the value
//   Text       bits 3..23: length (21 bits), bits 24..63: offset (40 bits)
constexpr uint64_t DataValue::packed() const {
    using cell_bits::fits_signed;
    const uint64_t tag = static_cast<uint64_t>(kind_);
    switch (kind_) {
        case CellKind::Absent: return 0;
        case CellKind::Number:
            return fits_signed(as_number(), 61) ? wide_ << 3 | tag : cell_bits::kSpilled;
        case CellKind::Price:
            return fits_signed(static_cast<int32_t>(small_), 29)
                       ? wide_ << 32 | static_cast<uint64_t>(small_ & 0x1fffffffu) << 3 | tag
                       : cell_bits::kSpilled;
        case CellKind::Timestamp:
            return wide_ < (uint64_t{1} << 48) && fits_signed(static_cast<int32_t>(small_), 13)
                       ? wide_ << 16 | static_cast<uint64_t>(small_ & 0x1fffu) << 3 | tag
                       : cell_bits::kSpilled;
        case CellKind::NullValue: return static_cast<uint64_t>(small_) << 32 | tag;
        case CellKind::Text:
            return wide_ < (uint64_t{1} << 40) && small_ < (1u << 21)
                       ? wide_ << 24 | static_cast<uint64_t>(small_) << 3 | tag
                       : cell_bits::kSpilled;
    }
    return cell_bits::kSpilled;
}

constexpr DataValue DataValue::unpack(uint64_t bits) {
    switch (static_cast<CellKind>(bits & cell_bits::kTagMask)) {
        case CellKind::Number: return number(cell_bits::number(bits));
        case CellKind::Price:
            return price({cell_bits::price_value(bits), cell_bits::price_type(bits)});
        case CellKind::Timestamp:
            return timestamp({bits >> 16, static_cast<int16_t>(static_cast<uint16_t>(bits)) >> 3});
        case CellKind::NullValue: return null_value(static_cast<int32_t>(bits >> 32));
        case CellKind::Text:
            return text_at(bits >> 24, static_cast<uint32_t>(bits >> 3) & 0x1fffffu);
        default: return {};
    }
}

// A borrowed view of one row; valid while its table is not changed.
class Row {
public:
    Row(const uint64_t* cells, size_t size, const DataValue* spilled, const char* texts)
        : cells_(cells), size_(size), spilled_(spilled), texts_(texts) {}

    size_t size() const { return size_; }
    // The cell at `column`; absent when the row is too short to hold it.
    DataValue cell(size_t column) const {
        if (column >= size_) return {};
        const uint64_t bits = cells_[column];
        if ((bits & cell_bits::kTagMask) == cell_bits::kSpilled) [[unlikely]]
            return spilled_[bits >> 3];
        return DataValue::unpack(bits);
    }
    // The storage form of the cell at `column` (cell_store.hpp), 0 (absent) beyond the row: for
    // readers that test the common kinds without building a DataValue.
    uint64_t stored(size_t column) const { return column < size_ ? cells_[column] : 0; }
    // The text of a Text cell of this row.
    std::string_view text(const DataValue& v) const {
        return {texts_ + v.text_offset(), v.text_length()};
    }

private:
    const uint64_t* cells_;
    size_t size_;
    const DataValue* spilled_;
    const char* texts_;
};

class DataTable {
public:
    std::vector<std::string>& headers() { return headers_; }
    const std::vector<std::string>& headers() const { return headers_; }

    size_t row_count() const { return row_ends_.size(); }
    size_t cell_count() const { return cells_.size(); }
    Row row(size_t i) const {
        const size_t begin = i == 0 ? 0 : row_ends_[i - 1];
        return Row(cells_.data() + begin, row_ends_[i] - begin, spilled_.data(), texts_.data());
    }

    // Building, for the decoder and for tests: cells go into the row opened last.
    void begin_row() { row_ends_.push_back(cells_.size()); }
    void push_cell(DataValue v) {
        cells_.push_back(store(v));
        ++row_ends_.back();
    }
    void push_text(std::string_view text);

    // Appends all rows of `other` after this table's rows; headers are left alone.
    void append_rows(DataTable&& other);
    void reserve_rows(size_t rows) { row_ends_.reserve(rows); }
    size_t row_capacity() const { return row_ends_.capacity(); }
    // Drops headers and rows but keeps the storage for reuse.
    void clear() {
        headers_.clear();
        cells_.set_size(0);
        row_ends_.clear();
        texts_.clear();
        spilled_.clear();
    }

private:
    friend class TableBuilder;

    // The storage form of `v`, spilling it when it does not fit in eight bytes.
    uint64_t store(const DataValue& v) {
        const uint64_t bits = v.packed();
        if (bits != cell_bits::kSpilled) [[likely]]
            return bits;
        spilled_.push_back(v);
        return (spilled_.size() - 1) << 3 | cell_bits::kSpilled;
    }

    std::vector<std::string> headers_;
    PodBuffer<uint64_t> cells_;       // storage forms, row after row
    std::vector<uint64_t> row_ends_;  // row i is cells_[row_ends_[i-1], row_ends_[i])
    std::string texts_;
    std::vector<DataValue> spilled_;  // cells too wide for their storage form
};

// How a chunk's payload is compressed.
struct CompressionDescription {
    int32_t algo = 0;
    int32_t level = 0;
};

// One chunk of a reply stream.
struct ResponseData {
    std::string compressed_data;
    std::optional<CompressionDescription> compression_description;
    int32_t original_size = 0;
};

// Readable text of a cell for log fields: the member's name with its content in parentheses,
// e.g. Number(5), Text("abc"), Price(value: 15050, type: 8),
// Timestamp(epoch_ms: 1700000000000, zone: NewYork), NullValue(NullValue), or None.
std::string describe_cell(const Row& row, const DataValue& cell);

}  // namespace quorvane::decode
