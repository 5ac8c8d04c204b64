/*
 * Runs a watcher thread that aborts the process once no progress has been reported for the limit.
 * progress() stores the current steady_clock tick count in an atomic. Each time its timed wait
 * ends, the watcher rebuilds the deadline from that count. The destructor sets done_ under the
 * mutex and wakes the watcher, which returns, and then joins it.
 */
#include "support/watchdog.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvane::testing {

Watchdog::Watchdog(std::chrono::milliseconds limit)
    : limit_(limit), last_progress_(Clock::now().time_since_epoch().count()) {
    // Started in the body, after every member it reads is initialised.
    thread_ = std::thread([this] { watch(); });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
}

void Watchdog::progress() {
    // Relaxed order is enough: the watcher needs only the value itself, and no other data is
    // published through it.
    last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

Watchdog::Clock::time_point Watchdog::deadline() const {
    return Clock::time_point(Clock::duration(last_progress_.load(std::memory_order_relaxed))) +
           limit_;
}

void Watchdog::watch() {
    std::unique_lock lock(mutex_);
    // Progress reported meanwhile moves the end on: the wait then goes on to the new one.
    do {
        // A true result means done_ was set. On a time-out the loop re-reads the deadline. For
        // example, with a limit of 5 s and progress reported at 3 s, the wake at 5 s finds the
        // deadline now at 8 s and waits again.
        if (done_cv_.wait_until(lock, deadline(), [this] { return done_; })) return;
    } while (Clock::now() < deadline());
    std::fprintf(stderr, "test timed out: no progress for %lld ms\n",
                 static_cast<long long>(limit_.count()));
    std::abort();
}

}  // namespace quorvane::testing
