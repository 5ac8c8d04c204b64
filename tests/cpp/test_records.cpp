// Table decoding into records: column look-up and its WARN events, every record's column mapping,
// the cell readers with their TRACE events, and the text column of the list queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "quorvane/decode/records.hpp"
#include "quorvane/decode/table.hpp"
#include "support/log_capture.hpp"
#include "support/table_fixtures.hpp"

using namespace quorvane::decode;
using namespace vxbe;
using quorvane::testing::Cell;
using quorvane::testing::LogCapture;
using quorvane::testing::make_table;
using quorvane::testing::Null;
using spdlog::level::trace;
using spdlog::level::warn;

namespace {

// Builds the exact WARN text the decoder logs when an expected header is absent.
std::string missing(std::string_view header) {
    return "expected column header not found in DataTable header=" + std::string(header);
}

// One WARN text per header, kept in the given order, since the tests compare whole sequences.
std::vector<std::string> missing_all(const std::vector<std::string>& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(missing(h));
    return out;
}

// TRACE prefixes; each logged text goes on with " column=" and the cell index, then " data_type="
// and the cell's rendering.
const std::string kNumberTrace = "unexpected cell type in tick row, defaulting to 0";
const std::string kPriceTrace =
    "unexpected cell type in tick row (expected Price), defaulting to 0";
const std::string kTypeTrace =
    "unexpected cell type in tick row (expected Price type), defaulting to 0";

// Turns a parser into one that returns only its record count, so parsers of different record types
// fit into one case table.
template <class R>
std::function<size_t(const DataTable&)> count_of(std::vector<R> (*parse)(const DataTable&)) {
    return [parse](const DataTable& t) { return parse(t).size(); };
}

// An all-int32 record laid out as its fields, in order.
template <class R>
std::vector<int32_t> fields_of(const R& rec, size_t n) {
    // Copies the first n int32 values from the start of the record; this only means something
    // while the record begins with n contiguous int32 fields, and it lets padded 64-byte-aligned
    // records be compared field by field.
    std::vector<int32_t> out(n);
    std::memcpy(out.data(), &rec, n * sizeof(int32_t));
    return out;
}

// Describes one integer record type for the column-mapping test.
struct IntRecordCase {
    const char* name;
    std::function<std::vector<std::vector<int32_t>>(const DataTable&)> parse;
    std::vector<std::string> fields;  // the record's fields in declaration order
    std::set<std::string> prices;     // columns sent as Price cells
    std::string price_source;         // the price column whose type is `price_type`
};

// Turns each parsed record into its first n fields, so every integer record gives the same
// comparable shape.
template <class R>
std::function<std::vector<std::vector<int32_t>>(const DataTable&)> as_ints(
    std::vector<R> (*parse)(const DataTable&), size_t n) {
    return [parse, n](const DataTable& t) {
        std::vector<std::vector<int32_t>> out;
        for (const R& r : parse(t)) out.push_back(fields_of(r, n));
        return out;
    };
}

// The 22 values of GreeksTick, in record order.
const std::vector<std::string> kGreekNames = {"implied_volatility",
                                              "delta",
                                              "gamma",
                                              "theta",
                                              "vega",
                                              "rho",
                                              "iv_error",
                                              "vanna",
                                              "charm",
                                              "vomma",
                                              "veta",
                                              "speed",
                                              "zomma",
                                              "color",
                                              "ultima",
                                              "d1",
                                              "d2",
                                              "dual_delta",
                                              "dual_gamma",
                                              "epsilon",
                                              "lambda",
                                              "vera"};

// Copies 22 doubles starting at implied_volatility, which relies on the greeks lying contiguous in
// the order of kGreekNames.
std::array<double, 22> greek_values(const GreeksTick& g) {
    std::array<double, 22> out;
    std::memcpy(out.data(), &g.implied_volatility, sizeof out);
    return out;
}

}  // namespace

TEST(Records, EmptyTableWarnsForTheFirstRequiredColumn) {
    const struct {
        const char* name;
        std::function<size_t(const DataTable&)> parse;
        const char* first_required;
    } cases[] = {
        {"trade", count_of(parse_trade_ticks), "ms_of_day"},
        {"quote", count_of(parse_quote_ticks), "ms_of_day"},
        {"ohlc", count_of(parse_ohlc_ticks), "ms_of_day"},
        {"price", count_of(parse_price_ticks), "ms_of_day"},
        {"iv", count_of(parse_iv_ticks), "ms_of_day"},
        {"greeks", count_of(parse_greeks_ticks), "ms_of_day"},
        {"market value", count_of(parse_market_value_ticks), "ms_of_day"},
        {"interest rate", count_of(parse_interest_rate_ticks), "ms_of_day"},
        {"open interest", count_of(parse_open_interest_ticks), "ms_of_day"},
        {"trade quote", count_of(parse_trade_quote_ticks), "ms_of_day"},
        {"calendar", count_of(parse_calendar_days), "date"},
        {"contracts", count_of(parse_option_contracts), "root"},
    };
    // Rows without headers: a missing required column empties the result whatever the rows.
    const DataTable table = make_table({}, {{int64_t{1}}, {}});
    // With no headers, each parser must return no records and log exactly one WARN, for its first
    // required column, from the quorvane::decode logger.
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.parse(table), 0u) << c.name;
        EXPECT_EQ(log.texts(warn), std::vector<std::string>{missing(c.first_required)}) << c.name;
        EXPECT_EQ(log.events().size(), 1u) << c.name;
        EXPECT_EQ(log.events()[0].logger, "quorvane::decode");
    }
    LogCapture log;
    // End-of-day parsing has no required column: an empty table gives nothing, and the two
    // header-less rows give two zeroed records, all without logging.
    EXPECT_TRUE(parse_eod_ticks(DataTable()).empty());
    EXPECT_EQ(parse_eod_ticks(table).size(), 2u);  // one all-zero record per row
    EXPECT_TRUE(extract_text_column(table, "symbol").empty());
    EXPECT_TRUE(log.events().empty());
}

TEST(Records, MissingRequiredColumnStopsTheLookUps) {
    LogCapture log;
    const DataTable t =
        make_table({"ms_of_day", "size", "bid"}, {{int64_t{1}, int64_t{2}, Price{1, 8}}});
    // Trade finds ms_of_day but not price; after that failure no further WARN follows.
    EXPECT_TRUE(parse_trade_ticks(t).empty());
    EXPECT_EQ(log.texts(warn), std::vector<std::string>{missing("price")});
    log.clear();
    EXPECT_TRUE(parse_quote_ticks(t).empty());
    // Quote finds its bid but not ask, and again only that single WARN is logged.
    EXPECT_EQ(log.texts(warn), std::vector<std::string>{missing("ask")});
}

TEST(Records, EachMissingOptionalColumnWarnsOnceInFieldOrder) {
    LogCapture log;
    const DataTable t = make_table(
        {"price", "ms_of_day"}, {{Price{15050, 8}, int64_t{34200000}}, {Price{7, 10}, int64_t{1}}});
    const auto ticks = parse_trade_ticks(t);
    // Each optional column warns once per table, not once per row, in the record's field order,
    // and decoding goes on with zeros.
    EXPECT_EQ(log.texts(warn),
              missing_all({"sequence", "ext_condition1", "ext_condition2", "ext_condition3",
                           "ext_condition4", "condition", "size", "exchange", "condition_flags",
                           "price_flags", "volume_type", "records_back", "price_type", "date"}));
    ASSERT_EQ(ticks.size(), 2u);
    TradeTick want;
    want.ms_of_day = 34200000;
    want.price = 15050;
    // With no price_type column, the type is taken from the Price cell, 8 here.
    want.price_type = 8;
    EXPECT_EQ(fields_of(ticks[0], 16), fields_of(want, 16));
    // The type is read row by row: the second row's Price{7, 10} gives a price of 7 and a type of
    // 10.
    EXPECT_EQ(ticks[1].price, 7);
    EXPECT_EQ(ticks[1].price_type, 10);
    EXPECT_TRUE(log.texts(trace).empty());
}

TEST(Records, EveryIntegerRecordReadsEachFieldFromItsColumn) {
    const IntRecordCase cases[] = {
        {"trade",
         as_ints(parse_trade_ticks, 16),
         {"ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
          "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
          "price_flags", "volume_type", "records_back", "price_type", "date"},
         {"price"},
         "price"},
        {"quote",
         as_ints(parse_quote_ticks, 11),
         {"ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
          "ask_exchange", "ask", "ask_condition", "price_type", "date"},
         {"bid", "ask"},
         "bid"},
        {"ohlc",
         as_ints(parse_ohlc_ticks, 9),
         {"ms_of_day", "open", "high", "low", "close", "volume", "count", "price_type", "date"},
         {"open", "high", "low", "close"},
         "open"},
        {"price",
         as_ints(parse_price_ticks, 4),
         {"ms_of_day", "price", "price_type", "date"},
         {"price"},
         "price"},
        {"open interest",
         as_ints(parse_open_interest_ticks, 3),
         {"ms_of_day", "open_interest", "date"},
         {},
         ""},
        {"calendar",
         as_ints(parse_calendar_days, 5),
         {"date", "is_open", "open_time", "close_time", "status"},
         {},
         ""},
        {"trade quote",
         as_ints(parse_trade_quote_ticks, 26),
         {"ms_of_day",       "sequence",
          "ext_condition1",  "ext_condition2",
          "ext_condition3",  "ext_condition4",
          "condition",       "size",
          "exchange",        "price",
          "condition_flags", "price_flags",
          "volume_type",     "records_back",
          "quote_ms_of_day", "bid_size",
          "bid_exchange",    "bid",
          "bid_condition",   "ask_size",
          "ask_exchange",    "ask",
          "ask_condition",   "quote_price_type",
          "price_type",      "date"},
         {"price", "bid", "ask"},
         "price"},
        // End-of-day integers take Number and Price cells alike.
        {"eod",
         as_ints(parse_eod_ticks, 18),
         {"ms_of_day", "ms_of_day2", "open", "high", "low", "close", "volume", "count", "bid_size",
          "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask",
          "ask_condition", "price_type", "date"},
         {"open", "high", "low", "close", "bid", "ask", "volume"},
         "open"},
    };
    for (const IntRecordCase& c : cases) {
        // Columns in reverse order, so that only names can match them; "price_type" holds a
        // number that must never be read.
        std::vector<std::string> headers(c.fields.rbegin(), c.fields.rend());
        std::vector<Cell> row;
        std::vector<int32_t> want;
        for (size_t i = 0; i < c.fields.size(); ++i) {
            const std::string& f = c.fields[i];
            // Field i is expected to hold 1000 + i; price_type must come out as 7, the type
            // carried by the price_source cell.
            want.push_back(f == "price_type" ? 7 : static_cast<int32_t>(1000 + i));
        }
        for (const std::string& h : headers) {
            // The position of header h in the field list, so a column in reverse order still gets
            // its own field's value.
            const auto i = static_cast<int32_t>(std::find(c.fields.begin(), c.fields.end(), h) -
                                                c.fields.begin());
            // Other price columns carry type 5, so a decoder that takes the type from the wrong
            // column, or from the 99, would fail.
            if (h == "price_type") row.push_back(int64_t{99});
            else if (c.prices.count(h)) row.push_back(Price{1000 + i, h == c.price_source ? 7 : 5});
            else row.push_back(int64_t{1000 + i});
        }
        LogCapture log;
        // Two identical rows check that every row is mapped, not just the first.
        const auto got = c.parse(make_table(headers, {row, row}));
        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_EQ(got[0], want) << c.name;
        EXPECT_EQ(got[1], want) << c.name;
        // Every column is present with the right kind of cell, so nothing may be logged.
        EXPECT_TRUE(log.events().empty()) << c.name;
    }
}

TEST(Records, FloatingAndWideRecords) {
    LogCapture log;
    // The greeks are given in reverse behind date and ms_of_day; the values 22 down to 1 then land
    // so that greek k reads k + 1.
    std::vector<std::string> headers(kGreekNames.rbegin(), kGreekNames.rend());
    headers.insert(headers.begin(), {"date", "ms_of_day"});
    std::vector<Cell> row = {int64_t{20240105}, int64_t{5}};
    for (size_t i = 0; i < kGreekNames.size(); ++i) row.push_back(int64_t(kGreekNames.size() - i));
    const auto greeks = parse_greeks_ticks(make_table(headers, {row}));
    ASSERT_EQ(greeks.size(), 1u);
    EXPECT_EQ(greeks[0].ms_of_day, 5);
    EXPECT_EQ(greeks[0].date, 20240105);
    const auto values = greek_values(greeks[0]);
    for (size_t i = 0; i < 22; ++i) EXPECT_EQ(values[i], double(i + 1)) << kGreekNames[i];

    // IV columns are matched by name in any order, and integer cells become doubles.
    const auto iv =
        parse_iv_ticks(make_table({"iv_error", "implied_volatility", "ms_of_day", "date"},
                                  {{int64_t{2}, int64_t{1}, int64_t{3}, int64_t{4}}}));
    ASSERT_EQ(iv.size(), 1u);
    EXPECT_EQ(iv[0].implied_volatility, 1.0);
    EXPECT_EQ(iv[0].iv_error, 2.0);
    EXPECT_EQ(iv[0].ms_of_day, 3);
    EXPECT_EQ(iv[0].date, 4);

    const auto rate = parse_interest_rate_ticks(make_table(
        {"rate", "ms_of_day", "date"}, {{int64_t{(1ll << 53) + 1}, int64_t{1}, int64_t{2}}}));
    ASSERT_EQ(rate.size(), 1u);
    // 2^53 + 1 has no double, so the conversion rounds it to the even neighbour 2^53.
    EXPECT_EQ(rate[0].rate, 9007199254740992.0);  // the nearest double
    EXPECT_EQ(rate[0].date, 2);

    // The five market figures keep all 64 bits.
    const int64_t big = (int64_t{1} << 32) + 5;
    // Values above 32 bits and a negative one come back unchanged, and 2^31 does not wrap to a
    // negative int32.
    const auto mv = parse_market_value_ticks(
        make_table({"free_float", "book_value", "enterprise_value", "shares_outstanding",
                    "market_cap", "ms_of_day", "date"},
                   {{big + 5, big + 4, big + 3, -big, int64_t{1} << 31, int64_t{6}, int64_t{7}}}));
    ASSERT_EQ(mv.size(), 1u);
    EXPECT_EQ(mv[0].market_cap, int64_t{1} << 31);
    EXPECT_EQ(mv[0].shares_outstanding, -big);
    EXPECT_EQ(mv[0].enterprise_value, big + 3);
    EXPECT_EQ(mv[0].book_value, big + 4);
    EXPECT_EQ(mv[0].free_float, big + 5);
    EXPECT_EQ(mv[0].ms_of_day, 6);
    EXPECT_EQ(mv[0].date, 7);

    const auto contracts = parse_option_contracts(make_table(
        {"strike_price_type", "right", "strike", "expiration", "root"},
        {{int64_t{4}, int64_t{67}, int64_t{150000}, int64_t{20240119}, std::string("AAPL")},
         {int64_t{4}}}));
    ASSERT_EQ(contracts.size(), 2u);
    EXPECT_EQ(contracts[0].root, "AAPL");
    EXPECT_EQ(contracts[0].expiration, 20240119);
    EXPECT_EQ(contracts[0].strike, 150000);
    EXPECT_EQ(contracts[0].right, 67);
    EXPECT_EQ(contracts[0].strike_price_type, 4);
    // The second row holds only strike_price_type, so the other fields keep their defaults,
    // without a log.
    EXPECT_EQ(contracts[1].root, "");  // row too short
    EXPECT_EQ(contracts[1].strike_price_type, 4);
    EXPECT_TRUE(log.events().empty());
}

TEST(Records, CellsOfTheWrongKind) {
    LogCapture log;
    const std::vector<std::string> headers = {"ms_of_day", "price", "size", "delta"};
    // Row 0 puts a Number in the price column and a Price in size; rows 1 to 3 put text, a
    // timestamp and a null in size; row 4's monostate and row 5's short length count as absent
    // cells.
    const auto trades =
        parse_trade_ticks(make_table(headers, {{int64_t{1}, int64_t{5}, Price{7, 8}},
                                               {int64_t{2}, Price{9, 8}, std::string("x\"y")},
                                               {int64_t{3}, Price{9, 8}, ZonedDateTime{1, 1}},
                                               {int64_t{4}, Price{9, 8}, Null{}},
                                               {int64_t{5}, Price{9, 8}, std::monostate{}},
                                               {int64_t{6}}}));
    ASSERT_EQ(trades.size(), 6u);
    // A Number where a Price is expected gives 0 for both value and type, and is traced twice, as
    // the TRACE list shows.
    EXPECT_EQ(trades[0].price, 0);
    EXPECT_EQ(trades[0].price_type, 0);
    // No row has a Number in size, so every size is 0.
    for (const TradeTick& t : trades) EXPECT_EQ(t.size, 0);
    EXPECT_EQ(trades[5].ms_of_day, 6);
    EXPECT_EQ(trades[5].price, 0);
    // Absent cells and short rows are silent; every other wrong kind is traced.
    EXPECT_EQ(log.texts(trace),
              (std::vector<std::string>{
                  kNumberTrace + " column=2 data_type=Price(value: 7, type: 8)",
                  kPriceTrace + " column=1 data_type=Number(5)",
                  kTypeTrace + " column=1 data_type=Number(5)",
                  kNumberTrace + " column=2 data_type=Text(\"x\\\"y\")",
                  kNumberTrace + " column=2 data_type=Timestamp(epoch_ms: 1, zone: Utc)",
                  kNumberTrace + " column=2 data_type=NullValue(NullValue)",
              }));

    // Wide readers take only Number cells, silently; greeks and the rate also take Price cells.
    log.clear();
    const auto greeks = parse_greeks_ticks(
        make_table(headers, {{int64_t{1}, int64_t{0}, int64_t{0}, Price{3, 10}}}));
    // The delta column gets Price{3, 10}, worth 3.0 by the price rule.
    EXPECT_EQ(greeks.at(0).delta, 3.0);
    const auto mv = parse_market_value_ticks(
        make_table({"ms_of_day", "market_cap"}, {{int64_t{1}, Price{3, 10}}}));
    // market_cap takes only Number cells, so a Price yields 0 without a trace.
    EXPECT_EQ(mv.at(0).market_cap, 0);
    const auto rate =
        parse_interest_rate_ticks(make_table({"ms_of_day", "rate"}, {{int64_t{1}, Price{3, 10}}}));
    EXPECT_EQ(rate.at(0).rate, 3.0);
    EXPECT_TRUE(log.texts(trace).empty());

    // A Price cell where end-of-day rows expect an integer gives its value.
    const auto eod =
        parse_eod_ticks(make_table({"volume", "open"}, {{Price{7, 8}, std::string("x")}}));
    // In an end-of-day row, a Price in volume gives its raw value 7, unscaled; the text in open
    // gives 0 and one price-type TRACE at column 1.
    EXPECT_EQ(eod.at(0).volume, 7);
    EXPECT_EQ(eod.at(0).open, 0);
    EXPECT_EQ(log.texts(trace),
              std::vector<std::string>{kTypeTrace + " column=1 data_type=Text(\"x\")"});
}

TEST(Records, GreeksAndRatesSentAsPrices) {
    // A greek or a rate with a fraction arrives as a price: worth what the price rule makes it (0
    // for a type of 0 or less, types above 19 as 19); every other kind of cell still gives 0.0,
    // silently.
    const struct {
        Cell cell;
        double want;
    } cases[] = {
        {Price{5690, 6}, 0.569},
        {Price{-1234, 8}, -12.34},
        {Price{7, 10}, 7.0},
        {Price{3, 12}, 300.0},
        {Price{1, 1}, 1e-9},
        {Price{2, 19}, 2e9},
        {Price{2, 25}, 2e9},
        // A type too wide to be stored in the cell itself.
        {Price{1, 1 << 30}, 1e9},
        {Price{5690, 0}, 0.0},
        {Price{5690, -3}, 0.0},
        {Price{5690, -(1 << 30)}, 0.0},
        {int64_t{-42}, -42.0},
        {std::string("0.5"), 0.0},
        {ZonedDateTime{1, 0}, 0.0},
        {Null{}, 0.0},
        {std::monostate{}, 0.0},
    };
    // Worked cases: Price{5690, 6} is 5690 × 10^-4 = 0.569; types 25 and 1 << 30 both act as 19,
    // so 2 gives 2e9 and 1 gives 1e9.
    const size_t n = std::size(cases);
    LogCapture log;
    std::vector<std::string> headers = kGreekNames;
    headers.insert(headers.begin(), "ms_of_day");
    headers.push_back("date");  // in no row
    std::vector<std::vector<Cell>> rows;
    for (size_t r = 0; r < n; ++r) {
        // Row r gives greek k the case r + k: every case reaches every greek in some row.
        rows.push_back({int64_t(r)});
        for (size_t k = 0; k < kGreekNames.size(); ++k)
            rows.back().push_back(cases[(r + k) % n].cell);
    }
    rows.push_back({int64_t{99}, Price{5690, 6}});  // a short row
    const auto greeks = parse_greeks_ticks(make_table(headers, rows));
    ASSERT_EQ(greeks.size(), n + 1);
    // Row r's greek k must equal case (r + k) mod n; for example row 0's delta gets case 1,
    // Price{-1234, 8}, which is -12.34.
    for (size_t r = 0; r < n; ++r) {
        const auto values = greek_values(greeks[r]);
        for (size_t k = 0; k < values.size(); ++k)
            EXPECT_EQ(values[k], cases[(r + k) % n].want) << kGreekNames[k] << " row " << r;
    }
    const auto short_row = greek_values(greeks[n]);
    // The short row fills only implied_volatility, with 0.569; the other 21 greeks and the absent
    // date default silently.
    EXPECT_EQ(short_row[0], 0.569);
    for (size_t k = 1; k < short_row.size(); ++k) EXPECT_EQ(short_row[k], 0.0) << kGreekNames[k];

    std::vector<std::vector<Cell>> iv_rows;
    for (size_t r = 0; r < n; ++r)
        iv_rows.push_back({int64_t(r), cases[r].cell, cases[(r + 1) % n].cell});
    const auto iv = parse_iv_ticks(
        make_table({"ms_of_day", "implied_volatility", "iv_error", "date"}, iv_rows));
    ASSERT_EQ(iv.size(), n);
    for (size_t r = 0; r < n; ++r) {
        EXPECT_EQ(iv[r].implied_volatility, cases[r].want) << r;
        EXPECT_EQ(iv[r].iv_error, cases[(r + 1) % n].want) << r;
    }

    std::vector<std::vector<Cell>> rate_rows;
    for (size_t r = 0; r < n; ++r) rate_rows.push_back({cases[r].cell, int64_t(r)});
    const auto rates =
        parse_interest_rate_ticks(make_table({"rate", "ms_of_day", "date"}, rate_rows));
    ASSERT_EQ(rates.size(), n);
    // Each rate must follow the same price rule as the greeks.
    for (size_t r = 0; r < n; ++r) EXPECT_EQ(rates[r].rate, cases[r].want) << r;
    // Across all rows nothing is logged, not even for text, timestamp or null cells.
    EXPECT_TRUE(log.events().empty());
}

TEST(Records, NoTraceEventsBelowTraceLevel) {
    // Captures at debug level: the row below still triggers WARNs for missing columns, but its
    // wrong-kind cells must not produce TRACE events.
    LogCapture log(spdlog::level::debug);
    (void)parse_trade_ticks(make_table({"ms_of_day", "price"}, {{Price{1, 1}, int64_t{5}}}));
    EXPECT_FALSE(log.texts(warn).empty());
    EXPECT_TRUE(log.texts(trace).empty());
}

TEST(Records, IntegersAreTruncatedTo32Bits) {
    LogCapture log;
    const auto trades =
        parse_trade_ticks(make_table({"ms_of_day", "price", "size", "exchange", "sequence"},
                                     {{int64_t{1}, Price{1, 8}, (int64_t{1} << 32) + 5,
                                       int64_t{1} << 31, (int64_t{1} << 62) + 9}}));
    ASSERT_EQ(trades.size(), 1u);
    // Only the low 32 bits are kept: 2^32 + 5 gives 5, 2^31 gives INT32_MIN, and 2^62 + 9 gives 9.
    EXPECT_EQ(trades[0].size, 5);
    EXPECT_EQ(trades[0].exchange, INT32_MIN);
    EXPECT_EQ(trades[0].sequence, 9);
    // The same for the wide values and price types stored out of line.
    const auto eod = parse_eod_ticks(
        make_table({"volume", "open"}, {{(int64_t{1} << 62) + 9, Price{3, 1 << 30}}}));
    EXPECT_EQ(eod.at(0).volume, 9);
    EXPECT_EQ(eod.at(0).open, 3);
    // A price type of 1 << 30 survives in an end-of-day record, and the Price value 3 is read raw.
    EXPECT_EQ(eod.at(0).price_type, 1 << 30);
    const auto mv = parse_market_value_ticks(
        make_table({"ms_of_day", "market_cap"}, {{int64_t{1}, INT64_MIN}}));
    EXPECT_EQ(mv.at(0).market_cap, INT64_MIN);
    const auto rate =
        parse_interest_rate_ticks(make_table({"ms_of_day", "rate"}, {{int64_t{1}, INT64_MAX}}));
    // INT64_MAX rounds to 2^63 as a double; the literal here rounds to the same value.
    EXPECT_EQ(rate.at(0).rate, 9223372036854775807.0);
    EXPECT_TRUE(log.texts(trace).empty());
}

TEST(Records, EndOfDayNeedsNoColumns) {
    LogCapture log;
    const auto eod =
        parse_eod_ticks(make_table({"close"}, {{int64_t{15000}}, {Price{15050, 8}}, {}}));
    ASSERT_EQ(eod.size(), 3u);
    EXPECT_EQ(eod[0].close, 15000);
    EXPECT_EQ(eod[1].close, 15050);
    // The end-of-day type comes from the open column, so without it price_type stays 0 even though
    // close holds a Price.
    EXPECT_EQ(eod[1].price_type, 0);  // no "open" column
    // The empty third row still yields a zeroed record.
    EXPECT_EQ(eod[2].close, 0);
    EXPECT_TRUE(log.events().empty());
}

TEST(Records, DuplicatedHeaderUsesTheFirst) {
    LogCapture log;
    const auto ticks = parse_price_ticks(
        make_table({"ms_of_day", "price", "price"}, {{int64_t{1}, Price{10, 8}, Price{20, 9}}}));
    ASSERT_EQ(ticks.size(), 1u);
    // With two price columns the first one wins, for value and type alike.
    EXPECT_EQ(ticks[0].price, 10);
    EXPECT_EQ(ticks[0].price_type, 8);
    // find_header returns the index of the first exact, case-sensitive match, or nullopt if there
    // is none.
    EXPECT_EQ(find_header({"a", "b", "a"}, "a"), 0u);
    EXPECT_EQ(find_header({"A"}, "a"), std::nullopt);  // case matters
}

TEST(Records, TextColumn) {
    LogCapture log;
    const DataTable t = make_table({"other", "symbol"}, {{int64_t{0}, std::string("AAPL")},
                                                         {int64_t{0}, int64_t{20000000}},
                                                         {int64_t{0}, int64_t{-7}},
                                                         {int64_t{0}, Price{15050, 8}},
                                                         {int64_t{0}, Price{150, 10}},
                                                         {int64_t{0}, Price{12345, 8}},
                                                         {int64_t{0}, Price{1, 1}},
                                                         {int64_t{0}, Price{1525, 9}},
                                                         {int64_t{0}, Price{99, 0}},
                                                         {int64_t{0}, Price{-2147483647 - 1, 19}},
                                                         {int64_t{0}, ZonedDateTime{1, 0}},
                                                         {int64_t{0}, Null{}},
                                                         {int64_t{0}, std::monostate{}},
                                                         {int64_t{0}}});
    // Numbers print as decimal integers; Prices print by the price rule with no trailing zeros and
    // no exponent: 15050 at type 8 is 150.5, 1 at type 1 is 0.000000001, and INT32_MIN at type 19
    // is written out in full; timestamps, nulls, absent cells and short rows give nullopt.
    const std::vector<std::optional<std::string>> want = {
        "AAPL",       "20000000",    "-7",         "150.5",     "150",
        "123.45",     "0.000000001", "152.5",      "0",         "-2147483648000000000",
        std::nullopt, std::nullopt,  std::nullopt, std::nullopt};
    EXPECT_EQ(extract_text_column(t, "symbol"), want);
    // A missing column yields an empty vector, not one nullopt per row, and logs nothing.
    EXPECT_TRUE(extract_text_column(t, "date").empty());
    EXPECT_TRUE(log.events().empty());
}
