// The process's threads as the system lists them, for checks that a component started or ended
// its own, and that a thread has come to wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// Names of the process's threads, from /proc.
std::vector<std::string> thread_names();

// The system's id of the calling thread, for sleeps() on another thread.
pid_t this_thread_id();

// How many times thread `tid` of this process has gone to sleep so far, in a wait, on a lock or
// in a sleep (its voluntary context switches, from /proc); -1 once it is gone. A count that grew
// since a moment tells another thread that this one has come to wait since: a test sees it
// reach a wait instead of guessing how long that takes.
long sleeps(pid_t tid);

// Polls `done` every millisecond until it holds; false after `limit` (a bound for what is due,
// generous for a loaded machine, and below the tests' watchdogs, so that a failure says what
// it waited for).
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
