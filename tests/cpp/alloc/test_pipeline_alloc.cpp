// A reply decoded side by side under an allocator that has no large block: a message decoded
// before its turn allocates no more than the serial decode would allow it, so the reply's outcome
// is the serial one (its rows, or the allowance's error), never a failed allocation the serial
// decode would not meet.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "alloc/failing_new.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/direct/decode_pool.hpp"
#include "quorvane/direct/reply_pipeline.hpp"
#include "support/bulky_replies.hpp"
#include "support/historical_fixtures.hpp"
#include "support/ordered_decoding.hpp"
#include "support/watchdog.hpp"
#include "support/zstd.hpp"

using namespace std::chrono_literals;
using quorvane::direct::DecodePool;
using quorvane::direct::ReplyPipeline;
using quorvane::testing::After;
using quorvane::testing::OrderedDecoding;

namespace {

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t kRows = 150;

// The allocator's largest block: smaller than what the reply's bound would leave a message
// decoded early while most of those before it are not yet settled.
constexpr size_t kLargestBlock = 12 * MiB;

// Message `index` of a reply: kRows trades (the first message with the headers), the payload
// padded to `payload_bytes` (0: as it is), zstd-compressed, `claimed` as its original size.
std::string message(size_t index, size_t payload_bytes, int32_t claimed = 0) {
    const auto headers = index == 0 ? quorvane::testing::kTradeHeaders : std::vector<std::string>{};
    std::string table = quorvane::testing::table_bytes(
        headers, quorvane::testing::trade_rows(static_cast<int64_t>(index * kRows), kRows));
    if (payload_bytes) table = quorvane::testing::padded_to(std::move(table), payload_bytes);
    return quorvane::testing::response_bytes(
        quorvane::testing::zstd_compress(table, 1),
        quorvane::decode::CompressionDescription{quorvane::decode::kCompressionZstd, 1}, claimed);
}

// Seven messages of 2 MiB payloads, then `last`: its turn leaves it about 5 MiB of the reply's
// bound, its early decode (the first messages settled) up to 17 MiB.
std::vector<std::string> after_seven_of_2_mib(std::string last) {
    std::vector<std::string> messages;
    for (size_t i = 0; i < 7; ++i) messages.push_back(message(i, 2 * MiB));
    messages.push_back(std::move(last));
    return messages;
}

size_t wire_bytes(const std::vector<std::string>& messages) {
    size_t n = 0;
    for (const std::string& m : messages) n += m.size();
    return n;
}

BetaEndpoints::StockHistoryTradeRequest trade_request(const quorvane::direct::DirectClient& c) {
    BetaEndpoints::StockHistoryTradeRequest request;
    *request.mutable_query_info() = c.query_info();
    return request;
}

}  // namespace

// Eight zstd messages, the last a 20 MiB payload past the bound or a 1 MiB payload claiming
// 30 MiB: decoded one after the other, the allocator's limit is never met (the last message's
// room is 5 MiB). Decoded side by side, the last one first (forced) or as the threads go, on
// seven decode threads and on one, every run gives the serial outcome.
TEST(PipelineAllocation, AnEarlyDecodeAllocatesNoMoreThanItsTurnAllows) {
    quorvane::testing::Watchdog watchdog(120s);
    struct Reply {
        const char* name;
        std::vector<std::string> messages;
        std::string serial;
    };
    const std::vector<std::string> past_the_bound = after_seven_of_2_mib(message(7, 20 * MiB));
    const size_t replied = wire_bytes(past_the_bound);
    const Reply replies[] = {
        {"a 20 MiB payload past the bound", past_the_bound,
         "Decompression failed: decompressed payload exceeds the limit of " +
             std::to_string(256 * replied + 16 * MiB) + " bytes for a reply of " +
             std::to_string(replied) + " bytes"},
        {"a 1 MiB payload claiming 30 MiB",
         after_seven_of_2_mib(message(7, 1 * MiB, static_cast<int32_t>(30 * MiB))), "1200 rows"},
    };
    DecodePool one_thread(1);
    DecodePool seven_threads(7);  // one for each message after the first
    struct Order {
        const char* name;
        DecodePool& pool;
        After after;
        int runs;
    };
    const Order orders[] = {
        {"last first", seven_threads, quorvane::testing::last_first, 3},
        {"as the threads go", seven_threads, nullptr, 20},
        {"one decode thread", one_thread, nullptr, 3},
    };
    for (const Reply& reply : replies) {
        SCOPED_TRACE(reply.name);
        quorvane::testing::FakeHistoricalServer server({.messages = reply.messages});
        const quorvane::direct::DirectClient client = quorvane::testing::client_of(server);
        const quorvane::testing::FailLargeAllocation no_large_block(kLargestBlock, 0, true);
        EXPECT_EQ(quorvane::testing::serial_outcome_of(reply.messages), reply.serial);
        for (const Order& order : orders) {
            SCOPED_TRACE(order.name);
            std::set<std::string> outcomes;
            for (int run = 0; run < order.runs; ++run) {
                OrderedDecoding decoding(order.after, reply.messages.size());
                auto pipeline =
                    ReplyPipeline::start(client, trade_request(client), decoding, 0, order.pool);
                outcomes.insert(quorvane::testing::outcome_of(*pipeline));
                decoding.open();
            }
            EXPECT_EQ(outcomes, std::set<std::string>{reply.serial});
        }
        // Nothing asked for a block the serial decode would not: no decode met the limit.
        EXPECT_FALSE(no_large_block.failed());
    }
}

// A failed allocation in an early decode is no outcome: the message is decoded again at its turn,
// which gets the block. Only the last message of the reply asks for a large block, and its early
// decode (forced: decoded first) is the first to.
TEST(PipelineAllocation, AnEarlyDecodesFailedAllocationIsDecodedAgainAtItsTurn) {
    quorvane::testing::Watchdog watchdog(120s);
    // 64 KiB on the wire: room for the 8 MiB payload before its turn.
    const std::vector<std::string> messages = {
        message(0, 0), message(1, 0), quorvane::testing::padded_to(message(2, 8 * MiB), 64 << 10)};
    ASSERT_EQ(quorvane::testing::serial_outcome_of(messages), "450 rows");
    quorvane::testing::FakeHistoricalServer server({.messages = messages});
    const quorvane::direct::DirectClient client = quorvane::testing::client_of(server);
    for (int run = 0; run < 3; ++run) {
        DecodePool threads(2);  // fresh threads: no buffer kept from the run before
        OrderedDecoding decoding(quorvane::testing::last_first, messages.size());
        const quorvane::testing::FailLargeAllocation fail(8 * MiB, 0);
        auto pipeline = ReplyPipeline::start(client, trade_request(client), decoding, 0, threads);
        EXPECT_EQ(quorvane::testing::outcome_of(*pipeline), "450 rows");
        EXPECT_TRUE(fail.failed());
        decoding.open();
    }
}
