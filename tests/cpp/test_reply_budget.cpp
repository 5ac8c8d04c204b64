// The bounds on what a reply may make the client allocate: each message's own, the reply's total,
// the errors that name them, and the decompression buffers given back after a query.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/table.hpp"
#include "support/table_fixtures.hpp"
#include "support/zstd.hpp"

using namespace quorvane::decode;
using quorvane::ErrorKind;
using quorvane::testing::Cell;
using quorvane::testing::from_hex;
using quorvane::testing::table_bytes;
using quorvane::testing::zstd_compress;

namespace {

constexpr size_t MiB = size_t{1} << 20;

ResponseData zstd_chunk(std::string_view payload, int32_t original_size) {
    ResponseData r;
    r.compressed_data = zstd_compress(payload);
    r.compression_description = CompressionDescription{kCompressionZstd, 3};
    r.original_size = original_size;
    return r;
}

// A table of `rows` rows with no cells (two payload bytes each), after a header "a".
std::string empty_rows(size_t rows) {
    std::string t = from_hex("0a 01 61");
    for (size_t i = 0; i < rows; ++i) t += from_hex("12 00");
    return t;
}

std::string failure(const quorvane::Result<void>& r) { return r ? "<ok>" : r.error().to_string(); }

}  // namespace

TEST(ReplyBudget, MessageBoundsAndTheReplyTotal) {
    ReplyBudget budget;
    MessageAllowances a = budget.admit(100);
    EXPECT_EQ(a.payload.left, 256 * 100 + 16 * MiB);
    EXPECT_EQ(a.rows.left, 8 * 100 + 65536u);
    EXPECT_FALSE(a.rows.whole_reply);
    EXPECT_EQ(a.rows.limit_text("rows"),
              "the limit of 66336 rows for a reply message of 100 bytes");

    // A second message is held to what is left of the reply's bound once that is the tighter.
    budget.spend(16 * MiB, 60000);
    a = budget.admit(100);
    EXPECT_EQ(a.payload.left, 256 * 200 + 16 * MiB - 16 * MiB);
    EXPECT_EQ(a.rows.left, 8 * 200 + 65536u - 60000);
    EXPECT_TRUE(a.rows.whole_reply);
    EXPECT_EQ(a.rows.limit_text("rows"), "the limit of 67136 rows for a reply of 200 bytes");

    // Sizes beyond any product saturate instead of wrapping.
    ReplyBudget huge;
    EXPECT_EQ(huge.admit(kUnbounded / 2).payload.left, kUnbounded);
}

TEST(ReplyBudget, RowsPastTheBoundFailAndLeaveTheTableAsItWas) {
    const std::string rows = empty_rows(60000);
    ResponseData chunk = zstd_chunk(rows, static_cast<int32_t>(rows.size()));
    DataTable table;
    ReplyBudget budget;
    ASSERT_TRUE(append_chunk(chunk, 100, table, budget));
    EXPECT_EQ(table.row_count(), 60000u);

    // The same message again fits its own bound but not the reply's total.
    EXPECT_EQ(
        failure(append_chunk(chunk, 100, table, budget)),
        "Protobuf decode failed: DataTable: more rows than the limit of 67136 rows for a reply "
        "of 200 bytes");
    EXPECT_EQ(table.row_count(), 60000u);

    // One message alone past its own bound.
    const std::string many = empty_rows(70000);
    DataTable other;
    ReplyBudget fresh;
    EXPECT_EQ(
        failure(append_chunk(zstd_chunk(many, 0), 100, other, fresh)),
        "Protobuf decode failed: DataTable: more rows than the limit of 66336 rows for a reply "
        "message of 100 bytes");
    EXPECT_EQ(other.row_count(), 0u);
    EXPECT_TRUE(other.headers().empty());
}

TEST(ReplyBudget, PayloadPastTheBoundFailsWhateverTheClaimedSize) {
    std::thread([] {
        const std::string zeros(20 * MiB, '\0');
        const ResponseData chunk_template = zstd_chunk(zeros, 0);
        const size_t wire = chunk_template.compressed_data.size() + 16;
        const std::string want =
            "Decompression failed: decompressed payload exceeds the limit of " +
            std::to_string(256 * wire + 16 * MiB) + " bytes for a reply message of " +
            std::to_string(wire) + " bytes";
        // Claimed exactly (trusted), far beyond (untrusted) and not at all.
        for (const int32_t claimed : {static_cast<int32_t>(zeros.size()), INT32_MAX, 0}) {
            ResponseData chunk = chunk_template;
            chunk.original_size = claimed;
            DataTable table;
            ReplyBudget budget;
            EXPECT_EQ(failure(append_chunk(chunk, wire, table, budget)), want) << claimed;
            // No more than the bound was ever made room for.
            EXPECT_LE(zstd_buffer_capacity(), 256 * wire + 16 * MiB) << claimed;
        }
        // Without a budget the same chunk decompresses (the decoder's own rules are unchanged).
        EXPECT_TRUE(payload_view(zstd_chunk(zeros, static_cast<int32_t>(zeros.size()))));
    }).join();
}

TEST(ReplyBudget, CompressibleWellFormedRepliesAreAccepted) {
    // The shape of the benchmark's replies, far more compressible than market data: a thousand
    // distinct rows repeated, 50 000 rows per message.
    std::vector<std::vector<Cell>> distinct;
    for (int64_t i = 0; i < 1024; ++i)
        distinct.push_back({int64_t{34200000} + i * 1000 + i * 7919 % 1000,
                            Price{static_cast<int32_t>(15000 + i * 104729 % 10000), 8},
                            int64_t{100} + i * 31 % 900, int64_t{20240102}});
    std::vector<std::vector<Cell>> rows;
    for (size_t i = 0; i < 50000; ++i) rows.push_back(distinct[i % distinct.size()]);
    const std::string table = table_bytes({"ms_of_day", "price", "size", "date"}, rows);
    const ResponseData chunk = zstd_chunk(table, static_cast<int32_t>(table.size()));
    const size_t wire = chunk.compressed_data.size() + 16;
    DataTable collected;
    ReplyBudget budget;
    for (int i = 0; i < 8; ++i) {
        const auto r = append_chunk(chunk, wire, collected, budget);
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    }
    EXPECT_EQ(collected.row_count(), 400000u);
}

TEST(ReplyBudget, GrownBuffersAreGivenBackWhenTheQueryEnds) {
    std::thread([] {
        const std::string big(kRetainedZstdCapacity + MiB, 'x');
        ASSERT_TRUE(payload_view(zstd_chunk(big, static_cast<int32_t>(big.size()))));
        EXPECT_EQ(zstd_buffer_capacity(), big.size());
        release_grown_buffers();
        EXPECT_EQ(zstd_buffer_capacity(), 0u);

        // Made again on next use; a buffer within the retained size is kept.
        const std::string mid(kRetainedZstdCapacity, 'y');
        auto r = payload_view(zstd_chunk(mid, static_cast<int32_t>(mid.size())));
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r == mid);
        { const ReleaseGrownBuffers at_end; }
        EXPECT_EQ(zstd_buffer_capacity(), kRetainedZstdCapacity);
    }).join();
}

// Messages decoded side by side: each is received in stream order; before its turn it is given
// no more room than the serial decode gives it, however much of their own room those before it
// spend (none, half, all), and what its bytes add to the reply's bounds; settled in stream order,
// each gets exactly the serial room at its turn.
TEST(ReplyBudget, SideBySideRoomIsNoMoreThanSerialBeforeItsTurnAndExactAtIt) {
    const std::vector<size_t> wire = {100, 4096, 1 << 20, 100, 100, 64 << 10};
    for (const double spent : {0.0, 0.5, 1.0}) {
        SCOPED_TRACE(spent);
        const auto use = [&](size_t left) { return static_cast<size_t>(spent * left); };
        ReplyBudget serial;
        std::vector<MessageAllowances> want;
        for (const size_t w : wire) {
            want.push_back(serial.admit(w));
            serial.spend(use(want.back().payload.left), use(want.back().rows.left));
        }
        ReplyBudget budget;
        std::vector<size_t> received;
        for (const size_t w : wire) received.push_back(budget.receive(w));
        for (size_t i = 0; i < wire.size(); ++i) {
            const MessageAllowances least = ReplyBudget::least_allowances(wire[i], received[i]);
            EXPECT_EQ(least.payload.left, 256 * wire[i]) << i;
            EXPECT_EQ(least.rows.left, 8 * wire[i]) << i;
            EXPECT_LE(least.payload.left, want[i].payload.left) << i;
            EXPECT_LE(least.rows.left, want[i].rows.left) << i;
            EXPECT_TRUE(budget.allowances(wire[i], received[i]) == want[i]) << i;
            budget.spend(use(want[i].payload.left), use(want[i].rows.left));
        }
        // All spent, the room at a turn is down to what the message's bytes add: the least.
        if (spent == 1.0) EXPECT_EQ(want.back().payload.left, 256 * wire.back());
    }
}

// fit() is the decoder's own rule: a chunk decodes within allowances exactly when its payload and
// rows fit them, compressed or not.
TEST(ReplyBudget, FitIsWhatDecodingWithinTheAllowancesGives) {
    const std::string rows = empty_rows(1000);
    ResponseData plain;
    plain.compressed_data = rows;
    for (const ResponseData& chunk : {zstd_chunk(rows, 0), plain}) {
        const bool zstd = chunk.compression_description.has_value();
        struct Case {
            size_t payload_left, rows_left;
        };
        for (const Case c : {Case{rows.size(), 1000}, Case{rows.size() - 1, 1000},
                             Case{rows.size(), 999}, Case{rows.size() + 1, 1001}}) {
            MessageAllowances allowed;
            allowed.payload.left = c.payload_left;
            allowed.rows.left = c.rows_left;
            DataTable table;
            size_t payload_bytes = 0;
            const bool decoded =
                static_cast<bool>(append_chunk(chunk, table, allowed, payload_bytes));
            EXPECT_EQ(allowed.fit(rows.size(), 1000), decoded)
                << (zstd ? "zstd " : "plain ") << c.payload_left << " " << c.rows_left;
            if (decoded) EXPECT_EQ(payload_bytes, rows.size());
        }
    }
}
