// Events through the ring from the I/O thread's side to the callback on the consumer thread:
// quotes (no allocation) and server texts (an owned string each), with the production ring size
// and the smallest one, where the producer keeps waiting for the consumer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "quorvane/wqtr/ring.hpp"

using namespace quorvane::wqtr;
using quorvane::Result;

namespace {

WqtrEvent quote(int32_t n) {
    WqtrData::Quote q;
    q.contract_id = n;
    q.bid = 1500;
    q.ask = 1510;
    return WqtrEvent{WqtrData{q}};
}

WqtrEvent text(int32_t n) {
    return WqtrEvent{WqtrControl{WqtrControl::ServerError{"server text " + std::to_string(n)}}};
}

template <WqtrEvent (*Make)(int32_t)>
void BM_RingDelivery(benchmark::State& state) {
    const size_t ring_size = static_cast<size_t>(state.range(0));
    constexpr int32_t kBatch = 100'000;
    std::atomic<int64_t> delivered{0};
    for (auto _ : state) {
        Result<RingProducer> ring = RingProducer::start(ring_size, [&](const WqtrEvent&) {
            delivered.fetch_add(1, std::memory_order_relaxed);
        });
        if (!ring) {
            state.SkipWithError("ring did not start");
            return;
        }
        for (int32_t i = 0; i < kBatch; ++i) ring->publish(Make(i));
        ring->stop();  // waits until every event was delivered
    }
    state.SetItemsProcessed(delivered.load());
}

}  // namespace

BENCHMARK(BM_RingDelivery<quote>)
    ->Name("ring/quotes")
    ->Arg(131072)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RingDelivery<text>)
    ->Name("ring/texts")
    ->Arg(131072)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
