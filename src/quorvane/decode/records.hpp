// Table decoders: a collected DataTable into tick records, one record per row in row order.
// Columns are found by exact name, never by position. The decoders never fail: a missing required
// column gives an empty vector (with a WARN event naming it), a missing optional column or a cell
// of the wrong kind gives zero.
#pragma once

#include <vector>

#include "quorvane/decode/reply.hpp"
#include "vxbe/tick.hpp"

namespace quorvane::decode {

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
