// Failed allocations while a reply is decoded: the decoders throw std::bad_alloc (no error value
// to mistake for a bad reply), leave what they decode into as it was, and the next decode is
// whole; a query that meets one, on whichever of its threads, throws it to the caller with its
// permit given back (unless a message decoded before its turn met it: that message is decoded
// again at its turn), and the next query gets every row.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "alloc/failing_new.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/direct/queries.hpp"
#include "support/fake_historical_server.hpp"
#include "support/historical_fixtures.hpp"
#include "support/table_fixtures.hpp"
#include "support/watchdog.hpp"
#include "support/zstd.hpp"

using namespace std::chrono_literals;
using quorvane::decode::CompressionDescription;
using quorvane::decode::DataTable;
using quorvane::testing::allocations_of;
using quorvane::testing::dump;
using quorvane::testing::Rows;
using quorvane::testing::throws_when_allocation_fails;

namespace {

// Texts, numbers, prices, timestamps and numbers too wide for a cell's storage form (kept
// aside), `n` rows from `first`: enough that every part of a table grows.
std::string mixed_table(int64_t first, int n) {
    Rows rows;
    for (int64_t i = first; i < first + n; ++i)
        rows.push_back(
            {std::string(static_cast<size_t>(i % 7 + 1), static_cast<char>('a' + i % 26)), i,
             quorvane::decode::Price{static_cast<int32_t>(i), 8},
             quorvane::decode::ZonedDateTime{static_cast<uint64_t>(i) * 1000, 1},
             int64_t{1} << 62 | i});
    return quorvane::testing::table_bytes({"text", "number", "price", "time", "wide"}, rows);
}

}  // namespace

TEST(DecoderAllocation, AFailedAppendLeavesTheTableAsItWas) {
    const std::string first = mixed_table(0, 50), second = mixed_table(50, 300);
    for (bool holds_rows : {false, true}) {
        SCOPED_TRACE(holds_rows ? "into a table holding rows" : "into a table without headers");
        const auto start = [&] {
            DataTable t;
            if (holds_rows) EXPECT_TRUE(quorvane::decode::append_table(first, t));
            return t;
        };
        DataTable whole = start();
        ASSERT_TRUE(quorvane::decode::append_table(second, whole));
        const std::string want = dump(whole);
        DataTable probe = start();
        const long n = allocations_of([&] { (void)quorvane::decode::append_table(second, probe); });
        ASSERT_GE(n, 5);  // headers, cells, row ends, texts, spilled cells
        for (long at = 0; at < n; ++at) {
            DataTable t = start();
            const std::string before = dump(t);
            EXPECT_TRUE(throws_when_allocation_fails(
                at, [&] { (void)quorvane::decode::append_table(second, t); }))
                << "allocation " << at;
            EXPECT_EQ(dump(t), before) << "allocation " << at;
            ASSERT_TRUE(quorvane::decode::append_table(second, t));
            EXPECT_EQ(dump(t), want) << "allocation " << at;
        }
    }
}

TEST(DecoderAllocation, AReplyMessageThatCannotBeHeldThrows) {
    const std::string payload(1000, 'x');
    const std::string message =
        quorvane::testing::response_bytes(payload, CompressionDescription{1, 3}, 1000);
    const long n = allocations_of([&] { (void)quorvane::decode::decode_response_data(message); });
    ASSERT_GE(n, 1);
    for (long at = 0; at < n; ++at) {
        EXPECT_TRUE(throws_when_allocation_fails(
            at, [&] { (void)quorvane::decode::decode_response_data(message); }))
            << "allocation " << at;
        auto again = quorvane::decode::decode_response_data(message);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->compressed_data, payload);
    }
}

TEST(DecoderAllocation, AFailedDecompressionThrowsAndTheThreadDecompressesAfter) {
    // Larger than a fresh buffer and naming no size: the buffer doubles, decompressing again.
    std::string payload(3 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
    quorvane::decode::ResponseData chunk;
    chunk.compressed_data = quorvane::testing::zstd_compress_unsized(payload);
    chunk.compression_description = CompressionDescription{1, 3};
    // Each on a fresh thread, whose decompression state is made on first use.
    const auto on_fresh_thread = [](auto body) { std::thread(body).join(); };
    long n = 0;
    on_fresh_thread(
        [&] { n = allocations_of([&] { (void)quorvane::decode::payload_view(chunk); }); });
    ASSERT_GE(n, 4);  // the state, then buffers of 1, 2 and 4 MiB
    for (long at = 0; at < n; ++at)
        on_fresh_thread([&] {
            EXPECT_TRUE(throws_when_allocation_fails(
                at, [&] { (void)quorvane::decode::payload_view(chunk); }))
                << "allocation " << at;
            auto again = quorvane::decode::payload_view(chunk);
            ASSERT_TRUE(again) << again.error().to_string();
            EXPECT_TRUE(*again == payload) << "allocation " << at;
        });
}

TEST(QueryAllocation, AFailureOnAnyThreadOfTheQueryIsThrownAndTheNextQueryGetsEveryRow) {
    quorvane::testing::Watchdog watchdog(120s);
    // Eight compressed messages of 20 000 trades: the decompression buffers, tables and records
    // of the reply's threads, and the collected result, each take 512 KiB or more.
    constexpr int kMessages = 8;
    constexpr size_t kRows = 20000;
    std::vector<std::string> messages;
    for (int k = 0; k < kMessages; ++k)
        messages.push_back(quorvane::testing::zstd_chunk(
            k == 0 ? quorvane::testing::kTradeHeaders : std::vector<std::string>{},
            quorvane::testing::trade_rows(k * static_cast<int64_t>(kRows), kRows), 0));
    quorvane::testing::FakeHistoricalServer server({.messages = messages});
    const quorvane::direct::DirectClient client = quorvane::testing::client_of(server, 1);
    const std::vector<quorvane::direct::ArgValue> args = {"AAPL", "20240102"};
    const auto rows = [&] {
        auto r = quorvane::direct::run_query(
            client, *quorvane::direct::find_query("stock_history_trade"), args);
        if (!r) return r.error().to_string();
        return std::to_string(std::get<std::vector<vxbe::TradeTick>>(*r).size());
    };

    // The large allocation after `skip` others fails, wherever it is, until none is left. It is
    // thrown unless a message decoded before its turn met it: that one is decoded again at its
    // turn, and the query gets every row.
    long failures = 0, thrown = 0;
    for (long skip = 0;; ++skip) {
        ASSERT_LT(skip, 1000) << "no end to the large allocations of one query";
        bool threw = false, failed = false;
        {
            const quorvane::testing::FailLargeAllocation fail(512 << 10, skip);
            try {
                EXPECT_EQ(rows(), std::to_string(kMessages * kRows));
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            failed = fail.failed();
        }
        EXPECT_TRUE(failed || !threw) << "large allocation " << skip;
        thrown += threw;
        EXPECT_EQ(client.request_semaphore().available(), 1u) << "large allocation " << skip;
        if (!failed) break;
        ++failures;
        EXPECT_EQ(rows(), std::to_string(kMessages * kRows)) << "after large allocation " << skip;
    }
    EXPECT_GE(failures, kMessages);
    // The first message's decoding and the collected result, on the caller's thread, among them.
    EXPECT_GE(thrown, kMessages / 2);
}
