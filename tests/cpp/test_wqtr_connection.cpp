// Connecting to the streaming servers over TLS: fail-over through the four endpoints, the
// connect time-out, certificate and name checks (which surface at the first write), server name
// rules, read time-outs, end of stream and the overall login deadline.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/wqtr/connection.hpp"
#include "quorvane/wqtr/login.hpp"
#include "support/log_capture.hpp"
#include "support/watchdog.hpp"
#include "support/wqtr_test_events.hpp"
#include "support/wqtr_test_server.hpp"

using namespace std::chrono_literals;
using namespace quorvane::wqtr;
using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::testing::accept_login;
using quorvane::testing::LogCapture;
using quorvane::testing::LoopbackHost;
using quorvane::testing::req_response_payload;
using quorvane::testing::ScopedEnv;
using quorvane::testing::ServerOptions;
using quorvane::testing::StreamPeer;
using quorvane::testing::StreamServer;
using quorvane::testing::StreamSite;
using quorvane::testing::Watchdog;
namespace lvl = spdlog::level;

namespace {

// Every test runs under a Watchdog with this limit, so a hang in connect or login fails the test
// instead of stalling the whole run.
constexpr auto kLimit = 30s;
constexpr StreamCredentials kCreds{"trader@example.com", "s3cret-pass"};

// Keeps the connection for the test without answering anything.
bool hold(StreamPeer&) { return true; }

// The warning-level texts, each cut before its " error=" field.
std::vector<std::string> failed_servers(const LogCapture& logs) {
    // Cutting each text at " error=" keeps only the part that names the server, so the comparisons
    // do not depend on the OS wording of each error. A text without that field is kept whole,
    // because find returns npos.
    std::vector<std::string> out;
    for (const std::string& t : logs.texts(lvl::warn))
        out.push_back(t.substr(0, t.find(" error=")));
    return out;
}

// Connects to the first endpoint that accepts and logs in: the stream, or nothing on failure.
std::unique_ptr<WqtrStream> logged_in() {
    // connect() tries the endpoints in turn. The stream is returned only if login also succeeds,
    // so callers must check for null.
    Result<Connected> connected = connection::connect();
    if (!connected.ok() || !login::log_in(*connected->stream, kCreds, connected->server).ok())
        return nullptr;
    return std::move(connected->stream);
}

// A stream logged in to a server on host A.
class WqtrConnectionLoggedIn : public ::testing::Test {
protected:
    // Members start in declaration order: first the watchdog, then the site, then the accepting
    // server on host A, and only then logged_in(), which needs that server to be listening
    // already. If the login fails, every test of the fixture fails here.
    void SetUp() override { ASSERT_TRUE(stream); }

    Watchdog watchdog{kLimit};
    StreamSite site;
    std::unique_ptr<StreamServer> server = site.serve(site.host_a(), 20000, accept_login());
    std::unique_ptr<WqtrStream> stream = logged_in();
};

}  // namespace

TEST(WqtrConnection, FailsOverToTheFirstEndpointThatAccepts) {
    // Only port 20000 on host B listens, so both host A ports refuse first. The expected logs fix
    // the order of attempts: host A 20000, host A 20001, then host B 20000. There is one warning
    // per failed endpoint and a debug line per attempt.
    Watchdog watchdog(kLimit);
    StreamSite site;
    auto server = site.serve(site.host_b(), 20000, hold);
    LogCapture logs;

    Result<Connected> connected = connection::connect();
    ASSERT_TRUE(connected.ok()) << connected.error().to_string();
    EXPECT_EQ(connected->server, site.host_b().address(20000));
    EXPECT_EQ(failed_servers(logs),
              (std::vector<std::string>{
                  "WQTR connection failed server=" + site.host_a().address(20000),
                  "WQTR connection failed server=" + site.host_a().address(20001)}));
    EXPECT_TRUE(logs.has(lvl::info, "WQTR connected server=" + site.host_b().address(20000)));
    EXPECT_TRUE(
        logs.has(lvl::debug, "attempting WQTR connection server=" + site.host_a().address(20000)));
}

TEST(WqtrConnection, WhenEveryEndpointRefusesTheLastErrorIsReturned) {
    // No server is started, so all four endpoints refuse. The result carries the last refusal, and
    // the warnings list the endpoints in the order they were tried.
    Watchdog watchdog(kLimit);
    StreamSite site;
    LogCapture logs;
    Result<Connected> connected = connection::connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().to_string(), quorvane::Error::io_errno(ECONNREFUSED).to_string());
    std::vector<std::string> expected;
    for (LoopbackHost* host : {&site.host_a(), &site.host_b()})
        for (const uint16_t port : {20000, 20001})
            expected.push_back("WQTR connection failed server=" + host->address(port));
    EXPECT_EQ(failed_servers(logs), expected);
    EXPECT_TRUE(logs.mentions("error=IO error: Connection refused (os error 111)"));
}

TEST(WqtrConnection, AnEndpointThatDoesNotAnswerTimesOutAndTheNextIsTried) {
    Watchdog watchdog(kLimit);
    StreamSite site;
    // A listener whose queue is full drops further connection requests unanswered.
    const int silent = site.host_a().take(20000);
    // The listener has a backlog of 0, and filler's connection then fills its queue. A connect to
    // port 20000 therefore gets no answer and must end at the connect time-out with ETIMEDOUT,
    // after which port 20001 on host A is tried.
    ASSERT_EQ(::listen(silent, 0), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);
    auto server = site.serve(site.host_a(), 20001, hold);
    LogCapture logs;

    Result<Connected> connected = connection::connect();
    ASSERT_TRUE(connected.ok()) << connected.error().to_string();
    EXPECT_EQ(connected->server, site.host_a().address(20001));
    // Exactly one warning is expected, because once port 20001 on host A accepts, host B is never
    // tried.
    EXPECT_EQ(
        logs.texts(lvl::warn),
        (std::vector<std::string>{"WQTR connection failed server=" + site.host_a().address(20000) +
                                  " error=IO error: Connection timed out (os error 110)"}));
    ::close(filler);
    ::close(silent);
}

TEST(WqtrConnection, CertificateFaultsShowAtTheFirstWriteAndNoOtherServerIsTried) {
    Watchdog watchdog(kLimit);
    struct Case {
        const char* name;
        std::function<quorvane::testing::Identity(const StreamSite&)> identity;
        const char* reason;
    };
    // In both cases the TCP connect succeeds, and the TLS handshake fails only at the first write,
    // inside send_credentials. That failure comes after connect() has returned, so host B's server
    // must see no connection at all.
    const Case cases[] = {
        {"unknown issuer",
         [](const StreamSite& s) {
             // A CA the client does not know signs a certificate for the correct address, so the
             // certificate chain cannot be verified.
             return quorvane::testing::TestCa("stranger CA").issue("IP:" + s.host_a().ip());
         },
         "unable to get local issuer certificate"},
        {"issued for another address",
         [](const StreamSite& s) { return s.ca().issue("IP:127.0.0.1"); }, "IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSite site;
        // The server is built directly so that it presents the case's identity instead of the
        // site's default one.
        StreamServer server(site.host_a(), 20000, c.identity(site), hold);
        auto other = site.serve(site.host_b(), 20000, hold);
        Result<Connected> connected = connection::connect();
        ASSERT_TRUE(connected.ok()) << connected.error().to_string();
        Result<void> sent = login::send_credentials(*connected->stream, kCreds, connected->server);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().kind(), ErrorKind::Io);
        EXPECT_NE(sent.error().message().find("TLS handshake failed"), std::string::npos)
            << sent.error().message();
        EXPECT_NE(sent.error().message().find(c.reason), std::string::npos)
            << sent.error().message();
        EXPECT_EQ(other->connections(), 0);
    }
}

TEST(WqtrConnection, ADnsNameIsVerifiedAndSentAsServerName) {
    Watchdog watchdog(kLimit);
    StreamSite site;
    // Wherever the machine's "localhost" points first (127.0.0.1 or ::1), the server is there.
    std::unique_ptr<LoopbackHost> localhost = LoopbackHost::first_address_of("localhost");
    // The test is skipped rather than failed when the stream ports on that address are already
    // taken.
    if (!localhost) GTEST_SKIP() << "the stream ports of localhost's first address are in use";
    // The host A setting now points at "localhost", so connect() must resolve a DNS name, check it
    // against the certificate's DNS entry and send it as the server name, which the peer then
    // reports.
    ScopedEnv host_a("QUORVANE_WQTR_HOST_A", "localhost");
    StreamServer server(*localhost, 20000, site.ca().issue("DNS:localhost"), accept_login());

    Result<Connected> connected = connection::connect();
    ASSERT_TRUE(connected.ok()) << connected.error().to_string();
    EXPECT_EQ(connected->server, "localhost:20000");
    ASSERT_TRUE(login::log_in(*connected->stream, kCreds, connected->server).ok());
    std::unique_ptr<StreamPeer> peer = server.take_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->server_name(), "localhost");
    // The client closes first, so the shared address keeps no connection in TIME_WAIT.
    connected->stream.reset();
    EXPECT_FALSE(peer->read_frame());
}

TEST(WqtrConnection, ResolverAndServerNameFailures) {
    Watchdog watchdog(kLimit);
    StreamSite site;
    const int listening = site.host_a().take(20000);
    ASSERT_EQ(::listen(listening, 8), 0);

    // The same address written as a.b.c resolves, but is neither an IP literal nor a DNS name.
    const std::string ip = site.host_a().ip();
    const size_t second_dot = ip.find('.', 4);
    const size_t third_dot = ip.find('.', second_dot + 1);
    const int b = std::stoi(ip.substr(second_dot + 1, third_dot - second_dot - 1));
    const int c = std::stoi(ip.substr(third_dot + 1));
    const std::string short_form = ip.substr(0, second_dot) + "." + std::to_string(b * 256 + c);

    // The short form is rejected as a TLS server name with a WqtrConnection error whose message
    // starts with the name in quotes.
    Result<std::unique_ptr<WqtrStream>> bad_name = connection::try_connect(short_form, 20000);
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(bad_name.error().kind(), ErrorKind::WqtrConnection);
    EXPECT_TRUE(
        bad_name.error().message().starts_with("invalid TLS server name '" + short_form + "': "))
        << bad_name.error().message();

    // A host that cannot be resolved fails at DNS resolution, and the message names both the host
    // and the port.
    Result<std::unique_ptr<WqtrStream>> unknown =
        connection::try_connect("no-such-host.invalid", 20000);
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(unknown.error().message().starts_with(
        "DNS resolution failed for 'no-such-host.invalid:20000': "))
        << unknown.error().message();

    // An empty endpoint list fails at once with its own message.
    EXPECT_EQ(connection::connect_to_servers({}).error().to_string(),
              "WQTR connection error: no servers configured");
    ::close(listening);
}

TEST(WqtrConnection, ServerNameRules) {
    // Valid names include a trailing dot, an underscore, and IPv4 and IPv6 literals. The invalid
    // names cover empty labels, a hyphen at the edge of a label, a space, numeric forms that are
    // not four-part IPv4, a 64-character label and a name that is too long overall.
    const char* valid[] = {"wqtr-a.example.com", "localhost", "a_b.example", "example.com.",
                           "127.0.0.1",          "::1",       "x1.y2.z3"};
    for (const char* name : valid)
        EXPECT_EQ(connection::server_name_fault(name), std::nullopt) << name;
    const std::string long_label(64, 'a');
    // The 250 letters, with dots inserted at 63, 127 and 191, give labels of 63, 63, 63 and 61
    // characters, followed by ".com". Every label stays within 63 characters, yet the whole name
    // is 257 characters long.
    const std::string long_name =
        std::string(250, 'a').insert(63, ".").insert(127, ".").insert(191, ".") + ".com";
    const std::string invalid[] = {"",       ".",         "a..b",
                                   "-a.com", "a-.com",    "a b.com",
                                   "127.1",  "1.2.3.4.5", long_label + ".com",
                                   long_name};
    for (const std::string& name : invalid)
        EXPECT_NE(connection::server_name_fault(name), std::nullopt) << name;
}

TEST_F(WqtrConnectionLoggedIn, AReadWithNothingToReadEndsAtTheReadTimeOut) {
    // The server sends nothing, so the read waits 100 ms and fails with an error that
    // is_read_timeout accepts, rather than reporting end of stream.
    stream->set_read_timeout(100ms);
    uint8_t buf[16];
    Result<size_t> got = stream->read(buf);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(is_read_timeout(got.error())) << got.error().to_string();
}

TEST(WqtrConnection, AServerClosingReadsAsEndOfStreamWithOrWithoutClosureAlert) {
    Watchdog watchdog(kLimit);
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "closure alert" : "plain close");
        StreamSite site;
        auto server = site.serve(site.host_a(), 20000, accept_login());
        std::unique_ptr<WqtrStream> stream = logged_in();
        ASSERT_TRUE(stream);
        std::unique_ptr<StreamPeer> peer = server->take_peer();
        ASSERT_TRUE(peer);
        // The frame is sent before the close, so the first read returns its 10 bytes. Only the
        // second read sees end of stream as 0, whether or not the server sent a closure alert.
        peer->send(MessageCode::ReqResponse, req_response_payload(1));
        peer->close(notify);
        uint8_t buf[64];
        Result<size_t> first = stream->read(buf);
        ASSERT_TRUE(first.ok()) << first.error().to_string();
        EXPECT_EQ(*first, 10u);
        Result<size_t> end = stream->read(buf);
        ASSERT_TRUE(end.ok()) << end.error().to_string();
        EXPECT_EQ(*end, 0u);
        // Writing to the closed connection fails; it raises no SIGPIPE.
        Result<void> write = stream->write_all(std::vector<uint8_t>(64 * 1024, 0));
        // Writes after the peer has closed can still succeed until the failure reaches this side.
        // Up to 50 more writes are tried, stopping at the first one that fails.
        for (int i = 0; i < 50 && write.ok(); ++i)
            write = stream->write_all(std::vector<uint8_t>(1024, 0));
        EXPECT_FALSE(write.ok());
    }
}

TEST_F(WqtrConnectionLoggedIn, DroppingTheStreamEndsTheConnectionWhileAForkedChildHoldsItsSocket) {
    std::unique_ptr<StreamPeer> peer = server->take_peer();
    ASSERT_TRUE(peer);
    // The child inherits a copy of the socket descriptor, and a close() by this process alone
    // sends nothing while that copy stays open. The peer therefore sees the end only if dropping
    // the stream ends the connection itself.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();  // holds its copy of the socket until killed
        ::_exit(0);
    }
    stream.reset();
    EXPECT_FALSE(peer->read_frame());
    // peer->ended() must also report the end, on top of read_frame() returning no frame.
    EXPECT_TRUE(peer->ended());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(WqtrConnection, TheLoginHasAnOverallDeadline) {
    Watchdog watchdog(kLimit);
    StreamSite site;
    // Frames the login ignores, one every 100 ms, until the client goes (or for 20 s at the
    // most): for longer than the deadline, however slow the machine.
    auto server = site.serve(site.host_a(), 20000, [](StreamPeer& peer) {
        if (!peer.read_frame()) return false;
        // That is 200 frames at 100 ms intervals, about 20 s, and the loop stops as soon as a send
        // fails.
        for (int i = 0; i < 200 && peer.send(MessageCode::Info); ++i)
            std::this_thread::sleep_for(100ms);
        return false;
    });
    Result<Connected> connected = connection::connect();
    ASSERT_TRUE(connected.ok());
    // The 500 ms limit covers the whole handshake. The server keeps sending frames the login
    // ignores, so only this overall deadline can end the wait.
    Result<std::string> got =
        login::log_in_within(*connected->stream, kCreds, connected->server, 500ms);
    connected->stream.reset();  // ends the server's stream of frames
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(),
              "WQTR connection error: login handshake did not finish within 500 ms");
}

TEST(WqtrConnection, AFloodOfIgnoredFramesCannotHoldTheLoginPastItsDeadline) {
    Watchdog watchdog(kLimit);
    StreamSite site;
    // Frames the login ignores, back to back, so that no read ever has to wait; the flood ends
    // when the client goes away (or after 20 s at the latest).
    std::atomic<bool> flood_over{false};
    auto server = site.serve(site.host_a(), 20000, [&flood_over](StreamPeer& peer) {
        if (!peer.read_frame()) return false;
        // Each send_raw writes 8192 copies of the same two-byte pair, so the client always has
        // data waiting to be read.
        std::vector<uint8_t> infos;
        for (int i = 0; i < 8192; ++i)
            infos.insert(infos.end(), {0x00, static_cast<uint8_t>(MessageCode::Info)});
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && peer.send_raw(infos)) {
        }
        flood_over.store(true);
        return false;
    });
    Result<Connected> connected = connection::connect();
    ASSERT_TRUE(connected.ok());
    Result<std::string> got =
        login::log_in_within(*connected->stream, kCreds, connected->server, 1000ms);
    // This is read before the stream is dropped, because dropping the stream ends the flood and
    // would set flood_over by itself.
    const bool flooding_still = !flood_over.load();
    connected->stream.reset();  // ends the flood
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(),
              "WQTR connection error: login handshake did not finish within 1000 ms");
    // Without the check on every frame, the login would last as long as the flood.
    EXPECT_TRUE(flooding_still) << "the login ended only with the flood";
}

TEST(WqtrConnection, AWriteToAPeerThatStopsReadingFailsAtTheSendTimeOutAndStaysFailed) {
    Watchdog watchdog(kLimit);
    StreamSite site;
    // hold never reads, so the buffers on both sides fill up and the client's writes block.
    auto server = site.serve(site.host_a(), 20000, hold, ServerOptions{true});
    Result<Connected> connected = connection::connect();
    ASSERT_TRUE(connected.ok());
    WqtrStream& stream = *connected->stream;
    // Each blocked write gives up after 200 ms.
    stream.set_send_timeout(200ms);
    const std::vector<uint8_t> block(64 * 1024, 0x55);
    Result<void> written;
    // The loop allows at most 2000 blocks of 64 KiB, about 125 MiB in all, and stops at the first
    // write that fails.
    for (int i = 0; i < 2000 && written.ok(); ++i) written = stream.write_all(block);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().os_error(), ETIMEDOUT);
    // A record cut short cannot be resumed by another write: every later write fails at once.
    Result<void> next = stream.write_all(std::vector<uint8_t>{1});
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().os_error(), ETIMEDOUT);
    // The failed state also covers flush, not only write_all.
    EXPECT_FALSE(stream.flush().ok());
}
