/*
 * Turns reply chunks into rows of one DataTable and reads cells back out of it. Every append_chunk
 * overload ends in append_within, which reserves rows, gets the payload through payload_view and
 * hands it to append_table. The budgeted overload asks the ReplyBudget for allowances first and
 * spends the payload bytes and new rows only after a success. The detail readers take over from
 * the header's inline readers when a cell's stored bits are not the common form. They return zero
 * for absent cells and for cells of another kind, and three of them trace the latter.
 */
#include "quorvane/decode/table.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "quorvane/base/log.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "vxbe/price.hpp"

namespace quorvane::decode {

// Runs the unbounded append_chunk into an empty table, so the chunk's headers become the result's
// headers.
Result<DataTable> decode_data_table(const ResponseData& chunk) {
    DataTable t;
    if (auto r = append_chunk(chunk, t); !r) return std::move(r).error();
    return t;
}

namespace {

Result<void> append_within(const ResponseData& chunk, DataTable& into,
                           const MessageAllowances& allowed, size_t& payload_bytes) {
    // Rows are reserved only before the first rows arrive, capped three ways: original_size 6400
    // reserves 100 rows, while original_size 10^9 would give 15625000, which kMaxRowReserve
    // (1048576) and allowed.rows.left bring down.
    if (into.row_count() == 0 && chunk.original_size > 0)
        into.reserve_rows(std::min(
            {static_cast<size_t>(chunk.original_size) / 64, kMaxRowReserve, allowed.rows.left}));
    // Gets the payload under the payload allowance; a failure returns before payload_bytes is set.
    auto payload = payload_view(chunk, allowed.payload);
    if (!payload) return std::move(payload).error();
    // Set before appending, so the budgeted caller learns the payload's size once append_table
    // succeeds.
    payload_bytes = payload->size();
    return append_table(*payload, into, allowed.rows);
}

}  // namespace

Result<void> append_chunk(const ResponseData& chunk, DataTable& into) {
    size_t payload_bytes = 0;
    // Default allowances, and the payload size is dropped: nothing is charged anywhere.
    return append_within(chunk, into, MessageAllowances{}, payload_bytes);
}

Result<void> append_chunk(const ResponseData& chunk, size_t wire_bytes, DataTable& into,
                          ReplyBudget& budget) {
    // Taken so that the budget is charged only for the rows this chunk adds.
    const size_t rows_before = into.row_count();
    size_t payload_bytes = 0;
    // On failure the early return skips spend.
    if (auto r = append_chunk(chunk, into, budget.admit(wire_bytes), payload_bytes); !r) return r;
    // For example, 10 rows before and 35 after spend 25 rows along with the payload bytes.
    budget.spend(payload_bytes, into.row_count() - rows_before);
    return {};
}

Result<void> append_chunk(const ResponseData& chunk, DataTable& into,
                          const MessageAllowances& allowed, size_t& payload_bytes) {
    // A failed allocation throws std::bad_alloc: only the row reserve can be left behind, the
    // table's rows are as they were.
    return append_within(chunk, into, allowed, payload_bytes);
}

std::optional<size_t> find_column(const std::vector<std::string>& headers, std::string_view name) {
    // A linear scan that returns the first match, so a later duplicate header is never found.
    for (size_t i = 0; i < headers.size(); ++i)
        if (headers[i] == name) return i;
    return std::nullopt;
}

std::optional<size_t> find_header(const std::vector<std::string>& headers, std::string_view name) {
    auto index = find_column(headers, name);
    if (!index)
        log::warn(log::Target::Decode, "expected column header not found in DataTable",
                  log::kv("header", name));
    return index;
}

namespace detail {
namespace {

// The enumerators index kMessages, so their order must match that array's.
enum class CellReader : uint8_t { Number, PriceValue, PriceType };

// The TRACE event of a logging reader for a cell of another kind; nothing unless enabled.
[[gnu::cold, gnu::noinline]] void log_unexpected_cell(CellReader reader, size_t column,
                                                      const Row& row, const DataValue& cell) {
    static constexpr std::array<std::string_view, 3> kMessages = {
        "unexpected cell type in tick row, defaulting to 0",
        "unexpected cell type in tick row (expected Price), defaulting to 0",
        "unexpected cell type in tick row (expected Price type), defaulting to 0",
    };
    // Returns before describe_cell runs, so a disabled TRACE level costs no description work.
    if (!log::enabled(log::Target::Decode, spdlog::level::trace)) return;
    log::trace(log::Target::Decode, kMessages[static_cast<size_t>(reader)],
               log::kv("column", column), log::kv("data_type", describe_cell(row, cell)));
}

// A logging reader: absent cells and short rows are silent, other kinds are traced.
template <CellKind Want, class Take>
int32_t read_logged(CellReader reader, const Row& row, size_t column, Take take) {
    // Copies the cell once; an Absent cell, including a short row's, returns 0 without logging.
    const DataValue c = row.cell(column);
    if (c.kind() == Want) return take(c);
    if (c.kind() != CellKind::Absent) log_unexpected_cell(reader, column, row, c);
    return 0;
}

}  // namespace

int32_t row_number_any(const Row& row, size_t column) {
    return read_logged<CellKind::Number>(CellReader::Number, row, column, [](const DataValue& c) {
        // The cast keeps the low 32 bits of the 64-bit number.
        return static_cast<int32_t>(c.as_number());
    });
}

int32_t row_price_value_any(const Row& row, size_t column) {
    return read_logged<CellKind::Price>(CellReader::PriceValue, row, column,
                                        [](const DataValue& c) { return c.as_price().value; });
}

int32_t row_price_type_any(const Row& row, size_t column) {
    return read_logged<CellKind::Price>(CellReader::PriceType, row, column,
                                        [](const DataValue& c) { return c.as_price().type; });
}

int32_t row_lenient_number_any(const Row& row, size_t column) {
    const DataValue c = row.cell(column);
    if (c.kind() == CellKind::Number) return static_cast<int32_t>(c.as_number());
    // The Price's value, not its type, is taken, and nothing is logged for other kinds.
    if (c.kind() == CellKind::Price) return c.as_price().value;
    return 0;
}

double row_scaled_any(const Row& row, size_t column) {
    const DataValue c = row.cell(column);
    if (c.kind() == CellKind::Number) return static_cast<double>(c.as_number());
    if (c.kind() == CellKind::Price)
        return vxbe::price_to_f64(c.as_price().value, c.as_price().type);
    return 0.0;
}

int64_t row_wide_number_any(const Row& row, size_t column) {
    const DataValue c = row.cell(column);
    // Only Number cells count here; a Price cell gives 0.
    return c.kind() == CellKind::Number ? c.as_number() : 0;
}

}  // namespace detail

std::string price_text(Price p) {
    // Fixed notation with no precision given is the shortest text that reads back exactly.
    std::array<char, 64> buf;
    const double v = vxbe::price_to_f64(p.value, p.type);
    // With fixed notation and no precision, to_chars writes the shortest text that reads back as
    // v, and r.ptr marks where the text ends in buf.
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

std::optional<std::string> cell_text(const Row& row, size_t column) {
    const DataValue c = row.cell(column);
    switch (c.kind()) {
        // A Text cell's bytes are looked up through the row.
        case CellKind::Text: return std::string(row.text(c));
        // Written in decimal from the full 64-bit number.
        case CellKind::Number: return std::to_string(c.as_number());
        case CellKind::Price: return price_text(c.as_price());
        default: return std::nullopt;
    }
}

std::vector<std::optional<std::string>> extract_text_column(const DataTable& table,
                                                            std::string_view name) {
    std::vector<std::optional<std::string>> out;
    const auto column = find_column(table.headers(), name);
    // A missing column gives an empty vector, the same as a table with no rows; otherwise there is
    // one entry per row.
    if (!column) return out;
    out.reserve(table.row_count());
    for (size_t i = 0; i < table.row_count(); ++i) out.push_back(cell_text(table.row(i), *column));
    return out;
}

}  // namespace quorvane::decode
