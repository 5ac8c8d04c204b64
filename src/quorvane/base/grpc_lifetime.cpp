#include "quorvane/base/grpc_lifetime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <grpc/grpc.h>

#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/limits.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/runtime.hpp"
#include "quorvane/base/signals.hpp"
#include "quorvane/base/thread_start.hpp"

namespace quorvane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// The threads gRPC starts with itself (its two executors and its timer thread): without them it
// never connects.
constexpr size_t kGrpcStartThreads = 3;

// A lease's end runs gRPC's own teardown, which may run any of gRPC's work.
constexpr size_t kEndStack = size_t{1} << 20;

// A lease's end under way, on a thread of its own. Its thread is joined once its work is done.
struct EndUnderWay {
    uint64_t id = 0;
    Clock::time_point began;
    std::optional<pthread_t> thread;  // once started
    bool done = false;                // its work is over; the thread is ending
};

// The machine. Never destroyed: an end may still run while the process exits. The fork handlers
// hold the mutex from before the fork to after it, so that what they saw still holds at the fork.
struct GrpcMachine {
    std::mutex mutex;
    std::condition_variable changed;
    GrpcState state = GrpcState::NotStarted;
    uint64_t holders = 0;       // leases not yet dropped
    uint64_t holds_taken = 0;   // leases ever acquired: an end's tries stop once one comes
    uint64_t closing = 0;       // dropped leases whose channel has not gone yet
    uint64_t opening = 0;       // threads opening a client (OpeningClient)
    bool poller_made = false;   // gRPC was started in this process, or the one it was forked from
    bool channel_kept = false;  // a channel, and gRPC's event engine with it, kept to the end
    bool process_exiting = false;  // the exit's wait has begun: gRPC is left as it is
    std::vector<std::function<void()>> to_finish;  // finish_before_shutdown
    std::vector<EndUnderWay> ends;
    uint64_t last_end_id = 0;
    bool child_leaves_grpc_alone = false;  // decided by the prepare handler for the fork under way
};

GrpcMachine& machine() {
    static lifetime::NeverDestroyed<GrpcMachine> m;
    return *m;
}

// This process's lot: set in a child forked after gRPC was started; children inherit it.
std::atomic<bool> g_leaves_grpc_alone{false};

// Test hook (README): how long an end waits before shutting gRPC down, as a slow shutdown would.
std::chrono::milliseconds g_shutdown_delay{0};

// ---- ends ------------------------------------------------------------------------------------

// With the lock held: joins the threads of the ends whose work is done (they are ending).
void join_ended_locked(GrpcMachine& m) {
    std::erase_if(m.ends, [](const EndUnderWay& end) {
        if (!end.done || !end.thread) return false;
        pthread_join(*end.thread, nullptr);
        return true;
    });
}

// With the lock held: gRPC stays started for the rest of the process; what was handed over to
// finish before its shutdown is left as it is.
void leave_started_locked(GrpcMachine& m, std::string_view reason) {
    if (m.state != GrpcState::LeftStarted)
        log::info(log::Target::Direct, "gRPC stays started for the rest of the process",
                  log::kv("reason", reason));
    m.state = GrpcState::LeftStarted;
    for (auto& finish : m.to_finish)
        lifetime::leave_to_process_end(std::make_unique<std::function<void()>>(std::move(finish)));
    m.to_finish.clear();
    m.changed.notify_all();
}

// Runs what was handed over to finish before gRPC's shutdown, and destroys it: its gRPC objects
// go, each with its own start of gRPC. False when one failed: it stays, with the rest.
bool finish_handed_over(std::vector<std::function<void()>>& to_finish) {
    for (auto& finish : to_finish) {
        try {
            finish();
        } catch (...) {
            for (auto& left : to_finish)
                if (left)
                    lifetime::leave_to_process_end(
                        std::make_unique<std::function<void()>>(std::move(left)));
            return false;
        }
        finish = nullptr;
    }
    return true;
}

// How long gRPC's own objects are given to go, between tries, once the last holder has gone.
constexpr auto kFirstDrainWait = std::chrono::milliseconds(20);
constexpr auto kLongestDrainWait = std::chrono::seconds(1);

// On the last holder's end thread, with the lock held and the state ShuttingDown: gRPC is shut
// down here, and the machine follows what gRPC then says of itself. gRPC's own objects (a
// connection attempt, its event engine) may outlive the last channel, each holding a start of
// gRPC, and the last of them to go would shut gRPC down on a thread of gRPC's, unseen. So the
// machine's start is given up only to see whether it was the last: if gRPC still runs, it is
// taken again at once (a final shutdown can then only come from the machine), and the end tries
// again a little later, until gRPC's objects have gone. Meanwhile the state is Running, and a
// new client takes a hold without waiting. A final shutdown that another thread of gRPC's began
// in the moment between is seen too: gRPC's question waits for it.
void shut_grpc_down(GrpcMachine& m, std::unique_lock<std::mutex>& lock) {
    auto wait = kFirstDrainWait;
    bool delayed = false;
    for (;;) {
        std::vector<std::function<void()>> to_finish;
        to_finish.swap(m.to_finish);
        lock.unlock();
        const bool finished = finish_handed_over(to_finish);
        if (finished && !std::exchange(delayed, true) && g_shutdown_delay.count() > 0)
            std::this_thread::sleep_for(g_shutdown_delay);
        bool running = true;
        if (finished) {
            grpc_shutdown_blocking();
            running = grpc_is_initialized() != 0;
            if (running) grpc_init();
        }
        lock.lock();
        if (!finished) return leave_started_locked(m, "a gRPC object could not be finished");
        if (!running) {
            m.state = GrpcState::NotStarted;
            m.changed.notify_all();
            return;
        }
        m.state = GrpcState::Running;
        m.changed.notify_all();
        // A client that takes a hold meanwhile is served by the machine's start; when it goes,
        // its own end shuts gRPC down, and this one stops trying, whether or not it saw it.
        const uint64_t taken = m.holds_taken;
        m.changed.wait_for(lock, wait, [&] { return m.holds_taken != taken || m.process_exiting; });
        if (m.holds_taken != taken) return;
        if (m.process_exiting) return leave_started_locked(m, "the process exits");
        m.state = GrpcState::ShuttingDown;
        m.changed.notify_all();
        wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestDrainWait);
    }
}

// The end of a dropped lease, on a thread of its own: the channel goes, and once no lease is
// left and every channel has gone, gRPC is shut down. Where a thread of gRPC's may have been
// refused, both could wait for good: gRPC then stays started, with one channel kept.
void end_holding(GrpcLease::Holding& holding);

}  // namespace

struct GrpcLease::Holding {
    fork::Origin origin;
    std::shared_ptr<grpc::Channel> channel;
    uint64_t end_id = 0;
};

namespace {

void end_holding(GrpcLease::Holding& holding) {
    GrpcMachine& m = machine();
    bool stay = false;
    {
        std::lock_guard lock(m.mutex);
        stay = m.state == GrpcState::LeftStarted;
    }
    stay = stay || limits::threads_may_have_been_refused();  // reads /proc: off the lock
    if (stay) {
        bool keep = false;
        {
            std::lock_guard lock(m.mutex);
            --m.closing;
            leave_started_locked(m, "a thread gRPC wanted may have been refused");
            keep = !std::exchange(m.channel_kept, true);
        }
        // The kept channel holds gRPC's event engine: the others just go.
        if (keep) lifetime::leave_to_process_end(std::move(holding.channel));
        holding.channel.reset();
        return;
    }
    holding.channel.reset();  // may wait for gRPC's threads
    std::unique_lock lock(m.mutex);
    --m.closing;
    if (m.closing == 0 && m.state == GrpcState::ShuttingDown) shut_grpc_down(m, lock);
}

// What an end's thread is started with: the holding, and how it tells whether it could prepare
// itself (thread_start.hpp). The starting thread keeps it until the thread has told.
struct EndStart {
    GrpcLease::Holding* holding;
    thread_start::StartReport report;
};

void* end_thread_body(void* start) {
    pthread_setname_np(pthread_self(), "qv-grpc-end");
    GrpcLease::Holding* const holding = static_cast<EndStart*>(start)->holding;
    // Unprepared, it touches nothing more: the starting thread keeps the holding.
    if (!static_cast<EndStart*>(start)->report.prepare_and_tell()) return nullptr;
    std::unique_ptr<GrpcLease::Holding> owned(holding);
    const uint64_t id = owned->end_id;
    GrpcMachine& m = machine();
    try {
        end_holding(*owned);
    } catch (...) {
        // What is left of it may still be in gRPC's use: it stays, and so does gRPC.
        log::error(log::Target::Direct, "a historical client's end failed; left to the exit");
        lifetime::leave_to_process_end(std::move(owned));
        std::lock_guard lock(m.mutex);
        leave_started_locked(m, "a client's end failed");
    }
    std::lock_guard lock(m.mutex);
    for (EndUnderWay& end : m.ends)
        if (end.id == id) end.done = true;
    m.changed.notify_all();
    return nullptr;
}

// Hands `holding` to a thread of its own. Where none can start, all of it is left to the
// process's end, and gRPC stays started.
void start_end(std::unique_ptr<GrpcLease::Holding> holding) {
    GrpcMachine& m = machine();
    const uint64_t id = holding->end_id = [&] {
        std::lock_guard lock(m.mutex);
        join_ended_locked(m);
        m.ends.push_back(
            {.id = ++m.last_end_id, .began = Clock::now(), .thread = std::nullopt, .done = false});
        return m.last_end_id;
    }();
    pthread_attr_t attr;
    std::optional<pthread_t> thread;
    EndStart start{.holding = holding.get(), .report = {}};
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, kEndStack);
        const AsyncSignalsBlocked blocked;
        pthread_t started;
        if (pthread_create(&started, &attr, &end_thread_body, &start) == 0) thread = started;
        pthread_attr_destroy(&attr);
    }
    if (thread && !start.report.wait()) {  // it could not prepare itself: as if refused
        pthread_join(*thread, nullptr);
        thread.reset();
    }
    std::lock_guard lock(m.mutex);
    const auto end = std::find_if(m.ends.begin(), m.ends.end(),
                                  [&](const EndUnderWay& e) { return e.id == id; });
    if (thread) {
        static_cast<void>(holding.release());  // the thread owns it
        end->thread = thread;
        m.changed.notify_all();
        return;
    }
    limits::thread_refused();
    log::warn(log::Target::Direct, "no thread for a historical client's end; left to the exit");
    m.ends.erase(end);
    --m.closing;
    leave_started_locked(m, "no thread for a client's end");
    lifetime::leave_to_process_end(std::move(holding));
}

// ---- fork() and the process's exit -------------------------------------------------------------

void before_fork() {
    GrpcMachine& m = machine();
    std::unique_lock lock(m.mutex);
    // gRPC started by something else and still running has made the poller too. Asked only while
    // no start or shutdown of ours runs: those hold gRPC's own lock.
    if (!g_leaves_grpc_alone.load() && !m.poller_made && m.state == GrpcState::NotStarted)
        m.poller_made = grpc_is_initialized() != 0;
    m.child_leaves_grpc_alone = m.poller_made || m.opening > 0;
    lock.release();  // held until after the fork
}

void after_fork_in_parent() { machine().mutex.unlock(); }

void after_fork_in_child() {
    GrpcMachine& m = machine();
    if (m.child_leaves_grpc_alone) g_leaves_grpc_alone = true;
    // The parent's threads are not in this process.
    m.opening = 0;
    m.ends.clear();
    m.mutex.unlock();
}

// With the lock held: waits until no end is under way but those that ran for `longest`, and
// joins the threads of those that are over.
void wait_for_ends_locked(GrpcMachine& m, std::unique_lock<std::mutex>& lock,
                          Clock::duration longest) {
    for (;;) {
        join_ended_locked(m);
        Clock::time_point until = Clock::time_point::min();
        for (const EndUnderWay& end : m.ends)  // a thread not yet recorded is about to be
            if (!end.done || !end.thread) until = std::max(until, end.began + longest);
        if (Clock::now() >= until) return;
        m.changed.wait_until(lock, until);
    }
}

std::chrono::milliseconds delay_from_environment() {
    const char* text = std::getenv("QUORVANE_DELAY_GRPC_SHUTDOWN");
    unsigned value = 0;
    if (text && *text) std::from_chars(text, text + std::char_traits<char>::length(text), value);
    return std::chrono::milliseconds(value);
}

}  // namespace

void detail::prepare_process_hooks() {
    static bool forks = false;
    if (!forks) forks = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    if (!forks)
        throw FatalError("building the asynchronous runtime failed: cannot register fork handlers");
    // At the process's exit, a client dropped just before has its few milliseconds to end, so
    // that it does not run into the exit's own clean-up.
    static bool exits = false;
    if (!exits)
        exits = std::atexit([] {
                    {
                        std::lock_guard lock(machine().mutex);
                        machine().process_exiting = true;
                        machine().changed.notify_all();
                    }
                    static_cast<void>(wait_for_ends());
                }) == 0;
    // gRPC's first call sets gRPC up and registers fork handlers of its own: made here, so that
    // the fork handler above may ask gRPC whether it runs without being that first call.
    static_cast<void>(grpc_is_initialized());
    g_shutdown_delay = delay_from_environment();
}

GrpcState grpc_state() {
    std::lock_guard lock(machine().mutex);
    return machine().state;
}

bool grpc_was_started() {
    GrpcMachine& m = machine();
    std::lock_guard lock(m.mutex);
    if (g_leaves_grpc_alone.load() || m.poller_made) return true;
    // As the fork handler asks: only while no start or shutdown of ours runs.
    return m.state == GrpcState::NotStarted && grpc_is_initialized() != 0;
}

Result<void> grpc_usable() {
    if (!g_leaves_grpc_alone.load()) return {};
    return Error::transport(std::string(kForkedAfterGrpcStarted));
}

OpeningClient::OpeningClient() {
    std::lock_guard lock(machine().mutex);
    ++machine().opening;
}

OpeningClient::~OpeningClient() {
    std::lock_guard lock(machine().mutex);
    --machine().opening;
}

namespace {

// With the lock held: waits while gRPC starts for another client or shuts down, until `deadline`.
Result<void> wait_out_locked(GrpcMachine& m, std::unique_lock<std::mutex>& lock,
                             Clock::time_point deadline) {
    const bool settled = m.changed.wait_until(lock, deadline, [&] {
        return m.state != GrpcState::Starting && m.state != GrpcState::ShuttingDown;
    });
    if (settled) return {};
    if (m.state == GrpcState::Starting)
        return Error::transport("gRPC has not finished starting for another client");
    return Error::transport("gRPC has not finished shutting down since its last client");
}

}  // namespace

Result<void> wait_out_grpc_shutdown(Clock::time_point deadline) {
    if (auto usable = grpc_usable(); !usable) return usable;  // nothing here would end the wait
    GrpcMachine& m = machine();
    std::unique_lock lock(m.mutex);
    return wait_out_locked(m, lock, deadline);
}

GrpcLease::GrpcLease(std::unique_ptr<Holding> holding) : holding_(std::move(holding)) {}

GrpcLease::GrpcLease(GrpcLease&& other) noexcept = default;

Result<GrpcLease> GrpcLease::acquire(Clock::time_point deadline) {
    ensure();  // the fork handlers and the exit's wait
    if (auto usable = grpc_usable(); !usable) return std::move(usable).error();
    auto holding = std::make_unique<Holding>();
    GrpcMachine& m = machine();
    std::unique_lock lock(m.mutex);
    for (;;) {
        if (auto settled = wait_out_locked(m, lock, deadline); !settled)
            return std::move(settled).error();
        if (m.state == GrpcState::Running || m.state == GrpcState::LeftStarted) {
            ++m.holders;
            ++m.holds_taken;
            return GrpcLease(std::move(holding));
        }
        // Not started. Off the lock: starting threads takes a while, and forks wait for the lock.
        lock.unlock();
        const int refused = limits::thread_start_error(kGrpcStartThreads);
        lock.lock();
        if (refused != 0)
            return Error::transport("gRPC cannot start its threads: " + os_error_text(refused));
        if (m.state != GrpcState::NotStarted) continue;  // another client came first
        m.state = GrpcState::Starting;
        m.poller_made = true;
        ++m.holders;
        ++m.holds_taken;
        lock.unlock();
        grpc_init();
        lock.lock();
        m.state = GrpcState::Running;
        m.changed.notify_all();
        return GrpcLease(std::move(holding));
    }
}

GrpcLease::~GrpcLease() {
    if (!holding_) return;
    if (release_of(holding_->origin) == ClientRelease::LeaveToProcessEnd) {
        lifetime::leave_to_process_end(std::move(holding_));
        return;
    }
    {
        // Counted off at once, so that a client made right after waits for the shutdown this
        // may begin rather than finding gRPC running and then shut down under it.
        GrpcMachine& m = machine();
        std::lock_guard lock(m.mutex);
        --m.holders;
        ++m.closing;
        if (m.holders == 0 && m.state == GrpcState::Running) {
            m.state = GrpcState::ShuttingDown;
            m.changed.notify_all();
        }
    }
    start_end(std::move(holding_));
}

void GrpcLease::own(std::shared_ptr<grpc::Channel> channel) {
    holding_->channel = std::move(channel);
}

const std::shared_ptr<grpc::Channel>& GrpcLease::channel() const { return holding_->channel; }

void finish_before_shutdown(std::function<void()> finish) {
    GrpcMachine& m = machine();
    std::lock_guard lock(m.mutex);
    if (m.state == GrpcState::LeftStarted)  // never runs, and must not go either
        lifetime::leave_to_process_end(std::make_unique<std::function<void()>>(std::move(finish)));
    else m.to_finish.push_back(std::move(finish));
}

ClientRelease release_of(const fork::Origin& made_in, bool process_exiting) {
    // A forked child has none of the parent's threads and shares its connections.
    if (!made_in.here()) return ClientRelease::LeaveToProcessEnd;
    return process_exiting ? ClientRelease::KeepChannel : ClientRelease::Close;
}

bool wait_for_ends(Clock::duration longest) {
    GrpcMachine& m = machine();
    std::unique_lock lock(m.mutex);
    wait_for_ends_locked(m, lock, longest);
    return m.ends.empty();
}

}  // namespace quorvane::runtime
