// A table payload read as each kind of record the queries return, and as the text column of every
// header it names.
#include <set>

#include "common.hpp"
#include "quorvane/decode/records.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane::decode;
    quorvane::Result<DataTable> decoded = decode_table(quorvane::fuzz::chars({data, size}));
    if (!decoded) return 0;
    const DataTable& t = *decoded;
    const size_t rows = t.row_count();
    // Each parser may give an empty result or exactly one record per row; any other count aborts
    // the run, so libFuzzer keeps the input.
    const auto check = [rows](const auto& records) {
        quorvane::fuzz::require(records.empty() || records.size() == rows);
    };
    check(parse_trade_ticks(t));
    check(parse_quote_ticks(t));
    check(parse_ohlc_ticks(t));
    check(parse_eod_ticks(t));
    check(parse_price_ticks(t));
    check(parse_iv_ticks(t));
    check(parse_greeks_ticks(t));
    check(parse_market_value_ticks(t));
    check(parse_interest_rate_ticks(t));
    check(parse_open_interest_ticks(t));
    check(parse_trade_quote_ticks(t));
    check(parse_calendar_days(t));
    check(parse_option_contracts(t));
    // The set drops repeated header names, so a name that appears twice in the headers is
    // extracted once; the loop's order is the set's sorted order, not the headers'.
    const std::set<std::string> names(t.headers().begin(), t.headers().end());
    for (const std::string& name : names)
        quorvane::fuzz::require(extract_text_column(t, name).size() == rows);
    return 0;
}
