/*
 * Finds a TextDecoding's column once from the reply's headers, then turns each decoded table into
 * a TextChunk holding that column's texts.
 */
#include "quorvane/direct/record_chunks.hpp"

#include "quorvane/decode/table.hpp"

namespace quorvane::direct {

// An absent column leaves found_ false and at_ at 0, so decode then yields empty chunks instead of
// reading column 0.
void TextDecoding::resolve(const std::vector<std::string>& headers) {
    const auto at = decode::find_column(headers, column_);
    found_ = at.has_value();
    at_ = at.value_or(0);
}

// Never returns an error: a missing column gives an empty chunk, and rows whose cell gives no text
// are skipped.
Result<std::unique_ptr<ChunkProduct>> TextDecoding::decode(const decode::DataTable& table) const {
    auto chunk = std::make_unique<TextChunk>();
    if (found_)
        for (size_t i = 0; i < table.row_count(); ++i)
            if (auto text = decode::cell_text(table.row(i), at_))
                chunk->texts.push_back(std::move(*text));
    return std::unique_ptr<ChunkProduct>(std::move(chunk));
}

}  // namespace quorvane::direct
