// The process-wide runtime: global initialisation of the network libraries, done once on first
// need (never at import). A failed build throws FatalError and the next call tries again.
//
// fork(): a child has a copy of gRPC's state but none of its threads, and shares its kernel
// objects with the parent (the poller's epoll set, the wakeup descriptor, the sockets). gRPC's own
// fork support (GRPC_ENABLE_FORK_SUPPORT with grpc_prefork/grpc_postfork_*) does not make that
// safe in the gRPC we build against: its child handler resets only the last poller that
// registered one (a single slot), and the event engine's poller, made with the first channel,
// takes it from the poller the channels use; a child's new channel then shares the parent's epoll
// set and breaks the parent's connections. So a child forked while gRPC was in use (a client
// open, or one being made, or gRPC left started) never touches gRPC: new connections there fail
// at once with a clear error (`grpc_usable`). A child forked while gRPC was not in use starts it
// afresh.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "quorvane/base/error.hpp"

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

// Keeps gRPC started (grpc_init) while it lives; every client holds one, made before its channel
// and released after it. The last hold released shuts gRPC down, which waits for gRPC's threads:
// for good for a thread that gRPC counted but the system refused to start. So once gRPC stays
// started (grpc_stays_started), or when the shutdown cannot be watched from a thread of its own,
// the last hold leaves gRPC started for the rest of the process, as at exit; and a shutdown that
// outlasts kShutdownWait is left to finish on its own.
class GrpcHold {
public:
    // Waits until a shutdown under way has ended, at most until `deadline` (then a Transport
    // error: gRPC did not finish shutting down).
    static Result<GrpcHold> acquire(std::chrono::steady_clock::time_point deadline);

    GrpcHold(GrpcHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    GrpcHold& operator=(GrpcHold&&) = delete;
    GrpcHold(const GrpcHold&) = delete;
    ~GrpcHold();

private:
    GrpcHold() = default;
    bool held_ = true;
};

// Whether gRPC stays started for the rest of the process: once a thread it wanted may have been
// refused (limits::threads_may_have_been_refused), from then on.
bool grpc_stays_started();

// Keeps `channel` to the process's end when no channel is kept yet, else lets it go. gRPC's event
// engine goes with the last channel, and its end waits for its threads as gRPC's shutdown does:
// while gRPC stays started, one channel kept keeps the engine for every other.
void keep_one_channel(std::shared_ptr<void> channel);

// How long the release of the last hold waits for gRPC's shutdown.
inline constexpr std::chrono::seconds kShutdownWait{5};

}  // namespace quorvane::runtime
