#include "quorvane/base/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <curl/curl.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/limits.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/signals.hpp"

namespace quorvane::runtime {
namespace {

std::mutex g_build_mutex;
std::atomic<bool> g_built{false};

// gRPC writes to stderr by default; its messages go to our logger instead.
void grpc_log(gpr_log_func_args* args) {
    auto level = spdlog::level::debug;
    if (args->severity == GPR_LOG_SEVERITY_ERROR) level = spdlog::level::err;
    if (!log::enabled(log::Target::Direct, level)) return;
    // gRPC's messages can quote what a peer sent.
    log::event(log::Target::Direct, level, "grpc", log::kv("message", log::escape(args->message)),
               log::kv("file", args->file));
}

// ---- fork() and gRPC's lifetime -------------------------------------------------------------

enum class ForkState : uint8_t { Usable, ForkedWithGrpcInUse };

// What this process does with gRPC, under g_mutex. The fork handlers hold the mutex from before
// the fork to after it, so that nothing changes meanwhile and what they saw still holds at the
// fork.
std::mutex g_mutex;
std::condition_variable g_shutdown_ended;
uint64_t g_opening = 0;        // threads opening a client (OpeningClient)
uint64_t g_holds = 0;          // GrpcHold objects alive
bool g_shutting_down = false;  // gRPC's shutdown runs on a thread of its own
bool g_left_started = false;   // gRPC stays started for the rest of the process
// Set by the prepare handler for the fork under way.
bool g_grpc_in_use_at_fork = false;
// This process's lot; children inherit it.
std::atomic<ForkState> g_state{ForkState::Usable};

// A process that cannot use gRPC leaves it alone, at forks too: its copy of gRPC's state may hold
// locks of threads that exist only in the process it was forked from.
bool grpc_left_alone() { return g_state.load() != ForkState::Usable; }

void before_fork() {
    g_mutex.lock();
    // While gRPC shuts down its own lock is held: it is not asked then.
    g_grpc_in_use_at_fork =
        !grpc_left_alone() && (g_opening > 0 || g_holds > 0 || g_shutting_down || g_left_started ||
                               grpc_is_initialized() != 0);
}

void after_fork_in_parent() { g_mutex.unlock(); }

void after_fork_in_child() {
    if (g_grpc_in_use_at_fork) g_state = ForkState::ForkedWithGrpcInUse;
    g_opening = 0;  // the parent's threads are not in this process
    g_mutex.unlock();
}

// With g_mutex held: whether gRPC stays started, deciding it for good the first time.
bool stays_started_locked() {
    if (!g_left_started && limits::threads_may_have_been_refused()) {
        g_left_started = true;
        log::info(log::Target::Direct, "gRPC stays started for the rest of the process",
                  log::kv("reason", "a limit on threads or address space, or a refused thread"));
    }
    return g_left_started;
}

// The last hold's shutdown, on a thread of its own so that its release can stop waiting.
void* shut_grpc_down(void*) {
    pthread_setname_np(pthread_self(), "qv-grpc-end");
    grpc_shutdown();
    std::lock_guard lock(g_mutex);
    g_shutting_down = false;
    g_shutdown_ended.notify_all();
    return nullptr;
}

// Runs grpc_shutdown on a thread of its own and waits up to kShutdownWait for
// the thread to end: not only for gRPC's shutdown, for the thread's own end too (its thread-local
// state goes through locks of gRPC's libraries, which a child forked meanwhile would inherit
// held). A shutdown that takes longer is left to finish on its own (g_shutting_down until then).
// False when the thread cannot be started. With `lock` (on g_mutex) held; released meanwhile.
bool shut_down_within_wait(std::unique_lock<std::mutex>& lock) {
    pthread_t id;
    const bool started = [&] {
        const AsyncSignalsBlocked blocked;
        return pthread_create(&id, nullptr, &shut_grpc_down, nullptr) == 0;
    }();
    if (!started) {
        limits::thread_refused();
        return false;
    }
    g_shutting_down = true;
    lock.unlock();
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kShutdownWait.count();
    if (pthread_timedjoin_np(id, nullptr, &until) != 0) {
        pthread_detach(id);
        log::warn(log::Target::Direct, "gRPC shutdown still running; left to finish on its own");
    }
    lock.lock();
    return true;
}

// With g_build_mutex held; a failed registration is tried again by the next build.
void register_fork_handlers() {
    static bool registered = false;
    if (!registered)
        registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    if (!registered)
        throw FatalError("building the asynchronous runtime failed: cannot register fork handlers");
}

}  // namespace

bool is_built() { return g_built.load(std::memory_order_acquire); }

void ensure() {
    if (is_built()) return;
    std::lock_guard lock(g_build_mutex);
    if (is_built()) return;
    // Test hook: nothing else makes the build fail on demand, and the retry after a failure is
    // behaviour worth proving. Read at each attempt, so a process can clear it and try again.
    if (const char* fail = std::getenv("QUORVANE_FAIL_RUNTIME_BUILD"); fail && *fail)
        throw FatalError(std::string("building the asynchronous runtime failed: ") + fail);
    gpr_set_log_function(grpc_log);
    register_fork_handlers();
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw FatalError(std::string("building the asynchronous runtime failed: ") +
                         curl_easy_strerror(rc));
    g_built.store(true, std::memory_order_release);
}

Result<void> grpc_usable() {
    if (!grpc_left_alone()) return {};
    return Error::transport(std::string(kForkedWithGrpcInUse));
}

OpeningClient::OpeningClient() {
    std::lock_guard lock(g_mutex);
    ++g_opening;
}

OpeningClient::~OpeningClient() {
    std::lock_guard lock(g_mutex);
    --g_opening;
}

Result<GrpcHold> GrpcHold::acquire(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(g_mutex);
    if (!g_shutdown_ended.wait_until(lock, deadline, [] { return !g_shutting_down; }))
        return Error::transport("gRPC has not finished shutting down since its last client");
    grpc_init();
    ++g_holds;
    return GrpcHold();
}

GrpcHold::~GrpcHold() {
    if (!held_) return;
    std::unique_lock lock(g_mutex);
    --g_holds;
    // Another hold, or gRPC left started, keeps it started: this release only counts down.
    if (g_holds > 0 || g_left_started) {
        grpc_shutdown();
        return;
    }
    if (stays_started_locked() || !shut_down_within_wait(lock))
        g_left_started = true;  // this hold's start is never undone
}

bool grpc_stays_started() {
    std::lock_guard lock(g_mutex);
    return stays_started_locked();
}

void keep_one_channel(std::shared_ptr<void> channel) {
    static bool kept = false;
    std::lock_guard lock(g_mutex);
    if (kept) return;
    lifetime::leave_to_process_end(std::move(channel));
    kept = true;
}

}  // namespace quorvane::runtime
