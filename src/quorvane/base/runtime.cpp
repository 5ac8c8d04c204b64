#include "quorvane/base/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include "quorvane/base/fault.hpp"
#include "quorvane/base/fork.hpp"
#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/limits.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/signals.hpp"

namespace quorvane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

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

// ---- gRPC's lifetime and fork() -------------------------------------------------------------

// The threads gRPC starts with itself (its two executors and its timer thread): without them it
// never connects.
constexpr size_t kGrpcStartThreads = 3;

// A client's end runs gRPC's own teardown, which may run any of gRPC's work.
constexpr size_t kEndStack = size_t{1} << 20;

enum class ForkState : uint8_t { Usable, ForkedWithGrpcInUse };

// A client's end under way, on a thread of its own. Its thread is joined once its work is done:
// until the thread has gone, its thread-local state may hold locks of gRPC's libraries and of the
// allocator, which a child forked meanwhile would inherit held.
struct EndUnderWay {
    uint64_t id = 0;
    Clock::time_point began;
    std::optional<pthread_t> thread;  // once started
    bool done = false;                // its work is over; the thread is ending
};

// What this process does with gRPC. Never destroyed: a client's end may still run while the
// process exits. The fork handlers hold the mutex from before the fork to after it, so that
// nothing changes meanwhile and what they saw still holds at the fork.
struct Lifetime {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t opening = 0;  // threads opening a client (OpeningClient)
    uint64_t holds = 0;    // starts of gRPC (grpc_init) by leases, not yet undone
    std::vector<EndUnderWay> ends;
    uint64_t last_end_id = 0;
    bool shutting_down = false;  // gRPC's shutdown runs (it holds gRPC's own lock)
    bool left_started = false;   // gRPC stays started for the rest of the process
    bool channel_kept = false;   // a channel, and the event engine with it, kept to the end
    std::vector<std::function<void()>> before_shutdown;
    bool grpc_in_use_at_fork = false;  // set by the prepare handler for the fork under way
};

Lifetime& state() {
    static Lifetime& s = *std::make_unique<Lifetime>().release();
    return s;
}

// This process's lot; children inherit it.
std::atomic<ForkState> g_fork_state{ForkState::Usable};

// A process that cannot use gRPC leaves it alone, at forks too: its copy of gRPC's state may hold
// locks of threads that exist only in the process it was forked from.
bool grpc_left_alone() { return g_fork_state.load() != ForkState::Usable; }

// With the lock held: joins the threads of the ends whose work is done (they are ending).
void join_ended_locked() {
    Lifetime& s = state();
    std::erase_if(s.ends, [](const EndUnderWay& end) {
        if (!end.done || !end.thread) return false;
        pthread_join(*end.thread, nullptr);
        return true;
    });
}

// With the lock held: waits until no end is under way but those that ran for `longest`, and joins
// the threads of those that are over.
void wait_for_ends_locked(std::unique_lock<std::mutex>& lock, Clock::duration longest = kEndWait) {
    Lifetime& s = state();
    for (;;) {
        join_ended_locked();
        Clock::time_point until = Clock::time_point::min();
        for (const EndUnderWay& end : s.ends)  // a thread not yet recorded is about to be
            if (!end.done || !end.thread) until = std::max(until, end.began + longest);
        if (Clock::now() >= until) return;
        s.changed.wait_until(lock, until);
    }
}

void before_fork() {
    Lifetime& s = state();
    std::unique_lock lock(s.mutex);
    if (!grpc_left_alone()) {
        // A client dropped just before the fork is still ending: its few milliseconds decide
        // whether the child may start gRPC afresh.
        wait_for_ends_locked(lock);
        // While gRPC shuts down its own lock is held: it is not asked then.
        s.grpc_in_use_at_fork = s.opening > 0 || s.holds > 0 || !s.ends.empty() ||
                                s.shutting_down || s.left_started || grpc_is_initialized() != 0;
    }
    lock.release();  // held until after the fork
}

void after_fork_in_parent() { state().mutex.unlock(); }

void after_fork_in_child() {
    Lifetime& s = state();
    if (s.grpc_in_use_at_fork) g_fork_state = ForkState::ForkedWithGrpcInUse;
    // The parent's threads are not in this process.
    s.opening = 0;
    s.ends.clear();
    s.mutex.unlock();
}

// With g_build_mutex held; a failed registration is tried again by the next build.
void register_fork_handlers() {
    static bool registered = false;
    if (!registered)
        registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    if (!registered)
        throw FatalError("building the asynchronous runtime failed: cannot register fork handlers");
}

// At the process's exit, a client dropped just before has its few milliseconds to end.
void register_exit_wait() {
    static bool registered = false;
    if (!registered) registered = std::atexit([] { static_cast<void>(wait_for_ends()); }) == 0;
}

}  // namespace

struct GrpcLease::Share {
    fork::Origin origin;
    std::shared_ptr<grpc::Channel> channel;
    uint64_t end_id = 0;
};

namespace {

// The end of a lease whose process may shut gRPC down: the channel goes, then the lease's start
// of gRPC is undone; the last one shuts gRPC down. Where a thread of gRPC's may have been refused,
// both could wait for good: gRPC then stays started, with one channel kept.
void end_share(GrpcLease::Share& share) {
    Lifetime& s = state();
    bool stay = false;
    {
        std::lock_guard lock(s.mutex);
        stay = s.left_started;
    }
    stay = stay || limits::threads_may_have_been_refused();  // reads /proc: off the lock
    if (stay) {
        bool keep = false;
        {
            std::lock_guard lock(s.mutex);
            if (!s.left_started)
                log::info(log::Target::Direct, "gRPC stays started for the rest of the process",
                          log::kv("reason", "a thread gRPC wanted may have been refused"));
            s.left_started = true;
            keep = !s.channel_kept;
            s.channel_kept = true;
        }
        if (keep) lifetime::leave_to_process_end(std::move(share.channel));
        share.channel.reset();  // the kept channel holds the event engine: this one just goes
        return;                 // this lease's start of gRPC is never undone
    }
    share.channel.reset();  // may wait for gRPC's threads
    std::vector<std::function<void()>> finish;
    bool last = false;
    {
        std::lock_guard lock(s.mutex);
        --s.holds;
        last = s.holds == 0 && !s.left_started;
        if (last) {
            s.shutting_down = true;
            finish.swap(s.before_shutdown);
        }
    }
    for (auto& f : finish) f();
    grpc_shutdown();  // the last one shuts gRPC down, waiting for its threads
    if (last) {
        std::lock_guard lock(s.mutex);
        s.shutting_down = false;
        s.changed.notify_all();
    }
}

void* run_end(void* share) {
    pthread_setname_np(pthread_self(), "qv-grpc-end");
    std::unique_ptr<GrpcLease::Share> owned(static_cast<GrpcLease::Share*>(share));
    const uint64_t id = owned->end_id;
    Lifetime& s = state();
    try {
        end_share(*owned);
    } catch (...) {
        // What is left of it may still be in gRPC's use: it stays, and so does gRPC.
        log::error(log::Target::Direct, "a historical client's end failed; left to the exit");
        lifetime::leave_to_process_end(std::move(owned));
        std::lock_guard lock(s.mutex);
        s.left_started = true;
    }
    std::lock_guard lock(s.mutex);
    for (EndUnderWay& end : s.ends)
        if (end.id == id) end.done = true;
    s.changed.notify_all();
    return nullptr;
}

// Hands `share` to a thread of its own. Where none can start, all of it is left to the
// process's end, and gRPC stays started.
void begin_end(std::unique_ptr<GrpcLease::Share> share) {
    Lifetime& s = state();
    const uint64_t id = share->end_id = [&] {
        std::lock_guard lock(s.mutex);
        join_ended_locked();
        s.ends.push_back(
            {.id = ++s.last_end_id, .began = Clock::now(), .thread = std::nullopt, .done = false});
        return s.last_end_id;
    }();
    pthread_attr_t attr;
    std::optional<pthread_t> thread;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, kEndStack);
        const AsyncSignalsBlocked blocked;
        pthread_t started;
        if (pthread_create(&started, &attr, &run_end, share.get()) == 0) thread = started;
        pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(s.mutex);
    const auto end = std::find_if(s.ends.begin(), s.ends.end(),
                                  [&](const EndUnderWay& e) { return e.id == id; });
    if (thread) {
        static_cast<void>(share.release());  // the thread owns it
        end->thread = thread;
        s.changed.notify_all();
        return;
    }
    limits::thread_refused();
    log::warn(log::Target::Direct, "no thread for a historical client's end; left to the exit");
    s.ends.erase(end);
    s.left_started = true;
    s.changed.notify_all();
    lifetime::leave_to_process_end(std::move(share));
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
    fault::read_environment();
    gpr_set_log_function(grpc_log);
    register_fork_handlers();
    register_exit_wait();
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
    std::lock_guard lock(state().mutex);
    ++state().opening;
}

OpeningClient::~OpeningClient() {
    std::lock_guard lock(state().mutex);
    --state().opening;
}

GrpcLease::GrpcLease(std::unique_ptr<Share> share) : share_(std::move(share)) {}

GrpcLease::GrpcLease(GrpcLease&& other) noexcept = default;

Result<GrpcLease> GrpcLease::acquire(Clock::time_point deadline) {
    ensure();  // the fork handlers and the exit's wait
    Lifetime& s = state();
    bool starts = false;
    {
        std::lock_guard lock(s.mutex);
        starts = s.holds == 0 && !s.left_started;
    }
    // Without the lock: starting threads takes a while, and the fork handlers wait for it.
    if (starts)
        if (const int refused = limits::refused_thread_start(kGrpcStartThreads))
            return Error::transport("gRPC cannot start its threads: " + os_error_text(refused));
    auto share = std::make_unique<Share>();
    std::unique_lock lock(s.mutex);
    if (!s.changed.wait_until(lock, deadline, [&] { return !s.shutting_down; }))
        return Error::transport("gRPC has not finished shutting down since its last client");
    grpc_init();
    ++s.holds;
    return GrpcLease(std::move(share));
}

GrpcLease::~GrpcLease() {
    if (!share_) return;
    // A forked child has none of the parent's threads and shares its connections.
    if (!share_->origin.here()) lifetime::leave_to_process_end(std::move(share_));
    else begin_end(std::move(share_));
}

void GrpcLease::own(std::shared_ptr<grpc::Channel> channel) {
    share_->channel = std::move(channel);
}

const std::shared_ptr<grpc::Channel>& GrpcLease::channel() const { return share_->channel; }

void before_shutdown(std::function<void()> finish) {
    Lifetime& s = state();
    std::lock_guard lock(s.mutex);
    if (s.left_started)  // never runs, and must not go either
        lifetime::leave_to_process_end(std::make_unique<std::function<void()>>(std::move(finish)));
    else s.before_shutdown.push_back(std::move(finish));
}

bool wait_for_ends(Clock::duration longest) {
    Lifetime& s = state();
    std::unique_lock lock(s.mutex);
    wait_for_ends_locked(lock, longest);
    return s.ends.empty();
}

bool grpc_stays_started() {
    std::lock_guard lock(state().mutex);
    return state().left_started;
}

}  // namespace quorvane::runtime
