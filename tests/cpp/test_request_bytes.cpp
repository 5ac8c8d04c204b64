// Byte layouts of the historical requests, written out by hand: every query layout with the values
// the client puts in, the identity block and the envelope.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quorvane/direct/query_info.hpp"
#include "request.pb.h"
#include "request_query.pb.h"

using namespace std::string_literals;
namespace be = BetaEndpoints;

// The expected bytes keep one protobuf field per literal on a line (the formatter would give each
// literal a line of its own).
// clang-format off

namespace {

// Fixed texts of the intraday queries.
constexpr const char* kStart = "09:30:00";
// Fixed start and end times used by every intraday case; each is 8 bytes, so it follows its key
// with a length byte of 0x08.
constexpr const char* kEnd = "16:00:00";
// Venue text of 3 bytes, so its length byte is 0x03 in every case that sets it; only the key byte
// changes with the venue's field number, 0x12, 0x2a or 0x32.
constexpr const char* kVenue = "nqb";

// Sets all four contract fields, giving the bytes of kContract: keys 0x0a, 0x12, 0x1a and 0x22 are
// (field << 3) | 2 for fields 1 to 4, each followed by its text length: 5 + 10 + 8 + 3 = 26 bytes.
void fill_contract(be::ContractSpec* c) {
    c->set_symbol("SPY");
    c->set_expiration("20240119");
    c->set_strike("470000");
    c->set_right("C");
}
// Its body: 26 bytes.
const std::string kContract =
    "\x0a\x03" "SPY" "\x12\x08" "20240119" "\x1a\x06" "470000" "\x22\x01" "C"s;

// A contract with an empty symbol and strike: no field 1, but field 3 with length 0. 15 bytes.
void fill_sparse_contract(be::ContractSpec* c) {
    // Symbol is a plain text field, so its empty value writes nothing. The strike at field 3
    // carries the optional keyword, so it is written as 0x1a 0x00 even when empty: 10 + 2 + 3 = 15
    // bytes.
    c->set_symbol("");
    c->set_expiration("20240119");
    c->set_strike("");
    c->set_right("P");
}
const std::string kSparseContract = "\x12\x08" "20240119" "\x1a\x00" "\x22\x01" "P"s;

// Builds a default query of the explicitly named type and lets the callback set fields on it by
// reference, so only what the callback sets can reach the returned wire bytes.
template <class Query, class Fill>
std::string encode(Fill fill) {
    Query q;
    fill(q);
    return q.SerializeAsString();
}

// Renders each byte as two lowercase hex digits and a space, so a failing EXPECT_EQ prints
// readable bytes instead of raw control characters; buf holds those three characters plus the
// terminator.
std::string hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

// One table row: a label shown on failure, the bytes the generated code produced, and the bytes
// written out by hand.
struct Case {
    const char* layout;
    std::string encoded;
    std::string want;
};

}  // namespace

TEST(RequestBytes, EveryQueryLayout) {
    // 200 is past the 127 that fit in a one-byte length, so this symbol needs a two-byte length
    // varint.
    const std::string long_symbol(200, 'A');
    const Case cases[] = {
        {"Empty", encode<be::StockListSymbolsRequestQuery>([](auto&) {}), ""},
        {"SymbolList (an empty element is still written)",
         encode<be::IndexListDatesRequestQuery>([](auto& q) { q.add_symbol(""); }), "\x0a\x00"s},
        {"StockListDates",
         encode<be::StockListDatesRequestQuery>([](auto& q) {
             // Non-empty plain text fields are always written; key 0x0a is field 1 and 0x12 is
             // field 2.
             q.set_request_type("trade");
             q.add_symbol("AAPL");
         }),
         "\x0a\x05" "trade" "\x12\x04" "AAPL"s},
        {"OptionListStrikes",
         encode<be::OptionListStrikesRequestQuery>([](auto& q) {
             q.add_symbol("SPY");
             q.set_expiration("20240119");
         }),
         "\x0a\x03" "SPY" "\x12\x08" "20240119"s},
        {"OptionListContracts",
         encode<be::OptionListContractsRequestQuery>([](auto& q) {
             q.set_request_type("quote");
             q.add_symbol("SPY");
             q.set_date("20240102");
         }),
         "\x0a\x05" "quote" "\x12\x03" "SPY" "\x1a\x08" "20240102"s},
        {"OptionListDates (contract in field 2)",
         encode<be::OptionListDatesRequestQuery>([](auto& q) {
             q.set_request_type("trade");
             // The nested contract goes out as field 2 with length 0x1a, the 26 bytes of
             // kContract, before the expiration in field 3.
             fill_contract(q.mutable_contract());
             q.set_expiration("20240119");
         }),
         "\x0a\x05" "trade" "\x12\x1a"s + kContract + "\x1a\x08" "20240119"s},
        {"StockSnapshot (symbols in order, empty one kept, fixed venue)",
         encode<be::StockSnapshotQuoteRequestQuery>([](auto& q) {
             q.add_symbol("AAPL");
             // An empty element of a repeated text field is still written as key and zero length,
             // and elements keep the order they were added in.
             q.add_symbol("");
             q.add_symbol("MSFT");
             q.set_venue(kVenue);
         }),
         "\x0a\x04" "AAPL" "\x0a\x00" "\x0a\x04" "MSFT" "\x12\x03" "nqb"s},
        {"IndexSnapshot",
         encode<be::IndexSnapshotPriceRequestQuery>([](auto& q) {
             q.add_symbol("SPX");
             q.add_symbol("VIX");
         }),
         "\x0a\x03" "SPX" "\x0a\x03" "VIX"s},
        {"IndexSnapshot with no symbols", encode<be::IndexSnapshotOhlcRequestQuery>([](auto&) {}),
         ""},
        {"HistoryEod",
         encode<be::StockHistoryEodRequestQuery>([](auto& q) {
             q.set_symbol("AAPL");
             q.set_start_date("20240101");
             q.set_end_date("20240301");
         }),
         "\x0a\x04" "AAPL" "\x12\x08" "20240101" "\x1a\x08" "20240301"s},
        {"HistoryEod (200-byte symbol: 2-byte length; empty plain text left out)",
         encode<be::InterestRateHistoryEodRequestQuery>([&](auto& q) {
             // Length 200 is written as a varint: the low seven bits 0x48 with the continuation
             // bit give 0xc8, and 200 >> 7 = 1 gives 0x01.
             q.set_symbol(long_symbol);
             // Start date is plain text in this layout, so the empty value leaves no bytes and the
             // output goes straight from field 1 to field 3.
             q.set_start_date("");
             q.set_end_date("20240301");
         }),
         "\x0a\xc8\x01"s + long_symbol + "\x1a\x08" "20240301"s},
        {"StockHistoryOhlc, one day",
         encode<be::StockHistoryOhlcRequestQuery>([](auto& q) {
             q.set_symbol("AAPL");
             q.set_date("20240102");
             q.set_interval("60000");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
             q.set_venue(kVenue);
         }),
         "\x0a\x04" "AAPL" "\x12\x08" "20240102" "\x1a\x05" "60000" "\x22\x08" "09:30:00"
         "\x2a\x08" "16:00:00" "\x32\x03" "nqb"s},
        {"StockHistoryOhlc, range (fields 7 and 8, no field 2)",
         encode<be::StockHistoryOhlcRequestQuery>([](auto& q) {
             // Fields go out in field-number order, not setter order. The unset date at field 2
             // leaves no bytes, and the range dates set last end the message as keys 0x3a and
             // 0x42.
             q.set_symbol("AAPL");
             q.set_interval("60000");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
             q.set_venue(kVenue);
             q.set_start_date("20240101");
             q.set_end_date("20240105");
         }),
         "\x0a\x04" "AAPL" "\x1a\x05" "60000" "\x22\x08" "09:30:00" "\x2a\x08" "16:00:00"
         "\x32\x03" "nqb" "\x3a\x08" "20240101" "\x42\x08" "20240105"s},
        {"StockHistoryOhlc, one day with an empty set date and empty interval",
         encode<be::StockHistoryQuoteRequestQuery>([](auto& q) {
             // This query shares the StockHistoryOhlc layout. The date at field 2 is optional, so
             // set empty it is written as 0x12 0x00, while the plain interval at field 3 is
             // dropped.
             q.set_symbol("AAPL");
             q.set_date("");
             q.set_interval("");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
             q.set_venue(kVenue);
         }),
         "\x0a\x04" "AAPL" "\x12\x00" "\x22\x08" "09:30:00" "\x2a\x08" "16:00:00"
         "\x32\x03" "nqb"s},
        {"StockHistoryTrade (venue field 5)",
         encode<be::StockHistoryTradeRequestQuery>([](auto& q) {
             q.set_symbol("AAPL");
             q.set_date("20240102");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
             // Venue sits at field 5 here, key 0x2a, where the next layout has it at field 6, key
             // 0x32.
             q.set_venue(kVenue);
         }),
         "\x0a\x04" "AAPL" "\x12\x08" "20240102" "\x1a\x08" "09:30:00" "\x22\x08" "16:00:00"
         "\x2a\x03" "nqb"s},
        {"StockHistoryTradeQuote (venue field 6)",
         encode<be::StockHistoryTradeQuoteRequestQuery>([](auto& q) {
             q.set_symbol("AAPL");
             q.set_date("20240102");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
             q.set_venue(kVenue);
         }),
         "\x0a\x04" "AAPL" "\x12\x08" "20240102" "\x1a\x08" "09:30:00" "\x22\x08" "16:00:00"
         "\x32\x03" "nqb"s},
        {"StockAtTime",
         encode<be::StockAtTimeTradeRequestQuery>([](auto& q) {
             q.set_symbol("AAPL");
             q.set_start_date("20240101");
             q.set_end_date("20240105");
             q.set_time_of_day("34200000");
             q.set_venue(kVenue);
         }),
         "\x0a\x04" "AAPL" "\x12\x08" "20240101" "\x1a\x08" "20240105" "\x22\x08" "34200000"
         "\x2a\x03" "nqb"s},
        {"IndexHistoryOhlc (interval field 4)",
         encode<be::IndexHistoryOhlcRequestQuery>([](auto& q) {
             q.set_symbol("SPX");
             q.set_start_date("20240101");
             q.set_end_date("20240105");
             q.set_interval("900000");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
         }),
         "\x0a\x03" "SPX" "\x12\x08" "20240101" "\x1a\x08" "20240105" "\x22\x06" "900000"
         "\x2a\x08" "09:30:00" "\x32\x08" "16:00:00"s},
        {"IndexHistoryPrice (day first, interval field 5)",
         encode<be::IndexHistoryPriceRequestQuery>([](auto& q) {
             // The date is field 1 of this layout, so it leads the bytes, ahead of the symbol at
             // field 2.
             q.set_date("20240102");
             q.set_symbol("SPX");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
             q.set_interval("60000");
         }),
         "\x0a\x08" "20240102" "\x12\x03" "SPX" "\x1a\x08" "09:30:00" "\x22\x08" "16:00:00"
         "\x2a\x05" "60000"s},
        {"IndexAtTimePrice",
         encode<be::IndexAtTimePriceRequestQuery>([](auto& q) {
             q.set_symbol("SPX");
             q.set_start_date("20240101");
             q.set_end_date("20240105");
             q.set_time_of_day("34200000");
         }),
         "\x0a\x03" "SPX" "\x12\x08" "20240101" "\x1a\x08" "20240105" "\x22\x08" "34200000"s},
        {"OptionSnapshot",
         encode<be::OptionSnapshotOpenInterestRequestQuery>([](auto& q) {
             // In contract-first queries field 1 holds the 26-byte contract: key 0x0a, then length
             // 0x1a.
             fill_contract(q.mutable_contract());
             q.set_expiration("20240119");
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240119"s},
        {"OptionSnapshotTrade (sparse contract)",
         encode<be::OptionSnapshotTradeRequestQuery>([](auto& q) {
             // The 15-byte sparse contract gives a length of 0x0f.
             fill_sparse_contract(q.mutable_contract());
             q.set_expiration("20240119");
         }),
         "\x0a\x0f"s + kSparseContract + "\x12\x08" "20240119"s},
        {"OptionSnapshotGreeks",
         encode<be::OptionSnapshotGreeksAllRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             q.set_expiration("20240119");
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240119"s},
        {"OptionSnapshotGreeks with an empty contract (still written)",
         encode<be::OptionSnapshotGreeksThirdOrderRequestQuery>(
             [](auto& q) { q.mutable_contract(); }),
         "\x0a\x00"s},
        {"OptionHistoryEod (expiration field 4)",
         encode<be::OptionHistoryEodRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             q.set_start_date("20240101");
             q.set_end_date("20240105");
             // Expiration sits at field 4 here, after both dates, key 0x22.
             q.set_expiration("20240119");
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240101" "\x1a\x08" "20240105"
         "\x22\x08" "20240119"s},
        {"OptionHistoryOhlc (interval field 4)",
         encode<be::OptionHistoryOhlcRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             q.set_date("20240102");
             q.set_expiration("20240119");
             // Interval is field 4 in this layout, between the expiration and the times.
             q.set_interval("60000");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240102" "\x1a\x08" "20240119" "\x22\x05" "60000"
         "\x2a\x08" "09:30:00" "\x32\x08" "16:00:00"s},
        {"OptionHistoryTrade",
         encode<be::OptionHistoryTradeRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             q.set_date("20240102");
             q.set_expiration("20240119");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240102" "\x1a\x08" "20240119"
         "\x22\x08" "09:30:00" "\x2a\x08" "16:00:00"s},
        {"OptionHistoryQuote (interval field 6)",
         encode<be::OptionHistoryQuoteRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             q.set_date("20240102");
             q.set_expiration("20240119");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
             // Interval is field 6 here, so it ends the bytes after both times.
             q.set_interval("60000");
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240102" "\x1a\x08" "20240119"
         "\x22\x08" "09:30:00" "\x2a\x08" "16:00:00" "\x32\x05" "60000"s},
        {"OptionHistoryTradeQuote",
         encode<be::OptionHistoryTradeQuoteRequestQuery>([](auto& q) {
             fill_sparse_contract(q.mutable_contract());
             q.set_date("20240102");
             q.set_expiration("20240119");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
         }),
         "\x0a\x0f"s + kSparseContract + "\x12\x08" "20240102" "\x1a\x08" "20240119"
         "\x22\x08" "09:30:00" "\x2a\x08" "16:00:00"s},
        {"OptionHistoryOpenInterest",
         encode<be::OptionHistoryOpenInterestRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             q.set_date("20240102");
             q.set_expiration("20240119");
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240102" "\x1a\x08" "20240119"s},
        {"OptionHistoryGreeksEod (expiration field 2, dates 3 and 4)",
         encode<be::OptionHistoryGreeksEodRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             // Expiration comes right after the contract at field 2 here, and the dates follow as
             // fields 3 and 4.
             q.set_expiration("20240119");
             q.set_start_date("20240101");
             q.set_end_date("20240105");
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240119" "\x1a\x08" "20240101"
         "\x22\x08" "20240105"s},
        {"OptionHistoryGreeks (interval field 6)",
         encode<be::OptionHistoryGreeksImpliedVolatilityRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             q.set_date("20240102");
             q.set_expiration("20240119");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
             q.set_interval("900000");
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240102" "\x1a\x08" "20240119"
         "\x22\x08" "09:30:00" "\x2a\x08" "16:00:00" "\x32\x06" "900000"s},
        {"OptionHistoryTradeGreeks",
         encode<be::OptionHistoryTradeGreeksSecondOrderRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             // Date is optional in this layout, so the empty value is still written as 0x12 0x00.
             q.set_date("");
             q.set_expiration("20240119");
             q.set_start_time(kStart);
             q.set_end_time(kEnd);
         }),
         "\x0a\x1a"s + kContract + "\x12\x00" "\x1a\x08" "20240119" "\x22\x08" "09:30:00"
         "\x2a\x08" "16:00:00"s},
        {"OptionAtTime (expiration field 5)",
         encode<be::OptionAtTimeQuoteRequestQuery>([](auto& q) {
             fill_contract(q.mutable_contract());
             q.set_start_date("20240101");
             q.set_end_date("20240105");
             q.set_time_of_day("34200000");
             // Expiration is set last and also lands last, at field 5 after the time of day,
             // because serialization follows field numbers.
             q.set_expiration("20240119");
         }),
         "\x0a\x1a"s + kContract + "\x12\x08" "20240101" "\x1a\x08" "20240105"
         "\x22\x08" "34200000" "\x2a\x08" "20240119"s},
        {"CalendarOnDate",
         encode<be::CalendarOnDateRequestQuery>([](auto& q) { q.set_date("20240102"); }),
         "\x0a\x08" "20240102"s},
        {"CalendarYear",
         encode<be::CalendarYearRequestQuery>([](auto& q) { q.set_year("2024"); }),
         "\x0a\x04" "2024"s},
    };
    // Each row uses EXPECT_EQ, so one run reports every mismatching layout, each labelled by its
    // name.
    for (const Case& c : cases) EXPECT_EQ(hex(c.encoded), hex(c.want)) << c.layout;
}

namespace {

// 36 characters, so the token text has length 0x24 inside a 38-byte (0x26) token message: 2 bytes
// of key and length plus 36.
constexpr const char* kSession = "0f3c2a9e-6a61-4bb4-9a86-3c2d7a1e5b10";
// QueryInfo of kSession: auth token (2 + 38), the one property pair (20), client name (10),
// version (7): 77 bytes.
const std::string kQueryInfo =
    "\x0a\x26" "\x0a\x24" "0f3c2a9e-6a61-4bb4-9a86-3c2d7a1e5b10"
    "\x12\x12" "\x0a\x06" "client" "\x12\x08" "terminal"
    "\x1a\x08" "quorvane"
    "\x2a\x05" "4.2.0"s;

}  // namespace

TEST(RequestBytes, IdentityBlock) {
    // Must match the 77 hand-written bytes: token 40, one map entry 20 (key 0x12, length 18 = 2 +
    // 6 + 2 + 8), field 3 10 and field 5 7. Field 4 does not appear.
    EXPECT_EQ(hex(quorvane::direct::make_query_info(kSession).SerializeAsString()),
              hex(kQueryInfo));
    // An empty session id still writes the token, as key and zero length.
    EXPECT_EQ(hex(quorvane::direct::make_query_info("").SerializeAsString()),
              hex("\x0a\x00" "\x12\x12" "\x0a\x06" "client" "\x12\x08" "terminal"
                  "\x1a\x08" "quorvane" "\x2a\x05" "4.2.0"s));
}

TEST(RequestBytes, Envelope) {
    // A query without fields still goes out as field 2 of length 0.
    be::CalendarOpenTodayRequest empty;
    *empty.mutable_query_info() = quorvane::direct::make_query_info(kSession);
    // Calling mutable_params makes the empty query present, which produces the trailing 0x12 0x00.
    empty.mutable_params();
    // Field 1 length 0x4d is the 77 bytes of kQueryInfo.
    EXPECT_EQ(hex(empty.SerializeAsString()), hex("\x0a\x4d"s + kQueryInfo + "\x12\x00"s));

    be::StockHistoryEodRequest eod;
    *eod.mutable_query_info() = quorvane::direct::make_query_info(kSession);
    // The query body is 2 + 4 + 2 + 8 + 2 + 8 = 26 bytes, hence the params length 0x1a.
    eod.mutable_params()->set_symbol("AAPL");
    eod.mutable_params()->set_start_date("20240101");
    eod.mutable_params()->set_end_date("20240301");
    EXPECT_EQ(hex(eod.SerializeAsString()),
              hex("\x0a\x4d"s + kQueryInfo + "\x12\x1a" "\x0a\x04" "AAPL" "\x12\x08" "20240101"
                  "\x1a\x08" "20240301"s));
}
// clang-format on
