#include "support/watchdog.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvane::testing {

Watchdog::Watchdog(std::chrono::milliseconds limit)
    : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
              std::fprintf(stderr, "test timed out after %lld ms\n",
                           static_cast<long long>(limit.count()));
              std::abort();
          }
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
}

}  // namespace quorvane::testing
