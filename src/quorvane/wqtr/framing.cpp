#include "quorvane/wqtr/framing.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::wqtr {
namespace {

Error payload_too_large(size_t length) {
    return Error::wqtr_protocol(
        fmt::format("frame payload too large: {} bytes (max {})", length, kMaxPayload));
}

// Source of the login reads: asks the stream for no more than the frame still needs, so the
// bytes after the frame stay in the stream for the I/O thread's reader.
class DirectSource {
public:
    explicit DirectSource(ByteStream& stream) : stream_(stream) {}

    std::span<const uint8_t> buffered() const { return {buf_.data() + pos_, end_ - pos_}; }
    void consume(size_t n) { pos_ += n; }
    Result<size_t> fill(size_t wanted) {
        Result<size_t> got = stream_.read(std::span(buf_.data(), std::min(wanted, buf_.size())));
        pos_ = 0;
        end_ = got ? *got : 0;
        return got;
    }

private:
    ByteStream& stream_;
    size_t pos_ = 0;
    size_t end_ = 0;
    std::array<uint8_t, kMaxPayload> buf_;
};

// Source of the I/O thread: whole blocks from its buffered reader.
class ReaderSource {
public:
    explicit ReaderSource(BufferedReader& reader) : reader_(reader) {}

    std::span<const uint8_t> buffered() const { return reader_.buffered(); }
    void consume(size_t n) { reader_.consume(n); }
    Result<size_t> fill(size_t) { return reader_.fill(); }

private:
    BufferedReader& reader_;
};

}  // namespace

// The one frame-reading algorithm, over either source.
class FrameReading {
public:
    template <class Source>
    static Result<std::optional<FrameHeader>> read(Source& source, FrameBuffer& fb) {
        if (fb.header_got_ < kHeaderSize) {
            Result<bool> complete =
                take(source, fb, fb.header_.data(), fb.header_got_, kHeaderSize);
            if (!complete) return std::move(complete).error();
            if (!*complete) {
                const size_t had = fb.header_got_;
                fb.reset_progress();
                if (had == 0) return std::optional<FrameHeader>{};
                return Error::wqtr_protocol(
                    fmt::format("truncated WQTR header: got {} byte(s), expected 2", had));
            }
            if (!message_code_from_byte(fb.header_[1])) {
                // The payload is not read: past an unknown code the frame boundaries are lost.
                fb.reset_progress();
                return Error::wqtr_protocol(fmt::format("unknown message code: {}", fb.header_[1]));
            }
        }

        const size_t length = fb.header_[0];
        fb.length_ = length;
        Result<bool> complete = take(source, fb, fb.payload_.data(), fb.payload_got_, length);
        if (!complete) return std::move(complete).error();
        if (!*complete) {
            const size_t had = fb.payload_got_;
            fb.reset_progress();
            return Error::io(fmt::format(
                "unexpected end of stream: {} of {} payload bytes received", had, length));
        }

        const FrameHeader header{static_cast<MessageCode>(fb.header_[1]), length};
        fb.reset_progress();
        return std::optional(header);
    }

private:
    // Fills dest[got..wanted) from the source; false at end of stream. A time-out keeps the
    // frame begun for the next call; every other failure ends it.
    template <class Source>
    static Result<bool> take(Source& source, FrameBuffer& fb, uint8_t* dest, size_t& got,
                             size_t wanted) {
        while (got < wanted) {
            const std::span<const uint8_t> avail = source.buffered();
            if (avail.empty()) {
                Result<size_t> read = source.fill(wanted - got);
                if (!read) {
                    if (!is_read_timeout(read.error())) fb.reset_progress();
                    return std::move(read).error();
                }
                if (*read == 0) return false;
                continue;
            }
            const size_t n = std::min(avail.size(), wanted - got);
            std::memcpy(dest + got, avail.data(), n);
            source.consume(n);
            got += n;
        }
        return true;
    }
};

Result<Frame> Frame::make(MessageCode code, std::vector<uint8_t> payload) {
    if (payload.size() > kMaxPayload) return payload_too_large(payload.size());
    return Frame{code, std::move(payload)};
}

namespace framing {

Result<void> write_frame(ByteStream& stream, MessageCode code, std::span<const uint8_t> payload) {
    if (payload.size() > kMaxPayload) return payload_too_large(payload.size());
    // One write per frame: over TLS that is one record instead of two.
    std::array<uint8_t, kHeaderSize + kMaxPayload> bytes;
    bytes[0] = static_cast<uint8_t>(payload.size());
    bytes[1] = static_cast<uint8_t>(code);
    if (!payload.empty()) std::memcpy(bytes.data() + kHeaderSize, payload.data(), payload.size());
    return stream.write_all(std::span(bytes.data(), kHeaderSize + payload.size()));
}

Result<std::optional<Frame>> read_frame(ByteStream& stream) {
    DirectSource source(stream);
    FrameBuffer buffer;
    Result<std::optional<FrameHeader>> header = FrameReading::read(source, buffer);
    if (!header) return std::move(header).error();
    if (!header.value()) return std::optional<Frame>{};
    const std::span<const uint8_t> payload = buffer.payload();
    return std::optional(Frame{header.value()->code, {payload.begin(), payload.end()}});
}

Result<std::optional<FrameHeader>> read_frame_into(BufferedReader& reader, FrameBuffer& buffer) {
    ReaderSource source(reader);
    return FrameReading::read(source, buffer);
}

}  // namespace framing
}  // namespace quorvane::wqtr
