/*
 * Checks the WQTR wire framing: a two-byte header of payload length then message code, followed by
 * at most 255 payload bytes. Two readers are compared on the same byte streams. One is the direct
 * read_frame used during login. The other is read_frame_into, which keeps a partly read frame in a
 * FrameBuffer across read time-outs. The Outcome helpers reduce both readers' results to one
 * comparable shape, and frame_bytes produces wire bytes through write_frame so tests do not
 * hand-build valid frames.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>

#include "quorvane/wqtr/framing.hpp"
#include "support/wqtr_test_streams.hpp"

using namespace quorvane::wqtr;
using quorvane::Error;
using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::testing::hex;
using quorvane::testing::ScriptedStream;
using quorvane::testing::SocketStream;

namespace {

// What one read gives, in a form both readers can be compared on.
struct Outcome {
    // what decides which other fields matter: frame only for FrameRead; kind, text and timeout
    // only for Failed.
    enum { FrameRead, EndOfStream, Failed } what;
    Frame frame{};
    ErrorKind kind = ErrorKind::Io;
    std::string text{};
    bool timeout = false;
};

Outcome from_error(const Error& e) {
    // Keeps the kind, the full message text and whether is_read_timeout accepts the error, so a
    // case can require a time-out specifically.
    return {Outcome::Failed, {}, e.kind(), e.to_string(), is_read_timeout(e)};
}

Outcome read_direct(ByteStream& stream) {
    Result<std::optional<Frame>> r = framing::read_frame(stream);
    if (!r) return from_error(r.error());
    // An ok result holding no frame is a clean end of stream before any header byte; one lone
    // header byte is an error instead.
    if (!r.value()) return {Outcome::EndOfStream};
    return {Outcome::FrameRead, *r.value()};
}

Outcome read_buffered(BufferedReader& reader, FrameBuffer& buffer) {
    Result<std::optional<FrameHeader>> r = framing::read_frame_into(reader, buffer);
    if (!r) return from_error(r.error());
    if (!r.value()) return {Outcome::EndOfStream};
    const std::span<const uint8_t> payload = buffer.payload();
    // The header's length must match the payload the buffer exposes; a mismatch fails the calling
    // test here.
    EXPECT_EQ(payload.size(), r.value()->length);
    // The payload span points into the buffer, so it is copied into an owned Frame that outlives
    // this read.
    return {Outcome::FrameRead, Frame{r.value()->code, {payload.begin(), payload.end()}}};
}

std::vector<uint8_t> frame_bytes(MessageCode code, const std::vector<uint8_t>& payload) {
    ScriptedStream out;
    // Goes through write_frame so the tests use the writer's own header layout. A refused frame
    // fails the test.
    EXPECT_TRUE(framing::write_frame(out, code, payload).ok());
    return out.written();
}

}  // namespace

// Each stream is fed in chunks of 1, 3 and unlimited bytes, so header and payload arrive split at
// different points. Both readers must give the same outcome, and the buffer must never be left
// holding a frame.
TEST(WqtrFraming, ReadsEachStreamTheSameWayWithBothReaders) {
    struct Case {
        const char* bytes;
        Outcome want;
    };
    // The rows cover an empty frame, a frame with a payload, end of stream, a header cut after one
    // byte, and unknown codes with and without a following payload. The last row is a payload that
    // ends short, which is an Io error rather than a protocol one.
    const Case cases[] = {
        {"00 1E", {Outcome::FrameRead, {MessageCode::Start, {}}}},
        {"02 0B 68 69", {Outcome::FrameRead, {MessageCode::Error, {0x68, 0x69}}}},
        {"", {Outcome::EndOfStream}},
        {"05",
         {Outcome::Failed,
          {},
          ErrorKind::WqtrProtocol,
          "WQTR protocol error: truncated WQTR header: got 1 byte(s), expected 2"}},
        {"03 07 01 02 03",
         {Outcome::Failed,
          {},
          ErrorKind::WqtrProtocol,
          "WQTR protocol error: unknown message code: 7"}},
        {"03 36",
         {Outcome::Failed,
          {},
          ErrorKind::WqtrProtocol,
          "WQTR protocol error: unknown message code: 54"}},
        {"05 15 01 02 03",
         {Outcome::Failed,
          {},
          ErrorKind::Io,
          "IO error: unexpected end of stream: 3 of 5 payload bytes received"}},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
            SCOPED_TRACE(std::string(c.bytes) + " chunk " + std::to_string(chunk));
            ScriptedStream direct_stream, buffered_stream;
            direct_stream.data(hex(c.bytes)).chunk(chunk);
            buffered_stream.data(hex(c.bytes)).chunk(chunk);
            BufferedReader reader(buffered_stream);
            FrameBuffer buffer;
            for (const Outcome& got : {read_direct(direct_stream), read_buffered(reader, buffer)}) {
                // ASSERT stops the case before comparing fields that mean nothing for the wrong
                // outcome.
                ASSERT_EQ(got.what, c.want.what);
                EXPECT_EQ(got.frame, c.want.frame);
                if (got.what == Outcome::Failed) {
                    EXPECT_EQ(got.kind, c.want.kind);
                    EXPECT_EQ(got.text, c.want.text);
                }
            }
            EXPECT_FALSE(buffer.in_progress());
        }
    }
}

TEST(WqtrFraming, LoginReaderNeverTakesBytesPastItsFrame) {
    // The bytes after the login's frames belong to the I/O thread's reader.
    ScriptedStream stream;
    stream.data(hex("02 0B 68 69 00 1E 01 0A 00"));
    Outcome first = read_direct(stream);
    EXPECT_EQ(first.frame, (Frame{MessageCode::Error, {0x68, 0x69}}));
    // Of the nine bytes, the reader took only the four of the first frame and left five.
    EXPECT_EQ(stream.unread(), 5u);

    // After an unknown code the payload is left unread as well.
    ScriptedStream unknown;
    unknown.data(hex("03 07 AA BB CC"));
    EXPECT_EQ(read_direct(unknown).what, Outcome::Failed);
    // Only the two header bytes were consumed before the unknown code was reported; the three
    // payload bytes remain.
    EXPECT_EQ(unknown.unread(), 3u);
}

TEST(WqtrFraming, PayloadLimitIs255Bytes) {
    const std::vector<uint8_t> max(255, 0x42), over(256, 0x42);

    ScriptedStream out;
    ASSERT_TRUE(framing::write_frame(out, MessageCode::Error, max).ok());
    // 257 bytes is two of header plus 255 of payload. The length byte 0xFF comes first and the
    // Error code 11 second.
    ASSERT_EQ(out.written().size(), 257u);
    EXPECT_EQ(out.written()[0], 0xFF);
    EXPECT_EQ(out.written()[1], 11);
    EXPECT_EQ(out.flushes(), 0);  // flushing is the caller's choice

    ScriptedStream in;
    in.data(out.written());
    EXPECT_EQ(read_direct(in).frame, (Frame{MessageCode::Error, max}));

    // write_frame and Frame::make refuse with the same message, and a refused write_frame writes
    // nothing at all.
    const char* too_large = "WQTR protocol error: frame payload too large: 256 bytes (max 255)";
    ScriptedStream refused;
    Result<void> w = framing::write_frame(refused, MessageCode::Error, over);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string(), too_large);
    EXPECT_TRUE(refused.written().empty());

    EXPECT_TRUE(Frame::make(MessageCode::Credentials, max).ok());
    Result<Frame> made = Frame::make(MessageCode::Credentials, over);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().to_string(), too_large);
}

// Concatenates four frames, including an empty one and a 255-byte one, then inserts one time-out
// at every cut position from 0 to the full length. At any chunk size, the buffered reader must
// report exactly that one time-out and still return all four frames unchanged.
TEST(WqtrFraming, TimeOutAnywhereInsideAFrameLosesNothing) {
    std::vector<Frame> frames = {
        {MessageCode::Start, {}},
        {MessageCode::Quote, hex("1B 22 3D")},
        {MessageCode::Error, std::vector<uint8_t>(255, 0x61)},
        {MessageCode::Ping, {0x00}},
    };
    std::vector<uint8_t> wire;
    for (const Frame& f : frames) {
        const auto bytes = frame_bytes(f.code, f.payload);
        wire.insert(wire.end(), bytes.begin(), bytes.end());
    }
    for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
        for (size_t cut = 0; cut <= wire.size(); ++cut) {
            SCOPED_TRACE("cut " + std::to_string(cut) + " chunk " + std::to_string(chunk));
            ScriptedStream stream;
            stream.data({wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)})
                .timeout()
                .data({wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end()})
                .chunk(chunk);
            BufferedReader reader(stream);
            FrameBuffer buffer;
            std::vector<Frame> got;
            int timeouts = 0;
            // Time-outs are retried with the same reader and buffer, which lets a frame begun
            // before the cut complete after it.
            for (;;) {
                const Outcome o = read_buffered(reader, buffer);
                if (o.what == Outcome::EndOfStream) break;
                if (o.what == Outcome::Failed) {
                    ASSERT_TRUE(o.timeout) << o.text;
                    ++timeouts;
                    continue;
                }
                got.push_back(o.frame);
            }
            EXPECT_EQ(timeouts, 1);
            EXPECT_EQ(got, frames);
        }
    }
}

// The reset comes after a header and two of its five payload bytes. The partial frame is dropped
// and the buffer cleared, so the next read starts cleanly at the following Start frame.
TEST(WqtrFraming, FailureOtherThanTimeOutDropsTheFrameBegun) {
    ScriptedStream stream;
    stream.data(hex("05 15 01 02")).fail(ECONNRESET).data(hex("00 1E"));
    BufferedReader reader(stream);
    FrameBuffer buffer;
    const Outcome failed = read_buffered(reader, buffer);
    ASSERT_EQ(failed.what, Outcome::Failed);
    EXPECT_FALSE(failed.timeout);
    EXPECT_FALSE(buffer.in_progress());
    EXPECT_EQ(read_buffered(reader, buffer).frame, (Frame{MessageCode::Start, {}}));

    // The login reader keeps nothing: a time-out is returned like any error.
    ScriptedStream login;
    login.data(hex("05")).timeout();
    const Outcome timed_out = read_direct(login);
    ASSERT_EQ(timed_out.what, Outcome::Failed);
    EXPECT_TRUE(timed_out.timeout);
}

// EAGAIN and ETIMEDOUT count as read time-outs, while other errnos and non-Io errors do not. That
// includes a protocol error whose text mentions os error 11, so recognition does not go by the
// message text.
TEST(WqtrFraming, ReadTimeoutRecognition) {
    struct Case {
        Error error;
        bool timeout;
    };
    const Case cases[] = {
        {Error::io_errno(EAGAIN), true},
        {Error::io_errno(ETIMEDOUT), true},
        {Error::io_errno(ECONNRESET), false},
        {Error::io_errno(EINTR), false},
        {Error::io("unexpected end of stream"), false},
        {Error::wqtr_protocol("x (os error 11)"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_read_timeout(c.error), c.timeout) << c.error.to_string();
}

// The client's read times out while only three bytes of a seven-byte frame are available, and the
// buffer keeps them. Once the rest and a following Stop frame arrive, the same reader and buffer
// complete the Quote frame and then read the Stop.
TEST(WqtrFraming, SocketPairTimeOutMidFrameThenResume) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SocketStream client(fds[0], 20), server(fds[1], 1000);
    BufferedReader reader(client);
    FrameBuffer buffer;

    ASSERT_TRUE(server.write_all(hex("05 15 01")).ok());
    Result<std::optional<FrameHeader>> first = framing::read_frame_into(reader, buffer);
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(is_read_timeout(first.error())) << first.error().to_string();
    EXPECT_TRUE(buffer.in_progress());

    ASSERT_TRUE(server.write_all(hex("02 03 04 05 00 20")).ok());
    Result<std::optional<FrameHeader>> second = framing::read_frame_into(reader, buffer);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(*second.value(), (FrameHeader{MessageCode::Quote, 5}));
    EXPECT_EQ(std::vector(buffer.payload().begin(), buffer.payload().end()), hex("01 02 03 04 05"));

    Result<std::optional<FrameHeader>> third = framing::read_frame_into(reader, buffer);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third.value(), (FrameHeader{MessageCode::Stop, 0}));

    ::shutdown(fds[1], SHUT_WR);
    Result<std::optional<FrameHeader>> end = framing::read_frame_into(reader, buffer);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end.value().has_value());
}

// Every byte from 0 to 255 is tried. Exactly 21 of them map to a code, and each maps back to the
// same byte value.
TEST(WqtrFraming, MessageCodesAndNames) {
    int known = 0;
    for (int b = 0; b < 256; ++b) {
        const auto code = message_code_from_byte(static_cast<uint8_t>(b));
        if (!code) continue;
        ++known;
        EXPECT_EQ(static_cast<int>(*code), b);
    }
    EXPECT_EQ(known, 21);
    EXPECT_EQ(name(MessageCode::RemoveOpenInterest), "RemoveOpenInterest");
    EXPECT_EQ(name(MessageCode::ReqResponse), "ReqResponse");
    EXPECT_EQ(name(MessageCode::Ohlcvc), "Ohlcvc");
}
