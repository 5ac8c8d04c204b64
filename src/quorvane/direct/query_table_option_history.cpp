// The option history, greeks history and at-time queries of the query table.
#include "quorvane/direct/queries.hpp"

#include <array>

namespace quorvane::direct {
namespace {

// Each argument uses the same name for all three of its texts; time_of_day is of kind Text, not
// Date or Interval, so it is taken as plain text.
constexpr QueryArg kDate{"date", ArgKind::Date, "date"};
constexpr QueryArg kStartDate{"start_date", ArgKind::Date, "start_date"};
constexpr QueryArg kEndDate{"end_date", ArgKind::Date, "end_date"};
constexpr QueryArg kInterval{"interval", ArgKind::Interval, "interval"};
constexpr QueryArg kTimeOfDay{"time_of_day", ArgKind::Text, "time_of_day"};

// Argument lists for the queries below, each being kOptionContractArgs joined with extras: a date
// range for end-of-day, one date for per-trade series, one date plus an interval for sampled
// series, and a date range plus a time of day for the at-time queries.
constexpr auto kContractDateRange = join(kOptionContractArgs, std::array{kStartDate, kEndDate});
constexpr auto kContractDate = join(kOptionContractArgs, std::array{kDate});
constexpr auto kContractDateInterval = join(kOptionContractArgs, std::array{kDate, kInterval});
constexpr auto kContractAtTime =
    join(kOptionContractArgs, std::array{kStartDate, kEndDate, kTimeOfDay});

// Intraday queries always ask for the regular session; no argument changes it.
constexpr std::array kRegularSession = {
    FixedField{"start_time", "09:30:00"},
    FixedField{"end_time", "16:00:00"},
};

// Only the intraday queries get the regular session as fixed fields; end-of-day and open interest
// pass an empty list. The OHLC and quote forms take an interval, while the trade and trade-quote
// forms take only a date.
constexpr std::array kOptionHistoryQueries = {
    Query{"option_history_eod", "OptionHistoryEodRequest", kContractDateRange, {}, ResultKind::Eod},
    Query{"option_history_ohlc", "OptionHistoryOhlcRequest", kContractDateInterval, kRegularSession,
          ResultKind::Ohlc},
    Query{"option_history_trade", "OptionHistoryTradeRequest", kContractDate, kRegularSession,
          ResultKind::Trade},
    Query{"option_history_quote", "OptionHistoryQuoteRequest", kContractDateInterval,
          kRegularSession, ResultKind::Quote},
    Query{"option_history_trade_quote", "OptionHistoryTradeQuoteRequest", kContractDate,
          kRegularSession, ResultKind::TradeQuote},
    Query{"option_history_open_interest",
          "OptionHistoryOpenInterestRequest",
          kContractDate,
          {},
          ResultKind::OpenInterest},
};

// Greeks sampled at an interval, greeks at each trade, then end-of-day greeks.
constexpr std::array kOptionGreeksQueries = {
    Query{"option_history_greeks_all", "OptionHistoryGreeksAllRequest", kContractDateInterval,
          kRegularSession, ResultKind::Greeks},
    Query{"option_history_greeks_first_order", "OptionHistoryGreeksFirstOrderRequest",
          kContractDateInterval, kRegularSession, ResultKind::Greeks},
    Query{"option_history_greeks_second_order", "OptionHistoryGreeksSecondOrderRequest",
          kContractDateInterval, kRegularSession, ResultKind::Greeks},
    Query{"option_history_greeks_third_order", "OptionHistoryGreeksThirdOrderRequest",
          kContractDateInterval, kRegularSession, ResultKind::Greeks},
    Query{"option_history_greeks_implied_volatility", "OptionHistoryGreeksImpliedVolatilityRequest",
          kContractDateInterval, kRegularSession, ResultKind::Iv},
    Query{"option_history_trade_greeks_all", "OptionHistoryTradeGreeksAllRequest", kContractDate,
          kRegularSession, ResultKind::Greeks},
    Query{"option_history_trade_greeks_first_order", "OptionHistoryTradeGreeksFirstOrderRequest",
          kContractDate, kRegularSession, ResultKind::Greeks},
    Query{"option_history_trade_greeks_second_order", "OptionHistoryTradeGreeksSecondOrderRequest",
          kContractDate, kRegularSession, ResultKind::Greeks},
    Query{"option_history_trade_greeks_third_order", "OptionHistoryTradeGreeksThirdOrderRequest",
          kContractDate, kRegularSession, ResultKind::Greeks},
    Query{"option_history_trade_greeks_implied_volatility",
          "OptionHistoryTradeGreeksImpliedVolatilityRequest", kContractDate, kRegularSession,
          ResultKind::Iv},
    Query{"option_history_greeks_eod",
          "OptionHistoryGreeksEodRequest",
          kContractDateRange,
          {},
          ResultKind::Greeks},
};

// The at-time queries take a date range with a time of day and no fixed fields, so unlike the
// intraday history queries they do not carry the regular session.
constexpr std::array kOptionAtTimeQueries = {
    Query{
        "option_at_time_trade", "OptionAtTimeTradeRequest", kContractAtTime, {}, ResultKind::Trade},
    Query{
        "option_at_time_quote", "OptionAtTimeQuoteRequest", kContractAtTime, {}, ResultKind::Quote},
};

}  // namespace

// Each accessor returns a span over a namespace-scope constexpr array, so the span stays valid for
// the whole program and nothing is copied.
std::span<const Query> option_history_queries() { return kOptionHistoryQueries; }
std::span<const Query> option_greeks_queries() { return kOptionGreeksQueries; }
std::span<const Query> option_at_time_queries() { return kOptionAtTimeQueries; }

}  // namespace quorvane::direct
