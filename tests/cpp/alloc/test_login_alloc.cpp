// A login reply whose body cannot be kept: https_post throws std::bad_alloc once curl has
// returned (nothing is thrown through curl's own frames), and the next request reads it whole.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <string>

#include "alloc/failing_new.hpp"
#include "quorvane/auth/https_post.hpp"
#include "support/https_test_server.hpp"
#include "support/test_ca.hpp"
#include "support/watchdog.hpp"

using namespace std::chrono_literals;
using quorvane::testing::HttpRequest;
using quorvane::testing::TlsStream;

TEST(LoginAllocation, ABodyThatCannotBeKeptThrowsAndTheNextRequestReadsIt) {
    quorvane::testing::Watchdog watchdog(60s);
    const quorvane::testing::TestCa ca;
    const std::string body(256 << 10, 'b');
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    quorvane::testing::HttpsTestServer server(
        ca.issue("IP:127.0.0.1"), [&](TlsStream& s, const HttpRequest&) { s.write(reply); });
    quorvane::auth::HttpsPost post;
    post.url = server.url("/identity/terminal/auth_user");
    post.content_type = "application/json";
    post.body = "{}";
    post.ca_pem = ca.pem();
    const auto read_body = [](long) { return true; };
    {
        // The body's buffer, as it grows past 64 KiB.
        const quorvane::testing::FailLargeAllocation fail(64 << 10, 0);
        EXPECT_THROW((void)quorvane::auth::https_post(post, read_body), std::bad_alloc);
        EXPECT_TRUE(fail.failed());
    }
    auto again = quorvane::auth::https_post(post, read_body);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->status, 200);
    ASSERT_TRUE(again->body);
    EXPECT_EQ(*again->body, body);
}
