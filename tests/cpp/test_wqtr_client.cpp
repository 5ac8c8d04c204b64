// The streaming client against a TLS streaming server of the test: login, events reaching the
// callback in order, requests and their ids, pings, the ways a stream ends (also by a failure on
// one of its threads), stopping promptly (also when the peer stops reading), thread names, and
// threads that cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvane/wqtr/client.hpp"
#include "quorvane/wqtr/threads.hpp"
#include "support/log_capture.hpp"
#include "support/threads.hpp"
#include "support/watchdog.hpp"
#include "support/wqtr_test_events.hpp"
#include "support/wqtr_test_server.hpp"
#include "support/wqtr_test_streams.hpp"
#include "support/wqtr_tick_encoder.hpp"

using namespace std::chrono_literals;
using namespace quorvane::wqtr;
using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::testing::accept_login;
using quorvane::testing::answer_login;
using quorvane::testing::control;
using quorvane::testing::disconnected;
using quorvane::testing::EventLog;
using quorvane::testing::eventually;
using quorvane::testing::frame_bytes;
using quorvane::testing::hex;
using quorvane::testing::LogCapture;
using quorvane::testing::login_success;
using quorvane::testing::LoginScript;
using quorvane::testing::req_response_payload;
using quorvane::testing::ServerOptions;
using quorvane::testing::StreamPeer;
using quorvane::testing::StreamServer;
using quorvane::testing::StreamSite;
using quorvane::testing::thread_names;
using quorvane::testing::threads_gone;
using quorvane::testing::TickEncoder;
using quorvane::testing::Watchdog;
using vxbe::RemoveReason;
namespace lvl = spdlog::level;

namespace {

constexpr auto kLimit = 60s;
constexpr StreamCredentials kCreds{"trader@example.com", "s3cret-pass"};
const std::vector<std::string> kStreamThreads = {"wqtr-io", "wqtr-ping", "processor-1"};

Frame metadata(std::string_view permissions) {
    return Frame{MessageCode::Metadata, {permissions.begin(), permissions.end()}};
}

std::vector<std::string> stream_threads() {
    std::vector<std::string> found;
    for (const std::string& name : thread_names())
        if (std::find(kStreamThreads.begin(), kStreamThreads.end(), name) != kStreamThreads.end())
            found.push_back(name);
    std::sort(found.begin(), found.end());
    return found;
}

// Reads the client's frames until none comes for `quiet`; false when that takes longer than
// `limit` or the connection ends. The server keeps the stream alive meanwhile: the client counts
// a server silent for 10 s as gone.
bool falls_silent(StreamPeer& peer, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
        if (!peer.send(MessageCode::Ping, {0x00})) return false;
        if (!peer.read_frame(quiet)) return !peer.ended();
    }
    return false;
}

std::vector<uint8_t> subscribe_payload(int32_t id, const Contract& contract) {
    return protocol::build_subscribe_payload(id, contract).value();
}
// A CONTRACT frame's payload has the same layout: id, then the contract.
std::vector<uint8_t> contract_payload(int32_t id, const Contract& contract) {
    return subscribe_payload(id, contract);
}

class WqtrClientTest : public ::testing::Test {
protected:
    // Serves host A, port 20000 (once per test: the port's socket goes with the server).
    void serve(LoginScript login = nullptr, ServerOptions options = {}) {
        if (!login) login = answer_login({metadata("perms")}, true, credentials);
        server = site.serve(site.host_a(), 20000, std::move(login), options);
    }
    // Connects (serving the default login unless the test serves its own) and takes the server's
    // side of the new connection.
    void open(bool derive_bars = true) {
        if (!server) serve();
        connect_began = std::chrono::steady_clock::now();
        Result<std::unique_ptr<WqtrClient>> connected =
            derive_bars ? WqtrClient::connect(kCreds, 0, events.callback())
                        : WqtrClient::connect_no_ohlcvc(kCreds, 0, events.callback());
        ASSERT_TRUE(connected.ok()) << connected.error().to_string();
        client = std::move(connected).value();
        peer = server->take_peer();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(events.wait_for_count(1));
    }
    // With the test hook set to fail a stream thread: the stream ends as lost once, the failure
    // is logged as `logged`, later requests are refused and the threads are joined.
    void end_the_stream_by_a_failure(const char* logged) {
        LogCapture logs(lvl::err);
        open();
        // A frame for the I/O thread to decode; the ping thread fails on its first ping.
        peer->send(MessageCode::ReqResponse, req_response_payload(1));
        const WqtrEvent lost = disconnected(RemoveReason::Unspecified);
        EXPECT_TRUE(events.wait_for(lost));
        EXPECT_TRUE(logs.has(lvl::err, logged));
        Result<int32_t> refused =
            client->subscribe(SubscriptionKind::Quote, Contract::stock("AAPL"));
        EXPECT_EQ(refused ? "" : refused.error().to_string(),
                  "WQTR connection error: not authenticated");
        client.reset();
        EXPECT_TRUE(threads_gone(kStreamThreads));
        // Every thread is joined: the events are final, and nothing followed the Disconnected.
        const std::vector<WqtrEvent> got = events.events();
        EXPECT_EQ(std::count(got.begin(), got.end(), lost), 1);
        EXPECT_EQ(got.back(), lost);
    }
    // The next frame the client sent, pings left out.
    Frame request() {
        std::optional<Frame> frame = peer->read_request();
        EXPECT_TRUE(frame);
        return frame.value_or(Frame{});
    }

    Watchdog watchdog{kLimit};
    StreamSite site;
    std::chrono::steady_clock::time_point connect_began;
    std::shared_ptr<std::vector<Frame>> credentials = std::make_shared<std::vector<Frame>>();
    std::unique_ptr<StreamServer> server;
    EventLog events;
    std::unique_ptr<WqtrClient> client;
    std::unique_ptr<StreamPeer> peer;
};

}  // namespace

TEST_F(WqtrClientTest, ConnectLogsInStartsNamedThreadsAndLoginSuccessComesFirst) {
    LogCapture logs;
    open();
    EXPECT_EQ(client->server_address(), site.host_a().address(20000));
    ASSERT_EQ(credentials->size(), 1u);
    EXPECT_EQ(credentials->front().code, MessageCode::Credentials);
    EXPECT_EQ(credentials->front().payload,
              protocol::build_credentials_payload(kCreds.email, kCreds.password));
    EXPECT_EQ(events.events().front(), login_success("perms"));
    EXPECT_EQ(stream_threads(), (std::vector<std::string>{"processor-1", "wqtr-io", "wqtr-ping"}));
    EXPECT_TRUE(logs.has(lvl::info, "WQTR login successful server=" + site.host_a().address(20000) +
                                        " permissions=perms"));
    EXPECT_FALSE(logs.mentions(kCreds.password));

    client.reset();
    EXPECT_TRUE(threads_gone(kStreamThreads));
}

TEST_F(WqtrClientTest, EveryEventReachesTheCallbackInOrderThroughTheSmallestRing) {
    serve();
    // A callback slower than the server fills the 64 slots again and again. The watchdog bounds
    // the time between two events, not the whole run, which a loaded machine makes far longer.
    Result<std::unique_ptr<WqtrClient>> connected = WqtrClient::connect(
        kCreds, 0, [this, record = events.callback(), calls = 0](const WqtrEvent& e) mutable {
            if (++calls % 500 == 0) std::this_thread::sleep_for(1ms);
            record(e);
            watchdog.progress();
        });
    ASSERT_TRUE(connected.ok()) << connected.error().to_string();
    client = std::move(connected).value();
    peer = server->take_peer();
    ASSERT_TRUE(peer);

    constexpr int kTicks = 20'000;
    TickEncoder encoder;
    std::vector<uint8_t> burst;
    for (int i = 0; i < kTicks; ++i) {
        const std::vector<int32_t> fields = {34200000 + i, 10, 1, 1500,    0, 20, 2,
                                             1510,         0,  8, 20240102};
        const std::vector<uint8_t> frame =
            frame_bytes(MessageCode::Quote, encoder.encode(MessageCode::Quote, 9, fields));
        burst.insert(burst.end(), frame.begin(), frame.end());
        if (burst.size() > 16000 || i == kTicks - 1) {
            ASSERT_TRUE(peer->send_raw(burst));
            burst.clear();
        }
    }
    ASSERT_TRUE(events.wait_for_count(1 + kTicks, 30s));
    const std::vector<WqtrEvent> got = events.events();
    EXPECT_EQ(got.front(), login_success("perms"));
    for (int i = 0; i < kTicks; ++i) {
        const auto& quote = std::get<WqtrData::Quote>(
            std::get<WqtrData>(got[static_cast<size_t>(i) + 1].value).value);
        ASSERT_EQ(quote.ms_of_day, 34200000 + i);
        ASSERT_EQ(quote.contract_id, 9);
    }
}

TEST_F(WqtrClientTest, RequestsCarryIdsFromOneCounterAndKeepTheSubscriptionList) {
    LogCapture logs;
    open();
    const Contract aapl = Contract::stock("AAPL");
    const Contract call = Contract::option("SPY", 20240119, true, 470000);
    const Contract msft = Contract::stock("MSFT");

    EXPECT_EQ(client->subscribe(SubscriptionKind::Quote, aapl).value(), 1);
    EXPECT_EQ(client->subscribe(SubscriptionKind::Trade, call).value(), 2);
    EXPECT_EQ(client->subscribe_full_trades(vxbe::SecType::Option).value(), 3);
    EXPECT_EQ(client->subscribe(SubscriptionKind::Quote, aapl).value(), 4);
    EXPECT_EQ(client->unsubscribe(SubscriptionKind::Quote, aapl).value(), 5);
    EXPECT_EQ(client->unsubscribe(SubscriptionKind::OpenInterest, msft).value(), 6);

    const Frame expected[] = {
        {MessageCode::Quote, subscribe_payload(1, aapl)},
        {MessageCode::Trade, subscribe_payload(2, call)},
        {MessageCode::Trade, hex("00 00 00 03 01")},
        {MessageCode::Quote, subscribe_payload(4, aapl)},
        {MessageCode::RemoveQuote, subscribe_payload(5, aapl)},
        {MessageCode::RemoveOpenInterest, subscribe_payload(6, msft)},
    };
    for (const Frame& frame : expected) EXPECT_EQ(request(), frame);
    // Both AAPL quote entries went with the one unsubscribe; full trades are not listed.
    EXPECT_EQ(client->active_subscriptions(),
              (std::vector<Subscription>{{SubscriptionKind::Trade, call}}));
    EXPECT_TRUE(logs.has(lvl::debug, "sent subscription req_id=1 kind=Quote contract=AAPL STOCK"));
    EXPECT_TRUE(
        logs.has(lvl::debug, "sent unsubscribe req_id=6 kind=OpenInterest contract=MSFT STOCK"));
    EXPECT_TRUE(logs.has(lvl::debug, "sent full trade subscription req_id=3 sec_type=Option"));

    // The server's answers come back as events; assigned contracts fill the map.
    ASSERT_TRUE(peer->send(MessageCode::ReqResponse, req_response_payload(2, 3)));
    ASSERT_TRUE(peer->send(MessageCode::Contract, contract_payload(42, call)));
    ASSERT_TRUE(events.wait_for(control(WqtrControl::ContractAssigned{42, call})));
    EXPECT_TRUE(
        events.wait_for(control(WqtrControl::ReqResponse{2, SubscriptionResult::InvalidPerms})));
    EXPECT_EQ(client->contract_lookup(42), call);
    EXPECT_EQ(client->contract_lookup(43), std::nullopt);
    EXPECT_EQ(client->contract_map().size(), 1u);
}

TEST_F(WqtrClientTest, AContractThatCannotBeEncodedIsRefusedAndNothingIsSent) {
    open();
    Result<int32_t> refused =
        client->subscribe(SubscriptionKind::Quote, Contract::stock("ABCDEFGHIJKLMNOPQ"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::WqtrProtocol);
    EXPECT_TRUE(client->active_subscriptions().empty());
    const Contract ok = Contract::stock("ABCDEFGHIJKLMNOP");
    EXPECT_EQ(client->subscribe(SubscriptionKind::Quote, ok).value(),
              2);  // the refused call used id 1
    EXPECT_EQ(request(), (Frame{MessageCode::Quote, subscribe_payload(2, ok)}));
}

TEST_F(WqtrClientTest, ShutdownSendsStopEndsTheStreamAndRefusesRequests) {
    LogCapture logs;
    open();
    const Contract aapl = Contract::stock("AAPL");
    ASSERT_TRUE(peer->send(MessageCode::Contract, contract_payload(7, aapl)));
    ASSERT_TRUE(events.wait_for_count(2));

    client->shutdown();
    client->shutdown();
    EXPECT_EQ(request(), (Frame{MessageCode::Stop, {0x00}}));
    EXPECT_FALSE(peer->read_frame());
    EXPECT_TRUE(peer->ended());  // the I/O thread closed the connection

    Result<int32_t> refused = client->subscribe(SubscriptionKind::Quote, aapl);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "WQTR connection error: client is shut down");
    EXPECT_EQ(client->contract_lookup(7), aapl);

    size_t shutting_down = 0;
    for (const std::string& text : logs.texts(lvl::info))
        if (text.starts_with("shutting down WQTR client")) ++shutting_down;
    EXPECT_EQ(shutting_down, 1u);
    client.reset();
    EXPECT_EQ(events.size(), 2u);  // no Disconnected after a shutdown
}

TEST_F(WqtrClientTest, AServerThatClosesEndsTheStreamWithDisconnected) {
    open();
    peer->close();
    ASSERT_TRUE(events.wait_for(disconnected(RemoveReason::Unspecified)));
    EXPECT_EQ(events.events().back(), disconnected(RemoveReason::Unspecified));
    Result<int32_t> refused = client->subscribe(SubscriptionKind::Quote, Contract::stock("AAPL"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "WQTR connection error: not authenticated");
    client.reset();
    EXPECT_TRUE(threads_gone(kStreamThreads));
}

// A failure a stream thread cannot handle (made by the test hook: an allocation while the I/O
// thread decodes a frame, or while the ping thread queues a ping) ends the stream as lost, and
// the process goes on: one Disconnected, later requests refused, every thread joined. The hook
// is read once per process, so each case runs in a child process of its own.
TEST_F(WqtrClientTest, AFailureOnAStreamThreadEndsTheStreamAsLost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, const char*> cases[] = {
        {"wqtr-io", "WQTR I/O thread failed, ending the stream error=std::bad_alloc"},
        {"wqtr-ping", "WQTR ping thread failed, ending the stream error=std::bad_alloc"},
    };
    for (const auto& [thread, logged] : cases) {
        SCOPED_TRACE(thread);
        setenv("QUORVANE_FAIL_ALLOC_IN", thread, 1);
        EXPECT_EXIT(
            {
                end_the_stream_by_a_failure(logged);
                std::exit(HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
        unsetenv("QUORVANE_FAIL_ALLOC_IN");
    }
}

TEST_F(WqtrClientTest, ARefusedLoginFailsTheConnectWithoutStartingAnything) {
    serve(answer_login({Frame{MessageCode::Disconnected, {0x00, 0x06}}}, false));
    Result<std::unique_ptr<WqtrClient>> connected =
        WqtrClient::connect(kCreds, 0, events.callback());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().kind(), ErrorKind::WqtrDisconnected);
    EXPECT_EQ(connected.error().to_string(),
              "WQTR disconnected: server rejected login: AccountAlreadyConnected");
    EXPECT_EQ(events.size(), 0u);
    EXPECT_TRUE(threads_gone(kStreamThreads));
}

TEST_F(WqtrClientTest, PingsFlowWhileLoggedIn) {
    open();
    for (int i = 0; i < 2; ++i) {
        std::optional<Frame> ping = peer->read_frame(10s);
        ASSERT_TRUE(ping) << i;
        EXPECT_EQ(*ping, (Frame{MessageCode::Ping, {0x00}}));
    }
}

TEST_F(WqtrClientTest, PingsBeginAboutTwoSecondsAfterLoginComeEvery100msAndStopWhenLoggedOut) {
    open();
    // Times count from the start of the connect, before the ping thread began, so the lower
    // bounds hold however slow the machine: ping n cannot come sooner than 2 s + (n - 1) x 100 ms
    // after it. The upper bound is loose. The server sends pings of its own between the reads:
    // the client counts a server silent for 10 s as gone.
    const auto since_connect = [&] { return std::chrono::steady_clock::now() - connect_began; };
    std::optional<Frame> ping = peer->read_frame(10s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, (Frame{MessageCode::Ping, {0x00}}));
    EXPECT_GE(since_connect(), 2s) << "a ping before the first two seconds";
    // Twenty more at 100 ms intervals: neither a burst nor a slower beat. A slower beat shows in
    // every gap between two arrivals; a loaded machine stretches some of them, not all.
    auto last = std::chrono::steady_clock::now();
    auto shortest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(peer->send(MessageCode::Ping, {0x00}));
        ping = peer->read_frame(10s);
        ASSERT_TRUE(ping) << i;
        EXPECT_EQ(ping->code, MessageCode::Ping);
        const auto now = std::chrono::steady_clock::now();
        shortest = std::min(shortest, now - last);
        last = now;
    }
    EXPECT_GE(since_connect(), 4s) << "pings closer together than 100 ms";
    EXPECT_LT(shortest, 500ms) << "pings half a second apart";

    // A restarting server logs the session out without closing: the stream reads on, pings stop.
    // Those queued before the logout still come, and one the ping thread was queueing as the
    // session went; then the client falls silent, which a beat of 100 ms never lets it.
    ASSERT_TRUE(peer->send(MessageCode::Disconnected, {0x00, 0x0f}));
    ASSERT_TRUE(events.wait_for_count(2));
    EXPECT_EQ(events.events().back(), disconnected(RemoveReason::ServerRestarting));
    EXPECT_TRUE(falls_silent(*peer, 1s, 30s));
    EXPECT_FALSE(peer->ended());
}

TEST_F(WqtrClientTest, DerivedBarsOnlyFromTheDerivingConnect) {
    const std::vector<int32_t> bar = {34200000, 100, 105, 99, 104, 1000, 10, 8, 20240102};
    const std::vector<int32_t> trade = {34200500, 1,   0, 0, 0, 0, 0, 50,
                                        4,        106, 0, 0, 0, 0, 8, 20240102};
    serve();
    for (const bool derive : {true, false}) {
        SCOPED_TRACE(derive ? "connect" : "connect_no_ohlcvc");
        EventLog log;
        Result<std::unique_ptr<WqtrClient>> connected =
            derive ? WqtrClient::connect(kCreds, 0, log.callback())
                   : WqtrClient::connect_no_ohlcvc(kCreds, 0, log.callback());
        ASSERT_TRUE(connected.ok());
        std::unique_ptr<StreamPeer> conn = server->take_peer();
        ASSERT_TRUE(conn);
        TickEncoder encoder;
        conn->send(MessageCode::Ohlcvc, encoder.encode(MessageCode::Ohlcvc, 5, bar));
        conn->send(MessageCode::Trade, encoder.encode(MessageCode::Trade, 5, trade));
        conn->close();
        ASSERT_TRUE(log.wait_for(disconnected(RemoveReason::Unspecified)));
        EXPECT_EQ(log.size(), derive ? 5u : 4u);  // login, bar, trade, [derived bar,] disconnected
        connected.value().reset();
    }
}

TEST_F(WqtrClientTest, DroppingTheClientIsPromptEvenWhenThePeerStopsReading) {
    serve(accept_login("perms"), ServerOptions{true});
    LogCapture logs(lvl::warn);
    open();
    // Far more than the socket buffers hold: the I/O thread's writes stall on the silent peer.
    const Contract contract = Contract::stock("ABCDEFGHIJKLMNOP");
    for (int i = 0; i < 100'000; ++i)
        ASSERT_TRUE(client->subscribe(SubscriptionKind::Quote, contract).ok());
    {
        Watchdog prompt(30s);  // a write that waited for good would never end
        client.reset();
    }
    EXPECT_TRUE(
        logs.mentions("failed to write frame error=IO error: Connection timed out (os error 110)"));
    EXPECT_TRUE(threads_gone(kStreamThreads));
}

TEST_F(WqtrClientTest, AStalledWriteEndsTheStreamAndLaterRequestsAreRefused) {
    serve(accept_login("perms"), ServerOptions{true});
    open();
    // Requests until one is refused: the peer reads nothing, so the socket buffers fill, a write
    // stalls for the send time-out and the stream ends. Before that every request is accepted.
    const Contract contract = Contract::stock("ABCDEFGHIJKLMNOP");
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    Result<int32_t> last = client->subscribe(SubscriptionKind::Quote, contract);
    while (last.ok() && std::chrono::steady_clock::now() < give_up)
        last = client->subscribe(SubscriptionKind::Quote, contract);
    ASSERT_FALSE(last.ok()) << "requests still accepted 60 s after the peer stopped reading";
    // A request that passed the logged-in check just before the stream ended finds the I/O
    // thread gone; one made after the stream ended is refused as not logged in.
    const std::string text = last.error().to_string();
    EXPECT_TRUE(text == "WQTR connection error: not authenticated" ||
                text == "WQTR connection error: I/O thread has exited")
        << text;
    ASSERT_TRUE(events.wait_for(disconnected(RemoveReason::TimedOut), 30s));
    EXPECT_EQ(events.events().back(), disconnected(RemoveReason::TimedOut));
    Result<int32_t> refused = client->subscribe(SubscriptionKind::Quote, contract);
    EXPECT_EQ(refused ? "" : refused.error().to_string(),
              "WQTR connection error: not authenticated");
    // The I/O thread has ended; the ping thread sends nothing more and waits for the drop.
    EXPECT_TRUE(
        eventually([&] { return stream_threads() == std::vector<std::string>{"wqtr-ping"}; }, 30s))
        << ::testing::PrintToString(stream_threads());
    client.reset();
    EXPECT_TRUE(threads_gone(kStreamThreads));
}

#if !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)  // they abort on huge allocations
TEST_F(WqtrClientTest, ARingThatCannotBeAllocatedFailsTheConnectAndLeavesNoThreadBehind) {
    serve();
    // Sizes above a million slots are followed as asked; the memory for this one cannot be had.
    EXPECT_THROW((void)WqtrClient::connect(kCreds, size_t{1} << 56, events.callback()),
                 std::bad_alloc);
    EXPECT_EQ(events.size(), 0u);
    EXPECT_TRUE(threads_gone(kStreamThreads));
}
#endif

// A stream thread that started but could not prepare itself (spawn_thread's ENOMEM): memory that
// cannot be had, so the connect throws std::bad_alloc, and leaves nothing behind.
TEST_F(WqtrClientTest, AThreadWithoutMemoryToPrepareItselfFailsTheConnectWithBadAlloc) {
    serve();
    for (const std::string& thread : kStreamThreads) {
        SCOPED_TRACE(thread);
        EventLog log;
        inject_spawn_failure(thread, ENOMEM);
        EXPECT_THROW((void)WqtrClient::connect(kCreds, 0, log.callback()), std::bad_alloc);
        EXPECT_TRUE(threads_gone(kStreamThreads));
        std::unique_ptr<StreamPeer> conn = server->take_peer();
        ASSERT_TRUE(conn);
        if (thread == "wqtr-ping")
            EXPECT_EQ(conn->read_request(), (Frame{MessageCode::Stop, {0x00}}));
        EXPECT_FALSE(conn->read_request());
        EXPECT_TRUE(conn->ended());
    }
}

TEST_F(WqtrClientTest, AThreadThatCannotStartFailsTheConnectAndLeavesNoThreadBehind) {
    serve();
    for (const std::string& thread : kStreamThreads) {
        SCOPED_TRACE(thread);
        EventLog log;
        inject_spawn_failure(thread, EAGAIN);
        Result<std::unique_ptr<WqtrClient>> connected =
            WqtrClient::connect(kCreds, 0, log.callback());
        ASSERT_FALSE(connected.ok());
        EXPECT_EQ(connected.error().to_string(),
                  "WQTR connection error: failed to spawn " + thread +
                      " thread: Resource temporarily unavailable (os error 11)");
        EXPECT_TRUE(threads_gone(kStreamThreads));
        std::unique_ptr<StreamPeer> conn = server->take_peer();
        ASSERT_TRUE(conn);
        if (thread == "wqtr-ping") {
            // The I/O thread had started: it was stopped the regular way.
            EXPECT_EQ(conn->read_request(), (Frame{MessageCode::Stop, {0x00}}));
        } else {
            EXPECT_EQ(log.size(), 0u);
        }
        EXPECT_FALSE(conn->read_request());
        EXPECT_TRUE(conn->ended());
    }
}
