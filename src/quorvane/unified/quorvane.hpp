// The library-level client: performs the start-up, holds the historical client and, while a
// stream runs, the streaming client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvane/auth/creds.hpp"
#include "quorvane/base/config.hpp"
#include "quorvane/base/error.hpp"
#include "quorvane/base/fork.hpp"
#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/wqtr/client.hpp"

namespace quorvane::unified {

class Quorvane {
public:
    // Web login, session, historical channel and request semaphore, in that order.
    static Result<std::unique_ptr<Quorvane>> connect(const Credentials& creds, DirectConfig config);

    Quorvane(std::unique_ptr<direct::DirectClient> historical, Credentials creds)
        : historical_(std::move(historical)), creds_(std::move(creds)) {}
    // Goes as runtime::release_of says (or as release_as set): the stream stopped (its threads
    // joined) before the historical client goes; at the process's exit the historical client is
    // left to the exit; in a process forked from the one that made it, both are left as they are,
    // never destroyed: the stream's threads and gRPC's are not there to join, and the sockets are
    // still the parent's.
    ~Quorvane();
    Quorvane(const Quorvane&) = delete;
    Quorvane& operator=(const Quorvane&) = delete;

    const direct::DirectClient& historical() const { return *historical_; }

    // How the client goes when destroyed, for a caller that knows more of the process than the
    // destructor can (the interpreter's exit has begun).
    void release_as(runtime::ClientRelease how) { release_ = how; }
    const fork::Origin& origin() const { return historical_->origin(); }
    const Credentials& credentials() const { return creds_; }

    // Fails (WqtrConnection, fork::kMadeBeforeFork) in a process forked from the one that made
    // the client; queries then fail likewise (DirectClient::check_process).
    Result<void> check_process() const;

    // --- streaming ---------------------------------------------------------------------------
    // One mutex serialises every call below on this object, the whole connect and login of a
    // start and the joining of a stop included. The event callback runs on the stream's consumer
    // thread without it. Calls other than the starts and the stop fail with `Error::WqtrConnection`
    // "streaming not started -- call start_streaming() first" while no stream is held. All but
    // `is_streaming` fail with `check_process`'s error first, touching nothing.

    // Connects and logs in with this client's credentials and the configured ring size, and
    // keeps the stream. Fails with "streaming already started" while one is held (the callback is
    // then released uncalled), else with the streaming client's error.
    Result<void> start_streaming(wqtr::EventCallback callback);
    // The same, without bars derived from trades.
    Result<void> start_streaming_no_ohlcvc(wqtr::EventCallback callback);
    // Stops and releases the stream, returning once its threads have ended; does nothing
    // without one.
    Result<void> stop_streaming();
    // Whether a stream is held; it stays true after the stream ended by itself, until a stop.
    bool is_streaming() const;

    Result<int32_t> subscribe_quotes(const wqtr::Contract& contract) const;
    Result<int32_t> subscribe_trades(const wqtr::Contract& contract) const;
    Result<int32_t> subscribe_open_interest(const wqtr::Contract& contract) const;
    Result<int32_t> unsubscribe_quotes(const wqtr::Contract& contract) const;
    Result<int32_t> unsubscribe_trades(const wqtr::Contract& contract) const;
    Result<int32_t> unsubscribe_open_interest(const wqtr::Contract& contract) const;
    Result<int32_t> subscribe_full_trades(vxbe::SecType sec_type) const;
    Result<wqtr::ContractMap::Map> contract_map() const;
    Result<std::optional<wqtr::Contract>> contract_lookup(int32_t id) const;
    Result<std::vector<wqtr::Subscription>> active_subscriptions() const;

private:
    using Connect = Result<std::unique_ptr<wqtr::WqtrClient>> (*)(const wqtr::StreamCredentials&,
                                                                  size_t, wqtr::EventCallback);
    Result<void> start(Connect connect, wqtr::EventCallback callback);
    template <class Call>
    auto with_stream(Call call) const -> decltype(call(std::declval<wqtr::WqtrClient&>()));

    std::unique_ptr<direct::DirectClient> historical_;
    std::optional<runtime::ClientRelease> release_;
    Credentials creds_;
    mutable std::mutex streaming_mutex_;
    std::unique_ptr<wqtr::WqtrClient> streaming_;
};

}  // namespace quorvane::unified
