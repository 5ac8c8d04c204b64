/*
 * Builds a streaming client in a strict order: connect, log in on the caller's thread and set the
 * read time-out. It then starts the event ring with its consumer thread, then the I/O thread, then
 * the ping thread. The I/O thread takes the stream, the ring producer and the command receiver.
 * The client keeps the command sender, the shared session and the stop signal, and the ping thread
 * shares the session and stop signal too. Requests reach the connection only as queued commands.
 * The destructor flags shutdown, signals the stop and joins ping before I/O.
 */
#include "quorvane/wqtr/client.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "quorvane/base/log.hpp"
#include "quorvane/base/thread_start.hpp"
#include "quorvane/wqtr/connection.hpp"
#include "quorvane/wqtr/io.hpp"
#include "quorvane/wqtr/threads.hpp"

namespace quorvane::wqtr {
namespace {

constexpr auto kLog = log::Target::Wqtr;

// A thread that could not prepare itself for lack of memory is memory that cannot be had.
Error spawn_failed(std::string_view thread, const Error& error) {
    // Only ENOMEM becomes std::bad_alloc; every other cause is reported as a connection error
    // naming the thread.
    if (error.os_error() == ENOMEM) throw std::bad_alloc();
    return Error::wqtr_connection(
        fmt::format("failed to spawn {} thread: {}", thread, error.message()));
}

}  // namespace

// Gathers everything start built, so the constructor only moves.
struct WqtrClient::Parts {
    CommandSender cmd_tx;
    std::string server;
    std::shared_ptr<SessionState> session;
    std::shared_ptr<StopSignal> stop;
    std::thread io;
    std::thread ping;
};

WqtrClient::WqtrClient(Key, Parts parts)
    : cmd_tx_(std::move(parts.cmd_tx)),
      server_addr_(std::move(parts.server)),
      session_(std::move(parts.session)),
      stop_(std::move(parts.stop)),
      io_handle_(std::move(parts.io)),
      ping_handle_(std::move(parts.ping)) {}

Result<std::unique_ptr<WqtrClient>> WqtrClient::connect(const StreamCredentials& credentials,
                                                        size_t ring_size, EventCallback callback) {
    return start(credentials, ring_size, std::move(callback), true);
}

Result<std::unique_ptr<WqtrClient>> WqtrClient::connect_no_ohlcvc(
    const StreamCredentials& credentials, size_t ring_size, EventCallback callback) {
    return start(credentials, ring_size, std::move(callback), false);
}

Result<std::unique_ptr<WqtrClient>> WqtrClient::start(const StreamCredentials& credentials,
                                                      size_t ring_size, EventCallback callback,
                                                      bool derive_bars) {
    thread_start::prepare_caller_thread();
    Result<Connected> connected = connection::connect();
    if (!connected) return std::move(connected).error();
    std::unique_ptr<WqtrStream> stream = std::move(connected->stream);
    std::string server = std::move(connected->server);

    Result<std::string> permissions = login::log_in_within(*stream, credentials, server);
    if (!permissions) return std::move(permissions).error();
    // The time-out is set only after login, for the reads the I/O thread will make.
    stream->set_read_timeout(kStreamReadTimeout);

    auto session = std::make_shared<SessionState>();
    auto stop = std::make_shared<StopSignal>();
    CommandChannel channel = make_command_channel();

    // The ring (and its consumer thread) comes first, so that a failure to start any thread
    // leaves nothing behind: what was started is stopped and joined before the error returns.
    Result<RingProducer> ring = RingProducer::start(ring_size, std::move(callback));
    if (!ring) {
        // Only an Io error comes from starting the consumer thread; any other error from the ring
        // is returned as is.
        if (ring.error().kind() != ErrorKind::Io) return std::move(ring).error();  // no slots
        return spawn_failed(RingProducer::kConsumerThreadName, ring.error());
    }

    // The stream, the receiver and the ring producer move into the I/O thread; the session stays
    // shared with the client.
    IoLoopInputs inputs{std::move(stream), std::move(channel.receiver),    std::move(ring).value(),
                        session,           std::move(permissions).value(), derive_bars};
    Result<std::thread> io =
        spawn_thread(kIoThreadName, [in = std::move(inputs)]() mutable { io_loop(std::move(in)); });
    if (!io) return spawn_failed(kIoThreadName, io.error());

    Result<std::thread> ping =
        spawn_thread(kPingThreadName, [tx = channel.sender, session, stop]() mutable {
            ping_loop(std::move(tx), std::move(session), std::move(stop));
        });
    if (!ping) {
        // With no ping thread, the already running I/O thread is told to shut down and is joined
        // before the error returns.
        channel.sender.request_shutdown(session->shutdown);
        io->join();
        return spawn_failed(kPingThreadName, ping.error());
    }

    return std::make_unique<WqtrClient>(
        Key(), Parts{std::move(channel.sender), std::move(server), std::move(session),
                     std::move(stop), std::move(io).value(), std::move(ping).value()});
}

WqtrClient::~WqtrClient() {
    // Shutdown is requested first, then the stop signal shared with the ping thread is notified,
    // and only then are ping and then I/O joined.
    cmd_tx_.request_shutdown(session_->shutdown);
    stop_->notify();
    // The joinable checks keep destruction working even if a handle is empty.
    if (ping_handle_.joinable()) ping_handle_.join();
    if (io_handle_.joinable()) io_handle_.join();
}

Result<void> WqtrClient::check_connected() const {
    // Shutdown is checked first, so a shut-down client reports "client is shut down" even when it
    // is also unauthenticated.
    if (session_->shutdown.load()) return Error::wqtr_connection("client is shut down");
    if (!session_->authenticated.load()) return Error::wqtr_connection("not authenticated");
    return {};
}

// The unsigned counter wraps at 2^32, and the cast turns ids past 2^31-1 into negative numbers.
int32_t WqtrClient::take_request_id() { return static_cast<int32_t>(next_req_id_.fetch_add(1)); }

Result<void> WqtrClient::send_request(MessageCode code, std::vector<uint8_t> payload) {
    // A refused send is reported as the I/O thread having exited.
    if (!cmd_tx_.send(IoCommand{IoCommand::WriteFrame{code, std::move(payload)}}))
        return Error::wqtr_connection("I/O thread has exited");
    return {};
}

Result<int32_t> WqtrClient::subscribe(SubscriptionKind kind, const Contract& contract) {
    return change_subscription(kind, contract, true);
}

Result<int32_t> WqtrClient::unsubscribe(SubscriptionKind kind, const Contract& contract) {
    return change_subscription(kind, contract, false);
}

Result<int32_t> WqtrClient::change_subscription(SubscriptionKind kind, const Contract& contract,
                                                bool add) {
    if (Result<void> ok = check_connected(); !ok) return std::move(ok).error();
    // The id is taken after the connection check, so a refused call uses no id, but a payload
    // error still uses one.
    const int32_t id = take_request_id();
    Result<std::vector<uint8_t>> payload = protocol::build_subscribe_payload(id, contract);
    if (!payload) return std::move(payload).error();
    const MessageCode code = add ? subscribe_code(kind) : unsubscribe_code(kind);
    if (Result<void> sent = send_request(code, std::move(payload).value()); !sent)
        return std::move(sent).error();
    {
        // The list changes only after the frame is queued, so a failed call records nothing.
        // std::erase removes every equal entry: subscribing twice to the same contract and
        // unsubscribing once leaves none.
        std::lock_guard lock(subs_mutex_);
        if (add) active_subs_.push_back({kind, contract});
        else std::erase(active_subs_, Subscription{kind, contract});
    }
    // The check skips building the escaped contract string when debug logging is off.
    if (log::enabled(kLog, spdlog::level::debug)) {
        log::debug(kLog, add ? "sent subscription" : "sent unsubscribe", log::kv("req_id", id),
                   log::kv("kind", name(kind)),
                   log::kv("contract", log::escape(contract.to_string())));
    }
    return id;
}

Result<int32_t> WqtrClient::subscribe_full_trades(vxbe::SecType sec_type) {
    // The request gets an id like the others, but no entry is recorded in active_subs_.
    if (Result<void> ok = check_connected(); !ok) return std::move(ok).error();
    const int32_t id = take_request_id();
    Result<void> sent =
        send_request(MessageCode::Trade, protocol::build_full_trades_payload(id, sec_type));
    if (!sent) return std::move(sent).error();
    log::debug(kLog, "sent full trade subscription", log::kv("req_id", id),
               log::kv("sec_type", vxbe::name(sec_type)));
    return id;
}

ContractMap::Map WqtrClient::contract_map() const { return session_->contracts.snapshot(); }

std::optional<Contract> WqtrClient::contract_lookup(int32_t id) const {
    return session_->contracts.lookup(id);
}

// The copy is made under the same mutex that change_subscription holds while it edits the list.
std::vector<Subscription> WqtrClient::active_subscriptions() const {
    std::lock_guard lock(subs_mutex_);
    return active_subs_;
}

void WqtrClient::shutdown() {
    // A true result marks a shutdown that was already requested, which is what makes repeated
    // calls return here.
    if (cmd_tx_.request_shutdown(session_->shutdown)) return;
    log::info(kLog, "shutting down WQTR client", log::kv("server", server_addr_));
    // Clearing authenticated in the shared session makes every holder of it see the client as no
    // longer logged in.
    session_->authenticated.store(false);
    // Wakes the ping thread through the shared stop signal; shutdown does not wait for any thread.
    stop_->notify();
    log::debug(kLog, "WQTR shutdown signal sent");
}

}  // namespace quorvane::wqtr
