#include "quorvane/direct/decode_pool.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "quorvane/base/lifetime.hpp"

namespace quorvane::direct {

using namespace std::chrono_literals;

// Decoding runs our own code only (no gRPC, no TLS): a small stack is plenty.
constexpr size_t kDecodeStack = size_t{256} << 10;

size_t decode_threads_for(unsigned cores) {
    return std::clamp<size_t>(cores > 2 ? cores - 1 : 1, 1, 7);
}

DecodePool& DecodePool::shared() {
    // Lives as long as the process: queries may still run on other threads while it exits.
    static lifetime::NeverDestroyed<DecodePool> pool(
        decode_threads_for(std::thread::hardware_concurrency()));
    return *pool;
}

DecodePool::DecodePool(size_t threads)
    : workers_({.name = "qv-decode",
                .max_threads = threads,
                .stack_bytes = kDecodeStack,
                .when_busy = WorkerPool::WhenBusy::Queue,
                .idle_exit = 2s}) {}

void DecodePool::submit(std::function<void()> task) {
    if (!workers_.try_submit(task)) task();
}

}  // namespace quorvane::direct
