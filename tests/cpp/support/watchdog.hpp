// Hard time-out for tests that talk to a (fake) service: aborts the test binary when the guarded
// scope makes no progress for its limit, so a hung call fails instead of stalling the suite. A
// scope that never reports progress is bounded as a whole; one that does (`progress()`, e.g. on
// every event it receives) only for the time since it last did, so that a loaded machine, which
// slows the scope down but never stops it, cannot make it fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane::testing {

class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

    // The guarded scope moved on: the limit counts again from now. Cheap, from any thread.
    void progress();

private:
    using Clock = std::chrono::steady_clock;

    Clock::time_point deadline() const;
    void watch();

    const std::chrono::milliseconds limit_;
    std::atomic<Clock::rep> last_progress_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace quorvane::testing
