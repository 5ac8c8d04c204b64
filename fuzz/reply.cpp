// A reply message of the historical service as the client takes it from the stream: the message,
// its payload (decompressed when it says so) and the table in the payload, appended twice to one
// table as consecutive messages of one reply are, within the reply's memory bounds. Whatever the
// message claims, it can make the client allocate only in proportion to its size.
#include "common.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    Result<decode::ResponseData> chunk = decode::decode_response_data(fuzz::chars({data, size}));
    if (!chunk) return 0;
    decode::DataTable table;
    decode::ReplyBudget budget;
    for (int i = 0; i < 2; ++i) {
        const size_t rows = table.row_count(), cells = table.cell_count();
        if (!decode::append_chunk(*chunk, size, table, budget)) {
            fuzz::require(table.row_count() == rows && table.cell_count() == cells);
            break;
        }
    }
    fuzz::read_every_cell(table);
    return 0;
}
