/*
 * Builds text cells, appends one table's rows to another and renders cells as log text. Cells are
 * stored as eight-byte forms, with side lists for texts and oversized cells, so appending must
 * shift text offsets, cell positions in the spill list and row ends into the target's numbering.
 * Headers are never touched by either path.
 */
#include "quorvane/decode/reply.hpp"

#include <cstring>

#include <fmt/format.h>

#include "quorvane/base/log.hpp"

namespace quorvane::decode {

// The offset is the store's size before appending, so the cell points at the bytes just added; a
// row must already be open.
void DataTable::push_text(std::string_view text) {
    const uint64_t offset = texts_.size();
    texts_.append(text);
    push_cell(DataValue::text_at(offset, static_cast<uint32_t>(text.size())));
}

void DataTable::append_rows(DataTable&& other) {
    // An empty target takes the other table's storage wholesale instead of copying.
    if (cells_.empty() && row_ends_.empty() && texts_.empty() && spilled_.empty()) {
        cells_ = std::move(other.cells_);
        row_ends_ = std::move(other.row_ends_);
        texts_ = std::move(other.texts_);
        spilled_ = std::move(other.spilled_);
        return;
    }
    const size_t cell_base = cells_.size();
    const uint64_t text_base = texts_.size();
    const size_t n = other.cells_.size();
    uint64_t* out = cells_.room(n);
    // Without texts or spilled cells every storage form is position-independent, so a bulk copy
    // suffices.
    if (other.texts_.empty() && other.spilled_.empty()) {
        if (n) std::memcpy(out, other.cells_.data(), n * sizeof(uint64_t));
    } else {
        // Text cells move with their bytes; spilled cells with their side entries.
        for (size_t i = 0; i < n; ++i) {
            const uint64_t bits = other.cells_[i];
            const auto tag = bits & cell_bits::kTagMask;
            if (tag != cell_bits::kSpilled && tag != static_cast<uint64_t>(CellKind::Text)) {
                out[i] = bits;
                continue;
            }
            // A spilled cell indexes the other table's spill list; store() re-packs it here,
            // possibly as a packed form after rebasing or at a new spill index.
            DataValue v =
                tag == cell_bits::kSpilled ? other.spilled_[bits >> 3] : DataValue::unpack(bits);
            if (v.kind() == CellKind::Text)
                v = DataValue::text_at(v.text_offset() + text_base, v.text_length());
            out[i] = store(v);
        }
    }
    cells_.set_size(cell_base + n);
    texts_.append(other.texts_);
    row_ends_.reserve(row_ends_.size() + other.row_ends_.size());
    // A row end of 3 with cell_base 10 becomes 13.
    for (uint64_t end : other.row_ends_) row_ends_.push_back(end + cell_base);
}

namespace {

std::string zone_text(int32_t zone) {
    if (zone == kZoneNewYork) return "NewYork";
    if (zone == kZoneUtc) return "Utc";
    return std::to_string(zone);
}

}  // namespace

std::string describe_cell(const Row& row, const DataValue& cell) {
    switch (cell.kind()) {
        case CellKind::Absent: return "None";
        case CellKind::Text: return "Text(\"" + log::escape(row.text(cell)) + "\")";
        case CellKind::Number: return fmt::format("Number({})", cell.as_number());
        case CellKind::Price: {
            const Price p = cell.as_price();
            return fmt::format("Price(value: {}, type: {})", p.value, p.type);
        }
        case CellKind::Timestamp: {
            const ZonedDateTime t = cell.as_timestamp();
            return fmt::format("Timestamp(epoch_ms: {}, zone: {})", t.epoch_ms, zone_text(t.zone));
        }
        case CellKind::NullValue: {
            const int32_t v = cell.as_null_value();
            // Zero is shown by its enum name, other values as numbers.
            return v == 0 ? std::string("NullValue(NullValue)") : fmt::format("NullValue({})", v);
        }
    }
    return {};
}

}  // namespace quorvane::decode
