#include "quorvane/base/limits.hpp"

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "quorvane/base/signals.hpp"

namespace quorvane::limits {
namespace {

using Clock = std::chrono::steady_clock;

// What a thread's first allocation may reserve besides its stack: glibc gives a thread that
// finds no free malloc arena a new one, 64 MiB of address space on 64-bit systems.
constexpr size_t kArenaReserve = size_t{64} << 20;
// The stack a thread gets when its maker does not choose one (glibc takes RLIMIT_STACK, 8 MiB
// on common systems).
constexpr size_t kDefaultStack = size_t{8} << 20;

// Threads our pools leave to the rest of the process under a limit on threads: gRPC and the
// stream start theirs as they need them, and gRPC does not recover from a refused one.
constexpr size_t kThreadReserve = 8;

// Below this much room for threads, gRPC may have met the limit: its timer, executor and
// event-engine threads come and go, and other processes count too.
constexpr size_t kGrpcThreadRoom = 256;

// How long pools start no thread after one was refused.
constexpr auto kRefusedBackoff = std::chrono::seconds(10);

constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
std::atomic<Clock::rep> g_last_refusal{kNever};

// Whether the process's cgroup (or one above it) bounds its tasks, as adapt_to_limits found.
std::atomic<bool> g_tasks_bounded{false};

// Test hook: threads_may_have_been_refused answers no, as it does wherever it cannot see what
// refused a thread: what must hold whatever it answers is tested so.
std::atomic<bool> g_misjudged{false};

size_t to_size(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    size_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// The soft limit `resource`, or nullopt when there is none.
std::optional<size_t> soft_limit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<size_t>(limit.rlim_cur);
}

// RLIMIT_NPROC when it binds the process: root is not held to it.
std::optional<size_t> thread_limit() {
    if (getuid() == 0) return std::nullopt;
    return soft_limit(RLIMIT_NPROC);
}

// The first word of a file as a number; nullopt for "max", or when it cannot be read.
std::optional<size_t> file_number(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return std::nullopt;
    return to_size(word);
}

// The directory of the process's cgroup that holds the pids controller's files, and the mount
// root above which no cgroup lies.
struct PidsCgroup {
    std::string root;
    std::string dir;
};

std::optional<PidsCgroup> pids_cgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::optional<PidsCgroup> unified;
    while (std::getline(in, line)) {
        // "hierarchy-id:controllers:path"; the unified hierarchy has no controllers listed.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            unified = PidsCgroup{"/sys/fs/cgroup", "/sys/fs/cgroup" + path};
            continue;
        }
        for (size_t start = 0; start <= controllers.size();) {
            const size_t end = std::min(controllers.find(',', start), controllers.size());
            if (controllers.substr(start, end - start) == "pids")
                return PidsCgroup{"/sys/fs/cgroup/pids", "/sys/fs/cgroup/pids" + path};
            start = end + 1;
        }
    }
    return unified;
}

// Tasks the process's cgroup and its ancestors still allow, or nullopt without a bound.
std::optional<size_t> cgroup_tasks_left() {
    const auto cgroup = pids_cgroup();
    if (!cgroup) return std::nullopt;
    std::optional<size_t> left;
    for (std::string dir = cgroup->dir; dir.size() >= cgroup->root.size();) {
        if (const auto max = file_number(dir + "/pids.max")) {
            const size_t current = file_number(dir + "/pids.current").value_or(0);
            const size_t here = *max > current ? *max - current : 0;
            left = left ? std::min(*left, here) : here;
        }
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        dir.resize(slash);
    }
    return left;
}

// Tasks the kernel still allows in the whole system (threads-max, pid_max), or nullopt when
// that cannot be read.
std::optional<size_t> system_tasks_left() {
    // /proc/loadavg: "0.20 0.18 0.12 1/80 11206": the fourth field counts every task.
    std::ifstream in("/proc/loadavg");
    std::string skip, tasks;
    if (!(in >> skip >> skip >> skip >> tasks)) return std::nullopt;
    const size_t slash = tasks.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const size_t existing = to_size(std::string_view(tasks).substr(slash + 1));
    const auto threads_max = file_number("/proc/sys/kernel/threads-max");
    const auto pid_max = file_number("/proc/sys/kernel/pid_max");
    if (!threads_max && !pid_max) return std::nullopt;
    const size_t most = std::min(threads_max.value_or(SIZE_MAX), pid_max.value_or(SIZE_MAX));
    return most > existing ? most - existing : 0;
}

// The threads of every process whose real user is the caller's: what RLIMIT_NPROC counts.
size_t user_tasks() {
    const uid_t uid = getuid();
    std::unique_ptr<DIR, decltype(&::closedir)> proc(::opendir("/proc"), &::closedir);
    if (!proc) return 0;
    size_t tasks = 0;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name = entry->d_name;
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream in("/proc/" + std::string(name) + "/status");
        std::string line;
        bool same_user = false;
        while (std::getline(in, line)) {
            const std::string_view l(line);
            if (l.starts_with("Uid:")) same_user = to_size(l.substr(4)) == uid;
            else if (l.starts_with("Threads:") && same_user) tasks += to_size(l.substr(8));
        }
    }
    return tasks;
}

bool user_chose_arena_bound() {
    if (std::getenv("MALLOC_ARENA_MAX")) return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables &&
           std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos;
}

}  // namespace

ProcessUsage process_usage() {
    ProcessUsage usage;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view l(line);
        if (l.starts_with("VmSize:")) usage.address_space = to_size(l.substr(7)) << 10;  // in kB
        else if (l.starts_with("VmData:")) usage.data = to_size(l.substr(7)) << 10;
        else if (l.starts_with("Threads:")) usage.threads = to_size(l.substr(8));
    }
    return usage;
}

size_t library_address_reserve() {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // gRPC's executors and timers, its event-engine pool, the decode pool (at most 7), call
    // threads, the stream's threads and a channel's end.
    const size_t threads = 5 + cores + std::min<size_t>(cores, 7) + 4 + 3 + 1;
    return threads * (kArenaReserve + kDefaultStack);
}

bool address_limit_is_tight(size_t limit, size_t used) {
    const size_t reserve = library_address_reserve();
    return used > limit || limit - used < reserve;
}

void adapt_to_limits() {
    if (const char* misjudge = std::getenv("QUORVANE_MISJUDGE_LIMITS"); misjudge && *misjudge)
        g_misjudged.store(true, std::memory_order_relaxed);
    g_tasks_bounded.store(cgroup_tasks_left().has_value(), std::memory_order_relaxed);
    const auto address_limit = soft_limit(RLIMIT_AS);
    if (!address_limit || !address_limit_is_tight(*address_limit, process_usage().address_space))
        return;
    if (!user_chose_arena_bound()) mallopt(M_ARENA_MAX, kArenasUnderAddressLimit);
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

bool room_for_thread(size_t stack_bytes) {
    if (thread_refused_within(kRefusedBackoff)) return false;
    const auto address_limit = soft_limit(RLIMIT_AS);
    const auto threads_limit = thread_limit();
    if (g_tasks_bounded.load(std::memory_order_relaxed)) {
        const auto tasks_left = cgroup_tasks_left();
        if (tasks_left && *tasks_left < 1 + kThreadReserve) return false;
    }
    if (!address_limit && !threads_limit) return true;
    const ProcessUsage usage = process_usage();
    // Under an address-space limit, what a thread may reserve must leave at least half the limit
    // free: the queries' own buffers need the room more than decoding needs another thread.
    if (address_limit && usage.address_space + stack_bytes + kArenaReserve > *address_limit / 2)
        return false;
    // The user's other processes count against the thread limit too, but cannot be known here.
    return !threads_limit || usage.threads + 1 + kThreadReserve <= *threads_limit;
}

void thread_refused() { g_last_refusal.store(Clock::now().time_since_epoch().count()); }

bool thread_refused_within(Clock::duration window) {
    const Clock::rep last = g_last_refusal.load();
    return last != kNever && Clock::now().time_since_epoch().count() - last <= window.count();
}

bool threads_may_have_been_refused() {
    if (g_misjudged.load(std::memory_order_relaxed)) return false;
    if (g_last_refusal.load() != kNever) return true;
    const auto address_limit = soft_limit(RLIMIT_AS);
    const auto data_limit = soft_limit(RLIMIT_DATA);
    if (address_limit || data_limit) {
        const ProcessUsage usage = process_usage();
        if (address_limit && address_limit_is_tight(*address_limit, usage.address_space))
            return true;
        if (data_limit && address_limit_is_tight(*data_limit, usage.data)) return true;
    }
    if (const auto limit = thread_limit(); limit && user_tasks() + kGrpcThreadRoom > *limit)
        return true;
    if (g_tasks_bounded.load(std::memory_order_relaxed)) {
        const auto left = cgroup_tasks_left();
        if (left && *left < kGrpcThreadRoom) return true;
    }
    const auto left = system_tasks_left();
    return left && *left < kGrpcThreadRoom;
}

int thread_start_error(size_t count) {
    // The threads wait at the gate until every one has been tried.
    std::mutex gate;
    std::unique_lock closed(gate);
    std::vector<pthread_t> started;
    started.reserve(count);
    int refused = 0;
    {
        const AsyncSignalsBlocked blocked;
        for (size_t i = 0; i < count && refused == 0; ++i) {
            pthread_t id;
            refused = pthread_create(
                &id, nullptr,
                [](void* g) -> void* {
                    std::lock_guard pass(*static_cast<std::mutex*>(g));
                    return nullptr;
                },
                &gate);
            if (refused == 0) started.push_back(id);
        }
    }
    closed.unlock();
    for (pthread_t id : started) pthread_join(id, nullptr);
    return refused;
}

int descriptor_shortage() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

}  // namespace quorvane::limits
