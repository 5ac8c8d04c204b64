// The stream login over scripted streams: the CREDENTIALS frame, every answer the server can give,
// and what is logged (never the password).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "quorvane/wqtr/login.hpp"
#include "support/log_capture.hpp"
#include "support/wqtr_test_events.hpp"
#include "support/wqtr_test_streams.hpp"
#include "support/wqtr_tick_encoder.hpp"

using namespace quorvane::wqtr;
using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::testing::concat;
using quorvane::testing::frame_bytes;
using quorvane::testing::hex;
using quorvane::testing::LogCapture;
using quorvane::testing::ScriptedStream;
namespace lvl = spdlog::level;

namespace {

// The e-mail is 18 bytes and the password 11, so the CREDENTIALS payload is 3 + 18 + 11 = 32
// bytes, the 0x20 that opens the expected frame, and the e-mail's 16-bit length is 00 12.
constexpr StreamCredentials kCreds{"trader@example.com", "s3cret-pass"};
// This string must appear verbatim in the debug and info log lines checked below.
constexpr const char* kServer = "wqtr-a.test:20000";

// Copies the characters as bytes with no terminator, for both scripted payloads and expected
// written bytes.
std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(WqtrLogin, SendsOneCredentialsFrameAndFlushes) {
    LogCapture logs;
    ScriptedStream stream;
    // A Metadata frame is the successful answer: its payload becomes the permissions string that
    // log_in returns and logs.
    stream.data(frame_bytes(MessageCode::Metadata, text("abc")));
    ASSERT_TRUE(login::log_in(stream, kCreds, kServer).ok());
    // Length 32, code 0; then 0x00, the e-mail's length (16 bits), the e-mail, the password.
    EXPECT_EQ(stream.written(),
              concat({hex("20 00 00 00 12"), text("trader@example.com"), text("s3cret-pass")}));
    // Exactly one flush, after the whole frame has been written.
    EXPECT_EQ(stream.flushes(), 1);
    EXPECT_TRUE(logs.has(lvl::debug, "sent CREDENTIALS to wqtr-a.test:20000"));
    EXPECT_TRUE(
        logs.has(lvl::info, "WQTR login successful server=wqtr-a.test:20000 permissions=abc"));
    // Checked against every captured line at every level, not just the two above.
    EXPECT_FALSE(logs.mentions("s3cret-pass"));
}

TEST(WqtrLogin, AnswersOfTheServer) {
    // Each case pairs a trace name with a script that loads the stream and the Result expected: a
    // value on success, an Error otherwise.
    struct Case {
        const char* name;
        std::function<void(ScriptedStream&)> script;
        Result<std::string> expected;
    };
    const auto err = [](ErrorKind kind, std::string message) {
        return quorvane::Error(kind, std::move(message));
    };
    // Worked bytes: 61 FF 62 keeps a and b and turns FF into EF BF BD, U+FFFD. Disconnected 00 06
    // is the 16-bit reason 6, AccountAlreadyConnected; a one-byte payload or reason 10 gives
    // Unspecified. 05 03 61 declares 5 payload bytes but carries 1. 00 63 is an empty frame with
    // code 0x63, 99.
    const Case cases[] = {
        {"frames before the answer are ignored",
         [](auto& s) {
             // Connected and Info come before the answer; log_in must read past them and still
             // return "abc".
             s.data(concat({frame_bytes(MessageCode::Connected),
                            frame_bytes(MessageCode::Info, text("hi")),
                            frame_bytes(MessageCode::Metadata, text("abc"))}));
         },
         std::string("abc")},
        {"invalid UTF-8 is replaced",
         [](auto& s) { s.data(frame_bytes(MessageCode::Metadata, hex("61 FF 62"))); },
         std::string("a\xEF\xBF\xBD"
                     "b")},
        {"empty permissions", [](auto& s) { s.data(frame_bytes(MessageCode::Metadata)); },
         std::string()},
        {"refused with a reason",
         [](auto& s) { s.data(frame_bytes(MessageCode::Disconnected, hex("00 06"))); },
         err(ErrorKind::WqtrDisconnected, "server rejected login: AccountAlreadyConnected")},
        {"refused with a short payload",
         [](auto& s) { s.data(frame_bytes(MessageCode::Disconnected, hex("06"))); },
         err(ErrorKind::WqtrDisconnected, "server rejected login: Unspecified")},
        {"refused with code 10",
         [](auto& s) { s.data(frame_bytes(MessageCode::Disconnected, hex("00 0A"))); },
         err(ErrorKind::WqtrDisconnected, "server rejected login: Unspecified")},
        {"server error", [](auto& s) { s.data(frame_bytes(MessageCode::Error, text("bad"))); },
         err(ErrorKind::WqtrConnection, "server error during login: bad")},
        {"closed before answering", [](auto&) {},
         err(ErrorKind::WqtrConnection, "connection closed during login handshake")},
        {"closed inside a frame", [](auto& s) { s.data(hex("05 03 61")); },
         err(ErrorKind::Io, "unexpected end of stream: 1 of 5 payload bytes received")},
        {"unknown message code", [](auto& s) { s.data(hex("00 63")); },
         err(ErrorKind::WqtrProtocol, "unknown message code: 99")},
        {"read time-out", [](auto& s) { s.timeout(); }, quorvane::Error::io_errno(EAGAIN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stream for each case, so no written bytes or unread data carry over.
        ScriptedStream stream;
        c.script(stream);
        Result<std::string> got = login::log_in(stream, kCreds, kServer);
        // On a mismatch, shows the value or the error text that was actually got.
        ASSERT_EQ(got.ok(), c.expected.ok()) << (got.ok() ? *got : got.error().to_string());
        if (got.ok()) {
            EXPECT_EQ(*got, c.expected.value());
        } else {
            EXPECT_EQ(got.error().kind(), c.expected.error().kind());
            EXPECT_EQ(got.error().to_string(), c.expected.error().to_string());
        }
    }
}

TEST(WqtrLogin, IgnoredFramesAndServerErrorsAreLogged) {
    LogCapture logs;
    ScriptedStream stream;
    stream.data(concat({frame_bytes(MessageCode::Connected), frame_bytes(MessageCode::Info),
                        frame_bytes(MessageCode::Error, text("bad\nline"))}));
    EXPECT_FALSE(login::log_in(stream, kCreds, kServer).ok());
    // Each skipped frame is logged at trace level by its code's name, in arrival order.
    EXPECT_EQ(logs.texts(lvl::trace),
              (std::vector<std::string>{"ignoring frame during login handshake code=Connected",
                                        "ignoring frame during login handshake code=Info"}));
    EXPECT_EQ(logs.texts(lvl::warn),
              (std::vector<std::string>{"server error during login message=bad\\x0aline"}));
}

TEST(WqtrLogin, CredentialsTooLargeForAFrameAreRefusedBeforeWriting) {
    // 3 bytes of header fields + 200 + 53 = 256.
    const std::string email(200, 'e');
    // One byte over: with 52 the payload would be 255, the most a one-byte frame length can hold.
    const std::string password(53, 'p');
    ScriptedStream stream;
    Result<std::string> got = login::log_in(stream, {email, password}, kServer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(),
              "WQTR protocol error: frame payload too large: 256 bytes (max 255)");
    // The size check happens before any byte is written, so nothing half-sent reaches the stream.
    EXPECT_TRUE(stream.written().empty());
}

TEST(WqtrLogin, AFailedCredentialsWriteFailsTheLogin) {
    ScriptedStream stream;
    // Every write fails with ECONNRESET, and the error must keep it as os_error with kind Io.
    stream.fail_writes(ECONNRESET);
    Result<std::string> got = login::log_in(stream, kCreds, kServer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
    EXPECT_EQ(got.error().os_error(), ECONNRESET);
}
