// From reply chunks to one table, and the pieces the record decoders read tables with: the column
// look-up and the cell readers. Readers never fail: a missing cell or a cell of another kind gives
// a zero (the first three log the latter at TRACE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/reply.hpp"
#include "vxbe/price.hpp"

namespace quorvane::decode {

// Decodes one chunk's table: Error Decompress (compression) or Decode (malformed table).
Result<DataTable> decode_data_table(const ResponseData& chunk);

// One step of collecting a reply stream: decodes `chunk` and appends its rows to `into`. The
// chunk's headers become into's headers only while into has none. Before the first rows, a
// positive `original_size` reserves room for original_size / 64 rows (at most
// kMaxRowReserve). Decompressed chunks are decoded straight from the thread's buffer, so nothing
// is copied. On failure `into` is unchanged; the caller drops it. Neither this nor
// decode_data_table bounds what a chunk may make it allocate: replies from a server go through
// the overloads below.
Result<void> append_chunk(const ResponseData& chunk, DataTable& into);
inline constexpr size_t kMaxRowReserve = size_t{1} << 20;

// The same within the bounds of `budget` (budget.hpp) for a chunk that arrived as a message of
// `wire_bytes` bytes: a payload or a row count past them fails (Error Decompress or Decode naming
// the limit; a failed allocation throws std::bad_alloc); the reserve is no larger than the rows
// allowed.
Result<void> append_chunk(const ResponseData& chunk, size_t wire_bytes, DataTable& into,
                          ReplyBudget& budget);
// The same within allowances a ReplyBudget gave, for messages decoded side by side (the caller
// settles and spends); `payload_bytes` is set to the payload's size. The chunk and the
// allowances alone decide the outcome, whatever the thread and what `into` held before.
Result<void> append_chunk(const ResponseData& chunk, DataTable& into,
                          const MessageAllowances& allowed, size_t& payload_bytes);

// Index of the first header equal to `name` byte for byte. find_header logs a WARN event
// "expected column header not found in DataTable" (field `header`) when there is none;
// find_column is silent.
std::optional<size_t> find_header(const std::vector<std::string>& headers, std::string_view name);
std::optional<size_t> find_column(const std::vector<std::string>& headers, std::string_view name);

// A column index that no row reaches: what readers get for a column the table lacks.
inline constexpr size_t kNoColumn = static_cast<size_t>(-1);

namespace detail {
// The readers for any storage form; the inline readers below take the common forms themselves
// and hand everything else (other kinds, spilled values) to these.
int32_t row_number_any(const Row& row, size_t column);
int32_t row_price_value_any(const Row& row, size_t column);
int32_t row_price_type_any(const Row& row, size_t column);
int32_t row_lenient_number_any(const Row& row, size_t column);
double row_scaled_any(const Row& row, size_t column);
int64_t row_wide_number_any(const Row& row, size_t column);
}  // namespace detail

// Low 32 bits of a Number cell.
inline int32_t row_number(const Row& row, size_t column) {
    const uint64_t bits = row.stored(column);
    if (cell_bits::is_number(bits)) [[likely]]
        return static_cast<int32_t>(cell_bits::number(bits));
    return detail::row_number_any(row, column);
}

// The value of a Price cell.
inline int32_t row_price_value(const Row& row, size_t column) {
    const uint64_t bits = row.stored(column);
    if (cell_bits::is_price(bits)) [[likely]]
        return cell_bits::price_value(bits);
    return detail::row_price_value_any(row, column);
}

// The price type of a Price cell.
inline int32_t row_price_type(const Row& row, size_t column) {
    const uint64_t bits = row.stored(column);
    if (cell_bits::is_price(bits)) [[likely]]
        return cell_bits::price_type(bits);
    return detail::row_price_type_any(row, column);
}

// End-of-day integers: low 32 bits of a Number cell or the value of a Price cell; silent.
inline int32_t row_lenient_number(const Row& row, size_t column) {
    const uint64_t bits = row.stored(column);
    if (cell_bits::is_number(bits)) return static_cast<int32_t>(cell_bits::number(bits));
    if (cell_bits::is_price(bits)) return cell_bits::price_value(bits);
    return detail::row_lenient_number_any(row, column);
}

// A greek, an implied volatility or a rate: a Number cell converted to the nearest double, a
// Price cell worth what the price rule makes it (the way such values with a fraction are sent);
// silent.
inline double row_scaled(const Row& row, size_t column) {
    const uint64_t bits = row.stored(column);
    if (cell_bits::is_number(bits)) [[likely]]
        return static_cast<double>(cell_bits::number(bits));
    if (cell_bits::is_price(bits))
        return vxbe::price_to_f64(cell_bits::price_value(bits), cell_bits::price_type(bits));
    return detail::row_scaled_any(row, column);
}

// The full 64 bits of a Number cell; silent.
inline int64_t row_wide_number(const Row& row, size_t column) {
    const uint64_t bits = row.stored(column);
    if (cell_bits::is_number(bits)) [[likely]]
        return cell_bits::number(bits);
    return detail::row_wide_number_any(row, column);
}

// A copy of a Text cell; silent.
inline std::string row_text(const Row& row, size_t column) {
    const DataValue c = row.cell(column);
    return c.kind() == CellKind::Text ? std::string(row.text(c)) : std::string();
}

// The text of one cell as extract_text_column gives it.
std::optional<std::string> cell_text(const Row& row, size_t column);

// One optional text per row from the first column named `name` (none: empty vector; nothing is
// logged). Text cells are copied, Number cells written in decimal, Price cells as the shortest
// fixed-notation text of their value; other cells and short rows give no text.
std::vector<std::optional<std::string>> extract_text_column(const DataTable& table,
                                                            std::string_view name);

// Shortest text without exponent that reads back as the price's value (150.0 -> "150").
std::string price_text(Price p);

}  // namespace quorvane::decode
