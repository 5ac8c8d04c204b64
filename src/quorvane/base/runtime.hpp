// The process-wide runtime: global initialisation of the network libraries, done once on first
// need (never at import), and gRPC's lifetime. A failed build throws FatalError and the next call
// tries again.
//
// gRPC's lifetime. gRPC is started (grpc_init) for the first client and shut down after the last
// one has gone, so that a process forked after every client is gone can start it afresh. Both
// ends can wait for good on a thread gRPC counted but the system refused to start (a limit on
// threads or address space): destroying the event engine that goes with the last channel, and
// gRPC's shutdown. So a client's channel goes, and gRPC shuts down, on a thread of their own
// (GrpcLease), never on the thread that drops the client; where that thread cannot start, they
// are left to the process's end. Where a thread of gRPC's may have been refused
// (limits::threads_may_have_been_refused), gRPC stays started for the rest of the process and
// one channel (with the event engine) is kept to its end.
//
// fork(): a child has a copy of gRPC's state but none of its threads, and shares its kernel
// objects with the parent (the poller's epoll set, the wakeup descriptor, the sockets). gRPC's own
// fork support (GRPC_ENABLE_FORK_SUPPORT with grpc_prefork/grpc_postfork_*) does not make that
// safe in the gRPC we build against: its child handler resets only the last poller that
// registered one (a single slot), and the event engine's poller, made with the first channel,
// takes it from the poller the channels use; a child's new channel then shares the parent's epoll
// set and breaks the parent's connections. So a child forked while gRPC was in use (a client
// open or being made, a client's end still running, or gRPC left started) never touches gRPC:
// new connections there fail at once with a clear error (`grpc_usable`). A child forked while
// gRPC was not in use starts it afresh. A fork waits for the ends under way (a few
// milliseconds), up to kEndWait after each began.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "quorvane/base/error.hpp"

namespace grpc {
class Channel;
}

namespace quorvane::runtime {

// Builds the runtime if it is not built yet; throws FatalError when that fails (or, for tests,
// while the environment variable QUORVANE_FAIL_RUNTIME_BUILD is set, its value as the cause).
void ensure();
bool is_built();

// Why gRPC cannot be used in a child forked while it was in use, and what to do instead.
inline constexpr std::string_view kForkedWithGrpcInUse =
    "gRPC cannot be used in this process: it was forked while a client was open in its parent, "
    "whose gRPC state it shares; make clients in a process started with the \"spawn\" start "
    "method of multiprocessing, or fork before any client is made";

// Nothing when gRPC can be used in this process; else (a child forked while gRPC was in use, or a
// descendant of one) a Transport error with kForkedWithGrpcInUse.
Result<void> grpc_usable();

// Marks a thread that is opening a client, from its first step (the login's TLS) to its channel:
// a child forked meanwhile refuses clients of its own (grpc_usable), as one forked while a client
// is open does. Its copies of the TLS library's and gRPC's state may hold locks of threads it
// does not have.
class OpeningClient {
public:
    OpeningClient();
    ~OpeningClient();
    OpeningClient(const OpeningClient&) = delete;
    OpeningClient& operator=(const OpeningClient&) = delete;
};

// A client's share of gRPC: gRPC kept started, and the client's channel. Made before the channel
// and ended as one with it, so that gRPC is never shut down under a channel. Dropping it never
// waits: its end runs on a thread of its own (see above). In a process forked from the one that
// made it, dropping it leaves everything as it is.
class GrpcLease {
public:
    // Starts gRPC for a client (building the runtime first if need be: ensure). Waits for a
    // shutdown under way (it holds gRPC's own lock), until `deadline`: then a Transport error, gRPC
    // not yet shut down since its last client. When gRPC is not running, first makes sure the
    // system gives it threads (gRPC does not recover from a refused one: a client made then would
    // never connect, nor any after it): a Transport error naming the system's refusal if not.
    static Result<GrpcLease> acquire(std::chrono::steady_clock::time_point deadline);

    GrpcLease(GrpcLease&& other) noexcept;
    GrpcLease& operator=(GrpcLease&&) = delete;
    GrpcLease(const GrpcLease&) = delete;
    ~GrpcLease();

    // The channel the lease owns from now on, ended with it.
    void own(std::shared_ptr<grpc::Channel> channel);
    const std::shared_ptr<grpc::Channel>& channel() const;

    struct Share;

private:
    explicit GrpcLease(std::unique_ptr<Share> share);
    std::unique_ptr<Share> share_;
};

// Runs `finish` before gRPC is next shut down (on the thread that shuts it down), or never if
// gRPC stays started: for a gRPC object that must not outlive gRPC but cannot be ended now (a
// completion queue whose operation is still pending). `finish` may wait for gRPC.
void before_shutdown(std::function<void()> finish);

// How long a fork and the process's exit wait for a client's end that is under way, counted
// from when it began. An end takes a few milliseconds; one that takes longer may never end.
inline constexpr std::chrono::seconds kEndWait{5};

// Waits until the clients' ends under way are over, or each has run for `longest`; true when
// none is left running. For tests and the process's exit.
bool wait_for_ends(std::chrono::steady_clock::duration longest = kEndWait);

// Whether gRPC stays started for the rest of the process (decided by a client's end).
bool grpc_stays_started();

}  // namespace quorvane::runtime
