// Frames: a one-byte payload length, a one-byte message code, then 0 to 255 payload bytes.
// Building, writing and reading them, once per frame during the login and with a reused buffer
// that survives read time-outs on the I/O thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/wqtr/byte_stream.hpp"
#include "quorvane/wqtr/message_code.hpp"

namespace quorvane::wqtr {

inline constexpr size_t kMaxPayload = 255;
inline constexpr size_t kHeaderSize = 2;

struct Frame {
    MessageCode code = MessageCode::Ping;
    std::vector<uint8_t> payload;

    // Fails with the frame-size protocol error when the payload is over 255 bytes.
    static Result<Frame> make(MessageCode code, std::vector<uint8_t> payload);

    friend bool operator==(const Frame&, const Frame&) = default;
};

// Receive buffer of the I/O thread: the payload of the frame in hand (fixed room for 255 bytes, so
// no frame allocates) and the progress of a frame that a read time-out interrupted.
class FrameBuffer {
public:
    // Payload of the frame the last successful `read_frame_into` returned.
    std::span<const uint8_t> payload() const { return {payload_.data(), length_}; }
    // True while a frame has begun and is not complete.
    bool in_progress() const { return header_got_ > 0; }

private:
    friend class FrameReading;

    void reset_progress() {
        header_got_ = 0;
        payload_got_ = 0;
    }

    std::array<uint8_t, kMaxPayload> payload_{};
    std::array<uint8_t, kHeaderSize> header_{};
    size_t length_ = 0;
    size_t header_got_ = 0;
    size_t payload_got_ = 0;
};

struct FrameHeader {
    MessageCode code;
    size_t length;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

namespace framing {

// Writes header and payload in one piece; refuses a payload over 255 bytes before writing
// anything. Does not flush.
Result<void> write_frame(ByteStream& stream, MessageCode code, std::span<const uint8_t> payload);

// Reads one frame straight from the stream, never past its end (the bytes after it belong to the
// next reader). Nothing means end of stream before the frame began.
Result<std::optional<Frame>> read_frame(ByteStream& stream);

// Reads one frame into `buffer`. Nothing means end of stream before the frame began. After a
// read time-out the bytes already taken stay in `buffer` and the next call continues the frame.
Result<std::optional<FrameHeader>> read_frame_into(BufferedReader& reader, FrameBuffer& buffer);

}  // namespace framing
}  // namespace quorvane::wqtr
