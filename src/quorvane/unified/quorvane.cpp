/*
 * Owns the historical client and, between a start and a stop, at most one streaming client, which
 * a single mutex guards. Each streaming call except is_streaming first checks that this is the
 * process that made the client, then takes the lock. It then starts a stream, stops it, or
 * forwards the call to the held stream through with_stream. The destructor picks one of three
 * release modes, which decide which parts are stopped and which are handed off before the members
 * go.
 */
#include "quorvane/unified/quorvane.hpp"

#include "quorvane/base/fork.hpp"
#include "quorvane/base/lifetime.hpp"

namespace quorvane::unified {

using wqtr::SubscriptionKind;

// A failed historical connect returns its error unchanged, and no Quorvane is built.
Result<std::unique_ptr<Quorvane>> Quorvane::connect(const Credentials& creds, DirectConfig config) {
    auto client = direct::DirectClient::connect(creds, std::move(config));
    if (!client) return std::move(client).error();
    return std::make_unique<Quorvane>(std::move(client).value(), creds);
}

Quorvane::~Quorvane() {
    // A mode set through release_as wins over the one derived from the origin. Stop results are
    // discarded because a destructor cannot report them.
    switch (release_.value_or(runtime::release_of(origin()))) {
        case runtime::ClientRelease::LeaveToProcessEnd:
            // Both pointers are moved out, so the members are already empty when this object's own
            // member destruction follows.
            lifetime::leave_to_process_end(std::move(streaming_));
            lifetime::leave_to_process_end(std::move(historical_));
            return;
        case runtime::ClientRelease::KeepChannel:
            static_cast<void>(stop_streaming());
            // The stream is stopped and its threads joined first; only the historical client is
            // handed off.
            lifetime::leave_to_process_end(std::move(historical_));
            return;
        // Close stops the stream, then the members' ordinary destruction releases the historical
        // client.
        case runtime::ClientRelease::Close: static_cast<void>(stop_streaming()); return;
    }
}

// origin() reads through historical_, so historical_ must be non-null here.
Result<void> Quorvane::check_process() const {
    if (!origin().here()) return Error::wqtr_connection(std::string(fork::kMadeBeforeFork));
    return {};
}

// The lock is held across the whole connect and login, so a concurrent start waits, then sees the
// stream and fails. On the "already started" path the callback is destroyed with this frame, never
// called.
Result<void> Quorvane::start(Connect connect, wqtr::EventCallback callback) {
    if (auto here = check_process(); !here) return here;
    std::lock_guard lock(streaming_mutex_);
    if (streaming_) return Error::wqtr_connection("streaming already started");
    // The stream logs in with the same email and password as the historical client.
    const wqtr::StreamCredentials login{creds_.email(), creds_.password()};
    Result<std::unique_ptr<wqtr::WqtrClient>> client =
        connect(login, historical_->config().wqtr_ring_size, std::move(callback));
    if (!client) return std::move(client).error();
    // Only a successful connect fills the slot; after a failure streaming_ stays empty and a later
    // start can try again.
    streaming_ = std::move(client).value();
    return {};
}

Result<void> Quorvane::start_streaming(wqtr::EventCallback callback) {
    // The two starts differ only in which factory start calls.
    return start(&wqtr::WqtrClient::connect, std::move(callback));
}

Result<void> Quorvane::start_streaming_no_ohlcvc(wqtr::EventCallback callback) {
    return start(&wqtr::WqtrClient::connect_no_ohlcvc, std::move(callback));
}

Result<void> Quorvane::stop_streaming() {
    if (auto here = check_process(); !here) return here;
    std::lock_guard lock(streaming_mutex_);
    if (!streaming_) return {};
    // shutdown only signals the stream. The reset then destroys the client, whose destructor joins
    // the threads. Both happen under the lock, so is_streaming stays true until the threads have
    // ended.
    streaming_->shutdown();
    streaming_.reset();  // joins the stream's threads
    return {};
}

// There is no process check here, so this also answers in a forked process.
bool Quorvane::is_streaming() const {
    std::lock_guard lock(streaming_mutex_);
    return streaming_ != nullptr;
}

// The return type is whatever the call returns, so each lambda must return a Result that an Error
// converts into. The lock is held for the whole call.
template <class Call>
auto Quorvane::with_stream(Call call) const -> decltype(call(std::declval<wqtr::WqtrClient&>())) {
    if (auto here = check_process(); !here) return std::move(here).error();
    std::lock_guard lock(streaming_mutex_);
    if (!streaming_)
        return Error::wqtr_connection("streaming not started -- call start_streaming() first");
    return call(*streaming_);
}

Result<int32_t> Quorvane::subscribe_quotes(const wqtr::Contract& c) const {
    // The contract is captured by reference; this is sound because the call runs synchronously
    // under the lock, before this function returns.
    return with_stream(
        [&](wqtr::WqtrClient& s) { return s.subscribe(SubscriptionKind::Quote, c); });
}
Result<int32_t> Quorvane::subscribe_trades(const wqtr::Contract& c) const {
    return with_stream(
        [&](wqtr::WqtrClient& s) { return s.subscribe(SubscriptionKind::Trade, c); });
}
Result<int32_t> Quorvane::subscribe_open_interest(const wqtr::Contract& c) const {
    return with_stream(
        [&](wqtr::WqtrClient& s) { return s.subscribe(SubscriptionKind::OpenInterest, c); });
}
Result<int32_t> Quorvane::unsubscribe_quotes(const wqtr::Contract& c) const {
    return with_stream(
        [&](wqtr::WqtrClient& s) { return s.unsubscribe(SubscriptionKind::Quote, c); });
}
Result<int32_t> Quorvane::unsubscribe_trades(const wqtr::Contract& c) const {
    return with_stream(
        [&](wqtr::WqtrClient& s) { return s.unsubscribe(SubscriptionKind::Trade, c); });
}
Result<int32_t> Quorvane::unsubscribe_open_interest(const wqtr::Contract& c) const {
    return with_stream(
        [&](wqtr::WqtrClient& s) { return s.unsubscribe(SubscriptionKind::OpenInterest, c); });
}
Result<int32_t> Quorvane::subscribe_full_trades(vxbe::SecType sec_type) const {
    return with_stream([&](wqtr::WqtrClient& s) { return s.subscribe_full_trades(sec_type); });
}
Result<wqtr::ContractMap::Map> Quorvane::contract_map() const {
    // The explicit Result return type wraps the plain map that WqtrClient returns, so the error
    // paths of with_stream can convert into it.
    return with_stream(
        [](wqtr::WqtrClient& s) -> Result<wqtr::ContractMap::Map> { return s.contract_map(); });
}
Result<std::optional<wqtr::Contract>> Quorvane::contract_lookup(int32_t id) const {
    return with_stream([&](wqtr::WqtrClient& s) -> Result<std::optional<wqtr::Contract>> {
        return s.contract_lookup(id);
    });
}
Result<std::vector<wqtr::Subscription>> Quorvane::active_subscriptions() const {
    return with_stream([](wqtr::WqtrClient& s) -> Result<std::vector<wqtr::Subscription>> {
        return s.active_subscriptions();
    });
}

}  // namespace quorvane::unified
