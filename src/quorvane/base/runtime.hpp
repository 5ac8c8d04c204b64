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
// open, or one being made) never touches gRPC: new connections there fail at once with a
// clear error (`grpc_usable`). A child forked while gRPC was not in use starts it afresh.
#pragma once

#include <string_view>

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

// Marks a thread that may be starting gRPC (making a channel): a fork meanwhile leaves gRPC
// unusable in the child, though it may not count as started yet. Once a channel exists, gRPC
// counts as in use anyway.
class StartingGrpc {
public:
    StartingGrpc();
    ~StartingGrpc();
    StartingGrpc(const StartingGrpc&) = delete;
    StartingGrpc& operator=(const StartingGrpc&) = delete;
};

}  // namespace quorvane::runtime
