// The reply messages of the historical service as the client holds them: one ResponseData per
// streamed chunk, and the DataTable its payload carries.
//
// A table is stored flat for speed: every cell of every row in one vector of 16-byte trivially
// copyable cells, row boundaries in a second vector, and all cell texts in one byte store. Decoding
// a table therefore allocates nothing per cell or per row, and appending one table's rows to
// another is a bulk copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

private:
    constexpr DataValue(CellKind k, uint32_t s, uint64_t w) : kind_(k), small_(s), wide_(w) {}

    CellKind kind_ = CellKind::Absent;
    uint32_t small_ = 0;  // Price.type, zone, NullValue, text length
    uint64_t wide_ = 0;   // Number, Price.value, epoch_ms, text offset
};
static_assert(sizeof(DataValue) == 16);

// A borrowed view of one row; valid while its table is not changed.
class Row {
public:
    Row(std::span<const DataValue> cells, const char* texts) : cells_(cells), texts_(texts) {}

    size_t size() const { return cells_.size(); }
    // The cell at `column`, or nullptr when the row is too short to hold it.
    const DataValue* cell(size_t column) const {
        return column < cells_.size() ? &cells_[column] : nullptr;
    }
    std::span<const DataValue> cells() const { return cells_; }
    // The text of a Text cell of this row.
    std::string_view text(const DataValue& v) const {
        return {texts_ + v.text_offset(), v.text_length()};
    }

private:
    std::span<const DataValue> cells_;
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
        return Row({cells_.data() + begin, row_ends_[i] - begin}, texts_.data());
    }

    // Building, for the decoder and for tests: cells go into the row opened last.
    void begin_row() { row_ends_.push_back(cells_.size()); }
    void push_cell(DataValue v) {
        cells_.push_back(v);
        ++row_ends_.back();
    }
    void push_text(std::string_view text);

    // Appends all rows of `other` after this table's rows; headers are left alone.
    void append_rows(DataTable&& other);
    void reserve_rows(size_t rows) { row_ends_.reserve(rows); }
    size_t row_capacity() const { return row_ends_.capacity(); }

private:
    friend class TableBuilder;

    std::vector<std::string> headers_;
    std::vector<DataValue> cells_;
    std::vector<uint64_t> row_ends_;  // row i is cells_[row_ends_[i-1], row_ends_[i])
    std::string texts_;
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
