#include "quorvane/direct/decode_pool.hpp"

#include <pthread.h>
#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

namespace quorvane::direct {

size_t decode_threads_for(unsigned cores) {
    return std::clamp<size_t>(cores > 2 ? cores - 1 : 1, 1, 7);
}

DecodePool& DecodePool::shared() {
    // Lives as long as the process: queries may still run on other threads while it exits.
    static DecodePool& pool =
        *std::make_unique<DecodePool>(decode_threads_for(std::thread::hardware_concurrency()))
             .release();
    return pool;
}

DecodePool::DecodePool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] {
                pthread_setname_np(pthread_self(), "qv-decode");
                work();
            });
        } catch (const std::system_error&) {
            break;  // run with what started; with none, tasks run on the submitting thread
        }
    }
}

DecodePool::~DecodePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void DecodePool::submit(std::function<void()> task) {
    if (threads_.empty()) {
        task();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void DecodePool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace quorvane::direct
