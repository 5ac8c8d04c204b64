// Real server-streaming calls of the historical client against an in-process server on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "quorvane/direct/query_info.hpp"
#include "quorvane/direct/service.hpp"
#include "request.pb.h"
#include "support/fake_historical_server.hpp"
#include "support/watchdog.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;
using quorvane::Error;
using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::direct::BetaZorvikTerminalClient;
using quorvane::testing::FakeHistoricalServer;
using quorvane::testing::keep_grpc_started;
using quorvane::testing::ReplyScript;
using quorvane::testing::Watchdog;

namespace {

constexpr auto kLimit = 60s;

std::shared_ptr<grpc::Channel> channel_to(const std::string& address) {
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                     quorvane::direct::channel_arguments());
}

BetaEndpoints::StockHistoryEodRequest eod_request() {
    BetaEndpoints::StockHistoryEodRequest request;
    *request.mutable_query_info() = quorvane::direct::make_query_info("sess");
    request.mutable_params()->set_symbol("AAPL");
    request.mutable_params()->set_start_date("20240101");
    request.mutable_params()->set_end_date("20240301");
    return request;
}
// Its bytes: identity block (45) and query (26).
// clang-format off
const std::string kEodRequestBytes =
    "\x0a\x2d" "\x0a\x06" "\x0a\x04" "sess" "\x12\x12" "\x0a\x06" "client" "\x12\x08" "terminal"
    "\x1a\x08" "quorvane" "\x2a\x05" "4.2.0"
    "\x12\x1a" "\x0a\x04" "AAPL" "\x12\x08" "20240101" "\x1a\x08" "20240301"s;
// clang-format on

// Collects the messages handed to the sink.
struct Collected {
    std::vector<std::string> messages;
    quorvane::direct::MessageSink sink() {
        return [this](std::string_view m) {
            messages.emplace_back(m);
            return Result<void>();
        };
    }
};

// A loopback port bound without listening: connects to it are refused while it is held.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no loopback port to hold");
        port_ = ntohs(addr.sin_port);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() { release(); }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Frees the port for a server to listen on.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    int port_ = 0;
};

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
    return s;
}

// Each case's servers and channels come and go: gRPC is kept started meanwhile, so that it is
// not shut down (which can take 10 s) each time the last of them goes.
class ServiceCall : public ::testing::Test {
protected:
    ServiceCall() { keep_grpc_started(); }
};

}  // namespace

TEST_F(ServiceCall, DeliversEveryMessageInOrderAndSendsTheRequest) {
    Watchdog watchdog(kLimit);
    // An empty message and one large enough to arrive in several slices among them.
    const std::vector<std::string> replies = {"first", "", pattern(3 << 20), "last"};
    FakeHistoricalServer server({.messages = replies});
    BetaZorvikTerminalClient client(channel_to(server.address()));

    Collected got;
    const Result<void> r = client.call(eod_request(), got.sink());

    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(got.messages, replies);
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryEod");
    EXPECT_EQ(calls[0].request, kEodRequestBytes);
}

TEST_F(ServiceCall, EmptyQueryAndEmptyStream) {
    Watchdog watchdog(kLimit);
    FakeHistoricalServer server({});
    BetaZorvikTerminalClient client(channel_to(server.address()));

    BetaEndpoints::CalendarOpenTodayRequest request;
    *request.mutable_query_info() = quorvane::direct::make_query_info("sess");
    request.mutable_params();
    Collected got;
    const Result<void> r = client.call(request, got.sink());

    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(got.messages.empty());
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/BetaEndpoints.BetaZorvikTerminal/GetCalendarOpenToday");
    EXPECT_TRUE(calls[0].request.ends_with("\x2a\x05"
                                           "4.2.0"
                                           "\x12\x00"s));
}

TEST_F(ServiceCall, StatusAfterTwoMessagesComesAfterBoth) {
    Watchdog watchdog(kLimit);
    FakeHistoricalServer server(
        {.messages = {"one", "two"}, .status = {grpc::StatusCode::NOT_FOUND, "no data"}});
    BetaZorvikTerminalClient client(channel_to(server.address()));

    Collected got;
    const Result<void> r = client.call(eod_request(), got.sink());

    EXPECT_EQ(got.messages, (std::vector<std::string>{"one", "two"}));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), ErrorKind::Status);
    EXPECT_EQ(r.error().status()->code, 5);
    EXPECT_EQ(r.error().status()->message, "no data");
}

TEST_F(ServiceCall, RefusedConnectionIsTheReadinessStatus) {
    Watchdog watchdog(kLimit);
    RefusingPort held;
    BetaZorvikTerminalClient client(channel_to(held.address()));

    Collected got;
    const Result<void> r = client.call(eod_request(), got.sink());
    held.release();

    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), ErrorKind::Status);
    EXPECT_EQ(r.error().status()->code, 2);
    EXPECT_TRUE(r.error().status()->message.starts_with("Service was not ready: "))
        << r.error().status()->message;
    EXPECT_TRUE(got.messages.empty());
}

TEST_F(ServiceCall, AServerThatIsBackIsTriedAtOnce) {
    Watchdog watchdog(kLimit);
    RefusingPort held;
    // On its own, gRPC would not try this channel again for a minute after the refused connect.
    grpc::ChannelArguments args = quorvane::direct::channel_arguments();
    for (const char* backoff :
         {GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
          GRPC_ARG_MAX_RECONNECT_BACKOFF_MS})
        args.SetInt(backoff, 60000);
    BetaZorvikTerminalClient client(
        grpc::CreateCustomChannel(held.address(), grpc::InsecureChannelCredentials(), args));
    Collected got;
    ASSERT_FALSE(client.call(eod_request(), got.sink()).ok());

    held.release();
    FakeHistoricalServer server({.messages = {"back"}}, held.port());
    bool served = false;
    // Well within the minute gRPC would otherwise wait.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !served && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
        served = client.call(eod_request(), got.sink()).ok();
    EXPECT_TRUE(served);
    EXPECT_EQ(got.messages, std::vector<std::string>{"back"});
}

TEST_F(ServiceCall, MessageSizeLimitIsInclusive) {
    Watchdog watchdog(kLimit);
    // The second case sits at gRPC's own default limit, which must not answer first.
    constexpr std::size_t kDefault = 4 << 20;
    for (const std::size_t limit : {std::size_t{1000}, kDefault}) {
        FakeHistoricalServer server(
            {.messages = {std::string(limit, 'a'), std::string(limit + 1, 'b'), "c"}});
        BetaZorvikTerminalClient client(channel_to(server.address()), limit);

        Collected got;
        const Result<void> r = client.call(eod_request(), got.sink());

        ASSERT_EQ(got.messages.size(), 1u) << limit;
        EXPECT_EQ(got.messages[0].size(), limit);
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().kind(), ErrorKind::Status);
        EXPECT_EQ(r.error().status()->code, 11);
        EXPECT_EQ(r.error().status()->message,
                  "Error, decoded message length too large: found " + std::to_string(limit + 1) +
                      " bytes, the limit is: " + std::to_string(limit) + " bytes");
    }
}

TEST_F(ServiceCall, ChannelReceiveLimitGivesTheSameStatus) {
    Watchdog watchdog(kLimit);
    // gRPC itself refuses the message (it never reaches the client's own check): the caller
    // still gets status 11 with the size found.
    constexpr std::size_t kLimitBytes = 1000;
    FakeHistoricalServer server(
        {.messages = {std::string(kLimitBytes, 'a'), std::string(3 << 20, 'b'), "c"}});
    BetaZorvikTerminalClient client(
        grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(),
                                  quorvane::direct::channel_arguments(kLimitBytes)),
        kLimitBytes);

    Collected got;
    const Result<void> r = client.call(eod_request(), got.sink());

    EXPECT_EQ(got.messages, std::vector<std::string>{std::string(kLimitBytes, 'a')});
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), ErrorKind::Status);
    EXPECT_EQ(r.error().status()->code, 11);
    EXPECT_EQ(
        r.error().status()->message,
        "Error, decoded message length too large: found 3145728 bytes, the limit is: 1000 bytes");
}

TEST_F(ServiceCall, SinkErrorCancelsTheCall) {
    Watchdog watchdog(kLimit);
    // The server would keep the stream open for ever: only a cancel ends the call.
    FakeHistoricalServer server({.messages = {"chunk"}, .hold_open = true});
    BetaZorvikTerminalClient client(channel_to(server.address()));

    int seen = 0;
    const Result<void> r = client.call(eod_request(), [&](std::string_view) -> Result<void> {
        ++seen;
        return Error::decode("bad table");
    });

    EXPECT_EQ(seen, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
    EXPECT_EQ(r.error().message(), "bad table");
    EXPECT_TRUE(server.wait_for_cancel(30s));
}

TEST_F(ServiceCall, CompressedReplyIsRefused) {
    Watchdog watchdog(kLimit);
    // The client accepts identity only, so a gzip-compressed reply ends the call with an error
    // status (whatever gRPC handed over before it is discarded by the caller on that error).
    FakeHistoricalServer server({.messages = {pattern(4096)}, .compression = GRPC_COMPRESS_GZIP});
    BetaZorvikTerminalClient client(channel_to(server.address()));

    Collected got;
    const Result<void> r = client.call(eod_request(), got.sink());

    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Status);
    EXPECT_NE(r.error().status()->code, 0);
}

TEST_F(ServiceCall, ConcurrentCallsShareOneChannel) {
    Watchdog watchdog(kLimit);
    FakeHistoricalServer server({.messages = {"a", "b", "c"}});
    const auto channel = channel_to(server.address());

    constexpr int kCalls = 8;
    std::vector<Collected> got(kCalls);
    // Each thread writes an object of its own (the bits of a std::vector<bool> share words).
    std::vector<std::string> errors(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
        threads.emplace_back([&, i] {
            const Result<void> r =
                BetaZorvikTerminalClient(channel).call(eod_request(), got[i].sink());
            if (!r.ok()) errors[i] = r.error().to_string();
        });
    for (auto& t : threads) t.join();

    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(got[i].messages, (std::vector<std::string>{"a", "b", "c"}));
    }
    EXPECT_EQ(server.calls().size(), static_cast<std::size_t>(kCalls));
}
