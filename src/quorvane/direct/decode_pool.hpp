// The threads that decode reply messages, shared by every query of the process: a handful, sized
// from the cores and started on first use (never at import). Each thread keeps its own zstd
// context and buffers from one message to the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::direct {

// Decode threads for a machine of `cores` cores: the rest of the machine less one core for the
// call, at least 1 and at most 7. A caller that waits for a whole reply (a DataFrame) leaves its
// core to them; one that builds Python objects meanwhile has its reply use two of them.
size_t decode_threads_for(unsigned cores);

class DecodePool {
public:
    // The process's pool, started on the first call.
    static DecodePool& shared();

    // Starts up to `threads` threads; fewer when the system refuses more.
    explicit DecodePool(size_t threads);
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;
    // Runs the tasks still queued, then joins the threads.
    ~DecodePool();

    // Runs `task` on a pool thread, tasks in the order submitted; on the calling thread at once
    // when the pool has no thread at all.
    void submit(std::function<void()> task);
    size_t size() const { return threads_.size(); }

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorvane::direct
