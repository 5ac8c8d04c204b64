// The process-wide runtime: global initialisation of the network libraries, done once on first
// need (never at import). A failed build throws FatalError and the next call tries again. gRPC's
// lifetime, with the fork handlers and the exit's wait, is grpc_lifetime.hpp's.
#pragma once

namespace quorvane::runtime {

// Builds the runtime if it is not built yet; throws FatalError when that fails (or, for tests,
// while the environment variable QUORVANE_FAIL_RUNTIME_BUILD is set, its value as the cause).
void ensure();
bool is_built();

}  // namespace quorvane::runtime
