/*
 * Opens an authenticated gRPC channel to the KPLX server and collects streamed query replies into
 * tables. connect prepares the thread and runtime, authenticates, checks the URI, acquires a
 * GrpcLease, configures and opens the channel, waits for it to be ready, then builds the client
 * with a FIFO semaphore of the chosen permit count. collect_stream decodes each streamed message
 * and appends it to one table within a ReplyBudget. check_process fails with a Transport error
 * whenever origin_.here() is false.
 */
#include "quorvane/direct/client.hpp"

#include <algorithm>
#include <chrono>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "quorvane/auth/ostrel.hpp"
#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/base/limits.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/runtime.hpp"
#include "quorvane/base/thread_start.hpp"
#include "quorvane/base/tls_roots.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/reply.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"
#include "quorvane/direct/query_info.hpp"
#include "quorvane/direct/request_schema.hpp"

namespace quorvane::direct {
namespace {

// The HTTP/2 stream lookahead set on the channel below, 65536 bytes.
constexpr int kInitialStreamWindow = 65536;

// Letters, digits and the listed punctuation; anything else, such as '/' or a space, makes the URI
// fail.
bool is_authority_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
}

// Caps at INT32_MAX: a keepalive of 3000000 seconds is 3000000000 ms, which becomes 2147483647.
int clamp_to_int(uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT32_MAX)); }

}  // namespace

uint32_t choose_permit_count(size_t configured, const ostrel::AuthResponse& reply) {
    uint64_t n = configured;
    // A configured 0 means automatic: the user's max_concurrent_requests, or 2 when the reply has
    // no user.
    if (n == 0) n = reply.user ? reply.user->max_concurrent_requests() : 2;
    // A server value of 0 still yields 1 permit, and a large one stops at kMaxRequestPermits.
    return static_cast<uint32_t>(std::clamp<uint64_t>(n, 1, kMaxRequestPermits));
}

std::optional<std::string> uri_fault(const std::string& uri) {
    const size_t sep = uri.find("://");
    // There must be a non-empty scheme before "://".
    if (sep == std::string::npos || sep == 0) return "invalid format";
    const std::string_view authority = std::string_view(uri).substr(sep + 3);
    if (authority.empty()) return "empty string";
    for (char c : authority)
        if (!is_authority_char(c)) return "invalid uri character";
    const size_t colon = authority.rfind(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || host == "[]") return "invalid authority";
    return std::nullopt;
}

DirectClient::DirectClient(ostrel::SessionToken session, runtime::GrpcLease lease,
                           DirectConfig config, uint32_t permits)
    : lease_(std::move(lease)),
      session_(std::move(session)),
      config_(std::move(config)),
      query_template_(make_query_info(session_.id())),
      request_semaphore_(std::make_shared<FifoSemaphore>(permits)) {}

Result<std::unique_ptr<DirectClient>> DirectClient::connect(const Credentials& creds,
                                                            DirectConfig config) {
    // These steps come first, while memory is still to be had, before authentication and the
    // lease.
    thread_start::prepare_caller_thread();       // while memory is still to be had, as is
    static_cast<void>(RequestSchema::shared());  // the schema the first query would build
    runtime::ensure();  // the network libraries' start and the fork handlers
    if (auto usable = runtime::grpc_usable(); !usable) return std::move(usable).error();
    const runtime::OpeningClient opening;
    // Bounds only the lease acquisition; the readiness wait below starts its own kConnectTimeout
    // on the system clock.
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    limits::adapt_to_limits();  // before gRPC starts its threads
    const std::string uri = config.kplx_uri();
    log::info(log::Target::Direct, "authenticating with Ostrel API", log::kv("kplx", uri));

    auto reply = ostrel::authenticate(creds);
    if (!reply) return std::move(reply).error();
    auto session = ostrel::SessionToken::from_response(*reply);
    if (!session) return std::move(session).error();

    // Empty when the reply has no user or the user has no stock subscription.
    const std::string stock_tier = reply->user && reply->user->stock_subscription
                                       ? std::to_string(*reply->user->stock_subscription)
                                       : "";
    log::debug(log::Target::Direct, "session established (session_id redacted)",
               log::kv("session_id_prefix", session->log_prefix()),
               log::kv("stock_tier", stock_tier));

    log::debug(log::Target::Direct, "connecting to KPLX gRPC", log::kv("uri", uri));
    // Checked before any lease is acquired, so a malformed URI holds no gRPC resources.
    if (auto fault = uri_fault(uri))
        return Error::config("invalid KPLX URI '" + uri + "': " + *fault);

    Result<runtime::GrpcLease> lease = runtime::GrpcLease::acquire(deadline);
    if (!lease) return std::move(lease).error();
    grpc::ChannelArguments args = channel_arguments(config.kplx_max_message_size);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                clamp_to_int(config.kplx_keepalive_interval_secs * 1000));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                clamp_to_int(config.kplx_keepalive_timeout_secs * 1000));
    // 0 means keepalive pings go out only while calls are active.
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kInitialStreamWindow);
    // A channel of its own: concurrent clients in one process never share a connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

    std::shared_ptr<grpc::ChannelCredentials> channel_creds;
    if (config.kplx_tls) {
        auto roots = tls::root_certificates_pem();
        // A failure to load the root certificates becomes a Transport error carrying its text.
        if (!roots) return Error::transport(roots.error().to_string());
        grpc::SslCredentialsOptions ssl;
        ssl.pem_root_certs = std::move(roots).value();
        channel_creds = grpc::SslCredentials(ssl);
    } else {
        channel_creds = grpc::InsecureChannelCredentials();
    }
    // The channel targets host and port, e.g. host "example" and port 443 give "example:443".
    const std::string target = config.kplx_host + ":" + std::to_string(config.kplx_port);
    // The lease holds the only reference: the channel ends with it, on a thread of its own.
    lease->own(grpc::CreateCustomChannel(target, channel_creds, args));
    // If the channel is not ready in time, the early return drops the lease and the channel with
    // it.
    if (auto ready =
            wait_for_ready(*lease->channel(), std::chrono::system_clock::now() + kConnectTimeout);
        !ready)
        return std::move(ready).error();
    log::info(log::Target::Direct, "KPLX gRPC channel connected");

    // Permits come from the config or the authentication reply and are fixed for this client's
    // life.
    const uint32_t permits = choose_permit_count(config.kplx_concurrent_requests, *reply);
    log::debug(log::Target::Direct, "request semaphore initialized",
               log::kv("kplx_concurrent_requests", permits),
               log::kv("auto_detected", config.kplx_concurrent_requests == 0));
    return std::make_unique<DirectClient>(std::move(session).value(), std::move(lease).value(),
                                          std::move(config), permits);
}

Result<void> DirectClient::check_process() const {
    if (!origin_.here()) return Error::transport(std::string(fork::kMadeBeforeFork));
    return {};
}

BetaZorvikTerminalClient DirectClient::stub() const {
    return BetaZorvikTerminalClient(lease_.channel(), config_.kplx_max_message_size);
}

Result<decode::DataTable> DirectClient::collect_stream(
    const BetaZorvikTerminalClient& stub, const google::protobuf::Message& request) const {
    // Lives until the method returns.
    const decode::ReleaseGrownBuffers release_when_done;
    decode::DataTable table;
    decode::ReplyBudget budget;
    auto sink = [&](std::string_view message) -> Result<void> {
        auto chunk = decode::decode_response_data(message);
        if (!chunk) return std::move(chunk).error();
        // The whole message size is what the budget admits, while the payload bytes and added rows
        // are what it spends.
        return decode::append_chunk(*chunk, message.size(), table, budget);
    };
    // Any decode, budget or call error discards the partly built table.
    if (auto done = stub.call(request, sink); !done) return std::move(done).error();
    return table;
}

}  // namespace quorvane::direct
