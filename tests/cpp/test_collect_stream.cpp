// The historical client's reply collection and query runner against an in-process server: how
// chunks, headers, statuses and bad messages make one table or one error, and how the request
// permits order concurrent queries.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <zstd.h>

#include "fake_historical_server.hpp"
#include "log_capture.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/direct/queries.hpp"
#include "table_fixtures.hpp"
#include "watchdog.hpp"

using namespace std::chrono_literals;
using quorvane::DirectConfig;
using quorvane::Result;
using quorvane::decode::CompressionDescription;
using quorvane::decode::Price;
using quorvane::direct::ArgValue;
using quorvane::direct::DirectClient;
using quorvane::testing::Cell;
using quorvane::testing::FakeHistoricalServer;
using quorvane::testing::LogCapture;
using quorvane::testing::ReplyScript;
using quorvane::testing::response_bytes;
using quorvane::testing::table_bytes;
using quorvane::testing::Watchdog;
using Rows = std::vector<std::vector<Cell>>;

namespace {

constexpr auto kLimit = 20s;
constexpr const char* kSessionId = "0123abcd-4567-89ef-0123-456789abcdef";

DirectClient client_of(const FakeHistoricalServer& server, uint32_t permits = 2,
                       size_t max_message_size = 4 << 20) {
    quorvane::ostrel::AuthResponse reply;
    reply.session_id = kSessionId;
    auto session = quorvane::ostrel::SessionToken::from_response(reply);
    DirectConfig config;
    config.kplx_max_message_size = max_message_size;
    auto channel = grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(),
                                             quorvane::direct::channel_arguments());
    return DirectClient(std::move(session).value(), std::move(channel), std::move(config), permits);
}

// A chunk whose payload is a plain table.
std::string chunk(const std::vector<std::string>& headers, const Rows& rows, int32_t original_size = 0) {
    return response_bytes(table_bytes(headers, rows), std::nullopt, original_size);
}

std::string zstd_chunk(const std::vector<std::string>& headers, const Rows& rows, int32_t original_size) {
    const std::string table = table_bytes(headers, rows);
    std::string frame(ZSTD_compressBound(table.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), table.data(), table.size(), 1));
    return response_bytes(frame, CompressionDescription{quorvane::decode::kCompressionZstd, 1},
                          original_size);
}

// The table's dump, or the error's display text.
std::string outcome(const Result<quorvane::decode::DataTable>& r) {
    return r ? quorvane::testing::dump(r.value()) : r.error().to_string();
}

BetaEndpoints::StockHistoryEodRequest eod_request(const DirectClient& client) {
    BetaEndpoints::StockHistoryEodRequest request;
    *request.mutable_query_info() = client.query_info();
    request.mutable_params()->set_symbol("AAPL");
    return request;
}

// Polls `done` until it holds; false after 10 s.
template <class Pred>
bool eventually(Pred done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !done();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(CollectStream, ChunksHeadersAndFailures) {
    Watchdog watchdog(kLimit);
    const std::string long_text(100, 'x');
    const std::string oversized = chunk({}, {{long_text}});
    constexpr size_t kSmallLimit = 64;
    struct Case {
        const char* name;
        ReplyScript script;
        std::string want;
        size_t limit = 4 << 20;
    };
    const Case cases[] = {
        {"empty stream", {}, "headers=[] rows=[]"},
        {"headers only in the second chunk",
         {.messages = {chunk({}, {{int64_t{1}}, {int64_t{2}}}), chunk({"a", "b"}, {{int64_t{3}, "t"}})}},
         "headers=[a,b] rows=[[Number(1)],[Number(2)],[Number(3),Text(\"t\")]]"},
        {"first non-empty header list kept",
         {.messages = {chunk({"a"}, {{int64_t{1}}}), chunk({"b", "c"}, {{int64_t{2}}}),
                       chunk({}, {{int64_t{3}}})}},
         "headers=[a] rows=[[Number(1)],[Number(2)],[Number(3)]]"},
        {"compressed and plain chunks; size hints change nothing",
         {.messages = {zstd_chunk({"p"}, {{Price{15050, 8}}}, 1 << 30), chunk({}, {{"u"}}, -5),
                       zstd_chunk({}, {{"v"}}, 0)}},
         "headers=[p] rows=[[Price(value: 15050, type: 8)],[Text(\"u\")],[Text(\"v\")]]"},
        {"status after two chunks",
         {.messages = {chunk({"a"}, {{int64_t{1}}}), chunk({}, {{int64_t{2}}})},
          .status = {grpc::StatusCode::NOT_FOUND, "no data"}},
         "gRPC status: code: 'Some requested entity was not found', message: \"no data\""},
        {"message over the size limit",
         {.messages = {chunk({"a"}, {{int64_t{1}}}), oversized, chunk({}, {{int64_t{2}}})}},
         "gRPC status: code: 'Operation was attempted past the valid range', message: \"Error, "
         "decoded message length too large: found " + std::to_string(oversized.size()) +
             " bytes, the limit is: 64 bytes\"",
         kSmallLimit},
        {"unknown compression code mid-stream",
         {.messages = {chunk({"a"}, {{int64_t{1}}}), response_bytes("x", CompressionDescription{7, 0}),
                       chunk({}, {{int64_t{2}}})}},
         "Decompression failed: unknown compression algorithm: 7"},
        {"not a ResponseData",
         {.messages = {chunk({"a"}, {{int64_t{1}}}), "\x0a\x05" "ab"}},
         "gRPC status: code: 'Internal error', message: \"ResponseData.compressed_data: buffer underflow\""},
        {"payload not a DataTable",
         {.messages = {chunk({"a"}, {{int64_t{1}}}), response_bytes("\x12\x05" "ab")}},
         "Protobuf decode failed: DataTable.data_table: buffer underflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHistoricalServer server(c.script);
        const DirectClient client = client_of(server, 2, c.limit);
        EXPECT_EQ(outcome(client.collect_stream(client.stub(), eod_request(client))), c.want);
    }
}

TEST(RunQuery, PermitsOrderQueriesAndBadDatesSkipThem) {
    Watchdog watchdog(kLimit);
    LogCapture capture(spdlog::level::debug);
    FakeHistoricalServer server({.messages = {chunk({"close", "date"}, {{Price{18600, 8}, int64_t{20240102}}})},
                                 .hold_until_release = true});
    const DirectClient client = client_of(server, /*permits=*/1);
    const auto& query = *quorvane::direct::find_query("stock_history_eod");
    const std::vector<ArgValue> good = {"AAPL", "20240102", "20240103"};
    const std::vector<ArgValue> bad_date = {"AAPL", "2024-01-02", "20240103"};
    auto run = [&] { return quorvane::direct::run_query(client, query, good); };
    auto requests_logged = [&] {
        size_t n = 0;
        for (const auto& e : capture.events())
            n += e.logger == "quorvane::direct" && e.text == "gRPC request endpoint=stock_history_eod";
        return n;
    };

    // The first query holds the only permit while the server holds its reply open.
    auto first = std::async(std::launch::async, run);
    ASSERT_TRUE(server.wait_for_calls(1, 10s));
    EXPECT_EQ(client.request_semaphore().available(), 0u);

    // The second logs its request, then waits for the permit: it reaches no server meanwhile.
    auto second = std::async(std::launch::async, run);
    ASSERT_TRUE(eventually([&] { return requests_logged() == 2; }));
    EXPECT_FALSE(server.wait_for_calls(2, 300ms));

    // A bad date fails before the permit is asked for, so it does not wait.
    const auto refused = quorvane::direct::run_query(client, query, bad_date);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Configuration error: invalid date '2024-01-02': expected YYYYMMDD format (8 digits)");

    server.release();
    for (auto* f : {&first, &second}) {
        auto r = f->get();
        ASSERT_TRUE(r) << r.error().to_string();
        const auto& ticks = std::get<std::vector<vxbe::EodTick>>(*r);
        ASSERT_EQ(ticks.size(), 1u);
        EXPECT_EQ(ticks[0].close, 18600);
        EXPECT_EQ(ticks[0].date, 20240102);
    }
    EXPECT_EQ(server.calls().size(), 2u);
    EXPECT_EQ(requests_logged(), 2u);
    EXPECT_EQ(client.request_semaphore().available(), 1u);
}
