// Reply decoding on one core: a zstd-compressed trade table of 16 columns through the whole path
// (ResponseData, decompression, table, TradeTick records), and each stage alone. Beside each, the
// same bytes read by libprotobuf's generated messages of the tests' reply schema, the reference
// our decoder is measured against.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zstd.h>

#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/records.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"
#include "reply_messages.pb.h"
#include "support/table_fixtures.hpp"
#include "support/zstd.hpp"

using namespace quorvane::decode;
using quorvane::testing::Cell;

namespace {

constexpr std::array<const char*, 16> kTradeHeaders = {
    "ms_of_day",      "sequence",       "ext_condition1",  "ext_condition2",
    "ext_condition3", "ext_condition4", "condition",       "size",
    "exchange",       "price",          "condition_flags", "price_flags",
    "volume_type",    "records_back",   "price_type",      "date"};

// A day of trades: the 16 columns of TradeTick with plausible values.
std::string trade_table(size_t rows) {
    std::mt19937 rng(42);
    int32_t ms = 34200000, price = 18500;
    std::vector<std::vector<Cell>> cells(rows);
    for (size_t r = 0; r < rows; ++r) {
        ms += static_cast<int32_t>(rng() % 40);
        price += static_cast<int32_t>(rng() % 5) - 2;
        const int64_t numbers[] = {ms,
                                   static_cast<int64_t>(r * 3 + 1000000),
                                   rng() % 4 == 0 ? 37 : 255,
                                   255,
                                   255,
                                   255,
                                   static_cast<int64_t>(rng() % 60),
                                   static_cast<int64_t>(1 + rng() % 300),
                                   static_cast<int64_t>(1 + rng() % 70)};
        std::vector<Cell>& row = cells[r];
        row.assign(std::begin(numbers), std::end(numbers));
        row.emplace_back(Price{price, 8});
        for (const int64_t n : {0, 0, 0, 0, 8, 20240105}) row.emplace_back(n);
    }
    return quorvane::testing::table_bytes({kTradeHeaders.begin(), kTradeHeaders.end()}, cells);
}

constexpr size_t kRows = 100000;

struct Fixture {
    std::string table = trade_table(kRows);
    // One serialized ResponseData carrying the compressed table.
    std::string message = quorvane::testing::response_bytes(
        quorvane::testing::zstd_compress(table, 3), CompressionDescription{kCompressionZstd, 3},
        static_cast<int32_t>(table.size()));
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                  benchmark::Counter::kIsRate);
}

// Our decoder --------------------------------------------------------------------------------

void BM_WholePath(benchmark::State& state) {
    const Fixture& f = fixture();
    state.counters["table_bytes"] = static_cast<double>(f.table.size());
    state.counters["message_bytes"] = static_cast<double>(f.message.size());
    for (auto _ : state) {
        auto chunk = decode_response_data(f.message);
        DataTable table;
        if (!chunk || !append_chunk(*chunk, table)) state.SkipWithError("decode failed");
        auto ticks = parse_trade_ticks(table);
        benchmark::DoNotOptimize(ticks.data());
    }
    report(state);
}
BENCHMARK(BM_WholePath)->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& state) {
    auto chunk = decode_response_data(fixture().message);
    for (auto _ : state) {
        auto payload = payload_view(*chunk);
        benchmark::DoNotOptimize(payload->data());
    }
    report(state);
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond);

// What a payload of each size costs when the size is known and when it is not, on a thread whose
// buffer is fresh (as a decode thread's is at first, and after a query that grew it past what it
// keeps): claimed truly (one call into a buffer of the exact size), named only by the frame
// header under a claim that is not believed (the same, sized from the header), or known nowhere
// (a claim that is not believed, a frame without its size: the buffer doubles from its starting
// capacity, decompressing again each time). Sizes just past a power of two MiB (2, 8 and 32),
// the doubling's worst case. Every iteration runs on a thread of its own, the known sizes'
// included.
enum class SizeKnown { Claimed, Named, Nowhere };

void BM_DecompressBySizeKnown(benchmark::State& state) {
    const auto rows = static_cast<size_t>(state.range(0));
    const auto known = static_cast<SizeKnown>(state.range(1));
    const std::string table = trade_table(rows);
    const std::string frame = known == SizeKnown::Nowhere
                                  ? quorvane::testing::zstd_compress_unsized(table)
                                  : quorvane::testing::zstd_compress(table, 3);
    const int32_t claimed =
        known == SizeKnown::Claimed ? static_cast<int32_t>(table.size()) : INT32_MAX;
    auto chunk = decode_response_data(quorvane::testing::response_bytes(
        frame, CompressionDescription{kCompressionZstd, 3}, claimed));
    bool failed = false;
    for (auto _ : state) {
        std::thread([&] {
            auto payload = payload_view(*chunk);
            failed |= !payload || payload->size() != table.size();
        }).join();
    }
    if (failed) state.SkipWithError("decompress failed");
    state.counters["payload_MiB"] = static_cast<double>(table.size()) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * table.size()));
}
BENCHMARK(BM_DecompressBySizeKnown)
    ->ArgNames({"rows", "known"})
    ->ArgsProduct({{kRows / 4, kRows, 4 * kRows},
                   {static_cast<int>(SizeKnown::Claimed), static_cast<int>(SizeKnown::Named),
                    static_cast<int>(SizeKnown::Nowhere)}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DecodeTable(benchmark::State& state) {
    for (auto _ : state) {
        auto table = decode_table(fixture().table);
        benchmark::DoNotOptimize(table->cell_count());
    }
    report(state);
}
BENCHMARK(BM_DecodeTable)->Unit(benchmark::kMillisecond);

// Decoding into storage that is already there: the table decoder's own work, without the page
// faults of fresh memory.
void BM_DecodeTableReused(benchmark::State& state) {
    DataTable table;
    for (auto _ : state) {
        table.clear();
        if (!append_table(fixture().table, table)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(table.cell_count());
    }
    report(state);
}
BENCHMARK(BM_DecodeTableReused)->Unit(benchmark::kMillisecond);

void BM_TradeRecords(benchmark::State& state) {
    const DataTable table = decode_table(fixture().table).value();
    for (auto _ : state) {
        auto ticks = parse_trade_ticks(table);
        benchmark::DoNotOptimize(ticks.data());
    }
    report(state);
}
BENCHMARK(BM_TradeRecords)->Unit(benchmark::kMillisecond);

// libprotobuf ---------------------------------------------------------------------------------

// TradeTick records from a parsed table the way our reader builds them: every column looked up
// once by header, then each field read from its cell (0 where the cell is missing or of another
// kind).
std::vector<vxbe::TradeTick> protobuf_trade_ticks(const reply_schema::DataTable& table) {
    std::array<int, kTradeHeaders.size()> at{};
    for (size_t f = 0; f < kTradeHeaders.size(); ++f) {
        // The price type comes from the price column's cell.
        const std::string_view name =
            kTradeHeaders[f] == std::string_view("price_type") ? "price" : kTradeHeaders[f];
        at[f] = -1;
        for (int h = 0; h < table.headers_size() && at[f] < 0; ++h)
            if (table.headers(h) == name) at[f] = h;
    }
    const auto cell = [](const reply_schema::DataValueList& row, int col) {
        return col >= 0 && col < row.values_size() ? &row.values(col) : nullptr;
    };
    std::vector<vxbe::TradeTick> out;
    out.reserve(static_cast<size_t>(table.data_table_size()));
    for (const reply_schema::DataValueList& row : table.data_table()) {
        std::array<int32_t, kTradeHeaders.size()> fields{};
        for (size_t f = 0; f < fields.size(); ++f) {
            const reply_schema::DataValue* v = cell(row, at[f]);
            if (!v) continue;
            if (v->has_number()) fields[f] = static_cast<int32_t>(v->number());
            else if (v->has_price()) fields[f] = f == 14 ? v->price().type() : v->price().value();
        }
        vxbe::TradeTick t;
        int32_t* members[] = {
            &t.ms_of_day,      &t.sequence,       &t.ext_condition1,  &t.ext_condition2,
            &t.ext_condition3, &t.ext_condition4, &t.condition,       &t.size,
            &t.exchange,       &t.price,          &t.condition_flags, &t.price_flags,
            &t.volume_type,    &t.records_back,   &t.price_type,      &t.date};
        for (size_t f = 0; f < fields.size(); ++f) *members[f] = fields[f];
        out.push_back(t);
    }
    return out;
}

void BM_Protobuf_WholePath(benchmark::State& state) {
    const Fixture& f = fixture();
    std::string payload;
    for (auto _ : state) {
        reply_schema::ResponseData message;
        reply_schema::DataTable table;
        if (!message.ParseFromString(f.message)) state.SkipWithError("parse failed");
        payload.resize(static_cast<size_t>(message.original_size()));
        const size_t n =
            ZSTD_decompress(payload.data(), payload.size(), message.compressed_data().data(),
                            message.compressed_data().size());
        if (ZSTD_isError(n) || !table.ParseFromArray(payload.data(), static_cast<int>(n)))
            state.SkipWithError("parse failed");
        auto ticks = protobuf_trade_ticks(table);
        benchmark::DoNotOptimize(ticks.data());
    }
    report(state);
}
BENCHMARK(BM_Protobuf_WholePath)->Unit(benchmark::kMillisecond);

void BM_Protobuf_DecodeTable(benchmark::State& state) {
    for (auto _ : state) {
        reply_schema::DataTable table;
        if (!table.ParseFromString(fixture().table)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(table.data_table_size());
    }
    report(state);
}
BENCHMARK(BM_Protobuf_DecodeTable)->Unit(benchmark::kMillisecond);

// Parsing into a message that is already there: libprotobuf reuses the cleared sub-messages.
void BM_Protobuf_DecodeTableReused(benchmark::State& state) {
    reply_schema::DataTable table;
    for (auto _ : state) {
        if (!table.ParseFromString(fixture().table)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(table.data_table_size());
    }
    report(state);
}
BENCHMARK(BM_Protobuf_DecodeTableReused)->Unit(benchmark::kMillisecond);

void BM_Protobuf_TradeRecords(benchmark::State& state) {
    reply_schema::DataTable table;
    table.ParseFromString(fixture().table);
    // Both readers must make the same records, or the comparison means nothing.
    const auto ours = parse_trade_ticks(decode_table(fixture().table).value());
    const auto theirs = protobuf_trade_ticks(table);
    if (ours.size() != theirs.size() ||
        std::memcmp(ours.data(), theirs.data(), ours.size() * sizeof(vxbe::TradeTick)) != 0)
        state.SkipWithError("the records differ from our decoder's");
    for (auto _ : state) {
        auto ticks = protobuf_trade_ticks(table);
        benchmark::DoNotOptimize(ticks.data());
    }
    report(state);
}
BENCHMARK(BM_Protobuf_TradeRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
