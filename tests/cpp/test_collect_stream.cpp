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

#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/records.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/direct/decode_pool.hpp"
#include "quorvane/direct/queries.hpp"
#include "quorvane/direct/record_chunks.hpp"
#include "support/bulky_replies.hpp"
#include "support/fake_historical_server.hpp"
#include "support/historical_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/table_fixtures.hpp"
#include "support/threads.hpp"
#include "support/watchdog.hpp"
#include "support/zstd.hpp"

using namespace std::chrono_literals;
using quorvane::DirectConfig;
using quorvane::Result;
using quorvane::decode::CompressionDescription;
using quorvane::decode::Price;
using quorvane::direct::ArgValue;
using quorvane::direct::DirectClient;
using quorvane::testing::Cell;
using quorvane::testing::chunk;
using quorvane::testing::client_of;
using quorvane::testing::eventually;
using quorvane::testing::FakeHistoricalServer;
using quorvane::testing::kTradeHeaders;
using quorvane::testing::LogCapture;
using quorvane::testing::ReplyScript;
using quorvane::testing::response_bytes;
using quorvane::testing::table_bytes;
using quorvane::testing::trade_rows;
using quorvane::testing::Watchdog;
using quorvane::testing::zstd_chunk;
using Rows = quorvane::testing::Rows;

namespace {

// Time limit given to each test's Watchdog; the heavier tests below pass multiples of it.
constexpr auto kLimit = 20s;

// The table's dump, or the error's display text.
std::string outcome(const Result<quorvane::decode::DataTable>& r) {
    // Folding success and failure into one string lets each case check both with a single
    // EXPECT_EQ.
    return r ? quorvane::testing::dump(r.value()) : r.error().to_string();
}

// The request carries the client's query info and a symbol. What comes back is fixed by the
// server's script, not by these fields.
BetaEndpoints::StockHistoryEodRequest eod_request(const DirectClient& client) {
    BetaEndpoints::StockHistoryEodRequest request;
    *request.mutable_query_info() = client.query_info();
    request.mutable_params()->set_symbol("AAPL");
    return request;
}

}  // namespace

TEST(CollectStream, ChunksHeadersAndFailures) {
    Watchdog watchdog(kLimit);
    const std::string long_text(100, 'x');
    // One 100-character text cell makes this chunk larger than kSmallLimit, so it trips the size
    // limit in the one case that lowers it.
    const std::string oversized = chunk({}, {{long_text}});
    constexpr size_t kSmallLimit = 64;
    struct Case {
        const char* name;
        ReplyScript script;
        std::string want;
        // The limit defaults to 4 MiB (4 << 20); only the size-limit case changes it.
        size_t limit = 4 << 20;
    };
    // Each case gives the server's messages, its final status and the outcome text. Headers come
    // from the first non-empty list, and rows add up across chunks in order. A status, an
    // oversized message or an undecodable message replaces all rows with a single error.
    const Case cases[] = {
        {"empty stream", {}, "headers=[] rows=[]"},
        {"headers only in the second chunk",
         {.messages = {chunk({}, {{int64_t{1}}, {int64_t{2}}}),
                       chunk({"a", "b"}, {{int64_t{3}, "t"}})}},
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
         "decoded message length too large: found " +
             std::to_string(oversized.size()) + " bytes, the limit is: 64 bytes\"",
         kSmallLimit},
        {"unknown compression code mid-stream",
         {.messages = {chunk({"a"}, {{int64_t{1}}}),
                       response_bytes("x", CompressionDescription{7, 0}),
                       chunk({}, {{int64_t{2}}})}},
         "Decompression failed: unknown compression algorithm: 7"},
        {"not a ResponseData",
         {.messages = {chunk({"a"}, {{int64_t{1}}}), "\x0a\x05"
                                                     "ab"}},
         "gRPC status: code: 'Internal error', message: \"ResponseData.compressed_data: buffer "
         "underflow\""},
        {"payload not a DataTable",
         {.messages = {chunk({"a"}, {{int64_t{1}}}), response_bytes("\x12\x05"
                                                                    "ab")}},
         "Protobuf decode failed: DataTable.data_table: buffer underflow"},
    };
    // A new server and client for each case keep one script's state out of the next; SCOPED_TRACE
    // names the failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHistoricalServer server(c.script);
        const DirectClient client = client_of(server, 2, c.limit);
        EXPECT_EQ(outcome(client.collect_stream(client.stub(), eod_request(client))), c.want);
    }
}

TEST(RunQuery, PermitsOrderQueriesAndBadDatesSkipThem) {
    Watchdog watchdog(kLimit);
    // The capture starts at debug so that the request lines counted by requests_logged are
    // recorded.
    LogCapture capture(spdlog::level::debug);
    // hold_until_release keeps each reply open until server.release(), so the first query holds
    // its permit while the later checks run.
    FakeHistoricalServer server(
        {.messages = {chunk({"close", "date"}, {{Price{18600, 8}, int64_t{20240102}}})},
         .hold_until_release = true});
    // With one permit, the second query has to wait for the first one to finish.
    const DirectClient client = client_of(server, /*permits=*/1);
    const auto& query = *quorvane::direct::find_query("stock_history_eod");
    const std::vector<ArgValue> good = {"AAPL", "20240102", "20240103"};
    const std::vector<ArgValue> bad_date = {"AAPL", "2024-01-02", "20240103"};
    auto run = [&] { return quorvane::direct::run_query(client, query, good); };
    // Counts request log lines. Comparing this count with server.calls() shows that a query logs
    // its request before it holds a permit.
    auto requests_logged = [&] {
        size_t n = 0;
        for (const auto& e : capture.events())
            n += e.logger == "quorvane::direct" &&
                 e.text == "gRPC request endpoint=stock_history_eod";
        return n;
    };

    // The first query holds the only permit while the server holds its reply open.
    auto first = std::async(std::launch::async, run);
    ASSERT_TRUE(server.wait_for_calls(1, 10s));
    EXPECT_EQ(client.request_semaphore().available(), 0u);

    // The second logs its request, then waits for the permit: it reaches no server meanwhile.
    auto second = std::async(std::launch::async, run);
    // This waits until the second query is blocked on the semaphore, so the call count read next
    // is taken while that query is parked.
    ASSERT_TRUE(eventually([&] { return client.request_semaphore().waiting() == 1; }))
        << "the second query never waited for the permit";
    // Two request lines but only one server call: the second query logged before it got the
    // permit.
    EXPECT_EQ(requests_logged(), 2u);
    EXPECT_EQ(server.calls().size(), 1u);

    // A bad date fails before the permit is asked for, so it does not wait.
    const auto refused = quorvane::direct::run_query(client, query, bad_date);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().to_string(),
        "Configuration error: invalid date '2024-01-02': expected YYYYMMDD format (8 digits)");

    // Release lets the first reply end; its permit then goes to the second query, which gets the
    // same scripted reply.
    server.release();
    // Both futures are read so that neither query outlives the test. Each decodes to one
    // end-of-day tick with the scripted close and date.
    for (auto* f : {&first, &second}) {
        auto r = f->get();
        ASSERT_TRUE(r) << r.error().to_string();
        const auto& ticks = std::get<std::vector<vxbe::EodTick>>(*r);
        ASSERT_EQ(ticks.size(), 1u);
        EXPECT_EQ(ticks[0].close, 18600);
        EXPECT_EQ(ticks[0].date, 20240102);
    }
    // Two calls in total show that the refused query never reached the server. The free permit
    // shows both queries gave theirs back.
    EXPECT_EQ(server.calls().size(), 2u);
    EXPECT_EQ(requests_logged(), 2u);
    EXPECT_EQ(client.request_semaphore().available(), 1u);
}

// ---- the reply decoded while it arrives --------------------------------------------------------

namespace {

using quorvane::direct::ChunkProduct;
using quorvane::direct::DecodePool;
using quorvane::direct::QueryStream;
using quorvane::direct::RecordChunk;
using quorvane::direct::RecordDecoding;
using quorvane::direct::ReplyPipeline;

// find_query's result is dereferenced without a check, so only names of existing queries may be
// passed.
const quorvane::direct::Query& query(const char* name) {
    return *quorvane::direct::find_query(name);
}

const std::vector<ArgValue> kTradeArgs = {"AAPL", "20240102"};
// What the collected table and the records decoded from it give: the ms_of_day of each record
// (or the error's text), and the WARN events logged.
struct Outcome {
    std::string result;
    std::vector<std::string> warnings;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Each value is followed by a comma, so an empty reply gives an empty string and outcomes compare
// as plain text.
std::string ms_of_days(const std::vector<vxbe::TradeTick>& ticks) {
    std::string out;
    for (const auto& t : ticks) out += std::to_string(t.ms_of_day) + ",";
    return out;
}

// The reference outcome: the whole reply is collected into one table and then parsed into trade
// ticks in one pass, with WARN events captured across both steps.
Outcome collected_then_decoded(const DirectClient& client) {
    LogCapture capture(spdlog::level::warn);
    BetaEndpoints::StockHistoryTradeRequest request;
    *request.mutable_query_info() = client.query_info();
    auto table = client.collect_stream(client.stub(), request);
    // When collection fails, no records are parsed, so the warnings are only those logged while
    // collecting.
    if (!table) return {table.error().to_string(), capture.texts(spdlog::level::warn)};
    const std::string r = ms_of_days(quorvane::decode::parse_trade_ticks(*table));
    return {r, capture.texts(spdlog::level::warn)};
}

// The outcome of the query as the client runs it, decoding chunks as they arrive; each case
// requires it to equal collected_then_decoded.
Outcome run_trade_query(const DirectClient& client) {
    LogCapture capture(spdlog::level::warn);
    auto r = quorvane::direct::run_query(client, query("stock_history_trade"), kTradeArgs);
    if (!r) return {r.error().to_string(), capture.texts(spdlog::level::warn)};
    return {ms_of_days(std::get<std::vector<vxbe::TradeTick>>(*r)),
            capture.texts(spdlog::level::warn)};
}

}  // namespace

// Decoding chunks on several threads while they arrive means what collecting them whole and then
// decoding meant: rows, headers, WARN events and the error that wins.
TEST(RunQuery, SameOutcomeAsTheCollectedTable) {
    // Twice the usual limit: each case runs the reply four times, and some replies hold 20000
    // rows.
    Watchdog watchdog(kLimit * 2);
    const std::string big_bad_end = [] {
        // A large valid table followed by a truncated row: fails only at its very end.
        std::string t = table_bytes({}, trade_rows(0, 20000));
        return response_bytes(t + "\x12\x05"
                                  "ab");
    }();
    struct Case {
        const char* name;
        ReplyScript script;
    };
    // The cases carry no expected text. Whatever collecting the whole reply gives is the
    // expectation, so any difference in rows, WARN lines or the error between the two paths fails.
    const Case cases[] = {
        {"empty reply", {}},
        {"headers only in the first of many chunks",
         {.messages =
              [] {
                  // The first chunk carries the headers and rows 0 to 499. The next 39 chunks
                  // carry 500 rows each and no headers, 20000 rows in all.
                  std::vector<std::string> m{zstd_chunk(kTradeHeaders, trade_rows(0, 500), 0)};
                  for (int k = 1; k < 40; ++k)
                      m.push_back(zstd_chunk({}, trade_rows(k * 500, 500), 0));
                  return m;
              }()}},
        {"rows before the headers",
         {.messages = {chunk({}, trade_rows(0, 3)), chunk({}, trade_rows(3, 2)),
                       chunk(kTradeHeaders, trade_rows(5, 2)), chunk({"x"}, trade_rows(7, 1))}}},
        {"no headers at all",
         {.messages = {chunk({}, trade_rows(0, 3)), chunk({}, trade_rows(3, 3))}}},
        {"columns missing: one WARN each per reply",
         {.messages = {chunk({"ms_of_day", "price"}, trade_rows(0, 2)), chunk({}, trade_rows(2, 2)),
                       chunk({}, trade_rows(4, 2))}}},
        {"status after chunks drops every row and logs nothing",
         {.messages = {chunk({"ms_of_day", "price"}, trade_rows(0, 2)),
                       chunk({}, trade_rows(2, 2))},
          .status = {grpc::StatusCode::NOT_FOUND, "no data"}}},
        {"first failure in reply order wins over a later one decoded sooner",
         {.messages = {chunk(kTradeHeaders, trade_rows(0, 2)), big_bad_end,
                       response_bytes("x", CompressionDescription{7, 0}),
                       chunk({}, trade_rows(9, 1))}}},
        {"failure in a chunk before a bad message",
         {.messages = {chunk(kTradeHeaders, trade_rows(0, 2)),
                       response_bytes("x", CompressionDescription{7, 0}),
                       "\x0a\x05"
                       "ab"}}},
        {"undecodable message after rows that wait for headers",
         {.messages = {chunk({}, trade_rows(0, 2)), "\x0a\x05"
                                                    "ab"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHistoricalServer server(c.script);
        const DirectClient client = client_of(server, 1, 64 << 20);
        const Outcome want = collected_then_decoded(client);
        // Decode threads may finish in a different order each run, so three runs must all match;
        // afterwards the single permit must be free again.
        for (int run = 0; run < 3; ++run) EXPECT_EQ(run_trade_query(client), want);
        EXPECT_EQ(client.request_semaphore().available(), 1u);
    }
}

// Replies near their bounds: collecting the messages one after the other gives each reply's
// serial outcome, and so does the query as the client runs it (its messages decoded side by
// side), call after call.
TEST(RunQuery, RepliesNearTheirBoundsGiveTheSerialOutcome) {
    // Three times the usual limit: each bulky reply is collected once and then queried five times.
    Watchdog watchdog(kLimit * 3);
    // Reduces both paths to a row count or the error text, so the collected table and the decoded
    // records compare against the same reply.serial string.
    const auto rows_or_error = [](const auto& r, auto count) {
        return r ? std::to_string(count(r.value())) + " rows" : r.error().to_string();
    };
    for (const auto& reply : quorvane::testing::bulky_replies()) {
        SCOPED_TRACE(reply.name);
        FakeHistoricalServer server({.messages = reply.messages});
        const DirectClient client = client_of(server, 1);
        BetaEndpoints::StockHistoryTradeRequest request;
        *request.mutable_query_info() = client.query_info();
        EXPECT_EQ(rows_or_error(client.collect_stream(client.stub(), request),
                                [](const auto& table) { return table.row_count(); }),
                  reply.serial);
        // Five repeats give thread timing several chances to change the outcome.
        for (int run = 0; run < 5; ++run)
            EXPECT_EQ(
                rows_or_error(
                    quorvane::direct::run_query(client, query("stock_history_trade"), kTradeArgs),
                    [](const auto& records) {
                        return std::get<std::vector<vxbe::TradeTick>>(records).size();
                    }),
                reply.serial);
    }
}

TEST(ReplyPipeline, ReplyOrderKeptAcrossWorkers) {
    Watchdog watchdog(kLimit);
    // Early chunks are large and later ones small, so later ones finish decoding first.
    std::vector<std::string> messages;
    int64_t next = 0;
    for (int k = 0; k < 48; ++k) {
        // Example: chunk 9 gets 1 + 9 % 5 = 5 rows and chunk 10 gets 1. next keeps the running
        // total, so row values stay consecutive across chunks.
        const size_t n = k < 8 ? 6000 : 1 + k % 5;
        // Only chunk 0 carries the headers.
        messages.push_back(zstd_chunk(k == 0 ? kTradeHeaders : std::vector<std::string>{},
                                      trade_rows(next, n), 0));
        next += static_cast<int64_t>(n);
    }
    FakeHistoricalServer server({.messages = messages});
    const DirectClient client = client_of(server);
    // Four workers let several chunks decode at once; the same pool serves all three runs.
    DecodePool pool(4);
    for (int run = 0; run < 3; ++run) {
        RecordDecoding<vxbe::TradeTick> decoding;
        BetaEndpoints::StockHistoryTradeRequest request;
        auto pipeline = ReplyPipeline::start(client, request, decoding, 0, pool);
        int64_t expected = 0;
        for (;;) {
            // next returns a Result that holds a chunk pointer; an empty pointer marks the end of
            // the reply.
            auto chunk = pipeline->next();
            ASSERT_TRUE(chunk) << chunk.error().to_string();
            if (!*chunk) break;
            // ms_of_day must run 0, 1, 2 and on without a gap, which holds only if chunks come
            // back in the order the server sent them.
            for (const auto& t : static_cast<RecordChunk<vxbe::TradeTick>&>(**chunk).records)
                ASSERT_EQ(t.ms_of_day, expected++);
        }
        // Reaching the total shows that no chunk was dropped or repeated.
        EXPECT_EQ(expected, next);
    }
}

// A consumer that fails in the middle of a long reply (a conversion error) leaves no call, no
// permit and no task on a call thread behind; so does a chunk that fails to decode while the
// server still sends.
TEST(RunQuery, FailuresMidReplyCancelTheCallAndLeaveNothingBehind) {
    Watchdog watchdog(kLimit);
    // Six chunks of 100 rows each; only the first carries headers.
    std::vector<std::string> messages{chunk(kTradeHeaders, trade_rows(0, 100))};
    for (int k = 1; k < 6; ++k) messages.push_back(chunk({}, trade_rows(k * 100, 100)));
    std::vector<std::string> with_bad = messages;
    // with_bad puts an unknown-compression message at index 3, after three good chunks.
    with_bad.insert(with_bad.begin() + 3, response_bytes("x", CompressionDescription{7, 0}));

    for (bool consumer_fails : {true, false}) {
        SCOPED_TRACE(consumer_fails ? "consumer leaves after one chunk" : "middle chunk fails");
        FakeHistoricalServer server(
            {.messages = consumer_fails ? messages : with_bad, .hold_open = true});
        const DirectClient client = client_of(server, 1);
        if (consumer_fails) {
            RecordDecoding<vxbe::TradeTick> decoding;
            auto stream =
                QueryStream::open(client, query("stock_history_trade"), kTradeArgs, decoding);
            ASSERT_TRUE(stream);
            // One chunk is taken while the stream is still open: the permit and one call-thread
            // task are held.
            auto first = (*stream)->next();
            ASSERT_TRUE(first && *first);
            EXPECT_EQ(client.request_semaphore().available(), 0u);
            EXPECT_EQ(quorvane::direct::call_threads().pending(), 1u);
            // Dropping the stream mid-reply plays the consumer that leaves. Everything checked
            // after the branch must be released by this alone.
            stream->reset();
        } else {
            auto r = quorvane::direct::run_query(client, query("stock_history_trade"), kTradeArgs);
            ASSERT_FALSE(r);
            // The query reports the failing middle chunk's error.
            EXPECT_EQ(r.error().to_string(),
                      "Decompression failed: unknown compression algorithm: 7");
        }
        // Checks shared by both branches: the server saw a cancel, the permit is back, and the
        // call-thread task drains, which may take a moment after the call ends.
        EXPECT_TRUE(server.wait_for_cancel(10s));
        EXPECT_EQ(client.request_semaphore().available(), 1u);
        EXPECT_TRUE(eventually([] { return quorvane::direct::call_threads().pending() == 0; }));
    }
}

TEST(DecodePool, ThreadsFromCoresAndTasksInOrderWithoutThreads) {
    // One fewer than the cores, at least 1 and at most 7: 0 and 2 give 1, 3 gives 2, and 8 and 64
    // give 7.
    EXPECT_EQ(quorvane::direct::decode_threads_for(0), 1u);
    EXPECT_EQ(quorvane::direct::decode_threads_for(2), 1u);
    EXPECT_EQ(quorvane::direct::decode_threads_for(3), 2u);
    EXPECT_EQ(quorvane::direct::decode_threads_for(8), 7u);
    EXPECT_EQ(quorvane::direct::decode_threads_for(64), 7u);
    // A pool of zero threads runs each task inside submit, in order, so ran is complete before the
    // check without any waiting.
    DecodePool inline_pool(0);
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i) inline_pool.submit([&ran, i] { ran.push_back(i); });
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}
