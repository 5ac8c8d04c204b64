// The byte stream a streaming connection runs over, seen from the framing layer: blocking reads
// bounded by the stream's read time-out, and complete writes. The TLS connection implements it;
// tests use memory streams and socket pairs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorvane/base/error.hpp"

namespace quorvane::wqtr {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads between 1 and `buf.size()` bytes, waiting at most the stream's read time-out.
    // 0 means end of stream (a peer that closed without a TLS closure alert included). A time-out
    // is an `Error::Io` from `Error::io_errno(EAGAIN)` or `(ETIMEDOUT)`, which `is_read_timeout`
    // recognises. Implementations retry reads interrupted by a signal and never report them.
    virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
    // Writes every byte or fails with an `Error::Io`.
    virtual Result<void> write_all(std::span<const uint8_t> data) = 0;
    // Pushes out whatever the stream still holds.
    virtual Result<void> flush() = 0;
};

// True for the I/O error of a read that hit the read time-out (EAGAIN, EWOULDBLOCK, ETIMEDOUT),
// false for every other error.
bool is_read_timeout(const Error& error);

// Reads a stream in blocks of 8192 bytes so that many small frames come out of one read.
// Writes bypass it and go to the stream itself.
class BufferedReader {
public:
    static constexpr size_t kCapacity = 8192;

    explicit BufferedReader(ByteStream& stream) : stream_(stream) {}
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // The bytes received and not yet consumed.
    std::span<const uint8_t> buffered() const { return {buf_.data() + pos_, end_ - pos_}; }
    void consume(size_t n) { pos_ += n; }
    // Refills an empty buffer from the stream; the byte count read, 0 at end of stream.
    Result<size_t> fill();

    ByteStream& stream() { return stream_; }

private:
    ByteStream& stream_;
    size_t pos_ = 0;
    size_t end_ = 0;
    std::array<uint8_t, kCapacity> buf_;
};

}  // namespace quorvane::wqtr
