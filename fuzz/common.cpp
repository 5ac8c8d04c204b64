#include "common.hpp"

#include <spdlog/sinks/null_sink.h>

#include "quorvane/base/log.hpp"

namespace quorvane::fuzz {

void read_every_cell(const decode::DataTable& table) {
    size_t cells = 0;
    for (size_t i = 0; i < table.row_count(); ++i) {
        const decode::Row row = table.row(i);
        for (size_t c = 0; c < row.size(); ++c, ++cells) {
            // An absent cell still describes itself ("None").
            require(!decode::describe_cell(row, row.cell(c)).empty());
        }
    }
    require(cells == table.cell_count());
}

}  // namespace quorvane::fuzz

// Every log event is formatted (the decoders log what they drop), then thrown away.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvane::log::set_sink(std::make_shared<spdlog::sinks::null_sink_mt>(), spdlog::level::trace);
    return 0;
}
