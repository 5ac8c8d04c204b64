// Streaming control of the facade: the slot's states, forwarding to the streaming client, a
// second start, a failed start, a stream that ended by itself, and releasing the facade.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>

#include "quorvane/base/fork.hpp"
#include "quorvane/direct/service.hpp"
#include "quorvane/unified/quorvane.hpp"
#include "support/fork_child.hpp"
#include "support/historical_fixtures.hpp"
#include "support/threads.hpp"
#include "support/watchdog.hpp"
#include "support/wqtr_test_events.hpp"
#include "support/wqtr_test_server.hpp"

using namespace std::chrono_literals;
using namespace quorvane::wqtr;
using quorvane::Credentials;
using quorvane::DirectConfig;
using quorvane::Result;
using quorvane::testing::accept_login;
using quorvane::testing::answer_login;
using quorvane::testing::control;
using quorvane::testing::disconnected;
using quorvane::testing::EventLog;
using quorvane::testing::in_child;
using quorvane::testing::LoginScript;
using quorvane::testing::req_response_payload;
using quorvane::testing::StreamPeer;
using quorvane::testing::StreamServer;
using quorvane::testing::StreamSite;
using quorvane::testing::threads_gone;
using quorvane::testing::Watchdog;
using quorvane::unified::Quorvane;
using vxbe::RemoveReason;

namespace {

// The bound for each whole test, so a stream that hangs fails the test instead of blocking it.
constexpr auto kLimit = 60s;
const Contract kAapl = Contract::stock("AAPL");

// A facade whose historical client has a channel that is never used.
std::unique_ptr<Quorvane> facade() {
    // The credentials are given with surrounding spaces and capitals. StartForwardAndStop expects
    // them trimmed and in lower case on the wire.
    auto historical = std::make_unique<quorvane::direct::DirectClient>(quorvane::testing::client_on(
        grpc::CreateCustomChannel("127.0.0.1:9", grpc::InsecureChannelCredentials(),
                                  quorvane::direct::channel_arguments()),
        DirectConfig{}, 1));
    return std::make_unique<Quorvane>(std::move(historical),
                                      Credentials(" Trader@Example.com ", "s3cret-pass"));
}

// Whether the stream's threads have ended (waiting for the kernel to reap them).
bool stream_threads_gone() { return threads_gone({"wqtr-io", "wqtr-ping", "processor-1"}); }

// Every forwarding operation, with the error text it gives or nothing on success.
using Forward = std::function<std::optional<std::string>(const Quorvane&)>;
// Turns results of different value types into one comparable form: nullopt on success, the error
// text otherwise.
template <class T>
std::optional<std::string> error_of(const Result<T>& r) {
    if (r.ok()) return std::nullopt;
    return r.error().to_string();
}
// All ten forwarding calls. Seven of them send a request; contract_map, contract_lookup and
// active_subscriptions only read.
const std::vector<std::pair<const char*, Forward>> kForwarding = {
    {"subscribe_quotes", [](const Quorvane& q) { return error_of(q.subscribe_quotes(kAapl)); }},
    {"subscribe_trades", [](const Quorvane& q) { return error_of(q.subscribe_trades(kAapl)); }},
    {"subscribe_open_interest",
     [](const Quorvane& q) { return error_of(q.subscribe_open_interest(kAapl)); }},
    {"unsubscribe_quotes", [](const Quorvane& q) { return error_of(q.unsubscribe_quotes(kAapl)); }},
    {"unsubscribe_trades", [](const Quorvane& q) { return error_of(q.unsubscribe_trades(kAapl)); }},
    {"unsubscribe_open_interest",
     [](const Quorvane& q) { return error_of(q.unsubscribe_open_interest(kAapl)); }},
    {"subscribe_full_trades",
     [](const Quorvane& q) { return error_of(q.subscribe_full_trades(vxbe::SecType::Stock)); }},
    {"contract_map", [](const Quorvane& q) { return error_of(q.contract_map()); }},
    {"contract_lookup", [](const Quorvane& q) { return error_of(q.contract_lookup(1)); }},
    {"active_subscriptions", [](const Quorvane& q) { return error_of(q.active_subscriptions()); }},
};
constexpr const char* kNotStarted =
    "WQTR connection error: streaming not started -- call start_streaming() first";

// The facade must not be streaming, and each of the ten forwarding calls must fail with
// kNotStarted.
void expect_not_started(const Quorvane& q) {
    EXPECT_FALSE(q.is_streaming());
    for (const auto& [name, call] : kForwarding) EXPECT_EQ(call(q), kNotStarted) << name;
}

// Members are destroyed in reverse order, so the facade in client goes first. Its stream stops
// while the server, the event log and the watchdog still exist.
class WqtrFacade : public ::testing::Test {
protected:
    // Without an argument the server accepts the login.
    void serve(LoginScript login = accept_login()) {
        server = site.serve(site.host_a(), 20000, std::move(login));
    }

    Watchdog watchdog{kLimit};
    StreamSite site;
    std::unique_ptr<StreamServer> server;
    EventLog events;
    std::unique_ptr<Quorvane> client = facade();
};

}  // namespace

// Stopping with no stream succeeds, and doing it twice changes nothing.
TEST_F(WqtrFacade, WithoutAStreamEveryForwardingCallFailsAndStopDoesNothing) {
    expect_not_started(*client);
    ASSERT_TRUE(client->stop_streaming().ok());
    ASSERT_TRUE(client->stop_streaming().ok());
    expect_not_started(*client);
}

TEST_F(WqtrFacade, StartForwardAndStop) {
    auto credentials = std::make_shared<std::vector<Frame>>();
    // The server answers the login with a Metadata frame and stores the credential frames it
    // received, so the test can check what the facade sent.
    serve(answer_login({Frame{MessageCode::Metadata, {}}}, true, credentials));
    ASSERT_TRUE(client->start_streaming(events.callback()).ok());
    EXPECT_TRUE(client->is_streaming());
    std::unique_ptr<StreamPeer> peer = server->take_peer();
    ASSERT_TRUE(peer);
    // The facade's own (normalised) credentials.
    EXPECT_EQ(credentials->front().payload,
              protocol::build_credentials_payload("trader@example.com", "s3cret-pass"));

    // Each of the ten calls succeeds. The seven that send requests reach the server in call order,
    // and subscribe_full_trades arrives with the Trade code.
    for (const auto& [name, call] : kForwarding) EXPECT_EQ(call(*client), std::nullopt) << name;
    const MessageCode sent[] = {MessageCode::Quote,        MessageCode::Trade,
                                MessageCode::OpenInterest, MessageCode::RemoveQuote,
                                MessageCode::RemoveTrade,  MessageCode::RemoveOpenInterest,
                                MessageCode::Trade};
    for (const MessageCode code : sent) {
        std::optional<Frame> frame = peer->read_request();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->code, code);
    }
    // The result is 8, following the seven requests already sent.
    EXPECT_EQ(client->subscribe_quotes(kAapl).value(), 8);
    // Only this quote is listed. The earlier subscribe and unsubscribe pairs leave nothing behind,
    // and full trades does not appear.
    EXPECT_EQ(client->active_subscriptions().value(),
              (std::vector<Subscription>{{SubscriptionKind::Quote, kAapl}}));

    ASSERT_TRUE(client->stop_streaming().ok());
    expect_not_started(*client);
    // stop_streaming has joined the threads by the time it returns.
    EXPECT_TRUE(stream_threads_gone());
    // Before the Stop frame, the server still has the quote subscription from above to read.
    std::optional<Frame> last = peer->read_request();
    ASSERT_TRUE(last);  // the subscription above
    EXPECT_EQ(peer->read_request(), (Frame{MessageCode::Stop, {0x00}}));
}

// A second start through either entry point fails, drops its callback without calling it, opens no
// connection, and leaves the first callback receiving events.
TEST_F(WqtrFacade, ASecondStartFailsAndLeavesTheRunningStreamAlone) {
    serve();
    ASSERT_TRUE(client->start_streaming(events.callback()).ok());
    std::unique_ptr<StreamPeer> peer = server->take_peer();
    ASSERT_TRUE(peer);

    for (const bool derive : {true, false}) {
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = token;
        std::atomic<int> calls{0};
        // The callback alone owns token, so watch expiring shows that the facade has let go of the
        // callback.
        EventCallback second = [token = std::move(token), &calls](const WqtrEvent&) { ++calls; };
        Result<void> again = derive ? client->start_streaming(std::move(second))
                                    : client->start_streaming_no_ohlcvc(std::move(second));
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().to_string(), "WQTR connection error: streaming already started");
        EXPECT_TRUE(watch.expired());  // released without a call
        EXPECT_EQ(calls.load(), 0);
    }
    EXPECT_EQ(server->connections(), 1);
    ASSERT_TRUE(peer->send(MessageCode::ReqResponse, req_response_payload(5)));
    EXPECT_TRUE(
        events.wait_for(control(WqtrControl::ReqResponse{5, SubscriptionResult::Subscribed})));
}

TEST_F(WqtrFacade, AFailedStartLeavesTheSlotEmptyForTheNextTry) {
    // Shared through a pointer so every copy of the server's login lambda counts the same
    // attempts. The first login is refused and every later one is accepted.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    const LoginScript refuse =
        answer_login({Frame{MessageCode::Disconnected, {0x00, 0x00}}}, false);
    const LoginScript accept = accept_login();
    serve([=](StreamPeer& peer) { return ++*attempts == 1 ? refuse(peer) : accept(peer); });

    Result<void> refused = client->start_streaming(events.callback());
    ASSERT_FALSE(refused.ok());
    // The refused start leaves the slot empty and sends nothing to the callback. A later start,
    // here without OHLCVC, then works.
    EXPECT_EQ(refused.error().to_string(),
              "WQTR disconnected: server rejected login: InvalidCredentials");
    expect_not_started(*client);
    EXPECT_EQ(events.size(), 0u);

    ASSERT_TRUE(client->start_streaming_no_ohlcvc(events.callback()).ok());
    EXPECT_TRUE(client->is_streaming());
}

// The server closes the connection. The stream reports the disconnect, but the facade still counts
// as streaming and refuses a new start. A subscription fails as not authenticated, and only
// stop_streaming empties the slot.
TEST_F(WqtrFacade, AStreamThatEndedByItselfStaysInTheSlotUntilStopped) {
    serve();
    ASSERT_TRUE(client->start_streaming(events.callback()).ok());
    std::unique_ptr<StreamPeer> peer = server->take_peer();
    ASSERT_TRUE(peer);
    peer->close();
    ASSERT_TRUE(events.wait_for(disconnected(RemoveReason::Unspecified)));

    EXPECT_TRUE(client->is_streaming());
    EXPECT_EQ(client->start_streaming(events.callback()).error().to_string(),
              "WQTR connection error: streaming already started");
    EXPECT_EQ(client->subscribe_quotes(kAapl).error().to_string(),
              "WQTR connection error: not authenticated");
    ASSERT_TRUE(client->stop_streaming().ok());
    expect_not_started(*client);
}

// Destroying the facade joins the stream's threads and sends Stop, just as stop_streaming does.
TEST_F(WqtrFacade, ReleasingTheFacadeStopsTheStreamFirst) {
    serve();
    ASSERT_TRUE(client->start_streaming(events.callback()).ok());
    std::unique_ptr<StreamPeer> peer = server->take_peer();
    ASSERT_TRUE(peer);
    client.reset();
    EXPECT_TRUE(stream_threads_gone());
    EXPECT_EQ(peer->read_request(), (Frame{MessageCode::Stop, {0x00}}));
}

// In the child, every call refuses with the made-before-fork error, and so does the historical
// client's check. Each failed check sets its own bit in the exit code (1 forwarding, 2
// check_process, 4 stop, 8 start, 16 historical), so "exit 0" means all passed.
TEST_F(WqtrFacade, InAForkedChildEveryCallRefusesAndReleasingTheFacadeLeavesTheStreamAlone) {
    serve();
    ASSERT_TRUE(client->start_streaming(events.callback()).ok());
    std::unique_ptr<StreamPeer> peer = server->take_peer();
    ASSERT_TRUE(peer);
    const std::string refused =
        "WQTR connection error: " + std::string(quorvane::fork::kMadeBeforeFork);
    EXPECT_EQ(in_child([&] {
                  int wrong = 0;
                  for (const auto& [name, call] : kForwarding)
                      if (call(*client) != refused) wrong |= 1;
                  if (error_of(client->check_process()) != refused) wrong |= 2;
                  if (error_of(client->stop_streaming()) != refused) wrong |= 4;
                  if (error_of(client->start_streaming(events.callback())) != refused) wrong |= 8;
                  if (!client->historical().check_process().error().to_string().ends_with(
                          quorvane::fork::kMadeBeforeFork))
                      wrong |= 16;
                  client.reset();  // returns at once: nothing is joined, written or closed
                  return wrong;
              }),
              "exit 0");
    // The parent's stream goes on: the first frame the server gets is this request, no STOP.
    ASSERT_TRUE(client->subscribe_quotes(kAapl).ok());
    const std::optional<Frame> frame = peer->read_request();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->code, MessageCode::Quote);
}
