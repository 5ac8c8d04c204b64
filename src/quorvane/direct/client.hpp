// DirectClient: the historical client. One per connection; shared by every query in flight.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "quorvane/auth/creds.hpp"
#include "quorvane/auth/login_types.hpp"
#include "quorvane/base/config.hpp"
#include "quorvane/base/error.hpp"
#include "quorvane/base/fork.hpp"
#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/direct/semaphore.hpp"
#include "quorvane/direct/service.hpp"
#include "request.pb.h"

namespace google::protobuf {
class Message;
}

namespace quorvane::decode {
class DataTable;
}

namespace quorvane::direct {

// How long the start-up waits for gRPC and for the channel to connect, each.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// Permit counts are kept within this range whatever the configuration or the login reply says.
inline constexpr uint64_t kMaxRequestPermits = 256;

// The permit count: the configured number when it is not 0, else the login tiers' number, else 2;
// clamped to 1..kMaxRequestPermits.
uint32_t choose_permit_count(size_t configured, const ostrel::AuthResponse& reply);

// Checks the channel target "scheme://host:port"; returns the URI parser's complaint, if any.
std::optional<std::string> uri_fault(const std::string& uri);

class DirectClient {
public:
    // The start-up: web login, session, the connected channel, the identity block template and
    // the request semaphore. Fails at once, before the login, in a process that cannot use gRPC
    // (runtime::grpc_usable). A fork from its first step on leaves the child without clients
    // (runtime::OpeningClient). Builds the runtime first if need be (runtime::ensure, which
    // throws FatalError when that fails).
    static Result<std::unique_ptr<DirectClient>> connect(const Credentials& creds,
                                                         DirectConfig config);

    // Assembles a client from its parts (tests use it with a channel of their own): `lease`
    // owns the channel, and ends it (runtime::GrpcLease) when the client goes.
    DirectClient(ostrel::SessionToken session, runtime::GrpcLease lease, DirectConfig config,
                 uint32_t permits);

    DirectClient(const DirectClient&) = delete;
    DirectClient& operator=(const DirectClient&) = delete;
    DirectClient(DirectClient&&) = default;

    // A fresh copy of the identity block every request carries.
    BetaEndpoints::QueryInfo query_info() const { return query_template_; }
    // A fresh service client on the shared channel, limited to the configured reply size.
    BetaZorvikTerminalClient stub() const;
    // Makes the call and collects its reply stream into one table: the first non-empty header
    // list wins, rows are appended in order, and any error discards everything collected.
    Result<decode::DataTable> collect_stream(const BetaZorvikTerminalClient& stub,
                                             const google::protobuf::Message& request) const;
    FifoSemaphore& request_semaphore() const { return *request_semaphore_; }

    // Fails (Transport, fork::kMadeBeforeFork) in a process forked from the one that made the
    // client: its channel belongs to that process.
    Result<void> check_process() const;
    const fork::Origin& origin() const { return origin_; }

    const ostrel::SessionToken& session() const { return session_; }
    const DirectConfig& config() const { return config_; }

private:
    runtime::GrpcLease lease_;
    ostrel::SessionToken session_;
    DirectConfig config_;
    BetaEndpoints::QueryInfo query_template_;
    std::shared_ptr<FifoSemaphore> request_semaphore_;
    fork::Origin origin_;
};

}  // namespace quorvane::direct
