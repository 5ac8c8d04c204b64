// The stock queries of the query table.
#include "quorvane/direct/queries.hpp"

#include <array>

namespace quorvane::direct {
namespace {

constexpr std::array kSymbolDateRange = {
    QueryArg{"symbol", ArgKind::Text, "symbol"},
    QueryArg{"start_date", ArgKind::Date, "start_date"},
    QueryArg{"end_date", ArgKind::Date, "end_date"},
};

constexpr std::array kStockQueries = {
    Query{"stock_history_eod", "StockHistoryEodRequest", kSymbolDateRange, {}, ResultKind::Eod},
};

}  // namespace

std::span<const Query> stock_queries() { return kStockQueries; }

}  // namespace quorvane::direct
