// The stock queries of the query table.
#include "quorvane/direct/queries.hpp"

#include <array>

namespace quorvane::direct {
namespace {

// Symbol-based argument lists; unlike the option tables, none of these include the contract
// arguments.
constexpr std::array kSymbolDateRange = {
    QueryArg{"symbol", ArgKind::Text, "symbol"},
    QueryArg{"start_date", ArgKind::Date, "start_date"},
    QueryArg{"end_date", ArgKind::Date, "end_date"},
};
constexpr std::array kSymbolDate = {
    QueryArg{"symbol", ArgKind::Text, "symbol"},
    QueryArg{"date", ArgKind::Date, "date"},
};
// Declared as a one-element array rather than a single argument so it can be joined onto the lists
// above; kSymbolDateInterval comes out as symbol, date, interval.
constexpr std::array kInterval = {QueryArg{"interval", ArgKind::Interval, "interval"}};
constexpr auto kSymbolDateInterval = join(kSymbolDate, kInterval);
constexpr auto kSymbolDateRangeInterval = join(kSymbolDateRange, kInterval);
// The at-time form: symbol, start and end date, then time_of_day as Text.
constexpr auto kSymbolDateRangeTime =
    join(kSymbolDateRange, std::array{QueryArg{"time_of_day", ArgKind::Text, "time_of_day"}});
// The symbol goes out as the one entry of a repeated field.
constexpr std::array kListDates = {
    QueryArg{"request_type", ArgKind::Text, "request_type"},
    QueryArg{"symbol", ArgKind::Text, "symbol"},
};
// The snapshot argument is named symbols and is a TextList, while its third text is the singular
// symbol.
constexpr std::array kSymbols = {
    QueryArg{"symbols", ArgKind::TextList, "symbol"},
};

// Fixed texts that no argument changes: the venue, and for the intraday queries the time window.
constexpr std::array kVenue = {FixedField{"venue", "nqb"}};
// The same session window as the option queries, with the venue added.
constexpr std::array kSessionVenue = {
    FixedField{"start_time", "09:30:00"},
    FixedField{"end_time", "16:00:00"},
    FixedField{"venue", "nqb"},
};

// Snapshots and at-time queries get only the venue; the intraday history queries get session and
// venue; end-of-day and both listings get nothing fixed. Two entries share
// StockHistoryOhlcRequest, so the request name alone does not pick out one entry.
constexpr std::array kStockQueries = {
    Query{"stock_list_symbols", "StockListSymbolsRequest", {}, {}, ResultKind::Text, "symbol"},
    Query{"stock_list_dates", "StockListDatesRequest", kListDates, {}, ResultKind::Text, "date"},
    Query{"stock_snapshot_ohlc", "StockSnapshotOhlcRequest", kSymbols, kVenue, ResultKind::Ohlc},
    Query{"stock_snapshot_trade", "StockSnapshotTradeRequest", kSymbols, kVenue, ResultKind::Trade},
    Query{"stock_snapshot_quote", "StockSnapshotQuoteRequest", kSymbols, kVenue, ResultKind::Quote},
    Query{"stock_snapshot_market_value", "StockSnapshotMarketValueRequest", kSymbols, kVenue,
          ResultKind::MarketValue},
    Query{"stock_history_eod", "StockHistoryEodRequest", kSymbolDateRange, {}, ResultKind::Eod},
    Query{"stock_history_ohlc", "StockHistoryOhlcRequest", kSymbolDateInterval, kSessionVenue,
          ResultKind::Ohlc},
    // The range form shares the one-day form's method; it fills start and end date, not date.
    Query{"stock_history_ohlc_range", "StockHistoryOhlcRequest", kSymbolDateRangeInterval,
          kSessionVenue, ResultKind::Ohlc},
    Query{"stock_history_trade", "StockHistoryTradeRequest", kSymbolDate, kSessionVenue,
          ResultKind::Trade},
    Query{"stock_history_quote", "StockHistoryQuoteRequest", kSymbolDateInterval, kSessionVenue,
          ResultKind::Quote},
    Query{"stock_history_trade_quote", "StockHistoryTradeQuoteRequest", kSymbolDate, kSessionVenue,
          ResultKind::TradeQuote},
    Query{"stock_at_time_trade", "StockAtTimeTradeRequest", kSymbolDateRangeTime, kVenue,
          ResultKind::Trade},
    Query{"stock_at_time_quote", "StockAtTimeQuoteRequest", kSymbolDateRangeTime, kVenue,
          ResultKind::Quote},
};

}  // namespace

// Returns a span over the table above; it is valid for the whole program.
std::span<const Query> stock_queries() { return kStockQueries; }

}  // namespace quorvane::direct
