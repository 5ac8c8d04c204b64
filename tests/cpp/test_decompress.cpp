// Reply payload decompression: codes, libzstd failures, the per-thread buffer and its sizing, and
// the chunk-to-table step on top of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <climits>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <zstd.h>
#include <zstd_errors.h>

#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/table.hpp"
#include "support/table_fixtures.hpp"
#include "support/zstd.hpp"

using namespace quorvane::decode;
using quorvane::ErrorKind;
using quorvane::testing::dump;
using quorvane::testing::from_hex;
using quorvane::testing::zstd_compress;
using quorvane::testing::zstd_compress_unsized;
using quorvane::testing::zstd_wide_window_frame;

namespace {

// Varied but compressible bytes.
std::string payload(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 1000) % 23);
    return s;
}

ResponseData chunk(std::string data, std::optional<int32_t> algo, int32_t original_size) {
    ResponseData r;
    r.compressed_data = std::move(data);
    if (algo) r.compression_description = CompressionDescription{*algo, 0};
    r.original_size = original_size;
    return r;
}

ResponseData zstd_chunk(std::string_view data, int32_t original_size) {
    return chunk(zstd_compress(data), kCompressionZstd, original_size);
}

// Runs `f` on a thread of its own, whose decompression state starts fresh.
void on_fresh_thread(const std::function<void()>& f) { std::thread(f).join(); }

std::string failure(const quorvane::Result<std::string>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

constexpr size_t KiB = size_t{1} << 10;
constexpr size_t MiB = size_t{1} << 20;

// The payload allowance of a reply's second message of `wire` bytes, the first having used all
// but `spare` bytes of the reply's bound.
Allowance tight_allowance(size_t wire, size_t spare) {
    ReplyBudget budget;
    const size_t first = 1000;
    (void)budget.admit(first);
    budget.spend(kPayloadBytesPerWireByte * first + kPayloadAllowance - spare, 0);
    return budget.admit(wire).payload;
}

// A payload's bytes, or the text of the error in its place: short enough to print.
std::string summary(const quorvane::Result<std::string_view>& r) {
    if (!r) return r.error().message();
    return "payload of " + std::to_string(r->size()) + " bytes";
}

// One call of the one-shot function on a fresh context with `room` bytes to write to.
struct OneShot {
    std::string payload;
    std::string error;  // libzstd's name of the failure, or empty
    bool too_small = false;
};

OneShot one_shot(std::string_view frames, size_t room) {
    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    OneShot out;
    out.payload.resize(room);
    const size_t n =
        ZSTD_decompressDCtx(ctx.get(), out.payload.data(), room, frames.data(), frames.size());
    if (ZSTD_isError(n)) {
        out.error = ZSTD_getErrorName(n);
        out.too_small = ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall;
        out.payload.clear();
    } else {
        out.payload.resize(n);
    }
    return out;
}

}  // namespace

TEST(Decompress, UncompressedPayloadIsTakenAsItIs) {
    for (const auto& c : {chunk("\x01\x02", std::nullopt, 999), chunk("\x01\x02", 0, -5)}) {
        auto r = decompress_payload(c);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "\x01\x02");
    }
}

TEST(Decompress, UncompressedPayloadIsHeldToTheAllowance) {
    // Nothing is allocated for it, but it counts against the reply's bound like any payload.
    const Allowance allowance = tight_allowance(4, 1000);  // 256 x 4 + 1000 bytes left
    const std::string fits(2024, 'u');
    EXPECT_EQ(summary(payload_view(chunk(fits, kCompressionNone, 0), allowance)),
              "payload of 2024 bytes");
    for (const auto& c :
         {chunk(fits + "u", kCompressionNone, 0), chunk(fits + "u", std::nullopt, 0)})
        EXPECT_EQ(summary(payload_view(c, allowance)),
                  "decompressed payload exceeds the limit of 17034240 bytes for a reply of 1004 "
                  "bytes");
}

TEST(Decompress, UnknownAlgorithm) {
    EXPECT_EQ(failure(decompress_payload(chunk("x", 2, 1))),
              "Decompression failed: unknown compression algorithm: 2");
    EXPECT_EQ(failure(decompress_payload(chunk("x", -1, 1))),
              "Decompression failed: unknown compression algorithm: -1");
}

TEST(Decompress, ZstdPayloads) {
    const std::string data = payload(300000);
    const std::string frame = zstd_compress(data);
    struct Case {
        const char* name;
        ResponseData c;
        std::string want;
    };
    const Case cases[] = {
        {"exact size", zstd_chunk(data, 300000), data},
        {"size 0 fits the starting buffer", zstd_chunk(data, 0), data},
        {"negative size is taken as 0", zstd_chunk(data, -7), data},
        {"understated size that fits", zstd_chunk(data, 10), data},
        {"every frame", chunk(frame + zstd_compress("tail"), 1, 0), data + "tail"},
        {"no frames", chunk("", 1, 0), ""},
        {"corrupt frame", chunk(std::string(64, 'x'), 1, 0), "Unknown frame descriptor"},
        {"cut frame", chunk(frame.substr(0, frame.size() - 4), 1, 0), "Src size is incorrect"},
    };
    for (const Case& c : cases) {
        auto r = decompress_payload(c.c);
        if (r) {
            EXPECT_TRUE(*r == c.want) << c.name;
        } else {
            EXPECT_EQ(r.error().kind(), ErrorKind::Decompress) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
        }
    }
    // A failure leaves the thread's state usable.
    EXPECT_EQ(decompress_payload(zstd_chunk("again", 5)).value(), "again");
}

TEST(Decompress, OverstatedSizeCostsOnlyWhatTheDataHolds) {
    on_fresh_thread([] {
        const std::string small = payload(1000);
        auto r = decompress_payload(zstd_chunk(small, INT32_MAX));
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r == small);
        EXPECT_EQ(zstd_buffer_capacity(), kInitialZstdCapacity);

        // The buffer grows to the size the frame names, or doubles until the data fits.
        const std::string mid = payload(3 << 20, 'b');
        r = decompress_payload(zstd_chunk(mid, INT32_MAX));
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r == mid);
        EXPECT_EQ(zstd_buffer_capacity(), mid.size());
    });
    on_fresh_thread([] {
        const std::string mid = payload(3 << 20, 'b');
        auto r = decompress_payload(chunk(zstd_compress_unsized(mid), kCompressionZstd, INT32_MAX));
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r == mid);
        EXPECT_EQ(zstd_buffer_capacity(), size_t{4} << 20);

        const std::string frame = zstd_compress(mid);
        EXPECT_EQ(
            failure(decompress_payload(chunk(frame.substr(0, frame.size() - 4), 1, INT32_MAX))),
            "Decompression failed: Src size is incorrect");
        EXPECT_EQ(failure(decompress_payload(chunk(std::string(64, 'x'), 1, INT32_MAX))),
                  "Decompression failed: Unknown frame descriptor");
        EXPECT_TRUE(decompress_payload(chunk("", 1, INT32_MAX)));
    });
}

TEST(Decompress, OneAnswerWhateverTheSizesSaidAndWhicheverThread) {
    // A payload of 2-3 MiB: more than a fresh thread's buffer holds, less than a grown one's.
    const std::string data = payload(2 * MiB + MiB / 2);
    const auto size = static_cast<int32_t>(data.size());
    struct Frame {
        const char* name;
        std::string bytes;
    };
    const Frame frames[] = {{"frame names its size", zstd_compress(data)},
                            {"frame names no size", zstd_compress_unsized(data)}};
    struct Claim {
        const char* name;
        int32_t original_size;
    };
    const Claim claims[] = {
        {"true size", size},
        {"size 0", 0},
        {"understated", 1000},
        {"overstated, trusted", static_cast<int32_t>(kTrustedOriginalSize)},
        {"overstated, not trusted", INT32_MAX},
    };
    // The reply's allowance as a budget gives it, the payload's size exactly, one byte short.
    struct Limit {
        const char* name;
        std::function<Allowance(size_t wire)> allowance;
        bool fits;
    };
    const auto exactly = [](size_t left, size_t wire) { return Allowance{left, left, wire}; };
    const Limit limits[] = {
        {"budget", [](size_t wire) { return ReplyBudget().admit(wire).payload; }, true},
        {"exactly the payload", [&](size_t wire) { return exactly(data.size(), wire); }, true},
        {"one byte short", [&](size_t wire) { return exactly(data.size() - 1, wire); }, false},
    };
    // A thread whose buffer an earlier, larger payload grew.
    const auto grow = [] {
        const std::string earlier = payload(8 * MiB, 'g');
        ASSERT_TRUE(payload_view(zstd_chunk(earlier, static_cast<int32_t>(earlier.size()))));
        ASSERT_EQ(zstd_buffer_capacity(), earlier.size());
    };
    for (const Frame& frame : frames) {
        for (const Claim& claim : claims) {
            for (const Limit& limit : limits) {
                for (const bool grown : {false, true}) {
                    const std::string where = std::string(frame.name) + ", " + claim.name + ", " +
                                              limit.name + (grown ? ", grown" : ", fresh") +
                                              " thread";
                    on_fresh_thread([&] {
                        if (grown) grow();
                        const size_t before =
                            std::max(zstd_buffer_capacity(), kInitialZstdCapacity);
                        const size_t wire = frame.bytes.size() + 16;
                        const Allowance allowance = limit.allowance(wire);
                        auto r = payload_view(
                            chunk(frame.bytes, kCompressionZstd, claim.original_size), allowance);
                        if (limit.fits) {
                            EXPECT_TRUE(r && *r == data) << where << ": " << summary(r);
                        } else {
                            EXPECT_EQ(summary(r), "decompressed payload exceeds " +
                                                      allowance.limit_text("bytes"))
                                << where;
                        }
                        // The buffer only grows within a query, never beyond the allowance, and
                        // for a size that is missing or not believed, to at most twice the data.
                        const size_t after = zstd_buffer_capacity();
                        EXPECT_GE(after, before) << where;
                        if (after > before) {
                            EXPECT_LE(after, allowance.left) << where;
                            if (claim.original_size != static_cast<int32_t>(kTrustedOriginalSize))
                                EXPECT_LE(after, 2 * data.size()) << where;
                        }
                    });
                }
            }
        }
    }
}

TEST(Decompress, PayloadFillingTheAllowanceExactlyAcceptsTrailingEmptyFrames) {
    on_fresh_thread([] {
        // A payload of exactly the allowance, then frames that add no bytes: the buffer is full,
        // yet the one-shot call accepts them, whether its room was found at once or by growing.
        const std::string data = payload(3 * MiB);
        const Allowance allowance{data.size(), data.size(), 4096};
        const std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00"
                                    "abc",
                                    11);
        for (const std::string& frame : {zstd_compress(data), zstd_compress_unsized(data)}) {
            for (const std::string& tail : {zstd_compress(""), skippable}) {
                auto r = payload_view(chunk(frame + tail, kCompressionZstd, 0), allowance);
                ASSERT_TRUE(r) << r.error().to_string();
                EXPECT_TRUE(*r == data);
            }
            // A frame with content after the full buffer does not fit.
            EXPECT_EQ(summary(payload_view(chunk(frame + zstd_compress("x"), kCompressionZstd, 0),
                                           allowance)),
                      "decompressed payload exceeds the limit of 3145728 bytes for a reply "
                      "message of 4096 bytes");
        }
    });
}

TEST(Decompress, OneRuleWhicheverWayTheRoomIsReached) {
    // Each frame in each situation gives what one call of the one-shot function gives in the
    // whole room the allowance leaves, or the allowance's text where the payload does not fit
    // it: whether the buffer is sized from the claim at once or grows, a frame's window size
    // plays no part.
    const std::string text = payload(300000);
    const std::string zeros(20 * MiB, '\0');
    const std::string wide = "hello" + std::string(128 * KiB, 'x');
    const std::string wide_over = std::string(20 * MiB, 'x');
    struct Frame {
        const char* name;
        std::string bytes;
        const std::string& data;
    };
    const Frame frames[] = {
        {"small window", zstd_compress(text), text},
        {"window over 128 MiB", zstd_wide_window_frame("hello", 128 * KiB), wide},
        {"no content size", zstd_compress_unsized(text), text},
        {"over the allowance", zstd_compress(zeros), zeros},
        {"over the allowance, window over 128 MiB", zstd_wide_window_frame("", 20 * MiB),
         wide_over},
    };
    // The message's allowance and the claimed size, from the message's size and the payload's.
    struct Situation {
        const char* name;
        std::function<Allowance(size_t wire)> allowance;
        std::function<int32_t(size_t size)> claimed;
    };
    const auto fresh = [](size_t wire) { return ReplyBudget().admit(wire).payload; };
    const auto as_is = [](size_t size) { return static_cast<int32_t>(size); };
    const auto untrusted = [](size_t) { return static_cast<int32_t>(kTrustedOriginalSize + 1); };
    const Situation situations[] = {
        {"fresh budget", fresh, as_is},
        {"tight budget", [](size_t wire) { return tight_allowance(wire, 256 * KiB); }, as_is},
        {"no size claimed", fresh, [](size_t) { return 0; }},
        {"claimed size > 64 MiB", fresh, untrusted},
        {"claimed size > 64 MiB, no budget", [](size_t) { return Allowance{}; }, untrusted},
    };
    enum Outcome { Payload, Limit };
    const Outcome want[std::size(frames)][std::size(situations)] = {
        {Payload, Payload, Payload, Payload, Payload},
        {Payload, Payload, Payload, Payload, Payload},
        {Payload, Payload, Payload, Payload, Payload},
        {Limit, Limit, Limit, Limit, Payload},
        {Limit, Limit, Limit, Limit, Payload},
    };
    // More room than any of the frames needs: what no allowance leaves, for the reference.
    constexpr size_t kReferenceRoom = 32 * MiB;
    for (size_t f = 0; f < std::size(frames); ++f) {
        for (size_t s = 0; s < std::size(situations); ++s) {
            on_fresh_thread([&, f, s] {
                const Frame& frame = frames[f];
                const size_t wire = frame.bytes.size() + 16;
                const Allowance allowance = situations[s].allowance(wire);
                const int32_t claimed = situations[s].claimed(frame.data.size());
                const size_t room = std::min(allowance.left, kReferenceRoom);
                const std::string limit_text =
                    "decompressed payload exceeds " + allowance.limit_text("bytes");

                auto r = payload_view(chunk(frame.bytes, kCompressionZstd, claimed), allowance);
                const std::string where = std::string(frame.name) + ", " + situations[s].name;
                const OneShot reference = one_shot(frame.bytes, room);
                if (reference.too_small && room == allowance.left) {
                    EXPECT_EQ(summary(r), limit_text) << where;
                } else if (!reference.error.empty()) {
                    EXPECT_EQ(summary(r), reference.error) << where;
                } else {
                    EXPECT_TRUE(r && *r == reference.payload) << where << ": " << summary(r);
                }
                EXPECT_EQ(summary(r),
                          want[f][s] == Payload
                              ? "payload of " + std::to_string(frame.data.size()) + " bytes"
                              : limit_text)
                    << where;
                if (r) {
                    EXPECT_TRUE(*r == frame.data) << where;
                }
            });
        }
    }
}

TEST(Decompress, ThreadsUseTheirOwnContextAndBuffer) {
    const std::string a = payload(3 << 20, 'a');
    const std::string b = payload(200000, 'k');
    std::barrier start(2);
    size_t capacity_a = 0, capacity_b = 0;
    int failures = 0;
    std::mutex m;
    auto run = [&](const std::string& data, int32_t size, size_t& capacity) {
        const ResponseData c = zstd_chunk(data, size);
        start.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
            auto r = payload_view(c);
            if (!r || *r != data) {
                std::lock_guard lock(m);
                ++failures;
            }
        }
        capacity = zstd_buffer_capacity();
    };
    std::thread ta(run, std::cref(a), static_cast<int32_t>(a.size()), std::ref(capacity_a));
    std::thread tb(run, std::cref(b), 0, std::ref(capacity_b));
    ta.join();
    tb.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(capacity_a, a.size());
    EXPECT_EQ(capacity_b, kInitialZstdCapacity);
}

TEST(DecodeDataTable, ChunkToTable) {
    const std::string table = from_hex("0a 01 61 12 04 0a 02 10 05");
    auto plain = decode_data_table(chunk(table, std::nullopt, 123456));  // size ignored
    ASSERT_TRUE(plain);
    EXPECT_EQ(dump(*plain), "headers=[a] rows=[[Number(5)]]");

    auto packed = decode_data_table(zstd_chunk(table, 0));
    ASSERT_TRUE(packed);
    EXPECT_EQ(dump(*packed), "headers=[a] rows=[[Number(5)]]");

    auto bad = decode_data_table(chunk(from_hex("12 03 0a 01 ff"), 0, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Protobuf decode failed: DataTable.data_table: "
                                       "DataValueList.values: DataValue: buffer underflow");

    auto unknown = decode_data_table(chunk(table, 9, 0));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ErrorKind::Decompress);
}

TEST(DecodeDataTable, AppendChunkReservesWithinBounds) {
    const std::string table = from_hex("12 04 0a 02 10 05");
    DataTable t;
    ASSERT_TRUE(append_chunk(chunk(table, std::nullopt, 6400), t));
    EXPECT_GE(t.row_capacity(), 100u);

    DataTable huge;  // a server's size claim does not make us reserve 33 million rows
    ASSERT_TRUE(append_chunk(chunk(table, std::nullopt, INT32_MAX), huge));
    EXPECT_EQ(huge.row_capacity(), kMaxRowReserve);

    ASSERT_TRUE(append_chunk(zstd_chunk(from_hex("0a 01 61 12 04 0a 02 10 06"), 9), t));
    EXPECT_EQ(dump(t), "headers=[a] rows=[[Number(5)],[Number(6)]]");
}
