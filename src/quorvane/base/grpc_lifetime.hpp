// gRPC's process-wide state as this library uses it: one small state machine that follows gRPC's
// own, asked by a new client, by the fork handlers and by the process's exit.
//
//   NotStarted --a client's lease--> Starting --grpc_init()--> Running (n holders)
//   Running, the last holder gone --> ShuttingDown --grpc_shutdown_blocking()--> NotStarted
//   Running, a thread gRPC wanted may have been refused --> LeftStarted, for the rest of the
//   process
//
// The machine holds one start of gRPC (grpc_init) while it has holders: the leases of clients.
// gRPC's own objects (channels, completion queues, credentials) hold starts of their own; every
// one the library makes lives within a lease, or is handed to the machine (finish_before_shutdown)
// and destroyed by it before it shuts gRPC down, so the machine's start is the last to go and the
// real shutdown runs where the machine runs it: on a lease's end thread, never in a destructor
// elsewhere nor on a thread of gRPC's (where gRPC would hand it to a thread of its own, unseen).
// No call into gRPC's start or shutdown is made under the machine's lock.
//
// Ends. Closing a channel and shutting gRPC down can wait for good on a thread gRPC counted but the
// system refused to start (a limit on threads or address space). So a lease ends on a thread of its
// own (`qv-grpc-end`), never on the thread that drops the client; where that thread cannot start,
// or where a thread of gRPC's may have been refused (limits::threads_may_have_been_refused), gRPC
// is left started and one channel (with gRPC's event engine) is kept to the process's end.
//
// fork(). gRPC (1.51) makes its poller, an epoll set and a wakeup eventfd, with the process's first
// start and keeps it to the process's end, shut down or not; a child forked after that shares the
// kernel's epoll set with its parent and its siblings, and one process takes wake-ups meant for
// another's sockets. gRPC's own fork support does not help: it resets the poller only in a child
// forked while gRPC is started, with the support turned on by the environment, and not when
// another thread is inside gRPC. So a child forked after gRPC was started in its process (by a
// client of ours, or by anything else that is still running it), or while a client was being
// opened (its copies of the TLS library's state may hold locks of threads it does not have), never
// uses gRPC: new clients there fail at once (grpc_usable). A child forked before starts gRPC
// afresh, with a poller of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "quorvane/base/error.hpp"
#include "quorvane/base/fork.hpp"

namespace grpc {
class Channel;
}

namespace quorvane::runtime {

enum class GrpcState : uint8_t {
    NotStarted,    // never started, or shut down since its last holder
    Starting,      // grpc_init() runs for a first holder
    Running,       // started, with holders (none for a moment while the last one ends)
    ShuttingDown,  // the last holder's end finishes what was handed over, then shuts gRPC down
    LeftStarted,   // started for the rest of the process
};

GrpcState grpc_state();

// Whether gRPC was started in this process, or in the one it was forked from, or runs now: its
// poller then lives to the process's end, and a child forked now leaves gRPC alone.
bool grpc_was_started();

// Why a new client cannot use gRPC in a process forked after gRPC was started, and what to do.
inline constexpr std::string_view kForkedAfterGrpcStarted =
    "gRPC cannot be used in this process: it was forked from a process that had opened a client, "
    "and gRPC's poller (an epoll set kept for the life of the process) would be shared with it; "
    "make clients in processes started with the \"spawn\" or \"forkserver\" start method of "
    "multiprocessing, or fork before the first client is made";

// Nothing when gRPC can be used in this process; else (a child forked after gRPC was started in
// its parent, or while a client was being opened there, or a descendant of one) a Transport
// error with kForkedAfterGrpcStarted.
Result<void> grpc_usable();

// Marks a thread that is opening a client, from its first step (the login's TLS) to its channel:
// a child forked meanwhile refuses clients of its own (grpc_usable).
class OpeningClient {
public:
    OpeningClient();
    ~OpeningClient();
    OpeningClient(const OpeningClient&) = delete;
    OpeningClient& operator=(const OpeningClient&) = delete;
};

// Waits until gRPC is neither starting for another client nor shutting down after its last one,
// or until `deadline`: then a Transport error, gRPC not yet shut down since its last client. For a
// caller that can wait without holding what others need (Python's constructor, with the
// interpreter free), before it opens a client whose lease would otherwise wait.
Result<void> wait_out_grpc_shutdown(std::chrono::steady_clock::time_point deadline);

// A client's hold on gRPC, and its channel. Made before the channel and ended as one with it, so
// that gRPC is never shut down under a channel. Dropping it never waits: its end runs on a thread
// of its own. In a process forked from the one that made it, dropping it leaves everything as it
// is (release_of).
class GrpcLease {
public:
    // A hold on gRPC for a client, starting gRPC if it is not running (after ensure()). Waits for
    // a shutdown under way until `deadline`: then a Transport error, gRPC not yet shut down since
    // its last client. Before starting gRPC, makes sure the system gives it the threads it starts
    // with (gRPC does not recover from a refused one: a client made then would never connect, nor
    // any after it): a Transport error naming the system's refusal if not.
    static Result<GrpcLease> acquire(std::chrono::steady_clock::time_point deadline);

    GrpcLease(GrpcLease&& other) noexcept;
    GrpcLease& operator=(GrpcLease&&) = delete;
    GrpcLease(const GrpcLease&) = delete;
    ~GrpcLease();

    // The channel the lease owns from now on, ended with it.
    void own(std::shared_ptr<grpc::Channel> channel);
    const std::shared_ptr<grpc::Channel>& channel() const;

    // What the lease holds until its end.
    struct Holding;

private:
    explicit GrpcLease(std::unique_ptr<Holding> holding);
    std::unique_ptr<Holding> holding_;
};

// Runs `finish`, then destroys it, on the thread that shuts gRPC down, before it does; never if
// gRPC stays started (it is then left to the process's end). For a gRPC object that must not
// outlive gRPC but cannot go now: a completion queue whose operation is still pending. `finish`
// may wait for gRPC's threads.
void finish_before_shutdown(std::function<void()> finish);

// What becomes of a client's threads and connections when it is dropped. Decided here alone.
enum class ClientRelease : uint8_t {
    Close,              // its stream stopped, its channel closed on an end thread
    KeepChannel,        // the process exits: its stream stopped, its channel left to the end
    LeaveToProcessEnd,  // made in another process (before fork()): nothing of it touched
};

// How to release a client made in `made_in`, from this process; `process_exiting` when the
// process's own exit has begun (closing a channel then would race the exit's clean-up of gRPC).
ClientRelease release_of(const fork::Origin& made_in, bool process_exiting = false);

// How long the process's exit waits for a lease's end that is under way, counted from when it
// began. An end takes a few milliseconds; one that takes longer may never end.
inline constexpr std::chrono::seconds kEndWait{5};

// Waits until the ends under way are over, or each has run for `longest`; true when none is
// left running. For tests and the process's exit.
bool wait_for_ends(std::chrono::steady_clock::duration longest = kEndWait);

namespace detail {
// For runtime::ensure(), once, on the thread that makes a client: registers the fork handlers
// and the exit's wait (throws FatalError when the fork handlers cannot be registered; the next
// build tries again), and reads the test hook QUORVANE_DELAY_GRPC_SHUTDOWN.
void prepare_process_hooks();
}  // namespace detail

}  // namespace quorvane::runtime
