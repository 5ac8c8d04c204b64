// The index, market calendar and interest-rate queries of the query table.
#include "quorvane/direct/queries.hpp"

#include <array>

namespace quorvane::direct {
namespace {

// Each shared argument fills the query field of the same name.
constexpr QueryArg kSymbol{"symbol", ArgKind::Text, "symbol"};
constexpr QueryArg kDate{"date", ArgKind::Date, "date"};
constexpr QueryArg kStartDate{"start_date", ArgKind::Date, "start_date"};
constexpr QueryArg kEndDate{"end_date", ArgKind::Date, "end_date"};
// build_request normalises the interval before it is sent.
constexpr QueryArg kInterval{"interval", ArgKind::Interval, "interval"};

constexpr std::array kSymbolOnly = {kSymbol};
constexpr std::array kSymbolDateRange = {kSymbol, kStartDate, kEndDate};
constexpr std::array kSymbolDateRangeInterval = {kSymbol, kStartDate, kEndDate, kInterval};
constexpr std::array kSymbolDateInterval = {kSymbol, kDate, kInterval};
// The time of day is plain text, so unlike the dates it goes out unchecked.
constexpr std::array kSymbolAtTime = {kSymbol, kStartDate, kEndDate,
                                      QueryArg{"time_of_day", ArgKind::Text, "time_of_day"}};
// Snapshots take many indices in one request.
constexpr std::array kSymbols = {QueryArg{"symbols", ArgKind::TextList, "symbol"}};

// Intraday queries always ask for the regular session; no argument changes it.
constexpr std::array kRegularSession = {
    FixedField{"start_time", "09:30:00"},
    FixedField{"end_time", "16:00:00"},
};

// Each argument array gives the order of the values a caller passes. Text queries name the reply
// column to collect, "symbol" or "date". A query with {} args sends only the identity block and an
// empty params message.
constexpr std::array kIndexQueries = {
    Query{"index_history_ohlc", "IndexHistoryOhlcRequest", kSymbolDateRangeInterval,
          kRegularSession, ResultKind::Ohlc},
    Query{"index_history_price", "IndexHistoryPriceRequest", kSymbolDateInterval, kRegularSession,
          ResultKind::Price},
    Query{"index_at_time_price", "IndexAtTimePriceRequest", kSymbolAtTime, {}, ResultKind::Price},
    Query{"index_list_symbols", "IndexListSymbolsRequest", {}, {}, ResultKind::Text, "symbol"},
    Query{"index_list_dates", "IndexListDatesRequest", kSymbolOnly, {}, ResultKind::Text, "date"},
    Query{"index_snapshot_ohlc", "IndexSnapshotOhlcRequest", kSymbols, {}, ResultKind::Ohlc},
    Query{"index_snapshot_price", "IndexSnapshotPriceRequest", kSymbols, {}, ResultKind::Price},
    Query{"index_snapshot_market_value",
          "IndexSnapshotMarketValueRequest",
          kSymbols,
          {},
          ResultKind::MarketValue},
    Query{"index_history_eod", "IndexHistoryEodRequest", kSymbolDateRange, {}, ResultKind::Eod},
};

// A single date, checked as YYYYMMDD before the request is built.
constexpr std::array kDateOnly = {kDate};
constexpr std::array kYear = {QueryArg{"year", ArgKind::Text, "year"}};  // sent unchecked

// calendar_open_today takes no arguments, so its request is the identity block and an empty params
// message.
constexpr std::array kCalendarQueries = {
    Query{"calendar_open_today", "CalendarOpenTodayRequest", {}, {}, ResultKind::CalendarDay},
    Query{"calendar_on_date", "CalendarOnDateRequest", kDateOnly, {}, ResultKind::CalendarDay},
    Query{"calendar_year", "CalendarYearRequest", kYear, {}, ResultKind::CalendarDay},
};

// Uses kSymbolDateRange, as index_history_eod does, so both send symbol, start_date and end_date.
constexpr std::array kInterestRateQueries = {
    Query{"interest_rate_history_eod",
          "InterestRateHistoryEodRequest",
          kSymbolDateRange,
          {},
          ResultKind::InterestRate},
};

}  // namespace

// These spans view constexpr arrays that are valid for the whole program. queries() copies their
// entries into its list.
std::span<const Query> index_queries() { return kIndexQueries; }
std::span<const Query> calendar_queries() { return kCalendarQueries; }
std::span<const Query> interest_rate_queries() { return kInterestRateQueries; }

}  // namespace quorvane::direct
