#include "quorvane/decode/table.hpp"

#include <array>
#include <charconv>

#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/log.hpp"
#include "vxbe/price.hpp"

namespace quorvane::decode {

Result<DataTable> decode_data_table(const ResponseData& chunk) {
    DataTable t;
    if (auto r = append_chunk(chunk, t); !r) return std::move(r).error();
    return t;
}

Result<void> append_chunk(const ResponseData& chunk, DataTable& into) {
    if (into.row_count() == 0 && chunk.original_size > 0)
        into.reserve_rows(std::min(static_cast<size_t>(chunk.original_size) / 64, kMaxRowReserve));
    auto payload = payload_view(chunk);
    if (!payload) return std::move(payload).error();
    return append_table(*payload, into);
}

std::optional<size_t> find_column(const std::vector<std::string>& headers, std::string_view name) {
    for (size_t i = 0; i < headers.size(); ++i)
        if (headers[i] == name) return i;
    return std::nullopt;
}

std::optional<size_t> find_header(const std::vector<std::string>& headers, std::string_view name) {
    auto index = find_column(headers, name);
    if (!index) log::warn(log::Target::Decode, "expected column header not found in DataTable",
                          log::kv("header", name));
    return index;
}

namespace detail {

void log_unexpected_cell(CellReader reader, size_t column, const Row& row, const DataValue& cell) {
    static constexpr std::array<std::string_view, 3> kMessages = {
        "unexpected cell type in tick row, defaulting to 0",
        "unexpected cell type in tick row (expected Price), defaulting to 0",
        "unexpected cell type in tick row (expected Price type), defaulting to 0",
    };
    if (!log::enabled(log::Target::Decode, spdlog::level::trace)) return;
    log::trace(log::Target::Decode, kMessages[static_cast<size_t>(reader)], log::kv("column", column),
               log::kv("data_type", describe_cell(row, cell)));
}

}  // namespace detail

std::string price_text(Price p) {
    // Fixed notation with no precision given is the shortest text that reads back exactly.
    std::array<char, 64> buf;
    const double v = vxbe::price_to_f64(p.value, p.type);
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

std::vector<std::optional<std::string>> extract_text_column(const DataTable& table,
                                                            std::string_view name) {
    std::vector<std::optional<std::string>> out;
    const auto column = find_column(table.headers(), name);
    if (!column) return out;
    out.reserve(table.row_count());
    for (size_t i = 0; i < table.row_count(); ++i) {
        const Row row = table.row(i);
        const DataValue* c = row.cell(*column);
        std::optional<std::string>& text = out.emplace_back();
        if (!c) continue;
        switch (c->kind()) {
            case CellKind::Text: text = std::string(row.text(*c)); break;
            case CellKind::Number: text = std::to_string(c->as_number()); break;
            case CellKind::Price: text = price_text(c->as_price()); break;
            default: break;
        }
    }
    return out;
}

}  // namespace quorvane::decode
