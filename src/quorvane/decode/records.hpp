// Table decoders: a collected DataTable into tick records, one record per row in row order.
// Columns are found by exact name, never by position. The decoders never fail: a missing required
// column gives an empty vector (with a WARN event naming it), a missing optional column or a cell
// of the wrong kind gives zero. Greeks and implied volatilities are read from Number cells as
// they are and from Price cells through the price rule.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/decode/reply.hpp"
#include "vxbe/tick.hpp"

namespace quorvane::decode {

// A record type's columns looked up in a reply's headers. Looked up once per reply (that is when
// missing columns are reported), then used for every chunk of rows.
struct RecordColumns {
    bool usable = false;  // false when a required column is missing: no records at all
    std::array<size_t, 32> at{};
};

// Looks up the columns of record type R. Missing ones give the parsers' WARN events below, or,
// with `missing`, are noted there in the order those events would come (for
// report_missing_columns, once the reply is known to be complete).
template <class R>
RecordColumns resolve_record_columns(const std::vector<std::string>& headers,
                                     std::vector<std::string_view>* missing);
void report_missing_columns(const std::vector<std::string_view>& missing);
// Rows [first, first + count) of `table` as records into `out` (nothing when not usable).
template <class R>
void read_records(const DataTable& table, const RecordColumns& columns, size_t first, size_t count,
                  R* out);
// Every row of `table` as a record (none when not usable).
template <class R>
std::vector<R> read_records(const DataTable& table, const RecordColumns& columns);

std::vector<vxbe::TradeTick> parse_trade_ticks(const DataTable& table);
std::vector<vxbe::QuoteTick> parse_quote_ticks(const DataTable& table);
std::vector<vxbe::OhlcTick> parse_ohlc_ticks(const DataTable& table);
// Requires no column and logs no WARN; integers come from Number or Price cells alike.
std::vector<vxbe::EodTick> parse_eod_ticks(const DataTable& table);
std::vector<vxbe::PriceTick> parse_price_ticks(const DataTable& table);
std::vector<vxbe::IvTick> parse_iv_ticks(const DataTable& table);
std::vector<vxbe::GreeksTick> parse_greeks_ticks(const DataTable& table);
std::vector<vxbe::MarketValueTick> parse_market_value_ticks(const DataTable& table);
std::vector<vxbe::InterestRateTick> parse_interest_rate_ticks(const DataTable& table);
std::vector<vxbe::OpenInterestTick> parse_open_interest_ticks(const DataTable& table);
std::vector<vxbe::TradeQuoteTick> parse_trade_quote_ticks(const DataTable& table);
std::vector<vxbe::CalendarDay> parse_calendar_days(const DataTable& table);
std::vector<vxbe::OptionContract> parse_option_contracts(const DataTable& table);

}  // namespace quorvane::decode
