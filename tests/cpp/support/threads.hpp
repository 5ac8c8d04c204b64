// The process's threads as the system lists them, for checks that a component started or ended
// its own.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// Names of the process's threads, from /proc.
std::vector<std::string> thread_names();

// Polls `done` every millisecond until it holds; false after `limit`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until no thread of the process bears one of `names`; false after `limit`. A check that
// threads have ended needs the wait even after joining them: a joined thread stays listed in /proc
// until the kernel has reaped it, a moment later.
bool threads_gone(const std::vector<std::string>& names,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quorvane::testing
