// The web login and the historical start-up against an HTTPS server of the test: the log events
// of a good start-up (and the secrets they must never show), replies broken off or refused, the
// trust checks, and the start-up's own rules (permit count, channel target).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/auth/ostrel.hpp"
#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/direct/client.hpp"
#include "support/fake_historical_server.hpp"
#include "support/fixtures.hpp"
#include "support/fork_child.hpp"
#include "support/https_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/threads.hpp"
#include "support/watchdog.hpp"

using namespace std::chrono_literals;
using quorvane::Credentials;
using quorvane::DirectConfig;
using quorvane::ErrorKind;
using quorvane::ostrel::AuthResponse;
using quorvane::ostrel::AuthUser;
using quorvane::testing::eventually;
using quorvane::testing::FakeHistoricalServer;
using quorvane::testing::HttpRequest;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::in_child;
using quorvane::testing::keep_grpc_started;
using quorvane::testing::LogCapture;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::TestCa;
using quorvane::testing::TlsStream;
using quorvane::testing::Watchdog;

namespace {

constexpr auto kLimit = 30s;
constexpr const char* kEmail = "trader@example.com";
constexpr const char* kPassword = "s3cret-pass";
constexpr const char* kTerminalKey = "fedcba98-7654-3210-fedc-ba9876543210";
constexpr const char* kSessionId = "0123abcd-4567-89ef-0a1b-2c3d4e5f6789";
constexpr const char* kLoginPath = "/identity/terminal/auth_user";

std::string http_reply(std::string_view status, std::string_view headers, std::string_view body,
                       size_t declared_length) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(declared_length) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

// Answers with `bytes` and closes.
HttpsTestServer::Handler answer(std::string bytes) {
    return [bytes](TlsStream& s, const HttpRequest&) { s.write(bytes); };
}

// Answers with `bytes`, then keeps the connection until the client drops it.
HttpsTestServer::Handler answer_and_hold(std::string bytes) {
    return [bytes](TlsStream& s, const HttpRequest&) {
        s.write(bytes);
        s.wait_for_close();
    };
}

std::string session_reply(const std::string& user_json) {
    const std::string body = std::string("{\"sessionId\":\"") + kSessionId + "\"" +
                             (user_json.empty() ? "" : ",\"user\":" + user_json) + "}";
    return http_reply("200 OK", "Content-Type: application/json\r\n", body, body.size());
}

enum class ServerCert { Trusted, OtherHost, UnknownIssuer };

// A login service of the test: the server, the trusted root file and the settings that point the
// login at it, all undone at scope end.
class LoginSite {
public:
    explicit LoginSite(HttpsTestServer::Handler handler, ServerCert cert = ServerCert::Trusted)
        : roots_("SSL_CERT_FILE", dir_.write("roots.pem", ca_.pem())),
          server_(issue(cert), std::move(handler)),
          url_("QUORVANE_LOGIN_URL", server_.url(kLoginPath)),
          key_("QUORVANE_TERMINAL_KEY", kTerminalKey) {}

    std::string url() const { return server_.url(kLoginPath); }
    std::vector<HttpRequest> requests() const { return server_.requests(); }

private:
    quorvane::testing::Identity issue(ServerCert cert) const {
        switch (cert) {
            case ServerCert::OtherHost: return ca_.issue("DNS:other.example");
            case ServerCert::UnknownIssuer: return TestCa("stranger CA").issue("IP:127.0.0.1");
            default: return ca_.issue("IP:127.0.0.1");
        }
    }

    TestCa ca_;
    TempDir dir_;
    ScopedEnv roots_;
    HttpsTestServer server_;
    ScopedEnv url_;
    ScopedEnv key_;
};

Credentials credentials() { return Credentials(kEmail, kPassword); }

// A configuration that reaches `server` over plain HTTP/2.
DirectConfig config_for(DirectConfig config, const FakeHistoricalServer& server) {
    config.kplx_host = "127.0.0.1";
    config.kplx_port = static_cast<uint16_t>(server.port());
    config.kplx_tls = false;
    return config;
}

// The log lines of the start-up itself (settings look-ups and gRPC's own chatter left out).
std::vector<std::string> startup_lines(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& line : capture.lines())
        if (!line.starts_with("quorvane::direct deployment setting") &&
            !line.starts_with("quorvane::direct grpc "))
            out.push_back(line);
    return out;
}

}  // namespace

TEST(StartUp, LogEventsInOrderAndNoSecretLogged) {
    keep_grpc_started();  // else the end of each case's server and client may shut it down: 10 s
    Watchdog watchdog(kLimit);
    struct Case {
        const char* name;
        DirectConfig preset;
        uint32_t permits;
        const char* auto_detected;
    };
    const Case cases[] = {
        {"production: from the stock tier", DirectConfig::production(), 4, "true"},
        {"dev: one permit whatever the reply", DirectConfig::dev(), 1, "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginSite site(
            answer(session_reply(R"({"email":"trader@example.com","stockSubscription":2})")));
        FakeHistoricalServer kplx({});
        const DirectConfig config = config_for(c.preset, kplx);
        const std::string uri = "http://" + kplx.address();

        LogCapture capture(spdlog::level::debug);
        auto client = quorvane::direct::DirectClient::connect(credentials(), config);
        ASSERT_TRUE(client) << client.error().to_string();

        EXPECT_EQ(startup_lines(capture),
                  (std::vector<std::string>{
                      "quorvane::direct authenticating with Ostrel API kplx=" + uri,
                      std::string("quorvane::ostrel authenticating against Ostrel API email=") +
                          kEmail + " url=" + site.url(),
                      "quorvane::ostrel authenticated successfully (session_id redacted) "
                      "session_id_prefix=0123abcd",
                      "quorvane::direct session established (session_id redacted) "
                      "session_id_prefix=0123abcd stock_tier=2",
                      "quorvane::direct connecting to KPLX gRPC uri=" + uri,
                      "quorvane::direct KPLX gRPC channel connected",
                      "quorvane::direct request semaphore initialized kplx_concurrent_requests=" +
                          std::to_string(c.permits) + " auto_detected=" + c.auto_detected,
                  }));
        EXPECT_EQ((*client)->request_semaphore().available(), c.permits);
        EXPECT_EQ((*client)->session().id(), kSessionId);

        // The secrets did travel, so their absence from every log line means something.
        const auto requests = site.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].head.find(kTerminalKey), std::string::npos);
        EXPECT_NE(requests[0].body.find(kPassword), std::string::npos);
        const std::string logged = capture.text();
        EXPECT_EQ(logged.find(kPassword), std::string::npos);
        EXPECT_EQ(logged.find(kTerminalKey), std::string::npos);
        const std::string_view id = kSessionId;
        for (size_t i = 0; i + 9 <= id.size(); ++i)
            EXPECT_EQ(logged.find(id.substr(i, 9)), std::string::npos) << id.substr(i, 9);
        watchdog.progress();
    }
}

TEST(Login, BrokenOffRefusedAndUntrustedReplies) {
    Watchdog watchdog(kLimit);
    struct Case {
        const char* name;
        HttpsTestServer::Handler handler;
        ServerCert cert;
        std::string want;  // the whole text, or its start when `prefix_only`
        bool prefix_only;
        size_t requests;  // requests the server read
    };
    const std::string cut_json = R"({"sessionId":"0123)";
    const Case cases[] = {
        {"2xx closed mid-body", answer(http_reply("200 OK", "", cut_json, 500)),
         ServerCert::Trusted, "failed to parse Ostrel API response: ", true, 1},
        {"error status closed mid-body",
         answer(http_reply("503 Service Unavailable", "", "busy", 500)), ServerCert::Trusted,
         "Ostrel API returned HTTP 503 Service Unavailable: <unreadable>", false, 1},
        {"401 whose body never comes",
         answer_and_hold(http_reply("401 Unauthorized", "", "", 100000)), ServerCert::Trusted,
         "invalid credentials (server returned 401/404)", false, 1},
        {"redirect not followed",
         answer(
             http_reply("302 Found", std::string("Location: ") + kLoginPath + "2\r\n", "moved", 5)),
         ServerCert::Trusted, "Ostrel API returned HTTP 302 Found: moved", false, 1},
        {"certificate for another host", answer(session_reply("")), ServerCert::OtherHost,
         "Ostrel API request failed: ", true, 0},
        {"certificate of an unknown issuer", answer(session_reply("")), ServerCert::UnknownIssuer,
         "Ostrel API request failed: ", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginSite site(c.handler, c.cert);
        // Each ends before the exchange's own 10 s time-out could have ended it: a 401 whose
        // body the client waited for would end only then, with the same text. The bound is as
        // loose as that allows.
        auto login = std::async(std::launch::async,
                                [] { return quorvane::ostrel::authenticate(credentials()); });
        ASSERT_EQ(login.wait_for(9s), std::future_status::ready);
        const auto reply = login.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), ErrorKind::Auth);
        const std::string text = reply.error().message();
        if (c.prefix_only) {
            EXPECT_TRUE(text.starts_with(c.want)) << text;
            EXPECT_GT(text.size(), c.want.size()) << "the client's description is missing";
            EXPECT_EQ(text.find("error decoding response body"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.want);
        }
        EXPECT_EQ(site.requests().size(), c.requests);
        watchdog.progress();
    }
}

TEST(StartUp, PermitCount) {
    auto user = [](std::optional<int32_t> stock, std::optional<int32_t> options = {}) {
        AuthUser u;
        u.stock_subscription = stock;
        u.options_subscription = options;
        return u;
    };
    struct Case {
        const char* name;
        size_t configured;
        std::optional<AuthUser> user;
        uint32_t want;
    };
    const Case cases[] = {
        {"dev ignores the reply", 1, user(5), 1},
        {"configured count kept", 7, std::nullopt, 7},
        {"stock tier 2", 0, user(2), 4},
        {"highest tier wins", 0, user(1, 3), 8},
        {"no user", 0, std::nullopt, 2},
        {"user without a tier", 0, user(std::nullopt), 1},
        {"tier 0", 0, user(0), 1},
        {"negative tier", 0, user(-4), 1},
        {"huge tier clamped", 0, user(1000),
         static_cast<uint32_t>(quorvane::direct::kMaxRequestPermits)},
        {"tier just past the clamp", 0, user(9),
         static_cast<uint32_t>(quorvane::direct::kMaxRequestPermits)},
        {"huge configured count clamped", size_t{1} << 40, std::nullopt,
         static_cast<uint32_t>(quorvane::direct::kMaxRequestPermits)},
    };
    for (const Case& c : cases) {
        AuthResponse reply;
        reply.session_id = kSessionId;
        reply.user = c.user;
        EXPECT_EQ(quorvane::direct::choose_permit_count(c.configured, reply), c.want) << c.name;
    }
}

TEST(StartUp, UriFaults) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://127.0.0.1:443", std::nullopt}, {"https://kplx.example:443", std::nullopt},
        {"http://[::1]:443", std::nullopt},     {"http://bad host:443", "invalid uri character"},
        {"http://:443", "invalid authority"},   {"http://", "empty string"},
        {"127.0.0.1:443", "invalid format"},
    };
    for (const auto& [uri, want] : cases) EXPECT_EQ(quorvane::direct::uri_fault(uri), want) << uri;
}

TEST(StartUp, BadHostIsAConfigErrorAfterTheLogin) {
    Watchdog watchdog(kLimit);
    LoginSite site(answer(session_reply("")));
    DirectConfig config = DirectConfig::production();
    config.kplx_host = "bad host";
    config.kplx_port = 1;
    config.kplx_tls = false;

    auto client = quorvane::direct::DirectClient::connect(credentials(), config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), ErrorKind::Config);
    EXPECT_EQ(client.error().message(),
              "invalid KPLX URI 'http://bad host:1': invalid uri character");
    EXPECT_EQ(site.requests().size(), 1u);
}

// Runs a login service in a process of its own (no lock of its TLS library is held in this one
// at a fork), trusted through the settings as LoginSite does; it ends with this object.
class LoginProcess {
public:
    explicit LoginProcess(HttpsTestServer::Handler handler)
        : roots_("SSL_CERT_FILE", dir_.write("roots.pem", ca_.pem())),
          key_("QUORVANE_TERMINAL_KEY", kTerminalKey) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            HttpsTestServer server(ca_.issue("IP:127.0.0.1"), std::move(handler));
            const std::string url = server.url(kLoginPath) + "\n";
            if (::write(fds[1], url.data(), url.size()) < 0) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        std::string url;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') url += c;
        ::close(fds[0]);
        url_.emplace("QUORVANE_LOGIN_URL", url);
    }
    ~LoginProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LoginProcess(const LoginProcess&) = delete;
    LoginProcess& operator=(const LoginProcess&) = delete;

private:
    TestCa ca_;
    TempDir dir_;
    ScopedEnv roots_;
    ScopedEnv key_;
    pid_t pid_ = -1;
    std::optional<ScopedEnv> url_;
};

// Lets a test hold the replies of a login process's handler: the gate lives in memory shared
// across fork(), so the test closes and opens it from its own process and sees the requests that
// wait at it.
class SharedGate {
public:
    SharedGate() {
        void* memory = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::runtime_error("mmap");
        state_ = std::construct_at(static_cast<State*>(memory));
    }
    ~SharedGate() { ::munmap(state_, sizeof(State)); }
    SharedGate(const SharedGate&) = delete;
    SharedGate& operator=(const SharedGate&) = delete;

    void close() { state_->closed.store(true); }
    void open() { state_->closed.store(false); }
    // Requests waiting at the gate.
    int held() const { return state_->held.load(); }

    // For the handler: returns once the gate is open.
    void pass() {
        if (!state_->closed.load()) return;
        ++state_->held;
        while (state_->closed.load()) std::this_thread::sleep_for(1ms);
        --state_->held;
    }

private:
    // Address-free atomics: they work between processes.
    struct State {
        std::atomic<bool> closed{false};
        std::atomic<int> held{0};
    };
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
    State* state_;
};

// A child forked while another thread opens a client, at any point of the start-up (the login's
// TLS included, whose locks the child inherits as they were), refuses a client of its own at
// once, or (forked before the start-up began or after it ended) opens one: it never waits for
// good. The historical host is not a host, so that each start-up ends after its login, before
// gRPC is started (a child forked after that would leave gRPC alone whatever it does). Every
// third fork comes while the opening thread's login waits at a gate, certainly within the
// start-up; the others are spread over the time a start-up takes, so that they fall anywhere.
TEST(StartUpFork, AChildForkedDuringAStartUpRefusesOrOpensNeverHangs) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own allocator is not fork-safe: a child forked while "
                    "another thread allocates can wait inside it for good";
#endif
    constexpr int kAttempts = 300;
    const bool started_before = quorvane::runtime::grpc_was_started();
    // A step is bounded, not the whole run: the start-ups take far longer on a loaded machine.
    Watchdog watchdog(60s);
    SharedGate gate;
    LoginProcess site([&gate, reply = session_reply("")](TlsStream& s, const HttpRequest&) {
        gate.pass();
        s.write(reply);
    });
    DirectConfig config = DirectConfig::dev();
    config.kplx_host = "no host";
    const std::string refused =
        "gRPC transport error: " + std::string(quorvane::runtime::kForkedAfterGrpcStarted);
    const std::string no_host =
        "invalid KPLX URI '" + config.kplx_uri() + "': invalid uri character";
    // How a start-up ended: "no host", "refused", "connected" or the error's own text.
    auto open = [&]() -> std::string {
        auto client = quorvane::direct::DirectClient::connect(credentials(), config);
        if (client) return "connected";
        const std::string text = client.error().to_string();
        return text.ends_with(no_host) ? "no host" : text == refused ? "refused" : text;
    };
    // In the child: exit 0 when its own start-up ended after the login, 1 when refused at once,
    // 2 on anything else, whose text it writes to stderr (a hang ends by SIGALRM). It opens the
    // gate: the opening thread's login may wait there.
    auto open_in_child = [&] {
        const std::string how = open();
        gate.open();
        if (how == "no host") return 0;
        if (how == "refused") return 1;
        std::fprintf(stderr, "child's connect: %s\n", how.c_str());
        std::fflush(stderr);
        return 2;
    };
    // A first start-up made here: this thread, which forks, has then used the TLS library as a
    // program's main thread has. The spread forks fall within as long as the
    // last start-up took, and a half past it.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(open(), "no host");
    auto span = (std::chrono::steady_clock::now() - started) * 3 / 2;
    std::map<std::string, int> parents;
    std::map<std::string, int> children;
    std::map<std::string, int> children_within;  // forked while the login waited at the gate
    for (int i = 0; i < kAttempts; ++i) {
        const bool at_gate = i % 3 == 0;
        if (at_gate) gate.close();
        // A fresh thread each time, as a program's threads come and go: its first use of the
        // TLS library registers it under a lock of that library's.
        std::string parent;
        std::chrono::steady_clock::duration took{};
        std::thread opening([&] {
            const auto start = std::chrono::steady_clock::now();
            parent = open();
            took = std::chrono::steady_clock::now() - start;
        });
        if (at_gate) {
            EXPECT_TRUE(eventually([&] { return gate.held() == 1; }, 30s)) << i;
            ++children_within[in_child(open_in_child)];
            gate.open();
        } else {
            std::this_thread::sleep_for(span * i / kAttempts);
            ++children[in_child(open_in_child)];
        }
        opening.join();
        ++parents[parent];
        if (!at_gate) span = took * 3 / 2;
        watchdog.progress();
    }
    EXPECT_EQ(parents, (std::map<std::string, int>{{"no host", kAttempts}}));
    // None of the start-ups started gRPC (unless an earlier test of this process had).
    if (!started_before) EXPECT_FALSE(quorvane::runtime::grpc_was_started());
    for (const auto& [how, count] : children)
        EXPECT_TRUE(how == "exit 0" || how == "exit 1") << how << " x" << count;
    EXPECT_EQ(children_within, (std::map<std::string, int>{{"exit 1", (kAttempts + 2) / 3}}));
}
