// A failed allocation at any point of the request schema's build: the build throws
// std::bad_alloc, and the next build is whole and makes the same request bytes. protobuf's own
// generated pool, which does not survive such a failure, is never loaded by a query.
//
// This binary replaces the global operator new (failing_new.hpp: here, to fail the n-th
// allocation of the calling thread), so it is kept apart from the other tests.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc/failing_new.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/direct/queries.hpp"
#include "quorvane/direct/query_info.hpp"
#include "quorvane/direct/request_schema.hpp"
#include "support/historical_fixtures.hpp"

namespace {

namespace pb = google::protobuf;
using quorvane::direct::RequestSchema;
using quorvane::testing::allocations_of;
using quorvane::testing::throws_when_allocation_fails;

// A schema built from scratch, and a request from it as build_request makes one: the identity
// block copied in as bytes, a text set by field name. Its bytes.
std::string request_bytes() {
    std::unique_ptr<RequestSchema> schema = RequestSchema::build();
    std::unique_ptr<pb::Message> request = schema->new_message("StockHistoryEodRequest");
    const pb::Descriptor* d = request->GetDescriptor();
    const pb::Reflection* r = request->GetReflection();
    if (!r->MutableMessage(request.get(), d->FindFieldByName("query_info"))
             ->ParseFromString(quorvane::direct::make_query_info("uuid-1").SerializeAsString()))
        return "unreadable identity block";
    pb::Message* params = r->MutableMessage(request.get(), d->FindFieldByName("params"));
    params->GetReflection()->SetString(params, params->GetDescriptor()->FindFieldByName("symbol"),
                                       "AAPL");
    return request->SerializeAsString();
}

}  // namespace

TEST(RequestSchemaAllocation, EveryFailedBuildLeavesTheNextWhole) {
    request_bytes();  // protobuf's own one-time allocations
    std::string expected;
    const long per_request = allocations_of([&] { expected = request_bytes(); });
    ASSERT_NE(expected.find("AAPL"), std::string::npos);
    ASSERT_NE(expected.find("uuid-1"), std::string::npos);
    ASSERT_GT(per_request, 1000);  // the build is most of it

    // A failure at about 150 places spread over the build and the request, the last one among
    // them (each failed build is set aside for good, so not at every place).
    std::vector<long> places;
    for (long at = 0; at < per_request; at += per_request / 150) places.push_back(at);
    places.push_back(per_request - 1);
    for (long at : places) {
        EXPECT_TRUE(throws_when_allocation_fails(at, request_bytes)) << "allocation " << at;
        ASSERT_EQ(request_bytes(), expected) << "after a failure at allocation " << at;
    }
}

TEST(RequestSchemaAllocation, AQueryLeavesTheGeneratedPoolUnbuilt) {
    using namespace quorvane;
    quorvane::testing::FakeHistoricalServer server({});
    direct::DirectClient client = quorvane::testing::client_of(server);
    const std::vector<direct::ArgValue> args = {std::string("AAPL"), std::string("20240102"),
                                                std::string("20240103")};
    (void)direct::run_query(client, *direct::find_query("stock_history_eod"), args);
    ASSERT_EQ(server.calls().size(), 1U);
    EXPECT_NE(server.calls()[0].request.find("AAPL"), std::string::npos);
    EXPECT_NE(server.calls()[0].request.find(client.session().id()), std::string::npos);
    for (const char* file : {"query_info.proto", "request_query.proto", "request.proto"})
        EXPECT_FALSE(pb::DescriptorPool::generated_pool()->InternalIsFileLoaded(file)) << file;
}
