// Stream events on their way to a poller: conversion into buffered events (prices scaled) and the
// queue between the stream's consumer thread and the polling thread. The Python dict made per
// event comes on top of this.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "quorvane/polling/event_feed.hpp"

using namespace quorvane::polling;
using namespace quorvane::wqtr;

namespace {

std::vector<WqtrEvent> make_events(size_t n) {
    std::vector<WqtrEvent> events;
    events.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto k = static_cast<int32_t>(i);
        if (i % 4 == 3)
            events.push_back({WqtrData{WqtrData::Trade{1, k, k, 0, 0, 0, 0, 0, 100, 4,
                                                       18523 + k % 7, 0, 0, 0, 0, 8, 20240102}}});
        else
            events.push_back({WqtrData{WqtrData::Quote{1, k, 10, 4, 18520 + k % 5, 0, 12, 7,
                                                       18530 + k % 5, 0, 8, 20240102}}});
    }
    return events;
}

void BM_Convert(benchmark::State& state) {
    const auto events = make_events(4096);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wqtr_event_to_buffered(events[i++ & 4095]));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Convert);

// One thread converts and queues (the callback), the benchmark thread takes them out in order.
void BM_CallbackToPoller(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(0));
    const auto events = make_events(batch);
    for (auto _ : state) {
        EventFeed feed = make_event_feed();
        std::thread producer([&events, callback = std::move(feed.callback)] {
            for (const WqtrEvent& e : events) callback(e);
        });
        size_t taken = 0;
        while (feed.receiver->recv_for(std::chrono::seconds(10)).status == RecvStatus::Item)
            ++taken;
        producer.join();
        if (taken != batch) state.SkipWithError("events lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_CallbackToPoller)->Arg(100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
