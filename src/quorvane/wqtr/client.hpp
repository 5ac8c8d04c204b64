// WqtrClient: one real-time stream. `connect` logs in on the calling thread and starts three
// threads: "wqtr-io" (owns the connection), "wqtr-ping" (heartbeats) and "processor-1" (hands
// every event to the callback, in order, without loss). The other calls only queue commands for
// the I/O thread or copy shared state, from any thread. The stream never reconnects; when it
// ends the client stays usable for reading state but refuses requests, and a new stream needs a
// new client. Destroying the client stops the stream and joins its threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/wqtr/commands.hpp"
#include "quorvane/wqtr/contract.hpp"
#include "quorvane/wqtr/contract_map.hpp"
#include "quorvane/wqtr/events.hpp"
#include "quorvane/wqtr/frame_decode.hpp"
#include "quorvane/wqtr/login.hpp"
#include "quorvane/wqtr/protocol.hpp"
#include "quorvane/wqtr/ring.hpp"
#include "vxbe/enums.hpp"

namespace quorvane::wqtr {

class StopSignal;

struct Subscription {
    SubscriptionKind kind = SubscriptionKind::Quote;
    Contract contract;
    friend bool operator==(const Subscription&, const Subscription&) = default;
};

class WqtrClient {
    struct Parts;
    // Only the class's own factories can name it, so only they construct.
    struct Key {
        explicit Key() = default;
    };

public:
    // Connects to the first streaming server that answers, logs in and starts the stream's
    // threads. The callback receives every event on the consumer thread, `LoginSuccess` with the
    // permissions first; trades also yield derived bars. `ring_size` is rounded up to a power of
    // two of at least 64. On failure no thread is left running and the callback was never called;
    // memory that cannot be had for the event ring (or anything else) throws std::bad_alloc.
    static Result<std::unique_ptr<WqtrClient>> connect(const StreamCredentials& credentials,
                                                       size_t ring_size, EventCallback callback);
    // The same, without bars derived from trades.
    static Result<std::unique_ptr<WqtrClient>> connect_no_ohlcvc(
        const StreamCredentials& credentials, size_t ring_size, EventCallback callback);

    WqtrClient(Key, Parts parts);
    ~WqtrClient();
    WqtrClient(const WqtrClient&) = delete;
    WqtrClient& operator=(const WqtrClient&) = delete;

    // Each queues its frame and returns its request id (1, 2, 3, ... per client, shared by the
    // three calls); the server's answer arrives as a `ReqResponse` event with that id. They fail
    // with `Error::WqtrConnection` "client is shut down", "not authenticated" or "I/O thread has
    // exited", and with `Error::WqtrProtocol` for a root over 16 bytes (nothing sent or recorded).
    Result<int32_t> subscribe(SubscriptionKind kind, const Contract& contract);
    Result<int32_t> unsubscribe(SubscriptionKind kind, const Contract& contract);
    // Every trade of a security type; not listed in `active_subscriptions`.
    Result<int32_t> subscribe_full_trades(vxbe::SecType sec_type);

    // Copies of the shared state; they work in every state of the client.
    ContractMap::Map contract_map() const;
    std::optional<Contract> contract_lookup(int32_t id) const;
    // Subscriptions sent and not since unsubscribed, in the order sent, one entry per call.
    std::vector<Subscription> active_subscriptions() const;

    Result<void> check_connected() const;

    // Asks the I/O thread to send STOP and end; does not wait. Later calls do nothing.
    void shutdown();

    const std::string& server_address() const { return server_addr_; }

private:
    static Result<std::unique_ptr<WqtrClient>> start(const StreamCredentials& credentials,
                                                     size_t ring_size, EventCallback callback,
                                                     bool derive_bars);
    Result<int32_t> change_subscription(SubscriptionKind kind, const Contract& contract, bool add);
    Result<void> send_request(MessageCode code, std::vector<uint8_t> payload);
    int32_t take_request_id();

    CommandSender cmd_tx_;
    std::string server_addr_;
    std::shared_ptr<SessionState> session_;  // shutdown and authenticated flags, contract map
    std::shared_ptr<StopSignal> stop_;
    std::thread io_handle_;
    std::thread ping_handle_;
    mutable std::mutex subs_mutex_;
    std::vector<Subscription> active_subs_;
    std::atomic<uint32_t> next_req_id_{1};  // wraps as a signed 32-bit number
};

}  // namespace quorvane::wqtr
