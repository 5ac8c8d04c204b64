// OpenSSL's failed allocations in the login (curl over OpenSSL) and in the stream's connection:
// wherever OpenSSL says that memory was the cause (its error's reason), the failure is
// std::bad_alloc, never an error that names it in its text; and the next attempt works. Each
// sweep fails OpenSSL's allocations on the client's thread only, at points spread over one whole
// attempt: one allocation alone, or every one from that point on (memory gone for good).
//
// What the sweeps leave, and no mapping can see: OpenSSL 3.0 reports some failed allocations
// under another reason ("decode error", "internal error", ...), and curl, on a failed read or
// write after the handshake, takes OpenSSL's error off the queue and keeps only its text.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "alloc/failing_openssl.hpp"
#include "quorvane/auth/https_post.hpp"
#include "quorvane/wqtr/connection.hpp"
#include "quorvane/wqtr/login.hpp"
#include "support/https_test_server.hpp"
#include "support/test_ca.hpp"
#include "support/watchdog.hpp"
#include "support/wqtr_test_server.hpp"

using namespace std::chrono_literals;
using quorvane::testing::fail_openssl_allocation;
using quorvane::testing::openssl_allocation_failed;
using quorvane::testing::openssl_thread_allocations;

namespace {

constexpr const char* kOk = "ok";
constexpr const char* kBadAlloc = "bad_alloc";

// "ok", "bad_alloc", or the error's text.
using Attempt = std::function<std::string()>;

std::string outcome_of(const Attempt& attempt) {
    try {
        return attempt();
    } catch (const std::bad_alloc&) {
        return kBadAlloc;
    }
}

enum class Failing { One, AllFromThere };

// Each outcome of `attempt` with a failure at every `step`-th of the OpenSSL allocations one
// attempt makes, and how often it came.
std::map<std::string, int> sweep(const Attempt& attempt, long step, Failing failing) {
    EXPECT_EQ(outcome_of(attempt), kOk);  // whatever is made once per process is made
    const long before = openssl_thread_allocations();
    EXPECT_EQ(outcome_of(attempt), kOk);
    const long total = openssl_thread_allocations() - before;
    std::map<std::string, int> seen;
    for (long n = 0; n < total; n += step) {
        fail_openssl_allocation(openssl_thread_allocations() + n, failing == Failing::AllFromThere);
        const std::string got = outcome_of(attempt);
        const bool reached = openssl_allocation_failed();
        fail_openssl_allocation(-1);
        if (reached) ++seen[got];
    }
    EXPECT_EQ(outcome_of(attempt), kOk) << "the next attempt after the failures";
    return seen;
}

// An error whose text names a failed allocation, but for curl's reads and writes after the
// handshake (`curl_keeps_text_only`).
std::vector<std::string> allocation_failures_as_errors(const std::map<std::string, int>& seen,
                                                       bool curl_keeps_text_only) {
    std::vector<std::string> out;
    for (const auto& [text, count] : seen) {
        if (text.find("malloc failure") == std::string::npos) continue;
        if (curl_keeps_text_only && (text.find("SSL_read: ") != std::string::npos ||
                                     text.rfind("SSL_write() error: ", 0) == 0))
            continue;
        out.push_back(text);
    }
    return out;
}

class TlsAllocation : public ::testing::TestWithParam<Failing> {
protected:
    void SetUp() override { ASSERT_TRUE(quorvane::testing::openssl_allocator_installed()); }

    quorvane::testing::Watchdog watchdog{120s};
};

std::string failing_name(const ::testing::TestParamInfo<Failing>& info) {
    return info.param == Failing::One ? "OneAllocation" : "EveryAllocationFromThere";
}

}  // namespace

TEST_P(TlsAllocation, TheLoginsFailedAllocationsAreBadAlloc) {
    const quorvane::testing::TestCa ca;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    quorvane::testing::HttpsTestServer server(
        ca.issue("IP:127.0.0.1"), [&](quorvane::testing::TlsStream& s,
                                      const quorvane::testing::HttpRequest&) { s.write(reply); });
    quorvane::auth::HttpsPost post;
    post.url = server.url("/identity/terminal/auth_user");
    post.content_type = "application/json";
    post.body = "{}";
    post.ca_pem = ca.pem();
    const auto login = [&]() -> std::string {
        auto r = quorvane::auth::https_post(post, [](long) { return true; });
        return r ? kOk : r.error().message();
    };
    const std::map<std::string, int> seen = sweep(login, 23, GetParam());
    EXPECT_GT(seen.count(kBadAlloc), 0u);
    EXPECT_EQ(allocation_failures_as_errors(seen, true), std::vector<std::string>());
}

TEST_P(TlsAllocation, TheStreamConnectionsFailedAllocationsAreBadAlloc) {
    using namespace quorvane::wqtr;
    quorvane::testing::StreamSite site;
    auto server = site.serve(site.host_a(), 20000, quorvane::testing::accept_login());
    constexpr StreamCredentials kCreds{"trader@example.com", "s3cret-pass"};
    const auto connect_and_log_in = [&]() -> std::string {
        quorvane::Result<Connected> connected = connection::connect();
        if (!connected) return connected.error().to_string();
        quorvane::Result<std::string> in =
            login::log_in(*connected->stream, kCreds, connected->server);
        return in ? kOk : in.error().to_string();
    };
    const std::map<std::string, int> seen = sweep(connect_and_log_in, 23, GetParam());
    EXPECT_GT(seen.count(kBadAlloc), 0u);
    EXPECT_EQ(allocation_failures_as_errors(seen, false), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Failing, TlsAllocation,
                         ::testing::Values(Failing::One, Failing::AllFromThere), failing_name);
