// Memory the I/O thread keeps per contract id: the previous tick of each kind, the bar derived
// from trades and the contract map's entry. Every id sends one frame of the kind (a server may
// number contracts as it likes, and a full-trades stream covers ~1.5 M options), then a market
// close clears the state.
// Counters per id: heap bytes after the ticks and still held after the clear; the process's
// resident bytes after the ticks and after the clear (what the allocator kept of the freed
// memory; the maps' own pages come straight from the system, which the heap counts do not
// see); and wire bytes (what the server had to send for it).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "quorvane/wqtr/frame_decode.hpp"
#include "quorvane/wqtr/protocol.hpp"
#include "support/wqtr_tick_encoder.hpp"

using namespace quorvane::wqtr;

namespace {

size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

size_t resident_bytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Option roots as full-trades streams carry them, and the longest a contract may have.
const std::string kShortRoot = "SPXW";
const std::string kLongestRoot = "ROOTOFSIXTEENBYT";

// One tick of each kind in `kinds` per id, ids 1..`ids`, as frames back to back; contracts are
// options of `root`.
std::vector<uint8_t> make_wire(int32_t ids, std::span<const MessageCode> kinds,
                               const std::string& root) {
    std::vector<uint8_t> wire;
    // The first tick of an id is absolute: the contract id, then the fields.
    std::vector<int64_t> quote = {0, 34200000, 10, 4, 15000, 0, 12, 7, 15010, 0, 8, 20240102};
    std::vector<int64_t> trade = {0, 34200000, 1000, 0, 0, 0, 0, 0,       100,
                                  4, 15005,    0,    0, 0, 0, 8, 20240102};
    std::vector<int64_t> oi = {0, 34200000, 15000, 20240102};
    std::vector<int64_t> bar = {0, 34200000, 15000, 15010, 14990, 15005, 10000, 100, 8, 20240102};
    for (int32_t id = 1; id <= ids; ++id) {
        for (const MessageCode code : kinds) {
            if (code == MessageCode::Contract) {
                const Contract option =
                    Contract::option(root, 20240119 + id % 30, id % 2 == 0, 100000 + id);
                const std::vector<uint8_t> payload =
                    protocol::build_subscribe_payload(id, option).value();
                quorvane::testing::append_frame(wire, code, payload);
                continue;
            }
            std::vector<int64_t>& slots = code == MessageCode::Quote          ? quote
                                          : code == MessageCode::Trade        ? trade
                                          : code == MessageCode::OpenInterest ? oi
                                                                              : bar;
            slots[0] = id;
            quorvane::testing::append_frame(wire, code, quorvane::testing::encode_slots(slots));
        }
    }
    return wire;
}

void run(benchmark::State& state, std::vector<MessageCode> kinds,
         const std::string& root = kShortRoot) {
    const auto ids = static_cast<int32_t>(state.range(0));
    const std::vector<uint8_t> wire = make_wire(ids, kinds, root);
    size_t held = 0;
    size_t after_clear = 0;
    size_t resident_held = 0;
    size_t resident_after_clear = 0;
    for (auto _ : state) {
        malloc_trim(0);  // what earlier runs freed does not hide what this one keeps
        SessionState session;
        const size_t before = heap_in_use();
        const size_t resident_before = resident_bytes();
        {
            DeltaState deltas;
            for (size_t i = 0; i < wire.size(); i += 2 + wire[i]) {
                const std::span<const uint8_t> payload(wire.data() + i + 2, wire[i]);
                benchmark::DoNotOptimize(decode_frame(static_cast<MessageCode>(wire[i + 1]),
                                                      payload, session, deltas, true));
            }
            held = heap_in_use() - before;
            resident_held = resident_bytes() - resident_before;
            benchmark::DoNotOptimize(decode_frame(MessageCode::Stop, {}, session, deltas, true));
            after_clear = heap_in_use() - before;
            const size_t resident = resident_bytes();
            resident_after_clear = resident > resident_before ? resident - resident_before : 0;
        }
    }
    const auto per_id = [&](size_t bytes) {
        return static_cast<double>(bytes) / static_cast<double>(ids);
    };
    state.counters["heap_per_id"] = per_id(held);
    state.counters["heap_after_clear_per_id"] = per_id(after_clear);
    state.counters["rss_per_id"] = per_id(resident_held);
    state.counters["rss_after_clear_per_id"] = per_id(resident_after_clear);
    state.counters["wire_per_id"] = per_id(wire.size());
    state.counters["rss_MiB"] = static_cast<double>(resident_held) / (1024.0 * 1024.0);
}

void BM_StatePerId_Quote(benchmark::State& state) { run(state, {MessageCode::Quote}); }
void BM_StatePerId_Trade(benchmark::State& state) { run(state, {MessageCode::Trade}); }
void BM_StatePerId_OpenInterest(benchmark::State& state) {
    run(state, {MessageCode::OpenInterest});
}
// A server bar keeps both its previous tick and the derived bar it seeds.
void BM_StatePerId_Bar(benchmark::State& state) { run(state, {MessageCode::Ohlcvc}); }
// The contract map's entry of an option (a CONTRACT frame has the subscribe payload's layout).
void BM_StatePerId_Contract(benchmark::State& state) { run(state, {MessageCode::Contract}); }
void BM_StatePerId_Contract16ByteRoot(benchmark::State& state) {
    run(state, {MessageCode::Contract}, kLongestRoot);
}
void BM_StatePerId_AllKinds(benchmark::State& state) {
    run(state,
        {MessageCode::Quote, MessageCode::Trade, MessageCode::OpenInterest, MessageCode::Ohlcvc});
}

constexpr int64_t kFullTrades = 1'500'000;
BENCHMARK(BM_StatePerId_Quote)
    ->Arg(100'000)
    ->Arg(kFullTrades)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatePerId_Trade)
    ->Arg(100'000)
    ->Arg(kFullTrades)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatePerId_OpenInterest)
    ->Arg(kFullTrades)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatePerId_Bar)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatePerId_Contract)->Arg(kFullTrades)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatePerId_Contract16ByteRoot)
    ->Arg(1'000'000)
    ->Arg(4'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatePerId_AllKinds)->Arg(kFullTrades)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
