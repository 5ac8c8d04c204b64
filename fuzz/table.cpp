// A table payload (after decompression), decoded into an empty table and then appended to it once
// more: the second time its headers are only checked, and a failure must leave the table as it was.
#include "common.hpp"
#include "quorvane/decode/reply_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::string_view bytes = fuzz::chars({data, size});
    decode::DataTable table;
    if (!decode::append_table(bytes, table)) {
        fuzz::require(table.row_count() == 0 && table.cell_count() == 0 && table.headers().empty());
        return 0;
    }
    const auto headers = table.headers();
    const size_t rows = table.row_count(), cells = table.cell_count();
    // The same bytes decoded once already: the second pass must succeed and double the rows.
    fuzz::require(decode::append_table(bytes, table).ok());
    fuzz::require(table.headers() == headers);
    fuzz::require(table.row_count() == 2 * rows && table.cell_count() == 2 * cells);
    fuzz::read_every_cell(table);
    return 0;
}
