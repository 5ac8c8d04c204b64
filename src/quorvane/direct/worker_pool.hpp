// Threads that run tasks for the historical client, started only as tasks need them and given
// back after a while without work, each with a small stack, its signals blocked. The pool is an
// optimisation that may have no thread at all: a thread the system refuses (whatever refused it),
// or one that cannot prepare itself for lack of memory (base/thread_start.hpp), means fewer
// threads, and for a while no pool starts another; a task that finds none is left to its
// submitter.
//
// fork(): a child has none of its parent's threads. Fork handlers keep every pool's lock free at
// the fork, and in the child each pool forgets the parent's threads and queued tasks (without
// touching them) and starts threads of its own on next use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvane::direct {

class WorkerPool {
public:
    using Task = std::function<void()>;

    // What a task finds when every thread is busy and no other can be started.
    enum class WhenBusy : uint8_t {
        Queue,   // waits for a busy thread (refused only when the pool has no thread at all)
        Refuse,  // is refused: a task that may block for long must not wait behind another
    };

    struct Options {
        const char* name;  // thread name, at most 15 characters
        size_t max_threads;
        size_t stack_bytes;
        WhenBusy when_busy;
        std::chrono::milliseconds idle_exit;  // an idle thread ends after this long
    };

    explicit WorkerPool(Options options);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Runs the tasks still queued, then waits until every thread has ended.
    ~WorkerPool();

    // Hands `task` to an idle thread, else to a new one while fewer than max_threads run, else
    // as `when_busy` says. False, with `task` left as it was, when it is refused. A task must not
    // throw (the pool would drop what it throws).
    [[nodiscard]] bool try_submit(Task& task);

    size_t max_threads() const { return options_.max_threads; }
    // Threads running now (started and not yet ended).
    size_t threads() const;
    // Tasks queued or running now.
    size_t pending() const;

    // Fork handlers (worker_pool.cpp).
    struct Registry;

private:
    // What belongs to the threads of one process: forgotten, never destroyed, in a forked child.
    struct Crew {
        std::condition_variable wake;   // a task was queued, or the pool stops
        std::condition_variable ended;  // a thread ended while the pool stops
        std::deque<Task> tasks;
        size_t threads = 0;
        size_t idle = 0;     // threads waiting for a task
        size_t running = 0;  // tasks being run
    };

    struct ThreadStart;
    static void* thread_main(void* start);
    void work();
    bool start_thread();
    void forget_threads();
    bool known_to_fork_handlers();

    const Options options_;
    std::atomic<bool> forkable_{false};  // known to the fork handlers; else it runs no thread
    mutable std::mutex mutex_;
    std::unique_ptr<Crew> crew_;
    bool stopping_ = false;
};

}  // namespace quorvane::direct
