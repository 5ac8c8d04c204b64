// Reply decoding on one core: a zstd-compressed trade table of 16 columns through the whole path
// (ResponseData, decompression, table, TradeTick records), and each stage alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/records.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"

using namespace quorvane::decode;

namespace {

void put_varint(std::string& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    out += static_cast<char>(v);
}

void put_bytes(std::string& out, uint8_t key, std::string_view body) {
    out += static_cast<char>(key);
    put_varint(out, body.size());
    out += body;
}

std::string number_cell(int64_t v) {
    std::string cell = "\x10";
    put_varint(cell, static_cast<uint64_t>(v));
    return cell;
}

std::string price_cell(int32_t value, int32_t type) {
    std::string price = "\x08";
    put_varint(price, static_cast<uint64_t>(static_cast<int64_t>(value)));
    price += '\x10';
    put_varint(price, static_cast<uint64_t>(type));
    std::string cell;
    put_bytes(cell, 0x1a, price);
    return cell;
}

// A day of trades: the 16 columns of TradeTick with plausible values.
std::string trade_table(size_t rows) {
    const char* headers[] = {"ms_of_day", "sequence", "ext_condition1", "ext_condition2",
                             "ext_condition3", "ext_condition4", "condition", "size",
                             "exchange", "price", "condition_flags", "price_flags",
                             "volume_type", "records_back", "price_type", "date"};
    std::string out;
    for (const char* h : headers) put_bytes(out, 0x0a, h);
    std::mt19937 rng(42);
    int32_t ms = 34200000, price = 18500;
    for (size_t r = 0; r < rows; ++r) {
        ms += static_cast<int32_t>(rng() % 40);
        price += static_cast<int32_t>(rng() % 5) - 2;
        const int64_t numbers[] = {ms, static_cast<int64_t>(r * 3 + 1000000), rng() % 4 == 0 ? 37 : 255, 255, 255,
                                   255, static_cast<int64_t>(rng() % 60), static_cast<int64_t>(1 + rng() % 300),
                                   static_cast<int64_t>(1 + rng() % 70)};
        std::string row;
        for (int64_t n : numbers) put_bytes(row, 0x0a, number_cell(n));
        put_bytes(row, 0x0a, price_cell(price, 8));
        for (int64_t n : {int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{8}, int64_t{20240105}})
            put_bytes(row, 0x0a, number_cell(n));
        put_bytes(out, 0x12, row);
    }
    return out;
}

constexpr size_t kRows = 100000;

struct Fixture {
    std::string table = trade_table(kRows);
    std::string message;  // one serialized ResponseData carrying the compressed table
    Fixture() {
        std::string packed(ZSTD_compressBound(table.size()), '\0');
        packed.resize(ZSTD_compress(packed.data(), packed.size(), table.data(), table.size(), 3));
        put_bytes(message, 0x0a, packed);
        message += "\x12\x02\x08\x01\x18";
        put_varint(message, table.size());
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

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

}  // namespace

BENCHMARK_MAIN();
