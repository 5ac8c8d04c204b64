// Pieces of the historical client's tests: a client of an in-process fake server, reply chunks
// written as tables, and trade rows whose fields derive from their number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/direct/client.hpp"
#include "support/fake_historical_server.hpp"
#include "support/table_fixtures.hpp"

namespace quorvane::testing {

using Rows = std::vector<std::vector<Cell>>;

// A client of `channel`, made without a login (a fixed session); its lease taken as a connect
// takes it.
direct::DirectClient client_on(std::shared_ptr<grpc::Channel> channel, DirectConfig config = {},
                               uint32_t permits = 2);

// A client of `server` (insecure channel, a fixed session) with `permits` request permits.
direct::DirectClient client_of(const FakeHistoricalServer& server, uint32_t permits = 2,
                               size_t max_message_size = 4 << 20);

// A chunk whose payload is a plain table.
std::string chunk(const std::vector<std::string>& headers, const Rows& rows,
                  int32_t original_size = 0);
// A chunk whose payload is a zstd frame of the table.
std::string zstd_chunk(const std::vector<std::string>& headers, const Rows& rows,
                       int32_t original_size);

inline const std::vector<std::string> kTradeHeaders = {"ms_of_day", "sequence", "size", "price",
                                                       "date"};
// A trade row whose fields all derive from `i`; `n` of them from `first` on.
std::vector<Cell> trade_row(int64_t i);
Rows trade_rows(int64_t first, size_t n);

}  // namespace quorvane::testing
