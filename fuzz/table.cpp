// A table payload (after decompression), decoded into an empty table and then appended to it once
// more: the second time its headers are only checked, and a failure must leave the table as it
// was. Written out again in the plain wire form, the table decodes to the same table.
#include "common.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "support/table_fixtures.hpp"

namespace {

using namespace quorvane;

testing::Cell cell_of(const decode::Row& row, const decode::DataValue& v) {
    switch (v.kind()) {
        case decode::CellKind::Absent: return std::monostate{};
        case decode::CellKind::Text: return std::string(row.text(v));
        case decode::CellKind::Number: return v.as_number();
        case decode::CellKind::Price: return v.as_price();
        case decode::CellKind::Timestamp: return v.as_timestamp();
        case decode::CellKind::NullValue: return testing::Null{v.as_null_value()};
    }
    return std::monostate{};
}

std::string written_again(const decode::DataTable& table) {
    std::vector<std::vector<testing::Cell>> rows(table.row_count());
    for (size_t i = 0; i < rows.size(); ++i) {
        const decode::Row row = table.row(i);
        for (size_t c = 0; c < row.size(); ++c) rows[i].push_back(cell_of(row, row.cell(c)));
    }
    return testing::table_bytes(table.headers(), rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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

    Result<decode::DataTable> again = decode::decode_table(written_again(table));
    fuzz::require(again.ok() && testing::dump(*again) == testing::dump(table));
    return 0;
}
