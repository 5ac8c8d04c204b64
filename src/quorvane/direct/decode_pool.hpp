// The threads that decode reply messages, shared by every query of the process: a handful, sized
// from the cores, started as decoding needs them (never at import) and given back when idle. Each
// thread keeps its own zstd context and buffers from one message to the next.
#pragma once

#include <cstddef>
#include <functional>

#include "quorvane/direct/worker_pool.hpp"

namespace quorvane::direct {

// Decode threads for a machine of `cores` cores: the rest of the machine less one core for the
// call, at least 1 and at most 7. A caller that waits for a whole reply (a DataFrame) leaves its
// core to them; one that builds Python objects meanwhile has its reply use two of them.
size_t decode_threads_for(unsigned cores);

class DecodePool {
public:
    // The process's pool, made on the first call (it starts no thread before a task needs one).
    static DecodePool& shared();

    // At most `threads` threads; fewer when the system refuses more.
    explicit DecodePool(size_t threads);

    // Runs `task` on a pool thread, tasks in the order submitted; on the calling thread at once
    // when the pool has no thread and can start none. `task` must not throw.
    void submit(std::function<void()> task);
    // The threads it may run at once.
    size_t size() const { return workers_.max_threads(); }
    // The threads running now.
    size_t threads() const { return workers_.threads(); }

private:
    WorkerPool workers_;
};

}  // namespace quorvane::direct
