// A reply message of the historical service as the client takes it from the stream: the message,
// its payload (decompressed when it says so) and the table in the payload, appended twice to one
// table as consecutive chunks are.
#include <algorithm>

#include "common.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"

namespace {

// The size a message may claim for its payload. Larger claims are allowed to cost memory in
// proportion to the claim; kept small here so that a run measures the decoders, not the allocator.
constexpr int32_t kClaimLimit = int32_t{8} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    Result<decode::ResponseData> chunk = decode::decode_response_data(fuzz::chars({data, size}));
    if (!chunk) return 0;
    chunk->original_size = std::min(chunk->original_size, kClaimLimit);
    decode::DataTable table;
    for (int i = 0; i < 2; ++i) {
        const size_t rows = table.row_count(), cells = table.cell_count();
        if (!decode::append_chunk(*chunk, table)) {
            fuzz::require(table.row_count() == rows && table.cell_count() == cells);
            break;
        }
    }
    fuzz::read_every_cell(table);
    return 0;
}
