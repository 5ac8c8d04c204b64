/*
 * Lists the current process's threads and reads their scheduling counters from the Linux /proc
 * task entries, and polls those listings until given thread names are gone.
 */
#include "support/threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quorvane::testing {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // A thread that exits between the listing and the read leaves no readable comm file; getline
    // then fails and the thread is skipped. getline also drops the trailing newline of comm.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

pid_t this_thread_id() { return ::gettid(); }

// Returns -1 when the status file cannot be opened, which happens once the thread is gone, or when
// it lacks the line. stol skips the whitespace after the colon.
long sleeps(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1;
}

// Matches names exactly against the full comm text. It succeeds only on a listing that shows none
// of them.
bool threads_gone(const std::vector<std::string>& names, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            const std::vector<std::string> listed = thread_names();
            return std::none_of(listed.begin(), listed.end(), [&](const std::string& name) {
                return std::find(names.begin(), names.end(), name) != names.end();
            });
        },
        limit);
}

}  // namespace quorvane::testing
