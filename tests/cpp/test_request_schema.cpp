// The declared schema of the requests: every method's request and query type, with the number,
// label and type of every field, including those the client never sets.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <google/protobuf/descriptor.h>

#include "quorvane/base/error.hpp"
#include "quorvane/direct/endpoints.hpp"
#include "quorvane/direct/service.hpp"
#include "request.pb.h"

namespace pb = google::protobuf;
using quorvane::direct::endpoints;

namespace {

// A message's fields in number order, numbers 1..n without gaps: "s" text, "s?" optional text,
// "s*" repeated text, "i?" optional int32, "d?" optional double, "b?" optional bool,
// "C" the contract message. A gap or another type shows as "!".
std::string signature(const pb::Descriptor& d) {
    // Looks fields up by number 1 to field_count, not by index, so a gap shows. Fields numbered 1,
    // 2 and 4 give a count of 3: the lookup of 3 fails and yields !, and field 4 is never
    // examined.
    std::string out;
    for (int i = 0; i < d.field_count(); ++i) {
        const pb::FieldDescriptor* f = d.FindFieldByNumber(i + 1);
        // Starts as the one-character code ! with room for a suffix; code[1] stays the terminator
        // until a * or ? is written.
        char code[3] = "!";
        if (f == nullptr) {
        } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
            // Only a single ContractSpec counts as C; any other message type, a repeated contract
            // or a map field keeps !.
            if (f->message_type()->full_name() == "BetaEndpoints.ContractSpec" && !f->is_repeated())
                code[0] = 'C';
        } else {
            // Any scalar type other than string, int32, double and bool, such as bytes or int64,
            // is coded !.
            code[0] = f->type() == pb::FieldDescriptor::TYPE_STRING   ? 's'
                      : f->type() == pb::FieldDescriptor::TYPE_INT32  ? 'i'
                      : f->type() == pb::FieldDescriptor::TYPE_DOUBLE ? 'd'
                      : f->type() == pb::FieldDescriptor::TYPE_BOOL   ? 'b'
                                                                      : '!';
            // Repeated takes precedence over optional. A plain proto3 field, written only when
            // non-empty, gets no suffix.
            if (f->is_repeated()) code[1] = '*';
            else if (f->has_optional_keyword()) code[1] = '?';
        }
        if (!out.empty()) out += ' ';
        out += code;
    }
    return out;
}

// Adds the package prefix so callers pass bare names; the result is null when the generated pool
// has no such message.
const pb::Descriptor* find_message(const std::string& name) {
    return pb::DescriptorPool::generated_pool()->FindMessageTypeByName("BetaEndpoints." + name);
}

}  // namespace

TEST(RequestSchema, EveryQueryHasItsLayout) {
    // Expected signature of each shared layout; several query types below point at the same entry.
    const std::map<std::string, std::string> layouts = {
        {"Empty", ""},
        {"SymbolList", "s*"},
        {"StockListDates", "s s*"},
        {"OptionListStrikes", "s* s"},
        {"OptionListContracts", "s s* s i?"},
        {"OptionListDates", "s C s"},
        {"StockSnapshot", "s* s? s?"},
        {"IndexSnapshot", "s* s?"},
        {"HistoryEod", "s s s"},
        {"StockHistoryOhlc", "s s? s s? s? s? s? s?"},
        {"StockHistoryTrade", "s s? s? s? s? s? s?"},
        {"StockHistoryTradeQuote", "s s? s? s? b? s? s? s?"},
        {"StockAtTime", "s s s s s?"},
        {"IndexHistoryOhlc", "s s s s s? s?"},
        {"IndexHistoryPrice", "s? s s? s? s s? s?"},
        {"IndexAtTimePrice", "s s s s"},
        {"OptionSnapshot", "C s i? i? s?"},
        {"OptionSnapshotTrade", "C s i? s?"},
        {"OptionSnapshotGreeks", "C s d? s? d? d? s? i? i? s? b?"},
        {"OptionHistoryEod", "C s s s i? i?"},
        {"OptionHistoryOhlc", "C s? s s s? s? i? s? s?"},
        {"OptionHistoryTrade", "C s? s s? s? i? i? s? s?"},
        {"OptionHistoryQuote", "C s? s s? s? s i? i? s? s?"},
        {"OptionHistoryTradeQuote", "C s? s s? s? b? i? i? s? s?"},
        {"OptionHistoryOpenInterest", "C s? s i? i? s? s?"},
        {"OptionHistoryGreeksEod", "C s s s d? s? d? s? b? i? i?"},
        {"OptionHistoryGreeks", "C s? s s? s? s d? s? d? s? i? s? s?"},
        {"OptionHistoryTradeGreeks", "C s? s s? s? d? s? d? s? i? i? s? s?"},
        {"OptionAtTime", "C s s s s i? i?"},
        {"CalendarOnDate", "s"},
        {"CalendarYear", "s"},
    };
    // Maps each method's base name to its layout; that name plus RequestQuery must be a generated
    // message.
    const std::map<std::string, std::string> layout_of = {
        {"StockListSymbols", "Empty"},
        {"StockListDates", "StockListDates"},
        {"StockSnapshotOhlc", "StockSnapshot"},
        {"StockSnapshotTrade", "StockSnapshot"},
        {"StockSnapshotQuote", "StockSnapshot"},
        {"StockSnapshotMarketValue", "StockSnapshot"},
        {"StockHistoryEod", "HistoryEod"},
        {"StockHistoryOhlc", "StockHistoryOhlc"},
        {"StockHistoryTrade", "StockHistoryTrade"},
        {"StockHistoryQuote", "StockHistoryOhlc"},
        {"StockHistoryTradeQuote", "StockHistoryTradeQuote"},
        {"StockAtTimeTrade", "StockAtTime"},
        {"StockAtTimeQuote", "StockAtTime"},
        {"OptionListSymbols", "Empty"},
        {"OptionListDates", "OptionListDates"},
        {"OptionListExpirations", "SymbolList"},
        {"OptionListStrikes", "OptionListStrikes"},
        {"OptionListContracts", "OptionListContracts"},
        {"OptionSnapshotOhlc", "OptionSnapshot"},
        {"OptionSnapshotTrade", "OptionSnapshotTrade"},
        {"OptionSnapshotQuote", "OptionSnapshot"},
        {"OptionSnapshotOpenInterest", "OptionSnapshot"},
        {"OptionSnapshotMarketValue", "OptionSnapshot"},
        {"OptionSnapshotGreeksImpliedVolatility", "OptionSnapshotGreeks"},
        {"OptionSnapshotGreeksAll", "OptionSnapshotGreeks"},
        {"OptionSnapshotGreeksFirstOrder", "OptionSnapshotGreeks"},
        {"OptionSnapshotGreeksSecondOrder", "OptionSnapshotGreeks"},
        {"OptionSnapshotGreeksThirdOrder", "OptionSnapshotGreeks"},
        {"OptionHistoryEod", "OptionHistoryEod"},
        {"OptionHistoryOhlc", "OptionHistoryOhlc"},
        {"OptionHistoryTrade", "OptionHistoryTrade"},
        {"OptionHistoryQuote", "OptionHistoryQuote"},
        {"OptionHistoryTradeQuote", "OptionHistoryTradeQuote"},
        {"OptionHistoryOpenInterest", "OptionHistoryOpenInterest"},
        {"OptionHistoryGreeksEod", "OptionHistoryGreeksEod"},
        {"OptionHistoryGreeksAll", "OptionHistoryGreeks"},
        {"OptionHistoryTradeGreeksAll", "OptionHistoryTradeGreeks"},
        {"OptionHistoryGreeksFirstOrder", "OptionHistoryGreeks"},
        {"OptionHistoryTradeGreeksFirstOrder", "OptionHistoryTradeGreeks"},
        {"OptionHistoryGreeksSecondOrder", "OptionHistoryGreeks"},
        {"OptionHistoryTradeGreeksSecondOrder", "OptionHistoryTradeGreeks"},
        {"OptionHistoryGreeksThirdOrder", "OptionHistoryGreeks"},
        {"OptionHistoryTradeGreeksThirdOrder", "OptionHistoryTradeGreeks"},
        {"OptionHistoryGreeksImpliedVolatility", "OptionHistoryGreeks"},
        {"OptionHistoryTradeGreeksImpliedVolatility", "OptionHistoryTradeGreeks"},
        {"OptionAtTimeTrade", "OptionAtTime"},
        {"OptionAtTimeQuote", "OptionAtTime"},
        {"IndexListSymbols", "Empty"},
        {"IndexListDates", "SymbolList"},
        {"IndexSnapshotOhlc", "IndexSnapshot"},
        {"IndexSnapshotPrice", "IndexSnapshot"},
        {"IndexSnapshotMarketValue", "IndexSnapshot"},
        {"IndexHistoryEod", "HistoryEod"},
        {"IndexHistoryOhlc", "IndexHistoryOhlc"},
        {"IndexHistoryPrice", "IndexHistoryPrice"},
        {"IndexAtTimePrice", "IndexAtTimePrice"},
        {"CalendarOpenToday", "Empty"},
        {"CalendarOnDate", "CalendarOnDate"},
        {"CalendarYear", "CalendarYear"},
        {"InterestRateHistoryEod", "HistoryEod"},
    };
    // Pins the count, so adding a method without a row here fails; it matches the 60 endpoints
    // checked in the next test.
    ASSERT_EQ(layout_of.size(), 60u);
    for (const auto& [name, layout] : layout_of) {
        const pb::Descriptor* query = find_message(name + "RequestQuery");
        ASSERT_NE(query, nullptr) << name;
        // layouts.at throws on a layout name missing from the table, which gtest reports as a
        // failure of this test.
        EXPECT_EQ(signature(*query), layouts.at(layout)) << name;
    }
}

TEST(RequestSchema, EveryMethodTakesItsEnvelope) {
    // The endpoint table must hold the same 60 methods as layout_of.
    ASSERT_EQ(endpoints().size(), 60u);
    for (const auto& e : endpoints()) {
        const std::string name(e.name());
        // The request message is the endpoint name plus Request, and it must be an envelope of
        // exactly two fields.
        const pb::Descriptor* request = find_message(name + "Request");
        ASSERT_NE(request, nullptr) << e.path;
        ASSERT_EQ(request->field_count(), 2) << name;
        const pb::FieldDescriptor* info = request->FindFieldByNumber(1);
        const pb::FieldDescriptor* params = request->FindFieldByNumber(2);
        ASSERT_TRUE(info && params) << name;
        // Field 1 carries the identity block and field 2 the query, whose type must be this
        // method's own RequestQuery.
        EXPECT_EQ(info->name(), "query_info");
        EXPECT_EQ(info->message_type()->full_name(), "BetaEndpoints.QueryInfo");
        EXPECT_EQ(params->name(), "params");
        ASSERT_NE(params->message_type(), nullptr) << name;
        EXPECT_EQ(params->message_type()->name(), name + "RequestQuery");
        // Both lookups, by request type name and by method, must return this very entry, compared
        // by address.
        EXPECT_EQ(quorvane::direct::find_endpoint_for_request(name + "Request"), &e);
        EXPECT_EQ(quorvane::direct::find_endpoint(e.method()), &e);
    }
}

TEST(RequestSchema, IdentityBlockAndContract) {
    // Symbol and expiration are plain text, while strike and right are optional; so the byte tests
    // drop an empty symbol but write an empty strike.
    EXPECT_EQ(signature(*find_message("ContractSpec")), "s s s? s?");
    EXPECT_EQ(signature(*find_message("AuthToken")), "s");
    const pb::Descriptor* info = find_message("QueryInfo");
    ASSERT_EQ(info->field_count(), 5);
    EXPECT_EQ(info->FindFieldByNumber(1)->message_type()->full_name(), "BetaEndpoints.AuthToken");
    // Field 2 is a map, written as one entry per property pair.
    EXPECT_TRUE(info->FindFieldByNumber(2)->is_map());
    // Fields 3 to 5 are plain text, so an empty one leaves no bytes.
    for (int n = 3; n <= 5; ++n) {
        const pb::FieldDescriptor* f = info->FindFieldByNumber(n);
        EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_STRING);
        EXPECT_FALSE(f->has_optional_keyword() || f->is_repeated());
    }
}

TEST(Endpoints, PathsAndLookups) {
    using quorvane::direct::find_endpoint;
    using quorvane::direct::find_endpoint_for_request;
    // Lookup needs the full method name with the Get prefix; the path is the service name followed
    // by that method name.
    const auto* ohlc = find_endpoint("GetStockHistoryOhlc");
    ASSERT_NE(ohlc, nullptr);
    EXPECT_EQ(ohlc->path, "/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryOhlc");
    EXPECT_EQ(find_endpoint_for_request("StockHistoryOhlcRequest"), ohlc);
    // Neither the bare base name nor a prefix of a real method name matches.
    EXPECT_EQ(find_endpoint("StockHistoryOhlc"), nullptr);
    EXPECT_EQ(find_endpoint("GetStockHistory"), nullptr);
    // Only a request envelope's type name finds a method; the query type name and the bare suffix
    // do not.
    EXPECT_EQ(find_endpoint_for_request("StockHistoryOhlcRequestQuery"), nullptr);
    EXPECT_EQ(find_endpoint_for_request("Request"), nullptr);
    EXPECT_EQ(find_endpoint("GetZzz"), nullptr);  // past the last entry
    EXPECT_EQ(find_endpoint("GetAaa"), nullptr);  // before the first
}

TEST(Endpoints, RequestTypeWithoutMethodIsFatal) {
    // No network is touched: the request type is checked before the channel is used.
    quorvane::direct::BetaZorvikTerminalClient client(nullptr);
    // QueryInfo is a message with no endpoint of its own, so call must raise FatalError instead of
    // returning an error result.
    BetaEndpoints::QueryInfo not_a_request;
    EXPECT_THROW(
        (void)client.call(not_a_request, [](std::string_view) { return quorvane::Result<void>(); }),
        quorvane::FatalError);
}
